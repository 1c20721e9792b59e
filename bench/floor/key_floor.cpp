// The floors of the caller's line, linked as the door is:
//   key_floor echo         reads each key (raw mode on a terminal, as the door puts it) and writes
//                          its answer at once: the key itself, or BS SP BS for a Backspace; ends
//                          at the end of input.
//   key_floor deadline     the same, each key waited for as a door must wait for it, with a
//                          deadline (poll, then read): the idle limit needs one.
//   key_floor print TEXT   writes TEXT (the door's start-up screen up to its prompt) and waits for
//                          a key, as the door waits at its prompt.
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool write_all(const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t w = write(1, bytes, n);
        if (w <= 0) return false;
        bytes += w;
        n -= (size_t)w;
    }
    return true;
}

void raw_terminal() {
    struct termios t;
    if (!isatty(0) || tcgetattr(0, &t) != 0) return;
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
    t.c_oflag &= ~(tcflag_t)OPOST;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
}

} // namespace

int main(int argc, char** argv) {
    raw_terminal();
    char buf[1024];
    if (argc == 3 && strcmp(argv[1], "print") == 0) {
        if (!write_all(argv[2], strlen(argv[2]))) return 1;
        return read(0, buf, sizeof buf) >= 0 ? 0 : 1;
    }
    bool deadline = argc == 2 && strcmp(argv[1], "deadline") == 0;
    for (;;) {
        struct pollfd p = {0, POLLIN, 0};
        if (deadline && poll(&p, 1, 180000) <= 0) return 1;
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; i++) {
            bool ok = buf[i] == 8 || buf[i] == 127 ? write_all("\b \b", 3) : write_all(buf + i, 1);
            if (!ok) return 1;
        }
    }
}
