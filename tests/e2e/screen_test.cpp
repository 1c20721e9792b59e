// The screen renderer the other tests read the door's output with.
#include <gtest/gtest.h>

#include "screen.h"

TEST(Screen, PlainTextCursorAndLineEnds) {
    Screen s = render_screen("Hello\r\nWorld");
    // Row text ends at the last character written, though the row keeps its full 80 cells (checked
    // below), so short strings compare equal.
    EXPECT_EQ(s.row(0), "Hello");
    EXPECT_EQ(s.row(1), "World");
    EXPECT_EQ(s.cursor_row, 1);
    EXPECT_EQ(s.cursor_col, 5);
    EXPECT_EQ(s.text(), "Hello\nWorld");
    EXPECT_EQ(s.find_row("orl"), 1);
    EXPECT_EQ(static_cast<int>(s.rows[0].size()), 80);
}

TEST(Screen, AnsiColoursMapToPcNumbers) {
    // SGR 30-37 in ANSI order must come back as PC colour numbers.
    const int pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    std::string bytes;
    // Both palettes are covered in one pass, the background running backwards: i = 1 sends 31;46
    // and must give foreground 4 and background pc[6] = 3.
    for (int i = 0; i < 8; ++i)
        bytes += "\x1b[" + std::to_string(30 + i) + ";" + std::to_string(40 + (7 - i)) + "mX";
    Screen s = render_screen(bytes);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(s.cell(0, i).fg, pc[i]) << i;
        EXPECT_EQ(s.cell(0, i).bg, pc[7 - i]) << i;
    }
}

TEST(Screen, BoldBlinkAndReset) {
    Screen s = render_screen("\x1b[1;5;33;44mA\x1b[0mB\x1b[93mC");
    Cell a = s.cell(0, 0);
    EXPECT_EQ(a.ch, 'A');
    EXPECT_TRUE(a.bold);
    EXPECT_TRUE(a.blink);
    EXPECT_EQ(a.fg, 6);
    EXPECT_EQ(a.bg, 1);
    Cell b = s.cell(0, 1);
    EXPECT_FALSE(b.bold);
    EXPECT_FALSE(b.blink);
    EXPECT_EQ(b.fg, 7);
    EXPECT_EQ(b.bg, 0);
    // The reset before B cleared bold, so here it can come from 93 alone.
    Cell c = s.cell(0, 2); // bright palette counts as high intensity
    EXPECT_TRUE(c.bold);
    EXPECT_EQ(c.fg, 6);
}

TEST(Screen, HighBytesAreOneCellEach) {
    // Nine bytes, nine columns. The z also ends the \xb3 escape, which would swallow a following
    // hex digit.
    Screen s = render_screen("a\xc4\xc4\xb3z\x9b\x80\xff.");
    EXPECT_EQ(s.cursor_col, 9);
    EXPECT_EQ(s.cell(0, 1).ch, '\xc4');
    EXPECT_EQ(s.cell(0, 3).ch, '\xb3');
    EXPECT_EQ(s.cell(0, 4).ch, 'z');
    EXPECT_EQ(s.cell(0, 5).ch, '\x9b'); // a glyph on a PC, not CSI
    EXPECT_EQ(s.row(0), "a\xc4\xc4\xb3z\x9b\x80\xff.");
}

TEST(Screen, ClearScrollAndBell) {
    std::string bytes = "junk\x1b[2J\x1b[H";
    for (int i = 0; i < 27; ++i)
        bytes += "line " + std::to_string(i) + "\r\n";
    bytes += "\a";
    Screen s = render_screen(bytes);
    ASSERT_EQ(s.scrolled.size(), 3u);
    EXPECT_EQ(s.scrolled[0], "line 0");
    EXPECT_EQ(s.row(0), "line 3");
    EXPECT_EQ(s.row(23), "line 26");
    EXPECT_EQ(s.cursor_row, 24);
    EXPECT_EQ(s.bells, 1);
    EXPECT_FALSE(s.contains("junk"));
}

TEST(Screen, OutsideIsBlank) {
    Screen s = render_screen("x", 5, 10);
    // Row 7 and cell (9, 99) lie beyond the 5 by 10 screen; reading there gives blanks, not an
    // error.
    EXPECT_EQ(s.row(7), "");
    EXPECT_EQ(s.cell(9, 99).ch, ' ');
}
