// The host's online indicator.
//
// Under DOS the door read one byte of the host's memory at a real-mode segment:offset address.
// Here the host's memory is the file named by <prefix>HOST_MEMORY, and the byte lies at the linear
// address segment * 16 + offset, read afresh on every call. Only a regular file is the host's
// memory: the open never blocks (O_NONBLOCK, so a FIFO or a device cannot hold the door at
// start-up), and anything else reads as on line, as an unreadable file does.
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "methods.h"
#include "platform.h"

namespace dkit {

uint8_t plat_peek_host(uint16_t segment, uint16_t offset) {
    constexpr uint8_t ON_LINE = 0x80;        // no memory to read: the caller counts as on line
    const PlatSettings& s = plat_settings(); // the file's name, taken once at start-up
    if (!s.host_memory_set) return ON_LINE;
    PlatFile f(plat_os().open(s.host_memory, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!f.is_open()) return ON_LINE;
    struct stat st;
    if (plat_os().fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return ON_LINE;
    uint8_t byte = ON_LINE;
    off_t at = (off_t)segment * 16 + offset;
    if (plat_os().pread(f.fd, &byte, 1, at) != 1) return ON_LINE;
    return byte;
}

} // namespace dkit
