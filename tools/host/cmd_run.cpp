// run: what the host does around a door. Prepare the node (drop file, online indicator, node
// record), start the door on this terminal, and when it has ended apply its credit change and
// free the node again.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

const char HELP[] =
    "usage: fenwold-host run BOARD --node N --user U [--term ansi|mono|plain] [--rows R]\n"
    "                        [--time SECS] [--access A] [--utf8] [--door PATH] [--watch]\n"
    "                        [--drop xtrn|door32|doorsys|dorinfo]\n"
    "                        [--line stdio|pty|telnet|socket] [--port P] [--env-prefix P]\n"
    "                        [--program NAME]\n"
    "                        [-- DOOR-OPTIONS...]\n"
    "Runs the door for user U (a number or a name) on node N, on this terminal, as the host\n"
    "does: writes the node's XTRN.DAT, marks the node in use, starts the door in the board's\n"
    "door directory with SBBSNODE set, and when it ends adds MODUSER.DAT to the user's\n"
    "credits and marks the node waiting for a call. A user who is already on line on node N\n"
    "(set with `fenwold-host node`) opens the door from the board's menu instead, and the\n"
    "node goes back to what it showed before. Exits with the door's exit code.\n"
    "First it finishes every call of this machine that ended without giving its node back\n"
    "(killed, or the board's mount lost): its MODUSER.DAT is added once, the node given back.\n"
    "A node held by a call that still runs, or by one of another machine, is refused; see\n"
    "`fenwold-host node BOARD N free`. A step of the call's end that fails is told, the node\n"
    "stays in use until the next run or free finishes it, and the exit code is 3.\n"
    "  --term T     terminal for this call (default: the user's setting)\n"
    "  --rows R     screen rows, 1 to 127 (default: the user's setting)\n"
    "  --time SECS  time the caller may spend in the door, 1 to 65535 (default 3600)\n"
    "  --access A   security level for this call, 0 to 99 (default: the user's setting)\n"
    "  --utf8       relay the door through this tool for a UTF-8 terminal: the door's\n"
    "               output has its PC characters (bytes 0x80-0xFF, such as the shaded\n"
    "               input field) turned into UTF-8; what the terminal types reaches the\n"
    "               door in the PC set (code page 437), a character the set lacks or a\n"
    "               broken UTF-8 sequence as ?, which no user name holds; and the\n"
    "               keyboard's DEL (what Backspace sends) reaches the door as BS, its\n"
    "               Backspace. The door's own bytes do not change; without --utf8 it runs\n"
    "               straight on this terminal. With --line telnet the caller's bytes are\n"
    "               not relayed: the door is told instead, through its environment\n"
    "               variable PUTF8=1 (P as --env-prefix), and converts both ways itself\n"
    "  --door PATH  the door program (default: fenwold next to this tool)\n"
    "  --watch      let the door watch the line: an INTRSBBS.DAT and the node's host memory\n"
    "               file (host/nodeN.mem); `fenwold-host hangup` then drops the line\n"
    "  --drop F     also write another host's drop file in the node directory: DOOR32.SYS,\n"
    "               DOOR.SYS or DORINFO1.DEF (XTRN.DAT is always written)\n"
    "  --line L     how the caller reaches the door: stdio (default: this terminal is the\n"
    "               door's standard input and output), pty (a pseudo-terminal of 80 columns\n"
    "               that this tool bridges to this terminal), telnet (waits for one telnet\n"
    "               caller on 127.0.0.1 and hands the door the connected socket, named in\n"
    "               DOOR32.SYS), socket (a plain socket named in DOOR32.SYS that this tool\n"
    "               bridges to this terminal, no telnet on it: the door is told so through\n"
    "               its environment variable PPLAIN_SOCKET=1). telnet and socket write\n"
    "               DOOR32.SYS; the door's standard input and output are then /dev/null\n"
    "  --port P     the TCP port of --line telnet, 1 to 65535 (default: one the system\n"
    "               chooses, shown when it waits)\n"
    "  --env-prefix P  the prefix of the door's environment variables (default FENWOLD_;\n"
    "               a DKIT door's own, such as WHOSHERE_), for --line socket, for\n"
    "               --utf8 with --line telnet, and for the memory file of --watch\n"
    "  --program NAME  the door's name in the board's list of external programs, which\n"
    "               other nodes show (default: the board's, see create --program, else\n"
    "               the door program's file name)\n"
    "  -- ...       option words for the door, such as withdraw or debug\n";

