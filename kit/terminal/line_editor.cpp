// The line editor: one line of text from the caller, edited on the screen as it is typed.
//
// The line lives in a 256-byte work area. Every index the editor writes stays at or below max,
// and max is held to 0..81, so no key sequence can reach past the work area, the caller's buffer
// (max + 1 bytes), wrap_carry or the redraw and strip areas.
//
// Without an ANSI terminal the cursor never leaves the end of the line: every key that would
// move it left or switch insert mode on does nothing there, so the in-text echo paths below are
// only ever taken for ANSI callers.
#include <cstdio>
#include <cstring>

#include "terminal_internal.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr int16_t LINE_LIMIT = 81; // the strip area (82) and the redraw area (83) allow no more
constexpr int STRIP_AREA = 82;
constexpr int REDRAW_AREA = 83;
constexpr int TAB_STOP = 4;
constexpr uint8_t FIELD_ATTR = 0x1F;  // high-intensity white on blue
constexpr uint8_t MARKER_BITS = 0x88; // high intensity and blink
constexpr uint8_t MARKER_CHAR = 0xB0; // light shade block
constexpr int SCREEN_EDGE = 80;       // the editor assumes an 80-column screen

struct Editor {
    char line[256];
    // Which characters of the line are the stand-in of one the caller's line could not carry:
    // they move with their characters.
    bool lost[256];
    int16_t c; // cursor, 0..max
    int16_t n; // length, c <= n <= max
    int16_t max;
    uint16_t mode;
    bool insert_mode;
};

bool ansi() {
    return (door.user_term & TERM_ANSI) != 0;
}
uint8_t to_upper(uint8_t k) {
    return k >= 'a' && k <= 'z' ? k - 32 : k;
}
uint8_t to_lower(uint8_t k) {
    return k >= 'A' && k <= 'Z' ? k + 32 : k;
}

bool accepted_code(uint8_t code) {
    static const char ACCEPTED[] = "-01234567BCGHIKLMNPRWY_";
    code = to_upper(code);
    return code != 0 && std::memchr(ACCEPTED, code, sizeof ACCEPTED - 1) != nullptr;
}

// Moves everything from the cursor one place right. On a full line the last character goes to
// position max, outside the line, and is lost.
void open_gap(Editor& e) {
    if (e.n < e.max) e.n++;
    for (int16_t i = e.n; i > e.c; i--) {
        e.line[i] = e.line[i - 1];
        e.lost[i] = e.lost[i - 1];
    }
}

// Stores a character at the cursor and moves the cursor past it.
void store(Editor& e, char ch, bool lost = false) {
    e.lost[e.c] = lost;
    e.line[e.c++] = ch;
}

// Whether the characters from `from` up to `to` hold a stand-in.
bool holds_lost_from(const Editor& e, int from, int to) {
    for (int i = from; i < to; i++)
        if (e.lost[i]) return true;
    return false;
}
bool holds_lost(const Editor& e, int16_t len) {
    return holds_lost_from(e, 0, len);
}

// After a gap: shows the moved text and brings the cursor back to the gap.
void show_moved(const Editor& e) {
    int count = e.n - e.c;
    put_format_raw("%.*s", count, e.line + e.c);
    put_format_raw("\x1b[%dD", count);
}

// Removes k characters at the cursor, with the screen cursor at c: the rest moves left with
// echo, the old end is blanked and the cursor returns to c.
void close_gap(Editor& e, int16_t k) {
    for (int16_t i = e.c; i + k < e.n; i++) {
        e.line[i] = e.line[i + k];
        e.lost[i] = e.lost[i + k];
        put_char(static_cast<uint8_t>(e.line[i]));
    }
    for (int16_t i = 0; i < k; i++)
        put_char(' ');
    put_format("\x1b[%dD", e.n - e.c);
    e.n = static_cast<int16_t>(e.n - k);
}

// Copies the line (ended at len) into the caller's buffer, which holds max + 1 bytes.
void copy_out(Editor& e, char* buf, int16_t len) {
    line_incomplete = holds_lost(e, len);
    e.line[len] = 0;
    std::memcpy(buf, e.line, static_cast<size_t>(len) + 1);
}

