// `make demo` as a new user meets it in a terminal with tmux: two panes, node 1 and node 2, and
// a transfer typed in one and collected in the other. The demo runs inside a tmux of the test's
// own (its terminal), and the test reads that terminal's screen as the user would see it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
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

// Columns of a line of UTF-8 as a terminal shows it (every character one column here).
size_t columns(const std::string& line) {
    size_t n = 0;
    for (unsigned char c : line)
        if ((c & 0xC0) != 0x80) n++;
    return n;
}

std::vector<std::string> lines_wider_than(const std::string& text, size_t width) {
    std::vector<std::string> wide;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        if (columns(line) > width) wide.push_back(line);
        at = end + 1;
    }
    return wide;
}

size_t pane_width(TmuxTerminal& t, const char* pane) {
    return std::stoul("0" +
                      shell_output(t.demo_tmux + "display -p -t " + pane + " '#{pane_width}'"));
}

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
    // The keys are still in sight, and the status line is whole.
    std::string s = t.screen();
    EXPECT_NE(s.find("Node 1, Alice Smith (F1): D, Bob Jones Enter"), std::string::npos) << s;
    EXPECT_NE(s.find("Node 2, Bob Jones (F2): after node 1"), std::string::npos) << s;
    EXPECT_NE(s.find(" Fenwold demo   F1: node 1, Alice gives   F2: node 2, Bob receives   or "
                     "click"),
              std::string::npos)
        << s;
    // Nothing the demo writes into a pane wraps.
    for (const char* pane : {"demo:0.0", "demo:0.1"})
        for (const std::string& line :
             lines_wider_than(shell_output(t.demo_tmux + "capture-pane -p -J -S - -t " + pane),
                              pane_width(t, pane)))
            ADD_FAILURE() << pane << " wraps: " << line;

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

// The demo without tmux, in an 80-column terminal: none of its own lines wraps.
TEST(DemoTraps, PlainDemoFitsEightyColumns) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    TmuxTerminal t;
    t.start(dir.path + "/demo", 80, 24, "FENWOLD_DEMO_PLAIN=1 " + demo_command());
    ASSERT_TRUE(t.wait_for("You have 1200 credits!")) << t.screen();
    t.keys("D");
    ASSERT_TRUE(t.wait_for("transfer credits to:")) << t.screen();
    t.keys("'Bob Jones' Enter");
    ASSERT_TRUE(t.wait_for("How many credits")) << t.screen();
    t.keys("250 Enter");
    ASSERT_TRUE(t.wait_for("Yes/no")) << t.screen();
    t.keys("Y");
    ASSERT_TRUE(t.wait_for("[Hit a key]")) << t.screen();
    t.keys("Space");
    ASSERT_TRUE(t.wait_for("Press W to collect")) << t.screen();
    ASSERT_TRUE(t.wait_for("Withdraw, Deposit, or Quit?")) << t.screen();
    t.keys("W");
    ASSERT_TRUE(t.wait_for("You withdrew 250 credits!!!")) << t.screen();
    t.keys("Space");
    ASSERT_TRUE(t.wait_for("DEMO-END 0")) << t.screen();
    std::string all = shell_output(t.tmux + "capture-pane -p -J -S - -t demo-test");
    EXPECT_NE(all.find("Total: 0 credits in 1 record."), std::string::npos) << all;
    // The sysop's log at the end is shown as the doors wrote it, a line per event.
    static const std::regex log_line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d node )");
    for (const std::string& line : lines_wider_than(all, 80))
        if (!std::regex_search(line, log_line)) ADD_FAILURE() << "wraps at 80 columns: " << line;
}

// A demo left in the background and then ended from outside, as a user ends it: with the
// kill-server its message suggests, or a signal to its tmux server. Nothing of it is left: no
// socket directory, no note of it in the board.
TEST(DemoTraps, KilledFromOutsideLeavesNothing) {
    if (shell_output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    for (const char* how : {"kill-server", "TERM", "KILL"}) {
        SCOPED_TRACE(how);
        TempDir dir;
        TmuxTerminal t;
        t.start(dir.path + "/demo", 100, 30, demo_command());
        ASSERT_TRUE(t.wait_for("You have 1200 credits!")) << t.everything();
        ASSERT_TRUE(t.wait_for("You have 300 credits!")) << t.everything();
        t.keys("C-b d");
        ASSERT_TRUE(t.wait_for("DEMO-END 0")) << t.screen();
        EXPECT_NE(t.screen().find("The demo goes on in the background. Back to it with:"),
                  std::string::npos)
            << t.screen();
        std::string marker = dir.path + "/demo/host/demo-tmux";
        ASSERT_TRUE(file_present(marker));
        ASSERT_FALSE(t.demo_tmux.empty());
        if (std::string(how) == "kill-server") {
            shell_output(t.demo_tmux + "kill-server");
        } else {
            std::string pid = shell_output(t.demo_tmux + "display -p '#{pid}'");
            ASSERT_FALSE(pid.empty());
            shell_output(std::string("kill -") + how + " " + pid);
        }
        EXPECT_TRUE(t.nothing_left()) << shell_output("ls -laR " + t.tmp.path);
        for (int i = 0; i < 60 && file_present(marker); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(file_present(marker)) << "the board still names the demo's tmux";
        t.demo_tmux.clear();
    }
}
