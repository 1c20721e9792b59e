// The node message dialogue, driven by keys on the caller's line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "multinode_fixture.h"

namespace {

// Plays keys into the node message dialogue and checks what the caller saw, which mailboxes were
// filled, which nodes were marked and which node became the next default. SetUp() puts users on
// nodes 1 to 3 and leaves node 4 waiting for a call; a test adjusts those records, picks an access
// level through start_as() and then runs dialog() with a full key script. A script that is too
// short would end the door by its idle limit, so an exit handler turns that into a failure. The
// stored text is compared byte for byte, attribute codes included.
constexpr int PLAIN = 50;
// A caller at this level passes the not-in-use and paging-off refusals that stop one at PLAIN.
constexpr int SYSOP = 90;

// The exact bytes one message leaves in a mailbox. The node number is fixed at 1 because the
// caller sits there in these tests; the sender's name is a parameter because an anonymous one is
// replaced.
std::string to_one(const char* sender, const char* text) {
    return std::string("\a\1_\1w\1hNode  1: \1g") + sender +
           "\1n\1g sent you a message:\r\n\1w\1h\001" + "4" + text + "\1n\r\n";
}

std::string to_all(const char* sender, const char* text) {
    return std::string("\a\1_\1w\1hNode  1: \1g") + sender +
           "\1n\1g sent all nodes a message:\r\n\1w\1h\001" + "4" + text + "\1n\r\n";
}

// A dialogue that wants more keys than a test gave it ends the door at the short idle limit;
// that must fail the test rather than end the program quietly with code 0.
bool in_dialog = false;

// Runs at process exit and acts only if the dialogue had not returned. It uses _exit() because
// calling exit() again from an exit handler is undefined, and the code 3 replaces the 0 that would
// look like success.
void ended_inside_dialog() {
    if (!in_dialog) return;
    std::fputs("the door ended inside the dialogue\n", stderr);
    _exit(3);
}

} // namespace

class NodeMessageTest : public MultinodeTest {
  protected:
    void SetUp() override {
        // SetUp() runs for each test, but a static local is initialised once, so the handler is
        // registered a single time per process.
        static bool registered = std::atexit(ended_inside_dialog) == 0;
        ASSERT_TRUE(registered);
        board.set_node(1, on_line(1));
        board.set_node(2, on_line(2));
        board.set_node(3, on_line(3, STATUS_IN_USE, 0, ACTION_READING_MAIL));
        board.set_node(4, on_line(0, STATUS_WAITING_FOR_CALL));
    }
    void start_as(int access) {
        caller.access = access;
        start();
        // Set after start(), which loads the door context; the short limits make a script that
        // runs out of keys end within seconds.
        door.idle_warn_secs = 2;
        door.idle_timeout_secs = 3;
    }
    // Runs the dialogue on these keys and returns what the caller saw.
    std::string dialog(std::string_view keys) {
        // Discards earlier output so that the returned text belongs to this dialogue alone.
        line.output();
        line.keys(keys);
        in_dialog = true;
        node_message_dialog();
        in_dialog = false;
        return line.output();
    }
    std::string mailbox(int node) const { return read_file(board.node_mailbox(node)); }
    bool marked(int node) const { return (board.node(node).flags & FLAG_NODE_MSG_WAITING) != 0; }
};

// Enter alone accepts the default in brackets. With no node messaged before, that is the first one
// listed, which is node 2 because the caller's own node is passed over.
TEST_F(NodeMessageTest, EnterSendsToTheFirstListedNode) {
    start_as(PLAIN);
    std::string seen = dialog("\rHello Bob\r");
    EXPECT_NE(seen.find("Node  2: Bob Jones at main menu at 2400bps"), std::string::npos);
    EXPECT_NE(seen.find("Node  3: Carol White reading mail at 2400bps"), std::string::npos);
    EXPECT_NE(seen.find("Number of node to send message to, All, or Quit [2]: "),
              std::string::npos);
    EXPECT_NE(seen.find("Message: "), std::string::npos);
    EXPECT_EQ(mailbox(2), to_one("Alice Smith", "Hello Bob"));
    EXPECT_TRUE(marked(2));
    EXPECT_FALSE(file_present(board.node_mailbox(3)));
    EXPECT_EQ(last_node_messaged, 2);
}

