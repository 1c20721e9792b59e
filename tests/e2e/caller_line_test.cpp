// The caller's line as callers meet it today: the keys of modern terminals, in tmux and through a
// pipe; a caller who stops reading; a FIFO named as the host's memory; the terminal's attributes
// after every end; and a key wait that does not wake while nothing can happen.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "host_board.h"
#include "pty.h"
#include "support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char MENU[] = "Withdraw, Deposit, or Quit?";
constexpr const char RECIPIENT[] = "transfer credits to:";
constexpr const char AMOUNT[] = "How many credits";

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct Board {
    FixtureBoard board{2};
    FixtureCaller caller;
    explicit Board(int online_mode = 0) {
        board.set_users({{"Alice Smith"}, {"Bob Jones"}});
        caller.online_mode = online_mode;
        board.write_drop_file(caller);
    }
};

// Wake-ups of a process so far, from /proc: its voluntary context switches, one each time it
// sleeps. The others are preemptions while it runs, which a loaded machine adds to any waking.
long context_switches(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const char* field = "\nvoluntary_ctxt_switches:";
    size_t at = status.find(field);
    if (at == std::string::npos) return -1;
    return std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
}

// The attribute a terminal would write the host's next text in, after everything the door sent.
Cell next_text_cell(const std::string& door_output) {
    Screen s = render_screen(door_output + "\r\nHOST-TEXT");
    int row = s.find_row("HOST-TEXT");
    return s.cell(row, 0);
}

void expect_normal(const Cell& c, const std::string& out) {
    EXPECT_EQ(c.fg, 7) << printable(out.substr(out.size() > 80 ? out.size() - 80 : 0));
    EXPECT_EQ(c.bg, 0);
    EXPECT_FALSE(c.bold);
    EXPECT_FALSE(c.blink);
}

// A tmux server of the test's own, with one 80x25 window running the door on node 1.
struct TmuxDoor {
    TempDir sockets;
    std::string tmux =
        "env -u TMUX TMUX_TMPDIR=" + sockets.path + " tmux -L fenwold-keys -f /dev/null ";
    ~TmuxDoor() {
        end_tmux_panes(tmux); // the door ends with the test, whatever its result
        shell_output(tmux + "kill-server 2>/dev/null");
    }
    void start(const FixtureBoard& board) {
        shell_output(tmux + "new-session -d -s keys -x 80 -y 25 'cd " + board.door_dir() +
                     " && SBBSNODE=" + board.node_dir(1) + " " + FENWOLD_DOOR +
                     "; echo DOOR-END $?; sleep 60'");
    }
    std::string screen() { return shell_output(tmux + "capture-pane -p -t keys"); }
    // Waits until the door has taken every key sent and sleeps in its key wait again: the pane's
    // shell runs the door as its one child.
    bool idle() {
        pid_t shell =
            (pid_t)atoi(shell_output(tmux + "list-panes -t keys -F '#{pane_pid}'").c_str());
        pid_t door = shell > 0 ? door_of(shell) : 0;
        return door > 0 && wait_until_sleeping(door);
    }
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        auto start = Clock::now();
        while (screen().find(text) == std::string::npos) {
            if (seconds_since(start) * 1000 > timeout_ms) return false;
            sleep_ms(50);
        }
        return true;
    }
    // tmux keys, one send-keys each so that every key reaches the door as one piece.
    void keys(std::initializer_list<const char*> names) {
        for (const char* k : names) {
            shell_output(tmux + "send-keys -t keys " + k);
            sleep_ms(30);
        }
    }
    void text(const std::string& literal) {
        shell_output(tmux + "send-keys -t keys -l '" + literal + "'");
    }
};

// The recipient typed with every editing key, ending as "Bob Jones" only if each key edits as
// its PC key does (a stray byte of any sequence would show in the name).
struct EditingKeys {
    const char* home;
    const char* end;
    const char* left;
    const char* right;
};

