// A directory's listing, read with getdents64 straight into a buffer on the caller's stack.
//
// opendir asks fstat for a buffer size and allocates one; a listing here is searched once and
// dropped, so the open, the reads and the close are all it takes. On a network file system each
// of those calls is a round trip to the server.
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"

namespace dkit {

namespace {

// The layout getdents64 fills in (linux_dirent64).
struct RawEntry {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

} // namespace

PlatDirReader::PlatDirReader(const char* path) {
    fd = plat_retry([&] {
        return plat_os().open(*path ? path : ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC,
                              0);
    });
    if (fd < 0) failed = true;
}

PlatDirReader::PlatDirReader(int open_fd, bool borrowed) : fd(open_fd), owned(!borrowed) {
    if (fd < 0) failed = true;
}

PlatDirReader::~PlatDirReader() {
    if (fd >= 0 && owned) plat_os().close(fd);
}

const char* PlatDirReader::next() {
    if (fd < 0) return nullptr;
    for (;;) {
        if (pos < len) {
            const RawEntry* e = reinterpret_cast<const RawEntry*>(buf + pos);
            pos += e->reclen;
            type = e->type;
            return e->name;
        }
        ssize_t n = plat_retry([&] { return plat_os().getdents64(fd, buf, sizeof buf); });
        if (n <= 0) {
            if (n < 0) failed = true;
            if (owned) plat_os().close(fd);
            fd = -1;
            return nullptr;
        }
        pos = 0;
        len = (size_t)n;
    }
}

} // namespace dkit
