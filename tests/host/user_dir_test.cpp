// Looking users up in USER\NAME.DAT by number and by name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_helpers.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// Runs each TEST_P against a directory built for the name length given as the parameter. Tests
// fill it through set_users, where a user's number is the 1-based position in the list, and then
// check both the answer and what the lookup wrote to the caller's line.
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
    EXPECT_STREQ(name_of(1), "Alice Smith");
    EXPECT_STREQ(name_of(2), "Bob Jones");
    // An empty name still takes up a number: user 3 reads as deleted, and the users after it keep
    // theirs.
    EXPECT_STREQ(name_of(3), "DELETED USER");
    EXPECT_STREQ(name_of(4), "ABCDEFGHIJKLMNOPQRSTUVWXY"); // 25 characters at most
    EXPECT_STREQ(name_of(6), "ANN LEE");
    EXPECT_STREQ(name_of(7), "UNKNOWN USER"); // just past the end
    EXPECT_STREQ(name_of(500), "UNKNOWN USER");
    EXPECT_STREQ(name_of(-1), "UNKNOWN USER");
    EXPECT_STREQ(name_of(-32768), "UNKNOWN USER");

    EXPECT_EQ(number_of("Bob Jones"), 2);
    EXPECT_EQ(number_of("bob jones"), 2);
    EXPECT_EQ(number_of("ann lee"), 5); // the first of two case variants
    EXPECT_EQ(number_of("ABCDEFGHIJKLMNOPQRSTUVWXY"), 4);
    // The search compares with the name as cut to 25 characters, so the first 25 letters find user
    // 4 while the full 30-character name finds no one, at either record length.
    EXPECT_EQ(number_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"), 0);
    EXPECT_EQ(number_of("Bob Jones "), 0); // the given name is not trimmed
    EXPECT_EQ(number_of("Bob"), 0);
    // The text returned for an empty slot is not a name held in the directory, so searching for it
    // must not lead back to user 3.
    EXPECT_EQ(number_of("DELETED USER"), 0);
    // Numbers out of range and names not found are ordinary answers, and nothing about them
    // reaches the caller's line.
    EXPECT_EQ(line.output(), "");
}

// A door tells "no such user" from "the directory cannot be read" by the reason left behind.
TEST_P(UserDirTest, NoSuchUserIsToldFromAnUnreadableDirectory) {
    board.set_users({{"Alice Smith"}, {"Bob Jones"}});
    std::string dos_path = board.data_dir() + "USER/NAME.DAT"; // as the door opens it
    clear_error();
    // Starts at a value no lookup returns, so the checks below show that usernumber itself stores
    // the number: 2 when found, 0 when not.
    int16_t number = -1;
    EXPECT_TRUE(usernumber("Bob Jones", &number).ok());
    EXPECT_EQ(number, 2);
    EXPECT_EQ(last_error().code, ERROR_NONE);
    EXPECT_EQ(usernumber("Carol", &number), ERROR_NO_SUCH_USER);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(last_error().code, ERROR_NO_SUCH_USER);
    EXPECT_EQ(std::string(last_error().message), "no user named Carol in " + dos_path);
    // Starts null to show that username supplies a printable text even when it returns an error.
    const char* name = nullptr;
    EXPECT_EQ(username(9, &name), ERROR_NO_SUCH_USER);
    EXPECT_STREQ(name, "UNKNOWN USER");
    EXPECT_EQ(last_error().code, ERROR_NO_SUCH_USER);
    EXPECT_EQ(std::string(last_error().message), "no user number 9 in " + dos_path);

    // A directory where the file should be: it cannot be read, and no one is "not found".
    ASSERT_EQ(unlink(directory().c_str()), 0);
    ASSERT_EQ(mkdir(directory().c_str(), 0755), 0);
    EXPECT_EQ(usernumber("Bob Jones", &number), ERROR_NOT_A_FILE);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(last_error().code, ERROR_NOT_A_FILE);
    EXPECT_EQ(std::string(last_error().message),
              "cannot open " + dos_path + ": not a regular file");
    // With the directory removed nothing is left under the name, so the same call now fails as
    // missing instead of as not a regular file.
    ASSERT_EQ(rmdir(directory().c_str()), 0);
    EXPECT_EQ(usernumber("Bob Jones", &number), ERROR_MISSING);
    EXPECT_EQ(last_error().code, ERROR_MISSING);
    std::string refused = "\ausernumber: couldn't open " + dos_path + "\r\n";
    // Only the two failed opens wrote anything; the lookups of Carol and number 9 stayed silent.
    // The non-regular file gives a NOPEN notice followed by usernumber's own message, while the
    // missing file gives usernumber's message alone, hence one notice and two refusals.
    EXPECT_EQ(line.output(),
              wire("\a\r\nNOPEN: not a regular file: " + dos_path + "\r\n\a" + refused + refused));
}

