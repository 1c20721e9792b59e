// DOS file services.
//
// DOS SHARE gave every open a sharing mode and refused a conflicting open with "access denied".
// Every program that opens a board's shared files follows the same rule on Linux: deny-all takes
// flock(LOCK_EX), deny-write takes flock(LOCK_SH), right after open: without waiting in
// plat_open, until a deadline in plat_open_waiting (the door's retry of a refusal: in the file's
// queue of waiters on a local disk, asked again and again on a shared mount).
// Record locks (int 21h/5Ch) are open-file-description locks, which, like DOS locks, belong to
// the handle and conflict between two opens of one file inside one process too.
//
// A board may keep these files on a network file system, shared by nodes on several machines.
// There a granted lock orders the nodes but does not refresh what this machine's client has
// cached: the file's size and pages may be what they were before the other machine's change, and
// what this node wrote may still sit in its client when the lock is let go. So on such a mount
// one hold of a file goes in this order:
//   1. the lock is granted (flock in plat_open or plat_open_waiting, F_OFD_SETLK in
//      plat_lock_region);
//   2. the size is fetched from the server, the cached pages are dropped (plat_revalidate; in
//      plat_open, the look at the file that follows the lock);
//   3. reads and writes (plat_read_at drops the pages of its range again);
//   4. plat_flush_for_release: fdatasync, so the server holds every byte written (not again when
//      the descriptor was flushed since its last write through the platform);
//   5. the lock is given back explicitly (LOCK_UN, F_UNLCK), answered by the server;
//   6. close.
// Whoever takes the lock next, on any machine, starts at 1 and so reads what 4 put there. A stop
// between any two steps leaves the server with what was written up to then, as a stop does on a
// local disk. On a local file system the page cache is the file, every process sees the same
// one, and steps 2, 4 and 5 are skipped.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "methods.h"
#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

