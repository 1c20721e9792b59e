// The caller's socket that a host hands the door by its descriptor number.
#pragma once

namespace dkit {

// Private to the kit's library: the sealed libdkit.a makes these names local (kit/CMakeLists.txt).
#pragma GCC visibility push(hidden)

enum class PlatSocketCheck {
    connected_stream, // an open, connected stream socket: a caller's line
    not_open,         // no open descriptor by that number
    not_a_socket,     // a file, a pipe, a terminal...
    not_a_stream,     // a datagram or other socket
    not_connected,    // a listening socket, or one that was never connected
};

// What descriptor fd is (fstat, getsockopt, getpeername); changes nothing about it.
PlatSocketCheck plat_check_socket(int fd);
// A short text for a result that is not connected_stream, e.g. "not a socket".
const char* plat_socket_check_text(PlatSocketCheck check);

#pragma GCC visibility pop

} // namespace dkit
