// The sysop's log line by line, inside the test process: a text can never make more than one line
// or join another's, held or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// The working directory is a fresh one for each test; the log is FENWOLD.LOG in it.
class LogLines : public ::testing::Test {
  protected:
    TempDir dir;
    std::string old_cwd;
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        door.node_number = 3;
    }
    void TearDown() override { ASSERT_EQ(chdir(old_cwd.c_str()), 0); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::string text = read_file(dir / "FENWOLD.LOG"), line;
        for (char c : text) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        EXPECT_EQ(line, "") << "the log ends inside a line";
        return out;
    }
};

constexpr const char FORGED[] = "path \n2026-12-24 07:13:25 node 2: withdrawal by Bob (#2): 9 "
                                "credits: done\r\n";

bool each_line_is_stamped(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
        if (l.size() < 28 || l.compare(19, 9, " node 3: ") != 0) return false;
    return true;
}

// A text holding line ends, logged at once or held while another file is held and written at
// the release, stays one line of its own.
TEST_F(LogLines, LineEndsInATextNeverMakeALineOfTheirOwn) {
    sysop_log("journal names %s", FORGED);
    sysop_log_hold();
    sysop_log("held: %s", FORGED);
    sysop_log("held second");
    EXPECT_EQ(read_file(dir / "FENWOLD.LOG").find("held"), std::string::npos)
        << "held lines wait for the release";
    sysop_log_release();
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(each_line_is_stamped(got));
    EXPECT_EQ(got[0].substr(28), "journal names path 2026-12-24 07:13:25 node 2: withdrawal by Bob "
                                 "(#2): 9 credits: done");
    EXPECT_EQ(got[1].substr(28, 6), "held: ");
    EXPECT_EQ(got[2].substr(28), "held second");
}

// A log that ends inside a line (another program's write cut short) gets a line end first.
TEST_F(LogLines, ALogEndingInsideALineGetsItsLineEndFirst) {
    write_file(dir / "FENWOLD.LOG", "cut short");
    sysop_log("next");
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "cut short");
    EXPECT_EQ(got[1].substr(28), "next");
    sysop_log("and the one after");
    EXPECT_EQ(lines().size(), 3u) << "a log that ends in a line feed gets none";
}

} // namespace
