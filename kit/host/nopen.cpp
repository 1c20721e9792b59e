// Opening the board's shared files, and the short pause between attempts.
//
// Other nodes hold the user directory, the mailboxes and the ledger for a moment at a time. An
// open they refuse is tried again, eleven times at once and then once a timer tick for about two
// seconds, before the door gives up on the file. Only that refusal is retried: a file the door may
// not open (permissions), a missing one or one that is no plain file fails at once, and the
// caller can ask nopen_failure which it was.
#include <cerrno>

#include "kit_errors.h"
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
constexpr uint16_t RETRY_PAUSE_MS = 50;

// A clock that moves this far at once has jumped; the pause is over rather than stuck.
constexpr uint32_t TICK_JUMP = 127;

} // namespace

namespace {

NopenFailure last_failure = NOPEN_OPENED;
int last_errno = 0;

NopenFailure failure_of(PlatError error) {
    switch (error) {
    case PLAT_OK:
        return NOPEN_OPENED;
    case PLAT_ACCESS_DENIED:
        return NOPEN_HELD;
    case PLAT_PERMISSION_DENIED:
        return NOPEN_PERMISSION_DENIED;
    case PLAT_NOT_FOUND:
        return NOPEN_MISSING;
    case PLAT_NOT_A_FILE:
    case PLAT_UNTRUSTED_LINK:
        return NOPEN_NOT_A_FILE;
    case PLAT_OTHER_ERROR:
        break;
    }
    return NOPEN_OTHER;
}

} // namespace

int nopen(const char* path, int access) {
    // Readers may share with readers; anything that may write keeps everybody out.
    PlatShare share = access == O_RDONLY ? PLAT_DENY_WRITE : PLAT_DENY_ALL;
    int failures = 0;
    int fd;
    PlatError error;
    for (;;) {
        fd = plat_open(path, access, share, &error);
        if (fd >= 0 || error != PLAT_ACCESS_DENIED) break;
        if (failures++ >= MAX_RETRIES) break;
        // A caller who hangs up while the file is held ends the door here, as in a key wait.
        if (plat_hangup_seen() && !plat_move_under_way()) check_line();
        if (failures >= PAUSED_RETRIES_FROM) timed_wait(RETRY_PAUSE_MS);
    }
    int saved_errno = errno;
    last_failure = failure_of(error);
    last_errno = saved_errno;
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
    } else if (fd < 0 && last_failure == NOPEN_NOT_A_FILE) {
        sysop_log("cannot open %s: %s; the board's files must be plain files", ShownPath(path).text,
                  plat_error_text(error, saved_errno));
        put_format("\a\r\nNOPEN: %s: %s\r\n\a", plat_error_text(error, saved_errno),
                   ShownPath(path).text);
    }
    if (fd < 0)
        set_error(error_of(last_failure), "cannot open %s: %s", ShownPath(path).text,
                  nopen_failure_text());
    errno = saved_errno;
    return fd;
}

NopenFailure nopen_failure() {
    return last_failure;
}

const char* nopen_failure_text() {
    switch (last_failure) {
    case NOPEN_OPENED:
        return "opened";
    case NOPEN_HELD:
        return "held by another program";
    case NOPEN_PERMISSION_DENIED:
        return "permission denied";
    case NOPEN_MISSING:
        return "missing";
    case NOPEN_NOT_A_FILE:
        return "not a regular file";
    case NOPEN_OTHER:
        break;
    }
    return plat_error_text(PLAT_OTHER_ERROR, last_errno);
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
