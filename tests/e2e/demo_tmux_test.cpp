// `make demo` as a new user meets it in a terminal with tmux: two panes, node 1 and node 2, and
// a transfer typed in one and collected in the other. The demo runs inside a tmux of the test's
// own (its terminal), and the test reads that terminal's screen as the user would see it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "pty.h"
#include "support.h"

namespace {

// A tmux server of the test's own, its socket in a temporary directory. The demo makes its own
// socket directory under TMPDIR (the test's, so that it can see that nothing is left there) and
// notes it in the board (host/demo-tmux) while it runs.
struct TmuxTerminal {
    TempDir sockets, tmp;
    std::string board;
    std::string sock = "fenwold-test";
    std::string env = "env -u TMUX TMUX_TMPDIR=" + sockets.path + " ";
    std::string tmux = env + "tmux -L " + sock + " -f /dev/null ";
    std::string demo_tmux; // once known

    // The doors, their hosts and the demo end with the test, whatever its result.
    ~TmuxTerminal() {
        if (!board.empty()) find_demo_tmux();
        if (!demo_tmux.empty()) {
            end_tmux_panes(demo_tmux);
            shell_output(demo_tmux + "kill-server 2>/dev/null");
        }
        end_tmux_panes(tmux);
        shell_output(tmux + "kill-server 2>/dev/null");
    }
    // Starts the demo as a user does, in a terminal of this size.
    void start(const std::string& board_dir, int cols, int rows, const std::string& command) {
        board = board_dir;
        shell_output(tmux + "new-session -d -s demo-test -x " + std::to_string(cols) + " -y " +
                     std::to_string(rows) + " 'TMPDIR=" + tmp.path + " FENWOLD_DEMO_BOARD=" +
                     board + " " + command + "; echo DEMO-END $?; sleep 60'");
    }
    // What the terminal shows now.
    std::string screen() { return shell_output(tmux + "capture-pane -p -t demo-test"); }
    // And what scrolled out of the demo's panes, which the user can scroll back to.
    // The demo's own tmux, once it has noted it in the board.
    void find_demo_tmux() {
        if (!demo_tmux.empty()) return;
        std::string marker = read_file(board + "/host/demo-tmux");
        size_t space = marker.find(' ');
        if (space != std::string::npos && marker.back() == '\n')
            demo_tmux = "env -u TMUX TMUX_TMPDIR=" + marker.substr(0, space) + " tmux -L " +
                        marker.substr(space + 1, marker.size() - space - 2) + " ";
    }
    std::string everything() {
        find_demo_tmux();
        std::string all = screen();
        if (!demo_tmux.empty())
            for (const char* pane : {"demo:0.0", "demo:0.1"})
                all +=
                    shell_output(demo_tmux + "capture-pane -p -J -S - -t " + pane + " 2>/dev/null");
        return all;
    }
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (everything().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    void keys(const std::string& tmux_keys) {
        shell_output(tmux + "send-keys -t demo-test " + tmux_keys);
    }
    // The demo's temporary files are gone (its background clean-up may take a moment).
    bool nothing_left(int timeout_ms = 6000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (shell_output("ls -A " + tmp.path).empty()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

std::string demo_command() {
    return "bash " + std::string(FENWOLD_SOURCE_DIR) + "/tools/demo.sh " + FENWOLD_BINARY_DIR;
}

struct Size {
    int cols, rows;
};

class Demo : public ::testing::TestWithParam<Size> {};

} // namespace

// The README's keys, as written, at the common terminal sizes: no paging pause may swallow one,
// and the keys to type stay in sight in each pane's title.
TEST_P(Demo, InTmuxWithTheReadmesKeys) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    const Size size = GetParam();
    TempDir dir;
    TmuxTerminal t;
    t.start(dir.path + "/demo", size.cols, size.rows, demo_command());

    for (const char* shown : {"Node 1, Alice Smith (F1): D, Bob Jones Enter, 250 Enter, Y, a key",
                              "Node 2, Bob Jones (F2): after node 1, Q Enter W, a key, q Enter",
                              "You have 1200 credits!", "You have 300 credits!"})
        ASSERT_TRUE(t.wait_for(shown)) << shown << "\n" << t.everything();

    // Node 1, the pane that has the keyboard first: Alice gives.
    t.keys("D");
    ASSERT_TRUE(t.wait_for("transfer credits to:")) << t.everything();
    t.keys("'Bob Jones' Enter");
    ASSERT_TRUE(t.wait_for("How many credits")) << t.everything();
    t.keys("250 Enter");
    ASSERT_TRUE(t.wait_for("You will transfer 250 credits to Bob Jones?")) << t.everything();
    t.keys("Y");
    ASSERT_TRUE(t.wait_for("[Hit a key]")) << t.everything();
    t.keys("Space");
    ASSERT_TRUE(t.wait_for("Alice Smith's credits 1200 -> 950")) << t.everything();
    ASSERT_TRUE(t.wait_for("Press Enter to close this pane.")) << t.everything();

    // Node 2: Bob leaves the door's menu, opens the door again, sees the notice, collects.
    t.keys("F2 Q");
    ASSERT_TRUE(t.wait_for("is back at the board")) << t.everything();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Alice Smith transfered you 250 credits!")) << t.everything();
    t.keys("W");
    ASSERT_TRUE(t.wait_for("You withdrew 250 credits!!!")) << t.everything();
    t.keys("Space");
    ASSERT_TRUE(t.wait_for("Bob Jones's credits 300 -> 550")) << t.everything();
    // The keys are still in sight.
    std::string s = t.screen();
    EXPECT_NE(s.find("Node 1, Alice Smith (F1): D, Bob Jones Enter"), std::string::npos) << s;
    EXPECT_NE(s.find("Node 2, Bob Jones (F2): after node 1"), std::string::npos) << s;

    // Both panes closed: the demo ends with the board's users and ledger.
    ASSERT_TRUE(t.wait_for("is back at the board. Enter: open Fenwold again.")) << t.everything();
    t.keys("q Enter");
    t.keys("F1 Enter");
    ASSERT_TRUE(t.wait_for("DEMO-END 0")) << t.everything();
    s = t.screen();
    EXPECT_NE(s.find("    2         950     50 ansi    24  Alice Smith"), std::string::npos) << s;
    EXPECT_NE(s.find("    3         550     20 ansi    24  Bob Jones"), std::string::npos) << s;
    EXPECT_NE(s.find("Total: 0 credits in 1 record."), std::string::npos) << s;
    EXPECT_TRUE(t.nothing_left()) << shell_output("ls -laR " + t.tmp.path);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Demo, ::testing::Values(Size{80, 24}, Size{100, 30}, Size{200, 50}),
                         [](const ::testing::TestParamInfo<Size>& param) {
                             return std::to_string(param.param.cols) + "x" +
                                    std::to_string(param.param.rows);
                         });

// A demo detached from its tmux goes on; a second one leaves its board alone and says how to get
// back to it.
TEST(DemoTraps, SecondDemoLeavesARunningOneAlone) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    TmuxTerminal t;
    t.start(dir.path + "/demo", 100, 30, demo_command());
    ASSERT_TRUE(t.wait_for("You have 1200 credits!")) << t.everything();
    std::string names = read_file(dir.path + "/demo/data/USER/NAME.DAT");
    ASSERT_FALSE(names.empty());

    std::string second = shell_output("TMPDIR=" + t.tmp.path + " FENWOLD_DEMO_BOARD=" + dir.path +
                                      "/demo " + demo_command() + " </dev/null 2>&1; echo RC=$?");
    EXPECT_NE(second.find("demo: a demo still runs on " + dir.path + "/demo in the background"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find("RC=1"), std::string::npos) << second;
    EXPECT_EQ(read_file(dir.path + "/demo/data/USER/NAME.DAT"), names);
    // The first demo goes on: Alice's door still answers.
    t.keys("D");
    ASSERT_TRUE(t.wait_for("transfer credits to:")) << t.everything();
}

// Output into a pipe from a terminal: the demo does not wait unseen for keys, it plays the
// transfer itself and ends.
TEST(DemoTraps, PipedOutputPlaysItselfAndEnds) {
    TempDir dir;
    TmuxTerminal t;
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    t.start(dir.path + "/demo", 100, 30, demo_command() + " | tail -4");
    ASSERT_TRUE(t.wait_for("DEMO-END 0", 30000)) << t.screen();
    std::string s = t.screen();
    EXPECT_NE(s.find("Total: 0 credits in 1 record."), std::string::npos) << s;
    EXPECT_TRUE(t.nothing_left()) << shell_output("ls -laR " + t.tmp.path);
}
