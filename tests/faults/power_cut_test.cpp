// Power cuts: every state the disk may hold after the power goes at any point of a credit move,
// and of the repair by the next door, and what the host and the next call make of it.
//
// strace records the file calls of each move; a model of the disk (crash_model.h) replays them
// over a snapshot of the board and gives, at each point, every state a power cut may leave: each
// file's and each directory's unflushed changes kept up to any prefix, each independently of the
// others. Each state is put on the board (with the inodes its files had, so a door that tells a
// file by its identity sees the same file), the host does its part (MODUSER.DAT, which must hold
// a number, added to the caller and removed), and the next call (BOB SMITH's withdrawal on node 2)
// runs under strace too: its record gives the states of a power cut during the repair, each of
// which gets the host's part and one more call. After every state the credits of the users plus
// those in the ledger are what they were.
//
// The states of a point are capped (crash::Model::crash_states), and states already tried in a
// scenario (the same files with the same contents, and the host having paid the same) are not
// tried again: most points leave what an earlier one left.
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

#include "app.h"
#include "crash_model.h"
#include "move_rig.h"
#include "pty.h"

using moves::Scenario;

namespace {

constexpr size_t STATES_PER_POINT = 4096;

std::vector<std::string> recording(const std::string& log, std::vector<std::string> extra = {}) {
    std::vector<std::string> o = {
        "-f",          "-y",  "-e",
        "abbrev=none", "-xx", "-s",
        "65536",       "-e",  std::string("trace=") + crash::TRACED_CALLS};
    o.insert(o.end(), extra.begin(), extra.end());
    return moves::strace_options(log, o);
}

// A call as a finding names it: its name and the files it acts on, inside the board.
std::string brief(const crash::Call& c, const std::string& root) {
    std::string s = c.name + "(";
    bool first = true;
    for (const std::string& a : c.args) {
        std::string shown;
        int fd = 0;
        if (!a.empty() && a[0] == '"') {
            shown = crash::decode_string(a);
        } else if (crash::decode_fd(a, &fd, &shown) && !shown.empty()) {
        } else {
            continue;
        }
        if (shown.size() > 48) continue; // data, not a path
        if (shown.size() > root.size() && shown.compare(0, root.size(), root) == 0)
            shown = shown.substr(root.size() + 1);
        s += (first ? "" : ", ") + shown;
        first = false;
    }
    return s + ")" + (c.injected ? " (injected)" : "");
}

struct State {
    crash::Disk disk;
    long long paid; // what the host had added to its users before the power went
    std::string point;
    std::map<int, long long> applied; // what the host applied, by move number
};

struct Finding {
    std::string point, verdict, state;
    bool created_or_lost;
};

// One scenario's board, its records and the states they give.
struct CrashRig {
    moves::MoveBoard mb;
    crash::Board cb{mb.owned_dirs(), mb.board.root() + "/kept"};
    long long before = 0;
    std::set<std::pair<uint64_t, long long>> seen;
    std::vector<State> in_move, in_repair;
    std::vector<Finding> findings;
    size_t most_per_point = 0;
    size_t capped_points = 0;
    int injected = 0; // calls strace made not happen, in the records followed
    std::string log = mb.scratch + "/calls.log";
    crash::Model::Keep keep = crash::Model::Keep::WHOLE;
    size_t settled = 0; // states whose next door left a move to the sysop, settled by settle

    explicit CrashRig(crash::Model::Keep k = crash::Model::Keep::WHOLE) : keep(k) {}

    // Replays the record of one run; each new state a power cut may leave goes to out.
    void follow(crash::Model& m, long long paid, const std::map<int, long long>& node1,
                const std::string& run, std::vector<State>* out) {
        std::vector<crash::Call> calls = crash::parse_record(read_file(log));
        EXPECT_FALSE(calls.empty()) << run << ": nothing recorded";
        auto take = [&](const std::string& point) {
            uint64_t total = 0;
            std::vector<crash::Disk> states = m.crash_states(STATES_PER_POINT, &total, keep);
            most_per_point = std::max<size_t>(most_per_point, total);
            if (total > STATES_PER_POINT) capped_points++;
            for (crash::Disk& d : states)
                if (seen.insert({d.hash(), paid}).second)
                    out->push_back({std::move(d), paid, run + ", power cut " + point, node1});
        };
        take("before its first call");
        for (size_t i = 0; i < calls.size(); i++) {
            std::string problem;
            injected += calls[i].injected;
            if (!m.apply(calls[i], &problem)) {
                ADD_FAILURE() << run << ": the model cannot follow " << problem;
                return;
            }
            take("after call " + std::to_string(i + 1) + " " + brief(calls[i], mb.board.root()));
        }
    }

