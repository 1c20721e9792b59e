// Key streams into the line editor: every control key, escape sequences cut short or never
// ended, bytes 128-255, hot keys in the middle of a line, lines that wrap into the next call.
// Input: bytes 0-1 the mode word (little-endian), byte 2 the limit (0 to 81), byte 3 the
// terminal, byte 4 how many of the following bytes prefill the buffer; the rest are keys. Lines
// are read one after another until the keys run out.
#include <cstring>
#include <memory>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    uint16_t mode = (uint16_t)(data[0] | data[1] << 8);
    int16_t max = (int16_t)(data[2] % 82);
    FuzzCaller caller;
    caller.term = data[3] & (TERM_ANSI | TERM_COLOR);
    caller.rows = (int8_t)(data[3] & 0x80 ? 24 : 0);
    fuzz_door_setup(caller);
    reset_node_file();
    for (const char* box : {"data/MSGS/N002.MSG", "data/MSGS/N003.MSG", "data/MSGS/N004.MSG"})
        remove(board_file(box).c_str());
    size_t prefill = data[4] <= size - 5 ? data[4] : size - 5;
    if (prefill > (size_t)max) prefill = (size_t)max;
    const uint8_t* keys = data + 5 + prefill;
    fuzz_keys(keys, size - 5 - prefill);

    // Exactly max + 1 bytes, so that any write past them is caught. Made outside the run: the
    // end of the run skips everything after the point where the door ended.
    std::unique_ptr<char[]> buf(new char[(size_t)max + 1]);
    fuzz_run([&] {
        for (int line = 0; line < 1000; line++) {
            memcpy(buf.get(), data + 5, prefill);
            buf[prefill] = 0;
            int16_t n = edit_line(buf.get(), max, mode);
            if (session_over()) return; // the keys ran out: the line is gone
            if (n < 0 || n > max) fuzz_fail("edit_line returned %d with max %d", n, max);
            if (strnlen(buf.get(), (size_t)max + 1) > (size_t)max)
                fuzz_fail("the line is longer than %d", max);
            if (strnlen(wrap_carry, sizeof wrap_carry) >= sizeof wrap_carry)
                fuzz_fail("wrap_carry is not terminated");
        }
    });
    return 0;
}
