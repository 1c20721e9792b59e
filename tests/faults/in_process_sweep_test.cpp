// A credit move failed or stopped at every file call it makes, inside the test process: the
// platform's table of system calls (methods.h) is replaced by one that counts the calls the move
// makes on the board's files and, in each run, makes one of them fail with EIO or ENOSPC (once,
// or from then on, as a disk that stops taking writes), or stops the door there: from that call
// on nothing it does changes a file any more, as when the process is killed. After every run the
// host applies MODUSER.DAT, the board's next call (another user's withdrawal on another node)
// runs, the sysop settles what the files cannot tell, and the credits are counted: the users'
// and those parked in the ledger are what they were, MODUSER.DAT always held a number, the
// ledger holds whole records only and nothing is left pending. The sweeps under strace
// (fault_injection_test.cpp) do the same from outside, for the whole process; this one covers
// the dialogue and the move, fast enough for every build, the sanitizers' included.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "app.h"
#include "methods.h"
#include "move_rig.h"
#include "pty.h"
#include "support.h"

using namespace dkit;

namespace {

enum class Fault : uint8_t {
    NONE,
    EIO_ONCE,
    ENOSPC_ONCE,
    EIO_FROM_THEN_ON, // the call fails from its n-th time on
    KILL,             // from just before the n-th call on, no call changes a file
};

// What the table sees and does in one run. The door has one thread; so has this test.
struct Sweep {
    std::map<std::string, int> counts; // the calls made on the board's files, by name
    std::string target;
    int when = 0;
    Fault fault = Fault::NONE;
    bool killed = false;
    std::set<int> fds; // descriptors opened through the table: the board's files
} sweep;

// A door call is under way (InProcessSweep::call).
bool in_call = false;

const PlatformMethods& os() {
    return plat_linux_methods();
}

// The errno the call fails with, 0 to make it. changes: whether it can change a file.
int decide(const char* name, bool changes) {
    if (sweep.killed) return changes ? EIO : 0;
    int n = ++sweep.counts[name];
    if (sweep.target != name) return 0;
    switch (sweep.fault) {
    case Fault::NONE:
        return 0;
    case Fault::EIO_ONCE:
        return n == sweep.when ? EIO : 0;
    case Fault::ENOSPC_ONCE:
        return n == sweep.when ? ENOSPC : 0;
    case Fault::EIO_FROM_THEN_ON:
        return n >= sweep.when ? EIO : 0;
    case Fault::KILL:
        if (n != sweep.when) return 0;
        sweep.killed = true;
        return changes ? EIO : 0;
    }
    return 0;
}
int decide_fd(const char* name, int fd, bool changes) {
    return sweep.fds.count(fd) ? decide(name, changes) : 0;
}
template <typename R> R failed(int error) {
    errno = error;
    return (R)-1;
}

int f_open(const char* path, int flags, mode_t mode) {
    if (int e = decide("open", (flags & (O_CREAT | O_TRUNC)) != 0)) return failed<int>(e);
    int fd = os().open(path, flags, mode);
    if (fd >= 0) sweep.fds.insert(fd);
    return fd;
}
// A close lets the descriptor go even when it reports an error, as Linux's does.
int f_close(int fd) {
    int e = decide_fd("close", fd, false);
    sweep.fds.erase(fd);
    int r = os().close(fd);
    return e ? failed<int>(e) : r;
}
ssize_t f_read(int fd, void* buf, size_t n) {
    if (int e = decide_fd("read", fd, false)) return failed<ssize_t>(e);
    return os().read(fd, buf, n);
}
ssize_t f_write(int fd, const void* buf, size_t n) {
    if (int e = decide_fd("write", fd, true)) return failed<ssize_t>(e);
    return os().write(fd, buf, n);
}
ssize_t f_pread(int fd, void* buf, size_t n, off_t at) {
    if (int e = decide_fd("pread", fd, false)) return failed<ssize_t>(e);
    return os().pread(fd, buf, n, at);
}
ssize_t f_pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (int e = decide_fd("pwrite", fd, true)) return failed<ssize_t>(e);
    return os().pwrite(fd, buf, n, at);
}
off_t f_lseek(int fd, off_t at, int whence) {
    if (int e = decide_fd("lseek", fd, false)) return failed<off_t>(e);
    return os().lseek(fd, at, whence);
}
int f_ftruncate(int fd, off_t length) {
    if (int e = decide_fd("ftruncate", fd, true)) return failed<int>(e);
    return os().ftruncate(fd, length);
}
// A flush that succeeds is not made: what a stopped or failing process wrote stays in the page
// cache all the same, which is what these runs look at (a lost cache is the power-cut tests'),
// and the disk's flushes would be most of the sweep's time.
int f_fsync(int fd) {
    if (int e = decide_fd("fsync", fd, true)) return failed<int>(e);
    return sweep.fds.count(fd) ? 0 : os().fsync(fd);
}
int f_fdatasync(int fd) {
    if (int e = decide_fd("fdatasync", fd, true)) return failed<int>(e);
    return sweep.fds.count(fd) ? 0 : os().fdatasync(fd);
}
int f_rename(const char* from, const char* to) {
    if (int e = decide("rename", true)) return failed<int>(e);
    return os().rename(from, to);
}
int f_renameat2(int fd, const char* from, int to_fd, const char* to, unsigned flags) {
    if (int e = decide("renameat2", true)) return failed<int>(e);
    return os().renameat2(fd, from, to_fd, to, flags);
}
int f_link(const char* from, const char* to) {
    if (int e = decide("link", true)) return failed<int>(e);
    return os().link(from, to);
}
int f_unlink(const char* path) {
    if (int e = decide("unlink", true)) return failed<int>(e);
    return os().unlink(path);
}
int f_flock(int fd, int op) {
    if (int e = decide_fd("flock", fd, false)) return failed<int>(e);
    return os().flock(fd, op);
}
int f_fcntl_lock(int fd, int cmd, struct flock* lock) {
    if (int e = decide_fd("fcntl", fd, false)) return failed<int>(e);
    return os().fcntl_lock(fd, cmd, lock);
}
int f_stat(const char* path, struct stat* st) {
    if (int e = decide("stat", false)) return failed<int>(e);
    return os().stat(path, st);
}
int f_lstat(const char* path, struct stat* st) {
    if (int e = decide("lstat", false)) return failed<int>(e);
    return os().lstat(path, st);
}
int f_fstat(int fd, struct stat* st) {
    if (int e = decide_fd("fstat", fd, false)) return failed<int>(e);
    return os().fstat(fd, st);
}
int f_fstatat(int fd, const char* path, struct stat* st, int flags) {
    if (int e = decide("fstatat", false)) return failed<int>(e);
    return os().fstatat(fd, path, st, flags);
}
int f_statx(int fd, const char* path, int flags, unsigned mask, struct statx* sx) {
    bool by_fd = (flags & AT_EMPTY_PATH) && !*path;
    if (int e = by_fd ? decide_fd("statx", fd, false) : decide("statx", false))
        return failed<int>(e);
    return os().statx(fd, path, flags, mask, sx);
}
ssize_t f_getdents64(int fd, void* buf, size_t n) {
    if (int e = decide_fd("getdents64", fd, false)) return failed<ssize_t>(e);
    return os().getdents64(fd, buf, n);
}
DIR* f_opendir(const char* path) {
    if (int e = decide("opendir", false)) {
        errno = e;
        return nullptr;
    }
    DIR* d = os().opendir(path);
    if (d) sweep.fds.insert(dirfd(d));
    return d;
}
int f_closedir(DIR* d) {
    sweep.fds.erase(dirfd(d));
    return os().closedir(d);
}