namespace dkit {

namespace {
thread_local PlatThreadCache thread_cache;
} // namespace

PlatThreadCache& plat_thread_cache() {
    return thread_cache;
}

namespace {

// DOS wildcards without regard to case: ? is any one character, * any run of them. As in DOS, a
// pattern ending in ".*" also takes a name with no extension ("*.*" is every file).
bool wild_match(const char* pat, const char* name) {
    if (*pat == 0) return *name == 0;
    if (*pat == '*') {
        for (const char* n = name;; n++) {
            if (wild_match(pat + 1, n)) return true;
            if (*n == 0) return false;
        }
    }
    if (*name == 0) return strcmp(pat, ".*") == 0;
    if (*pat == '?' || plat_ascii_lower(*pat) == plat_ascii_lower(*name))
        return wild_match(pat + 1, name + 1);
    return false;
}

int32_t saturate(off_t size) {
    return size > INT32_MAX ? INT32_MAX : (int32_t)size;
}

int flock_retry(int fd, int op) {
    return plat_retry([&] { return plat_os().flock(fd, op); });
}

// A lock request on a shared mount made with every signal held back until it is answered. A
// FUSE client told that its caller was interrupted in a lock request (the kernel does so at any
// signal) cancels the request with one of its own to the servers; GlusterFS's client, doing
// that while it loses its servers, was seen to stop serving the mount's server connection for
// good (every later call that needed that server waited forever, the interrupted one among
// them). A request left alone is answered, or fails when the client gives its servers up.
int flock_unbroken(int fd, int op) {
    sigset_t all, before;
    sigfillset(&all);
    plat_os().pthread_sigmask(SIG_BLOCK, &all, &before);
    int r = plat_os().flock(fd, op);
    int e = errno;
    plat_os().pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = e;
    return r;
}

// File systems whose page cache is the file itself: one machine, one cache, nothing to refresh.
// Anything else (FUSE clients such as GlusterFS, NFS, SMB, Ceph, and file systems not known
// here) is treated as shared between machines.
bool local_file_system(long type) {
    switch ((unsigned long)type & 0xFFFFFFFFul) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0x858458F6: // ramfs
    case 0x794C7630: // overlayfs
    case 0x2FC12FC1: // zfs
    case 0xF2F52010: // f2fs
    case 0xCA451A4E: // bcachefs
        return true;
    default:
        return false;
    }
}

// SHARED_MOUNTS=1 in the environment (with the program's prefix) treats every file system as
// shared: the tests run a board on a local disk as on a network mount, lost locks included.
bool all_shared() {
    int8_t& all = plat_state().notes.all_shared;
    if (all < 0) {
        const char* v = plat_getenv("SHARED_MOUNTS");
        all = v && strcmp(v, "1") == 0;
    }
    return all > 0;
}

// A file system that cannot be asked is treated as shared: the measures are only extra work.
bool ask_shared(int fd, bool* answered) {
    struct statfs sf;
    int r = plat_retry([&] { return plat_os().fstatfs(fd, &sf); });
    *answered = r == 0;
    return r != 0 || !local_file_system((long)sf.f_type) || all_shared();
}

// Each file system is asked once per run whether it is local (it cannot change while it is
// mounted): the answers by device number, a few of them, each thread its own.
constexpr int MOUNT_ANSWERS = PLAT_MOUNT_ANSWERS;

bool mount_shared(int fd, dev_t dev) {
    for (int i = 0; i < plat_thread_cache().mount_answer_count; i++)
        if (plat_thread_cache().mount_answers[i].dev == dev)
            return plat_thread_cache().mount_answers[i].shared;
    bool answered;
    bool shared = ask_shared(fd, &answered);
    if (answered && plat_thread_cache().mount_answer_count < MOUNT_ANSWERS)
        plat_thread_cache().mount_answers[plat_thread_cache().mount_answer_count++] = {dev, shared};
    return shared;
}

// What plat_open learnt of each descriptor it handed out, until PlatFile::close lets it go: its
// mount, whether it can write and whether it holds a sharing lock. A descriptor not noted here
// (opened elsewhere) is asked about at each use.
constexpr uint16_t NOTED = 1, NOTED_SHARED = 2, NOTED_WRITABLE = 4, NOTED_LOCKED = 8;
// Noted without asking about its mount (plat_note_unasked): asked only when a use needs it.
constexpr uint16_t NOTED_MOUNT_UNKNOWN = 16;
// Flushed (plat_sync_file) and not written through the platform since: nothing to send at close.
constexpr uint16_t NOTED_SYNCED = 32;
// plat_open recorded the file's identity (plat_opened_identity).
constexpr uint16_t NOTED_IDENTITY = 64;
// The lock may be gone (plat_note_failure): nothing is done through the descriptor any more.
constexpr uint16_t NOTED_LOST = 128;
// The sharing lock is deny-all (flock LOCK_EX).
constexpr uint16_t NOTED_EXCLUSIVE = 256;
constexpr int NOTED_DESCRIPTORS = PLAT_NOTED_DESCRIPTORS;
// Descriptors that hold a record lock now (plat_lock_region): a failure through them may mean
// the lock is gone, as for a sharing lock.

// When plat_prove_hold last had its answer, per descriptor (0: never since its open).

int64_t monotonic_ms() {
    struct timespec ts;
    plat_os().clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + 1;
}

uint16_t note_of(int fd) {
    return fd >= 0 && fd < NOTED_DESCRIPTORS
               ? plat_state().notes.noted[fd].load(std::memory_order_relaxed)
               : 0;
}

void set_note(int fd, uint16_t note) {
    if (fd >= 0 && fd < NOTED_DESCRIPTORS)
        plat_state().notes.noted[fd].store(note, std::memory_order_relaxed);
}

uint16_t take_note(int fd) {
    if (fd >= 0 && fd < NOTED_DESCRIPTORS) {
        plat_state().notes.region_locked[fd].store(0, std::memory_order_relaxed);
        plat_state().notes.proved_at[fd] = 0;
    }
    return fd >= 0 && fd < NOTED_DESCRIPTORS
               ? plat_state().notes.noted[fd].exchange(0, std::memory_order_relaxed)
               : 0;
}

bool holds_region(int fd) {
    return fd >= 0 && fd < NOTED_DESCRIPTORS &&
           plat_state().notes.region_locked[fd].load(std::memory_order_relaxed);
}

// What plat_open found of each descriptor it handed out, after its lock (plat_opened_identity).

void note_identity(int fd, const struct statx& sx) {
    if (fd < 0 || fd >= NOTED_DESCRIPTORS) return;
    PlatIdentity& id = plat_state().notes.opened[fd];
    id.ino = sx.stx_ino;
    id.birth = (sx.stx_mask & STATX_BTIME)
                   ? (uint64_t)sx.stx_btime.tv_sec * 1000000000u + sx.stx_btime.tv_nsec
                   : 0;
    id.size = (int64_t)sx.stx_size;
    id.links = (sx.stx_mask & STATX_NLINK) ? sx.stx_nlink : 0;
}

// A note whose mount was not asked about, with the answer now (one fstatfs).
uint16_t with_mount(int fd, uint16_t note) {
    if (!(note & NOTED_MOUNT_UNKNOWN)) return note;
    bool answered;
    bool shared = ask_shared(fd, &answered);
    note = (uint16_t)((note & ~NOTED_MOUNT_UNKNOWN) | (shared ? NOTED_SHARED : 0));
    set_note(fd, note);
    return note;
}

// plat_flush_for_release with what is known of fd.
bool flush_for_release(int fd, uint16_t note) {
    if (note & NOTED_LOST) {
        errno = ENOLCK;
        return false;
    }
    if (note & NOTED) {
        if (!(note & NOTED_WRITABLE) || (note & NOTED_SYNCED)) return true;
        note = with_mount(fd, note);
        if (!(note & NOTED_SHARED)) return true;
    } else {
        int fl = plat_os().fcntl_flags(fd, F_GETFL, 0);
        if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY || !plat_on_shared_mount(fd)) return true;
    }
    int r = plat_retry([&] { return plat_os().fdatasync(fd); });
    // A descriptor that cannot be synced (a pipe, say) has nothing held back.
    if (r == 0 || errno == EINVAL || errno == EROFS) return true;
    plat_note_failure(fd);
    return false;
}

} // namespace

