// What a key costs the door: the processor time of keys pasted at the menu (keys it ignores, then
// Q), per KiB, against the floor of reading the same bytes and answering.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "support.h"

extern char** environ;

std::vector<std::string> key_bench_environment(const FixtureBoard& board) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "SBBSNODE=", 9) != 0 && strncmp(*e, "FENWOLD_", 8) != 0)
            env.emplace_back(*e);
    env.push_back("SBBSNODE=" + board.node_dir(1));
    return env;
}

namespace {

// One run of program with keys written into its standard input while it runs (a paste larger
// than a pipe holds), output to /dev/null: its processor time in ms, -1 when it failed.
double cpu_ms_of_run(const std::string& program, const FixtureBoard& board,
                     const std::string& keys) {
    std::vector<std::string> env = key_bench_environment(board);
    std::vector<char*> envp, argv;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = program;
    argv.push_back(prog.data());
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string cwd = board.door_dir();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t child;
    int rc = posix_spawn(&child, prog.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return -1;
    }
    // A program that ends early must not end the bench.
    struct sigaction ignore = {}, before;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    for (size_t done = 0; done < keys.size();) {
        ssize_t n = write(in[1], keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(in[1]);
    sigaction(SIGPIPE, &before, nullptr);
    int status = 0;
    struct rusage ru = {};
    while (wait4(child, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    auto ms = [](const struct timeval& t) { return (double)t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

} // namespace

void measure_key_cost() {
    constexpr size_t PASTE_KIB = 2048;
    constexpr int RUNS = 7;
    constexpr double GOAL = 3.0;
    FixtureBoard board;
    FixtureCaller caller;
    board.write_drop_file(caller);
    // Keys the menu ignores, then the one that ends the door.
    std::string paste(PASTE_KIB * 1024, 'x');
    paste += "Q";
    const std::string programs[2] = {FENWOLD_DOOR, FENWOLD_PASTE_FLOOR};
    double per_kib[2] = {0, 0};
    bool ok = true;
    for (int k = 0; k < 2 && ok; k++) {
        std::vector<double> pasted, alone;
        for (int i = 0; i < RUNS && ok; i++) {
            double p = cpu_ms_of_run(programs[k], board, paste);
            double a = cpu_ms_of_run(programs[k], board, "Q");
            ok = p >= 0 && a >= 0;
            pasted.push_back(p);
            alone.push_back(a);
        }
        per_kib[k] = (median(pasted) - median(alone)) * 1e3 / PASTE_KIB;
    }
    double ratio = ok && per_kib[1] > 0 ? per_kib[0] / per_kib[1] : 0;
    add_figure(
        {"CPU per KiB of keys pasted at the menu (2 MiB, ignored keys, then Q)",
         ok ? format_text("%.1f us/KiB (floor %.1f us/KiB): %.1fx", per_kib[0], per_kib[1], ratio)
            : "runs failed",
         format_text("<= %.0fx the floor", GOAL), ok && ratio > 0 && ratio <= GOAL});
}
