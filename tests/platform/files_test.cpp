// DOS file sharing, record locks, directory search and text mode, as other processes see them.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform.h"
#include "support.h"

using namespace dkit;

namespace {

// Another node holding a file: a child process that opens it through plat_open and keeps it
// open until the holder goes out of scope.
struct OtherNode {
    // It stays -1 when no child was made, and the destructor then has nothing to wait for.
    pid_t pid = -1;
    // Write end of the release pipe. No byte is ever sent through it: closing it is the signal
    // that lets the child go.
    int release_fd = -1;
    bool opened = false;

    // Forks the holder and returns only after the child has reported, so the hold is in place, or
    // known to have failed, before the test goes on. The report is one byte, 'y' or 'n', and ends
    // up in opened.
    OtherNode(const std::string& path, int access, PlatShare share) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid = fork();
        if (pid == 0) {
            // The child drops its copies of the parent's ends. If it kept release[1], its own read
            // below would never see the end of the pipe and the destructor would wait for ever.
            close(ready[0]);
            close(release[1]);
            // The descriptor is not closed by hand: the hold lasts as long as this process does.
            int fd = plat_open(path.c_str(), access, share, nullptr);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(2);
            // Blocks until the parent closes its end, when read returns 0.
            while (read(release[0], &c, 1) > 0) {
            }
            // _exit skips the exit handlers and stream buffers that fork copied from the test
            // program.
            _exit(0);
        }
        // With the parent's copy of the write end gone, a child that dies before reporting gives
        // end of file below instead of a read that never returns.
        close(ready[1]);
        close(release[0]);
        release_fd = release[1];
        char c = 0;
        // A child that ended without a report leaves c at 0, which counts as not opened.
        opened = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~OtherNode() {
        // The close has to come before the wait. The child ends only when this pipe closes, so the
        // other order would hang.
        if (release_fd >= 0) close(release_fd);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// One try at opening a file that is already held, with the flags and share mode to use and whether
// it should succeed. A try that fails is expected to fail as a sharing refusal and not for another
// reason.
struct Attempt {
    int access;
    PlatShare share;
    bool opens;
};

void expect_attempts(const std::string& path, const Attempt* attempts, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Starts at a value that neither outcome expects, so an open that leaves err unset fails
        // the check below.
        PlatError err = PLAT_OTHER_ERROR;
        PlatFile f(plat_open(path.c_str(), attempts[i].access, attempts[i].share, &err));
        EXPECT_EQ(f.is_open(), attempts[i].opens) << "attempt " << i;
        EXPECT_EQ(err, attempts[i].opens ? PLAT_OK : PLAT_ACCESS_DENIED) << "attempt " << i;
    }
}

// Checks two things: which opens are refused, and that a refused open with O_TRUNC has not already
// emptied the file.
TEST(Sharing, DenyAllHolderRefusesEveryLockingOpenAndTruncatesNothing) {
    TempDir dir;
    write_file(dir / "LEDGER.DAT", "precious");
    OtherNode holder(dir / "LEDGER.DAT", O_RDWR, PLAT_DENY_ALL);
    ASSERT_TRUE(holder.opened);
    const Attempt attempts[] = {
        {O_RDONLY, PLAT_DENY_WRITE, false},
        {O_RDWR, PLAT_DENY_ALL, false},
        {O_RDWR | O_TRUNC, PLAT_DENY_ALL, false},
        {O_WRONLY | O_CREAT | O_TRUNC, PLAT_DENY_ALL, false},
        {O_RDONLY, PLAT_DENY_NONE, true}, // deny-none takes no lock at all
    };
    expect_attempts(dir / "LEDGER.DAT", attempts, std::size(attempts));
    // An open that passed O_TRUNC straight to the system and tried the lock afterwards would leave
    // an empty file here.
    EXPECT_EQ(read_file(dir / "LEDGER.DAT"), "precious");
}

TEST(Sharing, DenyWriteHoldersShareReadingOnly) {
    TempDir dir;
    write_file(dir / "NAME.DAT", "names");
    // The holder uses the lower case name and the attempts below the upper case one, so the
    // refusals also show that both spellings reach the same file.
    OtherNode reader(dir / "name.dat", O_RDONLY, PLAT_DENY_WRITE);
    ASSERT_TRUE(reader.opened);
    const Attempt attempts[] = {
        {O_RDONLY, PLAT_DENY_WRITE, true},
        {O_RDWR, PLAT_DENY_ALL, false},
        {O_WRONLY | O_TRUNC, PLAT_DENY_ALL, false},
    };
    expect_attempts(dir / "NAME.DAT", attempts, std::size(attempts));
    EXPECT_EQ(read_file(dir / "NAME.DAT"), "names");
}

// The reverse order of the test before: here the writer comes first and the reader that denies
// writing comes second.
TEST(Sharing, DenyWriteIsRefusedBesideAWriter) {
    TempDir dir;
    write_file(dir / "F.DAT", "data");
    OtherNode writer(dir / "F.DAT", O_RDWR, PLAT_DENY_ALL);
    ASSERT_TRUE(writer.opened);
    PlatError err = PLAT_OK;
    EXPECT_EQ(plat_open((dir / "F.DAT").c_str(), O_RDONLY, PLAT_DENY_WRITE, &err), -1);
    EXPECT_EQ(err, PLAT_ACCESS_DENIED);
}

TEST(Sharing, TruncatesOnceTheFileIsFree) {
    TempDir dir;
    write_file(dir / "MODUSER.DAT", "old contents");
    { OtherNode gone(dir / "MODUSER.DAT", O_RDWR, PLAT_DENY_ALL); }
    // The holder above has already been released and waited for by its destructor, so its hold is
    // gone before this open is tried.
    PlatError err = PLAT_OTHER_ERROR;
    PlatFile f(plat_open((dir / "moduser.dat").c_str(), O_WRONLY | O_TRUNC, PLAT_DENY_ALL, &err));
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(err, PLAT_OK);
    EXPECT_EQ(plat_file_size(f.fd), 0);
}

// Neither error is PLAT_ACCESS_DENIED, the one answer that a caller such as read_shared takes as a
// reason to try again.
TEST(Open, FailuresOtherThanSharingAreFinal) {
    TempDir dir;
    make_dirs(dir / "SUB");
    PlatError err = PLAT_OK;
    EXPECT_EQ(plat_open((dir / "MISSING.DAT").c_str(), O_RDONLY, PLAT_DENY_WRITE, &err), -1);
    EXPECT_EQ(err, PLAT_NOT_FOUND);
    err = PLAT_OK;
    // The system itself lets a directory be opened read-only, so this refusal has to come from a
    // look at what was opened.
    EXPECT_EQ(plat_open((dir / "sub").c_str(), O_RDONLY, PLAT_DENY_WRITE, &err), -1);
    EXPECT_EQ(err, PLAT_NOT_A_FILE);
}

// NODE1 is found as the existing Node1, while NEW.DAT, which does not exist yet, is created with
// the letters given.
TEST(Open, CreatesUnderTheNameGivenAndKeepsTheDescriptorFromChildren) {
    TempDir dir;
    make_dirs(dir / "Node1");
    PlatError err = PLAT_OTHER_ERROR;
    PlatFile f(
        plat_open((dir / "NODE1\\NEW.DAT").c_str(), O_WRONLY | O_CREAT, PLAT_DENY_ALL, &err));
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(err, PLAT_OK);
    EXPECT_TRUE(file_present(dir / "Node1/NEW.DAT"));
    // Without this flag a program started by exec would inherit the open file and could keep it
    // open after this process closes it.
    EXPECT_NE(fcntl(f.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Open, PermissionRefusalIsNoSharingRefusal) {
    TempDir dir;
    write_file(dir / "LOCKED.DAT", "x");
    // The ordinary user below must be able to pass through the directory, or the refusal would
    // come from there and not from the file's own mode.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir / "LOCKED.DAT").c_str(), 0), 0);
    // As root, permissions are not checked: try as an ordinary user in a child.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the right to change it.
        // Exit code 3 means the change of user failed, so nothing was tested.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        PlatError err = PLAT_OK;
        int fd = plat_open((dir / "LOCKED.DAT").c_str(), O_RDONLY, PLAT_DENY_WRITE, &err);
        // A failed expectation in the child would not reach the parent's test result, so the
        // verdict travels as the exit code: 0 for the right refusal, 1 for anything else.
        _exit(fd < 0 && err == PLAT_PERMISSION_DENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Both opens are in one process and must still conflict. Classic fcntl record locks belong to the
// process and would let the second one through, so the locks have to belong to each open file.
TEST(RegionLocks, ExactRegionsConflictBetweenTwoOpensAndUnlockReleases) {
    TempDir dir;
    // Sixty bytes make four records of 15, at offsets 0, 15, 30 and 45.
    write_file(dir / "NODE.DAB", std::string(60, '\0'));
    std::string path = dir / "NODE.DAB";
    // Deny-none on both opens, so that neither is refused as a whole and only the region locks are
    // at work.
    PlatFile a(plat_open(path.c_str(), O_RDWR, PLAT_DENY_NONE, nullptr));
    PlatFile b(plat_open(path.c_str(), O_RDWR, PLAT_DENY_NONE, nullptr));
    ASSERT_TRUE(a.is_open() && b.is_open());
    // Takes bytes 15 to 29.
    ASSERT_TRUE(plat_lock_region(a.fd, 15, 15));
    EXPECT_FALSE(plat_lock_region(b.fd, 15, 15));
    // Bytes 29 to 43 share only byte 29 with the region held by a.
    EXPECT_FALSE(plat_lock_region(b.fd, 29, 15)); // one byte of overlap
    EXPECT_TRUE(plat_lock_region(b.fd, 0, 15));   // the records beside it are free
    EXPECT_TRUE(plat_lock_region(b.fd, 30, 15));
    EXPECT_TRUE(plat_unlock_region(a.fd, 15, 15));
    EXPECT_TRUE(plat_lock_region(b.fd, 15, 15));

    // Another process sees the same locks.
    pid_t pid = fork();
    // By now b holds bytes 0 to 44, so the record at 45 is the one left free. The child opens the
    // file anew because the descriptors it inherited share their open file, and so their locks,
    // with the parent.
    if (pid == 0) {
        PlatFile c(plat_open(path.c_str(), O_RDWR, PLAT_DENY_NONE, nullptr));
        bool refused = !plat_lock_region(c.fd, 15, 15);
        bool free_one = plat_lock_region(c.fd, 45, 15);
        _exit(refused && free_one ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The measures for mounts shared between machines stay off the local disk, and a descriptor
// that cannot be synced (a pipe) is not reported as a write that failed to reach its file.
TEST(SharedMounts, LocalFilesAreLeftAloneAndAnUnsyncableDescriptorClosesCleanly) {
    TempDir dir;
    PlatFile f(plat_open((dir / "L.DAT").c_str(), O_RDWR | O_CREAT, PLAT_DENY_ALL, nullptr));
    ASSERT_TRUE(f.is_open());
    EXPECT_FALSE(plat_on_shared_mount(f.fd)) << dir.path << " counts as shared";
    ASSERT_EQ(plat_write_at(f.fd, 0, "abcd", 4), 4u);
    EXPECT_EQ(plat_file_size(f.fd), 4);
    EXPECT_TRUE(f.close());

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    PlatFile reader(p[0]), writer(p[1]);
    EXPECT_TRUE(plat_on_shared_mount(writer.fd)); // not a file system known to be local
    ASSERT_EQ(write(writer.fd, "x", 1), 1);
    EXPECT_TRUE(plat_flush_for_release(writer.fd));
    EXPECT_TRUE(writer.close());
    EXPECT_TRUE(reader.close());
}

TEST(FindFile, MatchesPlainFilesWithWildcardsWithoutRegardToCase) {
    TempDir dir;
    make_dirs(dir / "Msgs");
    write_file(dir / "Msgs/0001.Msg", "12345");
    write_file(dir / "Msgs/README", "ab");
    write_file(dir / "Msgs/.hidden.msg", "h");
    make_dirs(dir / "Msgs/DIR.MSG");
    // One pattern below the temporary directory, whether it finds a file, and that file's size,
    // which is checked only when one is found.
    struct Case {
        const char* pattern;
        bool found;
        int32_t size;
    };
    // README.* finds README although that name has no dot, as DOS does. The directory DIR.MSG and
    // the dot file are not found even by their exact names, and a directory that does not exist
    // gives a plain false.
    const Case cases[] = {
        {"MSGS\\0001.MSG", true, 5},     {"msgs\\*.msg", true, 5},    {"MSGS\\00?1.*", true, 5},
        {"MSGS\\READ*", true, 2},        {"MSGS\\README.*", true, 2}, {"MSGS\\DIR.MSG", false, 0},
        {"MSGS\\.HIDDEN.MSG", false, 0}, {"MSGS\\*.TXT", false, 0},   {"NONE\\*.*", false, 0},
    };
    for (const Case& c : cases) {
        // No file has this size, so a call that reports a find without storing the size is
        // noticed.
        int32_t size = -7;
        std::string pattern = dir.path + "\\" + c.pattern;
        EXPECT_EQ(plat_find_file(pattern.c_str(), &size), c.found) << c.pattern;
        if (c.found) {
            EXPECT_EQ(size, c.size) << c.pattern;
        }
    }
}

TEST(FindFile, SeveralNamesFromOneListing) {
    TempDir dir;
    write_file(dir / "Door32.Sys", "d");   // another case only
    write_file(dir / "xtrn.dat", "lower"); // both cases: the exact name wins
    write_file(dir / "XTRN.DAT", "exact");
    make_dirs(dir / "DOOR.SYS"); // a directory is no file
    write_file(dir / "target", "t");
    // A relative target is resolved from the link's own directory, so the bare name is enough.
    ASSERT_EQ(symlink("target", (dir / "dorinfo1.def").c_str()), 0); // a link counts as its file
    ASSERT_EQ(symlink("nowhere", (dir / "INTRSBBS.DAT").c_str()), 0);
    const char* names[] = {"DOOR32.SYS",   "XTRN.DAT",     "DOOR.SYS",
                           "DORINFO1.DEF", "INTRSBBS.DAT", "MODUSER.DAT"};
    // One slot for each name, in the same order. A name that is not found leaves an empty string
    // in its slot.
    char found[6][PLAT_PATH_MAX];
    ASSERT_TRUE(plat_find_names((dir.path + "\\").c_str(), names, 6, found));
    EXPECT_EQ(std::string(found[0]), dir / "Door32.Sys");
    EXPECT_EQ(std::string(found[1]), dir / "XTRN.DAT");
    EXPECT_EQ(std::string(found[2]), "");
    EXPECT_EQ(std::string(found[3]), dir / "dorinfo1.def");
    EXPECT_EQ(std::string(found[4]), ""); // a dangling link
    EXPECT_EQ(std::string(found[5]), "");

    // Slot 0 still holds the Door32.Sys path from the call above, so the next check shows that a
    // failed call clears it.
    EXPECT_FALSE(plat_find_names((dir / "NONE").c_str(), names, 1, found));
    EXPECT_EQ(found[0][0], 0);
}

// Follows one descriptor number through several owners: what plat_open noted about its file must
// be readable while the file is open and gone after the close.
TEST(Open, TheLookAfterTheLockTellsTheIdentityUntilTheClose) {
    TempDir dir;
    write_file(dir / "L.DAT", "abcdef");
    PlatFile f(plat_open((dir / "L.DAT").c_str(), O_RDWR, PLAT_DENY_ALL, nullptr));
    ASSERT_TRUE(f.is_open());
    PlatIdentity at_open, now;
    ASSERT_TRUE(plat_opened_identity(f.fd, &at_open));
    ASSERT_TRUE(plat_file_identity(f.fd, &now));
    EXPECT_EQ(at_open.ino, now.ino);
    EXPECT_EQ(at_open.birth, now.birth);
    EXPECT_EQ(at_open.size, 6);
    // The number is kept because the checks below ask about it after the file is closed.
    int fd = f.fd;
    EXPECT_TRUE(f.close());
    EXPECT_FALSE(plat_opened_identity(fd, &at_open));
    // The same number, given out again by the other opens, tells nothing of the old file.
    bool created = false;
    PlatFile own(plat_own_open(dir.path.c_str(), "OWN.JNL", &created));
    // The system hands out the lowest free number, so the new file gets the old one. If it did
    // not, the check that follows would prove nothing.
    ASSERT_EQ(own.fd, fd);
    EXPECT_FALSE(plat_opened_identity(own.fd, &at_open));
    own.close();
    PlatFile made(plat_own_create(dir.path.c_str(), "NEW.TMP"));
    ASSERT_EQ(made.fd, fd);
    EXPECT_FALSE(plat_opened_identity(made.fd, &at_open));
    made.close();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    PlatFile a(p[0]), b(p[1]);
    EXPECT_FALSE(plat_opened_identity(a.fd, &at_open)); // not opened by plat_open
    // An open that truncates tells the size it left.
    PlatFile t(plat_open((dir / "L.DAT").c_str(), O_RDWR | O_TRUNC, PLAT_DENY_ALL, nullptr));
    ASSERT_TRUE(plat_opened_identity(t.fd, &at_open));
    // The file had 6 bytes before this open, so the size must have been taken after the
    // truncation.
    EXPECT_EQ(at_open.size, 0);
}

TEST(Open, WhatIsNoRegularFileIsRefusedAsThatEvenWhenHeld) {
    TempDir dir;
    std::string fifo = dir / "NODE.DAB";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opening for both reading and writing, without blocking, avoids the wait for a partner at the
    // other end of the pipe.
    int holder = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    // With the lock taken, an open that tried the lock before looking at the file type would
    // answer with a sharing refusal. PLAT_NOT_A_FILE shows that the type decides.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    PlatError error = PLAT_OK;
    EXPECT_EQ(plat_open(fifo.c_str(), O_RDWR, PLAT_DENY_ALL, &error), -1);
    EXPECT_EQ(error, PLAT_NOT_A_FILE);
    close(holder);
}

// Reads every line of bytes with the given buffer size.
std::vector<std::string> text_lines(const std::string& bytes, int size) {
    TempDir dir;
    write_file(dir / "T.TXT", bytes);
    PlatFile f(plat_open((dir / "T.TXT").c_str(), O_RDONLY, PLAT_DENY_WRITE, nullptr));
    PlatTextReader r;
    r.fd = f.fd;
    std::vector<std::string> lines;
    char buf[2048];
    // Fills the buffer with a mark, so that the read that fails at the end can be shown to have
    // left it alone.
    memset(buf, '#', sizeof buf);
    while (plat_text_read_line(&r, buf, size))
        lines.push_back(buf);
    EXPECT_EQ(buf[0], lines.empty() ? '#' : lines.back()[0]); // untouched by the failed read
    return lines;
}

TEST(TextMode, ReadingDropsCrStopsAtCtrlZAndCutsLikeFgets) {
    using L = std::vector<std::string>;
    EXPECT_EQ(text_lines("one\r\ntwo\r\n", 80), (L{"one\n", "two\n"}));
    // Both CRs before the LF are dropped, not just the one next to it.
    EXPECT_EQ(text_lines("a\r\r\nb", 80), (L{"a\n", "b"}));
    // The escape ends at the l because that is no hex digit. A word starting with a to f here
    // would be read as part of the number.
    EXPECT_EQ(text_lines("kept\n\x1Alost\n", 80), (L{"kept\n"}));
    // Text before Ctrl-Z counts as a last line even without an LF.
    EXPECT_EQ(text_lines("ab\x1A", 80), (L{"ab"}));
    // A size of 4 leaves room for three characters and the terminator, so the eight bytes come
    // back as abc, def and g with its LF.
    EXPECT_EQ(text_lines("abcdefg\n", 4), (L{"abc", "def", "g\n"}));
    EXPECT_EQ(text_lines("", 80), L{});
    // Lines that cross the reader's buffer, with a CR right at its edge.
    std::string longline(511, 'x');
    // After 511 letters the CR is byte 512 and the LF byte 513, so the pair falls on both sides of
    // a 512-byte edge.
    EXPECT_EQ(text_lines(longline + "\r\nz\n", 2048), (L{longline + "\n", "z\n"}));
}

TEST(TextMode, WritingTurnsLfIntoCrLf) {
    TempDir dir;
    // The whole text is 1505 bytes, of which 1503 are LFs, so 3008 bytes must be written. The long
    // run of LFs makes the output almost twice the input.
    std::string text = "a\nb\n\n";
    for (int i = 0; i < 1500; i++)
        text += "\n";
    PlatFile f(plat_open((dir / "W.TXT").c_str(), O_WRONLY | O_CREAT, PLAT_DENY_ALL, nullptr));
    ASSERT_TRUE(plat_text_write(f.fd, text.data(), text.size()));
    std::string want = "a\r\nb\r\n\r\n";
    for (int i = 0; i < 1500; i++)
        want += "\r\n";
    EXPECT_EQ(read_file(dir / "W.TXT"), want);
}

} // namespace

namespace {

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A waited open in a child: reports the first byte it then reads (or '-' for a refusal) and the
// file's size as it found it.
struct Waiter {
    pid_t pid = -1;
    int report = -1;
    // holder_release: the holder's release pipe, which only the test may close.
    Waiter(const std::string& path, int access, uint32_t ticks, int holder_release) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            close(holder_release);
            PlatError error;
            PlatWaitEnd end;
            int fd = plat_open_waiting(path.c_str(), access, PLAT_DENY_ALL, plat_ticks() + ticks,
                                       &error, &end);
            char got[2] = {'-', '0'};
            if (fd >= 0) {
                struct stat st;
                got[0] = pread(fd, got, 1, 0) == 1 ? got[0] : '.';
                got[1] = fstat(fd, &st) == 0 ? (char)('0' + st.st_size) : '?';
            }
            if (write(p[1], got, 2) != 2) _exit(2);
            _exit(0);
        }
        close(p[1]);
        report = p[0];
    }
    std::string result() {
        char got[2] = {0, 0};
        std::string r = read(report, got, 2) == 2 ? std::string(got, 2) : "none";
        close(report);
        waitpid(pid, nullptr, 0);
        return r;
    }
};

} // namespace

// While an open waits its turn its descriptor is open on the file, but it truncates nothing and
// reads nothing until the lock is its own; a name given to another file meanwhile is opened
// again, so the waiter gets the file the name now names.
TEST(WaitedOpen, TruncatesOnlyOnceGrantedAndFollowsTheName) {
    TempDir dir;
    std::string path = dir / "SHARED.DAT";
    {
        write_file(path, "abc");
        OtherNode holder(path, O_RDWR, PLAT_DENY_ALL);
        ASSERT_TRUE(holder.opened);
        Waiter w(path, O_RDWR | O_TRUNC, 40, holder.release_fd);
        usleep(200 * 1000);
        EXPECT_EQ(read_file(path), "abc") << "truncated under the holder's feet";
        close(holder.release_fd);
        holder.release_fd = -1;
        EXPECT_EQ(w.result(), ".0"); // granted, then truncated: nothing to read
    }
    {
        write_file(path, "old");
        OtherNode holder(path, O_RDWR, PLAT_DENY_ALL);
        Waiter w(path, O_RDWR, 40, holder.release_fd);
        usleep(200 * 1000);
        std::string fresh = dir / "FRESH.DAT";
        write_file(fresh, "new!");
        ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
        close(holder.release_fd);
        holder.release_fd = -1;
        EXPECT_EQ(w.result(), "n4");
    }
}

// The deadline ends the wait as a refusal, also while a credit move holds the ending signals
// back, and its timer leaves nothing behind: SIGALRM's disposition is as it was and no signal
// of it comes later.
TEST(WaitedOpen, TheDeadlineEndsTheWaitAndLeavesNoTimerBehind) {
    static std::atomic<int> alarms{0};
    struct sigaction count {
    }, before{};
    count.sa_handler = [](int) { alarms++; };
    sigemptyset(&count.sa_mask);
    sigaction(SIGALRM, &count, &before);
    TempDir dir;
    std::string path = dir / "SHARED.DAT";
    write_file(path, "abc");
    OtherNode holder(path, O_RDWR, PLAT_DENY_ALL);
    for (bool in_move : {false, true}) {
        SCOPED_TRACE(in_move ? "in a move" : "outside a move");
        if (in_move) plat_hold_ending_signals();
        double start = monotonic_now();
        PlatError error = PLAT_OK;
        PlatWaitEnd end = PLAT_WAIT_GRANTED;
        int fd =
            plat_open_waiting(path.c_str(), O_RDWR, PLAT_DENY_ALL, plat_ticks() + 5, &error, &end);
        double took = monotonic_now() - start;
        if (in_move) plat_release_ending_signals();
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, PLAT_ACCESS_DENIED);
        EXPECT_EQ(end, PLAT_WAIT_DEADLINE);
        EXPECT_GT(took, 4 / PLAT_TICKS_PER_SECOND);
        EXPECT_LT(took, 8 / PLAT_TICKS_PER_SECOND);
        usleep(100 * 1000);
        EXPECT_EQ(alarms.load(), 0);
        struct sigaction now {};
        sigaction(SIGALRM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, count.sa_handler);
    }
    sigaction(SIGALRM, &before, nullptr);
}

// A waiter on a local disk sleeps in the file's queue (a blocking flock); on a shared mount (as
// ctest's WaitedOpen.OnSharedMounts runs these tests, FENWOLD_SHARED_MOUNTS=1) it never makes a
// blocking lock request, which its deadline would have to interrupt: a FUSE client must then
// cancel the request with its servers. Seen from outside, by the waiter's current system call.
TEST(WaitedOpen, BlocksInTheQueueOnlyOnALocalDisk) {
    TempDir dir;
    std::string path = dir / "SHARED.DAT";
    write_file(path, "abc");
    int probe = plat_open(path.c_str(), O_RDONLY, PLAT_DENY_NONE, nullptr);
    ASSERT_GE(probe, 0);
    bool shared = plat_on_shared_mount(probe);
    PlatFile(probe).close();
    OtherNode holder(path, O_RDWR, PLAT_DENY_ALL);
    ASSERT_TRUE(holder.opened);
    Waiter w(path, O_RDWR, 40, holder.release_fd);
    int blocking = 0, samples = 0;
    for (int i = 0; i < 100; i++) {
        usleep(3000);
        char text[256] = "";
        FILE* f = fopen(("/proc/" + std::to_string(w.pid) + "/syscall").c_str(), "re");
        if (!f) continue;
        if (!fgets(text, sizeof text, f)) text[0] = 0;
        fclose(f);
        long nr = -1;
        unsigned long fd = 0, op = 0;
        if (sscanf(text, "%ld 0x%lx 0x%lx", &nr, &fd, &op) != 3) continue;
        samples++;
        if (nr == SYS_flock && (op & LOCK_EX) && !(op & LOCK_NB)) blocking++;
    }
    close(holder.release_fd);
    holder.release_fd = -1;
    EXPECT_EQ(w.result(), "a3"); // granted once the holder let go
    ASSERT_GT(samples, 50);
    if (shared)
        EXPECT_EQ(blocking, 0) << "a blocking lock request on a shared mount";
    else
        EXPECT_GT(blocking, samples / 2) << "not waiting in the file's queue";
}
