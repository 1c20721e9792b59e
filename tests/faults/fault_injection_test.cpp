// A credit move stopped or failed at every system call it makes.
//
// strace runs the built door and, from outside the process, kills it with SIGKILL just before
// its n-th call of one system call, or makes that call fail with EIO or ENOSPC (once, or from
// then on, as a disk does that stops taking writes). After every run the test does the host's
// part (MODUSER.DAT added to the caller, then removed) and the board's next call (another user's
// withdrawal on another node), and then counts: the credits of the users plus those parked in the
// ledger are what they were, MODUSER.DAT always held a number, the ledger holds whole records
// only, and nothing is left pending.
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "fault_rig.h"

using ::testing::HasSubstr;

namespace {

using namespace faults;

struct Job {
    const Scenario* s;
    std::string inject;
};

// Runs the jobs on a few boards at once: each run is a few processes that mostly wait.
void run_jobs(const std::vector<Job>& jobs) {
    constexpr int WORKERS = 6;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; w++)
        threads.emplace_back([&] {
            Rig rig;
            for (size_t i; (i = next++) < jobs.size();) {
                rig.run_and_count(*jobs[i].s, jobs[i].inject);
                if (::testing::Test::HasFailure()) next = jobs.size();
            }
        });
    for (std::thread& t : threads)
        t.join();
}

class FaultInjection : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        // A door that dies of a signal must not leave core files in the board.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
    Rig rig;
};

TEST_F(FaultInjection, KilledBeforeAnySystemCallNothingIsCreatedOrLost) {
    if (SANITIZED) GTEST_SKIP() << "too slow under the sanitizers: one traced run a system call";
    std::vector<Job> jobs;
    for (const Scenario& s : SCENARIOS) {
        size_t first = jobs.size();
        for (const auto& [name, count] : rig.count_calls(s))
            for (int n = 1; n <= count; n++)
                jobs.push_back({&s, name + ":signal=SIGKILL:when=" + std::to_string(n)});
        printf("%s: killed before each of %zu system calls\n", s.label, jobs.size() - first);
    }
    run_jobs(jobs);
}

TEST_F(FaultInjection, AnyFailedFileCallNothingIsCreatedOrLost) {
    if (SANITIZED) GTEST_SKIP() << "too slow under the sanitizers: one traced run a system call";
    std::vector<Job> jobs;
    for (const Scenario& s : SCENARIOS) {
        size_t first = jobs.size();
        for (const auto& [name, count] : rig.count_calls(s)) {
            bool io = in(IO_CALLS, std::size(IO_CALLS), name);
            bool writes = in(WRITE_CALLS, std::size(WRITE_CALLS), name);
            for (int n = 1; io && n <= count; n++) {
                std::string when = ":when=" + std::to_string(n);
                jobs.push_back({&s, name + ":error=EIO" + when});
                if (!writes) continue;
                jobs.push_back({&s, name + ":error=ENOSPC" + when});
                // The disk stops taking writes here: every later call fails too, the clean-up's
                // included.
                jobs.push_back({&s, name + ":error=EIO" + when + "+"});
            }
        }
        printf("%s: %zu runs with a failed file call\n", s.label, jobs.size() - first);
    }
    run_jobs(jobs);
}

// A failure and then a failure of its clean-up: the caller and user 1 are told which file
// failed, the host pays nothing, and the next call puts the ledger back.
TEST_F(FaultInjection, TwoFaultsInARowAreRepairedByTheNextCall) {
    const Scenario& deposit = SCENARIOS[0];
    const Scenario& withdrawal = SCENARIOS[4];
    std::string node1 = rig.board.node_dir(1); // one separator, as the door opens it
    struct Case {
        const Scenario& s;
        std::string inject;
        std::string shown;  // what the caller reads
        std::string notice; // what user 1 reads
    } cases[] = {
        // The journal's write is the first pwrite, the ledger's the second, its undo the third.
        {deposit, "pwrite64:error=EIO:when=2+",
         "Couldn't write FENWOLD.DAT.  Aborting.\r\r\nNothing was transferred.\r\r\n",
         "Couldn't write FENWOLD.DAT while Alice Smith was on!\n"},
        {deposit, "pwrite64:error=ENOSPC:when=1+",
         "Couldn't write FENWOLD.JNL.\r\r\nNothing was transferred.\r\r\n",
         "Couldn't write FENWOLD.JNL while Alice Smith was on!\n"},
        // fsync: the new journal's directory, the journal, the change file, its directory, then
        // the ledger and every later one.
        {deposit, "fsync:error=EIO:when=5+",
         "Couldn't write FENWOLD.DAT.  Aborting.\r\r\nNothing was transferred.\r\r\n",
         "Couldn't write FENWOLD.DAT while Alice Smith was on!\n"},
        {withdrawal, "renameat2:error=EIO:when=1+",
         "Error writing " + node1 + "MODUSER.DAT\r\r\n\r\nYour credits stay in the bank",
         "Couldn't write " + node1 + "MODUSER.DAT while Bob Jones was on!\n"},
        {withdrawal, "fsync:error=EIO:when=5+",
         "Couldn't write FENWOLD.DAT.  Aborting.\r\r\n\r\nYour credits stay in the bank",
         "Couldn't write FENWOLD.DAT while Bob Jones was on!\n"},
    };
    for (const Case& c : cases) {
        Outcome o = rig.run_and_count(c.s, c.inject);
        EXPECT_EQ(o.caller_change, 0) << c.inject;
        EXPECT_EQ(o.notices, "") << c.inject;
        EXPECT_THAT(o.output, HasSubstr(c.shown)) << c.inject << "\n" << printable(o.output);
        EXPECT_EQ(o.user1, c.notice) << c.inject;
    }
}

} // namespace