// Zero is reported to the line, unlike the negative and too-large numbers, which get the same name
// without a message.
TEST_P(UserDirTest, ZeroUserNumberIsReported) {
    EXPECT_STREQ(name_of(0), "UNKNOWN USER");
    EXPECT_EQ(line.output(), wire("\ausername: called with zero usernumber\r\n"));
}

TEST_P(UserDirTest, MissingDirectoryIsReported) {
    ASSERT_EQ(unlink(directory().c_str()), 0);
    std::string dos_path = board.data_dir() + "USER/NAME.DAT"; // as the door opens it
    EXPECT_STREQ(name_of(1), "UNKNOWN USER");
    EXPECT_EQ(line.output(), wire("\ausername: couldn't open " + dos_path + "\r\n"));
    EXPECT_EQ(number_of("Alice Smith"), 0);
    // output() gives only what was written since it was last called: username's message, read
    // above, does not appear again.
    EXPECT_EQ(line.output(), wire("\ausernumber: couldn't open " + dos_path + "\r\n"));
}

TEST_P(UserDirTest, LargeDirectoryIsSearchedToItsEnd) {
    std::vector<FixtureUser> users;
    for (int i = 1; i <= 1500; i++)
        users.push_back({"User " + std::to_string(i)});
    board.set_users(users);
    // The numbers fall on either side of 256 and of byte 8192. In 27-byte records (25 name bytes
    // and a line end) record 304 covers offsets 8181 to 8207 and so straddles 8192. The lower-case
    // search name checks that case is ignored here too.
    for (int n : {1, 255, 256, 257, 303, 304, 999, 1500}) {
        std::string name = "user " + std::to_string(n);
        EXPECT_EQ(number_of(name.c_str()), n);
        EXPECT_EQ(std::string(name_of(static_cast<int16_t>(n))), "User " + std::to_string(n));
    }
    EXPECT_EQ(number_of("User 1501"), 0);
}

