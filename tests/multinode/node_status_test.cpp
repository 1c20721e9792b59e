// The node status line and the list of active nodes, as plain and sysop viewers see them.
#include <vector>

#include "multinode_fixture.h"
#include "screen.h"

// Starts the door as a caller of a chosen access level and captures a single status line, so each
// test can compare the whole text that one viewer gets for one record.
class NodeStatusTest : public MultinodeTest {
  protected:
    // The level goes into the caller before start() runs. A test may call this again to look at
    // the same record through another viewer's eyes.
    void start_as(int access) {
        caller.access = access;
        start();
    }
    std::string status_line(uint8_t node, const NodeRecord& rec) {
        // Throws away what the line has collected so far, so the return value holds nothing but
        // this status line.
        line.output();
        line_count = 0; // long tables never reach the paging pause
        print_node_status(node, rec);
        return line.output();
    }
};

namespace {

// The tests rely on 50 falling below the sysop level and 90 reaching it; the exact boundary is not
// tested here.
constexpr int PLAIN = 50;
constexpr int SYSOP = 90;

} // namespace

TEST_F(NodeStatusTest, UserAtMainMenuAtARate) {
    start_as(PLAIN);
    // The node number is padded to two columns, hence two spaces before 3 and one before 12. The
    // fifth argument of on_line is the rate: left out it gives 2400bps, and 0 gives "locally".
    EXPECT_EQ(status_line(3, on_line(2)), wire("Node  3: Bob Jones at main menu at 2400bps\n"));
    EXPECT_EQ(status_line(12, on_line(3, STATUS_IN_USE, 0, ACTION_AT_MAIN_MENU, 0)),
              wire("Node 12: Carol White at main menu locally\n"));
}

TEST_F(NodeStatusTest, LineColours) {
    caller.term = 'Y';
    start_as(SYSOP);
    NodeRecord rec = on_line(2);
    rec.error_count = 3;
    // Emptied first so that the status line lands on row 0 of the rendered screen.
    line.output();
    print_node_status(3, rec);
    Screen s = render_screen(line.output());
    ASSERT_EQ(s.row(0), "Node  3: Bob Jones at main menu at 2400bps 3 errors");
    // Checks one cell against the attribute split into its parts: 15 is 7 plus 8 for bold, 10 is 2
    // plus 8, and 140 is 128 for blink plus 8 plus 4. The columns are the edges of each coloured
    // part: the name fills 9 to 17, and the error text runs from the space at 42 to the last
    // letter at 50.
    auto is = [&](int col, int fg, bool bold, bool blink) {
        Cell c = s.cell(0, col);
        EXPECT_EQ(c.fg, fg) << col;
        EXPECT_EQ(c.bold, bold) << col;
        EXPECT_EQ(c.blink, blink) << col;
    };
    is(0, 7, true, false);   // "Node  3: " in 15
    is(9, 2, true, false);   // the name in 10
    is(18, 2, false, false); // the rest in 2
    is(30, 2, false, false);
    is(42, 4, true, true); // " 3 errors" in 140
    is(50, 4, true, true);
}

TEST_F(NodeStatusTest, NewUserLocallyAndAtARate) {
    start_as(PLAIN);
    // "Locally" has a capital here, unlike the "locally" of a named user, and no name is printed.
    EXPECT_EQ(status_line(2, on_line(0, STATUS_NEW_USER, 0, 0, 0)),
              wire("Node  2: New user applying for access Locally\n"));
    EXPECT_EQ(status_line(2, on_line(0, STATUS_NEW_USER, 0, 0, 9600)),
              wire("Node  2: New user applying for access at 9600bps\n"));
}

TEST_F(NodeStatusTest, StatusesWithoutAUser) {
    start_as(PLAIN);
    struct Case {
        uint8_t status;
        uint16_t detail;
        const char* text;
    };
    // Only the wait for another node's event uses the detail, as that node's number. Statuses 10
    // and 255 have no text, so the line ends right after the prefix.
    const std::vector<Case> cases = {
        {STATUS_WAITING_FOR_CALL, 0, "Waiting for call"},
        {STATUS_AT_LOGON, 0, "At logon prompt"},
        {STATUS_OFFLINE, 0, "Offline"},
        {STATUS_NETWORKING, 0, "Networking"},
        {STATUS_WAITING_FOR_NODES, 0, "Waiting for all nodes to become inactive"},
        {STATUS_EVENT_RUNNING, 0, "Running external event"},
        {STATUS_EVENT_AWAIT_NODE, 4, "Waiting for node 4 to finish external event"},
        {10, 0, ""},
        {255, 0, ""},
    };
    for (const Case& c : cases) {
        // The record carries user 2 throughout, yet no name is expected: the status decides
        // whether a user is shown.
        NodeRecord rec = on_line(2, c.status);
        rec.detail = c.detail;
        EXPECT_EQ(status_line(2, rec), wire(std::string("Node  2: ") + c.text + "\n"))
            << int(c.status);
    }
}