constexpr size_t DOOR_NODE_PATH_MAX = 44; // the door's node_path, with its closing backslash
constexpr size_t DOOR_DIR_LINE_MAX = 40;  // control and data lines are cut to this

volatile sig_atomic_t door_pid = 0;
volatile sig_atomic_t hung_up = 0;

// Hang-up and termination go on to the door: it ends through its own exit path, and the
// credits it leaves in MODUSER.DAT are still applied here. One that comes before the door has
// started means the caller is gone already: the door is not started, and the node is released.
void pass_on(int sig) {
    hung_up = 1;
    if (door_pid > 0) kill(door_pid, sig);
}

// From before the node is marked until the call is over, so that no hang-up can end the
// stand-in while the node says somebody is on line.
struct HangUpGuard {
    struct sigaction old_hup = {}, old_term = {};
    HangUpGuard() {
        struct sigaction pass = {};
        pass.sa_handler = pass_on;
        sigemptyset(&pass.sa_mask);
        sigaction(SIGHUP, &pass, &old_hup);
        sigaction(SIGTERM, &pass, &old_term);
    }
    ~HangUpGuard() {
        sigaction(SIGHUP, &old_hup, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
    }
};

std::string door_next_to_us() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "fenwold";
    self[n] = 0;
    std::string path = self;
    size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/fenwold";
}

