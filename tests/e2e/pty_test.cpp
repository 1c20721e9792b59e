// The pty harness itself, on small shell commands whose behaviour is known.
#include <csignal>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "pty.h"
#include "support.h"

namespace {

PtyOptions shell(const std::string& script, bool use_pty = true) {
    PtyOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    o.use_pty = use_pty;
    return o;
}

} // namespace

TEST(PtyHarness, BytesArriveUntranslatedWithExitCode) {
    for (bool use_pty : {true, false}) {
        PtyProcess p;
        ASSERT_TRUE(p.start(shell("printf 'a\\nb\\r\\n\\001\\377'; exit 3", use_pty)));
        ASSERT_TRUE(p.wait_exit());
        EXPECT_EQ(p.out, std::string("a\nb\r\n\001\377")) << "pty " << use_pty;
        EXPECT_EQ(p.exit_code(), 3);
    }
}

TEST(PtyHarness, EnvironmentAndWorkingDirectory) {
    TempDir dir;
    setenv("SBBSNODE", "/somewhere/else", 1); // never leaks into the child
    setenv("FENWOLD_PTY_TEST_GONE", "x", 1);
    PtyOptions o =
        shell("echo \"[${SBBSNODE-unset}][$EXTRA][${FENWOLD_PTY_TEST_GONE-unset}]\"; pwd");
    o.env = {"EXTRA=yes", "FENWOLD_PTY_TEST_GONE"};
    o.cwd = dir.path;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_exit());
    unsetenv("SBBSNODE");
    unsetenv("FENWOLD_PTY_TEST_GONE");
    EXPECT_EQ(p.out, "[unset][yes][unset]\n" + dir.path + "\n");
}

TEST(PtyHarness, RawLineKeysAndWaitFor) {
    // No echo, no line buffering: the keys reach the child one by one, and only its own
    // output comes back.
    PtyProcess p;
    ASSERT_TRUE(
        p.start(shell("printf 'ready>'; k=$(dd bs=1 count=3 2>/dev/null); echo \"got $k\"")));
    ASSERT_TRUE(p.wait_for("ready>"));
    p.send_slowly("xyz", 30);
    ASSERT_TRUE(p.wait_for("got xyz", 5000, 6));
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.out, "ready>got xyz\n");
    EXPECT_GE(p.read_chunks, 2u);
}

TEST(PtyHarness, CookedTerminalEchoesUntilTheChildChangesIt) {
    PtyOptions o = shell("printf 'ready>'; read line; echo \"got $line\"");
    o.cooked_tty = true;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_for("ready>"));
    struct termios t;
    ASSERT_TRUE(p.tty_modes(&t));
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_FALSE(t.c_oflag & OPOST);
    p.send("hi\r");
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.out, "ready>hi\ngot hi\n"); // the echo's line end is not translated either
}

TEST(PtyHarness, HangUpAndEndOfInput) {
    PtyProcess tty;
    ASSERT_TRUE(tty.start(shell("printf 'up'; exec cat >/dev/null")));
    ASSERT_TRUE(tty.wait_for("up"));
    tty.hang_up();
    ASSERT_TRUE(tty.wait_exit());
    EXPECT_TRUE(tty.term_signal() == SIGHUP || tty.exit_code() == 0);

    PtyProcess pipe;
    ASSERT_TRUE(pipe.start(shell("cat; echo done", false)));
    pipe.send_chunks({"one ", "two"}, 50);
    pipe.close_input();
    ASSERT_TRUE(pipe.wait_exit());
    EXPECT_EQ(pipe.out, "one twodone\n");
    EXPECT_EQ(pipe.exit_code(), 0);
}

TEST(PtyHarness, TimeoutKillsAndFails) {
    PtyProcess p;
    ASSERT_TRUE(p.start(shell("printf 'stuck'; exec sleep 30")));
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(p.wait_exit(300)), "did not end within 300 ms");
    EXPECT_TRUE(p.timed_out);
    EXPECT_EQ(p.term_signal(), SIGKILL);
    EXPECT_EQ(p.out, "stuck");
}

