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
// code alone. A terminal sends those keys as escape sequences instead: ESC [ parameters final-byte
// (CSI) or ESC O letter (SS3). A sequence that arrives as one piece is one key here: the six keys
// the PC had come out as character code 0 with the PC's scan code, and every other sequence (Up,
// Down, the F-keys, PgUp, PgDn, modified keys) as character code 0 with scan code 0, which no
// table gives a meaning. An ESC that nothing follows within ESC_WAIT_MS stays the key 27.
//
// Output. The host's descriptors are shared with the host (their O_NONBLOCK flag lives in the
// open file description), so their flags are never changed. A write is made only once poll
// reports room, and an interval timer interrupts a write that still blocks, so that the loop
// looks at the hang-up flag and the output limit at least every WRITE_TICK_MS. A line that takes
// no output for the output limit (FENWOLD_OUTPUT_LIMIT seconds, 60 when unset) counts as gone, as
// a hang-up does; from then on output is dropped.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "plat_internal.h"
#include "platform.h"

namespace {

constexpr size_t OUT_SIZE = 4096;
constexpr size_t IN_SIZE = 1024;
constexpr int ESC_WAIT_MS = 50;     // how long the rest of an escape sequence may take
constexpr size_t SEQUENCE_MAX = 64; // longer "sequences" are not keys but stray bytes
constexpr int WRITE_TICK_MS = 250;  // how often a blocked write looks up
constexpr int OUTPUT_LIMIT_SECS = 60;

struct Console {
    int in_fd = 0;
    int out_fd = 1;
    char out[OUT_SIZE];
    size_t out_len = 0;
    bool out_gone = false; // the line took no output for the output limit
    unsigned char in[IN_SIZE];
    size_t in_pos = 0, in_len = 0;
    bool in_ended = false; // end of input, hang-up or error seen on the descriptor
    bool tty_saved = false;
    int tty_fd = -1;
    struct termios tty_state;
    bool exit_hook = false;
    bool alarm_installed = false;
    uint32_t breaks_at_read = 0; // the break count when the door last looked for a key
};

Console con;

double monotonic_ms() {
    return plat_monotonic_seconds() * 1e3;
}

int output_limit_secs() {
    const char* text = getenv("FENWOLD_OUTPUT_LIMIT");
    if (!text || !*text) return OUTPUT_LIMIT_SECS;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != 0 || v <= 0 || v > 86400) return OUTPUT_LIMIT_SECS;
    return (int)v;
}

// The timer's signal only has to cut a blocked write short; the handler does nothing.
void on_write_tick(int) {}

void set_write_timer(bool on) {
    if (!con.alarm_installed) {
        plat_install_handler(SIGALRM, on_write_tick); // the write must return
        con.alarm_installed = true;
    }
    struct itimerval t;
    memset(&t, 0, sizeof t);
    if (on) {
        t.it_value.tv_usec = WRITE_TICK_MS * 1000;
        t.it_interval.tv_usec = WRITE_TICK_MS * 1000;
    }
    setitimer(ITIMER_REAL, &t, nullptr);
}

// Writes out everything gathered. The output is dropped when the caller has hung up, when the
// line has taken nothing for the output limit, and on a write error: a caller who has gone
// cannot read it, and the door must not stop for that. Nothing here ends the process; the key
// wait and check_line do, after any credit move under way.
void flush_out() {
    size_t done = 0;
    double stall_start = -1; // when no room was first found since the last bytes went
    double limit_ms = 0;
    while (done < con.out_len && !con.out_gone && !plat_hangup_seen()) {
        struct pollfd p = {con.out_fd, POLLOUT, 0};
        int r = poll(&p, 1, stall_start < 0 ? 0 : WRITE_TICK_MS);
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) break;
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            set_write_timer(true);
            ssize_t n = write(con.out_fd, con.out + done, con.out_len - done);
            int saved = errno;
            set_write_timer(false);
            if (n > 0) {
                done += (size_t)n;
                stall_start = -1; // the next wait for room starts its own limit
                continue;
            }
            if (n == 0 || (saved != EINTR && saved != EAGAIN)) break;
        }
        // No room (or a signal): the output limit runs from the first time no room was found.
        double now = monotonic_ms();
        if (stall_start < 0) {
            stall_start = now;
            limit_ms = output_limit_secs() * 1000.0;
        } else if (now - stall_start >= limit_ms) {
            con.out_gone = true;
        }
    }
    con.out_len = 0;
}

