// Whole runs of the door as a host makes them, and the figures measured on them.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app.h"
#include "bench.h"
#include "pty.h"
#include "support.h"

extern char** environ;

namespace {

long door_rss_peak = 0;

bool is_door_variable(const char* entry) {
    for (const char* name : {"SBBSNODE=", "FENWOLD_HOST_MEMORY=", "FENWOLD_CLOCK_FILE="})
        if (strncmp(entry, name, strlen(name)) == 0) return true;
    return false;
}

std::string ledger_bytes(const std::vector<BankRecord>& records) {
    std::string bytes;
    bytes.reserve(records.size() * BANK_RECORD_SIZE);
    uint8_t rec[BANK_RECORD_SIZE];
    for (const BankRecord& r : records) {
        bank_record_encode(r, rec);
        bytes.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    return bytes;
}

BankRecord bank_record(int16_t unum, const char* name, int32_t credits) {
    BankRecord r{};
    r.unum = unum;
    snprintf(r.uname, sizeof r.uname, "%s", name);
    r.credits = credits;
    return r;
}

// A board whose caller, Alice Smith (user 1) on node 1, has credits parked in the ledger.
// Others first, the caller's record last: the search reads the whole ledger.
struct WithdrawBoard {
    FixtureBoard board;
    size_t records;
    int32_t credits;
    WithdrawBoard(size_t ledger_records, int32_t caller_credits)
        : records(ledger_records), credits(caller_credits) {
        FixtureCaller caller;
        board.write_drop_file(caller);
        std::vector<BankRecord> all;
        all.reserve(records);
        for (size_t i = 0; i + 1 < records; i++)
            all.push_back(bank_record((int16_t)(2 + i % 30000), "Somebody Else", 10));
        all.push_back(bank_record(1, "Alice Smith", credits));
        write_file(board.ledger(), ledger_bytes(all));
    }
    // A run of program on this board that pays out the caller's record in full every time.
    RunPlan plan(RunPlan s) const {
        s.restore_file = board.ledger();
        s.restore_at = (long)((records - 1) * BANK_RECORD_SIZE);
        s.restore_bytes = ledger_bytes({bank_record(1, "Alice Smith", credits)});
        s.expect_change = std::to_string(credits);
        return s;
    }
    RunPlan door() const { return plan(withdraw_plan(board)); }
    RunPlan floor() const { return plan(floor_plan(board)); }
};

// Runs each job n times (after two warm-up rounds), taking turns so that a change in the
// machine's load falls on all of them alike, and returns the wall times of each.
std::vector<std::vector<double>> time_runs(const std::vector<RunPlan>& specs, int n) {
    std::vector<std::vector<double>> times(specs.size());
    for (int i = 0; i < n + 2; i++) {
        for (size_t k = 0; k < specs.size(); k++) {
            if (!before_run(specs[k])) return std::vector<std::vector<double>>(specs.size());
            RunResult r = run_once(specs[k]);
            if (!r.started || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
                fprintf(stderr, "%s did not end normally (status %d)\n", specs[k].program.c_str(),
                        r.status);
                return std::vector<std::vector<double>>(specs.size());
            }
            if (!after_run(specs[k])) return std::vector<std::vector<double>>(specs.size());
            if (i >= 2) times[k].push_back(r.wall_ms);
        }
    }
    return times;
}

// The count strace -c gives one system call in its table: the fourth column of the call's row.
long calls_in_table(const std::string& table, const char* name) {
    size_t at = 0;
    while (at < table.size()) {
        size_t end = table.find('\n', at);
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> words;
        for (size_t i = 0; i < line.size();) {
            while (i < line.size() && line[i] == ' ')
                i++;
            size_t j = line.find(' ', i);
            if (j == std::string::npos) j = line.size();
            if (j > i) words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.size() >= 5 && words.back() == name) return atol(words[3].c_str());
    }
    return 0;
}

// The door's own high-water mark of resident memory. ru_maxrss from wait4 is no use here: the
// kernel folds the spawning process's size into it at exec.
long vm_hwm_kib(pid_t pid) {
    std::string status = read_file(format_text("/proc/%d/status", (int)pid));
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Runs the door on a pty up to its closing pause, notes its peak memory there, and lets it end.
void sample_peak_at_pause(const FixtureBoard& board, std::vector<std::string> args,
                          std::string_view keys) {
    PtyProcess proc;
    if (!proc.start(door_options(board, 1, std::move(args)))) return;
    proc.send(keys);
    if (proc.wait_for("[Hit a key]", 10000)) {
        proc.settle(100, 2000);
        note_door_rss(vm_hwm_kib(proc.pid));
    }
    proc.send(" ");
    proc.wait_exit(5000);
}

} // namespace

double monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void note_door_rss(long kib) {
    door_rss_peak = std::max(door_rss_peak, kib);
}
long peak_door_rss() {
    return door_rss_peak;
}

bool spawn_run(const RunPlan& job, int* pid) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!is_door_variable(*e)) env.emplace_back(*e);
    env.insert(env.end(), job.extra_env.begin(), job.extra_env.end());
    std::vector<char*> envp, argv;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = job.args;
    args.insert(args.begin(), job.program);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The keys are in the pipe before the program starts, as typed-ahead keys are.
    int keys[2];
    if (pipe2(keys, O_CLOEXEC) != 0) return false;
    if (!job.keys.empty() &&
        write(keys[1], job.keys.data(), job.keys.size()) != (ssize_t)job.keys.size()) {
        close(keys[0]);
        close(keys[1]);
        return false;
    }
    close(keys[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, keys[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!job.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, job.cwd.c_str());
    pid_t child;
    int rc = posix_spawn(&child, job.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(keys[0]);
    if (rc != 0) return false;
    *pid = child;
    return true;
}

RunResult reap_run(int pid, double started_ms) {
    RunResult r;
    struct rusage ru = {};
    int status = 0;
    pid_t got;
    do {
        got = wait4(pid, &status, 0, &ru);
    } while (got < 0 && errno == EINTR);
    r.started = got == pid;
    r.wall_ms = monotonic_ms() - started_ms;
    r.status = status;
    return r;
}

RunResult run_once(const RunPlan& job) {
    double t0 = monotonic_ms();
    int pid;
    if (!spawn_run(job, &pid)) return RunResult{};
    return reap_run(pid, t0);
}

bool before_run(const RunPlan& job) {
    if (!job.restore_file.empty()) {
        int fd = open(job.restore_file.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 &&
                  pwrite(fd, job.restore_bytes.data(), job.restore_bytes.size(),
                         (off_t)job.restore_at) == (ssize_t)job.restore_bytes.size() &&
                  fsync(fd) == 0;
        if (fd >= 0) close(fd);
        if (!ok) {
            fprintf(stderr, "the caller's record could not be restored in %s\n",
                    job.restore_file.c_str());
            return false;
        }
    }
    if (!job.host_removes.empty()) unlink(job.host_removes.c_str());
    return true;
}

bool after_run(const RunPlan& job) {
    if (job.host_removes.empty() || job.expect_change.empty()) return true;
    std::string change = read_file(job.host_removes);
    unlink(job.host_removes.c_str());
    if (change != job.expect_change) {
        fprintf(stderr, "%s left %s holding \"%s\", not \"%s\"\n", job.program.c_str(),
                job.host_removes.c_str(), change.c_str(), job.expect_change.c_str());
        return false;
    }
    return true;
}

RunPlan floor_plan(const FixtureBoard& board) {
    RunPlan s = withdraw_plan(board);
    s.program = FENWOLD_WITHDRAW_FLOOR;
    return s;
}

CallCount count_calls(const RunPlan& job) {
    CallCount c;
    if (access("/usr/bin/strace", X_OK) != 0) return c;
    char table_name[] = "/tmp/fenwold-calls-XXXXXX";
    int fd = mkstemp(table_name);
    if (fd < 0) return c;
    close(fd);
    RunPlan traced = job;
    traced.program = "/usr/bin/strace";
    traced.args = {"-f", "-c", "-o", table_name, job.program};
    traced.args.insert(traced.args.end(), job.args.begin(), job.args.end());
    RunResult r;
    if (before_run(traced)) r = run_once(traced);
    bool ok = r.started && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 && after_run(traced);
    std::string table = read_file(table_name);
    unlink(table_name);
    if (!ok) return c;
    c.total = calls_in_table(table, "total");
    c.newfstatat = calls_in_table(table, "newfstatat");
    c.fstatfs = calls_in_table(table, "fstatfs");
    c.openat = calls_in_table(table, "openat");
    c.fsync = calls_in_table(table, "fsync");
    return c;
}

RunPlan withdraw_plan(const FixtureBoard& board) {
    RunPlan s;
    s.program = FENWOLD_DOOR;
    s.args = {"1", "60", "WITHDRAW"};
    s.extra_env = {"SBBSNODE=" + board.node_dir(1)};
    s.cwd = board.door_dir();
    s.keys = " ";
    s.host_removes = board.node_dir(1) + "MODUSER.DAT";
    return s;
}

void measure_idle_cpu() {
    FixtureBoard board;
    FixtureCaller caller;
    caller.term = 'N';
    board.write_drop_file(caller);
    PtyProcess proc;
    Figure f{"CPU of a door waiting at the menu prompt for 5 s", "", "<= 1.0% of one core"};
    if (!proc.start(door_options(board, 1)) ||
        !proc.wait_for("(W)ithdraw, (D)eposit, or (Q)uit? ", 10000)) {
        f.measured = "the menu prompt never came";
        add_figure(f);
        return;
    }
    proc.settle(200, 2000);
    double cpu0 = proc.cpu_seconds_now(), t0 = monotonic_ms();
    double until = t0 + 5000;
    while (monotonic_ms() < until)
        proc.pump((int)(until - monotonic_ms()) + 1);
    double cpu1 = proc.cpu_seconds_now(), t1 = monotonic_ms();
    note_door_rss(vm_hwm_kib(proc.pid));
    double pct = 100.0 * (cpu1 - cpu0) / ((t1 - t0) / 1e3);
    // /proc counts in clock ticks, so the figure is good to one tick over the 5 s.
    f.measured =
        format_text("%.2f%% (%.0f ms of CPU in %.1f s)", pct, (cpu1 - cpu0) * 1e3, (t1 - t0) / 1e3);
    f.pass = cpu0 >= 0 && cpu1 >= 0 && pct <= 1.0;
    add_figure(f);
    proc.send("Q");
    proc.wait_exit(5000);
}

void measure_run_times() {
    constexpr int RUNS = 151;
    constexpr long CALL_BUDGET = 90;
    // Each program on a board of its own, each run paying out the caller's record in full.
    WithdrawBoard paying(1, 100), paying_floor(1, 100);
    WithdrawBoard nothing(1, 0), nothing_floor(1, 0);
    WithdrawBoard large(65536, 100);

    RunPlan true_plan;
    true_plan.program = "/bin/true";
    true_plan.cwd = nothing.board.door_dir();
    true_plan.keys = " ";

    std::vector<std::vector<double>> times =
        time_runs({paying.door(), paying_floor.floor(), nothing.door(), nothing_floor.floor(),
                   true_plan, large.door()},
                  RUNS);
    double pay_ms = median(times[0]), pay_floor_ms = median(times[1]);
    double none_ms = median(times[2]), none_floor_ms = median(times[3]);
    double true_ms = median(times[4]), large_ms = median(times[5]);
    bool have = !times[0].empty() && pay_floor_ms > 0 && none_floor_ms > 0 && true_ms > 0;

    // The door against the floor of the same work: what lies above it is the door's own.
    double over_floor = have ? pay_ms / pay_floor_ms : 0;
    add_figure(
        {"Paying withdrawal (100 credits paid in every run), median",
         have ? format_text("%.2f ms (floor %.2f ms): %.2fx", pay_ms, pay_floor_ms, over_floor)
              : "runs failed",
         "<= 1.1x the floor", have && over_floor <= 1.1});
    CallCount door_calls = count_calls(paying.door());
    CallCount floor_calls = count_calls(paying_floor.floor());
    bool counted = door_calls.total > 0 && floor_calls.total > 0;
    add_figure({"Paying withdrawal: system calls (strace -f -c)",
                counted ? format_text("%ld (floor %ld); newfstatat %ld, fstatfs %ld, openat %ld, "
                                      "fsync %ld",
                                      door_calls.total, floor_calls.total, door_calls.newfstatat,
                                      door_calls.fstatfs, door_calls.openat, door_calls.fsync)
                        : "strace failed or is not installed",
                format_text("<= %ld", CALL_BUDGET), counted && door_calls.total <= CALL_BUDGET});

    // The withdrawal of a record holding nothing: one flush, no journal. Shown beside its own
    // floor; its budget is the start-up one against /bin/true below.
    double none_over_floor = have ? none_ms / none_floor_ms : 0;
    double none_over_true = have ? none_ms / true_ms : 0;
    CallCount none_calls = count_calls(nothing.door());
    CallCount none_floor_calls = count_calls(nothing_floor.floor());
    add_figure({"Withdrawal of nothing (the record holds 0), median",
                have ? format_text("%.2f ms (floor %.2f ms): %.2fx", none_ms, none_floor_ms,
                                   none_over_floor)
                     : "runs failed",
                "reported", have, false});
    add_figure({"Withdrawal of nothing: system calls (strace -f -c)",
                none_calls.total > 0 && none_floor_calls.total > 0
                    ? format_text("%ld (floor %ld)", none_calls.total, none_floor_calls.total)
                    : "strace failed or is not installed",
                "reported", none_calls.total > 0, false});
    // The start-up's own cost: what the door spends above the floor of the same work (whose
    // flush of the change file is the disk's time, not the door's), against a process start on
    // this machine. Half a start at most: the budget of 1.5x /bin/true, for a run that now flushes.
    double none_above_floor = have ? none_ms - none_floor_ms : 0;
    add_figure({"Withdrawal of nothing (start, drop file, ledger, pause, exit)",
                have ? format_text("%.2f ms (/bin/true %.2f ms, %.2fx): %.2f ms above its floor",
                                   none_ms, true_ms, none_over_true, none_above_floor)
                     : "runs failed",
                "<= floor + 0.5x /bin/true", have && none_above_floor <= 0.5 * true_ms});

    bool have_large = have && !times[5].empty() && pay_ms > 0;
    double ratio = have_large ? large_ms / pay_ms : 0;
    add_figure({"Paying withdrawal, ledger of 65,536 records (caller last) vs 1",
                have_large ? format_text("%.2f ms vs %.2f ms: %.2fx", large_ms, pay_ms, ratio)
                           : "runs failed",
                "<= 3x", have_large && ratio <= 3.0});

    // Memory at the pause that ends each kind of run, when all the work is done.
    for (const WithdrawBoard* b : {&paying, &large}) {
        RunPlan restore = b->door();
        before_run(restore);
        sample_peak_at_pause(b->board, {"1", "60", "WITHDRAW"}, "");
        unlink(restore.host_removes.c_str());
    }
    FixtureBoard board;
    FixtureCaller caller;
    board.write_drop_file(caller);
    sample_peak_at_pause(board, {}, "DBob Jones\r25\r\r");
}

void measure_peak_memory() {
    long peak = peak_door_rss();
    add_figure({"Peak memory of a door run (VmHWM, worst of the runs above)",
                format_text("%.2f MiB (%ld KiB)", (double)peak / 1024, peak), "<= 2 MiB",
                peak > 0 && peak <= 2 * 1024});
}

void busy_nodes(FixtureBoard& board, int nodes) {
    std::vector<FixtureUser> users;
    for (int i = 1; i <= nodes; i++)
        users.push_back({format_text("Busy Caller %02d", i)});
    board.set_users(users);
    for (int n = 1; n <= nodes; n++) {
        NodeRecord rec{};
        rec.status = STATUS_IN_USE;
        rec.action = (uint8_t)(n % 20);
        rec.node_user = (uint16_t)n;
        rec.connect_rate = (uint16_t)(n % 3 ? 28800 : 0);
        board.set_node(n, rec);
    }
}

void measure_write_calls() {
    constexpr int NODES = 20;
    FixtureBoard board(NODES);
    busy_nodes(board, NODES);
    FixtureCaller caller;
    caller.user_name = "Busy Caller 01";
    caller.term = 'Y';
    board.write_drop_file(caller);

    Figure f{"Write calls on the caller's line: banner + Ctrl-U of 20 nodes", "",
             ">= 256 bytes per call"};
    PtyProcess proc;
    if (!proc.start(door_options(board, 1)) || !proc.wait_for("uit? ", 10000)) {
        f.measured = "the menu prompt never came";
        add_figure(f);
        return;
    }
    size_t listing_from = proc.mark();
    proc.send("\x15");
    // The listing ends with the menu line written again; a paging pause on the way takes a key.
    bool paused_once = false;
    bool done = proc.wait_until(
        [&](const std::string& out) {
            if (!paused_once && out.find("[Hit a key]", listing_from) != std::string::npos) {
                paused_once = true;
                proc.send(" ");
            }
            return out.find("uit? ", listing_from) != std::string::npos;
        },
        10000);
    proc.settle(300, 3000);
    // The door is idle at the prompt, so all its output has been flushed: syscw, its count of
    // write system calls since exec, now covers every byte it wrote. Nothing else has been
    // written to a file by this point, so each of those calls carried output to the line.
    long calls = proc.write_calls_now();
    note_door_rss(vm_hwm_kib(proc.pid));
    size_t bytes = proc.out.size();
    size_t listing = bytes - listing_from;
    double per_call = calls > 0 ? (double)bytes / (double)calls : 0;
    f.measured = format_text("%.0f bytes/call (%zu bytes in %ld calls; list %zu bytes)", per_call,
                             bytes, calls, listing);
    f.pass = done && calls > 0 && per_call >= 256;
    add_figure(f);
    proc.send("Q");
    proc.wait_exit(5000);
}
