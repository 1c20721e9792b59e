// Two kills in a row: a credit move killed before each of its file calls, then the door that
// repairs it killed before each of its own, then a door run to its end.
//
// strace's record of a run gives its file calls; the move's are those from the ledger's open to
// its close that act on the door's own directories (its working directory and the node
// directories). strace kills the door with SIGKILL just before the n-th call of that name
// (inject=NAME:signal=SIGKILL:when=n). After every run the host does its part (MODUSER.DAT, which
// must hold a number, added to the caller and removed), and after the last the credits of the
// users plus those in the ledger are what they were and the journal is empty. A first kill that
// leaves the board as an earlier one did is not swept again.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "crash_model.h"
#include "move_rig.h"
#include "pty.h"

using moves::Scenario;

namespace {

// The calls that read or change a file, a directory or a lock.
const char* const FILE_CALLS =
    "openat,open,creat,read,write,pread64,pwrite64,close,fsync,fdatasync,ftruncate,rename,"
    "renameat,renameat2,link,linkat,unlink,unlinkat,flock,fstat,newfstatat,statx,lstat,"
    "getdents64,lseek";

struct KillPoint {
    std::string name;
    int n;
    std::string shown; // the call as the record shows it, inside the board
};

// The kill points of one run: its file calls while it holds the ledger, on the door's files.
std::vector<KillPoint> kill_points(const std::string& log, const std::vector<std::string>& dirs,
                                   const std::string& root) {
    std::vector<crash::Call> calls = crash::parse_record(log);
    std::map<std::string, int> counts;
    std::vector<KillPoint> points;
    bool held = false;
    int ledger_fd = -1;
    for (const crash::Call& c : calls) {
        int n = ++counts[c.name];
        bool on_board = false, on_ledger = false;
        std::string shown;
        for (const std::string& a : c.args) {
            int fd = 0;
            std::string path;
            if (!a.empty() && a[0] == '"') {
                path = crash::decode_string(a);
            } else if (!crash::decode_fd(a, &fd, &path)) {
                continue;
            }
            if (path.empty() || path.size() > 200) continue;
            for (const std::string& d : dirs)
                if (path.compare(0, d.size(), d) == 0 &&
                    (path.size() == d.size() || path[d.size()] == '/'))
                    on_board = true;
            if (path.size() >= 12 && path.compare(path.size() - 12, 12, "/FENWOLD.DAT") == 0)
                on_ledger = true;
            if (path == "FENWOLD.DAT") on_ledger = on_board = true;
            if (path.size() > root.size() && path.compare(0, root.size(), root) == 0)
                path = path.substr(root.size() + 1);
            shown += (shown.empty() ? "" : ", ") + path;
        }
        if (!held && on_ledger) held = true;
        if (held && on_board) points.push_back({c.name, n, c.name + "(" + shown + ")"});
        int fd = 0;
        std::string path;
        if (c.name == "openat" && on_ledger && ledger_fd < 0 && c.value >= 0 &&
            crash::decode_fd(c.result, &fd, &path))
            ledger_fd = fd;
        if (c.name == "close" && ledger_fd >= 0 && !c.args.empty() &&
            crash::decode_fd(c.args[0], &fd, &path) && fd == ledger_fd)
            break; // the ledger is let go: the move is over
    }
    return points;
}

std::vector<std::string> traced(const std::string& log) {
    return moves::strace_options(log, {"-f", "-y", "-e", std::string("trace=") + FILE_CALLS});
}

std::vector<std::string> killed(const KillPoint& k) {
    return moves::strace_options(
        "", {"-e", "inject=" + k.name + ":signal=SIGKILL:when=" + std::to_string(k.n)});
}

// The door's files as they are: names and contents, for telling two boards apart.
uint64_t board_hash(const moves::MoveBoard& mb) {
    crash::Board b(mb.owned_dirs(), mb.scratch + "/unused");
    std::string problem;
    crash::Disk d = b.read(&problem);
    // Ids come from reading order, so two reads of one state agree.
    return d.hash();
}

struct Sweep {
    const Scenario& s;
    std::mutex lock;
    std::vector<std::string> findings;
    std::set<std::pair<uint64_t, long long>> seen;
    std::atomic<size_t> runs{0};

    explicit Sweep(const Scenario& sc) : s(sc) {}

    void found(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        findings.push_back(what);
    }

    std::atomic<size_t> settled{0}; // runs the sysop settled

    // One run and the host's part after it; *node1 adds what the host applied on node 1.
    long long collect(moves::MoveBoard& mb, const std::string& what,
                      std::map<int, long long>* applied = nullptr) {
        long long paid = 0;
        std::string problem;
        if (!mb.host_collects(&paid, &problem, applied))
            found(what + ": the host cannot read " + problem);
        return paid;
    }

    // The first kill: returns what the host paid after it.
    long long first(moves::MoveBoard& mb, const KillPoint& k, long long* before,
                    std::map<int, long long>* node1) {
        mb.reset(s);
        *before = moves::ledger_sum(read_file(mb.board.ledger()));
        mb.run_move(s, killed(k));
        runs++;
        node1->clear();
        return collect(mb, "killed before " + k.shown, node1);
    }