    // After a recorded run: the board must be what the model says.
    void adopt(crash::Model& m, const std::string& run) {
        cb.next_id = m.next_id();
        std::string problem;
        EXPECT_TRUE(cb.adopt(m.now(), &problem)) << run << ": the model lost track: " << problem;
    }

    // The host's part on the real board and in the model.
    long long host_part(crash::Model* m, const std::string& what, std::map<int, long long>* node1) {
        long long paid = 0;
        std::string problem;
        EXPECT_TRUE(mb.host_collects(&paid, &problem, node1)) << what << ": " << problem;
        if (m)
            for (const std::string& d : mb.owned_dirs())
                m->host_removes(d, "MODUSER.DAT");
        return paid;
    }

    // Records the scenario's move (runs of it, with these strace additions each) and keeps the
    // states of a power cut during them.
    void record_moves(const Scenario& s, const std::vector<std::vector<std::string>>& runs) {
        mb.reset(s);
        before = moves::ledger_sum(read_file(mb.board.ledger()));
        std::string problem;
        crash::Disk snapshot = cb.read(&problem);
        ASSERT_EQ(problem, "");
        crash::Model m(snapshot, mb.owned_dirs(), mb.board.door_dir(), cb.next_id);
        long long paid = 0;
        std::map<int, long long> node1;
        for (size_t r = 0; r < runs.size(); r++) {
            std::string run =
                std::string(s.label) + (runs.size() > 1 ? ", move " + std::to_string(r + 1) : "");
            mb.run_move(s, recording(log, runs[r]));
            follow(m, paid, node1, run, &in_move);
            adopt(m, run);
            paid += host_part(&m, run, &node1);
        }
    }

    // Puts one state on the board, does the host's part and the next call (recorded when
    // repairs is given), and counts.
    void check(const State& st, std::vector<State>* repairs) {
        std::string problem;
        if (!cb.materialise(st.disk, &problem)) {
            ADD_FAILURE() << st.point << ": " << problem;
            return;
        }
        long long paid = st.paid;
        std::map<int, long long> node1 = st.applied;
        auto unreadable = [&](const std::string& when) {
            findings.push_back({st.point, when + " " + problem, st.disk.describe(), false});
            problem.clear();
        };
        if (!mb.host_collects(&paid, &problem, &node1)) unreadable("the host cannot read");
        if (repairs) {
            crash::Disk snapshot = cb.read(&problem);
            EXPECT_EQ(problem, "");
            crash::Model m(snapshot, mb.owned_dirs(), mb.board.door_dir(), cb.next_id);
            mb.run_next(recording(log));
            follow(m, paid, node1, st.point + "; then the next door", repairs);
            adopt(m, st.point);
        } else {
            mb.run_next();
        }
        if (!mb.host_collects(&paid, &problem, &node1))
            unreadable("after the next call, the host cannot read");
        // A move the next door left to the sysop: settled by the settle command alone, with the
        // host's record where the files cannot tell; then the board's next call again.
        std::string word, why;
        if (!moves::sysop_settles(mb.board.door_dir(), node1, &word, &why)) {
            findings.push_back(
                {st.point, "no settle word settles it: " + why, st.disk.describe(), true});
        } else if (!word.empty()) {
            settled++;
            mb.run_next();
            if (!mb.host_collects(&paid, &problem, &node1))
                unreadable("after the settled call, the host cannot read");
            std::string again;
            if (!read_file(mb.journal()).empty() ||
                !moves::sysop_settles(mb.board.door_dir(), node1, &again, &why) || !again.empty())
                findings.push_back({st.point, "still pending after settle " + word + " " + again,
                                    st.disk.describe(), true});
        }
        long long after = moves::ledger_sum(read_file(mb.board.ledger()));
        long long delta = after + paid - before;
        if (delta != 0)
            findings.push_back({st.point,
                                (delta > 0 ? "created +" : "lost ") + std::to_string(delta) +
                                    " (ledger " + std::to_string(after) + ", host paid " +
                                    std::to_string(paid) + ")",
                                st.disk.describe(), true});
    }

    // Every state of the move, then (when repairs is set) every state of their repairs.
    void check_all(bool repairs) {
        for (const State& st : in_move)
            check(st, repairs ? &in_repair : nullptr);
        for (const State& st : in_repair)
            check(st, nullptr);
    }

