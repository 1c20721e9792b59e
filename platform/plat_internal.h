// Links between the platform's own files; nothing above platform/ includes this.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform.h"

namespace dkit {

// Private to the kit's library: the sealed libdkit.a makes these names local (kit/CMakeLists.txt).
#pragma GCC visibility push(hidden)

// Repeats step(done) - one read or write of the bytes from done on - until count bytes have gone,
// the file ends or an error comes. A signal never cuts a file operation short: EINTR goes on.
// short_ends: a step that moves fewer bytes than asked has reached the end (plat_short_read_ends).
// failed, when given, tells that an error (not the end) stopped it.
template <typename Step>
size_t plat_transfer_all(size_t count, Step step, bool short_ends = false, bool* failed = nullptr) {
    size_t done = 0;
    if (failed) *failed = false;
    while (done < count) {
        ssize_t n = step(done);
        if (n > 0) {
            done += (size_t)n;
            if (short_ends) break;
        } else if (!(n < 0 && errno == EINTR)) {
            if (failed) *failed = n < 0;
            break;
        }
    }
    return done;
}

// Calls call() again while it fails with EINTR (a result below zero with errno EINTR) and returns
// its last result: a signal never cuts a system call of the platform short.
template <typename Call> auto plat_retry(Call call) {
    decltype(call()) r;
    do
        r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

// Splits a DOS-form path at its last separator ('\\' or '/'): copies the directory, with its
// separator ("" when there is none), into dir and returns where the name starts. nullptr when the
// name is empty or the directory does not fit in dir_size bytes (paths.cpp).
const char* plat_split_path(const char* path, char* dir, size_t dir_size);

// Waiting for a lock in turn (lock_wait.cpp): makes lock(arg), a call that blocks until the
// lock is granted (flock without LOCK_NB), until it grants (0), the monotonic time deadline
// passes, a break or a hang-up comes, or it fails otherwise. Output is flushed first.
PlatWaitEnd plat_wait_for_lock(double deadline, int (*lock)(void*), void* arg);
// Called by the break and hang-up handlers: a wait under way is interrupted at once.
void plat_lock_wait_wake();
// plat_open, with the sharing lock waited for until the monotonic time deadline when wait is not
// null (files.cpp); wait->end then tells how the wait ended.
struct PlatSharingWait {
    double deadline = 0;
    PlatWaitEnd end = PLAT_WAIT_FAILED;
};
int plat_open_sharing(const char* dos_path, int access, PlatShare share, PlatError* error,
                      PlatSharingWait* wait);

// Installs a handler without SA_RESTART, so that a wait or a write it interrupts returns
// (signals.cpp).
void plat_install_handler(int sig, void (*handler)(int));

// Forgets an earlier SIGHUP or SIGTERM, so a newly attached line starts on line (tests).
void plat_signals_clear_hangup();

// The names in a directory, in directory order ("." and ".." among them), read with getdents64
// (dir_reader.cpp): open, reads, close, and nothing else. failed tells that the directory could
// not be opened or its listing not read to the end.
struct PlatDirReader {
    int fd = -1;
    bool failed = false;
    unsigned char type = 0; // the last name's d_type (DT_REG, DT_LNK, DT_UNKNOWN, ...)
    bool owned = true;      // the reader closes fd
    size_t pos = 0, len = 0;
    alignas(8) char buf[8192];
    explicit PlatDirReader(const char* path); // "" is the working directory
    // A directory opened by the caller: now the reader's, or only read through (and left open,
    // at the end of its listing) when borrowed.
    explicit PlatDirReader(int open_fd, bool borrowed = false);
    ~PlatDirReader();
    PlatDirReader(const PlatDirReader&) = delete;
    PlatDirReader& operator=(const PlatDirReader&) = delete;
    // The next name, or nullptr at the end of the listing (or on failure).
    const char* next();
};

// open() of a DOS-form path, mapped as plat_map_path maps it (paths.cpp): the path is opened as
// given first and mapped only when that finds nothing. -1 with errno on failure (ENAMETOOLONG
// when the path does not fit).
int plat_open_mapped(const char* dos_path, int flags, mode_t mode);

// Tells the platform what a descriptor opened outside plat_open is, from the look made at its
// open (files.cpp): its mount is then asked about once per file system, and its close does only
// what it needs (a flush when it can write on a shared mount, an unlock when it holds a sharing
// lock). PlatFile::close forgets it. Descriptors not noted are asked about at each use.
void plat_note_descriptor(int fd, dev_t dev, int access, bool locked);
// Drops this client's cached pages of [offset, offset + length) (length 0: the whole file), so
// that the reads that follow go to the server: plat_revalidate without its look at the size.
void plat_drop_cached(int fd, int64_t offset, int64_t length);
// Notes a descriptor that holds no sharing lock without asking about its mount: it is asked only
// when a use needs the answer (its close, when it has written since its last flush).
void plat_note_unasked(int fd, int access);
// Whether a read of count bytes from fd that returns fewer has reached the file's end: a regular
// file that plat_open opened on a local file system (files.cpp).
bool plat_short_read_ends(int fd, size_t count);
// After a flush (synced true) or a write (false): whether the close has anything to send.
void plat_note_synced(int fd, bool synced);
// Whether plat_process_start has run (process.cpp): it ignores SIGXFSZ, the console SIGPIPE.
bool plat_process_started();

// The line is gone as if SIGHUP had come: a door started without its standard descriptors.
void plat_signals_mark_hangup();

#pragma GCC visibility pop

} // namespace dkit
