// Key input: the pushed keys, Ctrl-C, the filters, the hot keys and the limits of a key wait.
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "terminal_fixture.h"

namespace {

using KeysTest = TerminalTest;
using KeysDeathTest = TerminalTest;

TEST_F(KeysTest, PushedKeysComeFirstAndTheRingWraps) {
    push_key('a');
    push_key('b');
    line.keys("c");
    EXPECT_EQ(read_key(), 'a');
    EXPECT_EQ(read_key(), 'b');
    EXPECT_EQ(read_key(), 'c');
    EXPECT_EQ(read_key(), 0);

    // Round the ring more than once, then fill it to its 255 keys.
    for (int i = 0; i < 300; i++) {
        push_key((uint8_t)(32 + i % 90));
        ASSERT_EQ(read_key(), 32 + i % 90) << i;
    }
    for (int i = 0; i < 255; i++)
        push_key((uint8_t)(32 + i % 90));
    for (int i = 0; i < 255; i++)
        ASSERT_EQ(read_key(), 32 + i % 90) << i;
    EXPECT_EQ(read_key(), 0);
}

TEST_F(KeysTest, TerminalSequencesAreThePcExtendedKeys) {
    struct Case {
        const char* sequence;
        uint8_t code;
    } cases[] = {
        {"\x1b[D", 29},
        {"\x1bOD", 29},
        {"\x1b[C", 6},
        {"\x1bOC", 6},
        {"\x1b[H", 2},
        {"\x1b[1~", 2},
        {"\x1bOH", 2},
        {"\x1b[7~", 2},
        {"\x1b[F", 5},
        {"\x1b[4~", 5},
        {"\x1bOF", 5},
        {"\x1b[8~", 5},
        {"\x1b[2~", 31},
        {"\x1b[3~", 127},
        // No PC key the door knows: Up and Down too, so Down never acts as Enter.
        {"\x1b[A", 0},
        {"\x1b[B", 0},
        {"\x1bOA", 0},
        {"\x1bOB", 0},
        {"\x1bOP", 0},
        {"\x1bOQ", 0},
        {"\x1b[5~", 0},
        {"\x1b[6~", 0},
        {"\x1b[15~", 0},
        {"\x1b[1;5D", 0},
        {"\x1b[3;2~", 0},
        {"\x1b[[A", 0},
        {"\x1b[[E", 0},
        {"\x1b[?25h", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.sequence));
        line.keys(std::string(c.sequence) + "x");
        EXPECT_EQ(read_key(), c.code);
        EXPECT_EQ(read_key(), 'x'); // the whole sequence was one key
    }
    // A lone ESC, and an ESC before something that is no sequence, stay the key 27.
    line.keys("\x1b");
    EXPECT_EQ(read_key(), 27);
    line.keys("\x1bx\x1b\x1b[D");
    for (int want : {27, (int)'x', 27, 29})
        EXPECT_EQ(read_key(), want);
    // An extended key is not a hot key and is not taken for Ctrl-C.
    line.keys("\x03\x1b[D");
    EXPECT_EQ(read_key(), 3);
    EXPECT_EQ(read_key(), 29);
    abort_flag = 0;
}

// While the break is pending every key reads as Ctrl-C, but no key stays no key: a door that
// polls must get to its line check.
TEST_F(KeysTest, CtrlCHoldsEveryKeyUntilTheNextWait) {
    line.keys("\x03"
              "a");
    EXPECT_EQ(read_key(), 3);
    EXPECT_TRUE(abort_flag);
    EXPECT_EQ(read_key(), 3); // the a, taken as 3
    EXPECT_EQ(read_key(), 0); // no key at all
    EXPECT_TRUE(abort_flag);
    line.keys("z");
    EXPECT_EQ(wait_key(0), 'z');
    EXPECT_FALSE(abort_flag);
}