// Removes the character under the cursor: the rest of the line moves left and is echoed, its old
// last column is blanked, and the cursor goes back to where it was.
void pull_line_left(Editor& e) {
    e.n--;
    for (int16_t i = e.c; i < e.n; i++) {
        e.line[i] = e.line[i + 1];
        e.lost[i] = e.lost[i + 1];
        put_char(static_cast<uint8_t>(e.line[i]));
    }
    put_char(' ');
    put_format("\x1b[%dD", e.n - e.c + 1);
}

void key_backspace(Editor& e) {
    if (e.c <= 0) return;
    bool at_end = e.c == e.n;
    e.c--;
    if (at_end) {
        e.n--;
        put_text("\b \b");
        return;
    }
    put_char(8);
    pull_line_left(e);
}

void key_delete(Editor& e) {
    if (e.c >= e.n) return;
    pull_line_left(e);
}

// Ctrl-D: the word at the cursor and the spaces after it.
void key_delete_word(Editor& e) {
    if (e.c >= e.n) return;
    int16_t i = e.c;
    while (i < e.n && e.line[i] != ' ') {
        i++;
        put_char(' ');
    }
    while (i < e.n && e.line[i] == ' ') {
        i++;
        put_char(' ');
    }
    int16_t k = static_cast<int16_t>(i - e.c);
    put_format("\x1b[%dD", k);
    close_gap(e, k);
}

// Ctrl-W: the spaces and then the word left of the cursor.
void key_delete_word_left(Editor& e) {
    if (e.c <= 0) return;
    if (e.c == e.n) {
        while (e.c > 0 && e.line[e.c - 1] == ' ') {
            e.c--;
            e.n--;
            put_text("\b \b");
        }
        while (e.c > 0 && e.line[e.c - 1] != ' ') {
            e.c--;
            e.n--;
            put_text("\b \b");
        }
        return;
    }
    int16_t i = e.c;
    while (i > 0 && e.line[i - 1] == ' ') {
        i--;
        put_char(8);
    }
    while (i > 0 && e.line[i - 1] != ' ') {
        i--;
        put_char(8);
    }
    int16_t k = static_cast<int16_t>(e.c - i);
    e.c = i;
    close_gap(e, k);
}

void key_erase_line(Editor& e) {
    for (int16_t i = e.c; i < e.n; i++)
        put_char(' ');
    for (int16_t i = 0; i < e.n; i++)
        put_text("\b \b");
    e.c = 0;
    e.n = 0;
}

void key_next_word(Editor& e) {
    if (!ansi() || e.c >= e.n) return;
    int16_t i = e.c;
    while (i < e.n && e.line[i] != ' ')
        i++;
    while (i < e.n && e.line[i] == ' ')
        i++;
    put_format("\x1b[%dC", i - e.c);
    e.c = i;
}

void key_previous_word(Editor& e) {
    if (!ansi() || e.c <= 0) return;
    int16_t i = e.c;
    while (i > 0 && e.line[i - 1] == ' ')
        i--;
    while (i > 0 && e.line[i - 1] != ' ')
        i--;
    put_format("\x1b[%dD", e.c - i);
    e.c = i;
}

// One space of a Tab: in insert mode it opens a gap, in overwrite mode it replaces.
void tab_space(Editor& e) {
    if (e.insert_mode) {
        open_gap(e);
        if (e.c == e.max - 1) e.insert_mode = false;
    }
    store(e, ' ');
    put_char(' ');
}

void key_tab(Editor& e) {
    if (e.c % TAB_STOP == 0 && e.c < e.max) tab_space(e);
    while (e.c < e.max && e.c % TAB_STOP != 0)
        tab_space(e);
    if (e.insert_mode) redraw_line(e.line, static_cast<uint8_t>(e.c), static_cast<uint8_t>(e.n), 0);
}

