// The floor of a withdrawal: what a door that pays out the caller's parked credits cannot do
// without, and nothing more. It is started as the door is (SBBSNODE, the working directory, the
// key on standard input) and makes the door's necessary system calls on the same files:
//
//   start: the drop file read; the host's INTRSBBS.DAT looked for; NODE.DAB opened for the
//          run; the user directory read under a deny-write lock;
//   the move, with every ending signal held back:
//     0. the ledger opened and locked deny-all; the journal opened (O_NOFOLLOW, created when
//        missing) and checked (one regular file, one link, empty); MODUSER.DAT looked up in
//        the node directory (there: refused); the ledger read;
//     1. the move's number drawn; the journal record written and flushed;
//     2. the change file created (O_EXCL|O_NOFOLLOW), written, flushed and closed; the marker
//        linked to it; the node directory flushed;
//     3. the ledger record written and flushed;
//     4. the commit mark appended and flushed (fdatasync);
//     5. the change file renamed to MODUSER.DAT (RENAME_NOREPLACE, or a look and a rename where
//        the file system lacks it), the node directory flushed;
//     6. the journal emptied and flushed;
//     7. the marker removed; the journal and the ledger closed;
//   the withdrawal of a record holding 0: the change file created, "0" written and flushed,
//   renamed (RENAME_NOREPLACE); no journal write, no marker, no directory flush;
//   end: the sysop's log line (local time), the caller told, the closing key read.
//
// Built a second time as the floor of many doors at once (fenwold-crowd-floor): the same, but a
// ledger another run holds is waited for with a blocking flock, and its cached pages are dropped
// once it is held (the nodes may be on several machines' mounts).
//
// Without the word WITHDRAW it is the floor of a deposit instead, its keys read as the door's
// dialogue takes them ("D", the recipient's number, Enter, the amount, Enter, "Y", a key): the
// move as above with the recipient's record changed (or appended) and the caller's change
// negative, then the two notices appended to the recipient's mailbox in one write under a
// deny-all lock and flushed before it goes, and one read of every node record for the nodes to
// mark.
//
// Exit code 0 when the move was made, 1 when anything failed (the bench then has no floor).
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t RECORD = 32;
constexpr size_t JOURNAL_RECORD = 168;
constexpr size_t JOURNAL_MARK = 8;

char node_dir[256], control_dir[256], data_dir[256], user_name[64];
int node_number = 1, user_number = 1;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "withdraw floor: %s: %s\n", what, strerror(errno));
    exit(1);
}

void join(char* out, size_t size, const char* dir, const char* name) {
    if ((size_t)snprintf(out, size, "%s%s", dir, name) >= size) {
        errno = ENAMETOOLONG;
        fail(name);
    }
}

void copy_line(char* out, size_t size, const char* line) {
    size_t len = strlen(line);
    if (len >= size) {
        errno = ENAMETOOLONG;
        fail("a drop file line");
    }
    memcpy(out, line, len + 1);
}

// The drop file's lines: 1 the caller's name, 5 the control directory, 6 the data directory,
// 8 the node, 17 the user number.
void read_drop_file() {
    char path[512];
    join(path, sizeof path, node_dir, "XTRN.DAT");
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(path);
    static char text[4096];
    size_t len = 0;
    for (ssize_t n; (n = read(fd, text + len, sizeof text - 1 - len)) > 0;)
        len += (size_t)n;
    close(fd);
    text[len] = 0;
    int line = 1;
    for (char* at = text; *at && line <= 17; line++) {
        char* end = strchr(at, '\n');
        if (end) *end = 0;
        char* cr = strchr(at, '\r');
        if (cr) *cr = 0;
        if (line == 1) copy_line(user_name, sizeof user_name, at);
        if (line == 5) copy_line(control_dir, sizeof control_dir, at);
        if (line == 6) copy_line(data_dir, sizeof data_dir, at);
        if (line == 8) node_number = atoi(at);
        if (line == 17) user_number = atoi(at);
        if (!end) break;
        at = end + 1;
    }
}

// The caller in the user directory: records of a name padded with ETX, then CR LF.
void look_up_user() {
    char path[512];
    join(path, sizeof path, data_dir, "USER/NAME.DAT");
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(path);
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) fail("flock NAME.DAT");
    static char names[8192];
    ssize_t n = read(fd, names, sizeof names);
    close(fd);
    if (n <= 0 || !memmem(names, (size_t)n, user_name, strlen(user_name))) {
        errno = ENOENT;
        fail("the caller is not in the user directory");
    }
}

// The host may leave the online indicator's address in the node directory.
void look_for_intrsbbs() {
    char path[512];
    join(path, sizeof path, node_dir, "INTRSBBS.DAT");
    struct stat st;
    errno = 0;
    if (lstat(path, &st) == 0 || errno != ENOENT) fail("INTRSBBS.DAT is there");
}

int node_file = -1;

