// Waiting for a lock in turn.
//
// Under DOS a door that found a file held by another node asked again, eleven times at once and
// then at each tick of the PC's timer for about two seconds. Here that retry is a queued wait: a
// blocking lock (flock without LOCK_NB) sleeps in the kernel's queue of the file's waiters and is
// granted the moment the holder lets go, where a retry on the tick would sleep to a tick boundary
// that every waiting node shares, wake with all of them at once, and all but one go back to
// sleep. On a shared mount the lock is asked for without blocking instead, again at unaligned
// times (files.cpp says why): no request there is ever interrupted.
//
// The wait still ends at the design's deadline, at a break (SIGINT) and at a hang-up (SIGHUP,
// SIGTERM). The deadline is a timer whose signal (SIGALRM) interrupts the blocking call; its
// handler only sets a flag, is installed without SA_RESTART only for the wait, and the timer
// exists only while the call blocks, so no other file operation can ever be cut short by it. The
// timer goes on firing every few milliseconds after the deadline until the wait has seen it: a
// signal that lands between the last look at the flags and the call's entry into the kernel
// would otherwise be lost, and the call would block on. For the same reason a break or hang-up
// arms the timer at once (plat_lock_wait_wake, called by their handlers): the call is then
// interrupted even when their own signal came just before it.
//
// While a critical section holds the ending signals back, SIGALRM alone is let through during
// the wait: the section waits for its file up to its deadline, and a hang-up still waits for the
// section's end.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace dkit {

namespace {

// After the deadline the timer fires again this often, until the wait has seen it.
constexpr long REFIRE_NS = 5 * 1000000L;

// plat_process holds the timer of the wait under way, for the break and hang-up handlers to
// fire; only the door's one thread waits.

void on_deadline(int) {
    plat_process.deadline_seen.store(true);
}

struct timespec at_seconds(double t) {
    struct timespec ts;
    if (t < 0) t = 0;
    ts.tv_sec = (time_t)t;
    ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    if (ts.tv_sec == 0 && ts.tv_nsec == 0) ts.tv_nsec = 1; // 0 would disarm
    return ts;
}

} // namespace

void plat_lock_wait_wake() {
    if (!plat_process.waiting.load()) return;
    // timer_settime is async-signal-safe: the blocked call is interrupted a moment from now.
    struct itimerspec soon;
    memset(&soon, 0, sizeof soon);
    soon.it_value.tv_nsec = 100000;
    soon.it_interval.tv_nsec = REFIRE_NS;
    timer_settime(plat_process.wait_timer, 0, &soon, nullptr);
}

PlatWaitEnd plat_wait_for_lock(double deadline, int (*lock)(void*), void* arg) {
    // Everything the caller was shown reaches the line before the door sleeps.
    plat_out_flush();
    uint32_t breaks = plat_break_count();
    if (plat_hangup_seen()) return PLAT_WAIT_HANGUP;
    if (plat_monotonic_seconds() >= deadline) return PLAT_WAIT_DEADLINE;

    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_THREAD_ID;
    sev.sigev_signo = SIGALRM;
    sev.sigev_notify_thread_id = gettid();
    if (timer_create(CLOCK_MONOTONIC, &sev, &plat_process.wait_timer) != 0) return PLAT_WAIT_FAILED;

    struct sigaction alarm, before;
    memset(&alarm, 0, sizeof alarm);
    alarm.sa_handler = on_deadline;
    sigemptyset(&alarm.sa_mask);
    alarm.sa_flags = 0; // no SA_RESTART: the blocked call must return
    plat_os().sigaction(SIGALRM, &alarm, &before);
    sigset_t only_alarm, mask_before;
    sigemptyset(&only_alarm);
    sigaddset(&only_alarm, SIGALRM);
    plat_os().pthread_sigmask(SIG_UNBLOCK, &only_alarm, &mask_before);

    plat_process.deadline_seen.store(false);
    struct itimerspec when;
    memset(&when, 0, sizeof when);
    when.it_value = at_seconds(deadline);
    when.it_interval.tv_nsec = REFIRE_NS;
    timer_settime(plat_process.wait_timer, TIMER_ABSTIME, &when, nullptr);
    plat_process.waiting.store(true);

    PlatWaitEnd end;
    int saved = 0;
    for (;;) {
        if (plat_hangup_seen()) {
            end = PLAT_WAIT_HANGUP;
            break;
        }
        if (plat_break_count() != breaks) {
            end = PLAT_WAIT_BREAK;
            break;
        }
        if (plat_process.deadline_seen.load() || plat_monotonic_seconds() >= deadline) {
            end = PLAT_WAIT_DEADLINE;
            break;
        }
        if (lock(arg) == 0) {
            end = PLAT_WAIT_GRANTED;
            break;
        }
        if (errno != EINTR) {
            saved = errno;
            end = PLAT_WAIT_FAILED;
            break;
        }
    }

    plat_process.waiting.store(false);
    // A signal the timer raised before it went is taken now, while the flag-only handler is in
    // place: SIGALRM is not blocked here, so it is delivered before timer_delete returns.
    timer_delete(plat_process.wait_timer);
    plat_os().pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    // Where SIGALRM was held back before the wait (a critical section), one that came from outside
    // meanwhile was taken by the flag; none is left pending for the old disposition.
    plat_os().sigaction(SIGALRM, &before, nullptr);
    errno = saved;
    return end;
}

namespace {

// After a wait the name may have been given to another file, or taken away, while this
// descriptor waited on the old one: then the lock is on a file nobody else opens.
bool still_named(const char* dos_path, int fd) {
    char path[PLAT_PATH_MAX];
    struct stat named, held;
    if (!plat_map_path(dos_path, path, sizeof path) || plat_os().fstat(fd, &held) != 0) return true;
    return plat_os().stat(path, &named) == 0 && named.st_ino == held.st_ino &&
           named.st_dev == held.st_dev;
}

} // namespace

// A DOS sharing refusal that the door retried on the timer tick is a queued wait here: on a local
// disk the lock is asked for with a blocking flock, so the waiters are served as the holder lets
// go instead of all waking at each tick and all but one being refused again; on a shared mount it
// is asked for again at unaligned times (files.cpp). The descriptor stays open while it waits; as
// in plat_open nothing is read, written or truncated before the lock is granted.
int plat_open_waiting(const char* dos_path, int access, PlatShare share, uint32_t deadline_tick,
                      PlatError* error, PlatWaitEnd* end) {
    double base = floor(plat_monotonic_seconds() * PLAT_TICKS_PER_SECOND);
    int32_t ahead = (int32_t)(deadline_tick - (uint32_t)(uint64_t)base);
    PlatSharingWait wait;
    // A microsecond past the boundary, so the tick count has surely reached it.
    wait.deadline = (base + ahead) / PLAT_TICKS_PER_SECOND + 1e-6;
    for (;;) {
        int fd = plat_open_sharing(dos_path, access, share, error, &wait);
        *end = fd >= 0 ? PLAT_WAIT_GRANTED : wait.end;
        if (fd < 0 || still_named(dos_path, fd)) return fd;
        PlatFile(fd).close();
    }
}

} // namespace dkit