// A hold of the directory answers every lookup as username and usernumber do, from one open:
// the directory taken away after the first lookup is still read through the hold.
TEST_P(UserDirTest, OneHoldAnswersAsTheLookupsDo) {
    board.set_users({{"Alice Smith"}, {"Bob Jones"}, {""}, {"ann lee"}, {"Ann Lee"}});
    struct {
        int16_t number;
        const char* name;
        int16_t found;
        const char* listed;
    } const cases[] = {
        {2, "Bob Jones", 2, "Bob Jones"}, {5, "Ann Lee", 4, "ann lee"},
        {3, "DELETED USER", 0, nullptr},  {9, "UNKNOWN USER", 0, nullptr},
        {-1, "UNKNOWN USER", 0, nullptr},
    };
    // Each case uses a new UserDirectory, whose first lookup must come before the rename because
    // that lookup opens the file. In the second case number 5 gives "Ann Lee", but searching that
    // name stops at the earlier "ann lee", number 4, whose own spelling is then read back.
    for (const auto& c : cases) {
        UserDirectory dir;
        EXPECT_STREQ(name_of(dir, c.number), c.name) << c.number;
        ASSERT_EQ(rename(directory().c_str(), (directory() + ".away").c_str()), 0);
        std::string name = c.name;
        EXPECT_EQ(number_of(dir, name.c_str()), c.found) << c.name;
        if (c.found) {
            EXPECT_STREQ(name_of(dir, c.found), c.listed) << c.found;
        }
        EXPECT_STREQ(name_of(dir, 1), "Alice Smith") << "read through the hold";
        dir.close();
        // The file goes back under its name so that the next case's new hold can open it.
        ASSERT_EQ(rename((directory() + ".away").c_str(), directory().c_str()), 0);
    }
    EXPECT_EQ(line.output(), "");

    // No directory: each lookup tries and says so, as its own call would.
    ASSERT_EQ(unlink(directory().c_str()), 0);
    std::string dos_path = board.data_dir() + "USER/NAME.DAT";
    UserDirectory dir;
    EXPECT_STREQ(name_of(dir, 1), "UNKNOWN USER");
    EXPECT_EQ(number_of(dir, "Alice Smith"), 0);
    EXPECT_EQ(line.output(), wire("\ausername: couldn't open " + dos_path + "\r\n" +
                                  "\ausernumber: couldn't open " + dos_path + "\r\n"));
    board.set_users({{"Alice Smith"}});
    // A failed open is not remembered: the same UserDirectory that failed twice above tries again
    // and finds the new file.
    EXPECT_EQ(number_of(dir, "Alice Smith"), 1) << "opened once it is there";
}

// Both lengths must give the same answers, so an expectation in a TEST_P cannot depend on how long
// the stored field is.
INSTANTIATE_TEST_SUITE_P(NameLengths, UserDirTest, ::testing::Values(25, 30));

// Writes the directory byte by byte instead of through set_users, for field endings and file
// lengths that a list of names cannot express.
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
    // Each record is 25 name bytes and a CR LF, so the padding has to bring every name to exactly
    // 25: "Tab\tName" is 8 bytes and takes 17 of ETX, "Zero" is 4 and takes 21. A wrong count
    // would shift every record after it.
    set_directory(std::string("Tab\tName") + std::string(17, '\x03') + "\r\n" + //
                  full + "\r\n" +                                               //
                  "Zero" + std::string(21, '\0') + "\r\n" +                     //
                  "Sp  " + std::string(21, '\x03') + "\r\n");
    EXPECT_STREQ(name_of(2), full.c_str()); // no ETX: all 25 bytes
    EXPECT_STREQ(name_of(3), "Zero");
    EXPECT_EQ(number_of("Tab"), 1); // cut at the tab, as the host's fields are
    EXPECT_EQ(number_of(full.c_str()), 2);
    EXPECT_EQ(number_of("zero"), 3);
    // Spaces before the padding are dropped from the stored name, so "Sp" matches a field holding
    // "Sp  ".
    EXPECT_EQ(number_of("Sp"), 4);
}

TEST_F(UserDirRecordsTest, LastRecordCutShort) {
    // The second record has 3 of its 27 bytes. Lookup by number returns what is there, while the
    // search by name skips it and still finds the whole record before it.
    set_directory("Alice" + std::string(20, '\x03') + "\r\n" + "Bob");
    EXPECT_STREQ(name_of(2), "Bob"); // the bytes that are there
    EXPECT_EQ(number_of("Bob"), 0);  // not a whole record
    EXPECT_EQ(number_of("Alice"), 1);
}

TEST_F(UserDirRecordsTest, EmptyDirectory) {
    set_directory("");
    EXPECT_STREQ(name_of(1), "UNKNOWN USER");
    EXPECT_EQ(number_of("Alice"), 0);
    // An empty directory is readable and simply holds no users, so unlike a missing one it puts no
    // message on the line.
    EXPECT_EQ(line.output(), "");
}

} // namespace