    // The findings by point and verdict, each with the first state that shows it.
    std::string report(size_t shown = 12) const {
        std::vector<std::string> order;
        std::map<std::string, std::pair<size_t, std::string>> groups;
        for (const Finding& f : findings) {
            std::string key = f.point + ": " + f.verdict;
            if (groups.count(key) == 0) order.push_back(key);
            auto& g = groups[key];
            if (g.first++ == 0) g.second = f.state;
        }
        std::string s;
        for (size_t i = 0; i < order.size() && i < shown; i++) {
            const auto& g = groups.at(order[i]);
            s += order[i] + " (" + std::to_string(g.first) + " state" + (g.first > 1 ? "s" : "") +
                 "), as in\n" + g.second + "\n";
        }
        if (order.size() > shown)
            s += "... and " + std::to_string(order.size() - shown) + " more points\n";
        return s;
    }
};

class PowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        if (moves::SANITIZED)
            GTEST_SKIP() << "too slow under the sanitizers: a door run for every state";
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

const std::vector<moves::Rec> NOTHING_FOR_BOB = {{2, "Bob Jones", 0}, {5, "BOB SMITH", 7}};

const Scenario& DEPOSIT = moves::DEPOSIT_TO_AN_EXISTING_RECORD;

const Scenario CASES[] = {
    DEPOSIT,
    moves::DEPOSIT_TO_A_NEW_RECORD,
    {"deposit creating the ledger",
     "Alice Smith",
     1,
     {},
     "Dcarol white\r100\r\r    ",
     false,
     {},
     ""},
    moves::WITHDRAWAL_BY_THE_OPTION_WORD,
    moves::WITHDRAWAL_AT_THE_MENU,
    {"withdrawal of nothing", "Bob Jones", 2, {"withdraw"}, "    ", true, NOTHING_FOR_BOB, ""},
    {"withdrawal of nothing beside a stray change",
     "Bob Jones",
     2,
     {"withdraw"},
     "    ",
     true,
     NOTHING_FOR_BOB,
     "",
     true},
};

class PowerCutIn : public PowerCut, public ::testing::WithParamInterface<size_t> {};

TEST_P(PowerCutIn, NoStateCreatesOrLosesCredits) {
    const Scenario& s = CASES[GetParam()];
    CrashRig rig;
    rig.record_moves(s, {{}});
    if (HasFatalFailure()) return;
    rig.check_all(true);
    printf("%s: %zu states after a power cut in the move, %zu in the repair (at most %zu at one "
           "point, %zu points capped at %zu); %zu create or lose credits or leave an unreadable "
           "MODUSER.DAT; %zu left to the sysop, settled by fenwold-admin settle\n",
           s.label, rig.in_move.size(), rig.in_repair.size(), rig.most_per_point, rig.capped_points,
           STATES_PER_POINT, rig.findings.size(), rig.settled);
    EXPECT_TRUE(rig.findings.empty()) << rig.report();
}

INSTANTIATE_TEST_SUITE_P(Moves, PowerCutIn, ::testing::Range<size_t>(0, std::size(CASES)),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return moves::test_name(CASES[p.param].label);
                         });

// The same replay on file systems that keep a write's new size without its bytes (zero), or
// keep a write cut short (torn).
class PowerCutKept : public PowerCut,
                     public ::testing::WithParamInterface<std::tuple<crash::Model::Keep, size_t>> {
};

TEST_P(PowerCutKept, NoStateCreatesOrLosesCreditsAndSettleEndsEveryWait) {
    auto [keep, index] = GetParam();
    const Scenario& s = CASES[index];
    const char* model = keep == crash::Model::Keep::ZERO ? "zero" : "torn";
    CrashRig rig(keep);
    rig.record_moves(s, {{}});
    if (HasFatalFailure()) return;
    rig.check_all(true);
    printf("%s model, %s: %zu states after a power cut in the move, %zu in the repair (at most "
           "%zu at one point, %zu points capped at %zu); %zu create or lose credits or leave an "
           "unreadable MODUSER.DAT; %zu left to the sysop, settled by fenwold-admin settle\n",
           model, s.label, rig.in_move.size(), rig.in_repair.size(), rig.most_per_point,
           rig.capped_points, STATES_PER_POINT, rig.findings.size(), rig.settled);
    EXPECT_TRUE(rig.findings.empty()) << rig.report();
}

