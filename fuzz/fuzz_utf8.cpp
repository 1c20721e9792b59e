// What a caller on UTF-8 may type: any bytes, split anywhere (the first byte chooses the
// spacing). Pieces decode as the whole does (a letter held for a combining mark comes out at
// the flush); every byte out is one of the PC set's for a character typed, or the stand-in of one
// lost, so a text without bytes from 0x80 up decodes to itself; and the PC text of
// the input goes out and comes back unchanged.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = data[0] % 7 + 1;
    const char* in = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    std::string whole(n, '\0'), split;
    dkit::Utf8Decoder a, b;
    whole.resize(n + dkit::UTF8_DECODE_EXTRA);
    size_t got = dkit::utf8_to_cp437(&a, in, n, whole.data());
    whole.resize(got + dkit::utf8_flush(&a, whole.data() + got));
    for (size_t at = 0; at < n; at += piece) {
        char out[8 + dkit::UTF8_DECODE_EXTRA];
        size_t take = n - at < piece ? n - at : piece;
        split.append(out, dkit::utf8_to_cp437(&b, in + at, take, out));
    }
    char last[dkit::UTF8_DECODE_EXTRA];
    split.append(last, dkit::utf8_flush(&b, last));
    if (whole != split) fuzz_fail("pieces of %zu decode otherwise than the whole", piece);
    if (whole.size() > n) fuzz_fail("more out than in");
    bool ascii = true;
    for (size_t i = 0; i < n; i++)
        if (data[1 + i] >= 0x80) ascii = false;
    if (ascii && whole != std::string(in, n)) fuzz_fail("ASCII changed");
    // The input taken as PC text: out to UTF-8 and back is the same text.
    std::string utf8(n * dkit::CP437_UTF8_MAX, '\0');
    size_t consumed = 0;
    utf8.resize(dkit::cp437_to_utf8(in, n, utf8.data(), utf8.size(), &consumed));
    if (consumed != n) fuzz_fail("encoder stopped with room");
    std::string back(utf8.size() + dkit::UTF8_DECODE_EXTRA, '\0');
    dkit::Utf8Decoder c;
    size_t back_got = dkit::utf8_to_cp437(&c, utf8.data(), utf8.size(), back.data());
    back.resize(back_got + dkit::utf8_flush(&c, back.data() + back_got));
    // Control bytes are not among the glyphs that round-trip through the picture forms; they
    // pass as themselves, so the whole text comes back.
    if (back != std::string(in, n)) fuzz_fail("PC text does not come back");
    return 0;
}