std::vector<std::string> recipient_keys(const EditingKeys& k) {
    return {"Bob Jonesxy", "\x7f",   "\x7f",    // Backspace as DEL at the end of the line
            k.home,        k.right,  "\x1b[3~", // Bb Jones
            "\x1b[2~",     "o",      "\x1b[2~", // inserted: Bob Jones
            k.end,         "Q",      k.left,    "\x1b[3~", // Q typed and deleted again
            "\x1bOP",      "\x1bOQ", "\x1b[5~", "\x1b[6~", "\x1b[15~",
            "\x1b[A",      "\x1b[B", k.home,    k.end,     "\r"};
}

const std::vector<std::string> MENU_NON_KEYS = {
    "\x1b[D",  "\x1b[C",  "\x1b[A", "\x1b[B", "\x1bOD",  "\x1bOC",  "\x1bOA",   "\x1bOB",
    "\x1b[H",  "\x1b[F",  "\x1bOH", "\x1bOF", "\x1b[1~", "\x1b[4~", "\x1b[2~",  "\x1b[3~",
    "\x1b[5~", "\x1b[6~", "\x1bOP", "\x1bOQ", "\x1bOR",  "\x1bOS",  "\x1b[15~", "\x1b[24~"};

} // namespace

TEST(TerminalKeys, InTmuxNoKeyChoosesAtTheMenuAndEachEditsTheRecipientAsOnAPc) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    Board b;
    TmuxDoor t;
    t.start(b.board);
    ASSERT_TRUE(t.wait_for(MENU)) << t.screen();
    t.keys({"Left", "Right", "Up", "Down", "Home", "End", "DC", "IC", "PPage", "NPage", "F1", "F2",
            "F5"});
    // Nothing may follow from these keys: a moment for a wrong reaction to show, then the door
    // must be back asleep in its key wait.
    sleep_ms(300);
    ASSERT_TRUE(t.idle());
    std::string s = t.screen();
    EXPECT_EQ(s.find(RECIPIENT), std::string::npos) << s;
    EXPECT_EQ(s.find("DOOR-END"), std::string::npos) << s;

    t.keys({"D"});
    ASSERT_TRUE(t.wait_for(RECIPIENT)) << t.screen();
    t.text("Bob Jonesxy");
    t.keys({"BSpace", "BSpace", "Home", "Right", "DC", "IC", "o", "IC", "End", "Q", "Left", "DC",
            "F1", "F2", "PPage", "Up", "Down", "Home", "End"});
    EXPECT_TRUE(t.wait_for(std::string(RECIPIENT) + " Bob Jones\n", 5000)) << t.screen();
    sleep_ms(200); // as above: a moment for Down to act as Enter, if it did
    ASSERT_TRUE(t.idle());
    s = t.screen();
    EXPECT_EQ(s.find(AMOUNT), std::string::npos) << "Down acted as Enter\n" << s;
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for(AMOUNT)) << t.screen();
    EXPECT_EQ(t.screen().find("is not in the user log"), std::string::npos) << t.screen();
}

TEST(TerminalKeys, ThroughAPipeTheCsiAndSs3FormsAreOneKeyEach) {
    const EditingKeys forms[] = {
        {"\x1b[H", "\x1b[F", "\x1b[D", "\x1b[C"},
        {"\x1b[1~", "\x1b[4~", "\x1bOD", "\x1bOC"},
        {"\x1bOH", "\x1bOF", "\x1b[D", "\x1b[C"},
    };
    for (const EditingKeys& k : forms) {
        SCOPED_TRACE(printable(k.home));
        Board b;
        PtyOptions o = door_options(b.board, 1);
        o.use_pty = false;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
        size_t at_menu = p.mark();
        p.send_chunks(MENU_NON_KEYS, 20);
        p.settle(200, 2000);
        EXPECT_EQ(p.since(at_menu), "") << printable(p.since(at_menu));
        p.send("D");
        ASSERT_TRUE(p.wait_for_screen(RECIPIENT, 5000)) << printable(p.since(at_menu));
        size_t typed = p.mark();
        p.send_chunks(recipient_keys(k), 20);
        ASSERT_TRUE(p.wait_for_screen(AMOUNT, 5000)) << printable(p.since(typed));
        EXPECT_EQ(p.since(typed).find("is not in the user log"), std::string::npos);
        EXPECT_EQ(render_screen(p.since(typed)).row(0), "Bob Jones") << printable(p.since(typed));
        p.close_input();
        ASSERT_TRUE(p.wait_exit(5000));
        EXPECT_EQ(p.exit_code(), 0);
    }
}

