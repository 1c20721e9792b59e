// The multinode services in the running door: Ctrl-P and Ctrl-U at its prompt, and what the
// door's check-in does with marks that wait for it.
#include <unistd.h>

#include "call_trace.h"
#include "multinode_fixture.h"
#include "pty.h"

namespace {

// Sets up a three-node board with its caller and the door's process. Members are destroyed in
// reverse order, so door_run goes before the board whose files the door uses.
struct DoorOnNode1 {
    FixtureBoard board;
    FixtureCaller caller;
    PtyProcess door_run;

    // Writes everything the door reads at its start but does not start it, so a test can still
    // change node records or mailboxes before start(). A test that changes caller must write the
    // drop file again.
    DoorOnNode1() {
        // With this terminal type the output carries no colour sequences, so the tests can search
        // for whole phrases such as "Node  1: Alice Smith at main menu".
        caller.term = 'N';
        board.set_node(1, on_line(1));
        board.set_node(2, on_line(2));
        // The last argument is the connection speed. With 0 the list says "locally" instead of a
        // rate in bps.
        board.set_node(3, on_line(3, STATUS_IN_USE, 0, ACTION_READING_MAIL, 0));
        board.write_drop_file(caller);
    }
    bool start() { return door_run.start(door_options(board, 1)); }
};

// Seeing this text means the menu is waiting for a key. It matches only without colour: with
// colour the Q is highlighted on its own, which is why the last test waits for "uit? ".
const char* const MENU_END = "(Q)uit? ";

} // namespace

TEST(DoorHotKeys, CtrlPSendsANodeMessageAndCtrlUListsNodesAtTheMenu) {
    DoorOnNode1 d;
    ASSERT_TRUE(d.start());
    PtyProcess& p = d.door_run;
    ASSERT_TRUE(p.wait_for(MENU_END)) << printable(p.out);

    // The mark is taken before the key is sent, so the waits below cannot be satisfied by text
    // that was already on the screen.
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
    // The mailbox holds the raw \1 attribute codes, which are rendered only when the recipient
    // reads them. The last code is written \001 because \1 followed by the digit 4 would be read
    // as the single octal escape \14.
    EXPECT_EQ(read_file(d.board.node_mailbox(3)),
              "\a\1_\1w\1hNode  1: \1gAlice Smith\1n\1g sent you a message:\r\n\1w\1h\001"
              "4Lunch at noon?\1n\r\n");
    // Delivery has two parts, the text in the mailbox and this flag in the node's record. The flag
    // is also what puts (M) on node 3's line in the list below.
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
    // Replaces the record the constructor wrote. All three flags are up before the door starts, so
    // one check-in has to handle both mailboxes and the interrupt.
    d.board.set_node(1, on_line(1, STATUS_IN_USE,
                                FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING | FLAG_INTERRUPT,
                                ACTION_EXTERNAL_PROGRAM));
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
    // Equality, not a bit test: both message flags must be cleared once their mailboxes are shown
    // and emptied, while the interrupt flag stays set.
    EXPECT_EQ(d.board.node(1).flags, FLAG_INTERRUPT);
}

TEST(DoorHotKeys, InTheMiddleOfTypingAndAtTheConfirmation) {
    DoorOnNode1 d;
    ASSERT_TRUE(d.start());
    PtyProcess& p = d.door_run;
    ASSERT_TRUE(p.wait_for(MENU_END)) << printable(p.out);
    p.send("D");
    ASSERT_TRUE(p.wait_for("transfer credits to: ")) << printable(p.out);
    // Typed as "bo" but awaited as "Bo", because the name prompt capitalises as it echoes.
    p.send("bo");
    ASSERT_TRUE(p.wait_for("to: Bo")) << printable(p.out);

    // Ctrl-P half way through the name: the message goes out, then the half-typed line comes
    // back on a line of its own and the typing goes on where it was.
    size_t at = p.mark();
    p.send("\x10");
    ASSERT_TRUE(p.wait_for("Quit [2]: ", 5000, at)) << printable(p.since(at));
    // A bare Enter takes the default in brackets, node 2, whose mailbox is checked at the end.
    p.send("\r");
    ASSERT_TRUE(p.wait_for("Message: ", 5000, at)) << printable(p.since(at));
    size_t typed = p.mark();
    p.send("back soon\r");
    ASSERT_TRUE(
        p.wait_for("\r\n\rEnter User Name or Number to transfer credits to: Bo", 5000, typed))
        << printable(p.since(typed));
    EXPECT_TRUE(p.settle());
    // Only the rest of the name is sent. The transfer finds Bob Jones only if the prompt kept "Bo"
    // as input and did not merely redraw it: "Bo" + "b jones".
    p.send("b jones\r");
    ASSERT_TRUE(p.wait_for("How many credits will you transfer: ", 5000, typed));
    p.send("5\r");
    ASSERT_TRUE(p.wait_for("Yes/no (Y/n) ? ", 5000, typed)) << printable(p.since(typed));

    // Ctrl-U at the confirmation lists the nodes, then asks again.
    at = p.mark();
    p.send("\x15");
    // Waits for the whole question, not just its "Yes/no" end, to show that the amount and the
    // recipient survived the interruption.
    ASSERT_TRUE(p.wait_for("You will transfer 5 credits to Bob Jones? Yes/no (Y/n) ? ", 5000, at))
        << printable(p.since(at));
    EXPECT_NE(p.since(at).find("Node  2: Bob Jones at main menu"), std::string::npos);
    EXPECT_TRUE(p.settle());
    p.send("y");
    ASSERT_TRUE(p.wait_for("[Hit a key] ", 5000, at)) << printable(p.since(at));
    p.send(" ");
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.exit_code(), 0);

    EXPECT_EQ(read_file(d.board.node_mailbox(2)),
              "\a\1_\1w\1hNode  1: \1gAlice Smith\1n\1g sent you a message:\r\n\1w\1h\001"
              "4back soon\1n\r\n");
    EXPECT_EQ(read_file(d.board.user_mailbox(2)),
              "\1Y\1HAlice Smith transfered you 5 credits!\1N\r\n"
              "\1Y\1HGo to the User Fenwold to Withdraw them!\1N\r\n");
    // The door leaves the caller's side of the transfer as a signed change, here 5 credits taken
    // away, in the node's own directory.
    EXPECT_EQ(read_file(d.board.node_dir(1) + "MODUSER.DAT"), "-5");
}

