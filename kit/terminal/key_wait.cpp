// The key wait with a deadline: wait_key's wait, limits and all, that also gives up after a
// number of milliseconds and tells the door when a message for its caller arrived. The idle
// clock is carried from call to call until a key is taken, so a door that waits in short rounds
// still warns and ends an idle caller as one long wait_key would.
#include "kit_state.h"
#include "platform.h"
#include "terminal_internal.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr uint16_t MESSAGE_FLAGS = FLAG_NODE_MSG_WAITING | FLAG_USER_MSG_WAITING;

// This node's message flags, read from its record without a lock and quietly: a record that
// cannot be read now is looked at again in the next round. false when it could not be read.
bool own_message_flags(uint16_t* flags) {
    if (door.node_file < 0 || door.node_number == 0) return false;
    uint8_t bytes[NODE_RECORD_SIZE];
    int64_t offset = (int64_t)(door.node_number - 1) * NODE_RECORD_SIZE;
    if (plat_read_at(door.node_file, offset, bytes, sizeof bytes) != sizeof bytes) return false;
    NodeRecord rec;
    node_record_decode(bytes, &rec);
    *flags = rec.flags & MESSAGE_FLAGS;
    return true;
}

// True once when a message flag goes on: a flag the door has been told of and not yet cleared
// (sync_node, show_node_messages) is not reported again.
bool message_arrived() {
    KitState& k = kit_state();
    uint16_t flags;
    if (!own_message_flags(&flags)) return false;
    bool arrived = (flags & ~k.message_flags_seen) != 0;
    k.message_flags_seen = flags;
    return arrived;
}

} // namespace

int wait_key_for(int32_t ms, uint16_t mode) {
    KitState& k = kit_state();
    if (kit_over()) return KEY_SESSION_OVER;
    // A key taken since the last round (by wait_key, read_key, edit_line ...) starts the idle
    // clock afresh; so does the first round.
    if (!k.idle_running || k.idle_keys_seen != k.keys_taken) {
        k.idle_running = true;
        k.idle_start = plat_time();
        k.idle_warned = false;
    }
    KeyWait w;
    w.idle_given = true;
    w.idle_start = k.idle_start;
    w.warned = k.idle_warned;
    w.deadline = plat_monotonic_seconds() + (ms > 0 ? ms : 0) / 1e3;
    // Without node records (local mode, another host's drop file) there is nothing to look at.
    if (door.node_file >= 0) w.event = message_arrived;
    int got = key_wait(mode, w);
    k.idle_warned = w.warned;
    k.idle_keys_seen = k.keys_taken;
    if (got > 0) {
        k.idle_running = false;
        return got;
    }
    if (got == 0) return KEY_SESSION_OVER;
    return got == WAIT_AT_EVENT ? KEY_NODE_MESSAGE : KEY_DEADLINE;
}

} // namespace dkit
