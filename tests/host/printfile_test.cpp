// Showing text files to the caller, and numbers with thousands separators.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_helpers.h"
#include "platform.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

class PrintfileTest : public ::testing::Test {
  protected:
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;
    void SetUp() override {
        caller.term = 'N';
        setup_door_context(board, caller);
    }
    // printfile takes the path in upper case and leaves the text it is given as it was.
    std::string show(const std::string& path) {
        char buf[512];
        snprintf(buf, sizeof buf, "%s", path.c_str());
        (void)printfile(buf);
        EXPECT_EQ(buf, path);
        shown_path = path;
        for (char& c : shown_path)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return line.output();
    }
    std::string shown_path; // the path as printfile names it
};

TEST_F(PrintfileTest, EmptyFileShowsTheLineFeedAndClearsTheBreak) {
    write_file(board.door_dir() + "/EMPTY.TXT", "");
    abort_flag = 1;
    EXPECT_EQ(show(board.door_dir() + "/EMPTY.TXT"), "\r\n");
    EXPECT_EQ(abort_flag, 0);
}

TEST_F(PrintfileTest, AttributeCodesAreActedOn) {
    write_file(board.door_dir() + "/NEWS.TXT", "\1HHello\1N there\r\nBye");
    EXPECT_EQ(show(board.door_dir() + "/NEWS.TXT"), "\r\nHello there\r\r\nBye");

    door.user_term = TERM_ANSI | TERM_COLOR;
    current_attr = 7;
    EXPECT_EQ(show(board.door_dir() + "/NEWS.TXT"), "\r\n\x1b[1mHello\x1b[0m there\r\r\nBye");
}

TEST_F(PrintfileTest, LowerCasePathIsUpperCased) {
    write_file(board.door_dir() + "/readme.txt", "read me");
    std::string out = show(board.door_dir() + "/readme.txt");
    EXPECT_EQ(out, "\r\nread me");
}

TEST_F(PrintfileTest, MissingFileIsReportedWithTheUpperCasedPath) {
    std::string out = show(board.door_dir() + "/nothere.txt");
    EXPECT_EQ(out, wire("\nFile not Found: " + shown_path + "\r\n"));
    EXPECT_NE(shown_path.find("/NOTHERE.TXT"), std::string::npos);

    abort_flag = 1; // a break before the display is left for the caller to see
    show(board.door_dir() + "/nothere.txt");
    EXPECT_EQ(abort_flag, 1);
    abort_flag = 0;
}

TEST_F(PrintfileTest, LongFileIsShownWhole) {
    // Longer than one 16-bit length, with a code across the first 65,534-byte piece's end.
    std::string text(70000, 'x');
    text[65533] = '\1';
    text[65534] = 'R';
    text.back() = 'E';
    write_file(board.door_dir() + "/BIG.TXT", text);
    std::string out = show(board.door_dir() + "/BIG.TXT");
    EXPECT_EQ(out, "\r\n" + std::string(69997, 'x') + "E");
}

TEST_F(PrintfileTest, FileIsFreeWhileTheCallerReadsIt) {
    // Another node opens the file exclusively while this caller sits at the paging pause.
    std::string path = board.door_dir() + "/PAGES.TXT";
    write_file(path, "one\ntwo\nthree");
    door.screen_rows = 3;
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // The caller sits at the paging pause once the door waits for a key.
        if (!wait_until_sleeping(parent)) _exit(3);
        PlatFile f(plat_open(path.c_str(), O_RDWR, PLAT_DENY_ALL, nullptr));
        char held = f.is_open() ? 'n' : 'y';
        if (write(result[1], &held, 1) != 1) _exit(2);
        line.keys(" ");
        _exit(0);
    }
    close(result[1]);
    std::string out = show(path);
    char held = 0;
    EXPECT_EQ(read(result[0], &held, 1), 1);
    close(result[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(held, 'n');
    EXPECT_NE(out.find("[Hit a key]"), std::string::npos);
    EXPECT_NE(out.find("three"), std::string::npos);
}

// Pieces of 65,534 bytes: a file of exactly one piece, or one byte more or less, is shown whole
// and nothing after it; a longer file is free between its pieces while the caller reads them.
TEST_F(PrintfileTest, FilesAroundThePieceSizeAreShownWhole) {
    for (size_t n : {65533u, 65534u, 65535u, 131068u, 131069u}) {
        std::string text(n - 1, 'x');
        text += 'E';
        write_file(board.door_dir() + "/EDGE.TXT", text);
        std::string out = show(board.door_dir() + "/EDGE.TXT");
        EXPECT_EQ(out.size(), n + 2) << n;
        EXPECT_EQ(out.back(), 'E') << n;
    }
}

TEST_F(PrintfileTest, LongFileIsFreeWhileTheCallerReadsAPiece) {
    std::string path = board.door_dir() + "/LONG.TXT";
    std::string text;
    while (text.size() < 70000)
        text += "a line of the long file\n";
    write_file(path, text);
    door.screen_rows = 3;
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // The caller sits at the paging pause once the door waits for a key.
        if (!wait_until_sleeping(parent)) _exit(3);
        PlatFile f(plat_open(path.c_str(), O_RDWR, PLAT_DENY_ALL, nullptr));
        char held = f.is_open() ? 'n' : 'y';
        if (write(result[1], &held, 1) != 1) _exit(2);
        f.close();
        line.keys(std::string(2000, ' ')); // a key for every pause
        _exit(0);
    }
    close(result[1]);
    show(path);
    char held = 0;
    EXPECT_EQ(read(result[0], &held, 1), 1);
    close(result[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(held, 'n');
}

TEST(FormatThousands, Cases) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {99999, "99,999"},
        {123456, "123,456"},
        {1234567, "1,234,567"},
        {4294967295u, "4,294,967,295"},
    };
    for (const auto& [value, text] : cases) {
        char dest[14];
        EXPECT_EQ(format_thousands(value, dest), dest);
        EXPECT_STREQ(dest, text);
    }
}

} // namespace
