/*
 * Starts a program on a pseudo-terminal or on three pipes, feeds it keys, collects its output and
 * makes sure nothing of it outlives the test. start puts the child in a session of its own, and
 * that session is what is killed at the end, grandchildren included. After that pump is the one
 * place that reads: the wait and send methods call it, and it appends to out and err and marks the
 * end of the line. Descriptors are set to -1 once closed, which the other methods take as ended.
 * The exit status and resource usage are filled in when the child is reaped.
 */
#include "pty.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. Less than one whole
// millisecond counts as 0, which callers treat as expired.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void sleep_ms(int ms) {
    // For 1500 ms this is 1 second and 500000000 nanoseconds. nanosleep writes the time still left
    // back into ts, so an interrupted sleep goes on with the rest.
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Takes the variable by reference and marks it closed, so a second call does nothing and cannot
// close a number that has been given out again.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The variables that steer the door; a test names them itself when it wants them.
bool is_door_variable(std::string_view entry) {
    for (const char* name : {"SBBSNODE", "FENWOLD_HOST_MEMORY", "FENWOLD_CLOCK_FILE",
                             "FENWOLD_OUTPUT_LIMIT", "FENWOLD_SYSLOG_SOCKET"}) {
        size_t n = strlen(name);
        // The test for '=' after the name keeps a longer variable that merely begins with one of
        // these names.
        if (entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=') return true;
    }
    return false;
}

// Starts from the test's own environment without the door's variables, then applies the changes in
// order. NAME=value replaces a variable, and a bare NAME removes it.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!is_door_variable(*e)) env.emplace_back(*e);
    for (const std::string& change : changes) {
        size_t eq = change.find('=');
        std::string name = change.substr(0, eq);
        // The old entry goes before the new one is added, so a name does not appear twice with two
        // values.
        std::erase_if(env, [&](const std::string& e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                   e[name.size()] == '=';
        });
        if (eq != std::string::npos) env.push_back(change);
    }
    return env;
}

// Searches PATH here because execve does not, and because the search allocates memory and so has
// to be done before the fork.
std::string resolve_program(const std::string& program) {
    if (program.empty()) return FENWOLD_DOOR;
    if (program.find('/') != std::string::npos) return program;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t pos = 0;
    // The comparison includes the end, so that a trailing colon counts as one more, empty entry.
    // An empty entry means the current directory.
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(pos, end - pos);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    return program;
}

// Between fork and exec only async-signal-safe calls: everything is prepared before the fork.
// The child dies with the test's process (parent is its pid), however that ends.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp,
                             const char* cwd, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125); // the test ended before the line above
    if (cwd && chdir(cwd) != 0) _exit(126);
    // The test ignores SIGPIPE (see PtyProcess::start); the program starts as from a shell. So
    // do SIGINT and SIGQUIT, which a test run as a shell's background job inherits ignored.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execve(path, argv, envp);
    // Reached only when execve failed. The codes 125, 126 and 127 tell which step of the child's
    // start went wrong.
    _exit(127);
}

// Reads until nothing is left and returns true while the descriptor is still open. At the end it
// closes the descriptor, which sets the caller's variable to -1. It relies on the descriptor being
// non-blocking: otherwise the last read would hang.
bool read_available(PtyProcess& p, int& fd, std::string& into, bool is_line) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            if (is_line) p.read_chunks++;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // End of file, or EIO once the slave side has been closed by everyone.
        if (is_line) p.line_ended = true;
        close_fd(fd);
        return false;
    }
}

// Goes by system call number, so it needs no wrapper in the C library. It returns -1 with errno
// set when the kernel refuses.
int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Waits up to ms for the process behind pidfd to end (its pidfd becomes readable). Without
// pidfds (an old kernel) it sleeps the time instead.
void wait_pidfd(int pidfd, int ms) {
    if (pidfd < 0) {
        sleep_ms(ms);
        return;
    }
    struct pollfd p = {pidfd, POLLIN, 0};
    while (poll(&p, 1, ms) < 0 && errno == EINTR) {
    }
}

