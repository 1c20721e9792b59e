// Output to the caller: every byte the door shows passes through put_char, which keeps the line
// counter for the "[Hit a key]" pause and a copy of the line being written (keys.cpp replays it
// after a hot key). Above it: attribute codes (0x01 + code byte) and ANSI colour.
#include <cstdio>
#include <cstring>

#include "kit_state.h"
#include "kit_text.h"
#include "platform.h"
#include "terminal_internal.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr int16_t LINE_SIZE = sizeof current_line;
constexpr const char* PAUSE_TEXT = "\1_\1r\1h[Hit a key] ";

// The ANSI colour number of each PC colour number (the PC swaps red and blue).
constexpr uint8_t ANSI_COLOUR[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// The colour letters, at the index of their PC colour number.
constexpr char COLOUR_LETTERS[] = "KBGCRMYW";
// Background colour number of the digit codes 0-7, which follow the ANSI order.
constexpr uint8_t DIGIT_BACKGROUND[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Whether put_char pauses at all. Rows of 0 or 1 cannot page sensibly: with 1 the pause would
// fire on every byte of its own prompt, with 0 only when the 8-bit counter wraps. Both mean no
// paging; this is the one place that decides it.
bool paging_enabled() {
    int8_t rows = door_screen_rows();
    return rows != 0 && rows != 1 && !kit_state().farewell_in_progress;
}

bool is_ansi() {
    return (door.user_term & TERM_ANSI) != 0;
}

uint8_t ascii_upper(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? (uint8_t)(c - 'a' + 'A') : c;
}

} // namespace

void put_char(uint8_t c) {
    if (kit_over()) return; // the session has ended: nothing more reaches the line
    line_out_byte((char)c);
    switch (c) {
    case '\n':
        line_count = (int8_t)(line_count + 1);
        current_line_length = 0;
        top_of_screen = false;
        break;
    case '\f':
        line_count = 0;
        current_line_length = 0;
        top_of_screen = true;
        break;
    case '\b':
        if (current_line_length > 0) current_line_length--;
        break;
    default:
        if (current_line_length == 0) current_line_attr = current_attr;
        // An overlong line starts its copy again rather than running past the buffer.
        if (current_line_length >= LINE_SIZE || current_line_length < 0) current_line_length = 0;
        current_line[current_line_length++] = (char)c;
        break;
    }
    // Both sides as signed 8-bit values, so the counter's wrap matches rows above 127.
    if (paging_enabled() && line_count == (int8_t)(door_screen_rows() - 1)) {
        line_count = 0;
        pause_prompt();
    }
}

void put_farewell(const char* text) {
    kit_state().farewell_in_progress = true;
    put_text(text);
}

void put_text(const char* text) {
    const uint8_t* p = (const uint8_t*)text;
    while (*p != 0 && !abort_flag) {
        if (*p == 1) {
            if (p[1] == 0) return; // a lone 0x01 at the end ends the text
            apply_attribute_code(p[1]);
            p += 2;
        } else {
            put_char(*p++);
        }
    }
}

void put_raw(const char* text) {
    for (const uint8_t* p = (const uint8_t*)text; *p != 0; p++)
        put_char(*p);
}

namespace {

void put_formatted(void (*put)(const char*), const char* format, va_list ap) DKIT_PRINTF(2, 0);
void put_formatted(void (*put)(const char*), const char* format, va_list ap) {
    char buf[OUTPUT_BUFFER_SIZE];
    if (format_bounded(buf, sizeof buf, format, ap) >= 0) put(buf);
}

} // namespace

void put_format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    put_formatted(put_text, format, ap);
    va_end(ap);
}

void put_format_raw(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    put_formatted(put_raw, format, ap);
    va_end(ap);
}

int16_t visible_length(const char* text) {
    int16_t n = 0;
    for (const uint8_t* p = (const uint8_t*)text; *p != 0; p++) {
        if (*p == 1) {
            if (p[1] == 0) break;
            p++;
        } else {
            n++;
        }
    }
    return n;
}

