// The caller's line as a local terminal of today sees it. The door speaks the PC character set
// and a PC keyboard's keys; the terminal speaks UTF-8 both ways and sends DEL for Backspace. The
// stand-in sits between the two as a host sits between the door and its caller, and translates only
// on the local side: the bytes the door writes and reads are what a remote caller would get.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "host.h"

namespace {

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The length of the UTF-8 sequence a byte starts; 0 for a byte that starts none (a
// continuation byte, an overlong C0 or C1, F5 and above).
size_t sequence_length(unsigned char b) {
    return b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
}

// Whether b may come next in the sequence held: a continuation byte, and for the second one
// none that makes an overlong form, a surrogate or a character past U+10FFFF.
bool continues(const KeyDecoder& d, unsigned char b) {
    if ((b & 0xC0) != 0x80) return false;
    if (d.have != 1) return true;
    switch (d.held[0]) {
    case 0xE0:
        return b >= 0xA0;
    case 0xED:
        return b <= 0x9F;
    case 0xF0:
        return b >= 0x90;
    case 0xF4:
        return b <= 0x8F;
    default:
        return true;
    }
}

// The PC byte of one whole character, DOOR_KEY_UNKNOWN when the set has none.
char pc_key(const unsigned char* bytes, size_t count) {
    std::string pc;
    if (!pc_from_utf8(std::string(reinterpret_cast<const char*>(bytes), count), &pc) ||
        pc.size() != 1)
        return static_cast<char>(DOOR_KEY_UNKNOWN);
    return pc[0];
}

void key_byte(KeyDecoder* d, unsigned char b, std::string* out) {
    if (d->have != 0) {
        if (continues(*d, b)) {
            d->held[d->have++] = b;
            if (d->have == d->need) {
                out->push_back(pc_key(d->held, d->have));
                d->have = 0;
            }
            return;
        }
        // Cut short: the held bytes are one unknown key, and b starts afresh.
        out->push_back(static_cast<char>(DOOR_KEY_UNKNOWN));
        d->have = 0;
    }
    if (b < 0x80) {
        out->push_back(static_cast<char>(b == LOCAL_KEY_DEL ? DOOR_KEY_BS : b));
        return;
    }
    size_t n = sequence_length(b);
    if (n == 0) {
        out->push_back(static_cast<char>(DOOR_KEY_UNKNOWN));
        return;
    }
    d->held[0] = b;
    d->have = 1;
    d->need = n;
}

} // namespace

void keys_to_door(KeyDecoder* decoder, const char* bytes, size_t count, std::string* out) {
    for (size_t i = 0; i < count; ++i)
        key_byte(decoder, static_cast<unsigned char>(bytes[i]), out);
}

void keys_to_door_end(KeyDecoder* decoder, std::string* out) {
    if (decoder->have == 0) return;
    out->push_back(static_cast<char>(DOOR_KEY_UNKNOWN));
    decoder->have = 0;
}

// Writes everything, or gives up on the first error: a sysop's terminal that went away must
// not stop the door's output from being drained.
void write_local(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::string door_to_local(const char* bytes, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0x80)
            out += cp437_utf8(b);
        else
            out.push_back(static_cast<char>(b));
    }
    return out;
}

bool local_terminal_raw(struct termios* saved) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, saved) != 0) return false;
    struct termios t = *saved;
    cfmakeraw(&t); // every key reaches the door as typed, Ctrl-C included
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    return true;
}

bool relay_open(RelayPipes* p) {
    int keys[2], out[2];
    if (pipe2(keys, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(keys[0]);
        close(keys[1]);
        return false;
    }
    p->key_read = keys[0];
    p->key_write = keys[1];
    p->out_read = out[0];
    p->out_write = out[1];
    return true;
}

void relay_child(const RelayPipes& p) {
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (dup2(p.key_read, STDIN_FILENO) < 0 || dup2(p.out_write, STDOUT_FILENO) < 0 ||
        dup2(p.out_write, STDERR_FILENO) < 0)
        _exit(126);
}

void relay_run(RelayPipes* p) {
    close_fd(&p->key_read);
    close_fd(&p->out_write);
    // Keys go in without blocking, so that a door that stops reading can still be heard.
    fcntl(p->key_write, F_SETFL, fcntl(p->key_write, F_GETFL) | O_NONBLOCK);
    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);

    struct termios saved;
    bool raw = local_terminal_raw(&saved);

    bool keyboard_open = true;
    std::string held; // keys read from the keyboard that the door has not taken yet
    KeyDecoder keys;
    char buf[4096];
    for (;;) {
        struct pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {p->out_read, POLLIN, 0};
        int kb = -1, door_in = -1;
        if (keyboard_open && held.size() < LOCAL_KEYS_HELD_MAX) {
            kb = static_cast<int>(n);
            fds[n++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (p->key_write >= 0 && !held.empty()) {
            door_in = static_cast<int>(n);
            fds[n++] = {p->key_write, POLLOUT, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) {
            ssize_t got = read(p->out_read, buf, sizeof buf);
            if (got > 0)
                write_local(door_to_local(buf, static_cast<size_t>(got)));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                break; // the door and everything it started have closed its output
        }
        if (kb >= 0 && fds[kb].revents) {
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got > 0) {
                keys_to_door(&keys, buf, static_cast<size_t>(got), &held);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                keyboard_open = false;
                keys_to_door_end(&keys, &held);
            }
        }
        if (door_in >= 0 && fds[door_in].revents) {
            ssize_t put = write(p->key_write, held.data(), held.size());
            if (put > 0) {
                held.erase(0, static_cast<size_t>(put));
            } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
                held.clear(); // the door no longer reads its line
                close_fd(&p->key_write);
            }
        }
        // The end of the keyboard reaches the door once it has every key typed before it.
        if (!keyboard_open && held.empty()) close_fd(&p->key_write);
    }

    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    close_fd(&p->key_write);
    close_fd(&p->out_read);
    sigaction(SIGPIPE, &old_pipe, nullptr);
}