void reap(PtyProcess& p, bool block) {
    // A child can be reaped only once, and its pid may belong to another process afterwards.
    if (p.exited || p.pid <= 0) return;
    int status = 0;
    struct rusage ru = {};
    pid_t r;
    do {
        r = wait4(p.pid, &status, block ? 0 : WNOHANG, &ru);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means that the child is still running, and nothing is recorded.
    if (r == p.pid) {
        p.exited = true;
        p.status = status;
        p.usage = ru;
    }
}

// Reaps the child once it has ended, waiting up to ms for that. False when it has not ended.
bool reap_within(PtyProcess& p, int ms) {
    reap(p, false);
    // Also true when no child was ever started, as there is nothing to wait for.
    if (p.exited || p.pid <= 0) return true;
    int fd = pidfd_open(p.pid);
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!p.exited && ms_left(deadline) > 0) {
        // A pidfd wakes the wait as soon as the child ends, so the whole remaining time can be
        // given. Without one the wait is a plain sleep, so it is cut into steps of 10 ms with a
        // look after each.
        wait_pidfd(fd, std::min(ms_left(deadline), fd < 0 ? 10 : ms_left(deadline)));
        reap(p, false);
    }
    if (fd >= 0) close(fd);
    return p.exited;
}

} // namespace

// Makes terminal output readable in a failure message: ESC becomes \x1b, and an LF is shown as \n
// and also breaks the line. The backslash is escaped too, so an escape in the result cannot be
// mistaken for text the program wrote.
std::string printable(std::string_view bytes) {
    std::string s;
    for (char ch : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and would print with extra f
        // digits.
        auto u = static_cast<unsigned char>(ch);
        if (u == '\n') {
            s += "\\n\n";
        } else if (u >= 0x20 && u < 0x7F && u != '\\') {
            s += ch;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", u);
            s += hex;
        }
    }
    return s;
}

PtyOptions door_options(const FixtureBoard& board, int node, std::vector<std::string> args) {
    PtyOptions o;
    o.args = std::move(args);
    // It has to be named here, because child_environment drops the one inherited from the test's
    // surroundings.
    o.env.push_back("SBBSNODE=" + board.node_dir(node));
    o.cwd = board.door_dir();
    return o;
}

// A program that could not be started gives the PipedRun as it was default-made. One that ran out
// of time gives code -1 with the output it had written so far.
PipedRun run_to_end(const PtyOptions& o, int timeout_ms) {
    PtyProcess p;
    PipedRun r;
    if (!p.start(o)) return r;
    p.close_input();
    p.wait_exit(timeout_ms);
    r.code = p.exit_code();
    r.out = p.out;
    r.err = p.err;
    return r;
}

std::vector<pid_t> session_processes(pid_t sid) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Entries of /proc that are not entirely a number are not processes.
        if (pid <= 0 || *end != 0) continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // The name in parentheses may itself contain spaces and parentheses, so the fields are
        // counted from the last closing one.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        // After the name: state, parent, process group, session.
        char state = 0;
        long process_session = 0;
        if (sscanf(stat.c_str() + paren + 1, " %c %*d %*d %ld", &state, &process_session) != 2)
            continue;
        // Processes that have ended but are not yet reaped are left out. The destructor calls
        // end_session before it reaps the child, and would otherwise wait for something that
        // cannot go away.
        if (process_session == sid && state != 'Z' && state != 'X') found.push_back((pid_t)pid);
    }
    closedir(proc);
    return found;
}

// Lists, kills and lists again until the session is empty, because a process may have started
// another between the listing and the kill.
bool end_session(pid_t sid, int timeout_ms) {
    // Refuses 0 and 1, which stand for no session of a test's child.
    if (sid <= 1) return true;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::vector<pid_t> left = session_processes(sid);
        if (left.empty()) return true;
        if (ms_left(deadline) == 0) {
            std::string names;
            for (pid_t pid : left)
                names += " " + std::to_string(pid) + " (" +
                         read_file("/proc/" + std::to_string(pid) + "/comm") + ")";
            ADD_FAILURE() << "still running " << timeout_ms << " ms after SIGKILL:" << names;
            return false;
        }
        // A pidfd names the process itself, so a pid used again meanwhile is never hit.
        std::vector<int> fds;
        for (pid_t pid : left) {
            int fd = pidfd_open(pid);
            if (fd >= 0) {
                syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                fds.push_back(fd);
            } else if (errno == ENOSYS) {
                kill(pid, SIGKILL);
            }
        }
        // Nothing to wait on, so pause briefly before looking again.
        if (fds.empty()) {
            sleep_ms(std::min(10, ms_left(deadline)));
            continue;
        }
        for (int fd : fds) {
            wait_pidfd(fd, ms_left(deadline));
            close(fd);
        }
    }
}

