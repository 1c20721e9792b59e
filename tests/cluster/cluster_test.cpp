// A board on several machines: its directories on one GlusterFS volume, mounted twice on this
// machine with the client's default options, as two machines would mount it. Odd nodes run
// through one mount and even nodes through the other; the host stand-in's part for each node
// (its drop file, its node record, applying its MODUSER.DAT) goes through that node's own mount,
// as it would on its own machine. Every check reads the shared files fresh, under a deny-write
// hold.
//
// The test starts glusterd when none runs, makes a volume on a brick in a temporary directory
// with the options a board needs (docs/gluster-volume-options; FENWOLD_CLUSTER_VOLUME=defaults
// leaves every volume option at its default, to see what the door does there), mounts it twice
// (FENWOLD_CLUSTER_MOUNT_OPTIONS: options for both mounts; by default there are none),
// and tears all of that down at the end: it ends only the glusterd it started, by its process id.
// Without root, /dev/fuse or the GlusterFS programs it prints one line saying why and passes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <netdb.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "host_board.h"
#include "platform.h"
#include "pty.h"
#include "support.h"

using namespace dkit;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr long FUSE_MAGIC = 0x65735546;
constexpr int NODES = 8;
constexpr int START_CREDITS = 1000;
// The door takes node paths of at most this many bytes.
constexpr size_t NODE_PATH_LIMIT = 44;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Runs a program (looked up in PATH) to its end; its exit code, -1 when it did not end in time.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr,
                int timeout_ms = 60000) {
    PtyProcess p;
    PtyOptions o;
    o.program = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    o.use_pty = false;
    if (!p.start(o)) return -1;
    p.close_input();
    bool ended = p.wait_exit(timeout_ms);
    if (output) *output = p.out + p.err;
    return ended ? p.exit_code() : -1;
}

std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const std::string& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

bool fuse_mounted(const std::string& dir) {
    struct statfs sf;
    return statfs(dir.c_str(), &sf) == 0 && (long)sf.f_type == FUSE_MAGIC;
}

// The volume, its brick and its two mounts, made once for all the tests.
struct Cluster {
    std::string base; // temporary directory holding the brick and both mount points
    std::string host; // this machine's name, as the volume's server
    std::string volume;
    std::string brick;
    std::string mounts[2];
    bool volume_options_default = false;
    std::string mount_options; // "" is the client's defaults
    pid_t glusterd = 0;        // the glusterd this test started, 0 when one already ran
    bool created = false, mounted[2] = {false, false};
    std::string failure; // why the cluster could not be set up
};

Cluster cluster;

bool gluster(const std::vector<std::string>& words, std::string* out = nullptr) {
    std::vector<std::string> argv = {"gluster", "--mode=script"};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string text;
    int code = run_command(argv, &text);
    if (out) *out = text;
    if (code != 0) cluster.failure = "gluster " + joined(words) + ": " + text;
    return code == 0;
}

bool glusterd_answers() {
    std::string out;
    return run_command({"gluster", "--mode=script", "volume", "list"}, &out, 20000) == 0;
}

pid_t read_pid(const std::string& path) {
    return static_cast<pid_t>(atol(read_file(path).c_str()));
}

bool is_glusterd(pid_t pid) {
    return pid > 0 && read_file("/proc/" + std::to_string(pid) + "/comm") == "glusterd\n";
}

bool set_up_cluster() {
    Cluster& c = cluster;
    char tmpl[] = "/tmp/fwc-XXXXXX";
    if (!mkdtemp(tmpl)) {
        c.failure = "mkdtemp failed";
        return false;
    }
    c.base = tmpl;
    c.brick = c.base + "/brick";
    c.mounts[0] = c.base + "/a";
    c.mounts[1] = c.base + "/b";
    make_dirs(c.brick);
    make_dirs(c.mounts[0]);
    make_dirs(c.mounts[1]);
    c.volume = "fwc" + std::to_string(getpid());
    const char* kind = getenv("FENWOLD_CLUSTER_VOLUME");
    c.volume_options_default = kind && strcmp(kind, "defaults") == 0;
    if (const char* o = getenv("FENWOLD_CLUSTER_MOUNT_OPTIONS")) c.mount_options = o;

    if (!glusterd_answers()) {
        std::string pidfile = c.base + "/glusterd.pid", out;
        if (run_command({"glusterd", "-p", pidfile}, &out) != 0) {
            c.failure = "glusterd did not start: " + out;
            return false;
        }
        for (int waited = 0; waited < 30000 && !is_glusterd(read_pid(pidfile)); waited += 100)
            sleep_ms(100);
        c.glusterd = read_pid(pidfile);
        if (!is_glusterd(c.glusterd)) {
            c.glusterd = 0;
            c.failure = "glusterd wrote no process id";
            return false;
        }
        bool up = false;
        for (int waited = 0; waited < 30000 && !(up = glusterd_answers()); waited += 200)
            sleep_ms(200);
        if (!up) {
            c.failure = "glusterd does not answer";
            return false;
        }
    }
    // "force": the brick is a plain directory on the root file system, as a test's is.
    if (!gluster({"volume", "create", c.volume, c.host + ":" + c.brick, "force"})) return false;
    c.created = true;
    // The options the README requires, from the one list it shows them from.
    if (!c.volume_options_default) {
        std::string list =
            read_file(std::string(FENWOLD_SOURCE_DIR) + "/docs/gluster-volume-options");
        for (const std::string& line : lines_of(list)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> argv = {"volume", "set", c.volume};
            size_t at = 0;
            while (at < line.size()) {
                size_t end = line.find(' ', at);
                if (end == std::string::npos) end = line.size();
                if (end > at) argv.push_back(line.substr(at, end - at));
                at = end + 1;
            }
            if (!gluster(argv)) return false;
        }
    }
    if (!gluster({"volume", "start", c.volume})) return false;
    for (int m = 0; m < 2; m++) {
        std::string out;
        std::vector<std::string> argv = {"mount", "-t", "glusterfs"};
        if (!c.mount_options.empty()) {
            argv.push_back("-o");
            argv.push_back(c.mount_options);
        }
        argv.push_back(c.host + ":/" + c.volume);
        argv.push_back(c.mounts[m]);
        int code = run_command(argv, &out);
        c.mounted[m] = fuse_mounted(c.mounts[m]);
        if (code != 0 || !c.mounted[m]) {
            c.failure = "mount " + c.mounts[m] + ": " + out;
            return false;
        }
    }
    return true;
}

void tear_down_cluster() {
    Cluster& c = cluster;
    for (int m = 0; m < 2; m++) {
        if (!fuse_mounted(c.mounts[m])) continue;
        for (int attempt = 0; attempt < 20 && fuse_mounted(c.mounts[m]); attempt++) {
            if (run_command({"umount", c.mounts[m]}) != 0) sleep_ms(250);
        }
        if (fuse_mounted(c.mounts[m])) run_command({"umount", "-l", c.mounts[m]});
    }
    if (c.created) {
        std::string out;
        gluster({"volume", "stop", c.volume, "force"}, &out);
        gluster({"volume", "delete", c.volume}, &out);
    }
    if (c.glusterd && is_glusterd(c.glusterd)) {
        kill(c.glusterd, SIGTERM);
        for (int waited = 0; waited < 15000 && is_glusterd(c.glusterd); waited += 100)
            sleep_ms(100);
    }
    // Only once nothing is mounted under it is the directory removed.
    if (!c.base.empty() && !fuse_mounted(c.mounts[0]) && !fuse_mounted(c.mounts[1])) {
        std::error_code ec;
        std::filesystem::remove_all(c.base, ec);
    }
}

class ClusterEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        bool ok = set_up_cluster();
        std::string options = cluster.mount_options.empty() ? "the client's default mount options"
                                                            : "-o " + cluster.mount_options;
        printf("GlusterFS volume %s (%s volume options), brick %s, mounted at %s and %s with "
               "%s%s\n",
               cluster.volume.c_str(),
               cluster.volume_options_default ? "default" : "docs/gluster-volume-options",
               cluster.brick.c_str(), cluster.mounts[0].c_str(), cluster.mounts[1].c_str(),
               options.c_str(), cluster.glusterd ? " (glusterd started for the test)" : "");
        fflush(stdout);
        if (!ok) ADD_FAILURE() << "the cluster could not be set up: " << cluster.failure;
    }
    void TearDown() override { tear_down_cluster(); }
};

// ---------------------------------------------------------------------------------------------
// A board on the volume, and its nodes' calls.

const char* const USER_NAMES[] = {
    "Ann Archer", "Ben Brook", "Cal Crane", "Dee Dale", "Eve Elm",   "Fay Ford", "Gus Gray",
    "Hal Hill",   "Ivy Irons", "Jon Judd",  "Kit Kerr", "Lou Lane",  "Max Moor", "Ned Nash",
    "Oli Oak",    "Pam Pike",  "Quin Quay", "Ray Rush", "Sue Stone", "Tom Tate",
};
constexpr int USERS = sizeof USER_NAMES / sizeof USER_NAMES[0];

// Which mount a node's machine uses: odd nodes the first, even nodes the second.
int mount_of(int node) {
    return (node - 1) % 2;
}

struct ClusterBoard {
    std::string name;
    std::string at(int mount) const { return cluster.mounts[mount] + "/" + name; }
    std::string of_node(int node) const { return at(mount_of(node)); }
    // Read through the first mount, fresh.
    long long sum() const {
        long long s = 0;
        for (const auto& [number, c] : host_credits(at(0)))
            s += c;
        size_t length = 0;
        s += ledger_credits(at(0) + "/door/FENWOLD.DAT", &length);
        EXPECT_EQ(length % BANK_RECORD_SIZE, 0u) << "the ledger holds a partial record";
        return s;
    }
};

bool make_board(ClusterBoard& b, const std::string& name, int users) {
    b.name = name;
    std::string root = b.at(0);
    if (host_tool({"create", root, "--nodes", std::to_string(NODES), "--name", "Cluster Board"}) !=
        0)
        return false;
    for (int i = 0; i < users; i++)
        if (host_tool({"adduser", root, USER_NAMES[i], "--credits", std::to_string(START_CREDITS),
                       "--term", "plain", "--rows", "127"}) != 0)
            return false;
    for (int node = 1; node <= NODES; node++) {
        std::string node_dir = b.of_node(node) + "/node" + std::to_string(node) + "/";
        EXPECT_LE(node_dir.size(), NODE_PATH_LIMIT) << node_dir;
    }
    return true;
}

enum class Action { TRANSFER, WITHDRAW };

struct Call {
    int node = 0, user = 0;
    Action action = Action::TRANSFER;
    int recipient = 0, amount = 0;
    bool withdraw_mode = false; // the option word rather than the menu
    std::string keys;
    int signal = 0;
    double signal_at_ms = 0;
    bool signal_done = false, signalled = false;
    pid_t door = 0;
    Clock::time_point door_seen;
    std::string program = FENWOLD_DOOR; // what the stand-in starts as the door
    std::unique_ptr<PtyProcess> host;
};

// The stand-in runs the door for one call on the node's own mount.
bool start_call(const ClusterBoard& b, Call& c) {
    PtyOptions o;
    o.program = FENWOLD_HOST_TOOL;
    o.args = {"run",    b.of_node(c.node),      "--node", std::to_string(c.node),
              "--user", std::to_string(c.user), "--door", c.program};
    if (c.withdraw_mode) {
        o.args.push_back("--");
        o.args.push_back("withdraw");
    }
    c.host = std::make_unique<PtyProcess>();
    return c.host->start(o);
}

void transfer_keys(Call& c) {
    c.keys = "D" + std::to_string(c.recipient) + "\r" + std::to_string(c.amount) + "\r\r ";
    c.keys += "   "; // a paging pause on the way takes one
}

void withdraw_keys(Call& c) {
    c.keys = c.withdraw_mode ? " " : "W ";
    c.keys += "   ";
}

// Types every call's keys, at once or one key every 20 ms, and sends each planned signal to its
// door at its moment; then waits for every call to end. false on a call that did not end.
bool drive(std::vector<Call>& calls, bool slowly) {
    if (!slowly) {
        for (Call& c : calls)
            c.host->send(c.keys);
    } else {
        std::vector<size_t> sent(calls.size(), 0);
        auto began = Clock::now();
        bool busy = true;
        while (busy && ms_since(began) < 30000) {
            busy = false;
            for (size_t i = 0; i < calls.size(); i++) {
                Call& c = calls[i];
                c.host->pump(0);
                if (sent[i] < c.keys.size() && ms_since(began) >= 20.0 * (double)sent[i]) {
                    c.host->send(c.keys.substr(sent[i], 1));
                    sent[i]++;
                }
                if (sent[i] < c.keys.size()) busy = true;
                if (!c.signal || c.signal_done) continue;
                busy = true;
                if (c.door == 0) {
                    c.door = door_of(c.host->pid);
                    if (c.door)
                        c.door_seen = Clock::now();
                    else if (c.host->line_ended || ms_since(began) > 15000)
                        c.signal_done = true; // over before it was seen: no signal
                }
                if (c.door && ms_since(c.door_seen) >= c.signal_at_ms) {
                    // Only while it is still the stand-in's child: its number is not reused then.
                    if (door_of(c.host->pid) == c.door && kill(c.door, c.signal) == 0)
                        c.signalled = true;
                    c.signal_done = true;
                }
            }
            sleep_ms(2);
        }
    }
    bool all = true;
    for (Call& c : calls) {
        bool ended = c.host->wait_exit(60000);
        EXPECT_TRUE(ended) << "node " << c.node;
        all = all && ended;
        int code = c.host->exit_code();
        // A door that the signal reached before its handlers were in place dies of it, and the
        // stand-in passes that on as 128 + the signal; it had changed nothing yet.
        bool killed_early = c.signalled && (code == 128 + SIGHUP || code == 128 + SIGTERM);
        EXPECT_TRUE(code == 0 || killed_early) << "node " << c.node << " exit " << code << ":\n"
                                               << printable(c.host->out) << c.host->err;
    }
    return all;
}

struct Figures {
    int rounds = 0, doors[2] = {0, 0}, signalled = 0;
    int transfers = 0, transfers_completed = 0, withdrawals = 0, withdrawals_paid = 0;
    long long moved = 0, withdrawn = 0, created_or_lost = 0;

    void count(const std::vector<Call>& calls) {
        rounds++;
        for (const Call& c : calls) {
            doors[mount_of(c.node)]++;
            if (c.signalled) signalled++;
        }
    }
    void print(const char* title) const {
        printf("%s: %d rounds, doors run through %s: %d, through %s: %d\n"
               "  transfers attempted %d, completed %d (%lld credits)\n"
               "  withdrawals %d, paying %d (%lld credits); doors signalled %d\n"
               "  credits created or lost: %lld\n",
               title, rounds, cluster.mounts[0].c_str(), doors[0], cluster.mounts[1].c_str(),
               doors[1], transfers, transfers_completed, moved, withdrawals, withdrawals_paid,
               withdrawn, signalled, created_or_lost);
        fflush(stdout);
    }
};

