// User and node mailboxes: what reaches the files, which nodes are marked, what the reader sees.
#include <csignal>
#include <filesystem>
#include <sys/resource.h>

#include "multinode_fixture.h"

namespace {

// The \1 bytes with the letter after them are attribute codes. A send stores them as they are;
// they are acted on when a mailbox is shown.
const char* const NOTICE = "\1n\1hBob\1n gave you 50 credits.\r\n";

bool has(const NodeRecord& rec, uint16_t flag) {
    return (rec.flags & flag) != 0;
}

} // namespace

class MailboxTest : public MultinodeTest {};

// Nodes 2, 3 and 4 all carry user 2, so the user number alone cannot decide who is marked. The
// status must count as on line too: in use and quiet do, waiting for a call does not.
TEST_F(MailboxTest, UserMessageIsAppendedAndMarksEveryNodeWhereTheUserIsOnLine) {
    board.set_node(1, on_line(1));
    board.set_node(2, on_line(2, STATUS_IN_USE));
    board.set_node(3, on_line(2, STATUS_QUIET));
    board.set_node(4, on_line(2, STATUS_WAITING_FOR_CALL));
    start();

    (void)send_user_message(2, NOTICE);
    (void)send_user_message(2, "second\r\n");
    EXPECT_EQ(read_file(board.user_mailbox(2)), std::string(NOTICE) + "second\r\n");
    EXPECT_FALSE(has(board.node(1), FLAG_USER_MSG_WAITING)) << "another user";
    EXPECT_TRUE(has(board.node(2), FLAG_USER_MSG_WAITING));
    EXPECT_TRUE(has(board.node(3), FLAG_USER_MSG_WAITING));
    EXPECT_FALSE(has(board.node(4), FLAG_USER_MSG_WAITING)) << "not on line";
    // The two kinds of message have separate flags. A user message must not raise the node flag,
    // or the reader would look in the wrong mailbox.
    for (int n = 1; n <= 4; n++)
        EXPECT_FALSE(has(board.node(n), FLAG_NODE_MSG_WAITING));
    EXPECT_EQ(line.output(), "");
}

// Several notices in one hold: the bytes and marks of one send each.
TEST_F(MailboxTest, NoticesSentTogetherLeaveWhatSendingEachLeaves) {
    board.set_node(2, on_line(2, STATUS_IN_USE));
    board.set_node(3, on_line(2, STATUS_QUIET));
    start();
    // The empty notice in the middle adds no bytes and must not end the run: the third notice
    // still lands right behind the first.
    const char* notices[] = {NOTICE, "", "second\r\n"};
    EXPECT_TRUE(send_user_messages(2, notices, 3));
    EXPECT_EQ(read_file(board.user_mailbox(2)), std::string(NOTICE) + "second\r\n");
    EXPECT_TRUE(has(board.node(2), FLAG_USER_MSG_WAITING));
    EXPECT_TRUE(has(board.node(3), FLAG_USER_MSG_WAITING));
    EXPECT_EQ(line.output(), "");

    // A mailbox that cannot be opened: each notice tries and says so, as one send each would.
    std::filesystem::remove_all(board.data_dir() + "MSGS");
    const char* lost[] = {"lost", "lost too"};
    EXPECT_FALSE(send_user_messages(2, lost, 2));
    std::string said =
        "\aError opening/creating " + dos_user_mailbox("0002.MSG") + " for creat/append access\r\n";
    // The report appears twice, so the first failure does not stop the second attempt. The line
    // puts a CR before every LF, so the CR LF in the report leaves as CR CR LF; wire() builds that
    // same form.
    EXPECT_EQ(line.output(), wire(said + said));
}

TEST_F(MailboxTest, UserNotOnLineGetsTheTextAndNoRecordChanges) {
    // Node 2 is offline and belongs to user 2, so user 3 is found on no node. The text is still
    // kept for a later call, and the whole node file is compared to prove that no record was
    // touched.
    board.set_node(2, on_line(2, STATUS_OFFLINE));
    start();
    std::string before = node_file();
    (void)send_user_message(3, "");
    (void)send_user_message(3, "for later");
    EXPECT_EQ(read_file(board.user_mailbox(3)), "for later");
    EXPECT_EQ(node_file(), before);
}

