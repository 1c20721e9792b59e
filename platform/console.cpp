// The caller's line.
//
// DOS gave the door the BIOS keyboard (int 16h: "is a key waiting", "read a key") and a console
// stream that turned LF into CR LF. Here the host relays the caller through standard input and
// output: a key is one byte of input, or one escape sequence of the caller's terminal, and output
// is gathered in a buffer, translated, and written in large pieces before every wait, so nothing
// is lost and nothing spins.
//
// Keys. The BIOS answered "read a key" with a character code and a scan code; the character code
// was 0 for the extended keys (arrows, Home, End, Insert, Delete), which were known by their scan
// code alone. A terminal sends those keys as escape sequences instead: ESC [ parameters
// final-byte (CSI) or ESC O letter (SS3). This file is the one place that reads that grammar:
// every sequence is one key, the six keys the PC had as character code 0 with the PC's scan code
// and every other one (Up, Down, the F-keys, PgUp, PgDn, modified keys, reports) as the word 0,
// which no table gives a meaning. Nothing of a sequence is ever a typed character:
// - a CSI runs to its final byte however long it is (only its first few bytes are kept) and
//   however late its bytes come; a byte that has no place in it (a control byte, DEL, a byte
//   from 0x80 up) ends it as no key and is then read as a key of its own;
// - an ESC that nothing follows within ESC_WAIT_MS is the key 27, given at once so that the Esc
//   key is not held; a '[' or 'O' that comes after it later still opens that ESC's sequence.
//
// Output. The host's descriptors are shared with the host (their O_NONBLOCK flag lives in the
// open file description), so their flags are never changed. Where the kernel takes a write that
// must not wait (pwritev2 with RWF_NOWAIT: pipes and sockets on kernels that have it), the write
// is that, and nothing else is asked. Otherwise (a terminal, or a line already full), a write is
// made only once poll reports room, and a one-shot interval timer, armed only for the write
// itself, interrupts a write that still blocks, so that the loop looks at the hang-up flag and
// the output limit at least every WRITE_TICK_MS. No timer runs and no handler of its signal is in
// place at any other time, at the process's end least of all. A line that takes no output for the
// output limit (<prefix>OUTPUT_LIMIT seconds, 60 when unset) counts as gone, as a hang-up does;
// from then on output is dropped, except for the last bytes at the end (plat_console_close),
// which still go out as far as the line takes them without waiting, so that the terminal is not
// left in the door's colours.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

namespace dkit {

namespace {

constexpr int ESC_WAIT_MS = 50;    // how long the rest of an escape sequence may take
constexpr int WRITE_TICK_MS = 250; // how often a blocked write looks up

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
    sigaction(SIGALRM, &tick, &before);
    struct itimerval t;
    memset(&t, 0, sizeof t);
    t.it_value.tv_usec = WRITE_TICK_MS * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);

    ssize_t n = write(fd, bytes, count);
    int saved = errno;

    memset(&t, 0, sizeof t);
    setitimer(ITIMER_REAL, &t, nullptr);
    // While a credit move holds signals back, a tick that came stays pending; it is taken here,
    // before the old disposition (perhaps the default, which ends the process) is back.
    sigset_t pending;
    if (plat_move_under_way() && sigpending(&pending) == 0 && sigismember(&pending, SIGALRM)) {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        struct timespec none = {0, 0};
        sigtimedwait(&alarm, nullptr, &none);
    }
    sigaction(SIGALRM, &before, nullptr);
    errno = saved;
    return n;
}

// A write that takes what the line has room for now and never waits: the bytes written, or -1
// with errno (EAGAIN: no room now; EOPNOTSUPP, EINVAL or ENOSYS: the line or the kernel cannot
// write without waiting this way).
ssize_t nowait_write(int fd, const void* bytes, size_t count) {
    struct iovec v = {const_cast<void*>(bytes), count};
    return pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
}

// Writes out everything gathered. The output is dropped when the caller has hung up, when the
// line has taken nothing for the output limit, and on a write error: a caller who has gone
// cannot read it, and the door must not stop for that. Nothing here ends the process; the key
// wait and check_line do, after any credit move under way.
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
        int r = poll(&p, 1, ending || stall_start < 0 ? 0 : WRITE_TICK_MS);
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