INSTANTIATE_TEST_SUITE_P(
    Moves, PowerCutKept,
    ::testing::Combine(::testing::Values(crash::Model::Keep::ZERO, crash::Model::Keep::TORN),
                       ::testing::Range<size_t>(0, std::size(CASES))),
    [](const ::testing::TestParamInfo<std::tuple<crash::Model::Keep, size_t>>& p) {
        return std::string(std::get<0>(p.param) == crash::Model::Keep::ZERO ? "Zero" : "Torn") +
               moves::test_name(CASES[std::get<1>(p.param)].label);
    });

std::vector<crash::Call> baseline(CrashRig& rig, const Scenario& s) {
    rig.mb.reset(s);
    rig.mb.run_move(s, recording(rig.log));
    return crash::parse_record(read_file(rig.log));
}

// Deposit A's last flush of the journal fails (the disk reports EIO); the host charges the caller;
// deposit B on the same node follows. A power cut anywhere in A or B, and in the repair after it.
TEST_F(PowerCut, AFailedJournalFlushThenASecondMoveOnTheNode) {
    CrashRig rig;
    std::vector<crash::Call> calls = baseline(rig, DEPOSIT);
    // The journal's last flush, by fsync or fdatasync, as strace counts it.
    std::string call;
    int n = 0;
    std::map<std::string, int> counts;
    for (const crash::Call& c : calls) {
        if (c.name != "fsync" && c.name != "fdatasync") continue;
        int k = ++counts[c.name];
        int fd = 0;
        std::string path;
        if (crash::decode_fd(c.args.empty() ? "" : c.args[0], &fd, &path) && path.size() > 12 &&
            path.compare(path.size() - 12, 12, "/FENWOLD.JNL") == 0) {
            call = c.name;
            n = k;
        }
    }
    ASSERT_GT(n, 0) << "the deposit never flushes FENWOLD.JNL";
    std::string inject = "inject=" + call + ":error=EIO:when=" + std::to_string(n);
    rig.record_moves(DEPOSIT, {{"-e", inject}, {}});
    if (HasFatalFailure()) return;
    rig.check_all(true);
    printf("%s: %zu states after a power cut in the two moves, %zu in the repair; %zu create or "
           "lose credits or leave an unreadable MODUSER.DAT\n",
           inject.c_str(), rig.in_move.size(), rig.in_repair.size(), rig.findings.size());
    EXPECT_TRUE(rig.findings.empty()) << rig.report();
}

// The checker can fail: the same deposit, recorded with one flush made to do nothing (strace
// skips the call and reports success, as a build without it would go on), must show a state that
// creates or loses credits. Each flush of the move is left out in turn and what the checker makes
// of it printed; leaving out the journal's first one must be caught.
TEST_F(PowerCut, TheCheckerFlagsAMoveWithAFlushLeftOut) {
    CrashRig probe;
    std::vector<crash::Call> calls = baseline(probe, DEPOSIT);
    std::map<std::string, int> counts;
    bool journal_seen = false, journal_caught = false;
    for (const crash::Call& c : calls) {
        if (c.name != "fsync" && c.name != "fdatasync") continue;
        int n = ++counts[c.name];
        int fd = 0;
        std::string path;
        bool journal = !journal_seen && !c.args.empty() &&
                       crash::decode_fd(c.args[0], &fd, &path) && path.size() > 12 &&
                       path.compare(path.size() - 12, 12, "/FENWOLD.JNL") == 0;
        journal_seen = journal_seen || journal;
        CrashRig rig;
        rig.record_moves(DEPOSIT,
                         {{"-e", "inject=" + c.name + ":retval=0:when=" + std::to_string(n)}});
        if (HasFatalFailure()) return;
        EXPECT_EQ(rig.injected, 1) << c.name << " " << n << ": strace skipped no call";
        rig.check_all(false);
        size_t bad = 0;
        for (const Finding& f : rig.findings)
            bad += f.created_or_lost;
        printf("without %s %d, %s: %zu of %zu states create or lose credits\n", c.name.c_str(), n,
               brief(c, probe.mb.board.root()).c_str(), bad, rig.in_move.size());
        if (journal) {
            journal_caught = bad > 0;
            EXPECT_GT(bad, 0u) << "a deposit whose journal is not flushed passed the checker\n"
                               << rig.report(3);
        }
    }
    EXPECT_TRUE(journal_seen) << "the deposit never flushes FENWOLD.JNL";
    EXPECT_TRUE(journal_caught);
}

} // namespace