PlatformMethods faulting_methods() {
    PlatformMethods m = os();
    m.open = f_open;
    m.close = f_close;
    m.read = f_read;
    m.write = f_write;
    m.pread = f_pread;
    m.pwrite = f_pwrite;
    m.lseek = f_lseek;
    m.ftruncate = f_ftruncate;
    m.fsync = f_fsync;
    m.fdatasync = f_fdatasync;
    m.rename = f_rename;
    m.renameat2 = f_renameat2;
    m.link = f_link;
    m.unlink = f_unlink;
    m.flock = f_flock;
    m.fcntl_lock = f_fcntl_lock;
    m.stat = f_stat;
    m.lstat = f_lstat;
    m.fstat = f_fstat;
    m.fstatat = f_fstatat;
    m.statx = f_statx;
    m.getdents64 = f_getdents64;
    m.opendir = f_opendir;
    m.closedir = f_closedir;
    return m;
}
const PlatformMethods FAULTING = faulting_methods();

// The calls that can change a file: only these take ENOSPC, as a disk gives it.
bool writes(const std::string& name) {
    for (const char* w : {"open", "write", "pwrite", "ftruncate", "fsync", "fdatasync", "rename",
                          "renameat2", "link", "unlink", "close"})
        if (name == w) return true;
    return false;
}