void key_insert(Editor& e) {
    if (!ansi()) return;
    if (e.insert_mode) {
        e.insert_mode = false;
        redraw_line(e.line, static_cast<uint8_t>(e.c), static_cast<uint8_t>(e.n), 0);
        return;
    }
    if (e.c >= e.n) return;
    e.insert_mode = true;
    // The marker sits near the right edge; the cursor is saved and restored around it.
    put_format("\x1b[s\x1b[%dC", SCREEN_EDGE - e.c);
    uint8_t saved = current_attr;
    set_attribute(static_cast<uint8_t>(saved | MARKER_BITS));
    put_char(MARKER_CHAR);
    set_attribute(saved);
    put_text("\x1b[u");
}

// In insert mode: opens a gap and shows the moved text. At the end of the line nothing moves,
// and the byte past the end is not part of the line, so nothing is shown.
void insert_gap_shown(Editor& e) {
    bool text_after = e.c < e.n;
    open_gap(e);
    if (text_after) show_moved(e);
}

void key_code_start(Editor& e) {
    if (!(e.mode & INPUT_ALLOW_CODES) || e.c > e.max - 3) return;
    if (e.insert_mode) insert_gap_shown(e);
    store(e, 1);
    put_char(1);
}

void key_bell(Editor& e) {
    if (!(e.mode & INPUT_ALLOW_CODES)) return;
    if (e.insert_mode) {
        open_gap(e); // a bell takes no column: nothing to redisplay
        if (e.c == e.max - 1) e.insert_mode = false;
    }
    if (e.c < e.max) {
        store(e, 7);
        put_char(7);
    }
}

// A character typed at a full line with word wrap. Returns the line's result length.
int16_t word_wrap(Editor& e, char* buf, uint8_t ch, bool lost) {
    e.line[e.c] = 0;
    if (ch == ' ') {
        copy_out(e, buf, e.c);
        if (strip_bad_codes(buf))
            redraw_line(buf, static_cast<uint8_t>(e.c), static_cast<uint8_t>(e.n),
                        INPUT_ALLOW_CODES);
        put_char('\n');
        return e.c;
    }
    int16_t p = e.c > 0 ? static_cast<int16_t>(e.c - 1) : 0;
    while (p > 0 && e.line[p] != ' ')
        p--;
    // A split at position 0 would carry nothing of the line and lose its first character.
    if (p == 0 || p < e.max / 2) {
        wrap_carry[0] = static_cast<char>(ch);
        wrap_carry[1] = 0;
        session.wrap_carry_incomplete = lost;
        copy_out(e, buf, e.c);
        if (strip_bad_codes(buf))
            redraw_line(buf, static_cast<uint8_t>(e.c), static_cast<uint8_t>(e.n),
                        INPUT_ALLOW_CODES);
        put_char('\n');
        return e.c;
    }
    size_t word = static_cast<size_t>(e.c - 1 - p);
    if (word > sizeof wrap_carry - 2) word = sizeof wrap_carry - 2;
    std::memcpy(wrap_carry, e.line + p + 1, word);
    wrap_carry[word] = static_cast<char>(ch);
    wrap_carry[word + 1] = 0;
    session.wrap_carry_incomplete = lost || holds_lost_from(e, p + 1, e.c);
    for (int16_t i = 0; i < e.c - p; i++)
        put_text("\b \b");
    copy_out(e, buf, p);
    if (strip_bad_codes(buf))
        redraw_line(buf, static_cast<uint8_t>(p), static_cast<uint8_t>(p), e.mode);
    put_char('\n');
    return p;
}

// Returns the result when the character finished the line (word wrap), -1 otherwise. lost: ch
// is the stand-in of a character the caller's line could not carry.
int16_t key_character(Editor& e, char* buf, uint8_t ch, bool lost) {
    if ((e.mode & INPUT_WORD_WRAP) && e.c == e.max && !e.insert_mode)
        return word_wrap(e, buf, ch, lost);
    if (e.c >= e.max) return -1;
    if (e.mode & INPUT_CAPITALISE_WORDS) {
        uint8_t before = e.c > 0 ? static_cast<uint8_t>(e.line[e.c - 1]) : ' ';
        bool word_start = before == ' ' || before == '-' || before == '.' || before == '_';
        ch = word_start ? to_upper(ch) : to_lower(ch);
    }
    if (e.insert_mode) {
        insert_gap_shown(e);
        if (e.c == e.max - 1) {
            put_text("  \b\b");
            e.insert_mode = false;
        }
    }
    store(e, static_cast<char>(ch), lost);
    put_char(ch);
    return -1;
}

