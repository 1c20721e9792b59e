// How a call of the kit that fails tells the door: its status is the reason, last_error has the
// same reason with a message, and a value the call gives holds its "none".
#include <cerrno>

#include <gtest/gtest.h>

#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

class CallStatus : public ::testing::Test {
  protected:
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;
    TempDir dir;
    std::string d; // the directory as a door names it, with its separator
    void SetUp() override {
        setup_door_context(board, caller);
        d = dir.path + "/";
        write_file(d + "TAKEN.DAT", "x");
        write_file(d + "OTHER.DAT", "y");
        clear_error();
    }
};

void expect_failed(Status s, ErrorCode why) {
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(static_cast<bool>(s));
    EXPECT_EQ(s, why);
    EXPECT_EQ(last_error().code, why);
    EXPECT_NE(last_error().message[0], 0) << "a message for people comes with the reason";
}

TEST_F(CallStatus, AFailureGivesItsReasonAndTheValueItsNone) {
    int fd = 7;
    expect_failed(own_create(d.c_str(), "TAKEN.DAT", &fd), ERROR_EXISTS);
    EXPECT_EQ(fd, -1);
    expect_failed(own_rename(d.c_str(), "OTHER.DAT", "TAKEN.DAT"), ERROR_EXISTS);
    expect_failed(own_link(d.c_str(), "OTHER.DAT", "TAKEN.DAT"), ERROR_EXISTS);
    EXPECT_EQ(read_file(d + "TAKEN.DAT"), "x");
    EXPECT_EQ(read_file(d + "OTHER.DAT"), "y");

    fd = 7;
    expect_failed(open_dir((d + "NO-SUCH/").c_str(), &fd), ERROR_OTHER);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOENT) << "errno stays as the system set it";

    int32_t length = 0;
    expect_failed(file_length((d + "NONE*.DAT").c_str(), &length), ERROR_MISSING);
    EXPECT_EQ(length, -1);

    File readonly;
    ASSERT_TRUE(nopen((d + "OTHER.DAT").c_str(), OPEN_READ, &readonly.fd).ok());
    expect_failed(write_at(readonly.fd, 0, "z", 1), ERROR_WRITE_FAILED);
    File folder;
    ASSERT_TRUE(open_dir(d.c_str(), &folder.fd).ok());
    char buf[8];
    size_t done = 99;
    expect_failed(read_at(folder.fd, 0, buf, sizeof buf, &done), ERROR_READ_FAILED);
    EXPECT_EQ(done, 0u);
    expect_failed(read_upto(folder.fd, 0, buf, sizeof buf, &done), ERROR_READ_FAILED);
    EXPECT_EQ(done, 0u);
}

// What is no failure: the end of a file, a name that is not there. And a success leaves the last
// reason where it was, as errno does.
TEST_F(CallStatus, AnAnswerIsNoFailureAndASuccessLeavesTheLastReason) {
    int fd = 0;
    expect_failed(own_create(d.c_str(), "TAKEN.DAT", &fd), ERROR_EXISTS);
    File f;
    ASSERT_TRUE(nopen((d + "OTHER.DAT").c_str(), OPEN_READ, &f.fd).ok());
    char buf[8];
    size_t done = 0;
    EXPECT_TRUE(read_at(f.fd, 0, buf, sizeof buf, &done).ok());
    EXPECT_EQ(done, 1u) << "fewer bytes at the end of the file";
    bool exists = true;
    EXPECT_TRUE(own_exists(d.c_str(), "NONE.DAT", &exists).ok());
    EXPECT_FALSE(exists);
    OwnKind kind = OWN_FILE;
    EXPECT_TRUE(own_lookup(d.c_str(), "NONE.DAT", &kind, nullptr).ok());
    EXPECT_EQ(kind, OWN_NONE);
    EXPECT_TRUE(own_remove(d.c_str(), "NONE.DAT").ok()) << "gone is gone";
    EXPECT_EQ(last_error().code, ERROR_EXISTS);
}

} // namespace
