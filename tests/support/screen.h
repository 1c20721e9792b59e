// What the caller's terminal shows after a run of output: the bytes go through a terminal
// emulator (libvterm) with each byte one cell, as on a PC screen: bytes below 0x80 reach it
// unchanged, and every byte from 0x80 up is one glyph (never a C1 control), handed back as itself.
//
// Colours are PC colour numbers (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown,
// 7 white); the terminal's default foreground counts as 7 and its default background as 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct Cell {
    char ch = ' ';     // the byte shown; blank cells are spaces
    int fg = 7;        // PC colour number 0-7
    int bg = 0;        // PC colour number 0-7
    bool bold = false; // high intensity
    bool blink = false;
    bool reverse = false;
};

struct Screen {
    int height = 0, width = 0;
    std::vector<std::string> rows;        // every row at full width, blanks as spaces
    std::vector<std::vector<Cell>> cells; // [row][column]
    std::vector<std::string> scrolled;    // rows pushed off the top, oldest first, trimmed
    int cursor_row = 0, cursor_col = 0;   // 0-based
    int bells = 0;                        // BEL bytes seen

    // A cell; outside the screen gives a blank default cell.
    Cell cell(int r, int c) const;
    // Row text without trailing blanks; "" outside the screen.
    std::string row(int r) const;
    // The visible rows, trimmed, joined with '\n' (trailing empty rows dropped).
    std::string text() const;
    // Row number of the first visible row that contains needle, or -1.
    int find_row(std::string_view needle) const;
    bool contains(std::string_view needle) const { return find_row(needle) >= 0; }
};

Screen render_screen(std::string_view bytes, int rows = 25, int cols = 80);
