// The caller's line.
//
// DOS gave the door the BIOS keyboard (int 16h: "is a key waiting", "read a key") and a console
// stream that turned LF into CR LF. Here the host relays the caller through standard input and
// output: a key is one byte of input, and output is gathered in a buffer, translated, and written
// in large pieces before every wait, so nothing is lost and nothing spins.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "plat_internal.h"
#include "platform.h"

namespace {

constexpr size_t OUT_SIZE = 4096;
constexpr size_t IN_SIZE = 1024;

struct Console {
    int in_fd = 0;
    int out_fd = 1;
    char out[OUT_SIZE];
    size_t out_len = 0;
    unsigned char in[IN_SIZE];
    size_t in_pos = 0, in_len = 0;
    bool in_ended = false; // end of input, hang-up or error seen on the descriptor
    bool tty_saved = false;
    int tty_fd = -1;
    struct termios tty_state;
    bool exit_hook = false;
};

Console con;

// Writes out everything gathered. Errors drop the output: a caller who has gone cannot read it,
// and the door must not stop for that.
void flush_out() {
    size_t done = 0;
    while (done < con.out_len) {
        ssize_t n = write(con.out_fd, con.out + done, con.out_len - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // A non-blocking descriptor from the host: wait a while for room, not forever.
            struct pollfd p = {con.out_fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) break;
        } else {
            break;
        }
    }
    con.out_len = 0;
}

// Takes whatever input is ready into the key buffer without blocking (timeout_ms 0) or after
// waiting up to timeout_ms. The end of input only counts once the buffer is empty, so keys that
// came before a hang-up are still read: a closed pipe reports data and hang-up together.
void fill_in(int timeout_ms) {
    if (con.in_pos < con.in_len || con.in_ended) return;
    con.in_pos = con.in_len = 0;
    struct pollfd p = {con.in_fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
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
    fill_in(0);
    if (con.in_pos >= con.in_len) return -1;
    return con.in[con.in_pos++];
}

void plat_wait_for_key(int ms) {
    flush_out();
    if (con.in_pos < con.in_len || plat_line_gone()) return;
    fill_in(ms < 0 ? 0 : ms);
}

int plat_read_key_blocking() {
    flush_out();
    while (con.in_pos >= con.in_len) {
        if (con.in_ended || plat_hangup_seen()) return -1;
        fill_in(-1);
    }
    return con.in[con.in_pos++];
}

bool plat_line_gone() {
    if (plat_hangup_seen()) return true;
    fill_in(0);
    return con.in_ended && con.in_pos >= con.in_len;
}
