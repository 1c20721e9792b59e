// The multinode services in the running door: Ctrl-P and Ctrl-U at its prompt, and what the
// door's check-in does with marks that wait for it.
#include "multinode_fixture.h"
#include "pty.h"

namespace {

struct DoorOnNode1 {
    FixtureBoard board;
    FixtureCaller caller;
    PtyProcess door_run;

    DoorOnNode1() {
        caller.term = 'N';
        board.set_node(1, on_line(1));
        board.set_node(2, on_line(2));
        board.set_node(3, on_line(3, IN_USE, 0, READING_MAIL, 0));
        board.write_drop_file(caller);
    }
    bool start() { return door_run.start(door_options(board, 1)); }
};

const char* const MENU_END = "(Q)uit? ";

} // namespace

TEST(DoorHotKeys, CtrlPSendsANodeMessageAndCtrlUListsNodesAtTheMenu) {
    DoorOnNode1 d;
    ASSERT_TRUE(d.start());
    PtyProcess& p = d.door_run;
    ASSERT_TRUE(p.wait_for(MENU_END)) << printable(p.out);

    size_t at = p.mark();
    p.send("\x10");
    ASSERT_TRUE(p.wait_for("Quit [2]: ", 5000, at)) << printable(p.since(at));
    p.send("3");
    ASSERT_TRUE(p.wait_for("Message: ", 5000, at)) << printable(p.since(at));
    size_t typed = p.mark();
    p.send("Lunch at noon?\r");
    // The interrupted prompt comes back after the dialogue.
    ASSERT_TRUE(p.wait_for(MENU_END, 5000, typed)) << printable(p.since(at));
    EXPECT_TRUE(p.settle());
    EXPECT_EQ(read_file(d.board.node_mailbox(3)),
              "\a\1_\1w\1hNode  1: \1gAlice Smith\1n\1g sent you a message:\r\n\1w\1h\001"
              "4Lunch at noon?\1n\r\n");
    EXPECT_TRUE(d.board.node(3).flags & FLAG_NODE_MSG_WAITING);

    at = p.mark();
    p.send("\x15");
    ASSERT_TRUE(p.wait_for("reading mail", 5000, at)) << printable(p.since(at));
    EXPECT_TRUE(p.settle());
    std::string list = p.since(at);
    EXPECT_NE(list.find("Node  1: Alice Smith at main menu at 2400bps\r\n"), std::string::npos)
        << printable(list);
    EXPECT_NE(list.find("Node  2: Bob Jones at main menu at 2400bps\r\n"), std::string::npos);
    EXPECT_NE(list.find("Node  3: Carol White reading mail locally (M)\r\n"), std::string::npos);
    EXPECT_NE(list.find(MENU_END), std::string::npos) << "the prompt is shown again";

    p.send("Q");
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.exit_code(), 0);
}

TEST(DoorHotKeys, CheckInShowsWaitingMessagesAndEndsOnInterrupt) {
    DoorOnNode1 d;
    d.board.set_node(1, on_line(1, IN_USE,
                                FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING | FLAG_INTERRUPT,
                                EXTERNAL_PROGRAM));
    write_file(d.board.user_mailbox(1), "\1h\1yYou got credits.\1n\r\n");
    write_file(d.board.node_mailbox(1), "\aNode  2 says hi\r\n");
    ASSERT_TRUE(d.start());
    PtyProcess& p = d.door_run;
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.exit_code(), 0);
    size_t user = p.out.find(wire("You got credits.\r\n"));
    size_t node = p.out.find(wire("\aNode  2 says hi\r\n"));
    ASSERT_NE(user, std::string::npos) << printable(p.out);
    ASSERT_NE(node, std::string::npos) << printable(p.out);
    EXPECT_LT(user, node);
    EXPECT_EQ(p.out.find(MENU_END), std::string::npos) << "ended before the menu";
    EXPECT_EQ(read_file(d.board.user_mailbox(1)), "");
    EXPECT_EQ(read_file(d.board.node_mailbox(1)), "");
    EXPECT_EQ(d.board.node(1).flags, FLAG_INTERRUPT);
}