TEST_F(NodeMessageTest, TypedNumberSelectsAtOnceAndBecomesTheDefault) {
    start_as(PLAIN);
    dialog("3Hi Carol\r"); // 30 is past the 4 nodes: no Enter needed
    EXPECT_EQ(mailbox(3), to_one("Alice Smith", "Hi Carol"));
    EXPECT_TRUE(marked(3));
    EXPECT_EQ(last_node_messaged, 3);

    // The default carries over from the dialogue before, and the second message is appended behind
    // the first.
    std::string seen = dialog("\rAgain\r");
    EXPECT_NE(seen.find("Quit [3]: "), std::string::npos);
    EXPECT_EQ(mailbox(3), to_one("Alice Smith", "Hi Carol") + to_one("Alice Smith", "Again"));
}

// The refusal comes before the message prompt, so nothing can be typed or stored.
TEST_F(NodeMessageTest, OwnNodeNeedsNoMessage) {
    start_as(PLAIN);
    std::string seen = dialog("1");
    EXPECT_NE(seen.find(wire("\r\nThere's no need to send a message to yourself.\r\n")),
              std::string::npos);
    EXPECT_EQ(seen.find("Message:"), std::string::npos);
    EXPECT_FALSE(file_present(board.node_mailbox(1)));

    // Still in use, the own node stays the default, and Enter gives the same answer.
    seen = dialog("\r");
    EXPECT_NE(seen.find("Quit [1]: "), std::string::npos);
    EXPECT_NE(seen.find("There's no need to send a message to yourself."), std::string::npos);
}

// A quiet node and an idle one give a plain caller the same answer, so a user in quiet status is
// not revealed by it.
TEST_F(NodeMessageTest, NodeNotInUse) {
    board.set_node(2, on_line(2, STATUS_QUIET));
    start_as(PLAIN);
    for (int n : {2, 4}) {
        std::string seen = dialog(std::to_string(n));
        EXPECT_NE(seen.find(wire("\r\nNode " + std::to_string(n) + " is not in use.\r\n")),
                  std::string::npos)
            << n;
        EXPECT_EQ(last_node_messaged, n) << "the typed number is kept";
    }
    // Dropped as the default at the next dialogue: the first listed node takes over.
    EXPECT_NE(dialog("q").find("Quit [3]: "), std::string::npos);

    // A sysop passes: an idle node gets the message without a mark.
    start_as(SYSOP);
    dialog("4Wake up\r");
    EXPECT_EQ(mailbox(4), to_one("Alice Smith", "Wake up"));
    // The text is stored for whoever comes next, but with no user on line there the record is left
    // unmarked.
    EXPECT_FALSE(marked(4));
    EXPECT_FALSE(file_present(board.node_mailbox(2)));
}

// Access does not rescue a remembered node that went quiet: node 3 is dropped. The fallback is
// node 2, which is quiet as well, so a sysop is offered quiet nodes where a plain caller is not.
TEST_F(NodeMessageTest, QuietDefaultIsDroppedForSysopsToo) {
    board.set_node(2, on_line(2, STATUS_QUIET));
    start_as(SYSOP);
    last_node_messaged = 3;
    board.set_node(3, on_line(3, STATUS_QUIET));
    EXPECT_NE(dialog("q").find("Quit [2]: "), std::string::npos);
}

// The refusal names the user, so it must also respect the anonymous flag: node 3's user appears as
// UNKNOWN USER.
TEST_F(NodeMessageTest, PagingOffRefusesPlainViewersOnly) {
    board.set_node(2, on_line(2, STATUS_IN_USE, FLAG_PAGING_OFF));
    board.set_node(3, on_line(3, STATUS_IN_USE, FLAG_PAGING_OFF | FLAG_ANONYMOUS));
    start_as(PLAIN);
    EXPECT_NE(dialog("2").find(wire("\r\nDon't bug Bob Jones.\r\n")), std::string::npos);
    EXPECT_NE(dialog("3").find(wire("\r\nDon't bug UNKNOWN USER.\r\n")), std::string::npos);
    EXPECT_FALSE(file_present(board.node_mailbox(2)));
    EXPECT_FALSE(file_present(board.node_mailbox(3)));

    start_as(SYSOP);
    dialog("2Urgent\r");
    EXPECT_EQ(mailbox(2), to_one("Alice Smith", "Urgent"));
    EXPECT_TRUE(marked(2));
}