// A lock on a shared mount lives on the servers, not in this machine's kernel. When the client
// loses its servers (a partition, a killed client process), the servers drop its locks once
// they count it gone, and another machine may take the file; the client may later reconnect
// and open its files again without the locks, so that what this descriptor writes would land in
// the middle of another holder's work. The servers' refusal of a descriptor whose locks were
// dropped (the volume's strict-locks) or a failure while the servers are unreachable is the
// only sign this machine gets. So any failure of an operation on a locked descriptor on a
// shared mount counts as the lock lost, except the answers a server gives with the lock still
// in place (a full disk, a quota, a file too large): the descriptor is marked, and from then on
// every operation through it is refused (ENOLCK) without a system call, as if the program had
// stopped at that instant, which every protocol on these files already survives.
void plat_note_failure(int fd) {
    int e = errno;
    uint16_t note = note_of(fd);
    bool answered = e == ENOSPC || e == EDQUOT || e == EFBIG;
    if (!answered && (note & NOTED) && !(note & NOTED_LOST) &&
        ((note & NOTED_LOCKED) || holds_region(fd)) && (with_mount(fd, note) & NOTED_SHARED))
        set_note(fd, (uint16_t)(note_of(fd) | NOTED_LOST));
    errno = e;
}

void plat_mark_lost(int fd) {
    uint16_t note = note_of(fd);
    if (note & NOTED) set_note(fd, (uint16_t)(note | NOTED_LOST));
}

bool plat_lost(int fd) {
    if (!(note_of(fd) & NOTED_LOST)) return false;
    errno = ENOLCK;
    return true;
}

// flock again on a descriptor that holds it: the servers answer with the lock as they hold it.
// While the client is cut off this fails (at its ping timeout); after a reconnect whose reopen
// the servers refused (strict-locks), it fails with EBADFD. A lock the servers still hold for
// this descriptor is granted again at once, since a holder never conflicts with itself.
bool plat_prove_hold(int fd) {
    if (plat_lost(fd)) return false;
    uint16_t note = note_of(fd);
    bool ok = true;
    if ((note & NOTED) && (note & NOTED_LOCKED) && (with_mount(fd, note) & NOTED_SHARED)) {
        // A shared lock asked for as exclusive would be converted: such a descriptor is looked
        // at instead, which the servers refuse just the same once they dropped its lock.
        struct statx sx;
        ok = (note & NOTED_EXCLUSIVE)
                 ? plat_retry([&] { return flock_unbroken(fd, LOCK_EX | LOCK_NB); }) == 0
                 : plat_os().statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) ==
                       0;
        if (!ok) plat_note_failure(fd);
    }
    if (ok && fd < NOTED_DESCRIPTORS) plat_state().notes.proved_at[fd] = monotonic_ms();
    return ok;
}

bool plat_proved_within(int fd, int64_t ms) {
    if (plat_lost(fd) || fd < 0 || fd >= NOTED_DESCRIPTORS) return false;
    // On a local disk a lock is never lost.
    uint16_t note = note_of(fd);
    if ((note & NOTED) && !(with_mount(fd, note) & NOTED_SHARED)) return true;
    if (plat_state().notes.proved_at[fd] == 0) return false;
    return monotonic_ms() - plat_state().notes.proved_at[fd] <= ms;
}

bool plat_lock_own(int fd) {
    uint16_t note = note_of(fd);
    if (note & NOTED) set_note(fd, (uint16_t)(note | NOTED_LOCKED | NOTED_EXCLUSIVE));
    if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // Refused: another program holds it, and this descriptor holds nothing to lose. Any other
    // failure is the servers' (see plat_note_failure).
    int e = errno;
    if (e == EWOULDBLOCK)
        set_note(fd, note);
    else
        plat_note_failure(fd);
    errno = e;
    return false;
}

void plat_note_descriptor(int fd, dev_t dev, int access, bool locked) {
    set_note(fd, NOTED | (mount_shared(fd, dev) ? NOTED_SHARED : 0) |
                     ((access & O_ACCMODE) != O_RDONLY ? NOTED_WRITABLE : 0) |
                     (locked ? NOTED_LOCKED : 0));
}

void plat_note_unasked(int fd, int access) {
    set_note(fd,
             NOTED | NOTED_MOUNT_UNKNOWN | ((access & O_ACCMODE) != O_RDONLY ? NOTED_WRITABLE : 0));
}

void plat_note_synced(int fd, bool synced) {
    uint16_t note = note_of(fd);
    if (!(note & NOTED)) return;
    set_note(fd, synced ? (uint16_t)(note | NOTED_SYNCED) : (uint16_t)(note & ~NOTED_SYNCED));
}

bool plat_on_shared_mount(int fd) {
    uint16_t note = note_of(fd);
    if (note & NOTED) return (with_mount(fd, note) & NOTED_SHARED) != 0;
    bool answered;
    return ask_shared(fd, &answered);
}