class OnCluster : public ::testing::Test {
  protected:
    std::mt19937 rng{20261224};
    void SetUp() override {
        ASSERT_TRUE(cluster.mounted[0] && cluster.mounted[1]) << cluster.failure;
        if (const char* s = getenv("FENWOLD_LOAD_SEED")) rng.seed((unsigned)atol(s));
    }
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

// ---------------------------------------------------------------------------------------------

// The platform layer alone, the two mounts taking turns faster than the client's attribute
// cache expires: each turn takes the file deny-all, reads its size and last record, appends the
// next number and lets it go; then the same with a counter under a record lock on one open
// description per mount, read between turns without the lock as a node looks at a mark.
TEST_F(OnCluster, EachLockOnOneMountSeesWhatTheOtherWroteUnderItsLock) {
    const std::string name = "/turns.dat";
    const int TURNS = 200;
    int refused = 0;
    for (int turn = 0; turn < TURNS; turn++) {
        std::string path = cluster.mounts[turn % 2] + name;
        PlatError error = PLAT_OK;
        PlatFile f;
        // The other mount's release is answered before its close returns; a refusal here would
        // be a release that has not reached the server yet. The door retries, so does this.
        for (int attempt = 0; attempt < 200 && !f.is_open(); attempt++) {
            f = PlatFile(plat_open(path.c_str(), O_RDWR | O_CREAT, PLAT_DENY_ALL, &error));
            if (!f.is_open() && error == PLAT_ACCESS_DENIED) {
                refused++;
                sleep_ms(10);
            }
        }
        ASSERT_TRUE(f.is_open()) << "turn " << turn << " error " << error;
        ASSERT_TRUE(plat_on_shared_mount(f.fd));
        int32_t size = plat_file_size(f.fd);
        ASSERT_EQ(size, 4 * turn) << "turn " << turn << ": a stale size";
        uint32_t last = 0;
        if (turn > 0) {
            ASSERT_EQ(plat_read_at(f.fd, size - 4, &last, 4), 4u);
        }
        ASSERT_EQ(last, (uint32_t)turn) << "turn " << turn << ": stale bytes";
        uint32_t next = (uint32_t)turn + 1;
        ASSERT_EQ(plat_write_at(f.fd, size, &next, 4), 4u);
        ASSERT_TRUE(f.close());
    }

    const std::string records = "/records.dat";
    write_file(cluster.mounts[0] + records, std::string(64, '\0'));
    PlatFile mine[2];
    for (int m = 0; m < 2; m++) {
        mine[m] = PlatFile(
            plat_open((cluster.mounts[m] + records).c_str(), O_RDWR, PLAT_DENY_NONE, nullptr));
        ASSERT_TRUE(mine[m].is_open());
    }
    const int64_t at = 15; // a record that straddles nothing but is not page-aligned either
    for (int turn = 0; turn < TURNS; turn++) {
        int fd = mine[turn % 2].fd, other = mine[(turn + 1) % 2].fd;
        ASSERT_TRUE(plat_lock_region(fd, at, 4)) << "turn " << turn;
        // The other mount is refused the record meanwhile.
        EXPECT_FALSE(plat_lock_region(other, at, 4)) << "turn " << turn;
        uint32_t count = 0;
        ASSERT_EQ(plat_read_at(fd, at, &count, 4), 4u);
        ASSERT_EQ(count, (uint32_t)turn) << "turn " << turn << ": stale record";
        count++;
        ASSERT_EQ(plat_write_at(fd, at, &count, 4), 4u);
        ASSERT_TRUE(plat_unlock_region(fd, at, 4));
        uint32_t seen = 0;
        ASSERT_EQ(plat_read_at(other, at, &seen, 4), 4u);
        ASSERT_EQ(seen, count) << "turn " << turn << ": the other mount reads a stale copy";
    }
    printf("Platform on two mounts: %d deny-all turns (%d opens refused while the other mount's "
           "release was under way) and %d record-lock turns, none stale\n",
           TURNS, refused, TURNS);
    fflush(stdout);
}

// The conservation load: 8 doors at once, half through each mount, transfers and withdrawals,
// then the same with SIGHUP and SIGTERM sent at random moments.
TEST_F(OnCluster, EightDoorsOnTwoMountsNeitherCreateNorLoseCredits) {
    ClusterBoard b;
    ASSERT_TRUE(make_board(b, "bd", USERS));
    const long long total = b.sum();
    ASSERT_EQ(total, (long long)USERS * START_CREDITS);
    Figures fig;
    for (int round = 0; round < 20 && !HasFailure(); round++) {
        bool with_signals = round >= 10;
        std::vector<int> users(USERS);
        for (int i = 0; i < USERS; i++)
            users[i] = i + 1;
        std::shuffle(users.begin(), users.end(), rng);
        std::vector<Call> calls(NODES);
        std::map<int, long long> before = host_credits(b.at(0));
        for (int n = 0; n < NODES; n++) {
            Call& c = calls[n];
            c.node = n + 1;
            c.user = users[n];
            int roll = pick(0, 99);
            if (roll < 65) {
                c.action = Action::TRANSFER;
                do
                    c.recipient = pick(1, USERS);
                while (c.recipient == c.user);
                c.amount = pick(1, 60);
                transfer_keys(c);
            } else {
                c.action = Action::WITHDRAW;
                c.withdraw_mode = roll >= 85;
                withdraw_keys(c);
            }
            if (with_signals && pick(0, 1) == 1) {
                c.signal = pick(0, 1) ? SIGHUP : SIGTERM;
                c.signal_at_ms = pick(0, 20 * (int)c.keys.size());
            }
            ASSERT_TRUE(start_call(b, c));
        }
        ASSERT_TRUE(drive(calls, with_signals));
        fig.count(calls);
        std::map<int, long long> after = host_credits(b.at(0));
        for (const Call& c : calls) {
            EXPECT_FALSE(
                file_present(b.of_node(c.node) + "/node" + std::to_string(c.node) + "/MODUSER.DAT"))
                << "node " << c.node << " left a credit change unapplied";
            long long delta = after[c.user] - before[c.user];
            if (c.action == Action::TRANSFER) {
                fig.transfers++;
                EXPECT_TRUE(delta == 0 || delta == -c.amount)
                    << "node " << c.node << " gave " << -delta << " of " << c.amount;
                if (!c.signal && before[c.user] >= c.amount) {
                    EXPECT_EQ(delta, -c.amount) << "node " << c.node << ":\n"
                                                << printable(c.host->out);
                }
                if (delta < 0) {
                    fig.transfers_completed++;
                    fig.moved -= delta;
                }
            } else {
                fig.withdrawals++;
                EXPECT_GE(delta, 0) << "node " << c.node;
                if (delta > 0) {
                    fig.withdrawals_paid++;
                    fig.withdrawn += delta;
                }
            }
        }
        long long now = b.sum();
        fig.created_or_lost = now - total;
        EXPECT_EQ(now, total) << "credits created (+) or lost (-) in round " << round + 1;
    }
    fig.print("Concurrent doors on two mounts (the last 10 rounds with SIGHUP and SIGTERM)");
    EXPECT_GT(fig.transfers_completed, 0);
    EXPECT_GT(fig.withdrawals_paid, 0);
    EXPECT_GT(fig.signalled, 0);
}

// One user withdraws on the first mount while four others deposit to them on the second, all at
// once: every deposit either lands in the ledger or is paid out, never both and never neither.
TEST_F(OnCluster, AWithdrawalRacingDepositsOnTheOtherMountLosesAndDoublesNothing) {
    ClusterBoard b;
    ASSERT_TRUE(make_board(b, "wd", 5));
    const long long total = b.sum();
    const int payee = 1;
    Figures fig;
    for (int round = 0; round < 12 && !HasFailure(); round++) {
        std::map<int, long long> before = host_credits(b.at(0)), parked_before, parked_after;
        ledger_credits(b.at(0) + "/door/FENWOLD.DAT", nullptr, &parked_before);
        std::vector<Call> calls;
        Call w;
        w.node = 1;
        w.user = payee;
        w.action = Action::WITHDRAW;
        w.withdraw_mode = round % 2 == 0;
        withdraw_keys(w);
        calls.push_back(std::move(w));
        for (int k = 0; k < 4; k++) {
            Call d;
            d.node = 2 + 2 * k; // even nodes: the second mount
            d.user = 2 + k;
            d.recipient = payee;
            d.amount = pick(1, 40);
            transfer_keys(d);
            calls.push_back(std::move(d));
        }
        for (Call& c : calls)
            ASSERT_TRUE(start_call(b, c));
        ASSERT_TRUE(drive(calls, false));
        fig.count(calls);
        std::map<int, long long> after = host_credits(b.at(0));
        ledger_credits(b.at(0) + "/door/FENWOLD.DAT", nullptr, &parked_after);
        long long deposited = 0;
        for (const Call& c : calls) {
            long long delta = after[c.user] - before[c.user];
            if (c.action == Action::TRANSFER) {
                fig.transfers++;
                EXPECT_EQ(delta, -c.amount) << "node " << c.node << ":\n" << printable(c.host->out);
                deposited -= delta;
                if (delta < 0) fig.transfers_completed++;
            }
        }
        fig.moved += deposited;
        long long paid = after[payee] - before[payee];
        fig.withdrawals++;
        if (paid > 0) fig.withdrawals_paid++;
        fig.withdrawn += paid;
        EXPECT_GE(paid, 0);
        EXPECT_LE(paid, parked_before[payee] + deposited) << "paid out more than was parked";
        EXPECT_EQ(parked_after[payee], parked_before[payee] + deposited - paid)
            << "round " << round + 1 << ": a deposit was lost or paid twice";
        long long now = b.sum();
        fig.created_or_lost = now - total;
        EXPECT_EQ(now, total) << "credits created (+) or lost (-) in round " << round + 1;
    }
    fig.print("A withdrawal on one mount racing deposits on the other");
    EXPECT_GT(fig.withdrawals_paid, 0);
}

// A node message, as the door writes it to a node mailbox.
std::string node_message(int from, const std::string& sender, const std::string& line) {
    char text[256];
    snprintf(text, sizeof text,
             "\a\1_\1w\1hNode %2d: \1g%s\1n\1g sent all nodes a message:\r\n\1w\1h\001"
             "4%s\1n\r\n",
             from, sender.c_str(), line.c_str());
    return text;
}

// Splits a node mailbox into its messages (each starts with the bell).
std::vector<std::string> messages_in(const std::string& box) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < box.size()) {
        size_t next = box.find('\a', at + 1);
        if (next == std::string::npos) next = box.size();
        out.push_back(box.substr(at, next - at));
        at = next;
    }
    return out;
}