TEST_F(MailboxTest, NodeMessageMarksOnlyANodeWithAUserOnLine) {
    board.set_node(2, on_line(2, STATUS_IN_USE));
    board.set_node(3, on_line(3, STATUS_QUIET));
    // A node in the new-user state does not count as having a user on line: its mailbox gets the
    // text, but its flag stays off.
    board.set_node(4, on_line(1, STATUS_NEW_USER));
    start();
    for (uint8_t n : {2, 3, 4})
        (void)send_node_message(n, "ping\r\n");
    for (int n : {2, 3, 4})
        EXPECT_EQ(read_file(board.node_mailbox(n)), "ping\r\n") << n;
    EXPECT_TRUE(has(board.node(2), FLAG_NODE_MSG_WAITING));
    EXPECT_TRUE(has(board.node(3), FLAG_NODE_MSG_WAITING));
    EXPECT_FALSE(has(board.node(4), FLAG_NODE_MSG_WAITING));
    EXPECT_FALSE(has(board.node(2), FLAG_USER_MSG_WAITING));
}

TEST_F(MailboxTest, MailboxNamesCarryAtLeastFourOrThreeDigits) {
    // Node 12 needs a board larger than the fixture's four nodes. The context is set up by hand
    // because start() would load the fixture's own board.
    FixtureBoard big(12);
    setup_door_context(big, caller);
    (void)send_user_message(12345, "a");
    (void)send_user_message(7, "b");
    (void)send_node_message(12, "c");
    (void)send_node_message(3, "d");
    std::string msgs = big.data_dir() + "MSGS/";
    // The width is a minimum and not a cut: 12345 keeps its five digits, while 7 is padded to 0007
    // and node 3 to N003.
    EXPECT_EQ(read_file(msgs + "12345.MSG"), "a");
    EXPECT_EQ(read_file(msgs + "0007.MSG"), "b");
    EXPECT_EQ(read_file(msgs + "N012.MSG"), "c");
    EXPECT_EQ(read_file(msgs + "N003.MSG"), "d");
    EXPECT_EQ(line.output(), "");
}

TEST_F(MailboxTest, MailboxThatCannotBeOpenedIsReportedAndNothingIsMarked) {
    board.set_node(2, on_line(2));
    start();
    std::filesystem::remove_all(board.data_dir() + "MSGS");
    (void)send_user_message(2, "lost");
    EXPECT_EQ(line.output(), wire("\aError opening/creating " + dos_user_mailbox("0002.MSG") +
                                  " for creat/append access\r\n"));
    (void)send_node_message(2, "lost");
    // A node mailbox has its own wording and no bell. The text of the user send is absent here
    // because output() hands over only what came since the last call.
    EXPECT_EQ(line.output(),
              wire("Couldn't open " + dos_user_mailbox("N002.MSG") + " for append\r\n"));
    // The mark comes after the append, so a send that fails leaves the flags alone. Otherwise node
    // 2 would be told of a message that does not exist.
    EXPECT_EQ(board.node(2).flags, 0);
}

// Why a message did not go: the door reads it from the send's result and last_error.
TEST_F(MailboxTest, AMailboxThatCannotBeWrittenLeavesItsReason) {
    board.set_node(2, on_line(2));
    start();
    std::string box = dos_user_mailbox("0002.MSG");
    std::filesystem::remove_all(board.data_dir() + "MSGS");
    EXPECT_FALSE(send_user_message(2, "lost"));
    EXPECT_EQ(last_error().code, ERROR_MISSING);
    EXPECT_EQ(std::string(last_error().message), "cannot open " + box + ": missing");

    // The file opens and refuses the bytes: past the size this process may write.
    std::filesystem::create_directory(board.data_dir() + "MSGS");
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Writing past the size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write returns an error that the send can report.
    void (*old)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = before;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without special rights.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    // The result is kept in a plain bool so that the limit and the signal handler are restored
    // before any check runs; a failing check may itself have to write to a file.
    bool sent = send_user_message(2, "lost").ok();
    setrlimit(RLIMIT_FSIZE, &before);
    signal(SIGXFSZ, old);
    EXPECT_FALSE(sent);
    EXPECT_EQ(last_error().code, ERROR_WRITE_FAILED);
    // The 4 bytes are the length of "lost", and the ending is the system's text for EFBIG.
    EXPECT_EQ(std::string(last_error().message),
              "cannot write 4 bytes to " + box + ": File too large");
    EXPECT_EQ(board.node(2).flags, 0);
    line.output();
    EXPECT_TRUE(send_user_message(2, "kept"));
    // Only "kept" is in the file, so the refused send left no part of its text behind.
    EXPECT_EQ(read_file(board.data_dir() + "MSGS/0002.MSG"), "kept");
}