// Answers every "[Hit a key] " pause that comes after from until text shows after from.
bool through_pauses_until(PtyProcess& p, std::string_view text, size_t from) {
    // Where the search for the next unanswered pause begins. It starts again at from on each call,
    // so passing an older mark also answers pauses shown since then.
    size_t answered = from;
    // The limit makes a text that never comes end in false instead of an endless loop.
    for (int i = 0; i < 50; i++) {
        // Checked before any pause is answered, so once the text is there no further space is sent
        // that could reach the prompt it belongs to.
        if (p.since(from).find(text) != std::string::npos) return true;
        size_t pause = p.out.find("[Hit a key] ", answered);
        if (pause != std::string::npos) {
            // One past the start of the match is enough to keep the same pause from being found,
            // and answered, twice.
            answered = pause + 1;
            p.send(" ");
        }
        p.settle(100, 1000);
    }
    return false;
}

TEST(DoorHotKeys, CtrlUInsideTheMessageDialogueAndAtAPauseInTheList) {
    DoorOnNode1 d;
    d.caller.screen_rows = 3; // every second line feed pauses
    // The constructor has already written the drop file with the old screen size, so it is written
    // again before the door starts.
    d.board.write_drop_file(d.caller);
    ASSERT_TRUE(d.start());
    PtyProcess& p = d.door_run;
    ASSERT_TRUE(through_pauses_until(p, MENU_END, 0)) << printable(p.out);

    // The dialogue's list pauses; Ctrl-U at that pause lists the nodes again, nested.
    size_t at = p.mark();
    p.send("\x10");
    ASSERT_TRUE(p.wait_for("[Hit a key] ", 5000, at)) << printable(p.since(at));
    size_t nested = p.mark();
    p.send("\x15");
    ASSERT_TRUE(through_pauses_until(p, "Node  1: Alice Smith", nested))
        << printable(p.since(nested));
    // Searches from at, not from nested: the first pause, where Ctrl-U was pressed, has had no
    // space yet and lies before nested.
    ASSERT_TRUE(through_pauses_until(p, "Quit [2]: ", at)) << printable(p.since(at));

    // Ctrl-U at the dialogue's own prompt: the list, then the prompt again; Q leaves.
    size_t inside = p.mark();
    p.send("\x15");
    ASSERT_TRUE(through_pauses_until(p, "Quit [2]: ", inside)) << printable(p.since(inside));
    EXPECT_NE(p.since(inside).find("Node  3: Carol White reading mail"), std::string::npos)
        << printable(p.since(inside));
    size_t quit = p.mark();
    p.send("Q");
    ASSERT_TRUE(through_pauses_until(p, MENU_END, quit)) << printable(p.since(quit));
    p.send("Q");
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_EQ(read_file(d.board.node_mailbox(2)), "") << "nothing was sent";
}

