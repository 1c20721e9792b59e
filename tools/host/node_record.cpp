// NODE.DAB as the host keeps it: one record per node, in the kit's format (its decoder and
// encoder), changed only under the record's own lock, the same lock the doors take.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <time.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

// The wait counts sleeps, not clock time: 5000 / 5 gives 1000 sleeps, with one last try after
// them.
constexpr int LOCK_WAIT_MS = 5000;
constexpr int LOCK_RETRY_MS = 5;

// Nodes count from 1: node 1 is at offset 0, node 3 at 30. Node 0 would give a negative offset, so
// callers must pass 1 or more.
int64_t record_offset(int node) {
    return static_cast<int64_t>(node - 1) * NODE_RECORD_LENGTH;
}

// NODE.DAB is shared with every door without a sharing lock; only its records are locked.
int open_node_file(const Board& board, int access) {
    // Cleared so that a zero after a failed open means no system call set an error, which the
    // message then words differently.
    errno = 0;
    int fd = plat_open(board.node_file().c_str(), access, PLAT_DENY_NONE, nullptr);
    if (fd < 0)
        fail("cannot open %s: %s%s", board.node_file().c_str(),
             errno != 0 ? strerror(errno) : "not a regular file",
             errno == EACCES || errno == EPERM
                 ? "; the host and every door must be able to read and write it"
                 : "");
    return fd;
}

} // namespace

bool node_read(const Board& board, int node, HostNodeRecord* rec) {
    PlatFile file(open_node_file(board, O_RDONLY));
    if (!file.is_open()) return false;
    uint8_t bytes[NODE_RECORD_SIZE];
    errno = 0;
    if (plat_read_at(file.fd, record_offset(node), bytes, sizeof bytes) != sizeof bytes) {
        fail("cannot read node %d from %s: %s", node, board.node_file().c_str(),
             errno != 0 ? strerror(errno) : "the file has no record for it");
        return false;
    }
    node_record_decode(bytes, rec);
    return true;
}

bool node_update(const Board& board, int node, const std::function<bool(HostNodeRecord&)>& change) {
    PlatFile file(open_node_file(board, O_RDWR));
    if (!file.is_open()) return false;
    int64_t offset = record_offset(node);
    // A door holds a record only across one read and write; a host waits its turn.
    bool locked = false;
    for (int waited = 0; !(locked = plat_lock_region(file.fd, offset, NODE_RECORD_LENGTH));
         waited += LOCK_RETRY_MS) {
        if (waited >= LOCK_WAIT_MS) break;
        struct timespec ts = {0, LOCK_RETRY_MS * 1000000L};
        nanosleep(&ts, nullptr);
    }
    if (!locked) {
        fail("node %d's record stays locked by another program", node);
        return false;
    }
    uint8_t bytes[NODE_RECORD_SIZE];
    bool ok = plat_read_at(file.fd, offset, bytes, sizeof bytes) == sizeof bytes;
    if (!ok) {
        fail("%s has no record for node %d", board.node_file().c_str(), node);
    } else {
        HostNodeRecord rec;
        node_record_decode(bytes, &rec);
        if (change(rec)) {
            node_record_encode(rec, bytes);
            errno = 0;
            ok = plat_write_at(file.fd, offset, bytes, sizeof bytes) == sizeof bytes;
            if (!ok)
                fail("cannot write node %d's record in %s: %s", node, board.node_file().c_str(),
                     errno != 0 ? strerror(errno) : "short write");
        } else {
            ok = false;
        }
    }
    // The release hands what was written to the server first (on a shared mount).
    if (!plat_unlock_region(file.fd, offset, NODE_RECORD_LENGTH) && ok &&
        plat_on_shared_mount(file.fd)) {
        fail("cannot write node %d's record in %s: the file system did not take it", node,
             board.node_file().c_str());
        ok = false;
    }
    return ok;
}

// Indexed by the status value, so order matters: 3 is "in_use". A status byte can hold up to 255,
// so check it against NODE_STATUS_COUNT first.
const char* const NODE_STATUS_NAMES[NODE_STATUS_COUNT] = {
    "waiting_for_call", "at_logon",   "new_user",          "in_use",        "quiet",
    "offline",          "networking", "waiting_for_nodes", "event_running", "event_await_node",
};

// Indexed by the action value in the same way: 8 is "external_program". Inserting a name in the
// middle would shift the meaning of those after it.
const char* const NODE_ACTION_NAMES[NODE_ACTION_COUNT] = {
    "at_main_menu",
    "reading_messages",
    "reading_mail",
    "sending_mail",
    "reading_text_files",
    "reading_sent_mail",
    "posting_message",
    "posting_auto_message",
    "external_program",
    "changing_defaults",
    "at_transfer_menu",
    "downloading",
    "uploading",
    "bidirectional_transfer",
    "listing_files",
    "logging_on",
    "local_chat",
    "multinode_chat",
    "guru_chat",
    "chat_section",
    "sysop_activities",
    "qwk_transfer",
    "private_chat",
    "paging_node",
    "retrieving_from_device",
};
