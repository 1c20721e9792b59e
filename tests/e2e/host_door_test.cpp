// The whole chain a sysop runs: fenwold-host prepares a node and starts the real door on a
// terminal; credits move from one user to another through the ledger and MODUSER.DAT.
#include <gtest/gtest.h>

#include "host_board.h"
#include "pty.h"
#include "support.h"

namespace {

constexpr const char MENU[] = "Withdraw, Deposit, or Quit?";

// The board both transfer tests run on. The root directory used here comes from the base fixture,
// and the two helpers reach the board only through it: one builds a host command line, the other
// reads the result back from the host's user file.
struct HostedBoard : AliceAndBobBoard {
    // Only builds the options; the caller starts the process. The extra arguments go last, so they
    // can be a host option such as --watch, or "--" followed by an argument for the door itself,
    // such as withdraw.
    PtyOptions call(int node, const std::string& user, std::vector<std::string> extra = {}) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run",    root, "--node", std::to_string(node),
                  "--user", user, "--door", FENWOLD_DOOR};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        return o;
    }
    // Reads the balance from the host's own file, not from what the door printed. Returns -1 when
    // the name is absent or its row does not start with two tab-separated numbers.
    long credits(const std::string& name) {
        std::string text = read_file(root + "/host/users.txt");
        // The tab before and the newline after make this match a whole last field, so part of a
        // longer name does not count. Case matters here.
        size_t at = text.find("\t" + name + "\n");
        if (at == std::string::npos) return -1;
        // On the first row rfind gives npos, and adding 1 wraps it to 0, the start of the text.
        size_t start = text.rfind('\n', at) + 1;
        long number, c;
        if (sscanf(text.c_str() + start, "%ld\t%ld", &number, &c) != 2) return -1;
        return c;
    }
};

} // namespace

TEST_F(HostedBoard, TransferThenWithdrawMovesCreditsExactly) {
    {
        PtyProcess p;
        ASSERT_TRUE(p.start(call(1, "Alice Smith")));
        ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
        EXPECT_TRUE(p.screen().contains("Welcome to the Fenwold on Fen Test Board!"));
        p.send("D");
        ASSERT_TRUE(p.wait_for_screen("transfer credits to:")) << p.screen().text();
        // Typed in lower case on purpose: the question that follows must show the name as the
        // board spells it.
        p.send("bob jones\r");
        ASSERT_TRUE(p.wait_for_screen("How many credits")) << p.screen().text();
        p.send("250\r");
        ASSERT_TRUE(p.wait_for_screen("You will transfer 250 credits to Bob Jones?"))
            << p.screen().text();
        p.send("Y");
        ASSERT_TRUE(p.wait_for_screen("[Hit a key]")) << p.screen().text();
        p.send(" ");
        ASSERT_TRUE(p.wait_exit(10000));
        EXPECT_EQ(p.exit_code(), 0) << printable(p.out);
    }
    // Alice pays at once, 1000 - 250 = 750, while Bob keeps his 5 until he collects: the 250 wait
    // in the ledger.
    EXPECT_EQ(credits("Alice Smith"), 750);
    EXPECT_EQ(credits("Bob Jones"), 5);
    std::string ledger = read_file(root + "/door/FENWOLD.DAT");
    ASSERT_EQ(ledger.size(), 32u);
    // The explicit length of 10 keeps the terminating NUL in the comparison, nine letters and one
    // zero byte.
    EXPECT_EQ(ledger.substr(2, 10), std::string("Bob Jones\0", 10));
    std::string mail = read_file(root + "/data/MSGS/0002.MSG");
    EXPECT_NE(mail.find("Alice Smith transfered you 250 credits!"), std::string::npos) << mail;

    {
        PtyProcess p;
        ASSERT_TRUE(p.start(call(2, "Bob Jones", {"--", "withdraw"})));
        ASSERT_TRUE(p.wait_for_screen("You withdrew 250 credits!!!", 10000)) << printable(p.out);
        ASSERT_TRUE(p.wait_for_screen("[Hit a key]")) << p.screen().text();
        p.send("\r");
        ASSERT_TRUE(p.wait_exit(10000));
        EXPECT_EQ(p.exit_code(), 0);
    }
    // 5 + 250 = 255, and Alice's balance must not move a second time.
    EXPECT_EQ(credits("Bob Jones"), 255);
    EXPECT_EQ(credits("Alice Smith"), 750);
    // The substring runs to the end of the file, so this checks two things: the last four bytes
    // are zero, and the ledger is still 32 bytes long, its record kept.
    EXPECT_EQ(read_file(root + "/door/FENWOLD.DAT").substr(28), std::string(4, '\0'));
    EXPECT_FALSE(file_present(root + "/node2/MODUSER.DAT"));
}

