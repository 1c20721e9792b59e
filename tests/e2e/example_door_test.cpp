// The example door (examples/whoshere) as another door's author gets it: the kit installed into a
// staging root, the door built there with find_package(dkit) and with pkg-config, and the two
// builds run at once on two nodes of a board through the host stand-in, each on a terminal of
// its own: who is in the door, and a chat line typed on one node shown on the other.
#include <gtest/gtest.h>

#include <csignal>

#include "host_board.h"
#include "pty.h"
#include "support.h"

namespace {

#ifndef DKIT_EXAMPLE_FLAGS
#define DKIT_EXAMPLE_FLAGS ""
#endif

constexpr const char PROMPT[] = "[C]hat, [L]ist, [Q]uit:";

// Runs a program on pipes to its end; its exit code, -1 when it could not run, and what it said.
int run_tool(const std::string& program, const std::vector<std::string>& args, std::string* said,
             int timeout_ms = 240000) {
    PtyOptions o;
    o.program = program;
    o.args = args;
    o.use_pty = false;
    PtyProcess p;
    if (!p.start(o)) return -1;
    p.close_input();
    p.wait_exit(timeout_ms);
    if (said) *said = p.out + p.err;
    return p.exit_code();
}

struct ExampleDoor : testing::Test {
    static TempDir* built;
    static std::string cmake_door, pkg_config_door;

    // One install and two builds serve every test here.
    static void SetUpTestSuite() {
        built = new TempDir;
        std::vector<std::string> args = {FENWOLD_SOURCE_DIR, FENWOLD_BINARY_DIR, built->path};
        std::string flags = DKIT_EXAMPLE_FLAGS;
        if (!flags.empty()) args.push_back(flags);
        std::string said;
        int code = run_tool(std::string(FENWOLD_SOURCE_DIR) + "/tests/tools/example_door_build.sh",
                            args, &said);
        if (code != 0) {
            ADD_FAILURE() << "the example door did not build (" << code << "): " << said;
            return;
        }
        cmake_door = *built / "cmake/whoshere";
        pkg_config_door = *built / "pkg-config/whoshere";
    }
    static void TearDownTestSuite() {
        delete built;
        built = nullptr;
    }

    TempDir dir;
    std::string root = dir.path + "/bbs";

    void SetUp() override {
        ASSERT_FALSE(cmake_door.empty()) << "no example door was built";
        ASSERT_TRUE(file_present(cmake_door) && file_present(pkg_config_door));
        std::string said;
        ASSERT_EQ(run_tool(FENWOLD_HOST_TOOL,
                           {"create", root, "--nodes", "2", "--name", "Fen Test Board"}, &said),
                  0)
            << said;
        ASSERT_EQ(run_tool(FENWOLD_HOST_TOOL, {"adduser", root, "Alice Smith"}, &said), 0) << said;
        ASSERT_EQ(run_tool(FENWOLD_HOST_TOOL, {"adduser", root, "Bob Jones"}, &said), 0) << said;
    }
    PtyOptions call(int node, const std::string& user, const std::string& door) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run", root, "--node", std::to_string(node), "--user", user, "--door", door};
        return o;
    }
    std::string door_file(const std::string& name) { return read_file(root + "/door/" + name); }
};

TempDir* ExampleDoor::built = nullptr;
std::string ExampleDoor::cmake_door, ExampleDoor::pkg_config_door;

