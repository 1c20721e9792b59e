// The caller's line.
//
// DOS gave the door the BIOS keyboard (int 16h: "is a key waiting", "read a key") and a console
// stream that turned LF into CR LF. Here the host relays the caller through standard input and
// output: a key is one byte of input, or one escape sequence of the caller's terminal, and output
// is gathered in a buffer, translated, and written in large pieces before every wait, so nothing
// is lost and nothing spins.
//
// Input is handed up as bytes: what makes keys of them (telnet, UTF-8, escape sequences) is the
// kit's (kit/terminal/key_input.cpp). Here a read takes what has come, and a wait sleeps until
// more comes without sleeping through a break or hang-up that came just before it.
//
// Output. The host's descriptors are shared with the host (their O_NONBLOCK flag lives in the
// open file description), so their flags are never changed. Where the kernel takes a write that
// must not wait (pwritev2 with RWF_NOWAIT: pipes and sockets on kernels that have it), the write
// is that, and nothing else is asked. A terminal has no such write, so the door opens the
// terminal on standard output once more, non-blocking, as a description of its own (the same
// device, checked), and writes there first in the same way. Otherwise (a terminal, or a line
// already full), a write is made only once poll reports room, and a one-shot interval timer, armed
// only for the write itself, interrupts a write that still blocks, so that the loop looks at the
// hang-up flag and the output limit at least every WRITE_TICK_MS. No timer runs and no handler of
// its signal is in place at any other time, at the process's end least of all. A line that takes no
// output for the output limit (<prefix>OUTPUT_LIMIT seconds, 60 when unset) counts as gone, as a
// hang-up does; from then on output is dropped, except for the last bytes at the end
// (plat_console_close), which still go out as far as the line takes them without waiting, so that
// the terminal is not left in the door's colours.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

namespace dkit {

namespace {

constexpr int WRITE_TICK_MS = 250;        // how often a blocked write looks up
constexpr int OWN_TERMINAL_FD_FROM = 200; // where the terminal opened anew is kept

using namespace console_sizes;

Console& con() {
    return plat_state().console;
}

double monotonic_ms() {
    return plat_monotonic_seconds() * 1e3;
}

int output_limit_secs() {
    return plat_settings().output_limit_secs;
}

// The timer's signal only has to cut a blocked write short; the handler does nothing.
void on_write_tick(int) {}

// One write of the caller's line, cut short by SIGALRM if it still blocks after WRITE_TICK_MS.
// The timer fires once and runs only for the write, and the handler is in place only as long:
// outside a write no SIGALRM of the door's own can come (it could only disturb other waits and
// the sanitizers' stop-the-world at exit), and one sent from outside keeps its usual effect.
ssize_t timed_write(int fd, const void* bytes, size_t count) {
    struct sigaction tick, before;
    memset(&tick, 0, sizeof tick);
    tick.sa_handler = on_write_tick;
    sigemptyset(&tick.sa_mask);
    tick.sa_flags = 0; // no SA_RESTART: the write must return
    plat_os().sigaction(SIGALRM, &tick, &before);
    struct itimerval t;
    memset(&t, 0, sizeof t);
    t.it_value.tv_usec = WRITE_TICK_MS * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);

    ssize_t n = plat_os().write(fd, bytes, count);
    int saved = errno;

    memset(&t, 0, sizeof t);
    setitimer(ITIMER_REAL, &t, nullptr);
    // While a critical section holds signals back, a tick that came stays pending; it is taken
    // here, before the old disposition (perhaps the default, which ends the process) is back.
    sigset_t pending;
    if (plat_ending_signals_held() && plat_os().sigpending(&pending) == 0 &&
        sigismember(&pending, SIGALRM)) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        struct timespec none = {0, 0};
        sigtimedwait(&alarm, nullptr, &none);
    }
    plat_os().sigaction(SIGALRM, &before, nullptr);
    errno = saved;
    return n;
}

// A write that takes what the line has room for now and never waits: the bytes written, or -1
// with errno (EAGAIN: no room now; EOPNOTSUPP, EINVAL or ENOSYS: the line or the kernel cannot
// write without waiting this way).
ssize_t nowait_write(int fd, const void* bytes, size_t count) {
    if (con().own_out_fd >= 0) return plat_os().write(con().own_out_fd, bytes, count);
    struct iovec v = {const_cast<void*>(bytes), count};
    return pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
}