// After a lock is granted: the size comes fresh from the server (a FUSE or NFS client answers
// fstat from attributes it cached for a second or more, and bounds reads and O_APPEND writes by
// that cached size), and the cached pages of the locked bytes are dropped, so the reads that
// follow go to the server. posix_fadvise only drops whole pages, so the range is widened to the
// pages it touches; length 0 is the whole file. Clean pages of other records dropped with them
// are only read again.
void plat_revalidate(int fd, int64_t offset, int64_t length) {
    if (plat_lost(fd) || !plat_on_shared_mount(fd)) return;
    struct statx sx;
    // The size fetched is also what plat_opened_identity tells from now on: the size as the
    // holder of this lock found it.
    if (plat_os().statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) != 0)
        plat_note_failure(fd);
    else if (fd >= 0 && fd < NOTED_DESCRIPTORS && (note_of(fd) & NOTED_IDENTITY))
        plat_state().notes.opened[fd].size = (int64_t)sx.stx_size;
    plat_drop_cached(fd, offset, length);
}

void plat_drop_cached(int fd, int64_t offset, int64_t length) {
    const int64_t page = getpagesize();
    int64_t start = offset / page * page;
    int64_t span = length > 0 ? (offset + length + page - 1) / page * page - start : 0;
    plat_os().posix_fadvise(fd, (off_t)start, (off_t)span, POSIX_FADV_DONTNEED);
}

// Before the close or unlock that lets a lock go: what this descriptor wrote is handed to the
// server and acknowledged there (a network client may hold writes back, GlusterFS's write-behind
// for one), so that the next node to take the lock reads it. Only descriptors that can write
// have anything to send. false when the server did not take the data.
bool plat_flush_for_release(int fd) {
    bool ok = flush_for_release(fd, note_of(fd));
    // The close that follows an unlock has nothing more to send.
    if (ok) plat_note_synced(fd, true);
    return ok;
}

namespace {

int open_retry(const char* path, int flags, mode_t mode) {
    return plat_retry([&] { return plat_os().open(path, flags, mode); });
}

PlatError error_kind(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
        return PLAT_PERMISSION_DENIED;
    case ENOENT:
    case ENOTDIR:
        return PLAT_NOT_FOUND;
    case ENXIO: // a FIFO opened for writing with no reader, a device without its driver
    case EISDIR:
        return PLAT_NOT_A_FILE;
    case EWOULDBLOCK: // a lease another program holds on the file
        return PLAT_ACCESS_DENIED;
    default:
        return PLAT_OTHER_ERROR;
    }
}

// A symbolic link may be followed by an open that writes only when whoever made it could have
// put a file under that name anyway: this user, root, or the directory's owner. A link that
// another user of a shared directory left would otherwise choose which file the door writes.
bool trusted_link(const char* path, bool* is_link) {
    struct stat ls;
    *is_link = plat_os().lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode);
    if (!*is_link) return false;
    if (ls.st_uid == geteuid() || ls.st_uid == 0) return true;
    char dir[PLAT_PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (!slash) {
        strcpy(dir, ".");
    } else {
        size_t len = slash == path ? 1 : (size_t)(slash - path);
        memcpy(dir, path, len);
        dir[len] = 0;
    }
    struct stat ds;
    return plat_os().stat(dir, &ds) == 0 && ds.st_uid == ls.st_uid;
}

