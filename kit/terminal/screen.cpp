// Places on the caller's screen: the cursor, the end of its row, and a status line on the bottom
// row that the door's own output scrolls above. All of it is ANSI: without ANSI each call writes
// nothing, and the door's output is a plain stream as before.
//
// The status line keeps the bottom row out of the terminal's scrolling region (DECSTBM), so line
// feeds scroll the rows above it and the row stays put; paging counts one row fewer. It is
// written straight to the line, between a save and a restore of the cursor and its attribute
// (DECSC, DECRC): the door's line, line_count and current_attr are as they were.
#include <cstdio>

#include "kit_state.h"
#include "platform.h"
#include "terminal_internal.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

bool is_ansi() {
    return (door.user_term & TERM_ANSI) != 0;
}

// The screen's rows as the design holds them, signed 8-bit: rows above 127 are not known.
int8_t design_rows() {
    return (int8_t)door.screen_rows;
}

// Rows of 3 or more leave room for a status line and two rows above it.
bool status_fits() {
    return design_rows() >= 3;
}

void out(const char* bytes) {
    size_t n = 0;
    while (bytes[n] != 0)
        n++;
    line_out(bytes, n);
}

// The cursor to the first column of the bottom row.
void out_bottom_row() {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "\x1b[%d;1H", (int)door.screen_rows);
    if (n > 0 && (size_t)n < sizeof buf) line_out(buf, (size_t)n);
}

// Scrolling from the top row to the row above the status line.
void out_region() {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "\x1b[1;%dr", door.screen_rows - 1);
    if (n > 0 && (size_t)n < sizeof buf) line_out(buf, (size_t)n);
}

} // namespace

int8_t door_screen_rows() {
    if (kit_state().status_on) return (int8_t)(design_rows() - 1);
    return design_rows();
}

void move_cursor(uint8_t row, uint8_t column) {
    if (!is_ansi() || kit_over()) return;
    if (row == 0) row = 1;
    if (column == 0) column = 1;
    int8_t last = door_screen_rows();
    if (kit_state().status_on && row > last) row = (uint8_t)last;
    put_format_raw("\x1b[%u;%uH", (unsigned)row, (unsigned)column);
}

void clear_to_line_end() {
    if (!is_ansi() || kit_over()) return;
    put_raw("\x1b[K");
}

void status_line_draw() {
    KitState& k = kit_state();
    if (!k.status_on || kit_over()) return;
    out("\x1b"
        "7");
    out_bottom_row();
    out("\x1b[0m\x1b[K\x1b[7m");
    out(k.status_text);
    out("\x1b"
        "8");
}

void status_line(const char* text) {
    KitState& k = kit_state();
    if (!is_ansi() || kit_over()) return;
    if (text == nullptr || *text == 0) {
        if (!k.status_on) return;
        status_line_end();
        return;
    }
    if (!status_fits()) return;
    // The text as shown: attribute codes left out, control bytes as spaces, cut to the row less
    // its last column (a byte there would make the terminal wrap at the next one).
    size_t n = 0;
    for (const uint8_t* p = (const uint8_t*)text; *p != 0 && n + 1 < sizeof k.status_text; p++) {
        if (*p == 1) {
            if (p[1] == 0) break;
            p++;
            continue;
        }
        k.status_text[n++] = *p < 32 ? ' ' : (char)*p;
    }
    k.status_text[n] = 0;
    if (!k.status_on) {
        // An index and a reverse index leave the cursor where it was, unless it was on the
        // bottom row: then the screen scrolls up one and the cursor is on the row above, out
        // of the status line's way. The region's change sends the cursor home: it is saved.
        out("\x1b"
            "D\x1b"
            "M\x1b"
            "7");
        out_region();
        out("\x1b"
            "8");
        k.status_on = true;
    }
    status_line_draw();
}

void status_line_end() {
    KitState& k = kit_state();
    if (!k.status_on) return;
    k.status_on = false;
    // The whole screen scrolls again, and the bottom row is cleared.
    out("\x1b"
        "7\x1b[r");
    out_bottom_row();
    out("\x1b[0m\x1b[K");
    out("\x1b"
        "8");
}

} // namespace dkit
