// Two callers on one board at once, each through the host stand-in on a terminal of their own:
// Bob waits at the door's menu on node 2 while Alice gives him credits on node 1; the notice is
// marked for his node, he sees it at the door's next check-in and collects.
#include <gtest/gtest.h>

#include <sstream>

#include "app.h"
#include "pty.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

constexpr const char MENU[] = "Withdraw, Deposit, or Quit?";
constexpr const char NOTICE[] = "Alice Smith transfered you 250 credits!";

struct Tool {
    int code = -1;
    std::string out;
};

Tool host_tool(const std::vector<std::string>& args, const char* program = FENWOLD_HOST_TOOL) {
    PtyOptions o;
    o.program = program;
    o.args = args;
    o.use_pty = false;
    PipedRun r = run_to_end(o);
    return {r.code, r.out + r.err};
}

struct TwoNodes : testing::Test {
    TempDir dir;
    std::string root = dir.path + "/bbs";

    void SetUp() override {
        ASSERT_EQ(host_tool({"create", root, "--nodes", "2", "--name", "Fen Test Board"}).code, 0);
        ASSERT_EQ(host_tool({"adduser", root, "Alice Smith", "--credits", "1200"}).code, 0);
        ASSERT_EQ(host_tool({"adduser", root, "Bob Jones", "--credits", "300"}).code, 0);
    }
    PtyOptions call(int node, const std::string& user, std::vector<std::string> extra = {}) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run",    root, "--node", std::to_string(node),
                  "--user", user, "--door", FENWOLD_DOOR};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        return o;
    }
    NodeRecord node(int n) {
        std::string all = read_file(root + "/ctrl/NODE.DAB");
        NodeRecord rec{};
        node_record_decode(
            reinterpret_cast<const uint8_t*>(all.data()) + (n - 1) * NODE_RECORD_SIZE, &rec);
        return rec;
    }
    long credits(int number) {
        std::istringstream lines(host_tool({"users", root}).out);
        std::string line;
        while (std::getline(lines, line)) {
            int n;
            long c;
            if (sscanf(line.c_str(), "%d %ld", &n, &c) == 2 && n == number) return c;
        }
        return -1;
    }
};

} // namespace

TEST_F(TwoNodes, BobAtTheMenuGetsTheNoticeAndCollects) {
    // Bob is in the door on node 2, through the UTF-8 relay as the demo runs it.
    PtyProcess bob;
    ASSERT_TRUE(bob.start(call(2, "Bob Jones", {"--utf8"})));
    ASSERT_TRUE(bob.wait_for_screen(MENU, 10000)) << printable(bob.out);

    PtyProcess alice;
    ASSERT_TRUE(alice.start(call(1, "Alice Smith")));
    ASSERT_TRUE(alice.wait_for_screen(MENU, 10000)) << printable(alice.out);
    alice.send("D");
    ASSERT_TRUE(alice.wait_for_screen("transfer credits to:")) << alice.screen().text();
    alice.send("bob jones\r");
    ASSERT_TRUE(alice.wait_for_screen("How many credits")) << alice.screen().text();
    alice.send("250\r");
    ASSERT_TRUE(alice.wait_for_screen("You will transfer 250 credits to Bob Jones?"))
        << alice.screen().text();
    alice.send("Y");
    ASSERT_TRUE(alice.wait_for_screen("[Hit a key]")) << alice.screen().text();

    // Both doors are running: the notice waits in Bob's mailbox, marked on his node only.
    EXPECT_TRUE(node(2).flags & FLAG_USER_MSG_WAITING);
    EXPECT_FALSE(node(1).flags & FLAG_USER_MSG_WAITING);
    Tool mail = host_tool({"mail", root, "--user", "Bob Jones"});
    EXPECT_NE(mail.out.find(std::string("^AY^AH") + NOTICE + "^AN"), std::string::npos) << mail.out;
    Tool ledger = host_tool({"ledger", root}, FENWOLD_ADMIN_TOOL);
    EXPECT_NE(ledger.out.find("     1      2  Bob Jones                         250"),
              std::string::npos)
        << ledger.out;
    EXPECT_NE(ledger.out.find("Total: 250 credits in 1 record."), std::string::npos);

    alice.send(" ");
    ASSERT_TRUE(alice.wait_exit(10000));
    EXPECT_EQ(alice.exit_code(), 0) << printable(alice.out);
    EXPECT_EQ(credits(1), 950);

    // The menu does not check in: Bob leaves the door, and sees the notice when he opens it again.
    EXPECT_FALSE(bob.screen().contains(NOTICE));
    bob.send("Q");
    ASSERT_TRUE(bob.wait_exit(10000));
    EXPECT_EQ(bob.exit_code(), 0);
    EXPECT_EQ(credits(2), 300);

    PtyProcess again;
    ASSERT_TRUE(again.start(call(2, "Bob Jones", {"--utf8"})));
    ASSERT_TRUE(again.wait_for_screen(MENU, 10000)) << printable(again.out);
    Screen s = again.screen();
    ASSERT_GE(s.find_row(NOTICE), 0) << s.text();
    EXPECT_LT(s.find_row(NOTICE), s.find_row(MENU));
    EXPECT_GE(s.find_row("Go to the User Fenwold to Withdraw them!"), 0) << s.text();
    again.send("W");
    ASSERT_TRUE(again.wait_for_screen("You withdrew 250 credits!!!")) << again.screen().text();
    ASSERT_TRUE(again.wait_for_screen("[Hit a key]")) << again.screen().text();
    again.send("\r");
    ASSERT_TRUE(again.wait_exit(10000));
    EXPECT_EQ(again.exit_code(), 0);

    // Afterwards: the credits moved exactly once, and nothing is left waiting.
    EXPECT_EQ(credits(1), 950);
    EXPECT_EQ(credits(2), 550);
    std::string bank = read_file(root + "/door/FENWOLD.DAT");
    ASSERT_EQ(bank.size(), static_cast<size_t>(BANK_RECORD_SIZE));
    BankRecord rec{};
    bank_record_decode(reinterpret_cast<const uint8_t*>(bank.data()), &rec);
    EXPECT_EQ(rec.unum, 2);
    EXPECT_STREQ(rec.uname, "Bob Jones");
    EXPECT_EQ(rec.credits, 0);
    EXPECT_EQ(read_file(root + "/data/MSGS/0002.MSG"), "");
    EXPECT_FALSE(node(2).flags & FLAG_USER_MSG_WAITING);
    for (int n = 1; n <= 2; ++n) {
        EXPECT_EQ(node(n).status, STATUS_WAITING_FOR_CALL) << n;
        EXPECT_FALSE(file_present(root + "/node" + std::to_string(n) + "/MODUSER.DAT")) << n;
    }
}
