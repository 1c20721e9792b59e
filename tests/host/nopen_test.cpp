// The shared open against files that another process holds, and the tick pause between attempts.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_helpers.h"
#include "platform.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

using Clock = std::chrono::steady_clock;

// nopen's descriptor alone (-1 when it failed), for the tests that look at the wait.
int open_fd(const char* path, int access) {
    int fd = -1;
    (void)nopen(path, access, &fd);
    return fd;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Adds user and system time of this process alone: RUSAGE_SELF leaves children out, so what an
// OtherNode burns is not counted. Taken before and after a wait, the difference tells a pause that
// sleeps from one that spins.
double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long voluntary_switches() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
}

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Another node: a child process that opens the file through nopen with the given access and
// holds it for hold_ms (until stopped when hold_ms is negative). Returns once the file is held.
struct OtherNode {
    // Stays -1 when the pipe or the fork fails. The destructor must skip that value, since kill
    // with -1 signals every process it may reach.
    pid_t pid = -1;

    OtherNode(const std::string& path, int access, int hold_ms) {
        int ready[2];
        if (pipe(ready) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            int fd = open_fd(path.c_str(), access);
            char ok = fd >= 0 ? 'y' : 'n';
            if (write(ready[1], &ok, 1) != 1) _exit(2);
            if (hold_ms < 0)
                pause();
            else
                usleep(static_cast<useconds_t>(hold_ms) * 1000);
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        if (read(ready[0], &ok, 1) != 1 || ok != 'y')
            ADD_FAILURE() << "the other node could not open";
        close(ready[0]);
    }

    ~OtherNode() {
        if (pid <= 0) return;
        // A child that has already exited remains a zombie until waitpid, so its pid cannot have
        // passed to another process.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

class NopenTest : public ::testing::Test {
  protected:
    TempDir dir;
    TestLine line;
    // Built from dir, so it has to be declared after it.
    std::string path = dir / "SHARED.DAT";

    void SetUp() override {
        door = DoorContext{};
        door.user_term = 0;
        door.screen_rows = 24;
        write_file(path, "shared");
    }
};

TEST_F(NopenTest, FreeFileOpensAtOnce) {
    for (int access : {O_RDONLY, O_RDWR, O_WRONLY | O_APPEND}) {
        Clock::time_point start = Clock::now();
        PlatFile f(open_fd(path.c_str(), access));
        EXPECT_TRUE(f.is_open());
        EXPECT_LT(seconds_since(start), 0.05);
    }
    EXPECT_EQ(line.output(), "");
}

TEST_F(NopenTest, MissingFileFailsAtOnceWithoutMessage) {
    Clock::time_point start = Clock::now();
    int fd = 0;
    EXPECT_EQ(nopen((dir / "MISSING.DAT").c_str(), O_RDONLY, &fd), ERROR_MISSING);
    EXPECT_EQ(fd, -1);
    EXPECT_FALSE(nopen((dir / "NO/SUCH/DIR.DAT").c_str(), O_RDWR, &fd).ok());
    EXPECT_EQ(fd, -1);
    EXPECT_LT(seconds_since(start), 0.05);
    EXPECT_EQ(line.output(), "");
}

TEST_F(NopenTest, ShortHoldIsWaitedOutQuietly) {
    OtherNode other(path, O_RDWR, 500);
    Clock::time_point start = Clock::now();
    PlatFile f(open_fd(path.c_str(), O_RDONLY));
    double waited = seconds_since(start);
    EXPECT_TRUE(f.is_open());
    EXPECT_GE(waited, 0.4);
    EXPECT_LT(waited, 1.5);
    EXPECT_EQ(line.output(), ""); // about twenty attempts: no warning
}

TEST_F(NopenTest, LongerHoldShowsTheCollisionCount) {
    OtherNode other(path, O_RDWR, 1300);
    PlatFile f(open_fd(path.c_str(), O_RDWR));
    EXPECT_TRUE(f.is_open());
    std::string out = line.output();
    std::string head = wire("\r\nNOPEN COLLISION - File: " + path + " Count: ");
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    int count = 0;
    char end[8] = {};
    ASSERT_EQ(sscanf(out.c_str() + head.size(), "%d%7c", &count, end), 2) << out;
    EXPECT_STREQ(end, wire("\r\n").c_str());
    EXPECT_GE(count, 26);
    EXPECT_LE(count, 50);
}

TEST_F(NopenTest, FileHeldThroughoutIsGivenUp) {
    OtherNode other(path, O_RDWR, -1);
    double cpu_before = cpu_seconds();
    long wakes_before = voluntary_switches();
    Clock::time_point start = Clock::now();
    int fd = open_fd(path.c_str(), O_RDONLY);
    double waited = seconds_since(start);
    EXPECT_EQ(fd, -1);
    // Forty timer ticks after the first refusal.
    EXPECT_GE(waited, 2.1);
    EXPECT_LT(waited, 4.5);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.25);
    // The wait sleeps in the lock's queue: it does not wake at every tick to ask again.
    EXPECT_LT(voluntary_switches() - wakes_before, 10);
    EXPECT_EQ(line.output(), wire("\a\r\nNOPEN: ACCESS DENIED\r\n\a"));
    EXPECT_EQ(last_error().code, ERROR_HELD);
    EXPECT_EQ(std::string(last_error().message),
              "cannot open " + path + ": held by another program");
}

// Each refusal leaves its own reason, naming the file; the next failure replaces it.
TEST_F(NopenTest, FailureLeavesItsReasonForTheDoor) {
    std::string missing = dir / "MISSING.DAT";
    std::string folder = dir / "FOLDER";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    clear_error();
    EXPECT_EQ(last_error().code, ERROR_NONE);
    EXPECT_STREQ(last_error().message, "");

    int fd = 0;
    EXPECT_EQ(nopen(missing.c_str(), O_RDONLY, &fd), ERROR_MISSING);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(last_error().code, ERROR_MISSING);
    EXPECT_EQ(std::string(last_error().message), "cannot open " + missing + ": missing");
    EXPECT_EQ(nopen(folder.c_str(), O_RDONLY, &fd), ERROR_NOT_A_FILE);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(last_error().code, ERROR_NOT_A_FILE);
    EXPECT_EQ(std::string(last_error().message), "cannot open " + folder + ": not a regular file");
    // A success leaves the last reason where it was.
    PlatFile f(open_fd(path.c_str(), O_RDONLY));
    EXPECT_TRUE(f.is_open());
    EXPECT_EQ(last_error().code, ERROR_NOT_A_FILE);

    // A file the door may not read: permissions bind only an ordinary user, so a child drops
    // root's rights first and tells the reason through its exit code.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        int denied = open_fd(path.c_str(), O_RDWR);
        std::string want = "cannot open " + path + ": permission denied";
        _exit(denied < 0 && last_error().code == ERROR_PERMISSION_DENIED &&
                      want == last_error().message
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(NopenTest, SharingFollowsTheWholeAccessWord) {
    struct Case {
        int held_with;
        int opened_with;
        bool waits;
    };
    const Case cases[] = {
        {O_RDONLY, O_RDONLY, false},
        {O_RDWR, O_RDONLY, true},
        {O_WRONLY | O_CREAT | O_APPEND, O_RDONLY, true},
        {O_RDONLY, O_RDWR, true},
        {O_RDONLY, O_RDONLY | O_CREAT, true}, // read-only with more is not plain read-only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("held " + std::to_string(c.held_with) + ", opened " +
                     std::to_string(c.opened_with));
        OtherNode other(path, c.held_with, 300);
        Clock::time_point start = Clock::now();
        PlatFile f(open_fd(path.c_str(), c.opened_with));
        double waited = seconds_since(start);
        EXPECT_TRUE(f.is_open());
        if (c.waits)
            EXPECT_GE(waited, 0.2);
        else
            EXPECT_LT(waited, 0.1);
    }
    EXPECT_EQ(line.output(), "");
}

// Ticks that pass over timed_wait(ms): the wait ends on the (budget + 1)th tick change.
TEST(TimedWait, EndsOnTheTickItsBudgetNames) {
    const std::pair<uint16_t, uint32_t> cases[] = {
        {0, 1}, {10, 1}, {50, 1}, {64, 1}, {65, 2}, {120, 3}, {1000, 19},
    };
    for (const auto& [ms, ticks] : cases) {
        uint32_t start = plat_ticks();
        timed_wait(ms);
        // Unsigned subtraction stays right if the counter wraps. For 1000 ms the budget is 18, so
        // 19 changes must pass, with up to 3 more allowed for a late wake-up.
        uint32_t passed = plat_ticks() - start;
        EXPECT_GE(passed, ticks) << ms << " ms";
        EXPECT_LE(passed, ticks + 3) << ms << " ms";
    }
}

void quiet_break() {}

TEST(TimedWait, BreakEndsThePauseEarly) {
    plat_signals_install(quiet_break);
    abort_flag = 0;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // An interrupt sent before the parent sleeps would miss the pause under test; exit code 3
        // reports that the sleep was never seen.
        if (!wait_until_sleeping(parent)) _exit(3);
        kill(parent, SIGINT);
        _exit(0);
    }
    double cpu_before = cpu_seconds();
    Clock::time_point start = Clock::now();
    timed_wait(10000);
    double waited = seconds_since(start);
    int status = 0;
    // Reaped after the time is taken, so the child's own exit does not lengthen the measured
    // pause.
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the pause never began";
    EXPECT_LT(waited, 3.0);
    EXPECT_LT(cpu_seconds() - cpu_before, 0.1);
    EXPECT_EQ(abort_flag, 0); // the pause's own flag is private
}

} // namespace

namespace {

// A waiting node: a child that opens the file through nopen, writes when it was granted and when
// it let go (monotonic seconds, -1 for a refusal) to report, holding the file hold_ms between.
// The file the parent holds is closed in the child: a copy of its descriptor would hold it too.
pid_t start_waiter(const std::string& path, int hold_ms, int report, int parent_holds) {
    pid_t pid = fork();
    if (pid == 0) {
        close(parent_holds); // the parent's hold is the parent's alone
        int fd = open_fd(path.c_str(), O_RDWR);
        double times[2] = {fd >= 0 ? monotonic_now() : -1, 0};
        if (fd >= 0) usleep(static_cast<useconds_t>(hold_ms) * 1000);
        times[1] = monotonic_now();
        if (write(report, times, sizeof times) != sizeof times) _exit(2);
        _exit(0);
    }
    return pid;
}

} // namespace

// Nodes that find the file held wait in turn: each is granted it as the one before lets go, in
// the order they came, none refused, none a timer tick late.
TEST_F(NopenTest, WaitersAreServedInTurnAsTheHolderLetsGo) {
    constexpr int WAITERS = 4, HOLD_MS = 80;
    PlatFile held(open_fd(path.c_str(), O_RDWR));
    ASSERT_TRUE(held.is_open());
    int reports[WAITERS][2];
    pid_t pids[WAITERS];
    for (int i = 0; i < WAITERS; i++) {
        ASSERT_EQ(pipe(reports[i]), 0);
        pids[i] = start_waiter(path, HOLD_MS, reports[i][1], held.fd);
        close(reports[i][1]);
        usleep(60 * 1000); // each in the queue before the next comes
    }
    double released = monotonic_now();
    held.close();
    std::vector<double> handovers;
    double last_release = released;
    for (int i = 0; i < WAITERS; i++) {
        double times[2] = {-1, 0};
        EXPECT_EQ(read(reports[i][0], times, sizeof times), (ssize_t)sizeof times);
        close(reports[i][0]);
        waitpid(pids[i], nullptr, 0);
        ASSERT_GE(times[0], 0) << "waiter " << i << " was refused";
        EXPECT_GE(times[0], last_release) << "waiter " << i << " was granted out of turn";
        handovers.push_back(times[0] - last_release);
        last_release = times[1];
    }
    std::sort(handovers.begin(), handovers.end());
    // A poll on the 55 ms tick hands over 27 ms late on the average.
    EXPECT_LT(handovers[WAITERS / 2], 0.010);
    EXPECT_EQ(line.output(), "");
}

// A break (SIGINT) during the wait ends the pause it fell in, as the design's did: the next
// attempt comes at once, so each break brings the refusal one timer tick closer.
TEST_F(NopenTest, EachBreakBringsTheRefusalOneTickCloser) {
    OtherNode other(path, O_RDWR, -1);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    if (pid == 0) {
        plat_signals_install(nullptr);
        double start = monotonic_now();
        int fd = open_fd(path.c_str(), O_RDWR);
        double times[2] = {fd >= 0 ? 1.0 : -1.0, monotonic_now() - start};
        if (write(report[1], times, sizeof times) != sizeof times) _exit(2);
        _exit(0);
    }
    close(report[1]);
    usleep(100 * 1000);
    for (int i = 0; i < 20; i++) {
        kill(pid, SIGINT);
        usleep(10 * 1000);
    }
    double times[2] = {0, 0};
    EXPECT_EQ(read(report[0], times, sizeof times), (ssize_t)sizeof times);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_LT(times[0], 0) << "opened a file held throughout";
    // Twenty ticks of the forty go: about 1.1 s in all.
    EXPECT_GT(times[1], 0.8);
    EXPECT_LT(times[1], 1.6);
}