void set_attribute(uint8_t attr) {
    // Once the session has ended the terminal keeps what it shows, and door_exit resets it.
    if (!is_ansi() || kit_over()) return;
    uint8_t fg = attr & 0x07;
    uint8_t bg = (attr >> 4) & 0x07;
    if (!(door.user_term & TERM_COLOR)) {
        // Monochrome: any colour is white; white on white becomes black on white.
        if (fg != 0) fg = 7;
        if (bg != 0) bg = 7;
        if (fg != 0 && bg != 0) fg = 0;
        attr = (uint8_t)((attr & 0x88) | (bg << 4) | fg);
    }
    if (attr == current_attr) return;

    // Intensity and blink can only be switched off by a full reset.
    if ((!(attr & 0x08) && (current_attr & 0x08)) || (!(attr & 0x80) && (current_attr & 0x80)) ||
        attr == 7) {
        put_format("\x1b[0m");
        current_attr = 7;
    }
    if (attr == 7) return;

    if ((attr & 0x80) && !(current_attr & 0x80)) put_format("\x1b[5m");
    if ((attr & 0x08) && !(current_attr & 0x08)) put_format("\x1b[1m");
    if (fg != (current_attr & 0x07)) put_format("\x1b[%dm", 30 + ANSI_COLOUR[fg]);
    if (bg != ((current_attr >> 4) & 0x07)) put_format("\x1b[%dm", 40 + ANSI_COLOUR[bg]);
    current_attr = attr;
}

void apply_attribute_code(uint8_t code) {
    if (code >= 127) {
        unsigned columns = code - 127u;
        if (is_ansi()) {
            put_format("\x1b[%uC", columns);
        } else {
            for (unsigned i = 0; i < columns; i++)
                put_char(' ');
        }
        return;
    }
    uint8_t up = ascii_upper(code);
    const char* colour = up != 0 ? strchr(COLOUR_LETTERS, up) : nullptr;
    uint8_t a = current_attr;
    if (colour != nullptr) {
        a = (uint8_t)((a & 0xF8) | (colour - COLOUR_LETTERS));
    } else if (up >= '0' && up <= '7') {
        a = (uint8_t)((a & 0x8F) | (DIGIT_BACKGROUND[up - '0'] << 4));
    } else if (up == 'H') {
        a |= 0x08;
    } else if (up == 'I') {
        a |= 0x80;
    } else if (up == 'N') {
        a = 7;
    } else if (up == '-') {
        if (a & 0xF8) a = 7; // intensity, background or blink
    } else if (up == '_') {
        if (a & 0xF0) a = 7; // background or blink
    } else if (up == 'L') {
        clear_screen();
        return;
    } else if (up == 'P') {
        pause_prompt();
        return;
    } else {
        return; // E, O and every other byte do nothing
    }
    set_attribute(a);
}

void clear_screen() {
    if (is_ansi()) {
        // ESC[2J alone leaves the cursor where it was on most terminals; the PC's console
        // driver also sent it home.
        put_format("\x1b[2J\x1b[H");
        status_line_draw(); // the clear took the status line too
    } else {
        // There is no separate local console on Linux, so the form feed is the whole clear.
        put_char('\f');
    }
    top_of_screen = true;
    line_count = 0;
}

void clear_page() {
    clear_screen();
}

void pause_prompt() {
    uint8_t saved = current_attr;
    line_count = 0;
    put_text(PAUSE_TEXT);
    wait_key(0);
    for (int16_t i = visible_length(PAUSE_TEXT); i > 0; i--)
        put_text("\b \b");
    set_attribute(saved);
}

void put_hotkey_prompt(const char* prompt) {
    bool ansi = is_ansi();
    set_attribute(prompt_text_attr);
    const uint8_t* p = (const uint8_t*)prompt;
    while (*p != 0) {
        if (*p == '~' && p[1] != 0) {
            if (!ansi) put_char('(');
            set_attribute(hotkey_attr);
            put_char(p[1]);
            if (!ansi) put_char(')');
            set_attribute(prompt_text_attr);
            p += 2;
        } else {
            put_char(*p++);
        }
    }
    set_attribute(7);
}

} // namespace dkit