// The list seen by a sysop on a board of eight nodes: names from across the user directory (a
// deleted user, a number past its end, one user on two nodes, an anonymous one, a quiet node).
// The bytes are those the list always showed, and it reads the user directory and the node file
// once each: one open of NAME.DAT.
TEST(DoorHotKeys, CtrlUListsEveryKindOfNodeFromOneReadOfEachFile) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    FixtureBoard board(8);
    // User numbers count from 1, so the empty name is deleted user 4, and user 9 on node 5 is past
    // the end of the five records.
    board.set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}, {""}, {"Dan Brown"}});
    board.set_node(1, on_line(1));
    board.set_node(2, on_line(2, STATUS_IN_USE, FLAG_ANONYMOUS | FLAG_PAGING_OFF));
    board.set_node(3, on_line(3, STATUS_IN_USE, FLAG_USER_MSG_WAITING, ACTION_READING_MAIL, 0));
    board.set_node(4, on_line(4, STATUS_IN_USE, 0, ACTION_DOWNLOADING, 9600));
    board.set_node(5, on_line(9, STATUS_IN_USE, 0, ACTION_LISTING_FILES));
    // The first argument is the user, not the node. Here they differ, so a list that mixed them up
    // would show the wrong name.
    board.set_node(6, on_line(5, STATUS_QUIET, FLAG_MARK_D));
    board.set_node(7, on_line(0, STATUS_WAITING_FOR_CALL));
    NodeRecord external = on_line(2, STATUS_IN_USE, 0, ACTION_EXTERNAL_PROGRAM, 28800);
    external.error_count = 2;
    board.set_node(8, external);
    FixtureCaller caller;
    caller.access = 90;
    // Set here and on the pty below, high enough that no "[Hit a key] " pause breaks into the
    // bytes compared.
    caller.screen_rows = 40;
    board.write_drop_file(caller);

    TempDir dir;
    std::string trace = dir / "list.trace";
    PtyOptions o = traced_door_options(board, 1, trace);
    o.rows = 40;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_for("uit? ", 10000)) << printable(p.out);
    // The prompt goes on after "uit? " with a colour reset. Settling before the mark keeps those
    // bytes out of the list, and settling again after the second prompt gets its reset into it.
    EXPECT_TRUE(p.settle());
    size_t at = p.mark();
    p.send("\x15");
    ASSERT_TRUE(p.wait_for("uit? ", 10000, at)) << printable(p.since(at));
    EXPECT_TRUE(p.settle());
    std::string list = p.since(at);
    p.send("Q");
    ASSERT_TRUE(p.wait_exit());

    // Seven lines for eight nodes: node 7 is waiting for a call and is left out, while the quiet
    // node 6 is listed and tagged [QD].
    const std::string expected =
        "\r\n"
        "\r\n"
        "\x1b[1mNode  1: \x1b[0m\x1b[32m\x1b[1mAlice Smith\x1b[0m\x1b[32m at main menu at "
        "2400bps\r\n"
        "\x1b[1m\x1b[37mNode  2: \x1b[0m\x1b[32m\x1b[1mBob Jones\x1b[0m\x1b[32m at main menu at "
        "2400bps (P) [A]\r\n"
        "\x1b[1m\x1b[37mNode  3: \x1b[0m\x1b[32m\x1b[1mCarol White\x1b[0m\x1b[32m reading mail "
        "locally (M)\r\n"
        "\x1b[1m\x1b[37mNode  4: \x1b[0m\x1b[32m\x1b[1mDELETED USER\x1b[0m\x1b[32m downloading at "
        "9600bps ETA 12:00 am\r\n"
        "\x1b[1m\x1b[37mNode  5: \x1b[0m\x1b[32m\x1b[1mUNKNOWN USER\x1b[0m\x1b[32m listing files "
        "at 2400bps\r\n"
        "\x1b[1m\x1b[37mNode  6: \x1b[0m\x1b[32m\x1b[1mDan Brown\x1b[0m\x1b[32m at main menu at "
        "2400bps [QD]\r\n"
        "\x1b[1m\x1b[37mNode  8: \x1b[0m\x1b[32m\x1b[1mBob Jones\x1b[0m\x1b[32m at external "
        "program menu at 28800bps\x1b[5m\x1b[1m\x1b[31m 2 errors\r\n"
        "\r\n"
        "\x1b[0m\x1b[32m\x1b[1m\x1b[37mW\x1b[0m\x1b[32mithdraw, "
        "\x1b[1m\x1b[37mD\x1b[0m\x1b[32meposit, or \x1b[1m\x1b[37mQ\x1b[0m\x1b[32muit? \x1b[0m";
    // Both sides go through printable so that a mismatch shows the escape sequences as readable
    // text.
    EXPECT_EQ(printable(list), printable(expected));
    // Ctrl-U is 0x15, octal 25, and the trace shows it as the text \25, hence the doubled
    // backslash. Counting starts at that key, so file calls made while the door started are not
    // included.
    FileCalls c = calls_after_key(read_file(trace), "\\25", {"NAME.DAT", "NODE.DAB"});
    EXPECT_EQ(c.reads, 2) << "one read of each file";
    EXPECT_EQ(c.opens, 1) << "NAME.DAT opened once";
}