TEST_F(ExampleDoor, TwoNodesSeeEachOtherAndChat) {
    // Alice is alone in the door built with find_package.
    PtyProcess alice;
    ASSERT_TRUE(alice.start(call(1, "Alice Smith", cmake_door)));
    ASSERT_TRUE(alice.wait_for_screen(PROMPT, 10000)) << printable(alice.out);
    Screen s = alice.screen();
    EXPECT_TRUE(s.contains("Who is here on Fen Test Board")) << s.text();
    int own = s.find_row("Alice Smith");
    ASSERT_GE(own, 0) << s.text();
    EXPECT_NE(s.row(own).find("(you)"), std::string::npos) << s.row(own);
    EXPECT_FALSE(s.contains("Bob Jones")) << s.text();
    // Her status line on the bottom row of her 24.
    EXPECT_EQ(s.row(23).rfind(" whoshere  Node 1  Alice Smith  ", 0), 0u) << s.text();
    EXPECT_NE(s.row(23).find(" min left"), std::string::npos) << s.row(23);
    EXPECT_TRUE(s.cell(23, 1).reverse);

    // Bob comes in on node 2 with the pkg-config build: Alice is in his list, with her node.
    PtyProcess bob;
    ASSERT_TRUE(bob.start(call(2, "Bob Jones", pkg_config_door)));
    ASSERT_TRUE(bob.wait_for_screen(PROMPT, 10000)) << printable(bob.out);
    s = bob.screen();
    int row = s.find_row("Alice Smith");
    ASSERT_GE(row, 0) << s.text();
    EXPECT_EQ(s.row(row).rfind("   1  Alice Smith", 0), 0u) << s.row(row);
    EXPECT_EQ(s.row(row).find("(you)"), std::string::npos) << s.row(row);
    row = s.find_row("Bob Jones");
    ASSERT_GE(row, 0) << s.text();
    EXPECT_EQ(s.row(row).rfind("   2  Bob Jones", 0), 0u) << s.row(row);
    // And Alice is told, without a key pressed.
    ASSERT_TRUE(alice.wait_for_screen("Bob Jones has come in (node 2)", 5000))
        << alice.screen().text();

    // A line Bob types appears on Alice's screen while she waits at her prompt, in his colours.
    bob.send("C");
    ASSERT_TRUE(bob.wait_for_screen("Say:")) << bob.screen().text();
    bob.send("Hello from node two\r");
    ASSERT_TRUE(alice.wait_for_screen("Bob Jones (node 2): Hello from node two", 5000))
        << alice.screen().text();
    s = alice.screen();
    row = s.find_row("Bob Jones (node 2): Hello");
    EXPECT_EQ(s.cell(row, 0).fg, 3) << s.text(); // cyan
    EXPECT_TRUE(s.cell(row, 0).bold);
    // The prompt is written again under it.
    ASSERT_TRUE(alice.wait_until([](const std::string& out) {
        Screen now = render_screen(out);
        return now.row(now.cursor_row).find(PROMPT) != std::string::npos &&
               now.cursor_row > now.find_row("Hello from node two");
    })) << alice.screen().text();
    ASSERT_TRUE(bob.wait_for_screen("Bob Jones (node 2): Hello from node two"));

    // And the other way.
    alice.send("c");
    ASSERT_TRUE(alice.wait_for_screen("Say:")) << alice.screen().text();
    alice.send("Hi Bob\r");
    ASSERT_TRUE(bob.wait_for_screen("Alice Smith (node 1): Hi Bob", 5000)) << bob.screen().text();

    // Bob leaves: Alice is told, and her list has her alone again.
    bob.send("Q");
    ASSERT_TRUE(bob.wait_exit(10000));
    EXPECT_EQ(bob.exit_code(), 0) << printable(bob.out);
    ASSERT_TRUE(alice.wait_for_screen("Bob Jones has left (node 2)", 5000))
        << alice.screen().text();
    size_t from = alice.mark();
    alice.send("L");
    ASSERT_TRUE(alice.wait_until([from](const std::string& out) {
        return from < out.size() && render_screen(out.substr(from)).contains(PROMPT);
    })) << printable(alice.since(from));
    Screen after = render_screen(alice.since(from));
    EXPECT_TRUE(after.contains("Alice Smith")) << after.text();
    EXPECT_FALSE(after.contains("Bob Jones")) << after.text();

    alice.send("Q");
    ASSERT_TRUE(alice.wait_exit(10000));
    EXPECT_EQ(alice.exit_code(), 0) << printable(alice.out);

    // The files the door leaves: an empty list, no half-written one, its own log.
    EXPECT_EQ(door_file("WHOSHERE.DAT"), "");
    EXPECT_TRUE(file_present(root + "/door/WHOSHERE.DAT"));
    EXPECT_FALSE(file_present(root + "/door/WHOSHERE.NEW"));
    std::string log = door_file("WHOSHERE.LOG");
    EXPECT_NE(log.find("Alice Smith (#1) came in"), std::string::npos) << log;
    EXPECT_NE(log.find("Bob Jones (#2) left"), std::string::npos) << log;
    EXPECT_FALSE(file_present(root + "/door/DKIT.LOG"));
    EXPECT_FALSE(file_present(root + "/door/FENWOLD.LOG"));
}