TEST_F(NodeStatusTest, EveryActionText) {
    start_as(PLAIN);
    // Static storage keeps the pointers handed to door.legacy valid after the test body returns.
    static char chess[] = "Chess", empty[] = "", trivia[] = "Trivia";
    static char* names[] = {chess, empty, trivia};
    door.legacy.external_names = names;
    door.legacy.external_count = 3;
    struct Case {
        uint8_t action;
        uint16_t detail;
        const char* text;
    };
    // For an external program the detail counts from 1: 1 is names[0], 3 is names[2], and 0 means
    // the menu. For multinode chat the channel number is shown without the high bits, and bit 8 or
    // bit 12 adds the star: 0x0105 gives 5*, 0x1007 gives 7*. An action without a text, such as
    // 25, prints its bare number.
    const std::vector<Case> cases = {
        {ACTION_AT_MAIN_MENU, 0, "at main menu"},
        {ACTION_READING_MESSAGES, 0, "reading messages"},
        {ACTION_READING_MAIL, 0, "reading mail"},
        {ACTION_SENDING_MAIL, 0, "sending mail"},
        {ACTION_READING_TEXT_FILES, 0, "reading text files"},
        {ACTION_READING_SENT_MAIL, 0, "reading sent mail"},
        {ACTION_POSTING_MESSAGE, 0, "posting message"},
        {ACTION_POSTING_AUTO_MESSAGE, 0, "posting auto-message"},
        {ACTION_EXTERNAL_PROGRAM, 0, "at external program menu"},
        {ACTION_EXTERNAL_PROGRAM, 1, "running Chess"},
        {ACTION_EXTERNAL_PROGRAM, 3, "running Trivia"},
        {ACTION_EXTERNAL_PROGRAM, 2, "running external program"}, // an empty entry
        {ACTION_EXTERNAL_PROGRAM, 4, "running external program"}, // past the list
        {ACTION_EXTERNAL_PROGRAM, 0xFFFF, "running external program"},
        {ACTION_CHANGING_DEFAULTS, 0, "changing defaults"},
        {ACTION_AT_TRANSFER_MENU, 0, "at transfer menu"},
        {ACTION_UPLOADING, 0, "uploading"},
        {ACTION_BIDIRECTIONAL_TRANSFER, 0, "transferring bidirectional"},
        {ACTION_LISTING_FILES, 0, "listing files"},
        {ACTION_LOGGING_ON, 0, "logging on"},
        {ACTION_LOCAL_CHAT, 0, "in local chat with The Sysop"},
        {ACTION_MULTINODE_CHAT, 0, "in multinode global chat channel"},
        {ACTION_MULTINODE_CHAT, 5, "in multinode chat channel 5"},
        {ACTION_MULTINODE_CHAT, 0x0105, "in multinode chat channel 5*"},
        {ACTION_MULTINODE_CHAT, 0x1007, "in multinode chat channel 7*"},
        {ACTION_MULTINODE_CHAT, 0x2007, "in multinode chat channel 7"}, // bit 13 is no star
        {ACTION_GURU_CHAT, 0, "chatting with The Guru"},
        {ACTION_CHAT_SECTION, 0, "in chat section"},
        {ACTION_SYSOP_ACTIVITIES, 0, "performing sysop activities"},
        {ACTION_QWK_TRANSFER, 0, "transferring QWK packet"},
        {ACTION_PRIVATE_CHAT, 3, "in private chat with node 3"},
        {ACTION_PAGING_NODE, 4, "paging node 4 for private chat"},
        {ACTION_RETRIEVING_FROM_DEVICE, 2, "retrieving from device #2"},
        {25, 0, "25"},
        {200, 0, "200"},
    };
    for (const Case& c : cases) {
        NodeRecord rec = on_line(2, STATUS_IN_USE, 0, c.action);
        rec.detail = c.detail;
        EXPECT_EQ(status_line(2, rec),
                  wire(std::string("Node  2: Bob Jones ") + c.text + " at 2400bps\n"))
            << int(c.action) << " " << c.detail;
    }
}