namespace {

// A door of an earlier version knows nothing of the journal: when it changes the record of a
// move that a stopped door left pending, the files can no longer tell how to settle the move.
// Nothing moves: the journal stays for the sysop, and every move is refused until then.
TEST_F(FaultInjection, ARecordChangedSinceTheStopWaitsForTheSysop) {
    const Scenario& deposit = SCENARIOS[0]; // 100 credits to Bob Jones, who has 50
    // Killed just before the rename (not committed), and just before the journal is emptied
    // (committed).
    for (const char* inject :
         {"renameat2:signal=SIGKILL:when=1", "ftruncate:signal=SIGKILL:when=1"}) {
        rig.reset(deposit);
        rig.run_traced(deposit, {"-qq", "-o", "/dev/null", "-e", std::string("inject=") + inject});
        std::string journal = rig.board.door_dir() + "/FENWOLD.JNL";
        std::string pending = read_file(journal);
        ASSERT_EQ(pending.size(), 184u) << inject << ": no move pending";
        ASSERT_EQ(ledger_sum(read_file(rig.board.ledger())), 157) << inject;
        rig.host_applies(1, inject);
        // The earlier version pays Bob out: his record now holds 0.
        std::vector<Rec> changed = {{2, "Bob Jones", 0}, {5, "BOB SMITH", 7}};
        write_file(rig.board.ledger(), encode_all(changed));
        EXPECT_EQ(rig.next_call(inject), 0);
        EXPECT_EQ(read_file(rig.board.ledger()), encode_all(changed)) << inject;
        EXPECT_EQ(read_file(journal), pending) << inject;
        std::string log = read_file(rig.board.door_dir() + "/FENWOLD.LOG");
        EXPECT_THAT(log, HasSubstr("withdrawal by BOB SMITH (#5): refused: a stopped deposit of "
                                   "100 credits on node 1 is pending: "))
            << inject;
        EXPECT_THAT(log, HasSubstr("settle it with fenwold-admin settle")) << inject;
        EXPECT_THAT(read_file(rig.board.user_mailbox(1)),
                    HasSubstr("A stopped credit move waits for fenwold-admin settle (BOB SMITH "
                              "was on)!\n"))
            << inject;
    }
}

// A stopped move is settled only where its node directory is the one it was made in. Another
// directory under the same path (a machine with its own local node directories, or one put back
// from a backup) has no change file of the move either, which would read as "committed": the
// door moves nothing until the right directory is there again.
TEST_F(FaultInjection, AStoppedMoveIsNotSettledFromAnotherDirectoryOfTheSameName) {
    const Scenario& deposit = SCENARIOS[0]; // 100 credits to Bob Jones; BOB SMITH has 7
    rig.reset(deposit);
    long long before = ledger_sum(read_file(rig.board.ledger()));
    rig.run_traced(deposit,
                   {"-qq", "-o", "/dev/null", "-e", "inject=renameat2:signal=SIGKILL:when=1"});
    EXPECT_EQ(rig.host_applies(1, "killed before the rename"), 0);
    std::string node1 = rig.board.node_dir(1);
    node1.pop_back(); // the trailing slash
    ASSERT_EQ(rename(node1.c_str(), (node1 + ".away").c_str()), 0);
    make_dirs(node1);

    EXPECT_EQ(rig.next_call("another node directory"), 0);
    std::string journal = rig.board.door_dir() + "/FENWOLD.JNL";
    EXPECT_EQ(read_file(journal).size(), 184u) << "the stopped move must stay pending";
    EXPECT_THAT(read_file(rig.board.door_dir() + "/FENWOLD.LOG"),
                HasSubstr("is not a node directory of this board"));

    ASSERT_EQ(rmdir(node1.c_str()), 0);
    ASSERT_EQ(rename((node1 + ".away").c_str(), node1.c_str()), 0);
    long long paid = rig.next_call("the node directory back");
    EXPECT_EQ(paid, 7);
    EXPECT_EQ(read_file(journal), "");
    EXPECT_EQ(ledger_sum(read_file(rig.board.ledger())) + paid, before)
        << "credits created (+) or lost (-)";
}

} // namespace

