// The system log, for what the program's own log could not take.
//
// The message goes to the system logger's socket in the traditional form "<PRI>Mmm dd hh:mm:ss
// TAG[PID]: text", which syslog daemons and the journal both read. It is sent here rather than
// through the C library's syslog(): that one may write to the console when the logger is gone
// (LOG_CONS) and keeps a connection open for the rest of the run; this one sends one datagram
// without waiting and keeps nothing. A logger that is missing, busy or full loses the message.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"
#include "platform.h"

namespace dkit {

namespace {

constexpr size_t MESSAGE_SIZE = 2048;

struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        int saved = errno;
        if (fd >= 0) plat_os().close(fd);
        errno = saved;
    }
};

bool send_on(int type, const struct sockaddr_un& to, const char* bytes, size_t len) {
    Socket sock(socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int s = sock.fd;
    if (s < 0) return false;
    if (type == SOCK_STREAM && connect(s, (const struct sockaddr*)&to, sizeof to) != 0)
        return false;
    ssize_t n = plat_retry([&] {
        return type == SOCK_DGRAM ? sendto(s, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                                           (const struct sockaddr*)&to, sizeof to)
                                  : send(s, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    return n == (ssize_t)len;
}

} // namespace

bool plat_system_log(const char* text) {
    const char* socket_path = plat_getenv("SYSLOG_SOCKET");
    if (!socket_path || !*socket_path) socket_path = "/dev/log";
    struct sockaddr_un to;
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof to.sun_path) return false;
    memcpy(to.sun_path, socket_path, strlen(socket_path));

    char stamp[32] = "";
    time_t now = plat_os().time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    char message[MESSAGE_SIZE];
    int n = snprintf(message, sizeof message, "<%d>%s %s[%ld]: %s", LOG_USER | LOG_WARNING, stamp,
                     plat_program_name(), (long)getpid(), text);
    if (n <= 0) return false;
    size_t len = (size_t)n < sizeof message ? (size_t)n : sizeof message - 1;
    // A logger listening on a stream socket refuses the datagram (EPROTOTYPE); it takes the
    // message ended by a zero byte instead.
    if (send_on(SOCK_DGRAM, to, message, len)) return true;
    if (errno != EPROTOTYPE) return false;
    return send_on(SOCK_STREAM, to, message, len + 1);
}

} // namespace dkit