TEST_F(MailboxTest, ShowUserMessagesEmptiesTheMailboxThenClearsTheOwnMark) {
    struct Case {
        uint8_t action;
        const char* lead; // a line feed first at the two menus only
    };
    for (Case c : {Case{ACTION_AT_MAIN_MENU, "\n"}, Case{ACTION_AT_TRANSFER_MENU, "\n"},
                   Case{ACTION_READING_MAIL, ""}, Case{ACTION_EXTERNAL_PROGRAM, ""}}) {
        // The paging flag is set beside the message flag to show that only the message bit is
        // cleared and the rest of the word survives.
        board.set_node(
            1, on_line(1, STATUS_IN_USE, FLAG_USER_MSG_WAITING | FLAG_PAGING_OFF, c.action));
        write_file(board.user_mailbox(1), "\1h\1cA gift\1n\r\nSecond line\r\n");
        start();
        (void)show_user_messages(1);
        // The attribute codes leave nothing on the line, as the fixture's caller has terminal 'N'.
        // The lead goes through wire() too, so at the menus the output begins with CR LF.
        EXPECT_EQ(line.output(), wire(std::string(c.lead) + "A gift\r\nSecond line\r\n"))
            << int(c.action);
        EXPECT_TRUE(file_present(board.user_mailbox(1))) << "emptied, not removed";
        EXPECT_EQ(read_file(board.user_mailbox(1)), "");
        EXPECT_EQ(board.node(1).flags, FLAG_PAGING_OFF);
    }
}

// The mailbox is chosen by the user number passed in, but the flag cleared is that of the node the
// door runs on. Showing user 2's mail on node 1 therefore leaves node 2 marked.
TEST_F(MailboxTest, ShowUserMessagesClearsTheOwnNodesMarkWhateverUserIsShown) {
    board.set_node(1, on_line(1, STATUS_IN_USE, FLAG_USER_MSG_WAITING, ACTION_READING_MAIL));
    board.set_node(2, on_line(2, STATUS_IN_USE, FLAG_USER_MSG_WAITING));
    write_file(board.user_mailbox(2), "for Bob");
    start();
    (void)show_user_messages(2);
    EXPECT_EQ(line.output(), "for Bob");
    EXPECT_FALSE(has(board.node(1), FLAG_USER_MSG_WAITING));
    EXPECT_TRUE(has(board.node(2), FLAG_USER_MSG_WAITING));
}

TEST_F(MailboxTest, MissingOrEmptyMailboxShowsNothing) {
    for (bool empty_file : {false, true}) {
        // Both files are removed first, so the first round runs with no mailbox at all and the
        // second with empty ones. Removing a file that is not there is no error.
        std::filesystem::remove(board.user_mailbox(1));
        std::filesystem::remove(board.node_mailbox(1));
        if (empty_file) {
            write_file(board.user_mailbox(1), "");
            write_file(board.node_mailbox(1), "");
        }
        board.set_node(1, on_line(1, STATUS_IN_USE, FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING));
        start();
        (void)show_user_messages(1);
        (void)show_node_messages();
        EXPECT_EQ(line.output(), "") << empty_file;
        // The user mark is left as found, the node mark was cleared before looking.
        EXPECT_EQ(board.node(1).flags, FLAG_USER_MSG_WAITING) << empty_file;
        // Looking neither creates a missing mailbox nor removes an empty one.
        EXPECT_EQ(file_present(board.user_mailbox(1)), empty_file);
    }
}