// Writes out everything gathered. The output is dropped when the caller has hung up, when the
// line has taken nothing for the output limit, and on a write error: a caller who has gone
// cannot read it, and the door must not stop for that. Nothing here ends the process; the key
// wait and check_line do, after any critical section under way (plat_hold_ending_signals).
//
// last: the door is ending. Then a hang-up or a stalled line does not drop the output at once:
// what the line takes without waiting still goes, so that the door's last bytes (the attribute
// reset) reach a terminal that is still there, and the end is never held up.
void flush_out(bool last = false) {
    size_t done = 0;
    double stall_start = -1; // when no room was first found since the last bytes went
    double limit_ms = 0;
    // Tried first each time, until the line is full: then the loop waits for room as below.
    bool nowait = !con().no_nowait;
    while (done < con().out_len) {
        bool ending = con().out_gone || plat_hangup_seen();
        if (ending && !last) break;
        if (nowait) {
            ssize_t n = nowait_write(con().out_fd, con().out + done, con().out_len - done);
            if (n > 0) {
                done += (size_t)n;
                con().out_dropped = false;
                stall_start = -1;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS))
                con().no_nowait = true;
            else if (n == 0 || errno != EAGAIN)
                break; // a write error: the line is gone, as below
            nowait = false;
        }
        struct pollfd p = {con().out_fd, POLLOUT, 0};
        int r = plat_os().poll(&p, 1, ending || stall_start < 0 ? 0 : WRITE_TICK_MS);
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) break;
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            size_t asked = con().out_len - done;
            ssize_t n = timed_write(con().out_fd, con().out + done, asked);
            if (n > 0) {
                done += (size_t)n;
                con().out_dropped = false;
                stall_start = -1; // the next wait for room starts its own limit
                if (ending && (size_t)n < asked) break; // the line is full: the end goes on
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
        }
        if (ending) break; // no room now, or a write that blocked: the end does not wait
        // No room (or a signal): the output limit runs from the first time no room was found.
        double now = monotonic_ms();
        if (stall_start < 0) {
            stall_start = now;
            limit_ms = output_limit_secs() * 1000.0;
        } else if (now - stall_start >= limit_ms) {
            con().out_gone = true;
        }
    }
    if (done < con().out_len) con().out_dropped = true;
    con().out_len = 0;
}

// Reads what input is ready into buf without blocking (timeout_ms 0) or after waiting up to
// timeout_ms (negative: no limit), with the signal mask `mask` while it waits when one is given:
// the bytes read, 0 for none, -1 once the input has ended. A closed pipe reports data and
// hang-up together: what was sent before the end is still read, and only then the end.
int64_t read_in(unsigned char* buf, size_t cap, int timeout_ms, const sigset_t* mask = nullptr) {
    if (con().in_ended) return -1;
    struct pollfd p = {con().in_fd, POLLIN, 0};
    struct timespec limit = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
    int r = mask ? plat_os().ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, mask)
                 : plat_os().poll(&p, 1, timeout_ms);
    if (r <= 0) return 0; // timeout, or a signal cut the wait short
    if (p.revents & POLLNVAL) {
        con().in_ended = true;
        return -1;
    }
    // POLLHUP or POLLERR alone still goes through read: it returns what is left, then 0.
    ssize_t n = plat_os().read(con().in_fd, buf, cap);
    if (n > 0) return n;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        con().in_ended = true;
        return -1;
    }
    return 0;
}

// The terminal leaves raw mode at every end: door_exit and the atexit handler for the ends the
// door takes, and this handler for a signal that would end the process on the spot (SIGQUIT, a
// sysop's kill -USR1...). It puts the terminal back (tcsetattr is async-signal-safe), and the
// signal, back at its default by SA_RESETHAND and held until the handler returns, then ends the
// process as it would have, with its core dump where there is one. The kit's own signals
// (SIGINT, SIGHUP, SIGTERM) end the door through its exit, and a fault (SIGSEGV...) is left to
// whatever handles it.
constexpr int RESTORING_SIGNALS[] = {SIGQUIT, SIGUSR1,   SIGUSR2, SIGXCPU,
                                     SIGPROF, SIGVTALRM, SIGPWR};

void restore_terminal_and_end(int sig) {
    if (con().tty_saved) plat_os().tcsetattr(con().tty_fd, TCSANOW, &con().tty_state);
    plat_os().raise(sig);
}

// Only where the default would end the process: a signal the host ignores, or one that a
// handler of the program's takes, keeps its disposition.
void restore_terminal_on_signals() {
    for (int sig : RESTORING_SIGNALS) {
        struct sigaction old;
        if (plat_os().sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = restore_terminal_and_end;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        plat_os().sigaction(sig, &sa, nullptr);
    }
}

// A non-blocking description of the terminal on standard output, kept above the numbers the
// door's own files take. None when it cannot be had or is not the same device.
void open_own_terminal() {
    if (con().own_out_fd >= 0 || !plat_os().isatty(con().out_fd)) return;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", con().out_fd);
    int fd = plat_os().open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return;
    struct stat mine, theirs;
    bool same = plat_os().fstat(fd, &mine) == 0 && plat_os().fstat(con().out_fd, &theirs) == 0 &&
                S_ISCHR(mine.st_mode) && mine.st_rdev == theirs.st_rdev;
    int high = same ? plat_os().fcntl_flags(fd, F_DUPFD_CLOEXEC, OWN_TERMINAL_FD_FROM) : -1;
    plat_os().close(fd);
    con().own_out_fd = high;
}

} // namespace

