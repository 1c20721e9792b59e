// The built door on a pseudo-terminal, as a caller and the host see it: the bytes and the
// screen, the terminal modes it sets and restores, exit codes, and what it costs while it waits.
#include <gtest/gtest.h>
#include <termios.h>

#include "pty.h"
#include "support.h"

namespace {

constexpr const char USAGE_TITLE[] = "SBBSNODE variable must be set!";
constexpr const char MENU[] = "Withdraw, Deposit, or Quit?";

// Processor time the child spends while the harness only watches for ms milliseconds.
double idle_cpu(PtyProcess& p, int ms) {
    double before = p.cpu_seconds_now();
    p.pump(ms);
    double after = p.cpu_seconds_now();
    EXPECT_GE(before, 0.0) << "cannot read the door's processor time";
    return after - before;
}

} // namespace

TEST(DoorUsage, WithoutNodeDirectoryShowsUsageAndEndsWithOneAfterAKey) {
    for (const char* env : {"SBBSNODE", "SBBSNODE="}) { // unset, and set but empty
        SCOPED_TRACE(env);
        PtyOptions o;
        o.env = {env};
        o.args = {"1", "60"};
        o.cooked_tty = true; // the door must put its line in raw mode itself
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        ASSERT_TRUE(p.wait_for_screen("debug prints info on the screen")) << printable(p.out);

        Screen s = p.screen();
        int title = s.find_row(USAGE_TITLE);
        ASSERT_GE(title, 0) << s.text();
        EXPECT_EQ(s.row(title + 2), "         user# is the user to send error messages to.");
        EXPECT_EQ(s.row(title + 3), "options: withdraw gives user their credits from bank.");
        EXPECT_NE(s.row(title + 1).find("usage: fenwold "), std::string::npos);
        // No drop file read yet: the attribute codes give no colour.
        Cell c = s.cell(title, 0);
        EXPECT_EQ(c.fg, 7);
        EXPECT_EQ(c.bg, 0);
        EXPECT_FALSE(c.bold);
        EXPECT_EQ(p.out.find('\x01'), std::string::npos) << "attribute codes leak";

        struct termios t;
        ASSERT_TRUE(p.tty_modes(&t));
        EXPECT_FALSE(t.c_lflag & (ECHO | ICANON)) << "raw while waiting for the key";

        size_t before = p.mark();
        p.send("x"); // one key, no Enter
        ASSERT_TRUE(p.wait_exit(5000));
        EXPECT_EQ(p.exit_code(), 1);
        EXPECT_EQ(p.since(before).find('x'), std::string::npos) << "the key was echoed";
        ASSERT_TRUE(p.tty_modes(&t));
        EXPECT_TRUE(t.c_lflag & ECHO) << "terminal modes restored at exit";
        EXPECT_TRUE(t.c_lflag & ICANON) << "terminal modes restored at exit";
    }
}

TEST(DoorUsage, EndOfInputEndsTheKeyWait) {
    PtyOptions o;
    o.env = {"SBBSNODE"};
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_for("problems."));
    p.close_input();
    ASSERT_TRUE(p.wait_exit(5000));
    EXPECT_EQ(p.exit_code(), 1);
    // Every line end leaves as CR LF, the tab stays a tab.
    EXPECT_NE(p.out.find("user# is the user to send error messages to.\r\n"), std::string::npos)
        << printable(p.out);
    EXPECT_NE(p.out.find("\t\t\tdebug"), std::string::npos);
    EXPECT_EQ(p.out.find("to.\n"), std::string::npos);
}

TEST(DoorUsage, WaitingForTheKeyCostsNothingAndOutputIsNotByteByByte) {
    PtyOptions o;
    o.env = {"SBBSNODE"};
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_for("problems."));
    p.settle(200, 2000);
    EXPECT_LT(idle_cpu(p, 1500), 0.1);
    long writes = p.write_calls_now();
    if (writes < 0) GTEST_SKIP() << "/proc/<pid>/io is not readable here";
    EXPECT_GT(p.out.size(), 200u);
    EXPECT_LT(writes * 8, static_cast<long>(p.out.size()))
        << writes << " write calls for " << p.out.size() << " bytes";
    p.send("\r");
    ASSERT_TRUE(p.wait_exit(5000));
}

