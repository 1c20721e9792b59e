// A door whose hold of the ledger is lost, as on a network mount whose servers dropped this
// machine's locks: from some call on, every call of one kind fails with ENOTCONN or EBADFD (what
// a GlusterFS client returns while its servers are unreachable, and after a reconnect whose
// reopen they refused). The board is on a local disk, run as a shared mount
// (FENWOLD_SHARED_MOUNTS=1), so the door treats its locks as the servers' to lose.
//
// After each run: nothing went through the ledger or the journal after the first failure on
// either (the strace log, with each descriptor's path), and the move's files were neither renamed
// nor removed; the caller was told the truth (a move said to have failed paid the host nothing);
// the log says the hold was lost; settle shows the move the door left, if any, and never says
// "Nothing is pending" while the journal holds one; the next call settles it, and no credit was
// created or lost.
#include <atomic>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>

#include "fault_rig.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace faults;

std::string settle_output(const std::string& door_dir) {
    PtyOptions o;
    o.program = FENWOLD_ADMIN_TOOL;
    o.args = {"settle", door_dir};
    o.use_pty = false;
    PtyProcess p;
    if (!p.start(o)) return "";
    p.close_input();
    EXPECT_TRUE(p.wait_exit(20000));
    return p.out + p.err;
}

// The sysop's part after the next call: the notes of unknown outcomes read and removed once the
// credits are checked, then whatever still waits (a marker left alone once the host applied the
// move's change, which the files cannot tell from a removed change file) settled by the settle
// command alone. What the call after that paid.
long long sysop_settles_what_waits(Rig& rig, long long caller_change, const std::string& what) {
    for (const auto& e : std::filesystem::directory_iterator(rig.board.door_dir()))
        if (e.path().extension() == ".UNK") std::filesystem::remove(e.path());
    std::string word, problem;
    EXPECT_TRUE(moves::sysop_settles(rig.board.door_dir(), {{0, caller_change}}, &word, &problem))
        << what << ": " << problem;
    return word.empty() ? 0 : rig.next_call(what + ", settled " + word);
}

bool on_held_file(const std::string& line) {
    return line.find("FENWOLD.DAT>") != std::string::npos ||
           line.find("FENWOLD.JNL>") != std::string::npos;
}

// What the door did after the first failure on the ledger or the journal, other than closing
// them: "" when nothing.
// *first_held: the first failure of all was on one of them.
std::string after_first_failure(const std::string& strace_log, bool* failed_held,
                                bool* first_held) {
    *failed_held = *first_held = false;
    bool any = false;
    std::string later;
    std::set<std::string> held; // descriptors whose lock was granted, as "5<path>"
    for (const std::string& line : lines_of(strace_log)) {
        size_t open_paren = line.find('('), close_angle = line.find('>');
        std::string fd = open_paren != std::string::npos && close_angle != std::string::npos &&
                                 close_angle > open_paren
                             ? line.substr(open_paren + 1, close_angle - open_paren)
                             : "";
        if (line.compare(0, 6, "flock(") == 0 && line.find("LOCK_EX") != std::string::npos &&
            line.find(") = 0") != std::string::npos)
            held.insert(fd);
        if (line.compare(0, 6, "close(") == 0) held.erase(fd);
        if (!*failed_held) {
            bool injected = line.find("(INJECTED)") != std::string::npos;
            // A lock that was never granted is no hold to lose.
            *failed_held = on_held_file(line) && injected && held.count(fd);
            if (!any && injected) *first_held = *failed_held;
            any = any || injected;
            continue;
        }
        bool through_held = on_held_file(line) && line.compare(0, 6, "close(") != 0;
        // The move's own files by name: a rename to MODUSER.DAT, a removal of FWnnnnnn.*.
        bool move_file =
            (line.find("rename") == 0 && line.find("MODUSER.DAT") != std::string::npos) ||
            (line.find("unlink") == 0 && line.find("/FW") != std::string::npos);
        if (through_held || move_file) later += line + "\n";
    }
    return later;
}