TEST_F(HostedBoard, DroppedLineOnAWatchedNodeEndsTheDoor) {
    PtyProcess p;
    ASSERT_TRUE(p.start(call(1, "Alice Smith", {"--watch"})));
    ASSERT_TRUE(p.wait_for_screen(MENU, 10000)) << printable(p.out);
    // A second run of the host tool drops the line while the first still holds the node. The door
    // sits at its menu, so no credits may have moved.
    ASSERT_EQ(host_tool({"hangup", root, "--node", "1"}), 0);
    ASSERT_TRUE(p.wait_exit(5000));
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(credits("Alice Smith"), 1000);
}

TEST(Demo, WithoutTmuxTheTwoCallsFollowEachOther) {
    TempDir dir;
    PtyOptions o;
    o.program = "/bin/bash";
    o.args = {std::string(FENWOLD_SOURCE_DIR) + "/tools/demo.sh", FENWOLD_BINARY_DIR};
    o.env = {"FENWOLD_DEMO_BOARD=" + dir.path + "/demo", "FENWOLD_DEMO_PLAIN=1"};
    // The checks read the rendered screen, where lines that have scrolled off are not found, so
    // the terminal is made tall.
    o.rows = 60;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_for_screen("You have 1200 credits!", 15000)) << printable(p.out);
    EXPECT_TRUE(p.screen().contains("Welcome to the Fenwold on Fenwold Demo Board!"));
    p.send("Q");
    // Waiting for Bob's balance shows that the first Q ended Alice's call; a second Q sent sooner
    // could reach the wrong door.
    ASSERT_TRUE(p.wait_for_screen("You have 300 credits!", 15000)) << p.screen().text();
    p.send("Q");
    ASSERT_TRUE(p.wait_exit(10000));
    EXPECT_EQ(p.exit_code(), 0) << printable(p.out);
    EXPECT_TRUE(p.screen().contains("The users now:"));
}

TEST(Demo, WithoutATerminalItPlaysTheTransferAndEnds) {
    TempDir dir;
    PtyOptions o;
    o.program = "/bin/bash";
    o.args = {std::string(FENWOLD_SOURCE_DIR) + "/tools/demo.sh", FENWOLD_BINARY_DIR};
    o.env = {"FENWOLD_DEMO_BOARD=" + dir.path + "/demo"};
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    p.close_input();
    ASSERT_TRUE(p.wait_exit(20000));
    EXPECT_EQ(p.exit_code(), 0) << p.err;
    // Alice ends with 1200 - 250 = 950 and Bob with 300 + 250 = 550. Both output streams are
    // searched, so it does not matter which one carries a line.
    for (const char* seen :
         {"Alice Smith transfered you 250 credits!", "You withdrew ",
          "Bob Jones's credits 300 -> 550 (MODUSER.DAT 250)",
          "    2         950     50 ansi    24  Alice Smith",
          "    3         550     20 ansi    24  Bob Jones", "Total: 0 credits in 1 record."})
        EXPECT_NE((p.out + p.err).find(seen), std::string::npos) << seen << "\n"
                                                                 << printable(p.out);
}