TEST_F(KeysTest, ABreakDuringAWaitEndsItWithCtrlC) {
    std::thread breaker([] {
        sleep_ms(300);
        abort_flag = 1; // what the break handler does
    });
    EXPECT_EQ(wait_key(0), 3);
    breaker.join();
}

TEST_F(KeysTest, Filters) {
    struct Case {
        uint16_t mode;
        std::string keys;
        uint8_t returned;
    };
    const std::vector<Case> cases = {
        {0, "\n\nq", 'q'}, // a line feed is never returned
        {0, "\r", 13},
        {INPUT_DIGITS_ONLY, "ab !~5", '5'},
        {INPUT_DIGITS_ONLY, "x\r", 13},     // control keys pass
        {INPUT_DIGITS_ONLY, "x\x80", 0x80}, // so do bytes from 128 up
        {INPUT_DIGITS_ONLY, "x\x7f", 0x7f},
        {INPUT_LETTERS_ONLY, "1 .;x", 'x'},
        {INPUT_LETTERS_ONLY, "1\b", '\b'},
        {INPUT_UPPER_CASE, "y", 'Y'},
        {INPUT_UPPER_CASE, "{", '{'},
        {INPUT_UPPER_CASE, "\xe9", 0xe9},
        {INPUT_UPPER_CASE | INPUT_DIGITS_ONLY, "a7", '7'},
        {INPUT_UPPER_CASE | INPUT_LETTERS_ONLY, "4z", 'Z'},
    };
    for (const Case& c : cases) {
        line.keys(c.keys);
        EXPECT_EQ(wait_key(c.mode), c.returned) << "mode " << c.mode << " keys " << c.keys;
    }
    EXPECT_EQ(read_key(), 0);
}

TEST_F(KeysTest, CtrlURedisplaysTheInterruptedLineInItsAttribute) {
    use_terminal(ANSI_COLOUR_TERM);
    put_text("\1y\1hFirst\r\n"); // the next line starts in high-intensity yellow
    put_text("Name: \1cAl");
    line.keys("\x15"
              "x");
    EXPECT_EQ(wait_key(0), 'x');
    EXPECT_EQ(line_count, 0);

    Screen s = render_screen(line.output());
    int first = s.find_row("Name: Al");
    ASSERT_GE(first, 0) << s.text();
    EXPECT_GT(s.cursor_row, first + 1) << s.text(); // the list came in between
    EXPECT_EQ(s.row(first + 1), "");                // and started on a new line
    EXPECT_EQ(s.row(s.cursor_row), "Name: Al") << s.text();
    EXPECT_EQ(s.cursor_col, 8);
    EXPECT_EQ(s.row(s.cursor_row - 1), "");
    Cell n = s.cell(s.cursor_row, 0), a = s.cell(s.cursor_row, 6);
    EXPECT_EQ(n.fg, 6);
    EXPECT_TRUE(n.bold);
    EXPECT_EQ(a.fg, 3);
    EXPECT_TRUE(a.bold);
}

TEST_F(KeysTest, CtrlPReplaysALineWithACarriageReturn) {
    use_terminal(PLAIN_TERM);
    put_text("12345\rAB");
    line.keys("\x10"
              "x");
    EXPECT_EQ(wait_key(0), 'x');
    Screen s = render_screen(line.output());
    EXPECT_EQ(s.row(0), "AB345");
    EXPECT_GT(s.cursor_row, 0);
    EXPECT_EQ(s.row(s.cursor_row), "AB345") << s.text();
    EXPECT_EQ(s.cursor_col, 2);
}

TEST_F(KeysTest, AnOverlongLineKeepsItsLastPart) {
    use_terminal(PLAIN_TERM);
    std::string text(512, 'a');
    text += std::string(88, 'b');
    put_raw(text.c_str());
    EXPECT_EQ(current_line_length, 88);
    line.output();
    line.keys("\x10"
              "x");
    EXPECT_EQ(wait_key(0), 'x');
    std::string out = line.output();
    EXPECT_EQ(out.substr(out.size() - 90), "\r\n" + std::string(88, 'b'));
}

