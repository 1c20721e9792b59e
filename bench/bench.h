// The budgets of the door, measured on this machine: each figure is printed beside its goal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct FixtureBoard;

struct Figure {
    std::string name;
    std::string measured;
    std::string goal;
    bool pass = false;
    bool gate = true; // false: reported only, never a failure
};

void add_figure(Figure f);
// Users "Busy Caller 01" to nodes and every node in use by one of them, with an action and a rate.
void busy_nodes(FixtureBoard& board, int nodes);
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// This process's environment without SBBSNODE and the FENWOLD_ variables, and SBBSNODE naming
// node 1 of board: how the key benches start the door and its floor.
std::vector<std::string> key_bench_environment(const FixtureBoard& board);

// One whole run of a program, started the way a host starts the door: keys waiting on a pipe at
// standard input (closed after them), output to /dev/null, the environment without the door's
// variables plus extra_env.
struct RunResult {
    bool started = false;
    double wall_ms = 0; // from the spawn to the reaping wait4
    int status = 0;     // raw wait status
};

struct RunPlan {
    std::string program;
    std::vector<std::string> args; // argv[1..]
    std::vector<std::string> extra_env;
    std::string cwd;
    std::string keys;
    // Removed before each run and not timed: the host's part between two calls, which takes the
    // door's MODUSER.DAT away.
    std::string host_removes;
    // Written at restore_at in restore_file (and flushed) before each run, not timed: the
    // caller's ledger record as it was, so that every run pays out again.
    std::string restore_file;
    long restore_at = 0;
    std::string restore_bytes;
    // What host_removes must hold after each run (checked before it is taken away, not timed);
    // empty: not checked.
    std::string expect_change;
};

// Before a timed run: restores the caller's record and takes the host's file away. After it:
// checks that the run left the change it should have. false, with a line on stderr, when not.
bool before_run(const RunPlan& job);
bool after_run(const RunPlan& job);

// The floor of a withdrawal (bench/floor) on node 1 of board, started as the door is.
RunPlan floor_plan(const FixtureBoard& board);
// The system calls of one run under strace -f -c: the total and the counts of some by name
// (-1 when strace could not be run).
struct CallCount {
    long total = -1;
    long newfstatat = 0, fstatfs = 0, openat = 0, fsync = 0;
};
CallCount count_calls(const RunPlan& job);

// Starts the run; the caller decides when to reap it (kill_window kills it first).
bool spawn_run(const RunPlan& job, int* pid);
RunResult reap_run(int pid, double started_ms);
RunResult run_once(const RunPlan& job);
double monotonic_ms();

// The door in withdraw mode on node 1 of board: one key for the pause.
RunPlan withdraw_plan(const FixtureBoard& board);

double median(std::vector<double> values);

// Each measurement adds its figures.
void measure_idle_cpu();
void measure_idle_wakeups(); // context switches at the menu, line watched and not
void measure_run_times();    // withdrawals vs their floor and /bin/true, large ledger, calls
void measure_key_latency();  // a key echoed at a prompt on a pty, a pipe, a socket vs its floor
void measure_prompt_time();  // the door's start to its menu prompt vs printing it
void measure_write_calls();
void measure_peak_memory(); // after the runs that sampled it
void measure_kill_window();
// Fifty doors withdrawing at once against the floor of the same work (crowd.cpp).
void measure_crowd();
void measure_list_calls(); // the Ctrl-U list's calls on the user directory and the node file
void measure_key_cost();   // processor time per KiB of keys pasted, against its floor
// Google Benchmark: nopen against a file held throughout.
void measure_nopen_give_up(int argc, char** argv);

// Peak memory seen over every door run of the process-level figures.
void note_door_rss(long kib);
long peak_door_rss();