struct Scenario {
    const char* label;
    const char* caller;
    int caller_number;
    bool withdrawal;  // by the option word; a deposit at the menu otherwise
    const char* keys; // the caller's keys for a deposit
    bool with_ledger;
    int recipient; // the user whose mailbox gets the notices, 0 for a withdrawal
};
const Scenario SCENARIOS[] = {
    {"deposit to an existing record", "Alice Smith", 1, false, "Dbob jones\r100\r\r    ", true, 2},
    {"deposit to a new record", "Alice Smith", 1, false, "Dcarol white\r100\r\r    ", true, 3},
    {"deposit with no ledger yet", "Alice Smith", 1, false, "Dcarol white\r100\r\r    ", false, 3},
    {"withdrawal", "Bob Jones", 2, true, "    ", true, 0},
};

class InProcessSweep : public ::testing::Test {
  protected:
    FixtureBoard board;
    std::string old_cwd;

    void SetUp() override {
        board.set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}, {""}, {"BOB SMITH"}});
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(board.door_dir().c_str()), 0);
    }
    void TearDown() override {
        plat_set_methods(nullptr);
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }

    void reset(const Scenario& s) {
        for (int n = 1; n <= 2; n++) {
            std::string dir = board.node_dir(n);
            std::remove((dir + "MODUSER.DAT").c_str());
            for (const std::string& name : move_files(dir))
                std::remove((dir + name).c_str());
        }
        std::remove((board.door_dir() + "/FENWOLD.JNL").c_str());
        for (int u = 1; u <= 5; u++)
            std::remove(board.user_mailbox(u).c_str());
        if (s.with_ledger)
            write_file(board.ledger(), moves::encode_all(moves::LEDGER));
        else
            std::remove(board.ledger().c_str());
    }

    // One call of the door in this process, as its main runs it, with the table in place for
    // the dialogue and the move. Returns what the caller was shown.
    std::string call(const char* name, int number, int node, bool withdrawal, const char* keys,
                     const PlatformMethods* methods) {
        // No door call may end the process: one that does would end this test as if it passed.
        static bool guarded = false;
        if (!guarded)
            guarded = std::atexit([] {
                          if (!in_call) return;
                          fprintf(stderr, "the door ended the test process\n");
                          _exit(1);
                      }) == 0;
        TestLine line;
        next_session(line);
        setup_door_context(board, moves::plain_caller(name, number, node));
        debug_mode = false;
        withdraw_mode = withdrawal;
        line.keys(keys);
        line.hang_up();
        plat_set_methods(methods);
        in_call = true;
        if (withdrawal) {
            if (bank_withdraw()) {
                pause_prompt();
                put_text("\1N");
            }
        } else {
            transfer_dialogue();
        }
        in_call = false;
        plat_set_methods(nullptr);
        return line.output();
    }

    // The host's part for node: MODUSER.DAT must be a number; it is applied and removed.
    long long host_applies(int node, const std::string& what) {
        std::string path = board.node_dir(node) + "MODUSER.DAT";
        if (!file_present(path)) return 0;
        std::string text = read_file(path);
        long long v = 0;
        EXPECT_TRUE(moves::parse_change(text, &v))
            << what << ": MODUSER.DAT on node " << node << " holds \"" << printable(text) << "\"";
        std::remove(path.c_str());
        return v;
    }

    // The board's next call: BOB SMITH withdraws on node 2. Returns what the host paid him.
    long long next_call(const std::string& what) {
        sweep = Sweep{};
        call("BOB SMITH", 5, 2, true, "    ", &FAULTING);
        EXPECT_EQ(session_end_code(), 0) << what;
        return host_applies(2, what);
    }

    // How often the scenario's move makes each call on the board's files, without a fault.
    std::map<std::string, int> count_calls(const Scenario& s) {
        reset(s);
        sweep = Sweep{};
        call(s.caller, s.caller_number, 1, s.withdrawal, s.keys, &FAULTING);
        return sweep.counts;
    }

    // One faulty run and everything after it; checks that no credit was created or lost.
    void run_and_count(const Scenario& s, const std::string& target, Fault fault, int when) {
        static const char* const NAMES[] = {"", "EIO", "ENOSPC", "EIO from then on", "kill"};
        std::string what = std::string(s.label) + ", " + NAMES[(int)fault] + " at " + target +
                           " #" + std::to_string(when);
        reset(s);
        long long before = moves::ledger_sum(read_file(board.ledger()));
        sweep = Sweep{.target = target, .when = when, .fault = fault};
        std::string output = call(s.caller, s.caller_number, 1, s.withdrawal, s.keys, &FAULTING);
        long long change = host_applies(1, what);
        std::string notices = s.recipient ? read_file(board.user_mailbox(s.recipient)) : "";
        long long paid_next = next_call(what);
        std::string word, problem;
        EXPECT_TRUE(moves::sysop_settles(board.door_dir(), {{0, change}}, &word, &problem))
            << what << ": " << problem;
        if (!word.empty()) paid_next += next_call(what + ", settled " + word);
        std::string ledger = read_file(board.ledger());
        EXPECT_EQ(ledger.size() % BANK_RECORD_SIZE, 0u) << what << ": a partial ledger record";
        EXPECT_EQ(moves::ledger_sum(ledger) + change + paid_next, before)
            << what << ": credits created (+) or lost (-)\n"
            << printable(output);
        EXPECT_EQ(read_file(board.door_dir() + "/FENWOLD.JNL"), "") << what;
        // No notice of credits that never came.
        if (!notices.empty()) {
            EXPECT_EQ(change, -100) << what;
        }
    }
};