// Takes whatever input is ready into the key buffer without blocking (timeout_ms 0) or after
// waiting up to timeout_ms (negative: no limit), with the signal mask `mask` while it waits when
// one is given. The end of input only counts once the buffer is empty, so keys that came before
// a hang-up are still read: a closed pipe reports data and hang-up together.
void fill_in(int timeout_ms, const sigset_t* mask = nullptr) {
    if (con().in_pos < con().in_len || con().in_ended) return;
    con().in_pos = con().in_len = 0;
    struct pollfd p = {con().in_fd, POLLIN, 0};
    struct timespec limit = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
    int r = mask ? ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, mask) : poll(&p, 1, timeout_ms);
    if (r <= 0) return; // timeout, or a signal cut the wait short
    if (p.revents & POLLNVAL) {
        con().in_ended = true;
        return;
    }
    // POLLHUP or POLLERR alone still goes through read: it returns what is left, then 0.
    ssize_t n = read(con().in_fd, con().codec.decode ? con().raw : con().in, IN_SIZE);
    if (n > 0) {
        // What the codec takes out (telnet commands, a character cut by the read) is no key.
        con().in_has_lost = false;
        if (con().codec.decode) {
            con().in_len = con().codec.decode(con().codec.context, con().raw, (size_t)n, con().in,
                                              con().in_lost);
            for (size_t i = 0; i < con().in_len && !con().in_has_lost; i++)
                con().in_has_lost = con().in_lost[i] != 0;
        } else {
            con().in_len = (size_t)n;
        }
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        con().in_ended = true;
    }
}

// The key word the BIOS gave: character code in the low byte, scan code in the high byte.
int extended_key(uint8_t scan) {
    return scan << 8;
}

// The keys that a terminal sends as one letter after ESC [ or ESC O: the arrows that move along
// the line, Home and End.
int letter_key(unsigned char letter) {
    switch (letter) {
    case 'D':
        return extended_key(PLAT_SCAN_LEFT);
    case 'C':
        return extended_key(PLAT_SCAN_RIGHT);
    case 'H':
        return extended_key(PLAT_SCAN_HOME);
    case 'F':
        return extended_key(PLAT_SCAN_END);
    default:
        return 0;
    }
}

// The key of a whole CSI: its final byte, and the bytes between '[' and it.
int csi_key(const KeyParser& k, unsigned char final_byte) {
    if (k.length == 0) return letter_key(final_byte);
    if (final_byte != '~' || k.length > 2) return 0;
    int number = 0;
    for (size_t i = 0; i < k.length; i++) {
        if (k.kept[i] < '0' || k.kept[i] > '9') return 0; // modifiers and private forms: no PC key
        number = number * 10 + (k.kept[i] - '0');
    }
    switch (number) {
    case 1:
    case 7:
        return extended_key(PLAT_SCAN_HOME);
    case 2:
        return extended_key(PLAT_SCAN_INSERT);
    case 3:
        return extended_key(PLAT_SCAN_DELETE);
    case 4:
    case 8:
        return extended_key(PLAT_SCAN_END);
    default:
        return 0;
    }
}

bool is_final_byte(unsigned char b) {
    return b >= 0x40 && b <= 0x7E;
}

// The byte after ESC (or after an ESC given alone) that opens a sequence.
void open_sequence(unsigned char introducer) {
    con().keys.state = introducer == '[' ? Seq::CSI : Seq::SS3;
    con().keys.length = 0;
}