// Ctrl-V: centres the line and finishes it.
int16_t key_centre(Editor& e, char* buf) {
    line_incomplete = holds_lost(e, e.n);
    e.line[e.n] = 0;
    int spaces = (e.max - visible_length(e.line)) / 2;
    if (spaces < 0) spaces = 0;
    // Codes take bytes but no columns: fewer spaces keep the result within max bytes.
    if (spaces + e.n > e.max) spaces = e.max - e.n;
    std::memset(buf, ' ', static_cast<size_t>(spaces));
    std::memcpy(buf + spaces, e.line, static_cast<size_t>(e.n) + 1);
    e.n = static_cast<int16_t>(spaces + e.n);
    if (e.mode & INPUT_ALLOW_CODES) {
        redraw_line(buf, static_cast<uint8_t>(e.c), static_cast<uint8_t>(e.n), INPUT_ALLOW_CODES);
    } else {
        for (int16_t i = 0; i < e.c; i++)
            put_text("\b");
        put_text(buf);
        if (e.mode & INPUT_COLOUR_FIELD) set_attribute(7);
    }
    put_char('\n');
    return e.n;
}

int16_t key_enter(Editor& e, char* buf) {
    copy_out(e, buf, e.n);
    if (strip_bad_codes(buf) || e.insert_mode)
        redraw_line(buf, static_cast<uint8_t>(e.c), static_cast<uint8_t>(e.n), INPUT_ALLOW_CODES);
    if (e.mode & INPUT_COLOUR_FIELD) set_attribute(7);
    if (!(e.mode & INPUT_NO_LINE_END)) {
        put_char('\r');
        if (!(e.mode & INPUT_ALLOW_CODES)) put_char('\n');
    }
    return e.n;
}

void start_line(Editor& e, const char* buf) {
    if ((e.mode & INPUT_COLOUR_FIELD) && ansi()) {
        set_attribute(FIELD_ATTR);
        for (int16_t i = 0; i < e.max; i++)
            put_char(' ');
        // "\e[0D" would still move one column.
        if (e.max > 0) put_format("\x1b[%dD", e.max);
    }
    size_t len = strnlen(wrap_carry, sizeof wrap_carry - 1);
    std::memcpy(e.line, wrap_carry, len);
    // Where in the carried word its stand-in stood is not kept: the whole word counts.
    for (size_t i = 0; i < len; i++)
        e.lost[i] = session.wrap_carry_incomplete;
    wrap_carry[0] = 0;
    session.wrap_carry_incomplete = false;
    if (e.mode & INPUT_PREFILL) {
        // Never read past the caller's max + 1 bytes.
        size_t more = strnlen(buf, static_cast<size_t>(e.max));
        std::memcpy(e.line + len, buf, more);
        len += more;
    }
    if (len > static_cast<size_t>(e.max)) len = static_cast<size_t>(e.max);
    e.line[len] = 0;
    put_raw(e.line);
    if ((e.mode & INPUT_PREFILL) && !(e.mode & INPUT_COLOUR_FIELD) && ansi())
        put_text("\x1b[s\x1b[K\x1b[u");
    e.c = static_cast<int16_t>(len);
    e.n = e.c;
}

} // namespace