// Takes whatever input is ready into the key buffer without blocking (timeout_ms 0) or after
// waiting up to timeout_ms (negative: no limit), with the signal mask `mask` while it waits when
// one is given. The end of input only counts once the buffer is empty, so keys that came before
// a hang-up are still read: a closed pipe reports data and hang-up together.
void fill_in(int timeout_ms, const sigset_t* mask = nullptr) {
    if (con.in_pos < con.in_len || con.in_ended) return;
    con.in_pos = con.in_len = 0;
    struct pollfd p = {con.in_fd, POLLIN, 0};
    struct timespec limit = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
    int r = mask ? ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, mask) : poll(&p, 1, timeout_ms);
    if (r <= 0) return; // timeout, or a signal cut the wait short
    if (p.revents & POLLNVAL) {
        con.in_ended = true;
        return;
    }
    // POLLHUP or POLLERR alone still goes through read: it returns what is left, then 0.
    ssize_t n = read(con.in_fd, con.in, IN_SIZE);
    if (n > 0) {
        con.in_len = (size_t)n;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        con.in_ended = true;
    }
}

// The rest of an escape sequence: makes sure count bytes from in_pos on are in the buffer,
// reading more (moved to the front first) until the deadline. False when they did not come.
bool have_bytes(size_t count, double deadline) {
    while (con.in_len - con.in_pos < count) {
        if (con.in_ended) return false;
        if (con.in_pos > 0) {
            memmove(con.in, con.in + con.in_pos, con.in_len - con.in_pos);
            con.in_len -= con.in_pos;
            con.in_pos = 0;
        }
        if (con.in_len >= IN_SIZE) return false;
        double left = deadline - monotonic_ms();
        if (left <= 0) return false;
        struct pollfd p = {con.in_fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & POLLNVAL)) return false;
        ssize_t n = read(con.in_fd, con.in + con.in_len, IN_SIZE - con.in_len);
        if (n > 0) {
            con.in_len += (size_t)n;
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            con.in_ended = true;
            return false;
        }
    }
    return true;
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