// Each pane's program leads a session of its own, which killing the test's child would not reach.
// The command must end in a space, since the subcommand is joined straight onto it. When no server
// answers, the list is empty and nothing is done.
void end_tmux_panes(const std::string& tmux_command) {
    std::string pids = shell_output(tmux_command + "list-panes -a -F '#{pane_pid}' 2>/dev/null");
    for (size_t at = 0; at < pids.size();) {
        size_t end = pids.find('\n', at);
        if (end == std::string::npos) end = pids.size();
        long pid = strtol(pids.substr(at, end - at).c_str(), nullptr, 10);
        if (pid > 1) end_session(static_cast<pid_t>(pid));
        at = end + 1;
    }
}

// Kills before it closes the descriptors and reaps last. The session is searched even when the
// child has already ended, because programs it left behind may still be running there.
PtyProcess::~PtyProcess() {
    if (pid > 0) {
        if (!exited) kill_child(SIGKILL);
        end_session(pid);
        if (!exited && !reap_within(*this, 5000))
            ADD_FAILURE() << "the child " << pid << " could not be reaped";
    }
    // On a pty both names hold the same descriptor, which must be closed only once.
    if (input != master) close_fd(input);
    input = -1;
    close_fd(master);
    close_fd(err_read);
    close_fd(slave);
}

bool PtyProcess::tty_modes(struct termios* t) const {
    // The slave is there only when the test asked for a cooked terminal. On Linux the master
    // answers with the same modes.
    int fd = slave >= 0 ? slave : master;
    return fd >= 0 && tcgetattr(fd, t) == 0;
}

bool PtyProcess::start(const PtyOptions& opts) {
    // A child that ends before it has read all its keys closes the line under send(): that is
    // an EPIPE to handle there, never a signal that kills the test.
    static const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    std::string path = resolve_program(opts.program);
    std::vector<std::string> args;
    args.push_back(path);
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> env = child_environment(opts.env);
    // These hold pointers into the strings of args and env, so neither of those may change from
    // here until the exec.
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
    rows = opts.rows;
    cols = opts.cols;

    if (opts.use_pty) {
        // The slave is opened and set up here, so the child only has to take it as its
        // controlling terminal.
        int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char slave_name[128];
        // Access has to be granted and the lock taken off before the slave can be opened by name.
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 ||
            ptsname_r(fd, slave_name, sizeof slave_name) != 0) {
            ADD_FAILURE() << "pty: " << strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        // O_NOCTTY keeps the terminal from becoming the test's own controlling terminal.
        int tty = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0) {
            ADD_FAILURE() << "pty slave " << slave_name << ": " << strerror(errno);
            close(fd);
            return false;
        }
        struct termios t;
        if (tcgetattr(tty, &t) == 0) {
            // Cooked mode keeps echo, line editing and signal keys and drops only output
            // processing, so that an LF arrives without an added CR. Raw mode turns all of that
            // off.
            if (opts.cooked_tty)
                t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            else
                cfmakeraw(&t);
            tcsetattr(tty, TCSANOW, &t);
        }
        // Set before the fork, so the program sees the right size from its very first look.
        struct winsize ws = {};
        ws.ws_row = static_cast<unsigned short>(opts.rows);
        ws.ws_col = static_cast<unsigned short>(opts.cols);
        ioctl(tty, TIOCSWINSZ, &ws);
        // Taken before the fork, so that the child can tell whether its parent is still the test.
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            close(tty);
            close(fd);
            return false;
        }
        if (child == 0) {
            // Only the leader of a new session can take a controlling terminal. It also makes the
            // child's pid the number of its session and process group, which end_session and
            // kill_child rely on.
            setsid();
            ioctl(tty, TIOCSCTTY, 0);
            // The copies made by dup2 stay open across the exec, while the originals are closed by
            // their O_CLOEXEC.
            dup2(tty, STDIN_FILENO);
            dup2(tty, STDOUT_FILENO);
            dup2(tty, STDERR_FILENO);
            exec_child(path.c_str(), argv.data(), envp.data(), cwd, parent);
        }
        if (opts.cooked_tty)
            slave = tty; // a test reads the modes the child leaves behind
        else
            close(tty); // so that the master sees EIO once the child's side is closed
        pid = child;
        master = input = fd;
        // pump reads until nothing is left, and send must be able to give up on a full line. Both
        // need calls that do not block.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        return true;
    }

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // With O_CLOEXEC another child started meanwhile does not carry these ends along after its
    // exec, which would hold back the end of file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return ADD_FAILURE() << "pipe: " << strerror(errno), false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return ADD_FAILURE() << "pipe: " << strerror(errno), false;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            close(fd);
        return ADD_FAILURE() << "pipe: " << strerror(errno), false;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        return ADD_FAILURE() << "fork: " << strerror(errno), false;
    }
    if (child == 0) {
        // There is no terminal here, but the kill at the end still goes by session.
        setsid();
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        exec_child(path.c_str(), argv.data(), envp.data(), cwd, parent);
    }
    // The child's ends are closed here, or the test itself would count as a writer of the output
    // pipes and never see them end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    pid = child;
    input = in_pipe[1];
    master = out_pipe[0];
    err_read = err_pipe[0];
    for (int fd : {input, master, err_read})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

