// Two sessions in one process, one after the other: the second starts as clean as the first,
// whatever the first left behind (a pushed key, an error, a failed open, held log lines, unsent
// output, a break and a hang-up, a session the kit ended).
#include <csignal>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app.h"
#include "platform.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// What a fresh session shows of itself, without a key typed.
struct Look {
    uint8_t key;
    ErrorCode error;
    NopenFailure nopen;
    bool over;
    int abort;
    bool hung_up;
    uint8_t attr;
    int8_t lines;
    bool operator==(const Look&) const = default;
};

Look look() {
    return {read_key(), last_error().code,  nopen_failure(), session_over(),
            abort_flag, plat_hangup_seen(), current_attr,    line_count};
}

class TwoSessions : public ::testing::Test {
  protected:
    FixtureBoard board;
    FixtureCaller caller;
    TempDir cwd;
    std::string old_cwd;
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(cwd.path.c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(old_cwd.c_str()), 0); }
    void begin(TestLine& line) {
        next_session(line);
        setup_door_context(board, caller);
    }
};

TEST_F(TwoSessions, TheSecondStartsAsCleanAsTheFirst) {
    TestLine first_line, second_line;
    begin(first_line);
    const Look fresh = look();
    EXPECT_EQ(fresh.key, 0);
    EXPECT_EQ(fresh.error, ERROR_NONE);
    EXPECT_FALSE(fresh.over);

    // The first session leaves everything it can behind.
    push_key('x');
    push_key('y');
    int fd = 0;
    EXPECT_EQ(nopen("NO-SUCH.FIL", OPEN_READ, &fd), ERROR_MISSING);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(nopen_failure(), NOPEN_MISSING);
    EXPECT_EQ(last_error().code, ERROR_MISSING);
    sysop_log_hold();
    sysop_log("held line of the first session");
    put_text("\1R\1Hunsent output of the first session");
    plat_signals_install([] { on_break(); });
    raise(SIGINT);
    EXPECT_EQ(abort_flag, 1);
    raise(SIGHUP);
    EXPECT_EQ(wait_key(0), 'x'); // a pushed key still comes before the line's end; 'y' stays
    EXPECT_EQ(check_line(), ERROR_LINE_GONE);
    EXPECT_EQ(wait_key(0), 0);

    begin(second_line);
    EXPECT_EQ(look(), fresh);
    EXPECT_EQ(session_end_code(), 0);
    EXPECT_EQ(last_error().message[0], 0);
    sysop_log_release(); // nothing of the first session's hold is left to write
    sysop_log("a line of the second session");
    std::string log = read_file(cwd / "FENWOLD.LOG");
    EXPECT_EQ(log.find("first session"), std::string::npos) << log;
    EXPECT_NE(log.find("a line of the second session"), std::string::npos);
    EXPECT_EQ(log.find("line is gone"), std::string::npos) << "held by the first session";
    // The first session's output went to its own line at its end; none reaches the second.
    EXPECT_NE(first_line.output().find("unsent output of the first session"), std::string::npos);
    second_line.keys("k");
    EXPECT_EQ(wait_key(0), 'k') << "no break, no hang-up and no pushed key of the first session";
    EXPECT_EQ(second_line.output(), "");
}

// The door's own clean-up runs first in door_exit, with the exit code, and may still write its
// files after the kit ended the session; then the process ends with that code.
std::string end_marker;
void write_end_marker(int code) {
    File f;
    std::string text = "ended " + std::to_string(code);
    if (own_create("", end_marker.c_str(), &f.fd)) (void)write_full(f.fd, text.data(), text.size());
}

TEST_F(TwoSessions, DoorExitRunsTheDoorsEndHookFirst) {
    TestLine line;
    begin(line);
    end_marker = "END.TXT";
    Settings s = fenwold_settings();
    s.at_end = write_end_marker;
    configure(s);
    line.hang_up();
    EXPECT_EQ(check_line(), ERROR_LINE_GONE);
    int fd = 0;
    EXPECT_EQ(own_create("", "AFTER.TXT", &fd), ERROR_LINE_GONE)
        << "no file is made once the session is over";
    EXPECT_EQ(fd, -1);
    EXPECT_EXIT(end_if_over(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(cwd / "END.TXT"), "ended 0");
    EXPECT_NE(access((cwd / "AFTER.TXT").c_str(), F_OK), 0);
}

} // namespace