// The open itself, without sharing: -1 with *error and errno on failure. The path is opened as
// given first (plat_open_mapped maps it only when that finds nothing).
int open_board_file(const char* dos_path, int access, PlatError* error) {
    bool writes = (access & O_ACCMODE) != O_RDONLY;
    int flags = (access & ~(O_TRUNC | O_CREAT)) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    char path[PLAT_PATH_MAX];
    // Two rounds at most: a name that another node creates between our two opens is opened.
    for (int round = 0; round < 2; round++) {
        // A second round follows an O_EXCL that found the name made meanwhile (by another
        // machine, perhaps): O_CREAT makes a network client ask its server, where a plain open
        // may still be answered from a cached "no such name". O_NOFOLLOW keeps it off links.
        int again = round > 0 && (access & O_CREAT) ? O_CREAT | O_NOFOLLOW : 0;
        int fd = plat_open_mapped(dos_path, flags | (writes ? O_NOFOLLOW : 0) | again, 0666);
        if (fd >= 0) return fd;
        int e = errno;
        if (e == ENAMETOOLONG) break;
        if (!plat_map_path(dos_path, path, sizeof path)) {
            errno = ENAMETOOLONG;
            break;
        }
        if (writes && e == ELOOP) {
            bool is_link = false;
            if (!trusted_link(path, &is_link)) {
                *error = is_link ? PLAT_UNTRUSTED_LINK : PLAT_OTHER_ERROR;
                errno = ELOOP;
                return -1;
            }
            fd = open_retry(path, flags, 0);
            if (fd < 0) {
                // Never created where a link points.
                *error = errno == ENOENT ? PLAT_NOT_A_FILE : error_kind(errno);
                return -1;
            }
            return fd;
        }
        errno = e;
        if (errno != ENOENT || !(access & O_CREAT)) break;
        // A new name only: O_EXCL fails on anything there, a link to nothing included.
        fd = open_retry(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    *error = error_kind(errno);
    return -1;
}

} // namespace

namespace {

// The sharing lock of a waited open (plat_open_waiting): on a local disk it blocks in the file's
// queue of waiters (lock_wait.cpp); on a shared mount it is asked for without blocking, again at
// unaligned times until the deadline. A blocked request lives on the servers, and the deadline
// can only end it by interrupting it, which a FUSE client must then cancel with the servers
// (flock_unbroken); a request that does not block needs no interruption. A wait that ends
// ungranted is the refusal.
struct LockArgs {
    int fd, op;
    double began, deadline; // of the wait, monotonic seconds
};

int blocking_flock(void* arg) {
    LockArgs* a = static_cast<LockArgs*>(arg);
    return plat_os().flock(a->fd, a->op);
}

// Between two asks: at first 25 to 85 ms (about the design's timer tick, at times of each door's
// own, so the waiters do not all ask at once), shrinking to 5 ms as the deadline comes: a door
// that has waited longer asks more often and so most likely gets the file when its holder lets
// it go, which keeps the turns close to the order of arrival without a queue.
constexpr long ASK_AGAIN_FLOOR_US = 5000, ASK_AGAIN_MIN_US = 20000, ASK_AGAIN_SPREAD_US = 60000;

int asked_flock(void* arg) {
    LockArgs* a = static_cast<LockArgs*>(arg);
    if (flock_unbroken(a->fd, a->op | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    double span = a->deadline - a->began, left = a->deadline - plat_monotonic_seconds();
    double part = span > 0 && left > 0 ? (left < span ? left / span : 1.0) : 0.0;
    long spread = ASK_AGAIN_MIN_US + (long)(plat_random32() % (uint32_t)ASK_AGAIN_SPREAD_US);
    long us = ASK_AGAIN_FLOOR_US + (long)(part * (double)spread);
    // The sleep ends early at the deadline, a break or a hang-up (their timer's signal); the
    // wait then looks at them before it asks again.
    struct timespec pause = {0, us * 1000L};
    plat_os().clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    errno = EINTR;
    return -1;
}

// Whether fd is on a shared mount, before its lock: the device from what the open told the
// client (no round trip), the mount's kind as mount_shared knows it.
bool shared_before_lock(int fd) {
    struct statx sx;
    if (plat_os().statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE, &sx) != 0)
        return true;
    return mount_shared(fd, makedev(sx.stx_dev_major, sx.stx_dev_minor));
}

int take_sharing_lock(int fd, int op, PlatSharingWait* wait) {
    if (!wait) return flock_retry(fd, op | LOCK_NB);
    LockArgs args{fd, op, plat_monotonic_seconds(), wait->deadline};
    wait->end = plat_wait_for_lock(wait->deadline,
                                   shared_before_lock(fd) ? asked_flock : blocking_flock, &args);
    if (wait->end == PLAT_WAIT_GRANTED) return 0;
    if (wait->end != PLAT_WAIT_FAILED) errno = EWOULDBLOCK; // still held: the refusal
    return -1;
}

} // namespace

int plat_open(const char* dos_path, int access, PlatShare share, PlatError* error) {
    return plat_open_sharing(dos_path, access, share, error, nullptr);
}

int plat_open_sharing(const char* dos_path, int access, PlatShare share, PlatError* error,
                      PlatSharingWait* wait) {
    PlatError dummy;
    if (!error) error = &dummy;
    *error = PLAT_OTHER_ERROR;
    if (wait) wait->end = PLAT_WAIT_FAILED;
    int fd = open_board_file(dos_path, access, error);
    if (fd < 0) return -1;
    // Closed on every failure with errno kept for the caller. Nothing has been written through
    // it, so the close sends nothing first: after a failed look at a shared mount the lock may be
    // lost already (plat_note_failure), and nothing more goes through it.
    auto fail = [&](PlatError kind, int e) {
        *error = kind;
        take_note(fd);
        ::close(fd);
        errno = e;
        return -1;
    };
    int op = share == PLAT_DENY_ALL ? LOCK_EX : share == PLAT_DENY_WRITE ? LOCK_SH : 0;
    if (op && take_sharing_lock(fd, op, wait) != 0) {
        // The sharing violation DOS reported as access denied, the error worth retrying; but what
        // is no regular file is refused as that, held or not. Nothing was written and no lock is
        // held: the descriptor just goes.
        int e = errno;
        struct statx tx;
        bool regular =
            plat_os().statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &tx) != 0 || S_ISREG(tx.stx_mode);
        ::close(fd);
        *error = !regular           ? PLAT_NOT_A_FILE
                 : e == EWOULDBLOCK ? PLAT_ACCESS_DENIED
                                    : PLAT_OTHER_ERROR;
        errno = !regular ? (S_ISDIR(tx.stx_mode) ? EISDIR : ENXIO) : e;
        return -1;
    }
    // DOS opened files only. A directory opens read-only on Linux; a FIFO or a device would
    // block or talk to something that is no board file. Nothing has been read or written yet,
    // and the look comes after the lock, so that it also tells the size as the holder finds it:
    // on a shared mount from the server (what another machine wrote before its lock went), which
    // a plain fstat may answer from the client's cache. Without a lock the size tells nothing
    // (another node may change it at once) and the type never changes: what the client knows
    // from the open answers, without a round trip to the server. (A read past the size the
    // client knows makes it ask the server again; the log asks for the size once it holds its
    // turn.) On a local file system both are the same look.
    struct statx sx;
    int sync = op ? AT_STATX_FORCE_SYNC : AT_STATX_DONT_SYNC;
    if (plat_os().statx(fd, "", AT_EMPTY_PATH | sync,
                        STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME | STATX_NLINK, &sx) != 0)
        return fail(PLAT_OTHER_ERROR, errno);
    if (!S_ISREG(sx.stx_mode)) return fail(PLAT_NOT_A_FILE, S_ISDIR(sx.stx_mode) ? EISDIR : ENXIO);
    bool shared = mount_shared(fd, makedev(sx.stx_dev_major, sx.stx_dev_minor));
    uint16_t note = NOTED | (shared ? NOTED_SHARED : 0) |
                    ((access & O_ACCMODE) != O_RDONLY ? NOTED_WRITABLE : 0) |
                    (op ? NOTED_LOCKED : 0) | (op == LOCK_EX ? NOTED_EXCLUSIVE : 0) |
                    NOTED_IDENTITY;
    set_note(fd, note);
    note_identity(fd, sx);
    // The file is ours now: the pages this client cached before the lock are dropped, so what we
    // read is what the server has.
    if (op && shared) plat_os().posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // O_NONBLOCK stays: a regular file's reads and writes never wait for it, and only regular
    // files get this far. An append to a file held deny-all on a shared mount goes where the
    // server says the file ends, not where O_APPEND's cached size says.
    bool append_at_size = (access & O_APPEND) && op == LOCK_EX && shared;
    if (append_at_size && plat_os().fcntl_flags(fd, F_SETFL, O_NONBLOCK) != 0)
        return fail(PLAT_OTHER_ERROR, errno);
    if (append_at_size && plat_os().lseek(fd, (off_t)sx.stx_size, SEEK_SET) < 0)
        return fail(PLAT_OTHER_ERROR, errno);
    // Truncate only once the file is ours, never under another node's feet.
    if (access & O_TRUNC) {
        int r = plat_retry([&] { return plat_os().ftruncate(fd, 0); });
        if (r != 0) return fail(PLAT_OTHER_ERROR, errno);
        if (fd < NOTED_DESCRIPTORS) plat_state().notes.opened[fd].size = 0;
    }
    *error = PLAT_OK;
    return fd;
}

bool plat_opened_identity(int fd, PlatIdentity* id) {
    if (!(note_of(fd) & NOTED_IDENTITY) || fd >= NOTED_DESCRIPTORS) return false;
    *id = plat_state().notes.opened[fd];
    return true;
}

const char* plat_error_text(PlatError error, int sys_errno) {
    switch (error) {
    case PLAT_OK:
        return "no error";
    case PLAT_ACCESS_DENIED:
        return "held by another program";
    case PLAT_PERMISSION_DENIED:
        return "permission denied";
    case PLAT_NOT_A_FILE:
        return "not a regular file";
    case PLAT_UNTRUSTED_LINK:
        return "a symbolic link made by another user";
    case PLAT_NOT_FOUND:
    case PLAT_OTHER_ERROR:
        break;
    }
    return sys_errno != 0 ? strerror(sys_errno) : "the path cannot be used";
}

int plat_remove(const char* dos_path) {
    char path[PLAT_PATH_MAX];
    if (!plat_map_path(dos_path, path, sizeof path)) return -1;
    return plat_os().unlink(path) == 0 ? 0 : -1;
}

bool plat_find_file(const char* dos_pattern, int32_t* size) {
    // Split at the last separator: the directory is mapped as any path, the name is the pattern.
    char dos_dir[PLAT_PATH_MAX];
    const char* name = plat_split_path(dos_pattern, dos_dir, sizeof dos_dir);
    if (!name) return false;
    char dir[PLAT_PATH_MAX];
    if (!plat_map_path(dos_dir, dir, sizeof dir)) return false;

    // A name without wildcards that is there exactly as given is the one the open takes too: its
    // size is asked for at once, and only a name that is not is searched for in the listing.
    if (name[0] != '.' && !strpbrk(name, "?*")) {
        char full[PLAT_PATH_MAX];
        int n = snprintf(full, sizeof full, "%s%s", dir, name);
        struct statx sx;
        if (n > 0 && (size_t)n < sizeof full &&
            plat_os().statx(AT_FDCWD, full, AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE, &sx) ==
                0 &&
            S_ISREG(sx.stx_mode)) {
            if (size) *size = saturate((off_t)sx.stx_size);
            return true;
        }
    }
    PlatDirReader d(dir);
    bool found = false;
    while (const char* entry = d.next()) {
        // A leading dot is the Linux hidden file: DOS searches skipped hidden files.
        if (entry[0] == '.' || !wild_match(name, entry)) continue;
        char full[PLAT_PATH_MAX];
        int n = snprintf(full, sizeof full, "%s%s", dir, entry);
        if (n < 0 || (size_t)n >= sizeof full) continue;
        // The size as the server has it, not as this client cached it a moment ago: a node
        // looks for mail by the size of its mailbox.
        struct statx sx;
        if (plat_os().statx(AT_FDCWD, full, AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE, &sx) !=
                0 ||
            !S_ISREG(sx.stx_mode))
            continue;
        if (size) *size = saturate((off_t)sx.stx_size);
        found = true;
        break;
    }
    return found;
}

// The start-up looks for a few files in one directory; one listing answers for all of them, where
// a lookup each would cost a stat, and a listing too for each name that is not there exactly. The
// directory is opened as given first, and mapped only when that finds nothing. A name whose
// listing entry does not tell its type (a link, or a file system that leaves d_type unknown) is
// asked about; a link counts as the file it names, as it does for plat_find_file.
bool plat_find_names(const char* dos_dir, const char* const* names, size_t count,
                     char (*found)[PLAT_PATH_MAX]) {
    for (size_t i = 0; i < count; i++)
        found[i][0] = 0;
    const char* given = *dos_dir ? dos_dir : ".";
    int fd = plat_open_mapped(given, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0);
    char dir[PLAT_PATH_MAX];
    if (fd < 0 || !plat_map_path(given, dir, sizeof dir)) {
        if (fd >= 0) plat_os().close(fd);
        return false;
    }
    size_t dir_len = strlen(dir);
    const char* sep = dir_len > 0 && dir[dir_len - 1] != '/' ? "/" : "";
    PlatDirReader d(fd);
    bool exact[PLAT_FIND_NAMES_MOST] = {};
    if (count > PLAT_FIND_NAMES_MOST) count = PLAT_FIND_NAMES_MOST;
    while (const char* entry = d.next()) {
        if (entry[0] == '.') continue;
        for (size_t i = 0; i < count; i++) {
            if (exact[i] || !plat_same_blind(entry, names[i])) continue;
            bool is_exact = strcmp(entry, names[i]) == 0;
            if (found[i][0] && !is_exact) continue; // an earlier match in another case stays
            bool regular = d.type == DT_REG;
            if (d.type == DT_LNK || d.type == DT_UNKNOWN) {
                struct statx sx;
                regular =
                    plat_os().statx(d.fd, entry, AT_STATX_SYNC_AS_STAT, STATX_TYPE, &sx) == 0 &&
                    S_ISREG(sx.stx_mode);
            }
            if (!regular) continue;
            int n = snprintf(found[i], PLAT_PATH_MAX, "%s%s%s", dir, sep, entry);
            if (n < 0 || (size_t)n >= PLAT_PATH_MAX) {
                found[i][0] = 0;
                continue;
            }
            exact[i] = is_exact;
        }
    }
    if (d.failed) {
        for (size_t i = 0; i < count; i++)
            found[i][0] = 0;
        return false;
    }
    return true;
}

// AT_STATX_FORCE_SYNC makes a network client ask its server for the size instead of answering
// from its attribute cache; a local file system answers as fstat would, at the same cost.
int32_t plat_file_size(int fd) {
    struct statx sx;
    if (plat_lost(fd)) return -1;
    if (plat_os().statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) != 0) {
        plat_note_failure(fd);
        return -1;
    }
    return saturate((off_t)sx.stx_size);
}