// Waits up to ms for output and takes in all that is there. It polls at least once, so pump(0)
// collects what has already arrived. The result tells whether the line is still open, not whether
// anything came.
bool PtyProcess::pump(int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    bool first = true;
    while (first || ms_left(deadline) > 0) {
        first = false;
        struct pollfd fds[2];
        int n = 0;
        // Built anew in each round, since a read may have closed one of the two.
        if (master >= 0) fds[n++] = {master, POLLIN, 0};
        if (err_read >= 0) fds[n++] = {err_read, POLLIN, 0};
        if (n == 0) {
            // Uses up the time asked for, so that a caller looping on pump does not spin once both
            // outputs have ended.
            if (ms > 0) sleep_ms(ms_left(deadline));
            return false;
        }
        int r = poll(fds, static_cast<nfds_t>(n), ms_left(deadline));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        bool got_line = false;
        for (int i = 0; i < n; ++i) {
            // A hang-up without data counts as well: the read then finds the end and closes the
            // descriptor.
            if (!fds[i].revents) continue;
            if (fds[i].fd == master) {
                read_available(*this, master, out, true);
                got_line = true;
            } else {
                read_available(*this, err_read, err, false);
            }
        }
        // Return as soon as line output came, so that waiters can look at it.
        if (got_line) break;
    }
    return master >= 0;
}

bool PtyProcess::wait_until(const std::function<bool(const std::string&)>& done, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Looks before it waits, so output that is already there is enough even with a timeout of
        // 0.
        if (done(out)) return true;
        if (ms_left(deadline) == 0) return false;
        // The line has ended, but the last read may have brought the awaited text, so it is looked
        // at once more.
        if (!pump(ms_left(deadline))) return done(out);
    }
}

bool PtyProcess::wait_for(std::string_view text, int timeout_ms, size_t from) {
    return wait_until(
        [&](const std::string& o) {
            return from <= o.size() && o.find(text, from) != std::string::npos;
        },
        timeout_ms);
}

bool PtyProcess::wait_for_screen(std::string_view text, int timeout_ms) {
    // Draws the whole output again on each look. This finds text that cursor movements put
    // together on the screen and that does not stand in one piece in the raw bytes.
    return wait_until(
        [&](const std::string& o) { return render_screen(o, rows, cols).contains(text); },
        timeout_ms);
}

// True once the line has been silent for quiet_ms on end, or has closed. Any output starts the
// count again, until timeout_ms runs out.
bool PtyProcess::settle(int quiet_ms, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t before = out.size();
        int slice = std::min(quiet_ms, ms_left(deadline));
        auto quiet_until = Clock::now() + std::chrono::milliseconds(slice);
        while (out.size() == before && ms_left(quiet_until) > 0)
            if (!pump(ms_left(quiet_until)))
                return true; // the line has ended: nothing more will come
        // Near the deadline the slice is shorter than asked. With quiet_ms at 200 and 120 ms left,
        // silence lasts only 120 ms and does not count as settled.
        if (out.size() == before) return slice == quiet_ms;
        if (ms_left(deadline) == 0) return false;
    }
}

void PtyProcess::send(std::string_view keys) {
    constexpr int SEND_WAIT_MS = 10000; // a child that stops reading keys must not hang the test
    // One deadline for the whole call, which a partial write does not extend.
    auto deadline = Clock::now() + std::chrono::milliseconds(SEND_WAIT_MS);
    size_t done = 0;
    while (done < keys.size() && input >= 0) {
        ssize_t n = write(input, keys.data() + done, keys.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The line is full: keep the child's output moving while it catches up.
            if (ms_left(deadline) == 0) {
                ADD_FAILURE() << "the child took no keys for " << SEND_WAIT_MS << " ms; "
                              << keys.size() - done << " bytes not sent";
                return;
            }
            struct pollfd fd = {input, POLLOUT, 0};
            // A child blocked on its own full output would never get round to reading keys, so its
            // output is taken in first.
            pump(0);
            poll(&fd, 1, 20);
            continue;
        }
        return; // the child has gone; the rest of the keys are lost as on a real line
    }
}

