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

// What the caller types, from UTF-8 to the PC set, fed as it arrives (split anywhere). A
// character the PC set has (ASCII, and the glyphs of 0x80 to 0xFF) comes out as its byte, and a
// letter followed by a combining mark that the PC set has composed (e and U+0301: 0x82) as that
// one byte. Anything that cannot be carried whole (a character the PC set lacks, a combining
// mark it cannot join, a malformed, overlong or cut-short sequence, a surrogate, a stray
// continuation byte, 0xFE and 0xFF) comes out as the stand-in UTF8_LOST ('?'), marked lost, so
// that the door can tell it from a '?' that was typed; the byte that broke a sequence starts
// afresh. The PC set's pictures of control bytes (U+263A for 0x01...) are not taken back as
// control keys.
//
// A letter that a mark could still join is held back until the next character, or until
// utf8_flush: the line calls it after each read, so no key waits for the next one.
constexpr char UTF8_LOST = '?';
// Bytes out beyond the bytes fed, at most, in one call: the character held from before, and a
// sequence begun before that the call finds broken.
constexpr size_t UTF8_DECODE_EXTRA = 2;

struct Utf8Decoder {
    uint32_t code = 0;  // the character gathered so far
    uint8_t needed = 0; // continuation bytes still to come
    uint8_t length = 0; // bytes of the whole sequence
    int16_t held = -1;  // the PC byte of a letter held back for a combining mark, -1 for none
};

// Feeds n bytes; writes the PC bytes to out (n + UTF8_DECODE_EXTRA bytes always suffice) and,
// when lost is given, for each of them whether it is the stand-in of something lost (1) or not
// (0). Returns how many.
size_t utf8_to_cp437(Utf8Decoder* d, const char* in, size_t n, char* out, uint8_t* lost = nullptr);
// Writes the letter held back, if any (at most one byte, with its mark); returns how many.
size_t utf8_flush(Utf8Decoder* d, char* out, uint8_t* lost = nullptr);

// The PC byte for a Unicode code point, -1 when the PC set lacks it (control pictures aside:
// ASCII and 0x80 to 0xFF only).
int cp437_from_code_point(uint32_t code);

// Columns a PC text takes on the caller's screen: one a byte, whatever the line's character set.
inline size_t cp437_columns(const char* /*text*/, size_t n) {
    return n;
}

} // namespace dkit