// The door waits in rounds of the kit's wait_key_for: the kit still warns an idle caller and ends
// him at its limit, and the door's end hook takes him out of the list and tells the others.
TEST_F(ExampleDoor, AnIdleCallerIsWarnedEndedAndLeavesTheList) {
    PtyProcess alice;
    ASSERT_TRUE(alice.start(call(1, "Alice Smith", cmake_door)));
    ASSERT_TRUE(alice.wait_for_screen(PROMPT, 10000)) << printable(alice.out);
    std::string clock = dir.path + "/clock";
    write_file(clock, "0");
    PtyOptions o = call(2, "Bob Jones", pkg_config_door);
    o.env.push_back("WHOSHERE_CLOCK_FILE=" + clock);
    PtyProcess bob;
    ASSERT_TRUE(bob.start(o));
    ASSERT_TRUE(bob.wait_for_screen(PROMPT, 10000)) << printable(bob.out);
    ASSERT_TRUE(alice.wait_for_screen("Bob Jones has come in (node 2)", 5000));

    write_file(clock, "181");
    ASSERT_TRUE(
        bob.wait_until([](const std::string& out) { return render_screen(out).bells >= 5; }, 5000))
        << printable(bob.out);
    write_file(clock, "301");
    ASSERT_TRUE(bob.wait_exit(10000)) << printable(bob.out);
    EXPECT_EQ(bob.exit_code(), 0);
    EXPECT_EQ(render_screen(bob.out).bells, 5);
    EXPECT_TRUE(bob.screen().contains("Inactive too long.")) << bob.screen().text();
    ASSERT_TRUE(alice.wait_for_screen("Bob Jones has left (node 2)", 5000))
        << alice.screen().text();
    EXPECT_EQ(door_file("WHOSHERE.DAT").find("Bob Jones"), std::string::npos);

    alice.send("Q");
    ASSERT_TRUE(alice.wait_exit(10000));
    EXPECT_EQ(alice.exit_code(), 0);
}

TEST_F(ExampleDoor, ACallerWhoseDoorDiedIsNotListed) {
    PtyProcess bob;
    ASSERT_TRUE(bob.start(call(2, "Bob Jones", pkg_config_door)));
    ASSERT_TRUE(bob.wait_for_screen(PROMPT, 10000)) << printable(bob.out);
    ASSERT_NE(door_file("WHOSHERE.DAT").find("Bob Jones"), std::string::npos);
    // The door is killed outright: its line stays in the file, and the host frees the node.
    pid_t door = 0;
    for (int i = 0; i < 100 && door == 0; i++) {
        door = door_of(bob.pid);
        if (door == 0) bob.pump(20);
    }
    ASSERT_GT(door, 0);
    ASSERT_EQ(kill(door, SIGKILL), 0);
    ASSERT_TRUE(bob.wait_exit(10000));
    EXPECT_NE(door_file("WHOSHERE.DAT").find("Bob Jones"), std::string::npos);

    // Alice does not see him, and her coming in drops his line from the file.
    PtyProcess alice;
    ASSERT_TRUE(alice.start(call(1, "Alice Smith", cmake_door)));
    ASSERT_TRUE(alice.wait_for_screen(PROMPT, 10000)) << printable(alice.out);
    EXPECT_TRUE(alice.screen().contains("Alice Smith")) << alice.screen().text();
    EXPECT_FALSE(alice.screen().contains("Bob Jones")) << alice.screen().text();
    std::string list = door_file("WHOSHERE.DAT");
    EXPECT_EQ(list.find("Bob Jones"), std::string::npos) << list;
    EXPECT_NE(list.find("Alice Smith"), std::string::npos) << list;
    alice.send("Q");
    ASSERT_TRUE(alice.wait_exit(10000));
    EXPECT_EQ(alice.exit_code(), 0);
}

} // namespace