TEST_F(MailboxTest, ShowNodeMessagesClearsItsMarkFirstAndPutsNoLineFeed) {
    // 0x1000 is a bit the kit does not interpret, so it must come through the clearing unchanged.
    // The action defaults to the main menu, where a user message would get a leading line feed and
    // a node message gets none.
    board.set_node(1, on_line(1, STATUS_IN_USE, FLAG_NODE_MSG_WAITING | 0x1000));
    write_file(board.node_mailbox(1), "\aNode  2: Bob sent you a message:\r\nhi\r\n");
    start();
    (void)show_node_messages();
    EXPECT_EQ(line.output(), wire("\aNode  2: Bob sent you a message:\r\nhi\r\n"));
    EXPECT_EQ(read_file(board.node_mailbox(1)), "");
    EXPECT_EQ(board.node(1).flags, 0x1000);

    // Unmarked, with a message waiting: shown all the same, and the record stays unmarked.
    write_file(board.node_mailbox(1), "late");
    (void)show_node_messages();
    EXPECT_EQ(line.output(), "late");
    EXPECT_EQ(board.node(1).flags, 0x1000);
}

// A mailbox longer than the reader takes at once is shown up to the last line end within the
// limit, with its true size (no 16-bit cut); the rest moves to the front for the next look and
// its mark stays set, so nothing is lost and the mailbox drains.
TEST_F(MailboxTest, MailboxPastTheLimitIsShownInPartsWithItsTrueSize) {
    board.set_node(1, on_line(1, STATUS_IN_USE, FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING));
    start();
    // Few long lines, so that no paging pause comes between them.
    std::string long_line = std::string(9998, 'x') + "\r\n";
    std::string big;
    for (int i = 0; i < 10; i++)
        big += long_line;
    // One look takes at most 32767 bytes. Lines of 10000 bytes fit three times, so 30000 are shown
    // and 70000 stay.
    size_t first = 3 * long_line.size(); // the whole lines within the limit
    write_file(board.user_mailbox(1), big);
    (void)show_user_messages(1);
    // The size of 100000 does not fit in 16 bits; a cut count would read 34464.
    EXPECT_EQ(line.output(), wire("\a" + dos_user_mailbox("0001.MSG") +
                                  " holds 100000 bytes, "
                                  "more than is shown at once: 30000 now, the rest next time\r\n") +
                                 wire("\n" + big.substr(0, first)));
    EXPECT_EQ(read_file(board.user_mailbox(1)), big.substr(first));
    EXPECT_NE(board.node(1).flags & FLAG_USER_MSG_WAITING, 0) << "the rest keeps its mark";
    // Three more looks drain the rest: 70000 leaves 40000, then 10000, then nothing.
    for (int look = 0; look < 3; look++)
        (void)show_user_messages(1);
    line.output();
    EXPECT_EQ(read_file(board.user_mailbox(1)), "");

    // One long line: cut at the limit, never inside an attribute code.
    std::string node_box = std::string(32766, 'n') + "\1" + "hy";
    write_file(board.node_mailbox(1), node_box);
    (void)show_node_messages();
    // The text has 32766 letters, then \1, h and y: 32769 bytes. A cut at 32767 would fall between
    // \1 and h, so it moves back one byte and the code stays whole for the next look.
    EXPECT_EQ(line.output(), wire(dos_user_mailbox("N001.MSG") +
                                  " holds 32769 bytes, more than is shown at once: 32766 now, the "
                                  "rest next time\r\n") +
                                 std::string(32766, 'n'));
    EXPECT_EQ(read_file(board.node_mailbox(1)), "\1hy");
    // The node mark is cleared before the mailbox is read, so a remainder needs it set anew, or
    // sync_node would pass over the rest.
    EXPECT_NE(board.node(1).flags & FLAG_NODE_MSG_WAITING, 0) << "the mark is raised again";
}

TEST_F(MailboxTest, MailboxJustBelowTheLimitIsShown) {
    board.set_node(1, on_line(1, STATUS_IN_USE, 0, ACTION_READING_MAIL));
    start();
    // 32767 bytes is the largest mailbox shown whole: no size report, no remainder, and no line
    // end needed.
    std::string text(32767, 'z');
    write_file(board.user_mailbox(1), text);
    (void)show_user_messages(1);
    EXPECT_EQ(line.output(), text);
    EXPECT_EQ(read_file(board.user_mailbox(1)), "");
}