TEST(PtyHarness, ProcessorTimeAndWriteCalls) {
    PtyProcess idle;
    ASSERT_TRUE(idle.start(shell("printf go; exec sleep 1")));
    ASSERT_TRUE(idle.wait_for("go"));
    EXPECT_GE(idle.cpu_seconds_now(), 0.0);
    ASSERT_TRUE(idle.wait_exit());
    EXPECT_LT(idle.cpu_seconds(), 0.3);

    PtyProcess busy;
    ASSERT_TRUE(busy.start(shell("i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done")));
    ASSERT_TRUE(busy.wait_exit(20000));
    EXPECT_GT(busy.cpu_seconds(), 0.05);

    // Five writes of one byte each are five write calls.
    PtyProcess writer;
    ASSERT_TRUE(writer.start(shell("for c in 1 2 3 4 5; do printf $c; done; printf .; read x")));
    ASSERT_TRUE(writer.wait_for("12345."));
    long calls = writer.write_calls_now();
    if (calls >= 0) {
        EXPECT_GE(calls, 6);
    }
    writer.send("\n");
    ASSERT_TRUE(writer.wait_exit());
}

// Whatever a test's child leaves in its session, an orphan whose parent has gone included, is
// ended when the harness goes out of scope, and the child is reaped.
TEST(PtyHarness, NothingOfTheChildsSessionOutlivesIt) {
    for (bool use_pty : {true, false}) {
        SCOPED_TRACE(use_pty ? "pty" : "pipes");
        pid_t sid = -1;
        {
            PtyProcess p;
            // The shell starts a sleeper that ignores the line's end, and leaves it behind.
            ASSERT_TRUE(p.start(shell("trap '' HUP TERM; sleep 300 </dev/null >/dev/null 2>&1 & "
                                      "echo started",
                                      use_pty)));
            sid = p.pid;
            ASSERT_TRUE(p.wait_exit());
            ASSERT_EQ(session_processes(sid).size(), 1u) << "the orphan runs on";
        }
        EXPECT_TRUE(session_processes(sid).empty());
        // A child still running at the end is ended and reaped as well.
        {
            PtyProcess p;
            ASSERT_TRUE(p.start(shell("echo up; exec sleep 300", use_pty)));
            ASSERT_TRUE(p.wait_for("up"));
            sid = p.pid;
        }
        EXPECT_TRUE(session_processes(sid).empty());
        EXPECT_EQ(waitpid(sid, nullptr, WNOHANG), -1) << "not reaped";
    }
}

// A door run under strace, whose strace is killed: the door, left running on its own, is ended
// with the test all the same.
TEST(PtyHarness, ADoorLeftByAKilledStraceEndsWithTheTest) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    FixtureBoard board(1);
    board.set_users({{"Alice Smith"}});
    FixtureCaller caller;
    board.write_drop_file(caller);
    pid_t sid = -1;
    {
        PtyOptions o = door_options(board, 1);
        o.program = "/usr/bin/strace";
        o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        o.args = {"-qq", "-o", "/dev/null", FENWOLD_DOOR};
        o.use_pty = false; // on a terminal the controlling process's end would hang it up
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        ASSERT_TRUE(p.wait_for_screen("Quit?", 20000)) << printable(p.out);
        sid = p.pid;
        kill(p.pid, SIGKILL); // strace alone
        ASSERT_TRUE(p.wait_exit());
        ASSERT_EQ(session_processes(sid).size(), 1u) << "the door runs on";
    }
    EXPECT_TRUE(session_processes(sid).empty());
}

// A test process that ends without its destructors (a crash, a time limit's SIGKILL) takes its
// children with it.
TEST(PtyHarness, AChildDiesWithTheTestsProcess) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(report[0]);
        PtyProcess* p = new PtyProcess; // never destroyed
        pid_t child = p->start(shell("exec sleep 300")) ? p->pid : -1;
        (void)!write(report[1], &child, sizeof child);
        _exit(0);
    }
    close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(read(report[0], &child, sizeof child), (ssize_t)sizeof child);
    close(report[0]);
    ASSERT_EQ(waitpid(test, nullptr, 0), test);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 200 && !session_processes(child).empty(); i++)
        usleep(10000);
    EXPECT_TRUE(session_processes(child).empty()) << "the child outlived the test's process";
}
