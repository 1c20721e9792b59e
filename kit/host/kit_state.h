// The kit's side of the session: every piece of per-run state the kit and its platform keep,
// in one record placed inside the door's Session (dkit.h). A new session is a new record, made
// at its first use; no file of the kit keeps per-run state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "drop_find.h"
#include "key_input.h"
#include "line_codec.h"
#include "plat_state.h"
#include <dkit/dkit.h>

namespace dkit {

constexpr size_t SAVED_LINE_SLOTS = 4;
constexpr size_t SAVED_LINE_SIZE = 513;
constexpr size_t SYSOP_LOG_HOLD_SIZE = 8192;
constexpr size_t USER_NAME_BUFFER = 26;
constexpr size_t STATUS_LINE_SIZE = 80; // 79 columns: the last would make the row wrap

// Private to the kit, as the platform record it holds is (hidden: see kit/CMakeLists.txt).
struct __attribute__((visibility("hidden"))) KitState {
    PlatState plat;
    Settings settings; // configure's (session.cpp)
    Error last_error;  // errors.cpp
    // nopen.cpp: why the last nopen failed (ERROR_NONE: it opened), the system's reason with it.
    ErrorCode nopen_code = ERROR_NONE;
    int nopen_errno = 0;
    // sysop_log.cpp: the log's own failure was told; the held lines.
    bool log_failure_told = false;
    bool log_holding = false;
    char log_held[SYSOP_LOG_HOLD_SIZE];
    size_t log_held_len = 0;
    // keys.cpp: the pushed keys, the lines kept across a hot key, the hot keys open.
    uint8_t key_ring[256] = {};
    uint16_t key_ring_head = 0; // where push_key stores the next key
    uint16_t key_ring_tail = 0; // where read_key takes the next key
    char saved_lines[SAVED_LINE_SLOTS][SAVED_LINE_SIZE] = {};
    uint8_t saved_line_attrs[SAVED_LINE_SLOTS] = {};
    int8_t saved_line_depth = 0;
    uint8_t hot_keys_open[SAVED_LINE_SLOTS] = {}; // the hot keys being served, outermost first
    size_t hot_keys_open_depth = 0;
    uint32_t keys_taken = 0; // keys taken from the ring or the line, ever in this session
    // key_wait.cpp: wait_key_for's idle clock, carried from call to call until a key is taken,
    // the keys_taken it last saw, and the message flags of this node it last reported.
    bool idle_running = false;
    int32_t idle_start = 0;
    bool idle_warned = false;
    uint32_t idle_keys_seen = 0;
    uint16_t message_flags_seen = 0;
    // screen.cpp: the status line on the bottom row (empty: none), and the rows it leaves.
    bool status_on = false;
    char status_text[STATUS_LINE_SIZE] = {};
    LineCodec codec;                       // line_codec.cpp
    KeyInput input;                        // key_input.cpp: the bytes not yet taken as keys
    bool farewell_in_progress = false;     // output.cpp
    char user_name[USER_NAME_BUFFER] = {}; // user_dir.cpp: username's answer
    // drop_file.cpp and drop_find.cpp: the look at the node directory, the drop file's bytes.
    NodeDirLook drop_look;
    uint8_t drop_bytes[DROP_FILE_MAX + 1];
    // exit.cpp: how the kit ended the session (ERROR_NONE while it goes on), and the exit code
    // that end has.
    ErrorCode end_why = ERROR_NONE;
    int end_code = 0;
    bool end_hook_running = false; // door_exit runs Settings::at_end
};
static_assert(sizeof(KitState) <= SESSION_KIT_BYTES, "Session::kit must hold the kit's state");
static_assert(alignof(KitState) <= SESSION_KIT_ALIGN);

// Makes current_session's kit part (its first use in a session).
void kit_state_make();

inline KitState& kit_state() {
    if (!current_session.kit_made) [[unlikely]]
        kit_state_make();
    return *std::launder(reinterpret_cast<KitState*>(current_session.kit));
}

// Whether the kit has ended the session: from then on it writes nothing to the line or to any
// file, and every wait returns at once, until the door ends through door_exit.
inline bool kit_over() {
    return kit_state().end_why != ERROR_NONE;
}

// Whether files may no longer change: the session is over, and the door's own end hook, which
// may clean up after itself, is not running.
inline bool kit_files_closed() {
    const KitState& k = kit_state();
    return k.end_why != ERROR_NONE && !k.end_hook_running;
}

} // namespace dkit
