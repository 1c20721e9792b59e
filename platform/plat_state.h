// The platform's per-run state, all of it in one record: the caller's line, the clock, what is
// known of the open descriptors, the settings, the signal hold. The record is part of the kit's
// session (kit/host/kit_state.h), which makes it; plat_state() is the current one. Nothing of the
// platform keeps per-run state elsewhere.
//
// What stays outside, in plat_process and each thread's plat_thread_cache(), is the process's own:
// the flags the signal handlers set (they cannot reach a session that is being replaced), the timer
// a lock wait arms, what process_start found of the standard descriptors, and each thread's cache
// of facts that do not change while the machine runs (which mounts are local, what a DOS path maps
// to).
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <termios.h>

#include "platform.h"

namespace dkit {

// Private to the kit's library: the sealed libdkit.a makes these names local (kit/CMakeLists.txt).
#pragma GCC visibility push(hidden)

namespace console_sizes {
constexpr size_t OUT_SIZE = 4096;
} // namespace console_sizes

struct Console {
    int in_fd = 0;
    int out_fd = 1;
    char out[console_sizes::OUT_SIZE];
    size_t out_len = 0;
    bool out_gone = false;    // the line took no output for the output limit
    bool out_dropped = false; // output was dropped since the line last took some
    bool no_nowait = false;   // the line refused RWF_NOWAIT (a terminal, an older kernel)
    int own_out_fd = -1;      // the terminal on standard output opened anew, non-blocking
    bool in_ended = false;    // end of input, hang-up or error seen on the descriptor
    uint32_t serial = 0;      // plat_console_attach's count
    bool tty_saved = false;
    int tty_fd = -1;
    struct termios tty_state;
    bool exit_hook = false;
    uint32_t breaks_at_read = 0; // the break count when the door last looked for a key
};

// Environment settings and names of the run (process.cpp).
struct PlatRun {
    char env_prefix[32] = "DKIT_";
    char program_name[32] = "dkit";
    bool read = false; // the settings were read (a program that never configures reads them
                       // at their first use)
    PlatSettings settings;
};

// What plat_open learnt of each descriptor it handed out (files.cpp).
constexpr int PLAT_NOTED_DESCRIPTORS = 1024;
struct PlatNotes {
    std::atomic<uint16_t> noted[PLAT_NOTED_DESCRIPTORS] = {};
    std::atomic<uint8_t> region_locked[PLAT_NOTED_DESCRIPTORS] = {};
    int64_t proved_at[PLAT_NOTED_DESCRIPTORS] = {};
    PlatIdentity opened[PLAT_NOTED_DESCRIPTORS] = {};
    int8_t all_shared = -1; // <prefix>SHARED_MOUNTS is 1: -1 not looked at yet
};

struct PlatState {
    Console console;
    PlatRun run;
    PlatNotes notes;
    // The clock (clock.cpp): a test's offset in seconds, and whether one was ever set.
    std::atomic<int32_t> clock_offset{0};
    std::atomic<bool> offset_used{false};
    // The hold of the ending signals for a critical section (signals.cpp).
    int hold_depth = 0;
    sigset_t mask_before_hold = {};
    bool file_size_signal_ignored = false;
    // A file system refused renameat2's RENAME_NOREPLACE once (own_files.cpp).
    bool rename_no_flag = false;
};

// The current session's platform part, through the current-session pointer that the kit sets when
// it makes a session's kit part (and clears when the session ends); plat_state_make, defined by
// the kit, which owns the session, makes it at the first use.
extern PlatState* plat_current;
PlatState& plat_state_make();
inline PlatState& plat_state() {
    if (!plat_current) [[unlikely]]
        return plat_state_make();
    return *plat_current;
}
// Called when a session's platform part is made: it starts from the signals already counted.
void plat_state_begin(PlatState& state);

// The process's own (signals.cpp): set by signal handlers, or true of the process whatever
// session runs.
struct PlatProcess {
    std::atomic<uint32_t> break_count{0};
    std::atomic<bool> hangup{false};
    void (*volatile break_hook)() = nullptr;
    // The lock wait under way (lock_wait.cpp): its timer, for the break and hang-up handlers to
    // fire, and whether its deadline came.
    std::atomic<bool> deadline_seen{false};
    std::atomic<bool> waiting{false};
    timer_t wait_timer = {};
    // process_start ran; it found standard input or output closed (process.cpp).
    bool started = false;
    bool line_missing = false;
};
extern PlatProcess plat_process;

// Each thread's caches (files.cpp, paths.cpp): answers that cannot change while a mount is up.
struct PlatMountAnswer {
    dev_t dev;
    bool shared;
};
constexpr int PLAT_MOUNT_ANSWERS = 8;
constexpr int PLAT_REMEMBERED = 8;
constexpr size_t PLAT_REMEMBERED_LENGTH = 256;
struct PlatRemembered {
    size_t len; // 0: unused
    char given[PLAT_REMEMBERED_LENGTH];
    char mapped[PLAT_REMEMBERED_LENGTH];
};
struct PlatThreadCache {
    PlatMountAnswer mount_answers[PLAT_MOUNT_ANSWERS];
    int mount_answer_count;
    PlatRemembered remembered[PLAT_REMEMBERED];
    int next_slot;
};
// This thread's (files.cpp).
PlatThreadCache& plat_thread_cache();

#pragma GCC visibility pop

} // namespace dkit
