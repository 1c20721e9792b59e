// Runs the built door (or any command) the way a host does: on a pseudo-terminal that stands for
// the caller's line, or on plain pipes. Keys go in, every byte that comes out is kept exactly, and
// the test sees the exit code, the processor time and the write calls of the child.
//
// The pty is raw in both directions before the child starts (no echo, no line buffering, no
// OPOST/ONLCR), so the bytes read here are the door's own, as a host relays them. Nothing runs in
// the background: output is collected while the harness waits (wait_for, settle, wait_exit, send).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <vector>

#include "screen.h"

struct FixtureBoard;

struct PtyOptions {
    std::string program;           // path; without a '/' it is looked up in PATH. "" is the door
    std::vector<std::string> args; // argv[1..]
    // Changes to the environment. The child starts from this process's environment without the
    // variables that steer the door (SBBSNODE, FENWOLD_HOST_MEMORY, FENWOLD_CLOCK_FILE,
    // FENWOLD_OUTPUT_LIMIT), then
    // each entry applies: "NAME=VALUE" sets, a bare "NAME" removes.
    std::vector<std::string> env;
    std::string cwd;         // "" keeps the current directory
    bool use_pty = true;     // false: stdin and stdout are pipes, stderr a pipe of its own
    bool cooked_tty = false; // pty only: leave the slave as a fresh terminal (echo, canonical
                             // input) apart from OPOST, to see the door set its own modes
    int rows = 25, cols = 80;
};

// Options for the built door on one node of a fixture board: SBBSNODE is the node directory, the
// working directory is the board's door directory.
PtyOptions door_options(const FixtureBoard& board, int node, std::vector<std::string> args = {});

struct PtyProcess {
    pid_t pid = -1;
    int master = -1;   // pty master, or the read end of the child's stdout pipe
    int input = -1;    // where keys go: the master itself, or the write end of the stdin pipe
    int err_read = -1; // pipe mode: the child's stderr
    int slave = -1;    // cooked_tty only: held open so the modes can be read after the child ends
    std::string out;   // every byte the child wrote to its line, in order
    std::string err;   // pipe mode: every byte of stderr
    size_t read_chunks = 0; // reads that returned data
    bool exited = false, timed_out = false, hung_up = false;
    int status = 0;           // raw wait status
    struct rusage usage = {}; // the child's resource use, from wait4
    int rows = 25, cols = 80;

    PtyProcess() = default;
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    // Ends and reaps, with a time limit, the child and every process of its session that is
    // still running, whatever the test's result. The child also dies with the test's process.
    ~PtyProcess();

    // Starts the child. Returns false (with a gtest failure) when it could not be started.
    bool start(const PtyOptions& opts);

    // Keys. send writes everything (collecting output while the line is full); send_slowly waits
    // gap_ms before each further byte; send_chunks waits gap_ms before each further chunk.
    void send(std::string_view keys);
    void send_slowly(std::string_view keys, int gap_ms);
    void send_chunks(const std::vector<std::string>& chunks, int gap_ms);

    // Collects output for up to ms milliseconds (0: only what is there now). Returns false once
    // the line has ended (end of file or EIO on the master).
    bool pump(int ms);
    // Waits until the output from byte offset `from` on contains text. False on timeout or when
    // the child ends without writing it.
    bool wait_for(std::string_view text, int timeout_ms = 5000, size_t from = 0);
    bool wait_until(const std::function<bool(const std::string&)>& done, int timeout_ms = 5000);
    // Waits until the rendered screen shows text on one row (escape sequences and colours
    // between its letters do not matter there).
    bool wait_for_screen(std::string_view text, int timeout_ms = 5000);
    // Waits until no output has come for quiet_ms (or timeout_ms in all). True when it went quiet.
    bool settle(int quiet_ms = 300, int timeout_ms = 5000);
    size_t mark() const { return out.size(); }
    std::string since(size_t from) const { return from < out.size() ? out.substr(from) : ""; }
    Screen screen() const { return render_screen(out, rows, cols); }

    // The caller hangs up: the pty master is closed (the child gets SIGHUP and EIO), or in pipe
    // mode the stdin pipe is closed (end of input; output can still be collected).
    void hang_up();
    // Pipe mode: end of input. On a pty this is the same as hang_up.
    void close_input();

    // Waits for the child to end, collecting its output. On timeout it is killed and the test
    // fails with the output so far. True when it ended by itself.
    bool wait_exit(int timeout_ms = 10000);
    // Exit code, or -1 when the child was ended by a signal or has not ended.
    int exit_code() const;
    int term_signal() const; // 0 unless ended by a signal
    // Processor time (user + system) of the ended child, from wait4.
    double cpu_seconds() const;
    // Processor time of the running child from /proc, -1 when it cannot be read.
    double cpu_seconds_now() const;
    // Write system calls the running child has made (/proc/<pid>/io syscw), -1 when unreadable.
    long write_calls_now() const;
    // The pty's current terminal modes (what the child set, or restored when it ended).
    bool tty_modes(struct termios* t) const;
    // Sends sig to the child's process group (it leads its own session).
    void kill_child(int sig);

    bool line_ended = false; // end of file or EIO seen on the master
};

// What a process run to its end gave: its exit code (-1 when it could not be started, was ended
// by a signal or outlived the limit) and everything it wrote.
struct PipedRun {
    int code = -1;
    std::string out, err;
};
// Starts the child o describes, closes its input at once and waits up to timeout_ms for its end.
PipedRun run_to_end(const PtyOptions& o, int timeout_ms = 15000);

// Control bytes shown as \xNN, for failure messages.
std::string printable(std::string_view bytes);

// The processes of session sid that have not ended yet (zombies do not count), from /proc.
std::vector<pid_t> session_processes(pid_t sid);
// Ends every process of the session that a test's child leads (sid is the child's pid): the child
// and everything it started there, an orphan whose parent has gone included (a door left by a
// killed strace, say). Each gets SIGKILL, and the call waits, without using the processor, up
// to timeout_ms for all of them to end. The test's own child is left to be reaped by the caller.
// False, with a test failure naming them, when one outlives the limit.
bool end_session(pid_t sid, int timeout_ms = 5000);
// The same for every pane of a tmux server (tmux_command runs tmux with the server's socket):
// each pane leads a session of its own. The server itself is left to its kill-server.
void end_tmux_panes(const std::string& tmux_command);