void plat_console_open() {
    con().in_fd = 0;
    con().out_fd = 1;
    // DOS had no SIGPIPE: a caller who drops the line must not end the door.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    plat_os().sigaction(SIGPIPE, &sa, nullptr);

    // The BIOS keyboard saw every key at once and echoed nothing; a terminal on standard input
    // is put in raw mode to behave the same. LF translation is ours, so OPOST goes too.
    if (!con().tty_saved && plat_os().isatty(con().in_fd) &&
        plat_os().tcgetattr(con().in_fd, &con().tty_state) == 0) {
        struct termios raw = con().tty_state;
        raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_iflag &= ~(tcflag_t)(IXON | IXOFF | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
        raw.c_oflag &= ~(tcflag_t)OPOST;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (plat_os().tcsetattr(con().in_fd, TCSANOW, &raw) == 0) {
            con().tty_saved = true;
            con().tty_fd = con().in_fd;
            restore_terminal_on_signals();
        }
    }
    open_own_terminal();
    // Safety net for an end that bypasses the door's own exit path.
    if (!con().exit_hook) {
        con().exit_hook = true;
        atexit(plat_console_close);
    }
}

void plat_state_begin(PlatState& state) {
    // Breaks counted before this session are not its own.
    state.console.breaks_at_read = plat_break_count();
}

void plat_console_close() {
    flush_out(true);
    if (con().own_out_fd >= 0) plat_os().close(con().own_out_fd);
    con().own_out_fd = -1;
    if (con().tty_saved) {
        plat_os().tcsetattr(con().tty_fd, TCSANOW, &con().tty_state);
        con().tty_saved = false;
    }
}

void plat_console_attach(int in_fd, int out_fd) {
    // Pending output is dropped, not flushed: the old descriptor may be closed or reused.
    con().in_fd = in_fd;
    con().out_fd = out_fd;
    con().out_len = 0;
    con().out_gone = false;
    con().out_dropped = false;
    con().no_nowait = false; // another line: asked again
    if (con().own_out_fd >= 0) plat_os().close(con().own_out_fd);
    con().own_out_fd = -1;
    con().in_ended = false;
    con().serial++;
    plat_signals_clear_hangup();
}

uint32_t plat_line_serial() {
    return con().serial;
}

bool plat_line_send_now(const unsigned char* bytes, size_t n) {
    plat_out_raw(bytes, n);
    flush_out();
    return !con().out_dropped;
}

int plat_terminal_rows() {
    struct winsize ws;
    if (plat_os().ioctl_winsize(1, &ws) != 0) return 0;
    return ws.ws_row;
}

void plat_out_write(const char* bytes, size_t count) {
    // DOS text mode: each LF leaves as CR LF.
    for (size_t i = 0; i < count; i++) {
        if (con().out_len + 2 > OUT_SIZE) flush_out();
        if (bytes[i] == '\n') con().out[con().out_len++] = '\r';
        con().out[con().out_len++] = bytes[i];
    }
}

void plat_out_byte(char byte) {
    plat_out_write(&byte, 1);
}

void plat_out_flush() {
    flush_out();
}

void plat_out_raw(const unsigned char* bytes, size_t count) {
    while (count > 0) {
        if (con().out_len == OUT_SIZE) flush_out();
        size_t room = OUT_SIZE - con().out_len;
        size_t take = count < room ? count : room;
        memcpy(con().out + con().out_len, bytes, take);
        con().out_len += take;
        bytes += take;
        count -= take;
    }
}

int64_t plat_line_read(unsigned char* buf, size_t cap, int timeout_ms) {
    return read_in(buf, cap, timeout_ms);
}

void plat_line_looked() {
    con().breaks_at_read = plat_break_count();
}

int64_t plat_line_wait(unsigned char* buf, size_t cap, int ms) {
    flush_out();
    if (con().in_ended) return -1;
    if (con().out_gone) return 0;
    // The wait may last until the next deadline, minutes away: a hang-up or break that came
    // after the door last looked, but before the wait began, must not be slept through. The
    // signals are blocked while the flags are looked at, and ppoll lets them in only as it
    // starts to wait (signals held back for a critical section stay held).
    sigset_t ending, old;
    sigemptyset(&ending);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    plat_os().pthread_sigmask(SIG_BLOCK, &ending, &old);
    int64_t n = 0;
    if (!plat_hangup_seen() && plat_break_count() == con().breaks_at_read)
        n = read_in(buf, cap, ms < 0 ? -1 : ms, &old);
    plat_os().pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return n;
}

bool plat_line_gone() {
    return plat_hangup_seen() || con().out_gone || con().in_ended;
}

bool plat_output_stalled() {
    return con().out_gone;
}

bool plat_output_dropped() {
    return con().out_dropped;
}

int plat_output_limit_secs() {
    return output_limit_secs();
}

} // namespace dkit