// A caller at the menu of a fixture board.
struct DoorAtMenu : testing::Test {
    FixtureBoard board{2};
    FixtureCaller caller;
    PtyProcess door;

    void SetUp() override {
        board.write_drop_file(caller);
        ASSERT_TRUE(door.start(door_options(board, 1, {"1", "60"})));
        ASSERT_TRUE(door.wait_for_screen(MENU, 10000)) << printable(door.out);
        door.settle(200, 2000);
    }
};

TEST_F(DoorAtMenu, ShowsTheBalanceInColourAndWaitsWithoutCost) {
    Screen s = door.screen();
    int r = s.find_row("You have 1000 credits!");
    ASSERT_GE(r, 0) << s.text();
    int col = static_cast<int>(s.rows[r].find("1000"));
    EXPECT_EQ(s.cell(r, col).fg, 6); // yellow
    EXPECT_TRUE(s.cell(r, col).bold);
    EXPECT_EQ(s.cell(r, 0).fg, 4); // red
    EXPECT_EQ(s.cursor_row, s.find_row(MENU));

    EXPECT_LT(idle_cpu(door, 2000), 0.1);
    long writes = door.write_calls_now();
    if (writes >= 0) {
        EXPECT_LT(writes * 8, static_cast<long>(door.out.size()))
            << writes << " write calls for " << door.out.size() << " bytes";
    }
    door.send("Q");
    ASSERT_TRUE(door.wait_exit(5000));
    EXPECT_EQ(door.exit_code(), 0);
    EXPECT_FALSE(file_present(board.node_dir(1) + "MODUSER.DAT"));
}

TEST_F(DoorAtMenu, HangUpEndsTheDoorSilentlyWithZero) {
    door.hang_up();
    ASSERT_TRUE(door.wait_exit(5000));
    EXPECT_EQ(door.exit_code(), 0);
    EXPECT_FALSE(file_present(board.node_dir(1) + "MODUSER.DAT"));
    EXPECT_FALSE(file_present(board.ledger()));
}

// A paste: every key of a transfer in one piece behind 3000 keys the menu ignores, an arrow
// key's sequence across the door's 1024-byte reads and a Ctrl-U list. Each key arrives whole
// and in order: the list is shown, the arrow types nothing, the name is edited as typed and the
// transfer is made.
TEST(DoorPaste, KeysOfAPasteArriveWholeAndInOrder) {
    FixtureBoard board;
    FixtureCaller caller;
    caller.term = 'N';
    board.write_drop_file(caller);
    std::string keys(1022, 'x');
    keys += "\x1b[D"; // bytes 1022 to 1024: the sequence is cut by the first read
    keys += std::string(2000, 'x') + "\x15" + "D" + "Bob Jonez\x7fs\r" + "25\r" + "Y" + " ";
    PtyOptions o = door_options(board, 1);
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    p.send(keys);
    p.close_input();
    ASSERT_TRUE(p.wait_exit(10000));
    EXPECT_EQ(p.exit_code(), 0);
    size_t list = p.out.find("Node  1: Waiting for call\r\nNo other active nodes.");
    size_t name = p.out.find("Enter User Name or Number to transfer credits to: ");
    EXPECT_NE(list, std::string::npos) << printable(p.out);
    EXPECT_LT(list, name) << "the list comes before the D that follows it";
    EXPECT_EQ(p.out.find("[D"), std::string::npos) << "a byte of the sequence was typed";
    EXPECT_NE(p.out.find("You will transfer 25 credits to Bob Jones?"), std::string::npos)
        << printable(p.out);
    EXPECT_EQ(read_file(board.node_dir(1) + "MODUSER.DAT"), "-25");
    EXPECT_NE(read_file(board.user_mailbox(2)).find("transfered you 25 credits"),
              std::string::npos);
}
