// A host names the caller's socket by number in its drop file; some write a number that is no
// socket at all (-1, a descriptor they closed, their own log file). The door looks before it
// speaks telnet on it.
#include "methods.h"
#include "plat_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace dkit {

PlatSocketCheck plat_check_socket(int fd) {
    if (fd < 0 || plat_os().fcntl_flags(fd, F_GETFD, 0) < 0) return PlatSocketCheck::not_open;
    struct stat st;
    if (plat_os().fstat(fd, &st) != 0) return PlatSocketCheck::not_open;
    if (!S_ISSOCK(st.st_mode)) return PlatSocketCheck::not_a_socket;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return PlatSocketCheck::not_a_stream;
    struct sockaddr_storage peer;
    socklen_t peer_length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_length) != 0)
        return PlatSocketCheck::not_connected;
    return PlatSocketCheck::connected_stream;
}

const char* plat_socket_check_text(PlatSocketCheck check) {
    switch (check) {
    case PlatSocketCheck::connected_stream:
        return "a connected socket";
    case PlatSocketCheck::not_open:
        return "not an open descriptor";
    case PlatSocketCheck::not_a_socket:
        return "not a socket";
    case PlatSocketCheck::not_a_stream:
        return "not a stream socket";
    case PlatSocketCheck::not_connected:
        return "a socket with no caller connected";
    }
    return "not a socket";
}

} // namespace dkit
