// The program's own files: the ones it creates for itself beside the board's (a journal, a file
// written under a temporary name and then renamed for the host).
//
// Board files keep DOS semantics: case-blind names, sharing modes, whatever the host put there.
// A program's own files are different. Their names are exact, because a decision such as "is my
// file still there" must not be answered by a file of another letter case that somebody else
// made. They are never reached through a link: a symbolic link would let whoever made it choose
// which file the door truncates or writes, and a second hard link would make a write to one name
// change another. And they never block: a FIFO in their place is refused, not waited on.
//
// The directory part of every path is a DOS-form directory and is mapped as any board path; only
// the last component is taken as given.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

namespace dkit {

namespace {

// The Linux path of name inside the DOS-form directory dos_dir ("" is the working directory).
bool own_path(const char* dos_dir, const char* name, char* out, size_t size) {
    char dir[PLAT_PATH_MAX];
    if (!plat_map_path(*dos_dir ? dos_dir : ".", dir, sizeof dir)) return false;
    size_t len = strlen(dir);
    const char* sep = len > 0 && dir[len - 1] != '/' ? "/" : "";
    int n = snprintf(out, size, "%s%s%s", dir, sep, name);
    return n > 0 && (size_t)n < size && strchr(name, '/') == nullptr;
}

int open_retry(const char* path, int flags, mode_t mode) {
    return plat_retry([&] { return plat_os().open(path, flags, mode); });
}

} // namespace

int plat_own_create(const char* dos_dir, const char* name) {
    char path[PLAT_PATH_MAX];
    if (!own_path(dos_dir, name, path, sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // O_EXCL with O_NOFOLLOW: the name is made here, so nothing that was there before (a link, a
    // FIFO, another program's file) is ever opened through it.
    // What O_EXCL made is a new, empty regular file: there is nothing to look at.
    int fd = open_retry(
        path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) plat_note_unasked(fd, O_WRONLY);
    return fd;
}

int plat_open_dir(const char* dos_dir) {
    char dir[PLAT_PATH_MAX];
    if (!plat_map_path(*dos_dir ? dos_dir : ".", dir, sizeof dir)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open_retry(*dir ? dir : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    // Read-only and unlocked: its close has nothing to do on any mount.
    if (fd >= 0) plat_note_unasked(fd, O_RDONLY);
    return fd;
}

int plat_own_open(const char* dos_dir, const char* name, bool* created, int64_t* size) {
    char path[PLAT_PATH_MAX];
    *created = false;
    if (!own_path(dos_dir, name, path, sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open_retry(path, flags, 0);
    // Made with O_EXCL when missing, which a network client must ask its server about: a cached
    // "no such name" cannot make the door take a file that exists for a new one.
    if (fd < 0 && errno == ENOENT) {
        fd = open_retry(path, flags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0)
            *created = true;
        else if (errno == EEXIST)
            // Another machine's door made it a moment ago. O_CREAT makes a network client ask
            // its server, where a plain open may still be answered from a cached "no such name";
            // with O_NOFOLLOW it still never goes through a link.
            fd = open_retry(path, flags | O_CREAT, 0666);
    }
    if (fd < 0) return -1;
    // One name, one regular file: a second hard link would carry every write elsewhere too. Only
    // the holder of the board file it belongs to opens this file, so no lock of its own orders it
    // (one taken with plat_lock_own only makes a lost hold show through this descriptor too); on a
    // shared mount the size is the server's all the same (what another machine's door last wrote),
    // and the pages this client cached are dropped. A local file system answers as fstat would.
    struct statx sx {};
    bool got = plat_os().statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                               STATX_TYPE | STATX_NLINK | STATX_SIZE, &sx) == 0;
    if (!got || !S_ISREG(sx.stx_mode) || sx.stx_nlink != 1) {
        int e = !got ? errno : S_ISREG(sx.stx_mode) ? EMLINK : EINVAL;
        plat_os().close(fd);
        *created = false;
        errno = e;
        return -1;
    }
    plat_note_descriptor(fd, makedev(sx.stx_dev_major, sx.stx_dev_minor), O_RDWR, false);
    if (plat_on_shared_mount(fd)) plat_drop_cached(fd, 0, 0);
    if (size) *size = (int64_t)sx.stx_size;
    return fd;
}

// Looked up in the directory's listing, by exact name: a network client may answer a plain
// lookup from entries it cached before another machine changed the directory, while reading the
// listing makes it fetch the directory afresh.
int plat_own_stat(const char* dos_dir, const char* name, PlatOwnStat* out) {
    *out = PlatOwnStat{};
    char dir[PLAT_PATH_MAX];
    if (!plat_map_path(*dos_dir ? dos_dir : ".", dir, sizeof dir)) return -1;
    DIR* d = plat_os().opendir(*dir ? dir : ".");
    if (!d) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    int found = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = plat_os().readdir(d);
        if (!e) {
            if (errno != 0) found = -1;
            break;
        }
        if (strcmp(e->d_name, name) != 0) continue;
        struct stat st;
        if (plat_os().fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            found = errno == ENOENT ? 0 : -1;
        } else {
            found = S_ISREG(st.st_mode) ? 1 : 2;
            out->kind = S_ISREG(st.st_mode)    ? PLAT_OWN_REGULAR
                        : S_ISDIR(st.st_mode)  ? PLAT_OWN_DIRECTORY
                        : S_ISLNK(st.st_mode)  ? PLAT_OWN_SYMLINK
                        : S_ISFIFO(st.st_mode) ? PLAT_OWN_FIFO
                                               : PLAT_OWN_OTHER;
            out->ino = (uint64_t)st.st_ino;
            out->nlink = (uint32_t)st.st_nlink;
            out->ctime = (uint64_t)st.st_ctim.tv_sec * 1000000000u + (uint64_t)st.st_ctim.tv_nsec;
        }
        break;
    }
    plat_os().closedir(d);
    return found;
}

bool plat_own_fstat(int fd, PlatOwnStat* out) {
    *out = PlatOwnStat{};
    struct statx sx {};
    if (plat_os().statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                        STATX_TYPE | STATX_INO | STATX_NLINK | STATX_CTIME, &sx) != 0)
        return false;
    out->kind = S_ISREG(sx.stx_mode)    ? PLAT_OWN_REGULAR
                : S_ISDIR(sx.stx_mode)  ? PLAT_OWN_DIRECTORY
                : S_ISLNK(sx.stx_mode)  ? PLAT_OWN_SYMLINK
                : S_ISFIFO(sx.stx_mode) ? PLAT_OWN_FIFO
                                        : PLAT_OWN_OTHER;
    out->ino = sx.stx_ino;
    out->nlink = sx.stx_nlink;
    out->ctime = (uint64_t)sx.stx_ctime.tv_sec * 1000000000u + (uint64_t)sx.stx_ctime.tv_nsec;
    return true;
}

int plat_own_lookup(const char* dos_dir, const char* name, uint64_t* ino) {
    PlatOwnStat st;
    int found = plat_own_stat(dos_dir, name, &st);
    if (found > 0 && ino) *ino = st.ino;
    return found;
}

int plat_own_exists(const char* dos_dir, const char* name) {
    char path[PLAT_PATH_MAX];
    if (!own_path(dos_dir, name, path, sizeof path)) return -1;
    struct stat st;
    if (plat_os().lstat(path, &st) == 0) return 1;
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

bool plat_own_link(const char* dos_dir, const char* from, const char* to) {
    char a[PLAT_PATH_MAX], b[PLAT_PATH_MAX];
    if (!own_path(dos_dir, from, a, sizeof a) || !own_path(dos_dir, to, b, sizeof b)) return false;
    int r = plat_retry([&] { return plat_os().link(a, b); });
    return r == 0;
}

PlatRename plat_own_rename(const char* dos_dir, const char* from, const char* to) {
    char a[PLAT_PATH_MAX], b[PLAT_PATH_MAX];
    if (!own_path(dos_dir, from, a, sizeof a) || !own_path(dos_dir, to, b, sizeof b))
        return PLAT_RENAME_FAILED;
    // A file system that refused the flag once (FUSE clients do) is not asked again this run.
    int r = -1;
    errno = EINVAL;
    while (!plat_state().rename_no_flag &&
           (r = plat_os().renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE)) < 0 &&
           errno == EINTR) {
    }
    if (r == 0) return PLAT_RENAME_DONE;
    if (errno == EEXIST) return PLAT_RENAME_EXISTS;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return PLAT_RENAME_FAILED;
    plat_state().rename_no_flag = true;
    // A file system without the flag: look, then rename. Only the host removes the target, never
    // creates it, so nothing can appear between the two calls.
    struct stat st;
    if (plat_os().lstat(b, &st) == 0) return PLAT_RENAME_EXISTS;
    if (errno != ENOENT) return PLAT_RENAME_FAILED;
    r = plat_retry([&] { return plat_os().rename(a, b); });
    return r == 0 ? PLAT_RENAME_DONE : PLAT_RENAME_FAILED;
}

bool plat_own_remove(const char* dos_dir, const char* name) {
    char path[PLAT_PATH_MAX];
    if (!own_path(dos_dir, name, path, sizeof path)) return false;
    return plat_os().unlink(path) == 0 || errno == ENOENT;
}

bool plat_file_identity(int fd, PlatIdentity* id) {
    struct statx sx;
    if (plat_lost(fd)) return false;
    if (plat_os().statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
                        STATX_INO | STATX_SIZE | STATX_BTIME | STATX_NLINK, &sx) != 0) {
        plat_note_failure(fd);
        return false;
    }
    id->links = (sx.stx_mask & STATX_NLINK) ? sx.stx_nlink : 0;
    id->ino = sx.stx_ino;
    id->birth = (sx.stx_mask & STATX_BTIME)
                    ? (uint64_t)sx.stx_btime.tv_sec * 1000000000u + sx.stx_btime.tv_nsec
                    : 0;
    id->size = (int64_t)sx.stx_size;
    return true;
}

bool plat_sync_data(int fd) {
    if (plat_lost(fd)) return false;
    int r = plat_retry([&] { return plat_os().fdatasync(fd); });
    plat_note_synced(fd, r == 0);
    if (r != 0) plat_note_failure(fd);
    return r == 0;
}

uint32_t plat_random32() {
    uint32_t v = 0;
    ssize_t n = plat_retry([&] { return plat_os().getrandom(&v, sizeof v, 0); });
    if (n != (ssize_t)sizeof v) {
        // No entropy source: the time and the process still make two doors' numbers differ.
        struct timespec ts;
        plat_os().clock_gettime(CLOCK_REALTIME, &ts);
        v = (uint32_t)ts.tv_nsec ^ ((uint32_t)getpid() << 16) ^ (uint32_t)ts.tv_sec;
    }
    return v;
}

} // namespace dkit
