// The caller's line as other hosts give it to a door. With a telnet socket the caller's own
// client is on the other end and the door speaks telnet itself; with a pseudo-terminal or a
// plain socket this tool stands for a host that has done the telnet and bridges the caller (this
// terminal) to the door's line, byte for byte.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "host.h"

int line_listen(int port, int* bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("cannot make the telnet socket: %s", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // local callers only
    socklen_t length = sizeof a;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &length) != 0) {
        fail("cannot listen on 127.0.0.1 port %d: %s", port, strerror(errno));
        close(fd);
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

int line_accept(int listener, const volatile sig_atomic_t* hung_up) {
    for (;;) {
        if (*hung_up) return -1;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        fail("cannot take the caller: %s", strerror(errno));
        return -1;
    }
}

bool line_pty_open(int* master, std::string* slave_path) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256];
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
        fail("cannot make a pseudo-terminal: %s", strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    *master = fd;
    *slave_path = name;
    return true;
}

void line_pty_child(const char* slave_path, int rows) {
    if (setsid() < 0) _exit(126);
    int slave = open(slave_path, O_RDWR); // the first terminal a session leader opens is its own
    if (slave < 0) _exit(126);
    struct winsize size = {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = 80;
    ioctl(slave, TIOCSWINSZ, &size);
    if (dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0 ||
        dup2(slave, STDERR_FILENO) < 0)
        _exit(126);
    if (slave > STDERR_FILENO) close(slave);
}

void line_relay(int fd, bool utf8, bool is_pty) {
    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    struct termios saved;
    bool raw = local_terminal_raw(&saved);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    bool keyboard_open = true, line_writable = true;
    std::string held;
    KeyDecoder keys;
    char buf[4096];
    for (;;) {
        struct pollfd fds[2];
        nfds_t n = 0;
        fds[n++] = {fd, static_cast<short>(POLLIN | (line_writable && !held.empty() ? POLLOUT : 0)),
                    0};
        int kb = -1;
        if (keyboard_open && held.size() < LOCAL_KEYS_HELD_MAX) {
            kb = static_cast<int>(n);
            fds[n++] = {STDIN_FILENO, POLLIN, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                size_t count = static_cast<size_t>(got);
                write_local(utf8 ? door_to_local(buf, count) : std::string(buf, count));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                break; // the door has closed its line (EIO on a pseudo-terminal)
            }
        }
        if (kb >= 0 && fds[kb].revents) {
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got > 0) {
                if (utf8)
                    keys_to_door(&keys, buf, static_cast<size_t>(got), &held);
                else
                    held.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                keyboard_open = false;
                keys_to_door_end(&keys, &held);
            }
        }
        if (line_writable && !held.empty()) {
            ssize_t put = write(fd, held.data(), held.size());
            if (put > 0) {
                held.erase(0, static_cast<size_t>(put));
            } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
                held.clear();
                line_writable = false;
            }
        }
        // The caller has hung up once every key typed before it has reached the door.
        if (!keyboard_open && held.empty() && line_writable) {
            line_writable = false;
            if (is_pty) {
                close(fd); // the door gets SIGHUP and EIO
                fd = -1;
                break;
            }
            shutdown(fd, SHUT_WR); // the door reads the end of its input
        }
    }
    if (raw) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (fd >= 0) close(fd);
    sigaction(SIGPIPE, &old_pipe, nullptr);
}