// All 8 nodes in use, a door on each; every door sends three messages to all nodes at once.
// Every other node's mailbox gets all of them, whole, and its mark.
TEST_F(OnCluster, NodeMessagesToAllNodesFromBothMountsAllArriveWholeAndMarked) {
    ClusterBoard b;
    ASSERT_TRUE(make_board(b, "mg", NODES));
    std::vector<Call> doors(NODES);
    for (int n = 0; n < NODES; n++) {
        doors[n].node = n + 1;
        doors[n].user = n + 1;
        ASSERT_TRUE(start_call(b, doors[n]));
    }
    const char* const MENU_END = "uit? ";
    for (Call& d : doors)
        ASSERT_TRUE(d.host->wait_for(MENU_END, 30000)) << printable(d.host->out);
    const int MESSAGES = 3;
    auto line = [](int node, int k) {
        return "from node " + std::to_string(node) + ", message " + std::to_string(k);
    };
    auto step = [&](const std::function<std::string(Call&)>& keys, const char* expect) {
        std::vector<size_t> marks;
        for (Call& d : doors) {
            marks.push_back(d.host->mark());
            d.host->send(keys(d));
        }
        for (size_t i = 0; i < doors.size(); i++)
            ASSERT_TRUE(doors[i].host->wait_for(expect, 30000, marks[i]))
                << "node " << doors[i].node << ": " << printable(doors[i].host->since(marks[i]));
    };
    for (int k = 1; k <= MESSAGES && !HasFailure(); k++) {
        step([](Call&) { return std::string("\x10"); }, "]: ");
        step([](Call&) { return std::string("A"); }, "Message: ");
        step([&](Call& d) { return line(d.node, k) + "\r"; }, MENU_END);
    }
    ASSERT_FALSE(HasFailure());

    // Read while every door still waits at its menu, so that none checks in and empties its box.
    std::string nodes;
    ASSERT_TRUE(read_shared(b.at(0) + "/ctrl/NODE.DAB", &nodes));
    ASSERT_GE(nodes.size(), (size_t)NODES * NODE_RECORD_SIZE);
    int marked = 0, whole = 0;
    for (int n = 1; n <= NODES; n++) {
        NodeRecord rec;
        node_record_decode(
            reinterpret_cast<const uint8_t*>(nodes.data()) + (n - 1) * NODE_RECORD_SIZE, &rec);
        EXPECT_TRUE(rec.flags & FLAG_NODE_MSG_WAITING) << "node " << n << " is not marked";
        if (rec.flags & FLAG_NODE_MSG_WAITING) marked++;

        std::string box;
        char name[16];
        snprintf(name, sizeof name, "N%3.3d.MSG", n);
        EXPECT_TRUE(read_shared(b.at(mount_of(n)) + "/data/MSGS/" + name, &box)) << name;
        std::vector<std::string> got = messages_in(box), want;
        for (int from = 1; from <= NODES; from++) {
            if (from == n) continue;
            std::vector<std::string> in_order;
            for (int k = 1; k <= MESSAGES; k++) {
                want.push_back(node_message(from, USER_NAMES[from - 1], line(from, k)));
                in_order.push_back(want.back());
            }
            // One sender's messages arrive in the order they were sent.
            std::vector<std::string> seen;
            for (const std::string& m : got)
                if (std::find(in_order.begin(), in_order.end(), m) != in_order.end())
                    seen.push_back(m);
            EXPECT_EQ(seen, in_order) << "node " << n << " from node " << from;
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "node " << n << "'s mailbox: " << printable(box);
        if (got == want) whole++;
    }
    for (Call& d : doors)
        d.host->send("Q");
    for (Call& d : doors) {
        ASSERT_TRUE(d.host->wait_exit(30000)) << "node " << d.node;
        EXPECT_EQ(d.host->exit_code(), 0) << "node " << d.node << ":\n" << d.host->err;
    }
    printf("Node messages from doors on both mounts: %d doors (%d through each mount), %d "
           "messages to all nodes each\n"
           "  nodes marked %d of %d, mailboxes whole %d of %d (%d messages each)\n",
           NODES, NODES / 2, MESSAGES, marked, NODES, whole, NODES, (NODES - 1) * MESSAGES);
    fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// A credit move killed on one machine and settled from the other.

// A door that runs under strace with these options, as a program the stand-in can start.
std::string traced_door(const TempDir& dir, const std::string& name,
                        const std::string& strace_options) {
    std::string path = dir / name;
    // The leak checker cannot run in a traced process.
    write_file(path, "#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec /usr/bin/strace -qq " +
                         strace_options + " '" + std::string(FENWOLD_DOOR) + "' \"$@\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

// A system call of the move, by its name and its number among the door's calls of that name.
struct KillPoint {
    std::string call;
    int when = 0;
    std::string label; // the call and the file it works on
};

// The calls that change files on the board while the ledger is held, from a baseline trace made
// with -y (descriptors shown with their paths): from the ledger's flock to its release.
std::vector<KillPoint> move_calls(const std::string& trace, const std::string& board) {
    const char* const CHANGES[] = {"pwrite64",  "write",    "fsync",  "fdatasync",
                                   "ftruncate", "rename",   "unlink", "renameat",
                                   "renameat2", "unlinkat", "link",   "linkat"};
    std::map<std::string, int> seen;
    std::vector<KillPoint> points;
    bool held = false;
    for (const std::string& line : lines_of(trace)) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
        std::string name = line.substr(0, paren);
        int n = ++seen[name];
        bool on_ledger = line.find("/FENWOLD.DAT>") != std::string::npos;
        if (name == "flock" && on_ledger) {
            if (line.find("LOCK_EX") != std::string::npos) held = true;
            if (line.find("LOCK_UN") != std::string::npos && held) break;
            continue;
        }
        if (!held || std::find(std::begin(CHANGES), std::end(CHANGES), name) == std::end(CHANGES))
            continue;
        // The first path in the call: a descriptor's <path> or a quoted name.
        size_t from = line.find_first_of("<\"", paren);
        if (from == std::string::npos) continue;
        size_t to = line.find(line[from] == '<' ? '>' : '"', from + 1);
        std::string path = line.substr(from + 1, to - from - 1);
        if (path.compare(0, board.size(), board) != 0) continue; // the caller's terminal
        std::string file = path.substr(path.find_last_of('/') + 1);
        points.push_back({name, n, name + " #" + std::to_string(n) + " (" + file + ")"});
    }
    return points;
}

// Runs one call to its end: the stand-in's exit code, -1 when it did not end.
int run_call(const ClusterBoard& b, Call& c) {
    if (!start_call(b, c)) return -1;
    c.host->send(c.keys);
    return c.host->wait_exit(60000) ? c.host->exit_code() : -1;
}

Call deposit_call(int node, int user, int recipient, int amount) {
    Call c;
    c.node = node;
    c.user = user;
    c.recipient = recipient;
    c.amount = amount;
    transfer_keys(c);
    return c;
}

Call withdrawal_call(int node, int user, bool by_option) {
    Call c;
    c.node = node;
    c.user = user;
    c.action = Action::WITHDRAW;
    c.withdraw_mode = by_option;
    withdraw_keys(c);
    return c;
}

// A deposit and a withdrawal on node 1, through the first mount, killed with SIGKILL just before
// each call that changes a file while the ledger is held (the journal's writes and flushes, the
// ledger's, the change file's and its marker's, the rename, the journal emptied). The stand-in
// does the host's part through the same mount when the door has died; then the payee withdraws
// on node 2, through the second mount, and that door settles whatever the killed one left
// pending. Fresh reads then find every credit where it belongs, the journal empty, none of the
// move's files left (but a marker whose removal was stopped) and whole records.
TEST_F(OnCluster, AMoveKilledOnOneMountIsSettledThroughTheOther) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    ClusterBoard b;
    ASSERT_TRUE(make_board(b, "ck", 4));
    const long long total = b.sum();
    const int payer = 1, other_payer = 2, payee = 3, amount = 10;
    TempDir dir;
    std::string door_dir[2] = {b.at(0) + "/door/", b.at(1) + "/door/"};
    std::string node1[2] = {b.at(0) + "/node1/", b.at(1) + "/node1/"};

    struct Move {
        const char* label;
        bool withdrawal;
    } const moves[] = {{"deposit", false}, {"withdrawal", true}};
    // Before a withdrawal, credits for the payee to take: a deposit on node 3 (the first mount).
    auto prepare = [&](const Move& m) {
        if (!m.withdrawal) return true;
        Call c = deposit_call(3, other_payer, payee, amount);
        return run_call(b, c) == 0;
    };
    auto killed_call = [&](const Move& m, const std::string& program) {
        Call c =
            m.withdrawal ? withdrawal_call(1, payee, false) : deposit_call(1, payer, payee, amount);
        c.program = program;
        return run_call(b, c);
    };
    // The board's next call, on the other mount.
    auto next_call = [&](const std::string& what) {
        Call c = withdrawal_call(2, payee, true);
        int code = run_call(b, c);
        EXPECT_EQ(code, 0) << what << ":\n" << printable(c.host->out) << c.host->err;
    };

    // The repairs the doors logged, in order.
    auto repairs_logged = [&] {
        std::string log;
        read_shared(door_dir[1] + "FENWOLD.LOG", &log);
        std::vector<std::string> lines;
        for (size_t at = 0; (at = log.find("interrupted ", at)) != std::string::npos;) {
            size_t end = log.find('\n', at);
            lines.push_back(log.substr(at, end - at));
            at = end == std::string::npos ? log.size() : end;
        }
        return lines;
    };
    auto ends_with = [](const std::string& s, const std::string& end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };

    // A first deposit creates the ledger and the journal: the moves below find both.
    Call first = deposit_call(1, payer, payee, amount);
    ASSERT_EQ(run_call(b, first), 0);
    next_call("the first deposit");

    int runs = 1, points = 0, killed = 0, undone = 0, finished = 0, sysop_finished = 0, strays = 0;
    long long created_or_lost = 0;
    auto began = Clock::now();
    for (const Move& m : moves) {
        ASSERT_TRUE(prepare(m)) << m.label;
        std::string log = dir / (std::string(m.label) + ".trace");
        std::string baseline = traced_door(
            dir, std::string(m.label) + "-baseline",
            "-y -o '" + log +
                "' -e trace=flock,pwrite64,write,fsync,fdatasync,ftruncate,rename,renameat,"
                "renameat2,unlink,unlinkat,link,linkat");
        ASSERT_EQ(killed_call(m, baseline), 0) << m.label;
        next_call(std::string(m.label) + " untouched");
        runs++;
        std::vector<KillPoint> calls = move_calls(read_file(log), b.at(0));
        std::string listed;
        for (const KillPoint& p : calls)
            listed += "\n  " + p.label;
        // Where the move writes the journal, renames its change file (its commit) and empties the
        // journal again.
        auto find = [&](const std::string& call, const char* file, size_t from) {
            for (size_t i = from; i < calls.size(); i++)
                if (calls[i].call == call && calls[i].label.find(file) != std::string::npos)
                    return i;
            return calls.size();
        };
        size_t written = find("pwrite64", "FENWOLD.JNL", 0);
        size_t ledger = find("pwrite64", "FENWOLD.DAT", written);
        // The commit is the last call of the rename family after the ledger's write (a file
        // system without RENAME_NOREPLACE refuses renameat2 and gets a plain rename).
        size_t commit = calls.size();
        for (size_t i = ledger; i < calls.size(); i++)
            if (calls[i].call.compare(0, 6, "rename") == 0) commit = i;
        size_t emptied = find("ftruncate", "FENWOLD.JNL", commit);
        ASSERT_LT(emptied, calls.size())
            << m.label << ": no journal write, ledger write, rename and journal emptied in"
            << listed;
        printf("%s: killed before each of %zu calls:%s\n", m.label, calls.size(), listed.c_str());
        fflush(stdout);

        for (size_t i = 0; i < calls.size() && !HasFailure(); i++) {
            const KillPoint& p = calls[i];
            std::string what = std::string(m.label) + " killed before " + p.label;
            ASSERT_TRUE(prepare(m)) << what;
            std::string program = traced_door(dir, "killed",
                                              "-o /dev/null -e inject=" + p.call +
                                                  ":signal=SIGKILL:when=" + std::to_string(p.when));
            size_t repairs_before = repairs_logged().size();
            int code = killed_call(m, program);
            runs++;
            points++;
            EXPECT_EQ(code, 128 + SIGKILL) << what << ": the door was not killed";
            if (code == 128 + SIGKILL) killed++;
            // The stand-in took what the door left for the host.
            EXPECT_FALSE(file_present(node1[0] + "MODUSER.DAT")) << what;
            next_call(what);

            // A move whose journal was written and not yet emptied is settled by the next door
            // up to the rename (undone). After it the stand-in has applied MODUSER.DAT and
            // removed it, so the move's marker stands alone, which the files cannot tell from a
            // change file somebody removed: the next door leaves the move to the sysop, who
            // knows the host applied it and finishes it with the settle command, through the
            // other mount (naming the node directory as the journal has it).
            std::vector<std::string> repairs = repairs_logged();
            bool pending = i > written && i <= emptied;
            bool committed = i > commit;
            bool by_sysop = false;
            if (pending && committed && repairs.size() == repairs_before) {
                EXPECT_EQ(admin_tool({"settle", door_dir[1], "--finish", "--node", node1[0]}), 0)
                    << what;
                by_sysop = true;
                sysop_finished++;
                next_call(what + ", settled by the sysop");
            }
            EXPECT_EQ(repairs.size(), repairs_before + (pending && !by_sysop ? 1 : 0)) << what;
            if (pending && !by_sysop && repairs.size() == repairs_before + 1) {
                EXPECT_TRUE(ends_with(repairs.back(), committed ? ": finished" : ": undone"))
                    << what << ": " << repairs.back();
                (committed ? finished : undone)++;
            }

            // Fresh reads: the journal and node 1's directory through the second mount, the
            // credits through the first.
            std::string journal;
            EXPECT_TRUE(read_shared(door_dir[1] + "FENWOLD.JNL", &journal)) << what;
            EXPECT_EQ(journal.size(), 0u) << what << ": a move left pending";
            // A stop after the journal was emptied leaves at most the move's marker, which no
            // journal names; nothing else of the move stays.
            for (int mount = 0; mount < 2; mount++) {
                std::vector<std::string> left = move_files(node1[mount]);
                if (i > emptied && left.size() == 1 && ends_with(left[0], ".MRK")) {
                    strays += mount == 0;
                    std::remove((node1[mount] + left[0]).c_str());
                    continue;
                }
                EXPECT_TRUE(left.empty()) << what << ": " << (left.empty() ? "" : left[0])
                                          << " left, seen through mount " << mount + 1;
            }
            std::map<int, long long> parked;
            ledger_credits(door_dir[0] + "FENWOLD.DAT", nullptr, &parked);
            EXPECT_EQ(parked[payee], 0) << what << ": the payee's credits were not all paid";
            long long now = b.sum(); // also fails on a partial ledger record
            EXPECT_EQ(now, total) << what << ": credits created (+) or lost (-)";
            if (now != total) created_or_lost = now - total;
        }
    }
    printf("A move killed through %s and settled through %s: %d runs in %.1f s\n"
           "  points killed %d of %d (before each call that changes a file under the ledger's "
           "hold)\n"
           "  repairs seen %d (undone %d, finished %d; finished by the sysop's settle %d); "
           "markers left by a stop after the journal was emptied: %d\n"
           "  credits created or lost: %lld\n",
           cluster.mounts[0].c_str(), cluster.mounts[1].c_str(), runs, ms_since(began) / 1000,
           killed, points, undone + finished + sysop_finished, undone, finished, sysop_finished,
           strays, created_or_lost);
    fflush(stdout);
    EXPECT_GT(undone, 0);
    EXPECT_GT(finished + sysop_finished, 0);
}

// ---------------------------------------------------------------------------------------------
// What a paying withdrawal costs on the mount.

// A board laid out as the fixture lays one out, at root on the mount: its caller, Alice Smith
// (user 1) on node 1, has credits parked as the only record of the ledger.
struct TimedBoard {
    std::string root;
    std::string node_dir() const { return root + "/node1/"; }
    std::string door_dir() const { return root + "/door"; }
    std::string ledger() const { return door_dir() + "/FENWOLD.DAT"; }
    std::string change() const { return node_dir() + "MODUSER.DAT"; }
};

std::string caller_record(int32_t credits) {
    BankRecord r{};
    r.unum = 1;
    snprintf(r.uname, sizeof r.uname, "%s", "Alice Smith");
    r.credits = credits;
    uint8_t bytes[BANK_RECORD_SIZE];
    bank_record_encode(r, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

bool make_timed_board(TimedBoard& b, const std::string& root) {
    b.root = root;
    // The fixture's files, with its temporary root replaced by this one: a board of 12 nodes,
    // whose records a deposit's notices look at.
    FixtureBoard model(12);
    FixtureCaller caller;
    std::string drop = model.drop_file_text(caller);
    for (size_t at; (at = drop.find(model.root())) != std::string::npos;)
        drop.replace(at, model.root().size(), root);
    for (const char* d : {"/ctrl", "/data/USER", "/data/MSGS", "/door", "/node1"})
        make_dirs(root + d);
    write_file(root + "/ctrl/NODE.DAB", read_file(model.control_dir() + "NODE.DAB"));
    write_file(root + "/data/USER/NAME.DAT", read_file(model.data_dir() + "USER/NAME.DAT"));
    write_file(b.node_dir() + "XTRN.DAT", drop);
    write_file(b.ledger(), caller_record(100));
    return b.node_dir().size() <= NODE_PATH_LIMIT && file_present(b.ledger());
}

// The two moves timed on the mount: a paying withdrawal of the caller's 100 parked credits, and
// a deposit of 10 credits to user 2 (Bob Jones).
enum class Timed { WITHDRAWAL, DEPOSIT };

// One move by program on board b, from its start to its reaping; -1 when it failed or did not
// leave the change it should have. Before it, not timed: the caller's record is put back and
// flushed; after it: the host's part, MODUSER.DAT read and removed.
double timed_move(const TimedBoard& b, const std::string& program, Timed kind,
                  const std::vector<std::string>& tracer = {}) {
    bool withdrawal = kind == Timed::WITHDRAWAL;
    if (withdrawal) {
        PlatFile ledger(open(b.ledger().c_str(), O_WRONLY | O_CLOEXEC));
        std::string rec = caller_record(100);
        if (!ledger.is_open() ||
            pwrite(ledger.fd, rec.data(), rec.size(), 0) != (ssize_t)rec.size() ||
            fsync(ledger.fd) != 0)
            return -1;
    }
    unlink(b.change().c_str());
    int keys[2];
    if (pipe2(keys, O_CLOEXEC) != 0) return -1;
    std::string typed = withdrawal ? " " : "D2\r10\rY ";
    if (write(keys[1], typed.data(), typed.size()) != (ssize_t)typed.size()) return -1;
    close(keys[1]);
    std::string node = "SBBSNODE=" + b.node_dir();
    std::vector<char*> envp;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "SBBSNODE=", 9) != 0) env.emplace_back(*e);
    env.push_back(node);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Under a tracer, the tracer is started with the program as its command.
    std::vector<std::string> args = tracer;
    args.insert(args.end(), {program, "1", "60"});
    if (withdrawal) args.push_back("WITHDRAW");
    std::string started = args[0];
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, keys[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, b.door_dir().c_str());
    auto began = Clock::now();
    pid_t child;
    int rc = posix_spawn(&child, started.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(keys[0]);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    double ms = ms_since(began);
    std::string change;
    read_shared(b.change(), &change);
    unlink(b.change().c_str());
    bool ok =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 && change == (withdrawal ? "100" : "-10");
    return ok ? ms : -1;
}

// The calls of a trace made with strace -f -y that touch the board under root (a path under it,
// or a descriptor of a file under it), by call name: on a network mount each is a request to the
// client, most of them a round trip to the server.
std::map<std::string, int> calls_on_board(const std::string& trace, const std::string& root) {
    std::map<std::string, int> calls;
    for (const std::string& line : lines_of(trace)) {
        size_t at = 0;
        while (at < line.size() && (isdigit((unsigned char)line[at]) || line[at] == ' '))
            at++;
        size_t paren = line.find('(', at);
        if (paren == std::string::npos || line.find(root, paren) == std::string::npos) continue;
        calls[line.substr(at, paren - at)]++;
    }
    return calls;
}

std::string calls_text(const std::map<std::string, int>& calls, int* total) {
    std::string text;
    *total = 0;
    for (const auto& [name, n] : calls) {
        text += " " + name + " " + std::to_string(n);
        *total += n;
    }
    return text;
}

// What the servers were asked since the last call, by operation: `gluster volume profile`'s
// incremental figures for the brick (every one a round trip from the client to it), with the
// releases, forgets and statfs of the interval left as they come. Empty when the profile cannot
// be read.
std::map<std::string, long> brick_requests() {
    std::map<std::string, long> fops;
    std::string out;
    if (run_command({"gluster", "--mode=script", "volume", "profile", cluster.volume, "info",
                     "incremental"},
                    &out, 20000) != 0)
        return fops;
    for (const std::string& line : lines_of(out)) {
        std::vector<std::string> words;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && line[i] == ' ')
                i++;
            size_t j = line.find(' ', i);
            if (j == std::string::npos) j = line.size();
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        // "%-latency  Avg  Min  Max  No. of calls  Fop": the count, then the operation's name.
        if (words.size() < 6) continue;
        const std::string& fop = words.back();
        const std::string& count = words[words.size() - 2];
        bool upper = !fop.empty() && std::all_of(fop.begin(), fop.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || c == '_';
        });
        bool number = !count.empty() && std::all_of(count.begin(), count.end(), ::isdigit);
        if (upper && number) fops[fop] += atol(count.c_str());
    }
    return fops;
}

// The same paying withdrawal as make bench times, on the first mount: the door against the
// floor program (the system calls of a crash-safe withdrawal and nothing else) on the same
// mount, taking turns. Every call is a round trip to the server here, so what the door asks
// beyond the floor shows. A deposit is timed and counted beside it.
TEST_F(OnCluster, APayingWithdrawalOnTheMountAgainstItsFloor) {
    constexpr int RUNS = 21;
    constexpr double GOAL = 1.5;
    TimedBoard door_board, floor_board;
    ASSERT_TRUE(make_timed_board(door_board, cluster.mounts[0] + "/wd"));
    ASSERT_TRUE(make_timed_board(floor_board, cluster.mounts[0] + "/wf"));
    std::vector<double> door_ms, floor_ms, deposit_ms, deposit_floor_ms;
    for (int i = 0; i < RUNS + 2; i++) {
        double d = timed_move(door_board, FENWOLD_DOOR, Timed::WITHDRAWAL);
        double f = timed_move(floor_board, FENWOLD_WITHDRAW_FLOOR, Timed::WITHDRAWAL);
        double p = timed_move(door_board, FENWOLD_DOOR, Timed::DEPOSIT);
        double pf = timed_move(floor_board, FENWOLD_WITHDRAW_FLOOR, Timed::DEPOSIT);
        ASSERT_GE(d, 0) << "the door's withdrawal " << i << " failed or did not pay";
        ASSERT_GE(f, 0) << "the floor's withdrawal " << i << " failed or did not pay";
        ASSERT_GE(p, 0) << "the door's deposit " << i << " failed";
        ASSERT_GE(pf, 0) << "the floor's deposit " << i << " failed";
        if (i < 2) continue; // warm-up rounds
        door_ms.push_back(d);
        floor_ms.push_back(f);
        deposit_ms.push_back(p);
        deposit_floor_ms.push_back(pf);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double door = median(door_ms), floor = median(floor_ms), ratio = door / floor;
    // Two doors on one machine's mount share the client and the server with the other tests
    // on this machine: the ratio moves by a tenth from run to run, so it is shown, not judged.
    printf("Paying withdrawal on %s, median of %d: %.1f ms, floor %.1f ms on the same mount: "
           "%.2fx (goal <= %.1fx%s)\n",
           cluster.mounts[0].c_str(), RUNS, door, floor, ratio, GOAL,
           ratio <= GOAL ? "" : "; missed in this run");
    double deposit = median(deposit_ms), deposit_floor = median(deposit_floor_ms);
    printf("Deposit, median of %d: %.1f ms, floor %.1f ms: %.2fx\n", RUNS, deposit, deposit_floor,
           deposit / deposit_floor);
    // Where the time goes: the calls of one run of each on the board's files, under strace.
    if (access("/usr/bin/strace", X_OK) == 0) {
        TempDir dir;
        struct Counted {
            const char* label;
            const TimedBoard* board;
            std::string program;
            Timed kind;
        } const counted[] = {
            {"withdrawal, door ", &door_board, FENWOLD_DOOR, Timed::WITHDRAWAL},
            {"withdrawal, floor", &floor_board, FENWOLD_WITHDRAW_FLOOR, Timed::WITHDRAWAL},
            {"deposit, door    ", &door_board, FENWOLD_DOOR, Timed::DEPOSIT},
            {"deposit, floor   ", &floor_board, FENWOLD_WITHDRAW_FLOOR, Timed::DEPOSIT},
        };
        bool profiled =
            run_command({"gluster", "--mode=script", "volume", "profile", cluster.volume, "start"},
                        nullptr, 20000) == 0;
        for (const Counted& c : counted) {
            // The servers' count of one run without a tracer (with the harness's own restore of
            // the ledger and its read of MODUSER.DAT, alike for the door and the floor), then
            // the calls of a traced run.
            if (profiled) {
                brick_requests();
                double untraced = timed_move(*c.board, c.program, c.kind);
                EXPECT_GE(untraced, 0) << c.label;
                std::map<std::string, long> fops = brick_requests();
                // The client waits for every answer but those to a release or a forget, which
                // it sends after the close has returned.
                long total = 0, waited = 0;
                std::string text;
                for (const auto& [name, n] : fops) {
                    text += " " + name + " " + std::to_string(n);
                    total += n;
                    if (name != "RELEASE" && name != "RELEASEDIR" && name != "FORGET") waited += n;
                }
                printf("  %s: %ld requests to the brick, %ld waited for:%s\n", c.label, total,
                       waited, text.c_str());
            }
            std::string trace = dir / "move.trace";
            double ms = timed_move(
                *c.board, c.program, c.kind,
                {"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=%file,%desc", "-o", trace});
            EXPECT_GE(ms, 0) << c.label << " under strace";
            int total = 0;
            std::string text = calls_text(calls_on_board(read_file(trace), c.board->root), &total);
            printf("  %s: %d calls on the board's files:%s\n", c.label, total, text.c_str());
            if (const char* keep = getenv("FENWOLD_CLUSTER_KEEP_TRACES"))
                write_file(std::string(keep) + "/" + std::to_string(&c - counted) + ".trace",
                           read_file(trace));
        }
        if (profiled)
            run_command({"gluster", "--mode=script", "volume", "profile", cluster.volume, "stop"},
                        nullptr, 20000);
    }
    fflush(stdout);
}

// Many doors at once on both mounts, each caller collecting their own record in the same round,
// so that all but one find the ledger held: they wait in the lock's queue, which the server
// keeps, and are served one after another. The floor (the same locks and flushes, a held ledger
// waited for with a blocking flock) takes turns with the door, round by round. A round whose
// floor needs more than the wait's budget of about two seconds for its last caller cannot be
// served by any door within the budget; only the others are judged.
constexpr int CROWD = 16;

struct CrowdRound {
    int paid = 0, refused = 0;
    double wall_s = 0, slowest_ms = 0;
    std::vector<double> run_ms;
};

std::string crowd_name(int n) {
    return "Crowd Caller " + std::to_string(n);
}

// The board under root on the volume; node n's files are reached through n's own mount.
bool make_crowd_board(const std::string& name) {
    FixtureBoard model(CROWD);
    std::vector<FixtureUser> users;
    for (int n = 1; n <= CROWD; n++)
        users.push_back({crowd_name(n)});
    model.set_users(users);
    for (const char* d : {"/ctrl", "/data/USER", "/data/MSGS", "/door"})
        make_dirs(cluster.mounts[0] + "/" + name + d);
    write_file(cluster.mounts[0] + "/" + name + "/ctrl/NODE.DAB",
               read_file(model.control_dir() + "NODE.DAB"));
    write_file(cluster.mounts[0] + "/" + name + "/data/USER/NAME.DAT",
               read_file(model.data_dir() + "USER/NAME.DAT"));
    for (int n = 1; n <= CROWD; n++) {
        std::string root = cluster.mounts[mount_of(n)] + "/" + name;
        FixtureCaller caller;
        caller.user_name = crowd_name(n);
        caller.user_number = n;
        caller.node_number = n;
        std::string drop = model.drop_file_text(caller);
        for (size_t at; (at = drop.find(model.root())) != std::string::npos;)
            drop.replace(at, model.root().size(), root);
        std::string node = root + "/node" + std::to_string(n) + "/";
        if (node.size() > NODE_PATH_LIMIT) return false;
        make_dirs(node);
        write_file(node + "XTRN.DAT", drop);
    }
    return true;
}

std::string crowd_ledger() {
    std::string bytes;
    uint8_t rec[BANK_RECORD_SIZE];
    for (int n = 1; n <= CROWD; n++) {
        BankRecord r{};
        r.unum = (int16_t)n;
        snprintf(r.uname, sizeof r.uname, "%s", crowd_name(n).c_str());
        r.credits = 100;
        bank_record_encode(r, rec);
        bytes.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    return bytes;
}

// One round of program: all callers started at once, each through its node's mount.
bool crowd_round(const std::string& name, const std::string& program, CrowdRound* r) {
    {
        PlatFile ledger(open((cluster.mounts[0] + "/" + name + "/door/FENWOLD.DAT").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        std::string bytes = crowd_ledger();
        if (!ledger.is_open() ||
            write(ledger.fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size() ||
            fsync(ledger.fd) != 0)
            return false;
    }
    std::vector<pid_t> pids(CROWD + 1, 0);
    std::vector<Clock::time_point> began(CROWD + 1);
    auto round_began = Clock::now();
    for (int n = 1; n <= CROWD; n++) {
        std::string root = cluster.mounts[mount_of(n)] + "/" + name;
        std::string node = root + "/node" + std::to_string(n) + "/";
        unlink((node + "MODUSER.DAT").c_str());
        int keys[2];
        if (pipe2(keys, O_CLOEXEC) != 0 || write(keys[1], " ", 1) != 1) return false;
        close(keys[1]);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "SBBSNODE=", 9) != 0) env.emplace_back(*e);
        env.push_back("SBBSNODE=" + node);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {program, std::to_string(n), "60", "WITHDRAW"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, keys[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string door = root + "/door";
        posix_spawn_file_actions_addchdir_np(&actions, door.c_str());
        began[n] = Clock::now();
        int rc =
            posix_spawn(&pids[n], program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(keys[0]);
        if (rc != 0) return false;
    }
    for (int n = 1; n <= CROWD; n++) {
        int status = 0;
        while (waitpid(pids[n], &status, 0) < 0 && errno == EINTR) {
        }
        double ms = ms_since(began[n]);
        if (!WIFEXITED(status)) return false;
        std::string paid;
        std::string node =
            cluster.mounts[mount_of(n)] + "/" + name + "/node" + std::to_string(n) + "/";
        read_shared(node + "MODUSER.DAT", &paid);
        unlink((node + "MODUSER.DAT").c_str());
        if (paid == "100")
            r->paid++;
        else
            r->refused++;
        r->run_ms.push_back(ms);
        r->slowest_ms = std::max(r->slowest_ms, ms);
    }
    r->wall_s = ms_since(round_began) / 1e3;
    return true;
}

TEST_F(OnCluster, ManyDoorsAtOnceOnBothMountsAreServedInTurn) {
    constexpr int ROUNDS = 5;
    ASSERT_TRUE(make_crowd_board("cd"));
    ASSERT_TRUE(make_crowd_board("cf"));
    int paid[2] = {0, 0}, refused[2] = {0, 0}, judged_refused = 0;
    double seconds[2] = {0, 0};
    std::vector<double> runs[2];
    for (int round = 0; round < ROUNDS + 1; round++) {
        CrowdRound floor, door;
        ASSERT_TRUE(crowd_round("cf", FENWOLD_CROWD_FLOOR, &floor)) << "floor round " << round;
        ASSERT_TRUE(crowd_round("cd", FENWOLD_DOOR, &door)) << "door round " << round;
        ASSERT_EQ(floor.refused, 0) << "the floor waits as long as it takes";
        if (round == 0) continue; // warm-up
        CrowdRound* both[2] = {&door, &floor};
        for (int k = 0; k < 2; k++) {
            paid[k] += both[k]->paid;
            refused[k] += both[k]->refused;
            seconds[k] += both[k]->wall_s;
            runs[k].insert(runs[k].end(), both[k]->run_ms.begin(), both[k]->run_ms.end());
        }
        if (floor.slowest_ms < 2000) judged_refused += door.refused;
    }
    auto p99 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[(size_t)(0.99 * (double)(v.size() - 1) + 0.5)];
    };
    double rate[2] = {paid[0] / seconds[0], paid[1] / seconds[1]};
    printf("%d doors at once on both mounts, %d rounds: refused %d of %d (goal 0); %.1f moves a "
           "second against the floor's %.1f: %.2fx (goal >= 0.5x); p99 %.0f ms against %.0f ms: "
           "%.1fx (goal <= 10x)\n",
           CROWD, ROUNDS, refused[0], paid[0] + refused[0], rate[0], rate[1], rate[0] / rate[1],
           p99(runs[0]), p99(runs[1]), p99(runs[0]) / p99(runs[1]));
    fflush(stdout);
    EXPECT_EQ(judged_refused, 0)
        << "refused in rounds whose floor served everyone within the budget";
}

// Why the cluster cannot run here, or "" when it can.
std::string missing_prerequisite() {
    if (geteuid() != 0) return "not running as root (the test mounts a GlusterFS volume)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse";
    for (const char* tool : {"/usr/sbin/glusterd", "/usr/sbin/gluster", "/sbin/mount.glusterfs"})
        if (access(tool, X_OK) != 0)
            return std::string(tool) +
                   " is missing (tools/install-deps.sh installs glusterfs-server and "
                   "glusterfs-client)";
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "this machine has no name";
    struct addrinfo* info = nullptr;
    if (getaddrinfo(name, nullptr, nullptr, &info) != 0)
        return std::string("this machine's name ") + name + " does not resolve";
    freeaddrinfo(info);
    cluster.host = name;
    return "";
}

} // namespace

int main(int argc, char** argv) {
    std::string why = missing_prerequisite();
    if (!why.empty()) {
        printf("cluster test skipped: %s\n", why.c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);
    return RUN_ALL_TESTS();
}
