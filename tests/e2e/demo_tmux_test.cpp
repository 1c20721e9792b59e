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

    ~TmuxTerminal() {
        shell(env + "tmux -L " + demo_sock + " kill-server 2>/dev/null");
        shell(tmux + "kill-server 2>/dev/null");
    }
    std::string screen() { return shell(tmux + "capture-pane -p -t demo-test"); }
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (screen().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    void keys(const std::string& tmux_keys) { shell(tmux + "send-keys -t demo-test " + tmux_keys); }
};

} // namespace

TEST(Demo, InTmuxBothNodesSideBySide) {
    if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    TmuxTerminal t;
    std::string demo = std::string(FENWOLD_SOURCE_DIR) + "/tools/demo.sh";
    shell(t.tmux + "new-session -d -s demo-test -x 200 -y 50 'FENWOLD_DEMO_BOARD=" + dir.path +
          "/demo FENWOLD_DEMO_TMUX_SOCKET=" + t.demo_sock + " bash " + demo + " " +
          FENWOLD_BINARY_DIR + "; echo DEMO-END $?; sleep 60'");

    for (const char* shown : {"Node 1: Alice Smith gives (F1)", "Node 2: Bob Jones receives (F2)",
                              "is on line at the door's menu. Type here:", "You have 1200 credits!",
                              "You have 300 credits!"})
        ASSERT_TRUE(t.wait_for(shown)) << shown << "\n" << t.screen();
    std::string s;

    // Node 1, the pane that has the keyboard first: Alice gives.
    t.keys("D");
    ASSERT_TRUE(t.wait_for("transfer credits to:")) << t.screen();
    t.keys("'bob jones' Enter");
    ASSERT_TRUE(t.wait_for("How many credits")) << t.screen();
    t.keys("250 Enter");
    ASSERT_TRUE(t.wait_for("You will transfer 250 credits to Bob Jones?")) << t.screen();
    t.keys("Y");
    ASSERT_TRUE(t.wait_for("[Hit a key]")) << t.screen();
    t.keys("Space");
    ASSERT_TRUE(t.wait_for("Alice Smith's credits 1200 -> 950")) << t.screen();

    // Node 2: Bob leaves the door's menu, opens the door again, sees the notice, collects.
    t.keys("F2 Q");
    ASSERT_TRUE(t.wait_for("is back at the board")) << t.screen();
    t.keys("Enter");
    ASSERT_TRUE(t.wait_for("Alice Smith transfered you 250 credits!")) << t.screen();
    t.keys("W");
    ASSERT_TRUE(t.wait_for("You withdrew 250 credits!!!")) << t.screen();
    t.keys("Space");
    ASSERT_TRUE(t.wait_for("Bob Jones's credits 300 -> 550")) << t.screen();

    // Both panes closed: the demo ends with the board's users and ledger.
    t.keys("q Enter");
    t.keys("F1 Enter");
    ASSERT_TRUE(t.wait_for("DEMO-END 0")) << t.screen();
    s = t.screen();
    EXPECT_NE(s.find("    2         950     50 ansi    24  Alice Smith"), std::string::npos) << s;
    EXPECT_NE(s.find("    3         550     20 ansi    24  Bob Jones"), std::string::npos) << s;
    EXPECT_NE(s.find("Total: 0 credits in 1 record."), std::string::npos) << s;
}