// Sending to all applies the single-node rules to each node silently: a plain caller's text skips
// the quiet node 2 and node 3 with paging off, while a sysop's reaches both. The sender's own node
// is left out either way.
TEST_F(NodeMessageTest, AllNodesFromPlainViewerAndSysop) {
    board.set_node(2, on_line(2, STATUS_QUIET));
    board.set_node(3, on_line(3, STATUS_IN_USE, FLAG_PAGING_OFF));
    board.set_node(4, on_line(2, STATUS_IN_USE));
    start_as(PLAIN);
    dialog("aHello all\r");
    EXPECT_FALSE(file_present(board.node_mailbox(1)));
    EXPECT_FALSE(file_present(board.node_mailbox(2)));
    EXPECT_FALSE(file_present(board.node_mailbox(3)));
    EXPECT_EQ(mailbox(4), to_all("Alice Smith", "Hello all"));
    EXPECT_TRUE(marked(4));

    // Removes the first message so that the exact comparison below sees only the sysop's text. The
    // letter for All is accepted in either case.
    std::filesystem::remove(board.node_mailbox(4));
    start_as(SYSOP);
    dialog("AFrom the sysop\r");
    EXPECT_FALSE(file_present(board.node_mailbox(1)));
    for (int n : {2, 3, 4}) {
        EXPECT_EQ(mailbox(n), to_all("Alice Smith", "From the sysop")) << n;
        EXPECT_TRUE(marked(n)) << n;
    }
}

TEST_F(NodeMessageTest, EmptyLineOrQuitSendsNothing) {
    // Runs as a sysop so that no refusal can explain the empty mailboxes; only the empty line or
    // the quit can.
    start_as(SYSOP);
    for (const char* keys : {"2\r", "A\r", "Q"})
        dialog(keys);
    for (int n = 1; n <= 4; n++) {
        EXPECT_FALSE(file_present(board.node_mailbox(n))) << n;
        EXPECT_FALSE(marked(n)) << n;
    }
}

TEST_F(NodeMessageTest, AnonymousSenderIsUnknownUser) {
    // The flag sits in the sender's own node record, and the name in the message follows it.
    board.set_node(1, on_line(1, STATUS_IN_USE, FLAG_ANONYMOUS));
    start_as(PLAIN);
    dialog("2Guess who\r");
    EXPECT_EQ(mailbox(2), to_one("UNKNOWN USER", "Guess who"));
}

TEST_F(NodeMessageTest, NoOtherActiveNodesEndsBeforeThePrompt) {
    board.set_node(2, on_line(2, STATUS_OFFLINE));
    board.set_node(3, on_line(3, STATUS_QUIET));
    start_as(PLAIN);
    // No keys are given: if the prompt did appear, the idle limit would end the door and the exit
    // handler would fail the run.
    std::string seen = dialog("");
    EXPECT_NE(seen.find("No other active nodes."), std::string::npos);
    EXPECT_EQ(seen.find("Number of node"), std::string::npos);
}

TEST_F(NodeMessageTest, CarriedWordDoesNotEnterTheMessage) {
    start_as(PLAIN);
    // Plants a word as if an earlier line had wrapped. The message input must start without it, or
    // the text would begin with "leftover".
    snprintf(wrap_carry, sizeof wrap_carry, "%s", "leftover");
    dialog("2Fresh\r");
    EXPECT_EQ(mailbox(2), to_one("Alice Smith", "Fresh"));
}

TEST_F(NodeMessageTest, NodeWhoseRecordCannotBeReadIsNotInUse) {
    start_as(PLAIN);
    // The door now believes in a fifth node whose record would start at byte 60, the end of the
    // file, so reading it fails.
    door.node_total = 5; // the file holds records for 4 nodes
    const std::string read_error = wire("\aError unlocking and reading NODE.DAB\r\n");
    std::string seen = dialog("5");
    EXPECT_NE(seen.find(read_error + wire("\r\nNode 5 is not in use.\r\n")), std::string::npos);

    // One unreadable record does not stop a message to all: node 2 still receives it, and no
    // mailbox is made for node 5.
    dialog("ATo all\r");
    EXPECT_EQ(mailbox(2), to_all("Alice Smith", "To all"));
    EXPECT_FALSE(file_present(board.node_mailbox(5)));
}
