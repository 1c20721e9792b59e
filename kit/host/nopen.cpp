// Opening the board's shared files, and the short pause between attempts.
//
// Other nodes hold the user directory, the mailboxes and the ledger for a moment at a time. An
// open they refuse waits for the file in turn for about two seconds (forty timer ticks) before
// the door gives up on it. Only that refusal is retried: a file the door may
// not open (permissions), a missing one or one that is no plain file fails at once, and the
// caller can ask nopen_failure which it was.
#include <cerrno>

#include "kit_errors.h"
#include "kit_state.h"
#include "kit_text.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

static_assert(OPEN_READ == O_RDONLY && OPEN_WRITE == O_WRONLY && OPEN_READ_WRITE == O_RDWR &&
                  OPEN_CREATE == O_CREAT && OPEN_TRUNCATE == O_TRUNC && OPEN_APPEND == O_APPEND,
              "the kit's open modes are the system's");

namespace {

constexpr int PAUSED_RETRIES_FROM = 11; // the first ten refusals are retried at once
constexpr int MAX_RETRIES = 50;         // refusals after which one more attempt is the last
constexpr int COLLISION_WARNING = 26;   // refusals worth telling the caller about

// A clock that moves this far at once has jumped; timed_wait's pause is over rather than stuck.
constexpr uint32_t TICK_JUMP = 127;

} // namespace

namespace {

// The wait for a file another node holds. The design asked again ten times at once and then at
// each of the next forty timer ticks, and gave up after the fifty-first refusal; a break ended a
// pause early and brought the next attempt forward. Here the wait is queued on the lock itself
// (plat_open_waiting) and granted as soon as the holder lets go, and the refusals the design
// would have counted are counted from the ticks that have passed: a grant between the j-th and
// the next tick after the first refusal is the grant after 11 + j refusals, each break counts one
// more, and the deadline is the tick at which the fifty-first attempt would have been refused.
// So the caller's words come at the same points of the wait and the refusal after the same
// budget, without the waiters all waking on the same tick.
int wait_for_held(const char* path, int access, PlatShare share, PlatError* error, int* failures) {
    uint32_t first_refusal = plat_ticks();
    int breaks = 0;
    for (;;) {
        // A caller who hangs up while the file is held ends the session here, as in a key wait.
        if (plat_hangup_seen() && !plat_ending_signals_held() && !check_line()) {
            *failures = 0;
            return -1;
        }
        uint32_t last_tick =
            first_refusal + (uint32_t)(MAX_RETRIES + 1 - PAUSED_RETRIES_FROM - breaks);
        PlatWaitEnd end;
        int fd = plat_open_waiting(path, access, share, last_tick, error, &end);
        int counted = PAUSED_RETRIES_FROM + (int)(plat_ticks() - first_refusal) + breaks;
        if (fd >= 0) {
            *failures = counted < MAX_RETRIES ? counted : MAX_RETRIES;
            return fd;
        }
        if (*error != PLAT_ACCESS_DENIED) {
            *failures = counted < MAX_RETRIES ? counted : MAX_RETRIES;
            return -1;
        }
        if (end == PLAT_WAIT_BREAK && counted + 1 < MAX_RETRIES + 1) {
            breaks++;
            continue;
        }
        // The deadline, or a line gone while a credit move holds the door here: the design's
        // pauses ended at once then, and its last attempts were refused one after the other.
        *failures = MAX_RETRIES + 1;
        if (end == PLAT_WAIT_HANGUP && !plat_ending_signals_held() && !check_line())
            *failures = 0; // the session has ended: nothing more is said

        return -1;
    }
}

} // namespace