// The edges of the escape-sequence grammar, in the recipient's field through a pipe, with the
// pieces of each case arriving gap_ms apart: a sequence is one key or none, never text.
TEST(TerminalKeys, ThroughAPipeNoPartOfASequenceIsEverTyped) {
    std::string long_csi = "\x1b[";
    for (int i = 0; i < 40; i++)
        long_csi += "1;";
    long_csi += "1~";
    struct Case {
        const char* name;
        char term;
        std::vector<std::string> pieces;
        int gap_ms;
    } cases[] = {
        {"Left and Delete, each byte late",
         'Y',
         {"Bob Jonesx", "\x1b", "[", "D", "\x1b[3", "~", "\x1b[", "C"},
         120},
        {"Delete after an Esc given alone", 'Y', {"Bob Jonesx", "\x1b[D", "\x1b", "[3~"}, 300},
        {"a CSI of 83 bytes, ANSI", 'Y', {long_csi, "Bob Jones"}, 20},
        {"a CSI of 83 bytes, plain", 'N', {long_csi, "Bob Jones"}, 20},
        {"a CSI cut short by another", 'Y', {"\x1b[\x1b[C", "Bob Jones"}, 20},
        {"a CSI cut short by another, late", 'Y', {"\x1b[", "\x1b[", "C", "Bob Jones"}, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.caller.term = c.term;
        b.board.write_drop_file(b.caller);
        PtyOptions o = door_options(b.board, 1);
        o.use_pty = false;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        // The menu's last word, as ANSI and plain callers see it.
        ASSERT_TRUE(p.wait_for_screen("uit? ", 10000)) << printable(p.out);
        p.send("D");
        ASSERT_TRUE(p.wait_for_screen(RECIPIENT, 5000)) << printable(p.out);
        size_t typed = p.mark();
        p.send_chunks(c.pieces, c.gap_ms);
        p.pump(200);
        p.send("\r");
        ASSERT_TRUE(p.wait_for_screen(AMOUNT, 5000)) << printable(p.since(typed));
        EXPECT_EQ(render_screen(p.since(typed)).row(0), "Bob Jones") << printable(p.since(typed));
        p.close_input();
        ASSERT_TRUE(p.wait_exit(5000));
        EXPECT_EQ(p.exit_code(), 0);
    }
}

// The door on node 1 with its output on a pipe or a pseudo-terminal that nobody reads, and a
// stream of Ctrl-U (the node list) at its keyboard.
struct UnreadDoor {
    pid_t pid = -1;
    int keys = -1, out = -1;
    int status = 0;

    // ctrl_u: a stream of Ctrl-U; otherwise no key, and a pipe full before the door starts.
    bool start(const FixtureBoard& board, bool on_pty, const std::vector<std::string>& extra_env,
               bool ctrl_u = true) {
        int child_in = -1, child_out = -1;
        if (on_pty) {
            out = posix_openpt(O_RDWR | O_NOCTTY);
            if (out < 0 || grantpt(out) != 0 || unlockpt(out) != 0) return false;
            child_in = child_out = open(ptsname(out), O_RDWR | O_NOCTTY);
            if (child_in < 0) return false;
            struct termios t;
            tcgetattr(child_in, &t);
            cfmakeraw(&t);
            tcsetattr(child_in, TCSANOW, &t);
            keys = dup(out);
        } else {
            int in_pipe[2], out_pipe[2];
            if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return false;
            fcntl(out_pipe[0], F_SETPIPE_SZ, 4096);
            child_in = in_pipe[0];
            child_out = out_pipe[1];
            keys = in_pipe[1];
            out = out_pipe[0];
            if (!ctrl_u) {
                int flags = fcntl(child_out, F_GETFL);
                fcntl(child_out, F_SETFL, flags | O_NONBLOCK);
                char block[4096] = {};
                while (write(child_out, block, sizeof block) > 0) {
                }
                fcntl(child_out, F_SETFL, flags);
            }
        }
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("SBBSNODE=", 0) == 0 || v.rfind("FENWOLD_", 0) == 0) continue;
            env.push_back(v);
        }
        env.push_back("SBBSNODE=" + board.node_dir(1));
        for (const std::string& v : extra_env)
            env.push_back(v);
        std::vector<char*> envp;
        for (std::string& v : env)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = FENWOLD_DOOR;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, child_in, 0);
        posix_spawn_file_actions_adddup2(&fa, child_out, 1);
        posix_spawn_file_actions_addclose(&fa, keys);
        posix_spawn_file_actions_addclose(&fa, out);
        posix_spawn_file_actions_addchdir_np(&fa, board.door_dir().c_str());
        // A session of its own, so that everything of it can be ended with the test.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data());
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        close(child_in);
        if (child_out != child_in) close(child_out);
        if (rc != 0) return false;
        // As many keys as the line takes without waiting (a pty's input queue is small).
        if (!ctrl_u) return true;
        fcntl(keys, F_SETFL, fcntl(keys, F_GETFL) | O_NONBLOCK);
        std::string stream(4000, '\x15');
        return write(keys, stream.data(), stream.size()) > 0;
    }
    bool running() { return waitpid(pid, &status, WNOHANG) == 0; }
    // Waits up to ms for the end; true when it ended.
    bool ended_within(int ms) {
        auto start = Clock::now();
        while (seconds_since(start) * 1000 < ms) {
            if (!running()) return true;
            sleep_ms(10);
        }
        return false;
    }
    ~UnreadDoor() {
        if (pid > 0 && running()) {
            kill(pid, SIGKILL);
            end_session(pid);
            running(); // reaps it: it has ended by now, or end_session failed the test
        }
        if (keys >= 0) close(keys);
        if (out >= 0) close(out);
    }
};

