// The caller's UTF-8: the door's PC text on the way out, what the caller types on the way in.
#include <string>

#include <gtest/gtest.h>

#include "utf8.h"

namespace {

std::string out_utf8(const std::string& pc) {
    std::string out(pc.size() * dkit::CP437_UTF8_MAX, '\0');
    size_t consumed = 0;
    out.resize(dkit::cp437_to_utf8(pc.data(), pc.size(), out.data(), out.size(), &consumed));
    EXPECT_EQ(consumed, pc.size());
    return out;
}

// What the door reads of typed bytes, fed in pieces of the given size, with a '~' before each
// stand-in of a character lost (the marks the line keeps beside the bytes).
std::string in_pc(const std::string& typed, size_t piece) {
    dkit::Utf8Decoder d;
    std::string pc;
    auto take = [&pc](const char* out, const uint8_t* lost, size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (lost[i]) pc += '~';
            pc += out[i];
        }
    };
    char out[64];
    uint8_t lost[64];
    for (size_t at = 0; at < typed.size(); at += piece) {
        std::string part = typed.substr(at, piece);
        take(out, lost, dkit::utf8_to_cp437(&d, part.data(), part.size(), out, lost));
    }
    take(out, lost, dkit::utf8_flush(&d, out, lost));
    return pc;
}

TEST(Utf8, PCTextOut) {
    EXPECT_EQ(out_utf8("Zo\x89"), "Zo\xc3\xab"); // ë
    EXPECT_EQ(out_utf8("\xb0\xdb\xc9\xcd"), "\xe2\x96\x91\xe2\x96\x88\xe2\x95\x94\xe2\x95\x90");
    EXPECT_EQ(out_utf8("\x1b[1;31mA\r\n\x07"), "\x1b[1;31mA\r\n\x07"); // control bytes pass
    EXPECT_EQ(out_utf8("\xff"), "\xc2\xa0");
    // Out of room, a character is never split.
    char out[4];
    size_t consumed = 0;
    EXPECT_EQ(dkit::cp437_to_utf8("a\xdb", 2, out, 3, &consumed), 1u);
    EXPECT_EQ(consumed, 1u);
}

// Nothing that cannot be carried whole is dropped: it comes out as a '?' marked lost (shown as
// ~? here), so that a name typed with it can never be taken for the name left without it.
TEST(Utf8, TypedTextInSplitAnywhere) {
    struct {
        const char* what;
        std::string typed, pc;
    } cases[] = {
        {"a name outside ASCII", "Zo\xc3\xab", "Zo\x89"},
        {"box drawing and a shade", "\xe2\x95\x94\xe2\x96\x91", "\xc9\xb0"},
        {"a character the PC set lacks", "Bob Jones\xe2\x82\xac", "Bob Jones~?"}, // €
        {"four bytes, lacking",
         "a\xf0\x9f\x98\x80"
         "b",
         "a~?b"}, // an emoji
        {"overlong forms",
         "a\xc0\xaf\xe0\x80\xaf"
         "b",
         "a~?~?b"},
        {"a surrogate",
         "a\xed\xa0\x80"
         "b",
         "a~?b"},
        {"stray continuation bytes",
         "a\x80\xbf"
         "b",
         "a~?~?b"},
        {"cut short: the byte that broke it counts", "Bob Jo\xc3nes", "Bob Jo~?nes"},
        {"cut short twice",
         "\xc3"
         "a\xe2\x95"
         "b",
         "~?a~?b"},
        {"a PC byte typed raw is not UTF-8",
         "\x89"
         "x",
         "~?x"},
        {"0xFE and 0xFF", "a\xfe\xff", "a~?~?"},
        {"past U+10FFFF",
         "\xf4\x90\x80\x80"
         "z",
         "~?z"},
        {"control pictures are no control keys", "\xe2\x98\xba\xe2\x8c\x82", "~?~?"},
        {"keys and escape sequences pass", "\x1b[A\r\x08\x03", "\x1b[A\r\x08\x03"},
        {"a typed ? is no stand-in", "?", "?"},
        // Composition to a letter the PC set has, as NFC does; a mark it cannot join is lost.
        {"e and an acute accent compose", "Jose\xcc\x81", "Jos\x82"},
        {"every composed letter of the set",
         "C\xcc\xa7"
         "u\xcc\x88"
         "a\xcc\x8a"
         "A\xcc\x8a"
         "E\xcc\x81"
         "y\xcc\x88"
         "N\xcc\x83"
         "U\xcc\x88",
         "\x80\x81\x86\x8f\x90\x98\xa5\x9a"},
        {"a mark on a letter the set has no such letter for", "x\xcc\x81", "x~?"},
        {"a second mark", "e\xcc\x81\xcc\x81", "\x82~?"},
        {"a mark alone", "\xcc\x81", "~?"},
        {"a precomposed letter and a mark", "\xc3\xa9\xcc\x81", "\x82~?"},
    };
    for (const auto& c : cases)
        for (size_t piece = 1; piece <= c.typed.size(); piece++)
            EXPECT_EQ(in_pc(c.typed, piece), c.pc) << c.what << ", in pieces of " << piece;
}

// Every PC glyph goes out and comes back as itself; columns are one a byte.
TEST(Utf8, EveryPCByteRoundTrips) {
    std::string all;
    for (int b = 0x20; b < 256; b++)
        if (b != 0x7f) all.push_back(static_cast<char>(b));
    std::string sent = out_utf8(all);
    EXPECT_GT(sent.size(), all.size());
    EXPECT_EQ(in_pc(sent, 1), all);
    EXPECT_EQ(in_pc(sent, 5), all);
    EXPECT_EQ(dkit::cp437_columns(all.data(), all.size()), all.size());
    for (int b = 0x80; b < 256; b++) {
        char glyph[dkit::CP437_UTF8_MAX];
        size_t n = dkit::cp437_to_utf8(static_cast<uint8_t>(b), glyph);
        EXPECT_EQ(in_pc(std::string(glyph, n), 1), std::string(1, static_cast<char>(b)));
    }
}

} // namespace