// ESC [ parameters final-byte, with the bytes after the '[' from `at` on (length len).
int csi_key(const unsigned char* at, size_t len) {
    unsigned char final_byte = at[len - 1];
    size_t params = len - 1;
    if (params == 0) return letter_key(final_byte);
    if (final_byte != '~' || params > 2) return 0;
    int number = 0;
    for (size_t i = 0; i < params; i++) {
        if (at[i] < '0' || at[i] > '9') return 0; // modifiers and private forms: no PC key
        number = number * 10 + (at[i] - '0');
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

// The next key from the buffer (which holds at least one byte): a plain byte, or a whole escape
// sequence as an extended key. An ESC whose sequence does not come whole, or is not one, is the
// key 27 and the bytes after it stay keys of their own.
int take_key() {
    unsigned char b = con.in[con.in_pos];
    if (b != 27) {
        con.in_pos++;
        return b;
    }
    double deadline = monotonic_ms() + ESC_WAIT_MS;
    if (!have_bytes(2, deadline)) {
        con.in_pos++;
        return 27;
    }
    unsigned char kind = con.in[con.in_pos + 1];
    if (kind == 'O') {
        if (have_bytes(3, deadline)) {
            unsigned char letter = con.in[con.in_pos + 2];
            if (letter >= 0x40 && letter <= 0x7E) {
                con.in_pos += 3;
                return letter_key(letter);
            }
        }
    } else if (kind == '[') {
        // The Linux console's F1-F5 are ESC [ [ letter: no key, and no letter typed either.
        if (have_bytes(3, deadline) && con.in[con.in_pos + 2] == '[' && have_bytes(4, deadline) &&
            con.in[con.in_pos + 3] >= 'A' && con.in[con.in_pos + 3] <= 'E') {
            con.in_pos += 4;
            return 0;
        }
        // Parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
        for (size_t len = 1; 2 + len <= SEQUENCE_MAX; len++) {
            if (!have_bytes(2 + len, deadline)) break;
            unsigned char c = con.in[con.in_pos + 1 + len];
            if (c >= 0x40 && c <= 0x7E) {
                int key = csi_key(con.in + con.in_pos + 2, len);
                con.in_pos += 2 + len;
                return key;
            }
            if (c < 0x20 || c > 0x3F) break;
        }
    }
    con.in_pos++;
    return 27;
}

} // namespace

void plat_console_open() {
    con.in_fd = 0;
    con.out_fd = 1;
    // DOS had no SIGPIPE: a caller who drops the line must not end the door.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    // The BIOS keyboard saw every key at once and echoed nothing; a terminal on standard input
    // is put in raw mode to behave the same. LF translation is ours, so OPOST goes too.
    if (!con.tty_saved && isatty(con.in_fd) && tcgetattr(con.in_fd, &con.tty_state) == 0) {
        struct termios raw = con.tty_state;
        raw.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_iflag &= ~(tcflag_t)(IXON | IXOFF | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
        raw.c_oflag &= ~(tcflag_t)OPOST;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(con.in_fd, TCSANOW, &raw) == 0) {
            con.tty_saved = true;
            con.tty_fd = con.in_fd;
        }
    }
    // Safety net for an end that bypasses the door's own exit path.
    if (!con.exit_hook) {
        con.exit_hook = true;
        atexit(plat_console_close);
    }
}

void plat_console_close() {
    flush_out();
    if (con.tty_saved) {
        tcsetattr(con.tty_fd, TCSANOW, &con.tty_state);
        con.tty_saved = false;
    }
}

void plat_console_attach(int in_fd, int out_fd) {
    // Pending output is dropped, not flushed: the old descriptor may be closed or reused.
    con.in_fd = in_fd;
    con.out_fd = out_fd;
    con.out_len = 0;
    con.out_gone = false;
    con.in_pos = con.in_len = 0;
    con.in_ended = false;
    plat_signals_clear_hangup();
}

void plat_out_write(const char* bytes, size_t count) {
    // DOS text mode: each LF leaves as CR LF.
    for (size_t i = 0; i < count; i++) {
        if (con.out_len + 2 > OUT_SIZE) flush_out();
        if (bytes[i] == '\n') con.out[con.out_len++] = '\r';
        con.out[con.out_len++] = bytes[i];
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
    return con.in_pos < con.in_len;
}

int plat_read_key() {
    con.breaks_at_read = plat_break_count();
    fill_in(0);
    if (con.in_pos >= con.in_len) return -1;
    return take_key();
}

void plat_wait_for_key(int ms) {
    flush_out();
    if (con.in_pos < con.in_len || con.in_ended || con.out_gone) return;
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
    if (!plat_hangup_seen() && plat_break_count() == con.breaks_at_read)
        fill_in(ms < 0 ? -1 : ms, &old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int plat_read_key_blocking() {
    flush_out();
    while (con.in_pos >= con.in_len) {
        if (con.in_ended || plat_hangup_seen()) return -1;
        fill_in(-1);
    }
    return take_key();
}

bool plat_line_gone() {
    if (plat_hangup_seen() || con.out_gone) return true;
    fill_in(0);
    return con.in_ended && con.in_pos >= con.in_len;
}

bool plat_output_stalled() {
    return con.out_gone;
}

int plat_output_limit_secs() {
    return output_limit_secs();
}
