// The caller's character set when it is UTF-8. The door keeps and draws every text in the PC
// character set (code page 437); on a UTF-8 line its output is converted on the way out and what
// the caller types on the way in. Texts, lengths and screen columns stay in the PC set's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dkit {

// The most UTF-8 bytes one PC byte becomes.
constexpr size_t CP437_UTF8_MAX = 3;

// The UTF-8 form of one PC byte: bytes below 0x80 are themselves (control bytes and escape
// sequences pass unchanged), 0x80 to 0xFF their glyphs. Writes 1 to 3 bytes at out; returns how
// many.
size_t cp437_to_utf8(uint8_t byte, char* out);

// Converts PC text: writes at most out_capacity bytes (CP437_UTF8_MAX * n always suffice), sets
// *consumed to the input bytes taken, returns the bytes written. A character is never split.
size_t cp437_to_utf8(const char* in, size_t n, char* out, size_t out_capacity, size_t* consumed);

// What the caller types, from UTF-8 to the PC set, fed one byte at a time as it arrives (split
// anywhere). A character the PC set has (ASCII, and the glyphs of 0x80 to 0xFF) comes out as its
// byte; one it lacks, a malformed or overlong sequence, a surrogate, or a stray continuation
// byte comes out as nothing, and the byte that broke a sequence starts afresh. The PC set's
// pictures of control bytes (U+263A for 0x01...) are not taken back as control keys.
struct Utf8Decoder {
    uint32_t code = 0;  // the character gathered so far
    uint8_t needed = 0; // continuation bytes still to come
    uint8_t length = 0; // bytes of the whole sequence
};

// Feeds one byte. Returns the PC byte (0 to 255) when a character is complete and the PC set has
// it, -1 otherwise.
int utf8_decode_byte(Utf8Decoder* d, uint8_t byte);

// Feeds n bytes; writes the PC bytes to out (n bytes always suffice), returns how many.
size_t utf8_to_cp437(Utf8Decoder* d, const char* in, size_t n, char* out);

// The PC byte for a Unicode code point, -1 when the PC set lacks it (control pictures aside:
// ASCII and 0x80 to 0xFF only).
int cp437_from_code_point(uint32_t code);

// Columns a PC text takes on the caller's screen: one a byte, whatever the line's character set.
inline size_t cp437_columns(const char* /*text*/, size_t n) {
    return n;
}

} // namespace dkit
