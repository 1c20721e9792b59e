// The pty harness itself, on small shell commands whose behaviour is known.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <termios.h>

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
