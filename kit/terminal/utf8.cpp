// Code page 437 and UTF-8, both ways. The table is the kit's one (host/cp437.h).
#include "utf8.h"

#include "cp437.h"

namespace dkit {

namespace {

// The PC bytes 0x80 to 0xFF ordered by code point, for the way in.
struct ReverseTable {
    // The two arrays run in parallel: code[i] and byte[i] belong to the same glyph, so they must
    // always be reordered together.
    uint16_t code[128];
    uint8_t byte[128];
    constexpr ReverseTable() : code(), byte() {
        for (int i = 0; i < 128; i++) {
            code[i] = CP437_HIGH[i];
            byte[i] = static_cast<uint8_t>(0x80 + i);
        }
        // An insertion sort, run at compile time because REVERSE is constexpr.
        // cp437_from_code_point searches by halves and would miss entries if code were not
        // ascending.
        for (int i = 1; i < 128; i++)
            for (int k = i; k > 0 && code[k - 1] > code[k]; k--) {
                uint16_t c = code[k];
                code[k] = code[k - 1];
                code[k - 1] = c;
                uint8_t b = byte[k];
                byte[k] = byte[k - 1];
                byte[k - 1] = b;
            }
    }
};

constexpr ReverseTable REVERSE;

} // namespace

size_t cp437_to_utf8(uint8_t byte, char* out) {
    if (byte < 0x80) {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    return utf8_encode(CP437_HIGH[byte - 0x80], out);
}

size_t cp437_to_utf8(const char* in, size_t n, char* out, size_t out_capacity, size_t* consumed) {
    size_t i = 0, w = 0;
    char glyph[CP437_UTF8_MAX];
    for (; i < n; i++) {
        size_t len = cp437_to_utf8(static_cast<uint8_t>(in[i]), glyph);
        // The whole glyph must fit before any of it is written. With room for 4 bytes and two
        // glyphs of 3, the first goes out, 3 + 3 exceeds 4, and *consumed is 1.
        if (w + len > out_capacity) break;
        for (size_t k = 0; k < len; k++)
            out[w++] = glyph[k];
    }
    *consumed = i;
    return w;
}

int cp437_from_code_point(uint32_t code) {
    if (code < 0x80) return static_cast<int>(code);
    // Finds the first entry not below code. lo ends at 128 when every entry is smaller, so the
    // bound is tested before the entry is read.
    size_t lo = 0, hi = 128;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (REVERSE.code[mid] < code)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < 128 && REVERSE.code[lo] == code ? REVERSE.byte[lo] : -1;
}

namespace {

// The letters of the PC set that are a base letter and a combining mark in decomposed form.
struct Composed {
    char base;
    uint16_t mark;
    uint8_t byte;
};
constexpr uint16_t GRAVE = 0x300, ACUTE = 0x301, CIRCUMFLEX = 0x302, TILDE = 0x303,
                   DIAERESIS = 0x308, RING = 0x30A, CEDILLA = 0x327;
constexpr Composed COMPOSED[] = {
    {'C', CEDILLA, 0x80},    {'u', DIAERESIS, 0x81}, {'e', ACUTE, 0x82},
    {'a', CIRCUMFLEX, 0x83}, {'a', DIAERESIS, 0x84}, {'a', GRAVE, 0x85},
    {'a', RING, 0x86},       {'c', CEDILLA, 0x87},   {'e', CIRCUMFLEX, 0x88},
    {'e', DIAERESIS, 0x89},  {'e', GRAVE, 0x8A},     {'i', DIAERESIS, 0x8B},
    {'i', CIRCUMFLEX, 0x8C}, {'i', GRAVE, 0x8D},     {'A', DIAERESIS, 0x8E},
    {'A', RING, 0x8F},       {'E', ACUTE, 0x90},     {'o', CIRCUMFLEX, 0x93},
    {'o', DIAERESIS, 0x94},  {'o', GRAVE, 0x95},     {'u', CIRCUMFLEX, 0x96},
    {'u', GRAVE, 0x97},      {'y', DIAERESIS, 0x98}, {'O', DIAERESIS, 0x99},
    {'U', DIAERESIS, 0x9A},  {'a', ACUTE, 0xA0},     {'i', ACUTE, 0xA1},
    {'o', ACUTE, 0xA2},      {'u', ACUTE, 0xA3},     {'n', TILDE, 0xA4},
    {'N', TILDE, 0xA5},
};

bool is_combining_mark(uint32_t code) {
    return code >= 0x300 && code <= 0x36F;
}

// Only the plain base letters match, so a byte that is already composed is never held and a second
// mark after it comes out as lost.
bool takes_a_mark(int byte) {
    for (const Composed& c : COMPOSED)
        if (c.base == byte) return true;
    return false;
}

int composed(int base, uint32_t mark) {
    for (const Composed& c : COMPOSED)
        if (c.base == base && c.mark == mark) return c.byte;
    return -1;
}

// Where one call writes. Nothing checks a capacity here: the caller must provide n +
// UTF8_DECODE_EXTRA bytes, and lost may be null.
struct Out {
    char* bytes;
    uint8_t* lost;
    size_t length;
};

void put(Out& o, int byte, bool lost) {
    o.bytes[o.length] = static_cast<char>(byte);
    if (o.lost) o.lost[o.length] = lost ? 1 : 0;
    o.length++;
}

void release_held(Utf8Decoder* d, Out& o) {
    if (d->held < 0) return;
    put(o, d->held, false);
    d->held = -1;
}

void lost_one(Utf8Decoder* d, Out& o) {
    release_held(d, o);
    put(o, UTF8_LOST, true);
}

// A whole character.
void character(Utf8Decoder* d, Out& o, uint32_t code) {
    if (is_combining_mark(code)) {
        // With 'e' held, U+0301 gives 0x82 in place of the letter. With 'n' held, it finds no
        // pair, and 'n' then '?' come out.
        int joined = d->held >= 0 ? composed(d->held, code) : -1;
        if (joined < 0) return lost_one(d, o);
        d->held = -1;
        put(o, joined, false);
        return;
    }
    release_held(d, o);
    int byte = cp437_from_code_point(code);
    if (byte < 0) return put(o, UTF8_LOST, true);
    if (takes_a_mark(byte)) {
        d->held = static_cast<int16_t>(byte);
        return;
    }
    put(o, byte, false);
}

void decode_byte(Utf8Decoder* d, Out& o, uint8_t b) {
    if (d->needed) {
        if ((b & 0xC0) == 0x80) {
            // Each continuation byte adds six bits: 0xC3 leaves 3, then 0xA9 makes 3 << 6 | 0x29 =
            // 0xE9.
            d->code = d->code << 6 | (b & 0x3Fu);
            if (--d->needed) return;
            uint32_t code = d->code;
            // The smallest code point that needs a sequence of each length, indexed by length.
            // 0xC0 0x80 gathers 0, below 0x80, and is lost as overlong.
            static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
            bool overlong = code < LEAST[d->length];
            bool surrogate = code >= 0xD800 && code <= 0xDFFF;
            d->code = 0;
            d->length = 0;
            if (overlong || surrogate || code > 0x10FFFF) return lost_one(d, o);
            return character(d, o, code);
        }
        // The sequence is broken: it is lost, and this byte starts afresh.
        d->needed = 0;
        d->code = 0;
        d->length = 0;
        // One input byte can put out three here: with 'e' held and 0xC3 waiting, 'x' gives 'e',
        // '?' and 'x'.
        lost_one(d, o);
    }
    if (b < 0x80) return character(d, o, b);
    // Lead bytes that can never be valid (0xC0, 0xC1, 0xF5 to 0xF7) are still taken, so that their
    // continuation bytes are consumed with them; the checks on the finished code then give one '?'
    // for the whole sequence.
    if (b >= 0xC0 && b <= 0xDF) {
        d->code = b & 0x1Fu;
        d->needed = 1;
        d->length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        d->code = b & 0x0Fu;
        d->needed = 2;
        d->length = 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
        d->code = b & 0x07u;
        d->needed = 3;
        d->length = 4;
    } else {
        // A continuation byte alone, 0xF8 to 0xFF: never the start of a character.
        lost_one(d, o);
    }
}

} // namespace

size_t utf8_to_cp437(Utf8Decoder* d, const char* in, size_t n, char* out, uint8_t* lost) {
    // Only the output position starts anew; a sequence or letter left unfinished by the last call
    // carries on in d.
    Out o{out, lost, 0};
    for (size_t i = 0; i < n; i++)
        decode_byte(d, o, static_cast<uint8_t>(in[i]));
    return o.length;
}

size_t utf8_flush(Utf8Decoder* d, char* out, uint8_t* lost) {
    Out o{out, lost, 0};
    // An incomplete sequence is left in d, so a character split between two reads survives the
    // flush.
    release_held(d, o);
    return o.length;
}

} // namespace dkit
