// The key pipeline: the caller's bytes, as the platform hands them up, become keys here and only
// here. In this order: telnet's commands come out (their replies go at once), UTF-8 becomes the
// PC set (line_codec.cpp), then the terminal's escape sequences become keys with the one table
// of the keys they stand for (key_input.cpp). keys.cpp takes the keys from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dkit {

namespace key_input_sizes {
constexpr size_t IN_SIZE = 1024;   // one read of the line
constexpr size_t DECODE_EXTRA = 4; // what a decode may give beyond the bytes it took
constexpr size_t CSI_KEPT = 8;     // bytes of a CSI kept; no key has more
} // namespace key_input_sizes

// Where the key read stands in the grammar of escape sequences.
enum class Seq : uint8_t {
    NONE,      // between keys
    ESC,       // ESC seen, nothing after it yet
    CSI,       // ESC [ and perhaps parameter and intermediate bytes
    CSI_LINUX, // ESC [ [: the Linux console's F1-F5, one letter to come
    SS3,       // ESC O, the letter to come
};

struct KeyParser {
    Seq state = Seq::NONE;
    bool after_lone_esc = false; // the last key was an ESC given alone
    unsigned char kept[key_input_sizes::CSI_KEPT];
    size_t length = 0; // parameter and intermediate bytes of the CSI so far, kept or not
};

// The bytes received and not yet taken as keys (part of the session, kit_state.h).
struct KeyInput {
    uint32_t serial = 0; // plat_line_serial() of the line these bytes came from
    unsigned char raw[key_input_sizes::IN_SIZE]; // as received, before the codec's decode
    unsigned char in[key_input_sizes::IN_SIZE + key_input_sizes::DECODE_EXTRA];
    unsigned char lost[key_input_sizes::IN_SIZE + key_input_sizes::DECODE_EXTRA]; // the codec's
    bool has_lost = false; // some byte of in is marked in lost
    size_t pos = 0, len = 0;
    bool ended = false; // the platform's read found the end of input
    KeyParser keys;
};

// A key from the line: its code in the low 8 bits, with LINE_KEY_EXTENDED for the code of an
// extended key (Home, End, Left, Right, Insert, Delete: the codes read_key gives them) and for
// the stand-in of a character the line could not carry (KEY_LOST).
constexpr int LINE_KEY_EXTENDED = 0x200;

// Brings the pipeline to the line now attached: a line attached since the last look (another
// descriptor, a test's line) starts with no bytes, no codec and no sequence open.
void line_sync();

// The next key: -1 when none is waiting or a sequence is not whole yet, 0 for a byte or a
// sequence that is no key (NUL, F-keys, Up, Down, reports), else the key. Never waits, except
// for the rest of an escape sequence of which this read has taken bytes (a few tens of ms).
int line_key();
// Whether bytes of input are waiting (perhaps only part of a sequence).
bool line_key_waiting();
// Whether bytes already received are not yet taken as keys (no look at the line).
bool line_key_buffered();
// Flushes the output, then sleeps until input comes, the line ends, a signal arrives or ms
// milliseconds have passed (negative: no limit).
void line_key_wait(int ms);
// The next key, waiting as long as it takes: -1 at the end of input or after a hang-up.
int line_key_blocking();
// The bytes received and not read yet that line_key would give one by one as keys of their own
// (no sequence open or starting among them, no lost character): their count, and where they
// are in *bytes. line_skip_keys takes the first n of them as read.
size_t line_plain_keys(const unsigned char** bytes);
void line_skip_keys(size_t n);
// True once the caller has gone: the end of input after every byte received was read, SIGHUP
// or SIGTERM, or a line that took no output for the output limit.
bool line_gone();

} // namespace dkit