TEST_F(KeysTest, CtrlPIsNotOpenedInsideItself) {
    NodeRecord other{};
    other.status = STATUS_IN_USE;
    other.node_user = 2;
    board.set_node(2, other);
    // Ctrl-P in the node prompt is swallowed; Q ends the dialogue; Ctrl-^ opens it again.
    line.keys("\x10\x10q\x1eqx");
    EXPECT_EQ(wait_key(0), 'x');
    EXPECT_EQ(count_of(line.output(), "Number of node to send message to"), 2u);
}

TEST_F(KeysTest, AFifthNestedHotKeyIsRefused) {
    use_terminal(PLAIN_TERM);
    // With three rows every node list pauses at once, and Ctrl-U at that pause nests another.
    door.screen_rows = 3;
    put_text("prompt: ");
    line.keys(std::string(5, '\x15') + std::string(40, '\r'));
    EXPECT_EQ(wait_key(0), '\r');
    std::string out = line.output();
    EXPECT_EQ(count_of(out, "Node  1: "), 4u);
    Screen s = render_screen(out, 200, 80);
    EXPECT_EQ(s.row(s.cursor_row), "prompt:");
}

TEST_F(KeysTest, WarningBellsOncePerWait) {
    std::thread mover([this] {
        sleep_ms(300);
        plat_clock_set_offset(181);
        sleep_ms(700); // several more rounds of the wait
        line.keys("k");
    });
    EXPECT_EQ(wait_key(0), 'k');
    mover.join();
    std::string out = line.output();
    EXPECT_EQ(out, "\a\a\a\a\a");
    // A new wait starts its own clock.
    line.keys("j");
    EXPECT_EQ(wait_key(0), 'j');
    EXPECT_EQ(line.output(), "");
}

TEST_F(KeysTest, AClockSetBackNeitherWarnsNorTimesOut) {
    std::thread mover([this] {
        sleep_ms(300);
        plat_clock_set_offset(-1000);
        sleep_ms(400);
        line.keys("k");
    });
    EXPECT_EQ(wait_key(0), 'k');
    mover.join();
    EXPECT_EQ(line.output(), "");
}

TEST_F(KeysTest, AWaitSleeps) {
    std::thread typist([this] {
        sleep_ms(1000);
        line.keys("k");
    });
    struct rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    EXPECT_EQ(wait_key(0), 'k');
    getrusage(RUSAGE_THREAD, &after);
    typist.join();
    auto micros = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    EXPECT_LT(micros(after) - micros(before), 10000L); // under 1% of the second waited
}

TEST_F(KeysTest, KeysBeforeAHangUpAreStillKeys) {
    line.keys("ab");
    line.hang_up();
    EXPECT_EQ(wait_key(0), 'a');
    EXPECT_EQ(wait_key(0), 'b');
}

// The ends of a key wait: the session is over, with its reason and exit code 0, and every later
// wait returns at once without a byte.
void expect_ended(ErrorCode why) {
    EXPECT_EQ(session_end(), why);
    EXPECT_EQ(last_error().code, why);
    EXPECT_EQ(session_end_code(), 0);
    EXPECT_EQ(wait_key(0), 0);
    EXPECT_EQ(read_key(), 0);
}

TEST_F(KeysTest, TheWaitEndsWhenTheLineHasGone) {
    line.hang_up();
    EXPECT_EQ(wait_key(0), 0);
    expect_ended(ERROR_LINE_GONE);
    EXPECT_EQ(line.output(), "");
}

// A key wait while the clock moves 301 s on under it, past the idle limit: it ends with no key.
void wait_key_while_the_clock_passes_the_idle_limit() {
    std::thread mover([] {
        sleep_ms(300);
        plat_clock_set_offset(301);
    });
    EXPECT_EQ(wait_key(0), 0);
    mover.join();
}

