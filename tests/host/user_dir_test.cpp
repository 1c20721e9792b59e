// Looking users up in USER\NAME.DAT by number and by name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_helpers.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

class UserDirTest : public ::testing::TestWithParam<int> {
  protected:
    FixtureBoard board{4, GetParam()};
    FixtureCaller caller;
    TestLine line;

    void SetUp() override {
        caller.term = 'N';
        setup_door_context(board, caller);
    }
    std::string directory() const { return board.data_dir() + "USER/NAME.DAT"; }
};

TEST_P(UserDirTest, NumbersAndNames) {
    board.set_users({{"Alice Smith"},
                     {"Bob Jones"},
                     {""},
                     {"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"},
                     {"Ann Lee"},
                     {"ANN LEE"}});
    EXPECT_STREQ(username(1), "Alice Smith");
    EXPECT_STREQ(username(2), "Bob Jones");
    EXPECT_STREQ(username(3), "DELETED USER");
    EXPECT_STREQ(username(4), "ABCDEFGHIJKLMNOPQRSTUVWXY"); // 25 characters at most
    EXPECT_STREQ(username(6), "ANN LEE");
    EXPECT_STREQ(username(7), "UNKNOWN USER"); // just past the end
    EXPECT_STREQ(username(500), "UNKNOWN USER");
    EXPECT_STREQ(username(-1), "UNKNOWN USER");
    EXPECT_STREQ(username(-32768), "UNKNOWN USER");

    EXPECT_EQ(usernumber("Bob Jones"), 2);
    EXPECT_EQ(usernumber("bob jones"), 2);
    EXPECT_EQ(usernumber("ann lee"), 5); // the first of two case variants
    EXPECT_EQ(usernumber("ABCDEFGHIJKLMNOPQRSTUVWXY"), 4);
    EXPECT_EQ(usernumber("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"), 0);
    EXPECT_EQ(usernumber("Bob Jones "), 0); // the given name is not trimmed
    EXPECT_EQ(usernumber("Bob"), 0);
    EXPECT_EQ(usernumber("DELETED USER"), 0);
    EXPECT_EQ(line.output(), "");
}

// A door tells "no such user" from "the directory cannot be read" by the reason left behind.
TEST_P(UserDirTest, NoSuchUserIsToldFromAnUnreadableDirectory) {
    board.set_users({{"Alice Smith"}, {"Bob Jones"}});
    std::string dos_path = board.data_dir() + "USER/NAME.DAT"; // as the door opens it
    clear_error();
    EXPECT_EQ(usernumber("Bob Jones"), 2);
    EXPECT_EQ(last_error().code, ERROR_NONE);
    EXPECT_EQ(usernumber("Carol"), 0);
    EXPECT_EQ(last_error().code, ERROR_NO_SUCH_USER);
    EXPECT_EQ(std::string(last_error().message), "no user named Carol in " + dos_path);
    EXPECT_STREQ(username(9), "UNKNOWN USER");
    EXPECT_EQ(last_error().code, ERROR_NO_SUCH_USER);
    EXPECT_EQ(std::string(last_error().message), "no user number 9 in " + dos_path);

    // A directory where the file should be: it cannot be read, and no one is "not found".
    ASSERT_EQ(unlink(directory().c_str()), 0);
    ASSERT_EQ(mkdir(directory().c_str(), 0755), 0);
    EXPECT_EQ(usernumber("Bob Jones"), 0);
    EXPECT_EQ(last_error().code, ERROR_NOT_A_FILE);
    EXPECT_EQ(std::string(last_error().message),
              "cannot open " + dos_path + ": not a regular file");
    ASSERT_EQ(rmdir(directory().c_str()), 0);
    EXPECT_EQ(usernumber("Bob Jones"), 0);
    EXPECT_EQ(last_error().code, ERROR_MISSING);
    std::string refused = "\ausernumber: couldn't open " + dos_path + "\r\n";
    EXPECT_EQ(line.output(),
              wire("\a\r\nNOPEN: not a regular file: " + dos_path + "\r\n\a" + refused + refused));
}

TEST_P(UserDirTest, ZeroUserNumberIsReported) {
    EXPECT_STREQ(username(0), "UNKNOWN USER");
    EXPECT_EQ(line.output(), wire("\ausername: called with zero usernumber\r\n"));
}

TEST_P(UserDirTest, MissingDirectoryIsReported) {
    ASSERT_EQ(unlink(directory().c_str()), 0);
    std::string dos_path = board.data_dir() + "USER/NAME.DAT"; // as the door opens it
    EXPECT_STREQ(username(1), "UNKNOWN USER");
    EXPECT_EQ(line.output(), wire("\ausername: couldn't open " + dos_path + "\r\n"));
    EXPECT_EQ(usernumber("Alice Smith"), 0);
    EXPECT_EQ(line.output(), wire("\ausernumber: couldn't open " + dos_path + "\r\n"));
}

TEST_P(UserDirTest, LargeDirectoryIsSearchedToItsEnd) {
    std::vector<FixtureUser> users;
    for (int i = 1; i <= 1500; i++)
        users.push_back({"User " + std::to_string(i)});
    board.set_users(users);
    for (int n : {1, 255, 256, 257, 303, 304, 999, 1500}) {
        std::string name = "user " + std::to_string(n);
        EXPECT_EQ(usernumber(name.c_str()), n);
        EXPECT_EQ(std::string(username(static_cast<int16_t>(n))), "User " + std::to_string(n));
    }
    EXPECT_EQ(usernumber("User 1501"), 0);
}

INSTANTIATE_TEST_SUITE_P(NameLengths, UserDirTest, ::testing::Values(25, 30));

class UserDirRecordsTest : public ::testing::Test {
  protected:
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;
    void SetUp() override { setup_door_context(board, caller); }
    void set_directory(const std::string& bytes) {
        write_file(board.data_dir() + "USER/NAME.DAT", bytes);
    }
};

TEST_F(UserDirRecordsTest, FieldContents) {
    std::string full(25, 'F');
    set_directory(std::string("Tab\tName") + std::string(17, '\x03') + "\r\n" + //
                  full + "\r\n" +                                               //
                  "Zero" + std::string(21, '\0') + "\r\n" +                     //
                  "Sp  " + std::string(21, '\x03') + "\r\n");
    EXPECT_STREQ(username(2), full.c_str()); // no ETX: all 25 bytes
    EXPECT_STREQ(username(3), "Zero");
    EXPECT_EQ(usernumber("Tab"), 1); // cut at the tab, as the host's fields are
    EXPECT_EQ(usernumber(full.c_str()), 2);
    EXPECT_EQ(usernumber("zero"), 3);
    EXPECT_EQ(usernumber("Sp"), 4);
}

TEST_F(UserDirRecordsTest, LastRecordCutShort) {
    set_directory("Alice" + std::string(20, '\x03') + "\r\n" + "Bob");
    EXPECT_STREQ(username(2), "Bob"); // the bytes that are there
    EXPECT_EQ(usernumber("Bob"), 0);  // not a whole record
    EXPECT_EQ(usernumber("Alice"), 1);
}

TEST_F(UserDirRecordsTest, EmptyDirectory) {
    set_directory("");
    EXPECT_STREQ(username(1), "UNKNOWN USER");
    EXPECT_EQ(usernumber("Alice"), 0);
    EXPECT_EQ(line.output(), "");
}

} // namespace