int16_t edit_line(char* buf, int16_t max, uint16_t mode) {
    Editor e{};
    e.max = max < 0 ? 0 : max > LINE_LIMIT ? LINE_LIMIT : max;
    e.mode = mode;
    e.insert_mode = false;
    line_incomplete = false;
    start_line(e, buf);

    for (;;) {
        uint8_t key = wait_key(mode);
        if (key == 0) {
            buf[0] = 0; // the session has ended: nothing was entered
            return 0;
        }
        int16_t done = -1;
        switch (key) {
        case 13:
            return key_enter(e, buf);
        case 1:
            key_code_start(e);
            break;
        case 2:
            if (ansi() && e.c > 0) {
                put_format("\x1b[%dD", e.c);
                e.c = 0;
            }
            break;
        case 4:
            key_delete_word(e);
            break;
        case 5:
            if (ansi() && e.c < e.n) {
                put_format("\x1b[%dC", e.n - e.c);
                e.c = e.n;
            }
            break;
        case 6:
            if (ansi() && e.c < e.n) {
                put_text("\x1b[C");
                e.c++;
            }
            break;
        case 7:
            key_bell(e);
            break;
        case 8:
            key_backspace(e);
            break;
        case 9:
            key_tab(e);
            break;
        case 14:
            key_next_word(e);
            break;
        case 18:
            redraw_line(e.line, static_cast<uint8_t>(e.c), static_cast<uint8_t>(e.n), 0);
            break;
        case 22:
            return key_centre(e, buf);
        case 23:
            key_delete_word_left(e);
            break;
        case 24:
            key_erase_line(e);
            break;
        case 25:
            if (ansi()) {
                put_text("\x1b[s\x1b[K\x1b[u");
                e.n = e.c;
            }
            break;
        case 27:
            // The platform's key read is the one place that reads the terminal's escape
            // sequences: each comes here as one key (Left, Right...) or as none, never as its
            // bytes. An Esc is the Esc key alone, and what follows it is a key of its own.
            break;
        case 28:
            key_previous_word(e);
            break;
        case 29:
            if (ansi() && e.c > 0) {
                put_text("\x1b[D");
                e.c--;
            }
            break;
        case 31:
            key_insert(e);
            break;
        case 127:
            // Many terminals send DEL for Backspace: at the end of the line, where Delete has
            // nothing to remove, it erases the character before the cursor. The Delete key
            // itself keeps its meaning everywhere.
            if (e.c == e.n && !key_was_extended)
                key_backspace(e);
            else
                key_delete(e);
            break;
        default:
            if (key >= 32) done = key_character(e, buf, key, key == KEY_LOST && key_was_extended);
            break;
        }
        if (done >= 0) return done;
        if (e.c > e.n) e.n = e.c;
        if ((mode & INPUT_END_ON_EMPTY) && e.n == 0) {
            line_incomplete = false;
            return 0;
        }
    }
}

void redraw_line(const char* text, uint8_t cursor, uint8_t width, uint16_t mode) {
    char area[REDRAW_AREA];
    int w = width < REDRAW_AREA - 1 ? width : REDRAW_AREA - 1;
    std::snprintf(area, sizeof area, "%-*.*s", w, w, text);
    for (int i = 0; i < cursor; i++)
        put_char(8);
    if (mode & INPUT_ALLOW_CODES)
        put_text(area);
    else
        put_raw(area);
    if (ansi()) {
        put_text("\x1b[s");
        put_text("\x1b[K");
        put_text("\x1b[u");
        if (cursor < w) put_format("\x1b[%dD", w - cursor);
        return;
    }
    // Blank the rest of an 80-column line and come back to the end of the text.
    int pad = 79 - w;
    for (int i = 0; i < pad; i++)
        put_char(' ');
    for (int i = 0; i < pad; i++)
        put_char(8);
}

uint8_t strip_bad_codes(char* text) {
    char area[STRIP_AREA];
    size_t out = 0;
    uint8_t lead_ins = 0;
    const char* p = text;
    while (*p) {
        if (*p != 1) {
            if (out < sizeof area - 1) area[out++] = *p;
            p++;
            continue;
        }
        lead_ins++;
        uint8_t code = static_cast<uint8_t>(p[1]);
        if (code == 0) break; // a lone lead-in at the end
        if (accepted_code(code) && out < sizeof area - 2) {
            area[out++] = 1;
            area[out++] = static_cast<char>(code);
        }
        p += 2;
    }
    area[out] = 0;
    std::memcpy(text, area, out + 1);
    return lead_ins;
}

} // namespace dkit
