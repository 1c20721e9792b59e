// NODE.DAB records: layout, offsets, the locked read under contention, and what is written back.
#include <chrono>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "multinode_fixture.h"
#include "platform.h"

using namespace dkit;

namespace {

// Checks how 15-byte node records are converted, located and guarded in NODE.DAB. Record n starts
// at (n - 1) * 15, and the tests compare raw file bytes before and after so that a stray write
// anywhere shows up. A change is a locked read_node() followed by write_node() for the same node;
// a failed read reports this error and leaves the caller's record as it was. Contention comes from
// a child process that holds one record's lock while the test reads, writes and sends messages.
const std::string READ_ERROR = wire("\aError unlocking and reading NODE.DAB\r\n");

// 15 distinct bytes: status 3, errors 7, action 11, user 0x1234, rate 2400, flags 0x8C08,
// detail 0xABCD, extra 0x12345678.
const uint8_t SAMPLE[NODE_RECORD_SIZE] = {3,    7,    11,   0x34, 0x12, 0x60, 0x09, 0x08,
                                          0x8C, 0xCD, 0xAB, 0x78, 0x56, 0x34, 0x12};

// Only the status byte varies, so each planted record tells which node it was written for. The
// length is passed explicitly because SAMPLE is not a terminated string.
std::string sample_bytes(uint8_t first) {
    std::string s(reinterpret_cast<const char*>(SAMPLE), NODE_RECORD_SIZE);
    s[0] = static_cast<char>(first);
    return s;
}

// A second holder of NODE.DAB in a child process: locks node's record, reports, and keeps the
// lock until the parent closes the pipe.
struct LockingChild {
    // Both members start at -1 so that the destructor has nothing to close or wait for when the
    // pipes could not be made.
    pid_t pid = -1;
    int release_fd = -1;

    // Two pipes keep the processes in step. The child reports on the first once it has tried the
    // lock, and the parent blocks on that read, so the record is already held when the constructor
    // returns. The child then waits on the second until the parent closes its end.
    LockingChild(const std::string& node_dab, uint8_t node) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end: while any copy is open, its read
            // below would not see the end of the pipe.
            close(release[1]);
            int fd = plat_open(node_dab.c_str(), O_RDWR, PLAT_DENY_NONE, nullptr);
            char ok =
                fd >= 0 && plat_lock_region(fd, (node - 1) * NODE_RECORD_SIZE, NODE_RECORD_SIZE)
                    ? 'L'
                    : 'X';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1); // until the parent lets go
            // Leaves without running exit handlers or destructors, which belong to the parent's
            // test and fixture.
            _exit(0);
        }
        // With the parent's copy closed, a child that dies before reporting gives a read of 0
        // bytes and a failed check instead of a hang.
        close(ready[1]);
        close(release[0]);
        release_fd = release[1];
        char got = 0;
        EXPECT_EQ(read(ready[0], &got, 1), 1);
        EXPECT_EQ(got, 'L') << "the child could not lock the record";
        close(ready[0]);
    }
    ~LockingChild() {
        // Closing comes before waiting: the child exits only once this pipe ends, so the other
        // order would block forever.
        if (release_fd >= 0) close(release_fd);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

} // namespace

class NodeFileTest : public MultinodeTest {};

TEST(NodeRecordLayout, DecodesAndEncodesLittleEndianFields) {
    NodeRecord rec{};
    node_record_decode(SAMPLE, &rec);
    EXPECT_EQ(rec.status, 3);
    EXPECT_EQ(rec.error_count, 7);
    EXPECT_EQ(rec.action, 11);
    EXPECT_EQ(rec.node_user, 0x1234);
    // Low byte first: 0x60, 0x09 is 0x0960, which is 9 * 256 + 96 = 2400.
    EXPECT_EQ(rec.connect_rate, 2400);
    EXPECT_EQ(rec.flags, 0x8C08);
    EXPECT_EQ(rec.detail, 0xABCD);
    EXPECT_EQ(rec.extra, 0x12345678u);
    uint8_t back[NODE_RECORD_SIZE];
    node_record_encode(rec, back);
    EXPECT_EQ(std::memcmp(back, SAMPLE, NODE_RECORD_SIZE), 0);
}

TEST(NodeRecordOffsets, Nodes1And2And255) {
    FixtureBoard board(255);
    FixtureCaller caller;
    caller.term = 'N';
    TestLine line;
    std::string path = board.control_dir() + "NODE.DAB";
    std::string all = read_file(path);
    ASSERT_EQ(all.size(), 255u * 15);
    all.replace(0, 15, sample_bytes(1));
    all.replace(15, 15, sample_bytes(2));
    all.replace(3810, 15, sample_bytes(255));
    write_file(path, all);
    setup_door_context(board, caller);

    for (int n : {1, 2, 255}) {
        NodeRecord rec{};
        ASSERT_TRUE(read_node(static_cast<uint8_t>(n), &rec, true)) << n;
        EXPECT_EQ(rec.status, static_cast<uint8_t>(n)) << n;
        EXPECT_EQ(rec.extra, 0x12345678u) << n;
        rec.status = static_cast<uint8_t>(100 + (n & 0x7F));
        (void)write_node(static_cast<uint8_t>(n), rec);
    }
    std::string after = read_file(path);
    ASSERT_EQ(after.size(), all.size()) << "the file's length never changes";
    for (int n : {1, 2, 255}) {
        size_t off = static_cast<size_t>(n - 1) * 15;
        EXPECT_EQ(after.substr(off, 15), sample_bytes(static_cast<uint8_t>(100 + (n & 0x7F)))) << n;
        all.replace(off, 15, after.substr(off, 15));
    }
    EXPECT_EQ(after, all) << "no byte outside the three records changed";
    EXPECT_EQ(line.output(), "");
}