TEST_F(NodeStatusTest, DownloadShowsItsExpectedEnd) {
    start_as(PLAIN);
    struct Case {
        uint16_t detail;
        const char* eta;
    };
    // The detail is in minutes after midnight: 545 is 9 * 60 + 5, so 09:05 am, and 810 is 13 * 60
    // + 30, so 01:30 pm. Hours 0 and 12 both print as 12, which 0 and 750 check.
    for (Case c : {Case{0, "12:00 am"}, Case{545, "09:05 am"}, Case{719, "11:59 am"},
                   Case{750, "12:30 pm"}, Case{810, "01:30 pm"}, Case{1439, "11:59 pm"}}) {
        NodeRecord rec = on_line(2, STATUS_IN_USE, 0, ACTION_DOWNLOADING, 0);
        rec.detail = c.detail;
        EXPECT_EQ(status_line(2, rec),
                  wire(std::string("Node  2: Bob Jones downloading locally ETA ") + c.eta + "\n"))
            << c.detail;
    }
}

TEST_F(NodeStatusTest, QuietNodeForPlainViewerAndSysop) {
    // A quiet user looks like an idle node to a plain viewer, but the message letter still shows.
    // The sysop gets the real line, with Q in brackets.
    NodeRecord rec = on_line(2, STATUS_QUIET, FLAG_USER_MSG_WAITING);
    start_as(PLAIN);
    EXPECT_EQ(status_line(2, rec), wire("Node  2: Waiting for call (M)\n"));
    start_as(SYSOP);
    EXPECT_EQ(status_line(2, rec), wire("Node  2: Bob Jones at main menu at 2400bps (M) [Q]\n"));
}

TEST_F(NodeStatusTest, AnonymousUserForPlainViewerAndSysop) {
    // Unlike a quiet user, an anonymous one stays visible to a plain viewer, with just the name
    // replaced.
    NodeRecord rec = on_line(2, STATUS_IN_USE, FLAG_ANONYMOUS);
    start_as(PLAIN);
    EXPECT_EQ(status_line(2, rec), wire("Node  2: UNKNOWN USER at main menu at 2400bps\n"));
    start_as(SYSOP);
    EXPECT_EQ(status_line(2, rec), wire("Node  2: Bob Jones at main menu at 2400bps [A]\n"));
}

TEST_F(NodeStatusTest, FlagLettersInTheirOrder) {
    struct Case {
        uint16_t flags;
        uint8_t status;
        const char* plain;
        const char* sysop;
    };
    // Letters in round brackets are for every viewer, those in square brackets for sysops. The two
    // message flags share one M, so the five bits of 0x083A give four letters. Q comes from the
    // status and not from a flag, and takes its place between U and E. Together 0x083A, 0x03C5 and
    // 0xF400 cover all sixteen bits.
    const std::vector<Case> cases = {
        {0x083A, STATUS_IN_USE, " (ALMP)", " (ALMP)"},
        {FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING, STATUS_IN_USE, " (M)", " (M)"},
        {FLAG_NODE_MSG_WAITING, STATUS_IN_USE, " (M)", " (M)"},
        {0x03C5, STATUS_IN_USE, nullptr, " [AIRUED]"}, // anonymous: a plain viewer sees no name
        {0x03C4, STATUS_IN_USE, "", " [IRUED]"},
        {0x03C5, STATUS_QUIET, nullptr, " [AIRUQED]"},
        {FLAG_MARK_U | FLAG_PAGING_OFF, STATUS_IN_USE, " (P)", " (P) [U]"},
        {0xF400, STATUS_IN_USE, "", ""}, // bits without a letter
    };
    for (bool sysop : {false, true}) {
        start_as(sysop ? SYSOP : PLAIN);
        for (const Case& c : cases) {
            const char* letters = sysop ? c.sysop : c.plain;
            // A null text skips the case for that viewer, since the expected line below begins
            // with Bob Jones, whom a plain viewer does not see when he is anonymous or quiet.
            if (!letters) continue;
            EXPECT_EQ(
                status_line(2, on_line(2, c.status, c.flags)),
                wire(std::string("Node  2: Bob Jones at main menu at 2400bps") + letters + "\n"))
                << sysop << " " << std::hex << c.flags;
        }
    }
}

TEST_F(NodeStatusTest, ErrorCountForSysopsOnly) {
    NodeRecord rec = on_line(0, STATUS_OFFLINE);
    // One and three tell the singular from the plural.
    for (int errors : {1, 3}) {
        rec.error_count = static_cast<uint8_t>(errors);
        start_as(PLAIN);
        EXPECT_EQ(status_line(2, rec), wire("Node  2: Offline\n"));
        start_as(SYSOP);
        EXPECT_EQ(status_line(2, rec),
                  wire(errors == 1 ? "Node  2: Offline 1 error\n" : "Node  2: Offline 3 errors\n"));
    }
}