namespace {

// A file-size limit (ulimit -f) makes a write past it fail with EFBIG instead of killing the
// door with SIGXFSZ: a deposit that would grow the ledger past the limit is undone.
TEST(FileSizeLimit, ADepositPastTheLimitFailsAndIsUndone) {
    Rig rig;
    std::vector<Rec> full; // 16 records: 512 bytes, one block of the limit
    for (int i = 0; i < 16; i++)
        full.push_back({static_cast<int16_t>(100 + i), "Somebody Else", 1});
    const Scenario& deposit = SCENARIOS[1]; // 100 credits to Carol White, who has no record
    rig.reset(deposit);
    write_file(rig.board.ledger(), encode_all(full));
    PtyOptions o = door_options(rig.board, 1);
    o.program = "/bin/sh";
    o.args = {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", FENWOLD_DOOR, "1", "60"};
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    p.send(deposit.keys);
    p.close_input();
    ASSERT_TRUE(p.wait_exit(20000));
    EXPECT_EQ(p.term_signal(), 0);
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_THAT(p.out, HasSubstr("Couldn't write FENWOLD.DAT.  Aborting.\r\r\n"
                                 "Nothing was transferred.\r\r\n"));
    EXPECT_EQ(read_file(rig.board.ledger()), encode_all(full));
    EXPECT_FALSE(file_present(rig.board.node_dir(1) + "MODUSER.DAT"));
    EXPECT_TRUE(move_files(rig.board.node_dir(1)).empty());
    EXPECT_EQ(read_file(rig.board.door_dir() + "/FENWOLD.JNL"), "");
    EXPECT_FALSE(file_present(rig.board.user_mailbox(3)));
}

} // namespace

namespace {

// Signals that would end the door, sent in the middle of a move (as the ledger is written), are
// taken only once the move is over: the credits have moved whole.
TEST_F(FaultInjection, SignalsDuringAMoveAreTakenAfterIt) {
    const Scenario& deposit = SCENARIOS[0]; // 100 credits to Bob Jones, who has 50
    struct Case {
        int signal;
        const char* name;
        bool ends_door; // by its default action, once the move is over
    } cases[] = {{SIGQUIT, "SIGQUIT", true}, {SIGUSR1, "SIGUSR1", true},
                 {SIGUSR2, "SIGUSR2", true}, {SIGALRM, "SIGALRM", true},
                 {SIGXCPU, "SIGXCPU", true}, {SIGTERM, "SIGTERM", false},
                 {SIGHUP, "SIGHUP", false}};
    for (const Case& c : cases) {
        rig.reset(deposit);
        std::string log = rig.board.door_dir() + "/FENWOLD.LOG";
        std::remove(log.c_str());
        std::string inject = std::string("pwrite64:signal=") + c.name + ":when=2";
        PtyOptions o = door_options(rig.board, 1);
        o.program = "/usr/bin/strace";
        o.env.push_back(TRACED_ENV);
        o.args = {"-qq", "-o", "/dev/null", "-e", "inject=" + inject, FENWOLD_DOOR, "1", "60"};
        o.use_pty = false;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        p.send(deposit.keys);
        p.close_input();
        ASSERT_TRUE(p.wait_exit(20000));
        if (c.ends_door) {
            EXPECT_NE(p.exit_code(), 0) << c.name << "\n" << printable(p.out);
        }
        EXPECT_EQ(read_file(rig.board.node_dir(1) + "MODUSER.DAT"), "-100") << c.name;
        EXPECT_EQ(read_file(rig.board.ledger()),
                  encode_all({{2, "Bob Jones", 150}, {5, "BOB SMITH", 7}}))
            << c.name;
        EXPECT_EQ(read_file(rig.board.door_dir() + "/FENWOLD.JNL"), "") << c.name;
        // The move's line is written before the signal held back through it is taken.
        EXPECT_THAT(read_file(log),
                    HasSubstr("deposit from Alice Smith (#1) to Bob Jones (#2): 100 credits: done"))
            << c.name;
    }
}

} // namespace
