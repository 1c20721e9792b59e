// Texts from the board's files, shown on the sysop's terminal. The files hold whatever callers
// and doors wrote, so every control byte is spelled out instead of being sent.
#include <cstdint>
#include <cstring>

#include "cli.h"

namespace {

// The PC character set from 0x80 up, as Unicode code points.
constexpr uint16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8
};

struct Utf8Table {
    char glyph[128][4]; // every code point above is below 0x10000: at most 3 bytes
    Utf8Table() {
        for (int i = 0; i < 128; ++i) {
            uint16_t cp = CP437_HIGH[i];
            char* g = glyph[i];
            if (cp < 0x800) {
                g[0] = static_cast<char>(0xC0 | (cp >> 6));
                g[1] = static_cast<char>(0x80 | (cp & 0x3F));
                g[2] = 0;
            } else {
                g[0] = static_cast<char>(0xE0 | (cp >> 12));
                g[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                g[2] = static_cast<char>(0x80 | (cp & 0x3F));
                g[3] = 0;
            }
        }
    }
};

const Utf8Table UTF8_TABLE;

void caret(std::string* out, unsigned char byte) {
    out->push_back('^');
    out->push_back(byte == 0x7F ? '?' : static_cast<char>(byte + 0x40));
}

} // namespace

const char* cp437_utf8(unsigned char byte) {
    return byte >= 0x80 ? UTF8_TABLE.glyph[byte - 0x80] : "";
}

std::string shown_text(const std::string& bytes, bool lines, size_t* columns) {
    std::string out;
    size_t width = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (lines && b == '\n') {
            out.push_back('\n');
            continue;
        }
        if (lines && b == '\r') continue;
        if (b == 1 && i + 1 < bytes.size()) {
            // An attribute code and its code byte, which may itself be any byte.
            out += "^A";
            width += 2;
            b = static_cast<unsigned char>(bytes[++i]);
        }
        if (b >= 0x80) {
            out += cp437_utf8(b);
            width += 1;
        } else if (b < 0x20 || b == 0x7F) {
            caret(&out, b);
            width += 2;
        } else {
            out.push_back(static_cast<char>(b));
            width += 1;
        }
    }
    if (columns) *columns = width;
    return out;
}

bool pc_from_utf8(const std::string& utf8, std::string* pc) {
    pc->clear();
    for (size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            pc->push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // The sequence's length from its first byte; a glyph of the table must match it whole.
        size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        int found = -1;
        for (int k = 0; k < 128 && found < 0; ++k)
            if (utf8.compare(i, len, UTF8_TABLE.glyph[k]) == 0 &&
                strlen(UTF8_TABLE.glyph[k]) == len)
                found = k;
        if (found < 0) return false;
        pc->push_back(static_cast<char>(0x80 + found));
        i += len;
    }
    return true;
}

std::string pc_or_marks(const std::string& utf8) {
    std::string pc;
    return pc_from_utf8(utf8, &pc) ? pc : std::string(utf8.size(), '?');
}
