// Cursor positioning, clear to the end of the row and the status line: the bytes on the wire,
// what a terminal emulator shows of them, and nothing at all on a terminal without ANSI.
#include <string>

#include "terminal_fixture.h"

namespace {

using ScreenCallsTest = TerminalTest;
using ScreenCallsDeathTest = TerminalTest;

constexpr int ROWS = 25;

// Lines "line 1" to "line n", each ended by a line feed.
void put_lines(int from, int to) {
    for (int i = from; i <= to; i++)
        put_format("line %d\n", i);
}

TEST_F(ScreenCallsTest, WithoutAnsiNothingIsWrittenAndPagingIsAsBefore) {
    use_terminal(PLAIN_TERM);
    door.screen_rows = ROWS;
    move_cursor(3, 4);
    clear_to_line_end();
    status_line("Node 1");
    EXPECT_EQ(line.output(), "");
    // The pause comes after a whole screen less its prompt's row, as with no status line.
    push_key('x');
    put_lines(1, ROWS - 1);
    std::string out = line.output();
    EXPECT_EQ(count_of(out, "[Hit a key]"), 1u);
    EXPECT_EQ(out.find("[Hit a key]"), out.find("line 24\r\n") + 9);
    status_line("");
    EXPECT_EQ(line.output(), "");
}

TEST_F(ScreenCallsTest, CursorAndClearToTheEndOfTheRow) {
    use_terminal(ANSI_COLOUR_TERM);
    move_cursor(5, 10);
    move_cursor(0, 0);
    clear_to_line_end();
    EXPECT_EQ(line.output(), "\x1b[5;10H\x1b[1;1H\x1b[K");

    put_text("0123456789");
    move_cursor(1, 4);
    clear_to_line_end();
    put_text("ab");
    move_cursor(3, 7);
    put_text("x");
    Screen s = render_screen(line.output(), ROWS);
    EXPECT_EQ(s.row(0), "012ab");
    EXPECT_EQ(s.row(2), "      x");
    EXPECT_EQ(s.cursor_row, 2);
    EXPECT_EQ(s.cursor_col, 7);
}

TEST_F(ScreenCallsTest, TheStatusLineStaysOnTheBottomRowWhileTheRestScrolls) {
    use_terminal(ANSI_COLOUR_TERM);
    door.screen_rows = ROWS;
    put_text("\1gbefore");
    status_line("\1hNode 1\1n  Alice Smith\tTime 59:00");
    put_text(" after"); // the cursor and the colour come back where they were
    std::string first = line.output();
    EXPECT_EQ(first, "\x1b[32mbefore"
                     "\x1b"
                     "D\x1b"
                     "M\x1b"
                     "7\x1b[1;24r\x1b"
                     "8"
                     "\x1b"
                     "7\x1b[25;1H\x1b[0m\x1b[K\x1b[7mNode 1  Alice Smith Time 59:00\x1b"
                     "8"
                     " after");

    // Paging counts the rows above the status line: the pause after 23 line feeds.
    push_key('x');
    put_text("\n");
    put_lines(1, 40);
    std::string out = first + line.output();
    EXPECT_EQ(count_of(out, "[Hit a key]"), 1u);
    // 23 line feeds: the one after " after" and 22 lines.
    EXPECT_NE(out.find("line 22\r\n\x1b[31m\x1b[1m[Hit a key]"), std::string::npos);
    Screen s = render_screen(out, ROWS);
    EXPECT_EQ(s.row(ROWS - 1), "Node 1  Alice Smith Time 59:00");
    EXPECT_TRUE(s.cell(ROWS - 1, 0).reverse);
    EXPECT_EQ(s.row(ROWS - 2), "");
    EXPECT_EQ(s.row(ROWS - 3), "line 40");
    EXPECT_EQ(s.cursor_row, ROWS - 2);
    EXPECT_FALSE(s.cell(ROWS - 3, 0).reverse);

    // A new text replaces the old; a clear of the screen draws it again.
    status_line("Node 1  short");
    clear_screen();
    put_text("top");
    out += line.output();
    s = render_screen(out, ROWS);
    EXPECT_EQ(s.row(0), "top");
    EXPECT_EQ(s.row(ROWS - 1), "Node 1  short");
    // A row asked for below the door's part is its last row.
    move_cursor(ROWS, 1);
    put_text("last");
    out += line.output();
    s = render_screen(out, ROWS);
    EXPECT_EQ(s.row(ROWS - 2), "last");
    EXPECT_EQ(s.row(ROWS - 1), "Node 1  short");

    // Taken away: the row is cleared and the whole screen scrolls again.
    status_line(nullptr);
    put_text("\n");
    put_lines(1, 3);
    out += line.output();
    s = render_screen(out, ROWS);
    EXPECT_EQ(s.row(ROWS - 2), "line 3");
    EXPECT_EQ(s.row(ROWS - 4), "line 1");
    EXPECT_EQ(s.cursor_row, ROWS - 1);
    EXPECT_EQ(s.row(ROWS - 1), "");
}

TEST_F(ScreenCallsTest, AStatusLineShownWhileTheCursorIsOnTheBottomRowMovesItUp) {
    use_terminal(ANSI_COLOUR_TERM);
    door.screen_rows = ROWS;
    put_text("top\n");
    move_cursor(ROWS, 1);
    put_text("bottom");
    status_line("status");
    put_text("+");
    Screen s = render_screen(line.output(), ROWS);
    EXPECT_EQ(s.row(ROWS - 2), "bottom+");
    EXPECT_EQ(s.row(ROWS - 1), "status");
    EXPECT_EQ(s.scrolled.size(), 1u); // the row above took the screen's first row off
}

TEST_F(ScreenCallsTest, NoStatusLineOnAScreenTooSmallOrOfRowsNotKnown) {
    use_terminal(ANSI_COLOUR_TERM);
    for (int8_t rows : {int8_t(0), int8_t(2), int8_t(-56)}) {
        door.screen_rows = rows;
        status_line("status");
        EXPECT_EQ(line.output(), "") << (int)rows;
    }
    // A long text is cut to 79 columns.
    door.screen_rows = ROWS;
    status_line(std::string(100, 'x').c_str());
    Screen s = render_screen(line.output(), ROWS);
    EXPECT_EQ(s.row(ROWS - 1), std::string(79, 'x'));
}

// door_exit gives the host its whole screen back.
TEST_F(ScreenCallsDeathTest, TheDoorsEndTakesTheStatusLineAway) {
    use_terminal(ANSI_COLOUR_TERM);
    door.screen_rows = ROWS;
    status_line("status");
    line.output();
    EXPECT_EXIT(door_exit(0), ::testing::ExitedWithCode(0), "");
    std::string end = line.output();
    EXPECT_EQ(end, "\x1b"
                   "7\x1b[r\x1b[25;1H\x1b[0m\x1b[K\x1b"
                   "8");
}

} // namespace