TEST_F(NodeStatusTest, StatusWithoutANameKeepsLettersAndErrors) {
    // Status 12 has no text, so two spaces meet in the expected line: the one that ends the prefix
    // and the one that leads " (M)".
    NodeRecord rec = on_line(2, 12, FLAG_NODE_MSG_WAITING | FLAG_INTERRUPT);
    rec.error_count = 2;
    start_as(SYSOP);
    EXPECT_EQ(status_line(2, rec), wire("Node  2:  (M) [I] 2 errors\n"));
}

TEST_F(NodeStatusTest, AccessLevelIsComparedSigned) {
    NodeRecord rec = on_line(2, STATUS_QUIET, FLAG_ANONYMOUS);
    start_as(200); // -56 as a signed 8-bit level: no sysop
    EXPECT_EQ(status_line(2, rec), wire("Node  2: Waiting for call\n"));
    // 127 is the highest signed 8-bit level. The record is both quiet and anonymous: for the plain
    // viewer above quiet wins, as the line reads as an idle node and not as UNKNOWN USER.
    start_as(127);
    EXPECT_EQ(status_line(2, rec), wire("Node  2: Bob Jones at main menu at 2400bps [AQ]\n"));
}

TEST_F(NodeStatusTest, ListWithOnlyTheOwnNodeInUse) {
    // Node 1 is the door's own. The argument of list_active_nodes chooses whether its line is
    // printed, but it is never counted, so both calls return 0 and still say that no other node is
    // active.
    board.set_node(1, on_line(1));
    board.set_node(2, on_line(2, STATUS_QUIET));
    start_as(PLAIN);
    line.output();
    EXPECT_EQ(list_active_nodes(false), 0);
    EXPECT_EQ(line.output(), wire("\nNo other active nodes.\r\n"));
    EXPECT_EQ(list_active_nodes(true), 0);
    EXPECT_EQ(line.output(), wire("\nNode  1: Alice Smith at main menu at 2400bps\n"
                                  "No other active nodes.\r\n"));
    EXPECT_EQ(last_node_messaged, 0);
}

TEST_F(NodeStatusTest, ListShowsWhatTheViewerMaySeeAndSetsTheDefault) {
    board.set_node(1, on_line(1, STATUS_OFFLINE)); // the own node is shown whatever its status
    board.set_node(2, on_line(2, STATUS_QUIET));
    board.set_node(3, on_line(3, STATUS_IN_USE, 0, ACTION_READING_MAIL));
    // A new user who is still applying is left out of the list for both viewers.
    board.set_node(4, on_line(2, STATUS_NEW_USER, 0, 0, 0));

    start_as(PLAIN);
    EXPECT_EQ(list_active_nodes(true), 1);
    EXPECT_EQ(line.output(),
              wire("\nNode  1: Offline\nNode  3: Carol White reading mail at 2400bps\n"));
    EXPECT_EQ(last_node_messaged, 3);

    start_as(SYSOP);
    EXPECT_EQ(list_active_nodes(false), 2);
    EXPECT_EQ(line.output(), wire("\nNode  2: Bob Jones at main menu at 2400bps [Q]\n"
                                  "Node  3: Carol White reading mail at 2400bps\n"));
    // The default becomes the first node listed. A default already set would be kept, so getting 2
    // here also shows that the second start_as did not carry over the 3 from the plain viewer.
    EXPECT_EQ(last_node_messaged, 2);

    last_node_messaged = 4; // a default already set is kept
    EXPECT_EQ(list_active_nodes(false), 2);
    EXPECT_EQ(last_node_messaged, 4);
}

TEST_F(NodeStatusTest, ListSkipsANodeWhoseRecordCannotBeRead) {
    board.set_node(2, on_line(2));
    start_as(PLAIN);
    // Node 5 is now within the total but has no record. The failed read prints its error after
    // node 2's line, adds nothing to the count and does not undo what was listed.
    door.node_total = 5; // the file holds records for 4 nodes
    line.output();
    EXPECT_EQ(list_active_nodes(false), 1);
    EXPECT_EQ(line.output(), wire("\nNode  2: Bob Jones at main menu at 2400bps\n"
                                  "\aError unlocking and reading NODE.DAB\r\n"));
}