// One test a scenario, so that ctest runs them side by side.
class InProcessSweepOf : public InProcessSweep, public ::testing::WithParamInterface<int> {};

TEST_P(InProcessSweepOf, AFaultAtAnyFileCallCreatesOrLosesNoCredits) {
    const Scenario& s = SCENARIOS[GetParam()];
    auto start = std::chrono::steady_clock::now();
    int runs = 0, calls = 0;
    for (const auto& [name, count] : count_calls(s)) {
        calls += count;
        for (int n = 1; n <= count && !HasFailure(); n++) {
            run_and_count(s, name, Fault::KILL, n);
            run_and_count(s, name, Fault::EIO_ONCE, n);
            runs += 2;
            if (!writes(name)) continue;
            run_and_count(s, name, Fault::ENOSPC_ONCE, n);
            run_and_count(s, name, Fault::EIO_FROM_THEN_ON, n);
            runs += 2;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s: %d file calls, each failed and stopped at in turn: %d runs in %.2f s\n", s.label,
           calls, runs, secs);
}

INSTANTIATE_TEST_SUITE_P(Moves, InProcessSweepOf, ::testing::Range(0, (int)std::size(SCENARIOS)),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return moves::test_name(SCENARIOS[p.param].label);
                         });

// The table is what the platform calls: a failure put in it reaches the door as the disk's own
// would, with the door's messages for it.
TEST_F(InProcessSweep, AFailedWriteReachesTheDoorThroughTheTable) {
    const Scenario& deposit = SCENARIOS[0];
    reset(deposit);
    sweep = Sweep{.target = "pwrite", .when = 1, .fault = Fault::EIO_FROM_THEN_ON};
    std::string out = call(deposit.caller, 1, 1, false, deposit.keys, &FAULTING);
    EXPECT_NE(out.find("Nothing was transferred."), std::string::npos) << printable(out);
    EXPECT_EQ(read_file(board.ledger()), moves::encode_all(moves::LEDGER));
    EXPECT_EQ(&plat_os(), &plat_linux_methods()) << "the default is back in place";
}

} // namespace
