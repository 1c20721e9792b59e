// The platform's seam: every system call the Linux layer makes for files, the caller's line, the
// clock and signals goes through one table of functions, PlatformMethods, as a database's
// virtual file system does. The platform's own files (files.cpp, console.cpp, clock.cpp,
// signals.cpp and the rest) build the DOS semantics on top of it and document them there; the
// table itself adds nothing: each member has the name, the arguments and the result of the
// system call it stands for (errno set as the system sets it), so a reader who searches for
// "fsync(" or "renameat2(" finds the call in the platform's sources as plat_os().fsync(...).
//
// The Linux implementation is the default (methods.cpp). A test puts its own table in place with
// plat_set_methods, typically a copy of plat_linux_methods() with a few members replaced by
// functions that fail, count or stop, and puts the default back with plat_set_methods(nullptr).
// The table is the process's, not a session's: it is swapped only while nothing else runs in the
// process (the door has one thread), and a table must stay alive while it is in place.
#pragma once

#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <termios.h>

namespace dkit {

// Private to the kit's library: the sealed libdkit.a makes these names local (kit/CMakeLists.txt).
#pragma GCC visibility push(hidden)

struct PlatformMethods {
    // Files: opening and closing (also of directories), reading and writing.
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t length);
    // Durability: data to the disk, names changed in one step.
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
    int (*link)(const char* from, const char* to);
    int (*unlink)(const char* path);
    // Locks: flock's sharing locks, fcntl's region locks (F_OFD_SETLK) and descriptor flags
    // (F_GETFL, F_SETFL, F_GETFD).
    int (*flock)(int fd, int operation);
    int (*fcntl_lock)(int fd, int cmd, struct flock* lock);
    int (*fcntl_flags)(int fd, int cmd, int arg);
    // Looks at files and directories.
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dir_fd, const char* path, struct stat* st, int flags);
    int (*statx)(int dir_fd, const char* path, int flags, unsigned mask, struct statx* sx);
    int (*fstatfs)(int fd, struct statfs* sf);
    ssize_t (*getdents64)(int fd, void* buf, size_t count);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    int (*posix_fadvise)(int fd, off_t offset, off_t length, int advice);
    ssize_t (*getrandom)(void* buf, size_t count, unsigned flags);
    // The caller's line: waits on it and its terminal's mode (read and write are the files').
    int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
    int (*ppoll)(struct pollfd* fds, nfds_t count, const struct timespec* timeout,
                 const sigset_t* mask);
    int (*isatty)(int fd);
    int (*tcgetattr)(int fd, struct termios* state);
    int (*tcsetattr)(int fd, int when, const struct termios* state);
    int (*ioctl_winsize)(int fd, struct winsize* size); // ioctl(fd, TIOCGWINSZ, size)
    // The clock.
    int (*clock_gettime)(clockid_t clock, struct timespec* ts);
    time_t (*time)(time_t* out);
    int (*clock_nanosleep)(clockid_t clock, int flags, const struct timespec* until,
                           struct timespec* left);
    // Signals.
    int (*sigaction)(int sig, const struct sigaction* action, struct sigaction* before);
    int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* before);
    int (*sigpending)(sigset_t* set);
    int (*raise)(int sig);
};

// The Linux implementation: the system's own calls.
const PlatformMethods& plat_linux_methods();
// The table in place (the Linux one until a test sets another).
const PlatformMethods& plat_os();
// Puts methods in place of the current table and returns the one it replaces; nullptr puts the
// Linux implementation back.
const PlatformMethods* plat_set_methods(const PlatformMethods* methods);

#pragma GCC visibility pop

} // namespace dkit