// Open for the whole run, as the door keeps it; the exit closes it.
void open_node_file() {
    char path[512];
    join(path, sizeof path, control_dir, "NODE.DAB");
    node_file = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (node_file < 0) fail(path);
}

int32_t credits_of(const unsigned char* rec) {
    return (int32_t)((uint32_t)rec[28] | (uint32_t)rec[29] << 8 | (uint32_t)rec[30] << 16 |
                     (uint32_t)rec[31] << 24);
}

void must(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Never over an existing MODUSER.DAT. A file system without RENAME_NOREPLACE (a FUSE client,
// GlusterFS's among them) gets the look and the rename the door makes there.
bool rename_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    struct stat st;
    if (lstat(to, &st) == 0 || errno != ENOENT) return false;
    return rename(from, to) == 0;
}

int recipient = 0;     // a deposit's recipient, 0 for a withdrawal
int32_t deposited = 0; // and its amount

// The move itself: the credits paid (a withdrawal) or given (a deposit), -1 when a withdrawal
// found no record.
long withdraw() {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);

    int ledger = open("FENWOLD.DAT", O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    must(ledger >= 0, "FENWOLD.DAT");
#ifdef FLOOR_WAITS_IN_TURN
    // The floor of many doors at once: a held ledger is waited for in the lock's queue. The
    // nodes may reach the ledger through mounts of several machines, so what this client cached
    // of it before the lock is dropped, as the door drops it there.
    must(flock(ledger, LOCK_EX) == 0, "flock FENWOLD.DAT");
    posix_fadvise(ledger, 0, 0, POSIX_FADV_DONTNEED);
#else
    must(flock(ledger, LOCK_EX | LOCK_NB) == 0, "flock FENWOLD.DAT");
#endif
    int journal = open("FENWOLD.JNL",
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    must(journal >= 0, "FENWOLD.JNL");
    struct stat st;
    must(fstat(journal, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size == 0,
         "the journal is not an empty file of one link");
    char moduser[512];
    join(moduser, sizeof moduser, node_dir, "MODUSER.DAT");
    errno = 0;
    must(lstat(moduser, &st) != 0 && errno == ENOENT, "MODUSER.DAT is there");

    static unsigned char block[8192];
    ssize_t got = pread(ledger, block, sizeof block, 0);
    long found = -1;
    off_t at = 0;
    int wanted = recipient ? recipient : user_number;
    for (ssize_t i = 0; i + (ssize_t)RECORD <= got; i += RECORD) {
        int16_t unum = (int16_t)(block[i] | block[i + 1] << 8);
        if (unum == wanted) {
            found = i;
            at = (off_t)i;
        }
    }
    if (recipient && found < 0 && got >= 0 && (size_t)got + RECORD <= sizeof block) {
        // A deposit to a user without a record appends one.
        found = got / (ssize_t)RECORD * (ssize_t)RECORD;
        at = (off_t)found;
        memset(block + found, 0, RECORD);
        block[found] = (unsigned char)recipient;
        block[found + 1] = (unsigned char)(recipient >> 8);
    }
    if (found < 0) {
        close(journal);
        close(ledger);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    unsigned char* rec = block + found;
    int32_t credits = recipient ? -deposited : credits_of(rec);

    uint32_t number = 0;
    must(getrandom(&number, sizeof number, 0) == (ssize_t)sizeof number, "getrandom");
    char change[512], marker[512], name[32];
    snprintf(name, sizeof name, "FW%06X.NEW", (unsigned)(number & 0xFFFFFF));
    join(change, sizeof change, node_dir, name);
    snprintf(name, sizeof name, "FW%06X.MRK", (unsigned)(number & 0xFFFFFF));
    join(marker, sizeof marker, node_dir, name);
    char amount[16];
    int amount_len = snprintf(amount, sizeof amount, "%ld", (long)credits);
    const int create = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

    if (credits == 0) {
        int fd = open(change, create, 0666);
        must(fd >= 0, change);
        must(write(fd, amount, (size_t)amount_len) == amount_len, "write the change file");
        must(fsync(fd) == 0, "fsync the change file");
        close(fd);
        must(rename_no_replace(change, moduser), "rename");
        close(journal);
        close(ledger);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return 0;
    }

    // 1. The whole move in the journal.
    unsigned char record[JOURNAL_RECORD] = {'F', 'W', 'J', '2'};
    memcpy(record + 8, &number, sizeof number);
    memcpy(record + 16, &at, sizeof at);
    memcpy(record + 24, rec, RECORD);
    unsigned char after[RECORD];
    memcpy(after, rec, RECORD);
    int32_t left = recipient ? credits_of(rec) + deposited : 0;
    for (int i = 0; i < 4; i++)
        after[28 + i] = (unsigned char)((uint32_t)left >> (8 * i));
    memcpy(record + 56, after, RECORD);
    must(pwrite(journal, record, sizeof record, 0) == (ssize_t)sizeof record, "journal write");
    must(fsync(journal) == 0, "journal fsync");
    // 2. The change file and its marker, their names on the disk.
    int fd = open(change, create, 0666);
    must(fd >= 0, change);
    must(write(fd, amount, (size_t)amount_len) == amount_len, "write the change file");
    must(fsync(fd) == 0, "fsync the change file");
    close(fd);
    must(link(change, marker) == 0, "link the marker");
    int dir = open(node_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(dir >= 0 && fsync(dir) == 0, "fsync the node directory");
    // 3. The ledger record.
    must(pwrite(ledger, after, RECORD, at) == (ssize_t)RECORD, "ledger write");
    must(fsync(ledger) == 0, "ledger fsync");
    // 4. The commit mark.
    unsigned char mark[JOURNAL_MARK] = {'C', 'O', 'M', 'M'};
    memcpy(mark + 4, &number, sizeof number);
    must(pwrite(journal, mark, sizeof mark, JOURNAL_RECORD) == (ssize_t)sizeof mark, "mark");
    must(fdatasync(journal) == 0, "mark fdatasync");
    // 5. The commit point.
    must(rename_no_replace(change, moduser), "rename");
    must(fsync(dir) == 0, "fsync the node directory");
    // 6. The journal emptied.
    must(ftruncate(journal, 0) == 0 && fsync(journal) == 0, "empty the journal");
    // 7. The marker, unflushed.
    must(unlink(marker) == 0, "unlink the marker");
    close(dir);
    close(journal);
    close(ledger);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return credits;
}

// The deposit's notices to the recipient, and the look at every node for the marks.
void tell_recipient() {
    char path[512], name[32];
    snprintf(name, sizeof name, "MSGS/%04d.MSG", recipient);
    join(path, sizeof path, data_dir, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    must(fd >= 0, path);
    must(flock(fd, LOCK_EX | LOCK_NB) == 0, "flock the mailbox");
    char text[256];
    int len = snprintf(text, sizeof text,
                       "\1Y\1H%s transfered you %ld credits!\1N\r\n"
                       "\1Y\1HGo to the User Fenwold to Withdraw them!\1N\r\n",
                       user_name, (long)deposited);
    must(write(fd, text, (size_t)len) == len, "write the notices");
    must(fdatasync(fd) == 0, "flush the notices");
    close(fd);
    static unsigned char records[255 * 15];
    must(pread(node_file, records, sizeof records, 0) >= 0, "read the node records");
}

// A deposit's keys: D, the recipient's number and Enter, the amount and Enter, Y.
void read_deposit_keys() {
    char keys[64];
    size_t len = 0;
    while (len < sizeof keys - 1) {
        ssize_t n = read(0, keys + len, sizeof keys - 1 - len);
        if (n <= 0) break;
        len += (size_t)n;
        keys[len] = 0;
        if (strchr(keys, 'Y')) break;
    }
    keys[len] = 0;
    if (keys[0] != 'D' || sscanf(keys + 1, "%d\r%d\r", &recipient, &deposited) != 2 ||
        recipient <= 0 || deposited <= 0) {
        errno = EINVAL;
        fail("the deposit's keys");
    }
}

void log_line(long credits) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char line[256];
    size_t len = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &tm);
    len += (size_t)snprintf(line + len, sizeof line - len,
                            " node %d: %s by %s (#%d): %ld credits: done\r\n", node_number,
                            recipient ? "deposit" : "withdrawal", user_name, user_number,
                            credits < 0 ? -credits : credits);
    int fd = open("FENWOLD.LOG", O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0666);
    must(fd >= 0, "FENWOLD.LOG");
    must(write(fd, line, len) == (ssize_t)len, "log write");
    close(fd);
}

} // namespace

int main(int argc, char** argv) {
    const char* node = getenv("SBBSNODE");
    if (!node || !*node) {
        errno = EINVAL;
        fail("SBBSNODE");
    }
    bool withdrawal = false;
    for (int i = 1; i < argc; i++)
        withdrawal = withdrawal || strcasecmp(argv[i], "WITHDRAW") == 0;
    size_t n = strlen(node);
    snprintf(node_dir, sizeof node_dir, "%s%s", node, node[n - 1] == '/' ? "" : "/");
    read_drop_file();
    look_for_intrsbbs();
    open_node_file();
    look_up_user();
    if (!withdrawal) read_deposit_keys();
    long credits = withdraw();
    if (credits < 0 && withdrawal) {
        errno = ENOENT;
        fail("the caller has no record in the ledger");
    }
    if (!withdrawal) tell_recipient();
    log_line(credits);
    char text[128];
    int len = snprintf(text, sizeof text,
                       "\x1b[2J\x1b[H\r\n\x1b[31m\x1b[1mYou %s \x1b[33m%ld\x1b[31m "
                       "credits!!!\r\n\r\n[Hit a key]",
                       withdrawal ? "withdrew" : "gave", credits < 0 ? -credits : credits);
    if (write(1, text, (size_t)len) != len) fail("write the caller's line");
    char key;
    if (read(0, &key, 1) < 0) fail("read the key");
    return 0;
}