struct Job {
    const Scenario* s;
    std::string inject;
};

class LostLock : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        if (SANITIZED) GTEST_SKIP() << "too slow under the sanitizers: one traced run a call";
    }
};

// One run with the hold lost at the call inject names; returns how many of them hit a held file.
int run_one(Rig& rig, const Scenario& s, const std::string& inject) {
    rig.reset(s);
    std::string what = std::string(s.label) + ", " + inject;
    long long before = ledger_sum(read_file(rig.board.ledger()));
    std::string log_path = rig.board.door_dir() + "/FENWOLD.LOG";
    size_t log_start = read_file(log_path).size();
    std::string out =
        rig.run_traced(s, {"-qq", "-y", "-o", rig.strace_log, "-e", "inject=" + inject});
    bool failed_held = false, first_held = false;
    std::string later = after_first_failure(read_file(rig.strace_log), &failed_held, &first_held);
    EXPECT_EQ(later, "") << what << ": written after the hold was lost";
    long long caller_change = rig.host_applies(1, what);
    std::string log = read_file(log_path).substr(log_start);
    bool said_failed = out.find("Nothing was transferred") != std::string::npos ||
                       out.find("Your credits stay in the bank") != std::string::npos;
    bool said_unknown = out.find("cannot be told") != std::string::npos;
    if (said_failed && !said_unknown) {
        EXPECT_EQ(caller_change, 0) << what << "\n" << printable(out);
    }
    // The first failure lost the hold: the log says so, or that the outcome is unknown.
    if (first_held && (said_failed || said_unknown)) {
        EXPECT_THAT(log, HasSubstr(said_unknown ? "outcome unknown" : "lost")) << what << "\n"
                                                                               << log;
    }
    // The journal as the door left it: settle shows a move it holds, and says nothing is pending
    // only when it holds none.
    std::string journal = read_file(rig.board.door_dir() + "/FENWOLD.JNL");
    std::string shown = settle_output(rig.board.door_dir());
    if (journal.size() >= 168 || said_unknown) {
        EXPECT_THAT(shown, Not(HasSubstr("Nothing is pending"))) << what << "\n" << shown;
    }
    long long paid_next = rig.next_call(what);
    paid_next += sysop_settles_what_waits(rig, caller_change, what);
    long long after = ledger_sum(read_file(rig.board.ledger()));
    EXPECT_EQ(after + caller_change + paid_next, before)
        << what << ": credits created (+) or lost (-)\n"
        << printable(out);
    EXPECT_EQ(read_file(rig.board.door_dir() + "/FENWOLD.JNL"), "") << what;
    for (const std::string& name : move_files(rig.board.node_dir(1)))
        std::remove((rig.board.node_dir(1) + name).c_str());
    return failed_held ? 1 : 0;
}

// Every call a move makes on the ledger or the journal (reads, writes, flushes, size changes,
// looks, locks), failed from its n-th time on, for every n, with ENOTCONN; the same at a few
// steps with EBADFD.
TEST_F(LostLock, AHoldLostAtAnyCallWritesNothingAfterAndLosesNoCredits) {
    const char* const CALLS[] = {"pread64",   "pwrite64", "fsync", "fdatasync",
                                 "ftruncate", "flock",    "statx"};
    std::vector<Job> jobs;
    Rig counting;
    counting.env = {"FENWOLD_SHARED_MOUNTS=1"};
    for (const Scenario& s : SCENARIOS) {
        std::map<std::string, int> counts = counting.count_calls(s);
        for (const char* call : CALLS)
            for (int n = 1; n <= counts[call]; n++) {
                std::string when = ":when=" + std::to_string(n) + "+";
                jobs.push_back({&s, std::string(call) + ":error=ENOTCONN" + when});
                if (n <= 3) jobs.push_back({&s, std::string(call) + ":error=EBADFD" + when});
            }
    }
    std::atomic<size_t> next{0};
    std::atomic<int> held_failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 6; w++)
        threads.emplace_back([&] {
            Rig rig;
            rig.env = {"FENWOLD_SHARED_MOUNTS=1"};
            for (size_t i; (i = next++) < jobs.size();) {
                held_failures += run_one(rig, *jobs[i].s, jobs[i].inject);
                if (::testing::Test::HasFailure()) next = jobs.size();
            }
        });
    for (std::thread& t : threads)
        t.join();
    printf("%zu runs, %d with the hold lost at a call on the ledger or the journal\n", jobs.size(),
           held_failures.load());
    EXPECT_GT(held_failures.load(), 0);
}

} // namespace

