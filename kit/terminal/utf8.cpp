// Code page 437 and UTF-8, both ways. The table is the kit's one (host/cp437.h).
#include "utf8.h"

#include "cp437.h"

namespace dkit {

namespace {

// The PC bytes 0x80 to 0xFF ordered by code point, for the way in.
struct ReverseTable {
    uint16_t code[128];
    uint8_t byte[128];
    constexpr ReverseTable() : code(), byte() {
        for (int i = 0; i < 128; i++) {
            code[i] = CP437_HIGH[i];
            byte[i] = static_cast<uint8_t>(0x80 + i);
        }
        // Insertion sort by code point. Each swap moves code and byte together, so byte[k] stays
        // the PC byte for code[k]; the binary search in cp437_from_code_point needs this order.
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

// Bytes below 0x80 pass unchanged, control codes included, so line ends and escape sequences
// survive.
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
        // A character goes out whole or not at all; the caller resumes from *consumed with more
        // room.
        if (w + len > out_capacity) break;
        for (size_t k = 0; k < len; k++)
            out[w++] = glyph[k];
    }
    *consumed = i;
    return w;
}

int cp437_from_code_point(uint32_t code) {
    if (code < 0x80) return static_cast<int>(code);
    // Finds the first entry not below code. lo ends at 128 when code is above the whole table,
    // hence the bound check before indexing.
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

// Returns -1 both while a sequence is unfinished and when a character is dropped. For example, C3
// stores code 3 with one byte needed; A9 then makes 3 << 6 | 0x29 = 0xE9, which is looked up.
int utf8_decode_byte(Utf8Decoder* d, uint8_t b) {
    if (d->needed) {
        if ((b & 0xC0) == 0x80) {
            d->code = d->code << 6 | (b & 0x3Fu);
            if (--d->needed) return -1;
            uint32_t code = d->code;
            // Smallest code point allowed for each sequence length: E0 80 80 gives 0, below 0x800,
            // and is rejected.
            static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
            bool overlong = code < LEAST[d->length];
            bool surrogate = code >= 0xD800 && code <= 0xDFFF;
            *d = Utf8Decoder{};
            if (overlong || surrogate || code > 0x10FFFF) return -1;
            return cp437_from_code_point(code);
        }
        *d = Utf8Decoder{}; // the sequence is broken: this byte starts afresh
    }
    if (b < 0x80) return b;
    if (b >= 0xC2 && b <= 0xDF) {
        *d = {b & 0x1Fu, 1, 2};
    } else if (b >= 0xE0 && b <= 0xEF) {
        *d = {b & 0x0Fu, 2, 3};
    } else if (b >= 0xF0 && b <= 0xF4) {
        *d = {b & 0x07u, 3, 4};
    }
    // 0x80-0xC1 alone and 0xF5-0xFF are never the start of a character.
    return -1;
}

// Writes at most one byte per input byte, so n bytes of out suffice. A sequence cut off at the end
// waits in d for the next call.
size_t utf8_to_cp437(Utf8Decoder* d, const char* in, size_t n, char* out) {
    size_t w = 0;
    for (size_t i = 0; i < n; i++) {
        int b = utf8_decode_byte(d, static_cast<uint8_t>(in[i]));
        if (b >= 0) out[w++] = static_cast<char>(b);
    }
    return w;
}

} // namespace dkit