void PtyProcess::send_slowly(std::string_view keys, int gap_ms) {
    for (size_t i = 0; i < keys.size(); ++i) {
        // pump comes back as soon as the child answers, so the gap may be shorter than gap_ms.
        // send_chunks keeps to the full gap.
        if (i > 0) pump(gap_ms);
        send(keys.substr(i, 1));
    }
}

void PtyProcess::send_chunks(const std::vector<std::string>& chunks, int gap_ms) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            auto until = Clock::now() + std::chrono::milliseconds(gap_ms);
            // Output ends a pump early, so it is repeated until the time is over. Once the line
            // has ended, the sleep takes up the rest.
            while (ms_left(until) > 0)
                if (!pump(ms_left(until))) sleep_ms(ms_left(until));
        }
        send(chunks[i]);
    }
}

void PtyProcess::hang_up() {
    hung_up = true;
    if (input != master) close_fd(input);
    input = -1;
    // On a pty, closing the master hangs the terminal up, and the kernel sends SIGHUP to the
    // child's session.
    close_fd(master);
    line_ended = true;
}

void PtyProcess::close_input() {
    if (err_read < 0 && input == master) { // a pty has no end of input but the hang-up
        hang_up();
        return;
    }
    close_fd(input);
}

// Keeps taking in output while it waits, since a child with a full pipe or terminal could not end.
// On a timeout the whole session is killed and the test fails with the output so far.
bool PtyProcess::wait_exit(int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exited) {
        reap(*this, false);
        if (exited) break;
        if (ms_left(deadline) == 0) {
            kill_child(SIGKILL);
            end_session(pid);
            reap_within(*this, 5000);
            timed_out = true;
            pump(0);
            ADD_FAILURE() << "the child did not end within " << timeout_ms
                          << " ms and was killed; its output:\n"
                          << printable(out);
            return false;
        }
        int slice = std::min(20, ms_left(deadline));
        // The line has closed: the child is ending now. Look again soon, or a run that ends
        // a moment after its output would be timed 20 ms long.
        if (master < 0 && err_read < 0)
            sleep_ms(std::min(slice, 1));
        else if (!pump(slice) && err_read < 0 && master >= 0)
            sleep_ms(slice);
    }
    // What the child wrote before it ended is still in the pty or pipe.
    for (int i = 0; i < 50 && (master >= 0 || err_read >= 0); ++i) {
        size_t before = out.size() + err.size();
        pump(i == 0 ? 0 : 10);
        // A process left in the background can hold the line open, so the first quiet round ends
        // the reading. The very first look does not wait at all and therefore does not count.
        if (out.size() + err.size() == before && i > 0) break;
    }
    return true;
}

int PtyProcess::exit_code() const {
    // The result is -1 both for a child that has not ended and for one killed by a signal.
    // term_signal tells the two apart.
    return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PtyProcess::term_signal() const {
    return exited && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

double PtyProcess::cpu_seconds() const {
    // Stays 0 until the child has been reaped. It includes the time of those children that the
    // program itself waited for.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double PtyProcess::cpu_seconds_now() const {
    if (pid <= 0) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string stat = read_file(path);
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    // Fields after the command name start at field 3 (state); utime and stime are 14 and 15.
    unsigned long long utime = 0, stime = 0;
    // Eleven fields are skipped, 3 to 13, which leaves the next two as utime and stime.
    if (sscanf(stat.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
               &utime, &stime) != 2)
        return -1;
    long hz = sysconf(_SC_CLK_TCK);
    // The counts are in clock ticks: 250 ticks at 100 a second are 2.5 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(hz > 0 ? hz : 100);
}

long PtyProcess::write_calls_now() const {
    if (pid <= 0) return -1;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
    std::string io = read_file(path);
    size_t at = io.find("syscw:");
    if (at == std::string::npos) return -1;
    // The 6 is the length of the label, and strtol skips the space after it.
    return strtol(io.c_str() + at + 6, nullptr, 10);
}

void PtyProcess::kill_child(int sig) {
    // Once the child is reaped its pid may belong to a stranger, so nothing is sent any more.
    if (pid <= 0 || exited) return;
    kill(-pid, sig); // its own session and process group
    // Reaches a child that has not yet got as far as setsid, when the group addressed above does
    // not exist.
    kill(pid, sig);
}