Status nopen(const char* path, int access, int* opened) {
    *opened = -1;
    // The session has ended: nothing is opened any more (last_error keeps why it ended).
    if (kit_files_closed()) return session_end();
    // Readers may share with readers; anything that may write keeps everybody out.
    PlatShare share = access == O_RDONLY ? PLAT_DENY_WRITE : PLAT_DENY_ALL;
    int failures = 0;
    PlatError error;
    int fd = plat_open(path, access, share, &error);
    if (fd < 0 && error == PLAT_ACCESS_DENIED)
        fd = wait_for_held(path, access, share, &error, &failures);
    int saved_errno = errno;
    if (kit_files_closed()) return session_end(); // the caller hung up while the file was held
    kit_state().nopen_code = error_of(error);
    kit_state().nopen_errno = saved_errno;
    if (failures >= COLLISION_WARNING && failures <= MAX_RETRIES) {
        sysop_log("%s was held by another program: opened after %d refusals", ShownPath(path).text,
                  failures);
        // The file is held now: a paging pause here would keep every other node out of it
        // while the caller reads, so this line goes out without the pager.
        print_plain("\r\nNOPEN COLLISION - File: %s Count: %d\r\n", ShownPath(path).text, failures);
    }
    if (fd < 0 && error == PLAT_ACCESS_DENIED) {
        sysop_log("cannot open %s: held by another program: refused %d times", ShownPath(path).text,
                  failures);
        put_text("\a\r\nNOPEN: ACCESS DENIED\r\n\a");
    } else if (fd < 0 && error == PLAT_PERMISSION_DENIED) {
        // Not a sharing refusal: no retry would help.
        sysop_log("cannot open %s: permission denied; every node's door must read and write the "
                  "board's shared files: run every node's door as one user, or as users of one "
                  "group with a umask of 002",
                  ShownPath(path).text);
        put_format("\a\r\nNOPEN: permission denied: %s\r\n\a", ShownPath(path).text);
    } else if (fd < 0 && kit_state().nopen_code == ERROR_NOT_A_FILE) {
        sysop_log("cannot open %s: %s; the board's files must be plain files", ShownPath(path).text,
                  plat_error_text(error, saved_errno));
        put_format("\a\r\nNOPEN: %s: %s\r\n\a", plat_error_text(error, saved_errno),
                   ShownPath(path).text);
    }
    Status status;
    if (fd < 0) {
        set_error(kit_state().nopen_code, "cannot open %s: %s", ShownPath(path).text,
                  nopen_failure_text());
        status = kit_state().nopen_code != ERROR_NONE ? kit_state().nopen_code : ERROR_OTHER;
    }
    *opened = fd;
    errno = saved_errno;
    return status;
}

NopenFailure nopen_failure() {
    return nopen_failure_of(kit_state().nopen_code);
}

const char* nopen_failure_text() {
    switch (kit_state().nopen_code) {
    case ERROR_NONE:
        return "opened";
    case ERROR_HELD:
        return "held by another program";
    case ERROR_PERMISSION_DENIED:
        return "permission denied";
    case ERROR_MISSING:
        return "missing";
    case ERROR_NOT_A_FILE:
        return "not a regular file";
    default:
        break;
    }
    return plat_error_text(PLAT_OTHER_ERROR, kit_state().nopen_errno);
}

// The wait counts timer ticks of about 55 ms and sleeps between them, so that the other nodes
// get the processor. Without a multitasker to call, both multitasker_mode bits come down to the
// same sleep. A break (SIGINT) wakes the sleep and ends the pause; abort_flag is left to the
// break handler.
void timed_wait(uint16_t ms) {
    uint16_t limit = ms < 30000 ? ms : 30000;
    uint32_t budget = limit > 10 ? (uint32_t)(limit - 10) / 55 : 0;
    uint32_t breaks = plat_break_count();
    uint32_t elapsed = 0;
    uint32_t reference = plat_ticks();
    for (;;) {
        // A hang-up (SIGHUP, SIGTERM) wakes the sleep and ends the pause too.
        if (plat_break_count() != breaks || plat_hangup_seen()) return;
        plat_sleep_until_next_tick();
        uint32_t current = plat_ticks();
        if (current == reference) continue;
        if (current < reference) { // the count went back: start counting from here
            reference = plat_ticks();
            continue;
        }
        uint32_t diff = current - reference;
        reference = current;
        if (diff >= TICK_JUMP) return;
        elapsed += diff;
        if (elapsed > budget) return;
    }
}

} // namespace dkit