// A read of a regular file on a local file system comes short only at the file's end (no signal
// the process survives cuts it short, and no read asks for more than the kernel's 2 GiB limit
// here), so the read that would return 0 is not made. Anything else (a pipe, a network client)
// is read until it returns 0.
bool plat_short_read_ends(int fd, size_t count) {
    uint16_t note = note_of(fd);
    return (note & NOTED) && !(note & (NOTED_SHARED | NOTED_MOUNT_UNKNOWN)) &&
           count < (size_t)INT32_MAX / 2;
}

size_t plat_read_full(int fd, void* buf, size_t count) {
    if (plat_lost(fd)) return 0;
    bool failed = false;
    size_t moved = plat_transfer_all(
        count, [&](size_t done) { return plat_os().read(fd, (char*)buf + done, count - done); },
        plat_short_read_ends(fd, count), &failed);
    if (failed) plat_note_failure(fd);
    return moved;
}

size_t plat_write_full(int fd, const void* buf, size_t count) {
    if (plat_lost(fd)) return 0;
    plat_note_synced(fd, false);
    size_t moved = plat_transfer_all(count, [&](size_t done) {
        return plat_os().write(fd, (const char*)buf + done, count - done);
    });
    if (moved != count) plat_note_failure(fd);
    return moved;
}

