// `make demo` as a new user meets it in a terminal with tmux: two panes, node 1 and node 2, and
// a transfer typed in one and collected in the other. The demo runs inside a tmux of the test's
// own (its terminal), and the test reads that terminal's screen as the user would see it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support.h"

namespace {

std::string shell(const std::string& command) {
    std::string out;
    FILE* f = popen(command.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// A tmux server of the test's own, its socket (and the demo's) in a temporary directory.
struct TmuxTerminal {
    TempDir sockets;
    std::string sock = "fenwold-test";
    std::string demo_sock = "fenwold-test-demo";
    std::string env = "env -u TMUX TMUX_TMPDIR=" + sockets.path + " ";
    std::string tmux = env + "tmux -L " + sock + " -f /dev/null ";
    std::string demo_tmux = env + "tmux -L " + demo_sock + " ";

    ~TmuxTerminal() {
        shell(demo_tmux + "kill-server 2>/dev/null");
        shell(tmux + "kill-server 2>/dev/null");
    }
    // What the terminal shows now.
    std::string screen() { return shell(tmux + "capture-pane -p -t demo-test"); }
    // And what scrolled out of the demo's panes, which the user can scroll back to.
    std::string everything() {
        return screen() + shell(demo_tmux + "capture-pane -p -J -S - -t demo:0.0 2>/dev/null") +
               shell(demo_tmux + "capture-pane -p -J -S - -t demo:0.1 2>/dev/null");
    }
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (everything().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    void keys(const std::string& tmux_keys) { shell(tmux + "send-keys -t demo-test " + tmux_keys); }
};

struct Size {
    int cols, rows;
};

class Demo : public ::testing::TestWithParam<Size> {};

} // namespace

// The README's keys, as written, at the common terminal sizes: no paging pause may swallow one,
// and the keys to type stay in sight in each pane's title.
TEST_P(Demo, InTmuxWithTheReadmesKeys) {
    if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    const Size size = GetParam();
    TempDir dir;
    TmuxTerminal t;
    std::string demo = std::string(FENWOLD_SOURCE_DIR) + "/tools/demo.sh";
    shell(t.tmux + "new-session -d -s demo-test -x " + std::to_string(size.cols) + " -y " +
          std::to_string(size.rows) + " 'FENWOLD_DEMO_BOARD=" + dir.path +
          "/demo FENWOLD_DEMO_TMUX_SOCKET=" + t.demo_sock + " bash " + demo + " " +
          FENWOLD_BINARY_DIR + "; echo DEMO-END $?; sleep 60'");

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
}

INSTANTIATE_TEST_SUITE_P(Sizes, Demo, ::testing::Values(Size{80, 24}, Size{100, 30}, Size{200, 50}),
                         [](const ::testing::TestParamInfo<Size>& param) {
                             return std::to_string(param.param.cols) + "x" +
                                    std::to_string(param.param.rows);
                         });
