// How long a key takes to reach the caller's screen, and the door its first prompt, against the
// floor of the same bytes (bench/floor/key_floor.cpp, linked as the door is): the key's answer
// written by a program that only reads the key and answers it; the prompt printed by a program
// that only prints it. On the three lines a host gives a door: a terminal (pty), pipes, a socket.
// Each figure gives the medians of the times, and the median of the ratios of rounds run back to
// back, which is the one held against the goal.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "bench.h"
#include "support.h"

extern char** environ;

namespace {

enum class LineKind { pty, pipe, socket };
const char* line_name(LineKind k) {
    return k == LineKind::pty ? "pty" : k == LineKind::pipe ? "pipe" : "socket";
}

struct Child {
    pid_t pid = -1;
    int to = -1;   // the caller's keys
    int from = -1; // the door's output
};

// Starts program with args on node 1 of board, its standard input and output on a line of kind.
bool start(const std::string& program, const std::vector<std::string>& args,
           const FixtureBoard& board, LineKind kind, Child* c) {
    int door_in = -1, door_out = -1;
    int to = -1, from = -1;
    if (kind == LineKind::pty) {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return false;
        // Raw on the harness's side as a terminal emulator keeps it: the bytes as they are.
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        door_in = door_out = slave;
        to = from = master;
    } else if (kind == LineKind::pipe) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        door_in = in[0];
        to = in[1];
        door_out = out[1];
        from = out[0];
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        door_in = door_out = sv[1];
        to = from = sv[0];
    }
    std::vector<std::string> env = key_bench_environment(board);
    std::vector<char*> envp, argv;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, door_in, 0);
    posix_spawn_file_actions_adddup2(&actions, door_out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string cwd = board.door_dir();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = posix_spawn(&c->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(door_in);
    if (door_out != door_in) close(door_out);
    c->to = to;
    c->from = from;
    return rc == 0;
}

void stop(Child& c) {
    if (c.pid > 0) {
        kill(c.pid, SIGTERM);
        while (waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (c.to >= 0) close(c.to);
    if (c.from >= 0 && c.from != c.to) close(c.from);
    c = Child{};
}

// Reads what comes from c until it ends with `end` (timeout_ms at most): true when it did.
bool read_until(const Child& c, const std::string& end, int timeout_ms, std::string* got) {
    double deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        if (got->size() >= end.size() &&
            got->compare(got->size() - end.size(), end.size(), end) == 0)
            return true;
        int left = (int)(deadline - monotonic_ms());
        if (left <= 0) return false;
        struct pollfd p = {c.from, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[8192];
        ssize_t n = read(c.from, buf, sizeof buf);
        if (n <= 0) return false;
        got->append(buf, (size_t)n);
    }
}

bool send(const Child& c, const std::string& keys) {
    return write(c.to, keys.data(), keys.size()) == (ssize_t)keys.size();
}

// The door's menu prompt, and its name field (after D) where every key is echoed.
const std::string MENU_END = "uit? \x1b[0m";
const std::string FIELD_END = "\x1b[25D";

// Key after key, each answered before the next: a letter (its echo) and Backspace (BS SP BS) in
// turn, so that the field never fills. The door's and the floor's keys alternate, so that the
// machine's load falls on both alike. Milliseconds from the write of a key to the last byte of
// its answer, per program.
bool key_rounds(LineKind kind, const FixtureBoard& board, int rounds,
                std::vector<double> times[3]) {
    Child door, floor, deadline;
    bool ok = start(FENWOLD_DOOR, {}, board, kind, &door) &&
              start(FENWOLD_KEY_FLOOR, {"echo"}, board, kind, &floor) &&
              start(FENWOLD_KEY_FLOOR, {"deadline"}, board, kind, &deadline);
    std::string got;
    ok = ok && read_until(door, MENU_END, 10000, &got) && send(door, "D") &&
         read_until(door, FIELD_END, 10000, &got);
    const std::string keys[2] = {"A", "\b"};
    const std::string answers[2] = {"A", "\b \b"};
    for (int i = 0; ok && i < rounds; i++) {
        for (int p = 0; p < 3 && ok; p++) {
            Child& c = p == 0 ? door : p == 1 ? floor : deadline;
            got.clear();
            double t = monotonic_ms();
            ok = send(c, keys[i % 2]) && read_until(c, answers[i % 2], 5000, &got);
            times[p].push_back(monotonic_ms() - t);
        }
    }
    stop(door);
    stop(floor);
    stop(deadline);
    return ok;
}

// The median of the ratios of paired rounds (a[i] / b[i]): each pair ran back to back, so a
// change in the machine's load between rounds falls out of it.
double paired_ratio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    return r.empty() ? 0 : median(r);
}

} // namespace

void measure_key_latency() {
    constexpr int ROUNDS = 400;
    constexpr double GOAL = 1.2;
    FixtureBoard board;
    FixtureCaller caller;
    board.write_drop_file(caller);
    for (LineKind kind : {LineKind::pty, LineKind::pipe, LineKind::socket}) {
        std::vector<double> times[3];
        bool ok = key_rounds(kind, board, ROUNDS, times);
        double door_us = ok ? median(times[0]) * 1e3 : 0;
        double floor_us = ok ? median(times[1]) * 1e3 : 0;
        double deadline_us = ok ? median(times[2]) * 1e3 : 0;
        double ratio = ok ? paired_ratio(times[0], times[1]) : 0;
        add_figure({format_text("A key echoed at a prompt, on a %s, median", line_name(kind)),
                    ok ? format_text("%.1f us (floor %.1f us): %.2fx", door_us, floor_us, ratio)
                       : "runs failed",
                    format_text("<= %.1fx the floor", GOAL), ok && ratio > 0 && ratio <= GOAL});
        // What of it a wait with a deadline costs, which the door's idle limit needs.
        add_figure({format_text("  the floor waiting with a deadline, on a %s", line_name(kind)),
                    ok ? format_text("%.1f us: the door %.2fx it", deadline_us,
                                     paired_ratio(times[0], times[2]))
                       : "runs failed",
                    "", false, false});
    }
}

void measure_prompt_time() {
    constexpr int RUNS = 61;
    constexpr double GOAL = 1.1;
    FixtureBoard board;
    FixtureCaller caller;
    board.write_drop_file(caller);
    // The door's bytes up to its prompt, for the floor to print.
    std::string screen;
    Child first;
    bool ok = start(FENWOLD_DOOR, {}, board, LineKind::pipe, &first) &&
              read_until(first, MENU_END, 10000, &screen);
    stop(first);
    ok = ok && screen.find('\0') == std::string::npos;
    std::vector<double> times[2];
    for (int i = 0; ok && i < RUNS + 2; i++) {
        for (int p = 0; p < 2 && ok; p++) {
            Child c;
            double t = monotonic_ms();
            std::string got;
            ok =
                (p == 0 ? start(FENWOLD_DOOR, {}, board, LineKind::pipe, &c)
                        : start(FENWOLD_KEY_FLOOR, {"print", screen}, board, LineKind::pipe, &c)) &&
                read_until(c, MENU_END, 10000, &got);
            double ms = monotonic_ms() - t;
            if (i >= 2) times[p].push_back(ms); // two rounds to warm the caches
            // The caller leaves at the prompt: the end of input ends both.
            close(c.to);
            c.to = -1;
            while (c.pid > 0 && waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            c.pid = -1;
            if (c.from >= 0) close(c.from);
        }
    }
    double door_ms = ok ? median(times[0]) : 0, floor_ms = ok ? median(times[1]) : 0;
    double ratio = ok ? paired_ratio(times[0], times[1]) : 0;
    add_figure({"The door's start to its menu prompt on a pipe, median",
                ok ? format_text("%.2f ms (floor %.2f ms): %.2fx", door_ms, floor_ms, ratio)
                   : "runs failed",
                format_text("<= %.1fx the floor", GOAL), ok && ratio > 0 && ratio <= GOAL});
}