// The next key from the bytes received: a plain byte, or a whole escape sequence as one key.
// Returns -1 when every byte received has been taken and a sequence is still open: its rest is
// taken by a later read, however late it comes. Waits only for the byte after an ESC, and for
// the rest of a sequence that this read has taken bytes of, each time up to ESC_WAIT_MS.
int take_key() {
    KeyParser& k = con().keys;
    bool progressed = false;
    for (;;) {
        if (con().in_pos >= con().in_len) {
            if (k.state == Seq::NONE) return -1;
            if (k.state == Seq::ESC || progressed) {
                fill_in(ESC_WAIT_MS);
                progressed = false;
                if (con().in_pos < con().in_len) continue;
            }
            if (k.state != Seq::ESC) return -1;
            // Nothing after the ESC: the Esc key itself.
            k.state = Seq::NONE;
            k.after_lone_esc = true;
            return 27;
        }
        if (con().in_has_lost && con().in_lost[con().in_pos]) {
            // A character the codec could not carry: a key of its own, which cuts short a
            // sequence under way as a byte with no place in it does.
            Seq state = k.state;
            k.state = Seq::NONE;
            k.after_lone_esc = false;
            if (state == Seq::ESC) return 27;
            if (state != Seq::NONE) return 0;
            con().in_pos++;
            return extended_key(PLAT_SCAN_LOST);
        }
        unsigned char b = con().in[con().in_pos];
        switch (k.state) {
        case Seq::NONE:
            con().in_pos++;
            if (b == 27) {
                k.state = Seq::ESC;
                k.after_lone_esc = false;
                break;
            }
            if (k.after_lone_esc && (b == '[' || b == 'O')) {
                k.after_lone_esc = false; // the rest of the Esc key's sequence, late
                open_sequence(b);
                break;
            }
            k.after_lone_esc = false;
            return b;
        case Seq::ESC:
            if (b == '[' || b == 'O') {
                con().in_pos++;
                open_sequence(b);
                break;
            }
            // Anything else (another ESC too) is a key of its own after the Esc key.
            k.state = Seq::NONE;
            return 27;
        case Seq::CSI:
            if (b >= 0x20 && b <= 0x3F) { // parameter and intermediate bytes
                con().in_pos++;
                if (k.length < CSI_KEPT) k.kept[k.length] = b;
                if (k.length < SIZE_MAX) k.length++;
                break;
            }
            if (is_final_byte(b)) {
                con().in_pos++;
                if (b == '[' && k.length == 0) {
                    k.state = Seq::CSI_LINUX;
                    break;
                }
                k.state = Seq::NONE;
                return csi_key(k, b);
            }
            // A byte with no place in a CSI ends it as no key, and is read afresh.
            k.state = Seq::NONE;
            return 0;
        case Seq::CSI_LINUX:
        case Seq::SS3: {
            bool ss3 = k.state == Seq::SS3;
            k.state = Seq::NONE;
            if (!is_final_byte(b)) return 0; // as above
            con().in_pos++;
            return ss3 ? letter_key(b) : 0;
        }
        }
        progressed = true;
    }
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
    if (con().tty_saved) tcsetattr(con().tty_fd, TCSANOW, &con().tty_state);
    raise(sig);
}