PlatFile& PlatFile::operator=(PlatFile&& o) noexcept {
    if (this != &o) {
        close();
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

// Closing releases the sharing lock and any record locks with the open file description, so
// what was written goes to the server first, unless a flush since the last write already sent
// it. On a shared mount a deny-all lock is then given back explicitly: a FUSE client sends the
// release that close implies after close has returned, so another node could still be refused
// the file for a moment; an unlock is answered by the server before it returns. A deny-write
// lock (a read-only open) is left to the close: it keeps out only writers, and the one writer of
// the files the door reads so (the host, changing its user directory) is refused for one round
// trip at most and tries again, where the unlock would cost every read a round trip of its own.
bool PlatFile::close() {
    if (fd < 0) return true;
    bool ok = true;
    uint16_t note = take_note(fd);
    if (!(note & NOTED) && plat_on_shared_mount(fd)) {
        // Opened elsewhere: it may hold a sharing lock; it has something to send if it can write.
        int fl = plat_os().fcntl_flags(fd, F_GETFL, 0);
        note = NOTED | NOTED_SHARED | NOTED_LOCKED |
               (fl >= 0 && (fl & O_ACCMODE) != O_RDONLY ? NOTED_WRITABLE : 0);
    }
    if (note & NOTED_LOST) {
        // Nothing more goes to the servers through it: only the descriptor itself is let go.
        ok = false;
    } else if (note & NOTED_MOUNT_UNKNOWN) {
        // Unlocked (plat_note_unasked): only writes not yet flushed give the close anything to
        // do, and only on a shared mount.
        ok = flush_for_release(fd, note);
    } else if (note & NOTED_SHARED) {
        ok = flush_for_release(fd, note);
        // Only a deny-all lock has a release worth hurrying; read-only opens hold deny-write. A
        // release the servers did not answer may mean the lock was gone already: the caller is
        // told.
        if ((note & NOTED_LOCKED) && (note & NOTED_WRITABLE) &&
            plat_retry([&] { return flock_unbroken(fd, LOCK_UN); }) != 0)
            ok = false;
    }
    take_note(fd); // what the flush learnt of the mount goes with the descriptor
    if (::close(fd) != 0 && errno != EINTR) ok = false;
    fd = -1;
    return ok;
}

bool plat_text_read_line(PlatTextReader* r, char* out, int size) {
    if (size <= 0) return false;
    int count = 0;
    while (count < size - 1) {
        if (r->pos >= r->len) {
            if (r->ended) break;
            r->pos = 0;
            r->len = plat_read_full(r->fd, r->buf, sizeof r->buf);
            r->ended = r->len < sizeof r->buf; // a short read is the end of the file
            if (r->len == 0) break;
        }
        char c = r->buf[r->pos++];
        if (c == '\r') continue; // DOS text mode drops every CR
        if (c == 0x1A) {         // Ctrl-Z is the end of a DOS text file
            r->ended = true;
            r->pos = r->len;
            break;
        }
        out[count++] = c;
        if (c == '\n') break;
    }
    if (count == 0 && size > 1) return false;
    out[count] = 0;
    return true;
}

bool plat_text_write(int fd, const char* text, size_t len) {
    // DOS text mode: each LF is written as CR LF.
    char buf[1024];
    size_t used = 0;
    for (size_t i = 0; i < len; i++) {
        if (used + 2 > sizeof buf) {
            if (plat_write_full(fd, buf, used) != used) return false;
            used = 0;
        }
        if (text[i] == '\n') buf[used++] = '\r';
        buf[used++] = text[i];
    }
    return plat_write_full(fd, buf, used) == used;
}

namespace {

bool set_region(int fd, short type, int64_t offset, int64_t length) {
    // A length of 0 would reach to the end of the file: refuse it, the region is exact.
    if (offset < 0 || length <= 0) return false;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)offset;
    fl.l_len = (off_t)length;
    fl.l_pid = 0; // required for open-file-description locks
    int r = plat_retry([&] { return plat_os().fcntl_lock(fd, F_OFD_SETLK, &fl); });
    return r == 0;
}

void note_region(int fd, bool held) {
    if (fd >= 0 && fd < NOTED_DESCRIPTORS)
        plat_state().notes.region_locked[fd].store(held, std::memory_order_relaxed);
}

} // namespace

bool plat_lock_region(int fd, int64_t offset, int64_t length) {
    if (plat_lost(fd) || !set_region(fd, F_WRLCK, offset, length)) return false;
    note_region(fd, true);
    plat_revalidate(fd, offset, length);
    // The look after the lock failed: the lock may be gone already.
    return !plat_lost(fd);
}

bool plat_unlock_region(int fd, int64_t offset, int64_t length) {
    // Refused for a bad region before anything is flushed, as the release itself would be.
    if (offset < 0 || length <= 0) return false;
    // A lost lock sends nothing more; the servers have dropped it already.
    if (plat_lost(fd)) return false;
    // Released even when the server refused the data; the caller is told. (A second flush would
    // not tell: a write-back error is reported once.)
    bool flushed = plat_flush_for_release(fd);
    bool released = !plat_lost(fd) && set_region(fd, F_UNLCK, offset, length);
    note_region(fd, false);
    return flushed && released;
}

} // namespace dkit