TEST(UnreadLine, AHangUpEndsADoorBlockedInAWriteWithinASecond) {
    for (bool on_pty : {false, true}) {
        for (int sig : {SIGHUP, SIGTERM}) {
            SCOPED_TRACE(std::string(on_pty ? "pty " : "pipe ") + std::to_string(sig));
            Board b;
            UnreadDoor d;
            ASSERT_TRUE(d.start(b.board, on_pty, {}));
            // The door blocks once the line is full: its output waits for room.
            ASSERT_TRUE(wait_until_sleeping(d.pid));
            ASSERT_TRUE(d.running());
            kill(d.pid, sig);
            ASSERT_TRUE(d.ended_within(1000)) << "still running 1 s after the hang-up";
            ASSERT_TRUE(WIFEXITED(d.status));
            EXPECT_EQ(WEXITSTATUS(d.status), 0);
        }
    }
}

TEST(UnreadLine, ALineThatTakesNoOutputEndsTheDoorAfterTheLimit) {
    struct Case {
        const char* name;
        bool on_pty, ctrl_u;
    } cases[] = {
        {"node lists into a pipe", false, true},
        {"node lists into a pty", true, true},
        {"the menu into a full pipe, no key", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        UnreadDoor d;
        auto start = Clock::now();
        ASSERT_TRUE(d.start(b.board, c.on_pty, {"FENWOLD_OUTPUT_LIMIT=2"}, c.ctrl_u));
        ASSERT_TRUE(wait_until_sleeping(d.pid)); // blocked on the full line
        ASSERT_TRUE(d.running()) << "ended before the output limit";
        ASSERT_TRUE(d.ended_within(15000));
        EXPECT_GE(seconds_since(start), 2.0);
        ASSERT_TRUE(WIFEXITED(d.status));
        EXPECT_EQ(WEXITSTATUS(d.status), 0);
    }
}

TEST(HostMemory, AFifoNamedAsTheHostsMemoryDoesNotHoldTheDoor) {
    Board b(1); // the line is watched
    std::string fifo = b.board.root() + "/host-memory";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    PtyOptions o = door_options(b.board, 1);
    o.env.push_back("FENWOLD_HOST_MEMORY=" + fifo);
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
    p.pump(600); // a few looks at the indicator
    p.send("Q");
    ASSERT_TRUE(p.wait_exit(5000));
    EXPECT_EQ(p.exit_code(), 0);
}

TEST(TerminalLeftAsFound, AttributesAreNormalAfterEveryEnd) {
    struct Case {
        const char* name;
        const char* clock; // seconds the test moves the clock at the menu; null: the caller quits
        const char* farewell;
    } cases[] = {
        {"quit", nullptr, nullptr},
        {"time's up", "100000", "Time's up."},
        {"inactive", "301", "Inactive too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        b.caller.time_allowed = 20000;
        b.board.write_drop_file(b.caller);
        std::string clock = b.board.root() + "/clock";
        write_file(clock, "0");
        PtyOptions o = door_options(b.board, 1);
        o.env.push_back("FENWOLD_CLOCK_FILE=" + clock);
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
        if (c.clock)
            write_file(clock, c.clock);
        else
            p.send("Q");
        ASSERT_TRUE(p.wait_exit(10000));
        EXPECT_EQ(p.exit_code(), 0);
        if (c.farewell) {
            EXPECT_TRUE(p.screen().contains(c.farewell)) << p.screen().text();
        }
        expect_normal(next_text_cell(p.out), p.out);
    }
}

// The host ends the door (SIGTERM), or the line's hang-up signal comes, while the caller types
// in a coloured field: the terminal still gets the reset, and the host's next text is normal.
TEST(TerminalLeftAsFound, AttributesAreNormalAfterASignalInAColouredField) {
    struct Case {
        const char* name;
        int sig;
        bool amount; // in the amount's field, else the recipient's
    } cases[] = {
        {"SIGTERM in the recipient's field", SIGTERM, false},
        {"SIGHUP in the recipient's field", SIGHUP, false},
        {"SIGTERM in the amount's field", SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        PtyProcess p;
        ASSERT_TRUE(p.start(door_options(b.board, 1)));
        ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
        p.send("D");
        ASSERT_TRUE(p.wait_for_screen(RECIPIENT, 5000)) << printable(p.out);
        if (c.amount) {
            p.send("Bob Jones\r");
            ASSERT_TRUE(p.wait_for_screen(AMOUNT, 5000)) << printable(p.out);
        }
        p.send("12");
        p.settle(200, 2000);
        // The field's colours are the terminal's now: the next text would come in them.
        EXPECT_EQ(next_text_cell(p.out).bg, 1) << printable(p.out);
        p.kill_child(c.sig);
        ASSERT_TRUE(p.wait_exit(5000));
        EXPECT_EQ(p.exit_code(), 0);
        EXPECT_TRUE(p.out.ends_with("\x1b[0m")) << printable(p.out);
        expect_normal(next_text_cell(p.out), p.out);
    }
}

TEST(QuietWait, TheMenuDoesNotWakeUnlessTheLineIsWatched) {
    struct Case {
        int online_mode;
        long most; // context switches allowed in 2 s
    } cases[] = {{0, 1}, {1, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.online_mode);
        Board b(c.online_mode);
        PtyProcess p;
        ASSERT_TRUE(p.start(door_options(b.board, 1)));
        ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
        p.settle(300, 3000);
        long before = context_switches(p.pid);
        sleep_ms(2000);
        long after = context_switches(p.pid);
        ASSERT_GE(before, 0);
        EXPECT_LE(after - before, c.most);
        if (c.online_mode) {
            EXPECT_GE(after - before, 2) << "a watched line is looked at";
        }
        p.send("Q");
        ASSERT_TRUE(p.wait_exit(5000));
    }
}

TEST(QuietWait, AnUnwatchedWaitStillWakesForTheTimeLimit) {
    Board b;
    b.caller.time_allowed = 3;
    b.board.write_drop_file(b.caller);
    PtyProcess p;
    auto start = Clock::now();
    ASSERT_TRUE(p.start(door_options(b.board, 1)));
    ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
    ASSERT_TRUE(p.wait_exit(10000));
    double took = seconds_since(start);
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_TRUE(p.screen().contains("Time's up.")) << p.screen().text();
    // Ends once more than 3 whole seconds have passed, without waiting for a later wake-up.
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 6.0);
}