bool write_text(const std::string& path, const std::string& bytes) {
    int fd = open_shared(path, O_WRONLY | O_CREAT | O_TRUNC, true);
    if (fd < 0) return false;
    PlatFile file(fd);
    if (plat_write_full(fd, bytes.data(), bytes.size()) != bytes.size()) {
        fail("cannot write %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The door's directories as the drop file gives them: absolute when they fit in the part of the
// line the door keeps, else relative to the node directory ("." lines are joined to it).
std::string dir_line(const std::string& absolute, const char* relative) {
    return absolute.size() <= DOOR_DIR_LINE_MAX ? absolute : std::string(relative);
}

// The caller's line the door is started on.
struct DoorLine {
    std::string kind = "stdio"; // stdio, pty, telnet, socket
    int door_fd = -1;           // telnet and socket: the descriptor the door inherits
    int our_fd = -1;            // socket: this tool's end; pty: the master
    std::string slave_path;     // pty
    int rows = 24;
};

// started is told the door's process number as soon as it has one.
int start_door(const Board& board, const std::vector<std::string>& argv_words, bool utf8,
               DoorLine* line, const std::function<void(pid_t)>& started) {
    std::vector<std::string> words = argv_words;
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string cwd = board.door_dir();

    // The child reports a failed chdir or exec here: the stage and errno. The descriptor closes
    // on a successful exec, so reading it returns nothing then.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        fail("cannot start the door: %s", strerror(errno));
        return -1;
    }
    RelayPipes pipes;
    bool relayed = utf8 && line->kind == "stdio";
    if (relayed && !relay_open(&pipes)) {
        close(report[0]);
        close(report[1]);
        fail("cannot make the door's line: %s", strerror(errno));
        return -1;
    }
    struct termios saved;
    bool have_tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fail("cannot start the door: %s", strerror(errno));
        for (int fd : {pipes.key_read, pipes.key_write, pipes.out_read, pipes.out_write, report[0],
                       report[1]})
            if (fd >= 0) close(fd);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        if (relayed) relay_child(pipes);
        if (line->kind == "pty") line_pty_child(line->slave_path.c_str(), line->rows);
        if (line->door_fd >= 0) {
            // The socket stays open across exec, under the number DOOR32.SYS gives; the
            // door's own standard input and output are no line to a caller.
            fcntl(line->door_fd, F_SETFD, 0);
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
                _exit(126);
            if (null_fd > STDERR_FILENO) close(null_fd);
        }
        int failure[2] = {0, 0};
        if (chdir(cwd.c_str()) != 0) {
            failure[0] = 1;
        } else {
            execv(argv[0], argv.data());
            failure[0] = 2;
        }
        failure[1] = errno;
        ssize_t ignored = write(report[1], failure, sizeof failure);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    door_pid = pid;
    started(pid);
    struct sigaction ignore = {}, old_int = {}, old_quit = {};
    ignore.sa_handler = SIG_IGN;
    // The door has the terminal in raw mode; a Ctrl-C that still reaches us is the door's.
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    // A hang-up between the fork and here was not passed on yet.
    if (hung_up) kill(pid, SIGHUP);
    if (relayed) relay_run(&pipes);
    // The door holds its line now; this tool keeps only its own end, so that the line ends when
    // the door has ended.
    if (line->door_fd >= 0) {
        close(line->door_fd);
        line->door_fd = -1;
    }
    if (line->our_fd >= 0) {
        line_relay(line->our_fd, utf8, line->kind == "pty");
        line->our_fd = -1;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    door_pid = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    if (have_tty) // a door that was killed cannot give the terminal back itself
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    int failure[2] = {0, 0};
    ssize_t got;
    while ((got = read(report[0], failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (r != pid) return -1;
    if (got == static_cast<ssize_t>(sizeof failure)) {
        if (failure[0] == 1)
            fail("cannot enter the door directory %s: %s", cwd.c_str(), strerror(failure[1]));
        else
            fail("the door %s could not be started: %s; give the door program with --door PATH",
                 argv[0], strerror(failure[1]));
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    const char* name = sigabbrev_np(WTERMSIG(status));
    if (name)
        fail("the door was killed by SIG%s", name);
    else
        fail("the door was killed by signal %d", WTERMSIG(status));
    return 128 + WTERMSIG(status);
}

bool in_this_door(const HostNodeRecord& rec) {
    return rec.action == ACTION_EXTERNAL_PROGRAM && rec.detail == 1;
}

} // namespace

int cmd_run(const Args& args, const Board& board) {
    const std::string* node_text = args.value("node");
    const std::string* user_text = args.value("user");
    int64_t v;
    if (!parse_number(*node_text, 1, board.config.nodes, "--node", &v)) return EXIT_USAGE;
    const int node = static_cast<int>(v);
    // Calls that ended without giving their node back (killed, or their machine lost the board's
    // mount) are finished first, their credit changes with them, before any credits are read.
    finish_ended_runs(board);
    RunRecord holder;
    bool held = false;
    if (!run_read(board, node, &holder, &held)) return EXIT_FAILED;
    if (held) {
        say_node_held(board, holder);
        return EXIT_FAILED;
    }

    std::vector<HostUser> users;
    if (!users_read(board, &users)) return EXIT_FAILED;
    const HostUser* found = find_user(users, *user_text);
    if (!found) {
        fail("no user %s on this board", user_text->c_str());
        return EXIT_USAGE;
    }
    HostUser user = *found;
    if (name_file_count(board) < user.number) {
        fail("user #%d is missing from %s", user.number, board.name_file().c_str());
        return EXIT_FAILED;
    }

    DropInfo drop;
    drop.user_name = user.name;
    drop.system_name = board.config.system_name;
    drop.sysop_name = board.config.sysop_name;
    drop.guru_name = board.config.guru_name;
    drop.control_line = dir_line(board.ctrl_dir(), "../ctrl/");
    drop.data_line = dir_line(board.data_dir(), "../data/");
    drop.nodes = board.config.nodes;
    drop.node = node;
    drop.credits = user.credits;
    drop.access = user.access;
    drop.user_number = user.number;
    drop.rows = user.rows;
    std::string term = user.term;
    if (const std::string* s = args.value("term")) term = *s;
    if (term != "ansi" && term != "mono" && term != "plain") {
        fail("--term must be ansi, mono or plain");
        return EXIT_USAGE;
    }
    drop.term = term == "ansi" ? 'Y' : term == "mono" ? 'M' : 'N';
    if (const std::string* s = args.value("rows")) {
        if (!parse_number(*s, 1, 127, "--rows", &v)) return EXIT_USAGE;
        drop.rows = static_cast<int>(v);
    }
    if (const std::string* s = args.value("time")) {
        if (!parse_number(*s, 1, UINT16_MAX, "--time", &v)) return EXIT_USAGE;
        drop.time_allowed = static_cast<int>(v);
    }
    if (const std::string* s = args.value("access")) {
        if (!parse_number(*s, 0, 99, "--access", &v)) return EXIT_USAGE;
        drop.access = static_cast<int>(v);
    }
    DoorLine line;
    line.rows = drop.rows;
    if (const std::string* s = args.value("line")) line.kind = *s;
    if (line.kind != "stdio" && line.kind != "pty" && line.kind != "telnet" &&
        line.kind != "socket") {
        fail("--line must be stdio, pty, telnet or socket");
        return EXIT_USAGE;
    }
    const bool on_socket = line.kind == "telnet" || line.kind == "socket";
    std::string drop_kind = on_socket ? "door32" : "xtrn";
    if (const std::string* s = args.value("drop")) drop_kind = *s;
    if (drop_kind != "xtrn" && drop_kind != "door32" && drop_kind != "doorsys" &&
        drop_kind != "dorinfo") {
        fail("--drop must be xtrn, door32, doorsys or dorinfo");
        return EXIT_USAGE;
    }
    if (on_socket && drop_kind != "door32") {
        fail("--line %s names the socket in DOOR32.SYS: use --drop door32 (or leave --drop out)",
             line.kind.c_str());
        return EXIT_USAGE;
    }
    int port = 0;
    if (const std::string* s = args.value("port")) {
        if (line.kind != "telnet") {
            fail("--port is for --line telnet");
            return EXIT_USAGE;
        }
        if (!parse_number(*s, 1, 65535, "--port", &v)) return EXIT_USAGE;
        port = static_cast<int>(v);
    }
    // A telnet caller's bytes go straight to the door, so a UTF-8 caller is the door's to
    // convert: it is told through its environment. So is a door on the plain socket, which
    // must speak no telnet on it.
    // So is the host's memory file of a watched line.
    std::string utf8_variable, plain_variable;
    const bool telnet_utf8 = line.kind == "telnet" && args.has("utf8");
    std::string prefix = args.value("env-prefix") ? *args.value("env-prefix") : "FENWOLD_";
    if (telnet_utf8 || on_socket || args.has("watch")) {
        bool ok = !prefix.empty() && prefix.size() <= 32;
        for (char c : prefix)
            ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
        if (!ok) {
            fail("--env-prefix must be 1 to 32 capital letters, digits or underscores");
            return EXIT_USAGE;
        }
        if (telnet_utf8) utf8_variable = prefix + "UTF8";
        if (on_socket) plain_variable = prefix + "PLAIN_SOCKET";
    } else if (args.value("env-prefix")) {
        fail("--env-prefix is for --line socket, or --utf8 with --line telnet, or --watch");
        return EXIT_USAGE;
    }
    std::string door_program = args.value("door") ? *args.value("door") : door_next_to_us();
    if (access(door_program.c_str(), X_OK) != 0) {
        fail("the door %s cannot be run: %s", door_program.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    char door_abs[PATH_MAX]; // the door starts in the door directory
    if (!realpath(door_program.c_str(), door_abs)) {
        fail("the door %s: %s", door_program.c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    door_program = door_abs;
    drop.program_name = args.value("program") ? *args.value("program")
                        : !board.config.program.empty()
                            ? board.config.program
                            : door_program.substr(door_program.rfind('/') + 1);
    if (!valid_name(drop.program_name, PROGRAM_NAME_LENGTH, "the program name")) return EXIT_USAGE;

    // SBBSNODE: the door adds a backslash and keeps 44 characters; the node directory can also
    // be named from the door directory, where the door starts.
    std::string node_dir = board.node_dir(node);
    node_dir.pop_back();
    std::string sbbsnode =
        node_dir.size() + 1 <= DOOR_NODE_PATH_MAX ? node_dir : "../node" + std::to_string(node);
    mkdir(board.node_dir(node).c_str(), 0777);

    // The door starts in the door directory, where it keeps its own files.
    struct stat door_dir_st;
    int door_dir_error = stat(board.door_dir().c_str(), &door_dir_st) != 0 ? errno : 0;
    if (door_dir_error != 0 || !S_ISDIR(door_dir_st.st_mode)) {
        fail("the board's door directory %s cannot be used (%s): the door runs there and keeps "
             "its files there; make it with mkdir, and put back what the door kept there",
             board.door_dir().c_str(),
             door_dir_error != 0 ? strerror(door_dir_error) : "not a directory");
        return EXIT_FAILED;
    }
    // A change left by an earlier run belongs to whoever called then; never give it to this one.
    std::string moduser = board.node_dir(node) + "MODUSER.DAT";
    int left = plat_name_exists(moduser.c_str());
    if (left < 0) {
        fail("cannot tell whether %s is left from an earlier call: %s", moduser.c_str(),
             strerror(errno));
        return EXIT_FAILED;
    }
    if (left > 0) {
        fail("%s is left from an earlier call that no run of this tool recorded; add it to that "
             "caller's credits by hand (host/users.txt) and delete it, or delete it",
             moduser.c_str());
        return EXIT_FAILED;
    }
    // The node file must be usable before a caller is taken or the node claimed.
    HostNodeRecord node_now;
    if (!node_read(board, node, &node_now)) return EXIT_FAILED;
    // The caller's line, before the node is marked: a telnet caller has to arrive first.
    struct LineFiles {
        DoorLine* line;
        ~LineFiles() {
            for (int* fd : {&line->door_fd, &line->our_fd})
                if (*fd >= 0) close(*fd);
        }
    } line_files{&line};
    if (line.kind == "telnet") {
        int bound = 0;
        int listener = line_listen(port, &bound);
        if (listener < 0) return EXIT_FAILED;
        note("fenwold-host: node %d waits for a telnet caller on 127.0.0.1 port %d", node, bound);
        line.door_fd = line_accept(listener, &hung_up);
        close(listener); // one caller
        if (line.door_fd < 0) return EXIT_FAILED;
    } else if (line.kind == "socket") {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            fail("cannot make the door's socket: %s", strerror(errno));
            return EXIT_FAILED;
        }
        line.our_fd = pair[0];
        line.door_fd = pair[1];
    } else if (line.kind == "pty") {
        if (!line_pty_open(&line.our_fd, &line.slave_path)) return EXIT_FAILED;
    }

    HangUpGuard guard;
    // The node is this run's from here: its record (host/nodeN.run) names this process, and
    // whoever finds it after this process has ended finishes the call (finish_run).
    RunRecord run = this_process_run(node, user.number);
    run.before_status = NODE_WAITING_FOR_CALL;
    run.before_action = ACTION_AT_MAIN_MENU;
    run.before_detail = 0;
    switch (run_claim(board, run, &holder)) {
    case RunClaim::CLAIMED:
        break;
    case RunClaim::HELD:
        say_node_held(board, holder);
        return EXIT_FAILED;
    case RunClaim::FAILED:
        return EXIT_FAILED;
    }
    // Until the node is marked, a refusal only takes the record back.
    struct Unclaim {
        const Board& board;
        int node;
        bool keep = false;
        ~Unclaim() {
            if (!keep) run_remove(board, node);
        }
    } unclaim{board, node};
    std::string refusal;
    const std::string free_it = "; if nobody is on it, free it with `fenwold-host node " +
                                board.root + " " + std::to_string(node) + " free`";
    bool marked = node_update(board, node, [&](HostNodeRecord& rec) {
        if (rec.status == NODE_IN_USE || rec.status == NODE_QUIET) {
            if (rec.node_user != user.number) {
                refusal = "node " + std::to_string(node) + " is in use (user #" +
                          std::to_string(rec.node_user) + ", set by the sysop or another host)" +
                          free_it;
                return false;
            }
            if (in_this_door(rec)) {
                refusal = user.name + " is in the door on node " + std::to_string(node) +
                          " (no run of this tool holds it)" + free_it;
                return false;
            }
            run.before_status = rec.status;
            run.before_action = rec.action;
            run.before_detail = rec.detail;
        } else {
            rec.status = NODE_IN_USE;
            rec.node_user = static_cast<uint16_t>(user.number);
            rec.connect_rate = 0; // a local call
        }
        rec.action = ACTION_EXTERNAL_PROGRAM;
        rec.detail = 1; // the drop file's external program 1: this door
        return true;
    });
    if (!marked) {
        if (!refusal.empty()) fail("%s", refusal.c_str());
        return EXIT_FAILED;
    }
    // From here the record stays until the call is finished, by this run or by whoever finds
    // it ended.
    unclaim.keep = true;
    auto give_back = [&] { finish_run(board, run, false); };
    if (!run_note(board, node,
                  "before_status=" + std::to_string(run.before_status) +
                      "\nbefore_action=" + std::to_string(run.before_action) +
                      "\nbefore_detail=" + std::to_string(run.before_detail) + "\n")) {
        give_back();
        return EXIT_FAILED;
    }
    // One user on two nodes would spend the same credits twice: each door is told the balance.
    // The other nodes are looked at after this one is marked, so that of two runs started at
    // once for the same user at least one sees the other.
    for (int n = 1; n <= board.config.nodes; ++n) {
        HostNodeRecord rec;
        if (n != node && node_read(board, n, &rec) &&
            (rec.status == NODE_IN_USE || rec.status == NODE_QUIET) &&
            rec.node_user == user.number) {
            fail("%s is on line on node %d", user.name.c_str(), n);
            give_back();
            return EXIT_FAILED;
        }
    }

    std::string intrsbbs = board.node_dir(node) + "INTRSBBS.DAT";
    bool watch = args.has("watch");
    // The node's host memory lives no longer than the call, however the call ends.
    struct MemoryFile {
        std::string path;
        ~MemoryFile() {
            if (!path.empty()) unlink(path.c_str());
        }
    } memory{watch ? board.memory_file(node) : std::string()};
    if (watch) {
        drop.online_mode = 1;
        drop.online_address = ONLINE_ADDRESS;
        if (!set_online(board, node, true) ||
            !write_text(intrsbbs, std::to_string(ONLINE_ADDRESS) + "\r\n")) {
            give_back();
            return EXIT_FAILED;
        }
        setenv((prefix + "HOST_MEMORY").c_str(), board.memory_file(node).c_str(), 1);
    } else {
        plat_remove(intrsbbs.c_str()); // it would hand the door an address to watch
        unsetenv((prefix + "HOST_MEMORY").c_str());
    }
    if (!write_text(board.node_dir(node) + "XTRN.DAT", drop_file_text(drop))) {
        give_back();
        return EXIT_FAILED;
    }
    // Another host's drop file left from an earlier run would describe another call.
    for (const char* other : {"DOOR32.SYS", "DOOR.SYS", "DORINFO1.DEF"})
        plat_remove((board.node_dir(node) + other).c_str());
    bool other_written = true;
    if (drop_kind == "door32")
        other_written = write_text(board.node_dir(node) + "DOOR32.SYS",
                                   door32_sys_text(drop, on_socket ? 2 : 0, line.door_fd));
    else if (drop_kind == "doorsys")
        other_written = write_text(board.node_dir(node) + "DOOR.SYS", door_sys_text(drop));
    else if (drop_kind == "dorinfo")
        other_written = write_text(board.node_dir(node) + "DORINFO1.DEF", dorinfo_text(drop));
    if (!other_written) {
        give_back();
        return EXIT_FAILED;
    }

    setenv("SBBSNODE", sbbsnode.c_str(), 1);
    if (!utf8_variable.empty()) setenv(utf8_variable.c_str(), "1", 1);
    // On the telnet socket a plain setting left in this tool's environment would be wrong.
    if (line.kind == "socket")
        setenv(plain_variable.c_str(), "1", 1);
    else if (line.kind == "telnet")
        unsetenv(plain_variable.c_str());
    std::vector<std::string> door_argv = {door_program, std::to_string(user.number),
                                          std::to_string(drop.time_allowed)};
    door_argv.insert(door_argv.end(), args.rest.begin(), args.rest.end());
    int code = hung_up ? 0
                       : start_door(board, door_argv, args.has("utf8") && utf8_variable.empty(),
                                    &line, [&](pid_t pid) {
                                        run.door_pid = pid;
                                        run_note_door(board, node, pid);
                                    });

    bool finished = finish_run(board, run, false);
    if (code < 0 || !finished) return EXIT_FAILED;
    return code;
}

const Command CMD_RUN = {"run",
                         "run the door for a user on a node, on this terminal",
                         HELP,
                         {{"node", true},
                          {"user", true},
                          {"term", true},
                          {"rows", true},
                          {"time", true},
                          {"access", true},
                          {"door", true},
                          {"utf8", false},
                          {"watch", false},
                          {"drop", true},
                          {"line", true},
                          {"port", true},
                          {"env-prefix", true},
                          {"program", true}},
                         1,
                         {"node", "user"},
                         "run takes a board directory, --node N and --user U (see --help)",
                         on_board<cmd_run>};
