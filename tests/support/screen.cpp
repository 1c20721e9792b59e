#include "screen.h"

#include <vterm.h>

namespace {

// ANSI palette order (30-37: black red green yellow blue magenta cyan white) to PC numbers.
constexpr int ANSI_TO_PC[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string trim_right(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// A PC screen shows every byte from 0x80 up as a glyph of its character set. libvterm cannot:
// with UTF-8 off it strips the high bit of GR bytes and takes 0x80-0x9F as C1 controls. So each
// such byte travels as one private-use code point (one cell wide) and is turned back on the way
// out; everything below 0x80 reaches the emulator unchanged.
constexpr uint32_t HIGH_BYTE_BASE = 0xE000;

std::string widen_high_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) {
        char b = bytes[i];
        auto u = static_cast<unsigned char>(b);
        // The emulator reads CSI s and CSI u as margin settings; a caller's terminal, like the
        // PC's console driver, saves and restores the cursor with them.
        if (b == '\x1b' && i + 2 < bytes.size() && bytes[i + 1] == '[' &&
            (bytes[i + 2] == 's' || bytes[i + 2] == 'u')) {
            out.push_back('\x1b');
            out.push_back(bytes[i + 2] == 's' ? '7' : '8');
            i += 2;
            continue;
        }
        if (u < 0x80) {
            out.push_back(b);
            continue;
        }
        uint32_t cp = HIGH_BYTE_BASE + u;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

char cell_byte(const VTermScreenCell& c) {
    uint32_t ch = c.chars[0];
    if (ch == 0 || ch == static_cast<uint32_t>(-1)) return ' ';
    if (ch >= HIGH_BYTE_BASE + 0x80 && ch <= HIGH_BYTE_BASE + 0xFF)
        return static_cast<char>(ch - HIGH_BYTE_BASE);
    return ch < 0x80 ? static_cast<char>(ch) : '?';
}

// Bright palette entries (90-97, or 8-15 from a bold-as-bright emulator) count as high intensity.
int colour_number(const VTermColor& col, bool is_bg, bool* bright) {
    if (is_bg ? VTERM_COLOR_IS_DEFAULT_BG(&col) : VTERM_COLOR_IS_DEFAULT_FG(&col))
        return is_bg ? 0 : 7;
    if (!VTERM_COLOR_IS_INDEXED(&col)) return is_bg ? 0 : 7;
    int idx = col.indexed.idx;
    if (idx >= 8 && idx < 16) {
        if (bright) *bright = true;
        idx -= 8;
    }
    if (idx < 0 || idx >= 8) return is_bg ? 0 : 7;
    return ANSI_TO_PC[idx];
}

struct Collector {
    Screen* screen;
};

int on_push_line(int cols, const VTermScreenCell* cells, void* user) {
    auto* col = static_cast<Collector*>(user);
    std::string line;
    for (int i = 0; i < cols; ++i)
        line.push_back(cell_byte(cells[i]));
    col->screen->scrolled.push_back(trim_right(line));
    return 1;
}

int on_bell(void* user) {
    static_cast<Collector*>(user)->screen->bells++;
    return 1;
}

} // namespace

Cell Screen::cell(int r, int c) const {
    if (r < 0 || r >= height || c < 0 || c >= width) return Cell{};
    return cells[r][c];
}

std::string Screen::row(int r) const {
    if (r < 0 || r >= height) return "";
    return trim_right(rows[r]);
}

std::string Screen::text() const {
    std::string out;
    int last = height - 1;
    while (last >= 0 && row(last).empty())
        --last;
    for (int r = 0; r <= last; ++r) {
        out += row(r);
        if (r < last) out += '\n';
    }
    return out;
}

int Screen::find_row(std::string_view needle) const {
    for (int r = 0; r < height; ++r)
        if (rows[r].find(needle) != std::string::npos) return r;
    return -1;
}

Screen render_screen(std::string_view bytes, int rows, int cols) {
    Screen s;
    s.height = rows;
    s.width = cols;
    Collector collector{&s};

    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* vs = vterm_obtain_screen(vt);
    VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = on_push_line;
    callbacks.bell = on_bell;
    vterm_screen_set_callbacks(vs, &callbacks, &collector);
    vterm_screen_reset(vs, 1);
    std::string fed = widen_high_bytes(bytes);
    vterm_input_write(vt, fed.data(), fed.size());
    vterm_screen_flush_damage(vs);

    s.rows.assign(rows, std::string(cols, ' '));
    s.cells.assign(rows, std::vector<Cell>(cols));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            VTermScreenCell vc{};
            VTermPos pos{r, c};
            if (!vterm_screen_get_cell(vs, pos, &vc)) continue;
            Cell& out = s.cells[r][c];
            out.ch = cell_byte(vc);
            bool bright = false;
            out.fg = colour_number(vc.fg, false, &bright);
            out.bg = colour_number(vc.bg, true, nullptr);
            out.bold = vc.attrs.bold || bright;
            out.blink = vc.attrs.blink;
            out.reverse = vc.attrs.reverse;
            s.rows[r][c] = out.ch;
        }
    }
    VTermPos cursor{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt), &cursor);
    s.cursor_row = cursor.row;
    s.cursor_col = cursor.col;
    vterm_free(vt);
    return s;
}
