// Files the board's programs share, opened as the doors open them: through the platform, with
// the same sharing rules and record locks as every door on every node.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "platform.h"

using namespace dkit;

namespace {

constexpr int OPEN_WAIT_MS = 5000; // doors hold shared files for one operation only
constexpr int OPEN_RETRY_MS = 20;
constexpr int OPEN_NOTE_MS = 200; // a multiple of OPEN_RETRY_MS

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace

int open_shared(const std::string& path, int access, bool exclusive) {
    PlatShare share = exclusive ? PLAT_DENY_ALL : PLAT_DENY_WRITE;
    for (int waited = 0;; waited += OPEN_RETRY_MS) {
        PlatError err = PLAT_OK;
        errno = 0;
        int fd = plat_open(path.c_str(), access, share, &err);
        if (fd >= 0) return fd;
        // The platform reports a refused sharing lock and a refused open alike as access
        // denied; only the lock is worth waiting for, and it leaves EWOULDBLOCK.
        bool held = err == PLAT_ACCESS_DENIED && errno == EWOULDBLOCK;
        if (!held) {
            if (errno == EACCES || errno == EPERM)
                fail("cannot open %s: %s (%s runs as uid %u; check the owner and mode of "
                     "the file and of its directory)",
                     path.c_str(), strerror(errno), program_name(),
                     static_cast<unsigned>(geteuid()));
            else
                fail("cannot open %s: %s", path.c_str(),
                     errno != 0 ? strerror(errno) : "not a regular file");
            return -1;
        }
        if (waited >= OPEN_WAIT_MS) {
            fail("%s stays held by another program (a door?); try again later", path.c_str());
            return -1;
        }
        // Said once, so that a wait of a few seconds is not taken for a hang.
        if (waited == OPEN_NOTE_MS)
            note("%s: waiting for %s, which another program holds...", program_name(),
                 path.c_str());
        sleep_ms(OPEN_RETRY_MS);
    }
}

bool read_whole(int fd, std::string* out) {
    out->clear();
    if (lseek(fd, 0, SEEK_SET) < 0) return false;
    char buf[4096];
    for (;;) {
        size_t n = plat_read_full(fd, buf, sizeof buf);
        out->append(buf, n);
        if (n < sizeof buf) return true;
    }
}

bool rewrite_whole(int fd, const std::string& bytes) {
    if (lseek(fd, 0, SEEK_SET) < 0 ||
        plat_write_full(fd, bytes.data(), bytes.size()) != bytes.size() ||
        ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        fail("write failed: %s", strerror(errno));
        return false;
    }
    return true;
}

SharedRead read_shared_text(const std::string& path, std::string* text) {
    int fd = open_shared(path, O_RDONLY, false);
    if (fd < 0) return SharedRead::NOT_OPENED;
    PlatFile file(fd);
    return read_whole(fd, text) ? SharedRead::OPENED_AND_READ : SharedRead::NOT_READ;
}

bool mapped_path(const std::string& dos_path, std::string* out) {
    char mapped[PLAT_PATH_MAX];
    if (!plat_map_path(dos_path.c_str(), mapped, sizeof mapped)) return false;
    *out = mapped;
    return true;
}

bool file_there(const std::string& path) {
    return plat_find_file(path.c_str(), nullptr);
}

int open_unlocked(const std::string& path, int access) {
    return plat_open(path.c_str(), access, PLAT_DENY_NONE, nullptr);
}
