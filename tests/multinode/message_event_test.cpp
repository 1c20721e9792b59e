// The node-message event of wait_key_for: another node's door sends this node a message, and
// the wait that sleeps here tells the door, once, without the door reading NODE.DAB itself.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "multinode_fixture.h"

namespace {

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

class MessageEventTest : public MultinodeTest {
  protected:
    void SetUp() override {
        board.set_node(1, on_line(1));
        board.set_node(2, on_line(2));
        start();
    }

    // Bob's door on node 2, a process of its own: after delay_ms it sends node 1 text (or, to
    // user, a user message) and ends.
    pid_t node_two_sends(int delay_ms, const char* text, uint16_t user = 0) {
        pid_t pid = fork();
        if (pid == 0) {
            usleep((useconds_t)delay_ms * 1000);
            FixtureCaller bob;
            bob.user_name = "Bob Jones";
            bob.user_number = 2;
            bob.node_number = 2;
            bob.term = 'N';
            setup_door_context(board, bob);
            Status sent = user != 0 ? send_user_message(user, text) : send_node_message(1, text);
            _exit(sent ? 0 : 1);
        }
        return pid;
    }
    static void expect_sent(pid_t pid) {
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
};

TEST_F(MessageEventTest, AMessageFromAnotherNodeEndsTheWaitOnce) {
    pid_t bob = node_two_sends(300, "Hello from node 2\n");
    double t0 = now_ms();
    EXPECT_EQ(wait_key_for(10000), KEY_NODE_MESSAGE);
    double waited = now_ms() - t0;
    expect_sent(bob);
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 300 + 1500); // seen within a look or two at the record
    EXPECT_EQ(line.output(), "");

    // Not shown yet: the flag stays on, and the event is not given again.
    EXPECT_EQ(wait_key_for(600), KEY_DEADLINE);
    // The door shows it; the flag goes off, and the next message is an event again.
    EXPECT_EQ(sync_node(), ERROR_NONE);
    EXPECT_EQ(line.output(), "Hello from node 2\r\n");
    EXPECT_FALSE(board.node(1).flags & FLAG_NODE_MSG_WAITING);
    EXPECT_EQ(wait_key_for(100), KEY_DEADLINE);

    bob = node_two_sends(100, "Again\n");
    EXPECT_EQ(wait_key_for(10000), KEY_NODE_MESSAGE);
    expect_sent(bob);
    (void)sync_node();
    EXPECT_EQ(line.output(), "Again\r\n");

    // A message to the caller (user 1) through the user's mailbox is one too.
    bob = node_two_sends(100, "To Alice\n", 1);
    EXPECT_EQ(wait_key_for(10000), KEY_NODE_MESSAGE);
    expect_sent(bob);
    (void)sync_node();
    EXPECT_EQ(line.output(), "\r\nTo Alice\r\n");
    EXPECT_EQ(board.node(1).flags, 0);
}

TEST_F(MessageEventTest, AMessageRightAfterTheLastWasShownIsAnEventToo) {
    pid_t bob = node_two_sends(0, "First\n");
    EXPECT_EQ(wait_key_for(10000), KEY_NODE_MESSAGE);
    expect_sent(bob);
    EXPECT_EQ(sync_node(), ERROR_NONE);
    // The next comes before the door waits again: its mark is new, though the record shows the
    // same flag as at the last look.
    expect_sent(node_two_sends(0, "Second\n"));
    EXPECT_EQ(wait_key_for(2000), KEY_NODE_MESSAGE);
    EXPECT_TRUE(sync_node().ok());
    EXPECT_EQ(line.output(), "First\r\nSecond\r\n");
}

TEST_F(MessageEventTest, AKeyComesBeforeTheMessageAndPlainWaitsGiveNoEvent) {
    NodeRecord own = on_line(1, STATUS_IN_USE, FLAG_NODE_MSG_WAITING);
    board.set_node(1, own);
    write_file(board.node_mailbox(1), "waiting\r\n");
    // A typed-ahead key first; then the message that was already there.
    line.keys("k");
    EXPECT_EQ(wait_key_for(1000), 'k');
    EXPECT_EQ(wait_key_for(1000), KEY_NODE_MESSAGE);
    // wait_key knows nothing of the event: it waits for the key.
    line.keys("j");
    EXPECT_EQ(wait_key(0), 'j');
    EXPECT_EQ(line.output(), "");
}

} // namespace