// Four records end at byte 60, just where record 5 would begin. The record is filled with user 77
// beforehand to show that a failed read stores nothing in it, with or without the lock.
TEST_F(NodeFileTest, RecordPastTheEndFailsAfterItsAttemptsAndLeavesNoLock) {
    start();
    NodeRecord rec = on_line(77);
    for (bool lock : {false, true}) {
        EXPECT_FALSE(read_node(5, &rec, lock));
        EXPECT_EQ(line.output(), READ_ERROR);
        EXPECT_EQ(rec.node_user, 77) << "no unread bytes reach the record";
    }
    // Another handle can lock the region: the failed attempts gave their locks back.
    PlatFile other(
        plat_open((board.control_dir() + "NODE.DAB").c_str(), O_RDWR, PLAT_DENY_NONE, nullptr));
    ASSERT_TRUE(other.is_open());
    EXPECT_TRUE(plat_lock_region(other.fd, 4 * 15, 15));
    // The attempts on the missing record must not lengthen the file either.
    EXPECT_EQ(node_file().size(), 4u * 15);
}

TEST_F(NodeFileTest, RecordLockedByAnotherProcessFailsAtOnceAndIsNotWrittenBack) {
    board.set_node(2, on_line(2));
    start();
    std::string before = node_file();
    LockingChild child(board.control_dir() + "NODE.DAB", 2);

    NodeRecord rec = on_line(99, STATUS_OFFLINE);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_node(2, &rec, true));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "never waits";
    EXPECT_EQ(line.output(), READ_ERROR);
    EXPECT_EQ(rec.node_user, 99);
    EXPECT_EQ(rec.status, STATUS_OFFLINE);

    // The lock covers exactly node 2's record: its neighbours lock and write as usual.
    NodeRecord n1{}, n3{};
    ASSERT_TRUE(read_node(1, &n1, true));
    (void)write_node(1, n1);
    ASSERT_TRUE(read_node(3, &n3, true));
    (void)write_node(3, n3);

    // A sender that must mark node 2 appends its message but cannot change the record.
    (void)send_node_message(2, "hello");
    EXPECT_EQ(read_file(board.node_mailbox(2)), "hello");
    EXPECT_EQ(line.output(), READ_ERROR);
    EXPECT_EQ(node_file(), before);
}

TEST_F(NodeFileTest, OnlyTheMessageFlagsChangeBetweenReadAndWriteBack) {
    // Every field set, with the flag bits the kit does not interpret.
    NodeRecord rec = on_line(2, STATUS_IN_USE, 0xF400 | FLAG_PAGING_OFF | FLAG_MARK_D,
                             ACTION_LISTING_FILES, 14400);
    rec.error_count = 9;
    rec.detail = 0x4321;
    rec.extra = 0xDEADBEEF;
    board.set_node(2, rec);
    board.set_node(1, on_line(1));
    start();
    std::string before = node_file();

    (void)send_user_message(2, "one");
    (void)send_node_message(2, "two");
    NodeRecord marked = board.node(2);
    EXPECT_EQ(marked.flags, rec.flags | FLAG_USER_MSG_WAITING | FLAG_NODE_MSG_WAITING);
    std::string after = node_file();
    for (size_t i = 0; i < before.size(); i++) {
        if (i == 15 + 7 || i == 15 + 8) continue; // node 2's flags
        EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    EXPECT_EQ(line.output(), "");
}

TEST_F(NodeFileTest, FailedWriteIsReportedWithTheNodeNumber) {
    start();
    PlatFile read_only(
        plat_open((board.control_dir() + "NODE.DAB").c_str(), O_RDONLY, PLAT_DENY_NONE, nullptr));
    ASSERT_TRUE(read_only.is_open());
    int saved = door.node_file;
    door.node_file = read_only.fd;
    (void)write_node(3, on_line(3));
    door.node_file = saved;
    EXPECT_EQ(line.output(), wire("\aError writing NODE.DAB for node 3\r\n"));
    EXPECT_EQ(node_file(), std::string(60, '\0'));
}

// A record lock the servers of a network mount dropped (the descriptor is lost: a call through
// it failed while the record was locked): the write-back writes nothing, sends no release, and
// says so; the lost descriptor is never used again, so later locked reads fail at once.
TEST_F(NodeFileTest, ALostRecordLockWritesNothing) {
    board.set_node(2, on_line(2));
    start();
    std::string before = node_file();
    NodeRecord rec{};
    ASSERT_TRUE(read_node(2, &rec, true));
    plat_mark_lost(door.node_file);
    rec.status = STATUS_OFFLINE;
    (void)write_node(2, rec);
    EXPECT_EQ(line.output(), wire("\aError writing NODE.DAB for node 2\r\n"));
    EXPECT_EQ(node_file(), before);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(read_node(3, &rec, true));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_EQ(line.output(), READ_ERROR);
    EXPECT_EQ(node_file(), before);
}