namespace {

// The rename returns long after the servers last confirmed the hold (it waited out a cut, say).
// Confirmed again after it, the move is done; refused then, the door cannot tell whether another
// door undid the move first: the caller and the log say so, a note beside the ledger tells
// settle, and the next door settles the journal from the node directory.
TEST_F(LostLock, ALateRenameIsDoneOnlyWhenTheHoldIsConfirmedAfterIt) {
    const Scenario& deposit = SCENARIOS[0];
    Rig rig;
    rig.env = {"FENWOLD_SHARED_MOUNTS=1"};
    // Which flock asks again after the rename: the one after the first renameat2.
    rig.reset(deposit);
    rig.run_traced(deposit, {"-qq", "-o", rig.strace_log, "-e", "trace=flock,renameat2"});
    int reproof = 0, flocks = 0;
    for (const std::string& line : lines_of(read_file(rig.strace_log))) {
        if (line.compare(0, 6, "flock(") == 0) flocks++;
        if (line.compare(0, 10, "renameat2(") == 0 && !reproof) reproof = flocks + 1;
    }
    ASSERT_GT(reproof, 0);
    for (bool refused : {false, true}) {
        rig.reset(deposit);
        std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e",
                                         "inject=renameat2:delay_exit=5500000"};
        if (refused) {
            args.push_back("-e");
            args.push_back("inject=flock:error=EBADFD:when=" + std::to_string(reproof));
        }
        long long before = ledger_sum(read_file(rig.board.ledger()));
        std::string out = rig.run_traced(deposit, args);
        std::string what = refused ? "refused after the rename" : "confirmed after the rename";
        long long caller_change = rig.host_applies(1, what);
        EXPECT_EQ(caller_change, -100) << what << ": the rename happened";
        std::string shown = settle_output(rig.board.door_dir());
        std::vector<std::string> notes;
        for (const std::string& line : lines_of(shown))
            if (line.find(".UNK: ") != std::string::npos) notes.push_back(line);
        if (refused) {
            EXPECT_THAT(out, HasSubstr("Whether the credits moved cannot be told"))
                << printable(out);
            EXPECT_THAT(out, Not(HasSubstr("Nothing was transferred")));
            EXPECT_THAT(read_file(rig.board.door_dir() + "/FENWOLD.LOG"),
                        HasSubstr("outcome unknown"));
            ASSERT_EQ(notes.size(), 1u) << shown;
            EXPECT_THAT(notes[0], HasSubstr("deposit of 100 credits by user #1 on node 1"));
            EXPECT_THAT(shown, Not(HasSubstr("Nothing is pending")));
        } else {
            EXPECT_THAT(out, Not(HasSubstr("cannot be told"))) << printable(out);
            EXPECT_EQ(notes.size(), 0u) << shown;
            EXPECT_EQ(read_file(rig.board.door_dir() + "/FENWOLD.JNL"), "");
        }
        long long paid_next = rig.next_call(what);
        paid_next += sysop_settles_what_waits(rig, caller_change, what);
        EXPECT_EQ(ledger_sum(read_file(rig.board.ledger())) + caller_change + paid_next, before)
            << what;
        EXPECT_EQ(read_file(rig.board.door_dir() + "/FENWOLD.JNL"), "") << what;
    }
}

} // namespace