    // A door to the end, and the count. What the doors leave pending the sysop settles with the
    // settle command, and a door runs again.
    void finish(moves::MoveBoard& mb, long long before, long long paid,
                std::map<int, long long> node1, const std::string& what) {
        moves::Run r = mb.run_next();
        runs++;
        paid += collect(mb, what + "; then a door to the end", &node1);
        std::string word, problem;
        if (!moves::sysop_settles(mb.board.door_dir(), node1, &word, &problem))
            found(what + ": " + problem);
        if (!word.empty()) {
            settled++;
            r = mb.run_next();
            runs++;
            paid += collect(mb, what + "; settled " + word + ", then a door to the end");
        }
        if (r.exit_code != 0)
            found(what + ": the last door ended with " + std::to_string(r.exit_code));
        long long after = moves::ledger_sum(read_file(mb.board.ledger()));
        long long delta = after + paid - before;
        if (delta != 0)
            found(what + ": " + (delta > 0 ? "created +" : "lost ") + std::to_string(delta) +
                  " (ledger " + std::to_string(after) + ", host paid " + std::to_string(paid) +
                  ")");
        std::string journal = read_file(mb.journal());
        if (!journal.empty())
            found(what + ": the journal holds " + std::to_string(journal.size()) +
                  " bytes after a door ran to its end");
    }
};

class DoubleKill : public ::testing::TestWithParam<size_t> {
  protected:
    void SetUp() override {
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        if (moves::SANITIZED)
            GTEST_SKIP() << "too slow under the sanitizers: three traced runs a pair of kills";
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

// The fault tests' moves, and a deposit that appends over a partial last record.
const Scenario SCENARIOS[] = {
    moves::DEPOSIT_TO_AN_EXISTING_RECORD,
    moves::DEPOSIT_TO_A_NEW_RECORD,
    {"deposit with no ledger yet",
     "Alice Smith",
     1,
     {},
     "Dcarol white\r100\r\r    ",
     false,
     {},
     ""},
    moves::WITHDRAWAL_BY_THE_OPTION_WORD,
    moves::WITHDRAWAL_AT_THE_MENU,
    {"deposit appending over a 1-byte tail",
     "Alice Smith",
     1,
     {},
     "Dcarol white\r100\r\r    ",
     true,
     moves::LEDGER,
     "\x07"},
};

// Runs fn(worker's board, i) for i in [0, n) on a few boards at once.
void on_workers(size_t n, const std::function<void(moves::MoveBoard&, size_t)>& fn) {
    constexpr int WORKERS = 6;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < WORKERS; w++)
        threads.emplace_back([&] {
            moves::MoveBoard mb;
            for (size_t i; (i = next++) < n;)
                fn(mb, i);
        });
    for (std::thread& t : threads)
        t.join();
}

TEST_P(DoubleKill, NothingIsCreatedOrLostAndTheJournalEndsEmpty) {
    const Scenario& s = SCENARIOS[GetParam()];
    Sweep sweep(s);
    std::vector<KillPoint> moves_points;
    {
        moves::MoveBoard mb;
        mb.reset(s);
        std::string log = mb.scratch + "/move.log";
        mb.run_move(s, traced(log));
        moves_points = kill_points(read_file(log), mb.owned_dirs(), mb.board.root());
    }
    ASSERT_FALSE(moves_points.empty()) << "no file calls of the move found";

    // Each first kill, and the repair's own kill points on the board it leaves.
    struct Repair {
        size_t first;
        KillPoint k;
    };
    std::vector<std::vector<KillPoint>> repair_points(moves_points.size());
    on_workers(moves_points.size(), [&](moves::MoveBoard& mb, size_t i) {
        const KillPoint& k = moves_points[i];
        long long before = 0;
        std::map<int, long long> node1;
        long long paid = sweep.first(mb, k, &before, &node1);
        uint64_t h = board_hash(mb);
        {
            std::lock_guard<std::mutex> g(sweep.lock);
            if (!sweep.seen.insert({h, paid}).second) return; // swept already
        }
        std::string log = mb.scratch + "/repair.log";
        mb.run_next(traced(log));
        sweep.runs++;
        std::string what = "killed before " + k.shown + "; the repair not killed";
        paid += sweep.collect(mb, what, &node1);
        repair_points[i] = kill_points(read_file(log), mb.owned_dirs(), mb.board.root());
        sweep.finish(mb, before, paid, node1, what);
    });
    std::vector<Repair> jobs;
    size_t distinct = 0;
    for (size_t i = 0; i < moves_points.size(); i++) {
        distinct += !repair_points[i].empty();
        for (const KillPoint& r : repair_points[i])
            jobs.push_back({i, r});
    }
    on_workers(jobs.size(), [&](moves::MoveBoard& mb, size_t j) {
        const KillPoint& k = moves_points[jobs[j].first];
        const KillPoint& r = jobs[j].k;
        long long before = 0;
        std::map<int, long long> node1;
        long long paid = sweep.first(mb, k, &before, &node1);
        mb.run_next(killed(r));
        sweep.runs++;
        std::string what = "killed before " + k.shown + ", its repair killed before " + r.shown;
        paid += sweep.collect(mb, what, &node1);
        sweep.finish(mb, before, paid, node1, what);
    });
    printf("%s: the move killed before each of %zu file calls (%zu boards left that differ), its "
           "repair before each of its own: %zu pairs of kills, %zu door runs, %zu settled by "
           "fenwold-admin settle; %zu findings\n",
           s.label, moves_points.size(), distinct, jobs.size(), sweep.runs.load(),
           sweep.settled.load(), sweep.findings.size());
    std::string shown;
    for (size_t i = 0; i < sweep.findings.size() && i < 15; i++)
        shown += sweep.findings[i] + "\n";
    EXPECT_TRUE(sweep.findings.empty()) << shown;
}

INSTANTIATE_TEST_SUITE_P(Moves, DoubleKill, ::testing::Range<size_t>(0, std::size(SCENARIOS)),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                             return moves::test_name(SCENARIOS[p.param].label);
                         });

} // namespace