TEST_F(KeysTest, InactiveTooLong) {
    wait_key_while_the_clock_passes_the_idle_limit();
    expect_ended(ERROR_IDLE);
    EXPECT_EQ(line.output(), "\a\a\a\a\a\r\r\nInactive too long.\r\r\n");
}

TEST_F(KeysTest, TheLastWordsNeverPauseOnAShortScreen) {
    // Two line feeds fill a three-row screen; a pause there would wait for a key that never
    // comes and time out into the same message again.
    door.screen_rows = 3;
    wait_key_while_the_clock_passes_the_idle_limit();
    expect_ended(ERROR_IDLE);
    std::string out = line.output();
    EXPECT_NE(out.find("Inactive too long."), std::string::npos);
    EXPECT_EQ(out.find("[Hit a key]"), std::string::npos);

    DoorContext kept = door;
    next_session(line);
    door = kept;
    door.time_allowed = 10;
    door.door_start_time = plat_time() - 11;
    EXPECT_EQ(check_time_left(), ERROR_TIME_UP);
    expect_ended(ERROR_TIME_UP);
    out = line.output();
    EXPECT_NE(out.find("Time's up."), std::string::npos);
    EXPECT_EQ(out.find("[Hit a key]"), std::string::npos);
}

TEST_F(KeysTest, DiscardedKeysDoNotRestartTheIdleClock) {
    std::thread typist([this] {
        sleep_ms(300);
        plat_clock_set_offset(200);
        line.keys("abc");
        sleep_ms(300);
        plat_clock_set_offset(301);
        line.keys("d");
    });
    EXPECT_EQ(wait_key(INPUT_DIGITS_ONLY), 0);
    typist.join();
    expect_ended(ERROR_IDLE);
    EXPECT_NE(line.output().find("Inactive too long."), std::string::npos);
}

TEST_F(KeysTest, TimeInAHotKeyCountsTowardsTheInterruptedWait) {
    // Each pause inside the node list waits less than the limit; the wait around them does not.
    door.screen_rows = 3;
    std::thread typist([this] {
        sleep_ms(300);
        line.keys("\r");
        plat_clock_set_offset(200);
        sleep_ms(300);
        // The clock moves before the keys, so that no key can end the outer wait first.
        plat_clock_set_offset(350);
        line.keys("\r\r\r");
    });
    line.keys("\x15");
    EXPECT_EQ(wait_key(0), 0);
    typist.join();
    expect_ended(ERROR_IDLE);
    std::string out = line.output();
    EXPECT_NE(out.find("[Hit a key] "), std::string::npos);
    EXPECT_NE(out.find("Inactive too long."), std::string::npos);
}

// The door's end after the kit ended the session, as a host sees it: exit code 0, and the
// terminal left in the normal attribute, the reset the last thing sent.
TEST_F(KeysDeathTest, TimeIsUpAfterTheAllowedSeconds) {
    door.time_allowed = 600;
    door.door_start_time = plat_time() - 601;
    EXPECT_EQ(wait_key(0), 0);
    expect_ended(ERROR_TIME_UP);
    EXPECT_EQ(line.output(), "\r\n\x1b[31m\x1b[1mTime's up.\r\n");
    EXPECT_EXIT(end_if_over(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(line.output(), "\x1b[0m");
}

TEST_F(KeysTest, TimeLimitBoundaryAndSysops) {
    door.time_allowed = 600;
    door.door_start_time = plat_time() - 600;
    (void)check_time_left(); // exactly the allowed time still goes on

    door.user_access = SYSOP_LEVEL;
    door.door_start_time = plat_time() - 30000;
    (void)check_time_left();
    std::thread typist([this] {
        sleep_ms(400);
        line.keys("k");
    });
    EXPECT_EQ(wait_key(0), 'k');
    typist.join();
    EXPECT_EQ(line.output(), "");

    // Levels from 128 up arrive negative and are no sysops.
    door.user_access = (int8_t)200;
    EXPECT_EQ(check_time_left(), ERROR_TIME_UP);
}

} // namespace
