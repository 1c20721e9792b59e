// The Linux implementation of the platform's seam (methods.h): the system's calls themselves,
// with the variadic ones (open, fcntl, ioctl) given fixed arguments.
#include "methods.h"

#include <cstdio>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

namespace dkit {

namespace {

// Routes system calls through a table of function pointers that plat_os() hands out and
// plat_set_methods() can swap. The wrappers return the call's own result and leave errno as the
// system set it, since callers such as plat_wait_for_lock tell EINTR from a real failure by it.
int linux_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int linux_flock(int fd, int operation) {
    return ::flock(fd, operation);
}
// The kernel reads fcntl's third argument according to cmd, so commands that take a struct flock
// pointer go here and those that take an int go through linux_fcntl_flags.
int linux_fcntl_lock(int fd, int cmd, struct flock* lock) {
    return ::fcntl(fd, cmd, lock);
}
int linux_fcntl_flags(int fd, int cmd, int arg) {
    return ::fcntl(fd, cmd, arg);
}
int linux_ioctl_winsize(int fd, struct winsize* size) {
    return ::ioctl(fd, TIOCGWINSZ, size);
}

// C++ wants these designators in the members' declaration order, and a pointer member left out
// without a default would be null, crashing at its first call.
const PlatformMethods LINUX_METHODS = {
    .open = linux_open,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .fdatasync = ::fdatasync,
    .rename = ::rename,
    .renameat2 = ::renameat2,
    .link = ::link,
    .unlink = ::unlink,
    .flock = linux_flock,
    .fcntl_lock = linux_fcntl_lock,
    .fcntl_flags = linux_fcntl_flags,
    .stat = ::stat,
    .lstat = ::lstat,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .statx = ::statx,
    .fstatfs = ::fstatfs,
    .getdents64 = ::getdents64,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .posix_fadvise = ::posix_fadvise,
    .getrandom = ::getrandom,
    .poll = ::poll,
    .ppoll = ::ppoll,
    .isatty = ::isatty,
    .tcgetattr = ::tcgetattr,
    .tcsetattr = ::tcsetattr,
    .ioctl_winsize = linux_ioctl_winsize,
    .clock_gettime = ::clock_gettime,
    .time = ::time,
    .clock_nanosleep = ::clock_nanosleep,
    .sigaction = ::sigaction,
    .pthread_sigmask = ::pthread_sigmask,
    .sigpending = ::sigpending,
    .raise = ::raise,
};

// The table in place: the process's one, swapped only by a test (plat_set_methods).
const PlatformMethods* current_methods = &LINUX_METHODS;

} // namespace

const PlatformMethods& plat_linux_methods() {
    return LINUX_METHODS;
}

// The pointer is read on each call, so a reference kept across a swap still names the earlier
// table.
const PlatformMethods& plat_os() {
    return *current_methods;
}

// Only the pointer is kept, so the table must outlive its use. Null selects LINUX_METHODS, which
// keeps plat_os() from dereferencing null; passing the returned table back in restores the
// previous state.
const PlatformMethods* plat_set_methods(const PlatformMethods* methods) {
    const PlatformMethods* before = current_methods;
    current_methods = methods ? methods : &LINUX_METHODS;
    return before;
}

} // namespace dkit