// Only where the default would end the process: a signal the host ignores, or one that a
// handler of the program's takes, keeps its disposition.
void restore_terminal_on_signals() {
    for (int sig : RESTORING_SIGNALS) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = restore_terminal_and_end;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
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
    sigaction(SIGPIPE, &sa, nullptr);

    // The BIOS keyboard saw every key at once and echoed nothing; a terminal on standard input
    // is put in raw mode to behave the same. LF translation is ours, so OPOST goes too.
    if (!con().tty_saved && isatty(con().in_fd) && tcgetattr(con().in_fd, &con().tty_state) == 0) {
        struct termios raw = con().tty_state;
        raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_iflag &= ~(tcflag_t)(IXON | IXOFF | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
        raw.c_oflag &= ~(tcflag_t)OPOST;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(con().in_fd, TCSANOW, &raw) == 0) {
            con().tty_saved = true;
            con().tty_fd = con().in_fd;
            restore_terminal_on_signals();
        }
    }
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
    if (con().tty_saved) {
        tcsetattr(con().tty_fd, TCSANOW, &con().tty_state);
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
    con().in_pos = con().in_len = 0;
    con().in_ended = false;
    con().keys = KeyParser{};
    con().codec = PlatLineCodec{};
    plat_signals_clear_hangup();
}

void plat_console_codec(const PlatLineCodec* codec) {
    // What was gathered went through the codec of its time: flushed before another takes over.
    // No codec before and none now changes nothing, so nothing needs to go out early.
    bool none_before = !con().codec.encode && !con().codec.decode;
    if (codec || !none_before) flush_out();
    con().codec = codec ? *codec : PlatLineCodec{};
}

bool plat_line_send_now(const unsigned char* bytes, size_t n) {
    // After what was gathered before them, which keeps the order; nothing passes the encoder.
    while (n > 0) {
        if (con().out_len == OUT_SIZE) flush_out();
        size_t room = OUT_SIZE - con().out_len;
        size_t take = n < room ? n : room;
        memcpy(con().out + con().out_len, bytes, take);
        con().out_len += take;
        bytes += take;
        n -= take;
    }
    flush_out();
    return !con().out_dropped;
}

int plat_terminal_rows() {
    struct winsize ws;
    if (ioctl(1, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_row;
}

namespace {

// The LF translation into a stage, then the codec's encode into the gathered output.
void out_write_encoded(const char* bytes, size_t count) {
    constexpr size_t STAGE = 256;
    unsigned char stage[STAGE];
    size_t k = 0;
    for (size_t i = 0; i <= count; i++) {
        if (i == count || k + 2 > STAGE) {
            if (con().out_len + PLAT_ENCODE_MAX * k > OUT_SIZE) flush_out();
            con().out_len +=
                con().codec.encode(con().codec.context, stage, k,
                                   reinterpret_cast<unsigned char*>(con().out) + con().out_len);
            k = 0;
            if (i == count) break;
        }
        if (bytes[i] == '\n') stage[k++] = '\r';
        stage[k++] = (unsigned char)bytes[i];
    }
}

} // namespace

void plat_out_write(const char* bytes, size_t count) {
    if (con().codec.encode) return out_write_encoded(bytes, count);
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

bool plat_key_waiting() {
    fill_in(0);
    return con().in_pos < con().in_len;
}

int plat_read_key() {
    // Most keys are a plain byte already received between sequences (a paste brings thousands
    // in one read): taken here as take_key would take it, without the grammar's loop (a read that
    // holds a character the line could not carry goes through it, for its mark). The break
    // count is noted only by a look that finds no key waiting: a wait starts only after one,
    // and a break it would otherwise sleep through came after that look.
    KeyParser& k = con().keys;
    if (con().in_pos < con().in_len && k.state == Seq::NONE && !k.after_lone_esc &&
        con().in[con().in_pos] != 27 && !con().in_has_lost)
        return con().in[con().in_pos++];
    con().breaks_at_read = plat_break_count();
    fill_in(0);
    if (con().in_pos >= con().in_len) return -1;
    return take_key();
}

size_t plat_plain_keys(const unsigned char** bytes) {
    const KeyParser& k = con().keys;
    *bytes = con().in + con().in_pos;
    if (con().in_pos >= con().in_len || k.state != Seq::NONE || k.after_lone_esc ||
        con().in_has_lost)
        return 0;
    // As plat_read_key's first branch takes them: up to the ESC that may open a sequence.
    const void* esc = memchr(*bytes, 27, con().in_len - con().in_pos);
    return esc ? (size_t)((const unsigned char*)esc - *bytes) : con().in_len - con().in_pos;
}

void plat_skip_keys(size_t n) {
    size_t left = con().in_len - con().in_pos;
    con().in_pos += n < left ? n : left;
}

void plat_wait_for_key(int ms) {
    flush_out();
    if (con().in_pos < con().in_len || con().in_ended || con().out_gone) return;
    // The wait may last until the next deadline, minutes away: a hang-up or break that came
    // after the door last looked, but before the wait began, must not be slept through. The
    // signals are blocked while the flags are looked at, and ppoll lets them in only as it
    // starts to wait (signals held back by a credit move stay held).
    sigset_t ending, old;
    sigemptyset(&ending);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, &old);
    if (!plat_hangup_seen() && plat_break_count() == con().breaks_at_read)
        fill_in(ms < 0 ? -1 : ms, &old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int plat_read_key_blocking() {
    flush_out();
    for (;;) {
        while (con().in_pos >= con().in_len) {
            if (con().in_ended || plat_hangup_seen()) return -1;
            fill_in(-1);
        }
        int key = take_key();
        if (key >= 0) return key; // else a sequence is still open
    }
}

bool plat_line_gone() {
    if (plat_hangup_seen() || con().out_gone) return true;
    fill_in(0);
    return con().in_ended && con().in_pos >= con().in_len;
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