TEST_F(MailboxTest, SyncNodeShowsUserThenNodeMessagesThenEndsOnInterrupt) {
    NodeRecord own =
        on_line(1, STATUS_IN_USE, FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING | FLAG_INTERRUPT,
                ACTION_READING_MAIL);
    own.extra = 0xCAFEF00D;
    board.set_node(1, own);
    board.set_node(2, on_line(2, STATUS_IN_USE, FLAG_NODE_MSG_WAITING));
    write_file(board.user_mailbox(1), "user mail|");
    write_file(board.node_mailbox(1), "node mail|");
    start();
    // The snapshot is taken after start(), so only what sync_node itself writes can show up as a
    // difference.
    std::string before = node_file();
    line.output();

    // The interrupt does not cut the messages short: both mailboxes are shown and emptied before
    // the session ends. The interrupt flag itself stays set in the record.
    EXPECT_EQ(sync_node(), ERROR_INTERRUPTED);
    EXPECT_TRUE(session_over());
    EXPECT_EQ(session_end_code(), 0);
    EXPECT_EQ(line.output(), "user mail|node mail|");
    EXPECT_EQ(read_file(board.user_mailbox(1)), "");
    EXPECT_EQ(read_file(board.node_mailbox(1)), "");
    std::string after = node_file();
    NodeRecord left = board.node(1);
    EXPECT_EQ(left.flags, FLAG_INTERRUPT);
    // In the 15-byte record the flags are bytes 7 and 8. The compare from byte 9 on also covers
    // the other nodes, so node 2's own message mark must survive.
    EXPECT_EQ(after.substr(0, 7), before.substr(0, 7));
    EXPECT_EQ(after.substr(9), before.substr(9)) << "only node 1's flags changed";
}

// sync_node goes by the flags alone: a mailbox with text but no mark is neither shown nor emptied.
// This differs from show_node_messages, which looks whether marked or not.
TEST_F(MailboxTest, SyncNodeWithoutMarksShowsNothingAndReturns) {
    board.set_node(1, on_line(1));
    write_file(board.user_mailbox(1), "unmarked");
    start();
    (void)sync_node();
    EXPECT_EQ(line.output(), "");
    EXPECT_EQ(read_file(board.user_mailbox(1)), "unmarked");
}

// 400 node messages to a node that does not read them: its mailbox stops at what its reader
// shows at once, every message in it is whole, the sender is told, and once the node has read
// them it takes messages again.
TEST_F(MailboxTest, ANodeMailboxIsNotFloodedPastWhatItsReaderShows) {
    board.set_node(2, on_line(2, STATUS_IN_USE));
    start();
    // The digit 4 is joined on separately because "\14" in one literal would be read as a single
    // octal escape and not as \1 followed by 4.
    std::string message =
        "\a\1_\1w\1hNode  1: \1gAlice Smith\1n\1g sent you a message:\r\n\1w\1h\1" +
        std::string("4") + std::string(70, 'm') + "\1n\r\n";
    for (int i = 0; i < 400; i++)
        (void)send_node_message(2, message.c_str());
    std::string box = read_file(board.node_mailbox(2));
    // A message is 135 bytes, so 242 of them fit in 32767 and make 32670. The 97 bytes left over
    // cannot hold another, and a message is refused whole, never cut.
    size_t whole = 32767 / message.size();
    EXPECT_EQ(box.size(), whole * message.size());
    std::string expected;
    for (size_t i = 0; i < whole; i++)
        expected += message;
    EXPECT_EQ(box, expected);
    std::string out = line.output();
    std::string full = wire("Node 2's messages are full (" + std::to_string(box.size()) +
                            " bytes wait unread); try again later\r\n");
    EXPECT_EQ(out.find(full), 0u) << out.substr(0, 200);
    // The 158 refused sends each give one report of the same length, and the accepted ones print
    // nothing.
    EXPECT_EQ(out.size(), (400 - whole) * full.size());
    EXPECT_EQ(last_error().code, ERROR_FULL);

    // Node 2 reads them all at once and empties its mailbox; the next message goes in.
    caller.node_number = 2;
    caller.user_number = 2;
    start();
    line.keys(std::string(100, ' ')); // for the paging pauses
    (void)show_node_messages();
    EXPECT_EQ(read_file(board.node_mailbox(2)), "");
    std::string shown = line.output();
    size_t bodies = 0;
    // Each step moves on by the 70 letters just found, so a body is counted once.
    for (size_t at = 0; (at = shown.find(std::string(70, 'm'), at)) != std::string::npos; at += 70)
        bodies++;
    EXPECT_EQ(bodies, whole) << "every message shown";
    caller.node_number = 1;
    caller.user_number = 1;
    start();
    (void)send_node_message(2, message.c_str());
    EXPECT_EQ(read_file(board.node_mailbox(2)), message);
}
