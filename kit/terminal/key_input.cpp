// Keys from the caller's bytes. The BIOS answered "read a key" with a character code, or 0 and a
// scan code for the extended keys (arrows, Home, End, Insert, Delete). A terminal sends those
// keys as escape sequences instead: ESC [ parameters final-byte (CSI) or ESC O letter (SS3).
// This file is the one place that reads that grammar, after the line's codec (line_codec.cpp)
// has taken telnet out and made the PC set of UTF-8: every sequence is one key, the six keys of
// the table below with the code read_key gives them and every other one (Up, Down, the F-keys,
// PgUp, PgDn, modified keys, reports) as no key. Nothing of a sequence is ever a typed character:
// - a CSI runs to its final byte however long it is (only its first few bytes are kept) and
//   however late its bytes come; a byte that has no place in it (a control byte, DEL, a byte
//   from 0x80 up) ends it as no key and is then read as a key of its own;
// - an ESC that nothing follows within ESC_WAIT_MS is the key 27, given at once so that the Esc
//   key is not held; a '[' or 'O' that comes after it later still opens that ESC's sequence.
#include <cstring>

#include "key_input.h"
#include "kit_state.h"
#include "line_codec.h"
#include "platform.h"
#include "terminal_internal.h"

namespace dkit {

namespace {

using namespace key_input_sizes;

constexpr int ESC_WAIT_MS = 50; // how long the rest of an escape sequence may take

// The keys a terminal's sequence stands for, and the code each is read as: ESC [ letter and
// ESC O letter (number 0), ESC [ number ~. Every other sequence is no key.
struct SequenceKey {
    unsigned char final_byte;
    uint8_t number;
    uint8_t code;
};
constexpr SequenceKey SEQUENCE_KEYS[] = {
    {'D', 0, 29},  // Left
    {'C', 0, 6},   // Right
    {'H', 0, 2},   // Home
    {'F', 0, 5},   // End
    {'~', 1, 2},   // Home
    {'~', 7, 2},   // Home (rxvt)
    {'~', 2, 31},  // Insert
    {'~', 3, 127}, // Delete
    {'~', 4, 5},   // End
    {'~', 8, 5},   // End (rxvt)
};

int sequence_key(unsigned char final_byte, int number) {
    for (const SequenceKey& k : SEQUENCE_KEYS)
        if (k.final_byte == final_byte && k.number == number) return LINE_KEY_EXTENDED | k.code;
    return 0;
}

KeyInput& input() {
    return kit_state().input;
}

// What a read gave: n bytes in raw (a codec on the line) or in (none), 0, or -1 for the end.
void take_read(int64_t n) {
    KeyInput& k = input();
    if (n < 0) {
        k.ended = true;
        return;
    }
    if (n == 0) return;
    // What the codec takes out (telnet commands, a character cut by the read) is no key.
    k.has_lost = false;
    if (line_codec_on()) {
        k.len = line_decode(k.raw, (size_t)n, k.in, k.lost);
        for (size_t i = 0; i < k.len && !k.has_lost; i++)
            k.has_lost = k.lost[i] != 0;
    } else {
        k.len = (size_t)n;
    }
}

unsigned char* read_buffer() {
    return line_codec_on() ? input().raw : input().in;
}

// Takes whatever input is ready without blocking (timeout_ms 0) or after waiting up to
// timeout_ms, once every byte received before has been taken. The end of input only counts once
// the buffer is empty, so keys that came before a hang-up are still read.
void fill(int timeout_ms) {
    KeyInput& k = input();
    if (k.pos < k.len || k.ended) return;
    k.pos = k.len = 0;
    take_read(plat_line_read(read_buffer(), IN_SIZE, timeout_ms));
}

// The key of a whole CSI: its final byte, and the bytes between '[' and it.
int csi_key(const KeyParser& p, unsigned char final_byte) {
    if (p.length == 0) return sequence_key(final_byte, 0);
    if (final_byte != '~' || p.length > 2) return 0;
    int number = 0;
    for (size_t i = 0; i < p.length; i++) {
        if (p.kept[i] < '0' || p.kept[i] > '9') return 0; // modifiers and private forms: no key
        number = number * 10 + (p.kept[i] - '0');
    }
    return sequence_key('~', number);
}

bool is_final_byte(unsigned char b) {
    return b >= 0x40 && b <= 0x7E;
}

// The byte after ESC (or after an ESC given alone) that opens a sequence.
void open_sequence(unsigned char introducer) {
    input().keys.state = introducer == '[' ? Seq::CSI : Seq::SS3;
    input().keys.length = 0;
}

// The next key from the bytes received: a plain byte, or a whole escape sequence as one key.
// Returns -1 when every byte received has been taken and a sequence is still open: its rest is
// taken by a later read, however late it comes. Waits only for the byte after an ESC, and for
// the rest of a sequence that this read has taken bytes of, each time up to ESC_WAIT_MS.
int take_key() {
    KeyInput& in = input();
    KeyParser& k = in.keys;
    bool progressed = false;
    for (;;) {
        if (in.pos >= in.len) {
            if (k.state == Seq::NONE) return -1;
            if (k.state == Seq::ESC || progressed) {
                fill(ESC_WAIT_MS);
                progressed = false;
                if (in.pos < in.len) continue;
            }
            if (k.state != Seq::ESC) return -1;
            // Nothing after the ESC: the Esc key itself.
            k.state = Seq::NONE;
            k.after_lone_esc = true;
            return 27;
        }
        if (in.has_lost && in.lost[in.pos]) {
            // A character the codec could not carry: a key of its own, which cuts short a
            // sequence under way as a byte with no place in it does.
            Seq state = k.state;
            k.state = Seq::NONE;
            k.after_lone_esc = false;
            if (state == Seq::ESC) return 27;
            if (state != Seq::NONE) return 0;
            in.pos++;
            return LINE_KEY_EXTENDED | KEY_LOST;
        }
        unsigned char b = in.in[in.pos];
        switch (k.state) {
        case Seq::NONE:
            in.pos++;
            if (b == 27) {
                k.state = Seq::ESC;
                k.after_lone_esc = false;
                break;
            }
            if (k.after_lone_esc && (b == '[' || b == 'O')) {
                k.after_lone_esc = false; // the rest of the Esc key's sequence, late
                open_sequence(b);
                break;
            }
            k.after_lone_esc = false;
            return b;
        case Seq::ESC:
            if (b == '[' || b == 'O') {
                in.pos++;
                open_sequence(b);
                break;
            }
            // Anything else (another ESC too) is a key of its own after the Esc key.
            k.state = Seq::NONE;
            return 27;
        case Seq::CSI:
            if (b >= 0x20 && b <= 0x3F) { // parameter and intermediate bytes
                in.pos++;
                if (k.length < CSI_KEPT) k.kept[k.length] = b;
                if (k.length < SIZE_MAX) k.length++;
                break;
            }
            if (is_final_byte(b)) {
                in.pos++;
                if (b == '[' && k.length == 0) {
                    k.state = Seq::CSI_LINUX;
                    break;
                }
                k.state = Seq::NONE;
                return csi_key(k, b);
            }
            // A byte with no place in a CSI ends it as no key, and is read afresh.
            k.state = Seq::NONE;
            return 0;
        case Seq::CSI_LINUX:
        case Seq::SS3: {
            bool ss3 = k.state == Seq::SS3;
            k.state = Seq::NONE;
            if (!is_final_byte(b)) return 0; // as above
            in.pos++;
            return ss3 ? sequence_key(b, 0) : 0;
        }
        }
        progressed = true;
    }
}

} // namespace

void line_sync() {
    KitState& s = kit_state();
    uint32_t serial = plat_line_serial();
    if (s.input.serial == serial) [[likely]]
        return;
    s.input = KeyInput{};
    s.input.serial = serial;
    s.codec = LineCodec{};
}

int line_key() {
    line_sync();
    // Most keys are a plain byte already received between sequences (a paste brings thousands
    // in one read): taken here as take_key would take it, without the grammar's loop (a read that
    // holds a character the line could not carry goes through it, for its mark). The look is
    // noted only when no such key is waiting: a wait starts only after one, and a break it would
    // otherwise sleep through came after that look.
    KeyInput& in = input();
    const KeyParser& k = in.keys;
    if (in.pos < in.len && k.state == Seq::NONE && !k.after_lone_esc && in.in[in.pos] != 27 &&
        !in.has_lost)
        return in.in[in.pos++];
    plat_line_looked();
    fill(0);
    if (in.pos >= in.len) return -1;
    return take_key();
}

bool line_key_waiting() {
    line_sync();
    fill(0);
    return input().pos < input().len;
}

bool line_key_buffered() {
    line_sync();
    return input().pos < input().len;
}

void line_key_wait(int ms) {
    line_sync();
    KeyInput& k = input();
    if (k.pos < k.len || k.ended) {
        plat_out_flush();
        return;
    }
    k.pos = k.len = 0;
    take_read(plat_line_wait(read_buffer(), IN_SIZE, ms));
}

int line_key_blocking() {
    line_sync();
    plat_out_flush();
    KeyInput& in = input();
    for (;;) {
        while (in.pos >= in.len) {
            if (in.ended || plat_hangup_seen()) return -1;
            fill(-1);
        }
        int key = take_key();
        if (key >= 0) return key & 0xFF; // else a sequence is still open
    }
}

size_t line_plain_keys(const unsigned char** bytes) {
    line_sync();
    const KeyInput& in = input();
    const KeyParser& k = in.keys;
    *bytes = in.in + in.pos;
    if (in.pos >= in.len || k.state != Seq::NONE || k.after_lone_esc || in.has_lost) return 0;
    // As line_key's first branch takes them: up to the ESC that may open a sequence.
    const void* esc = memchr(*bytes, 27, in.len - in.pos);
    return esc ? (size_t)((const unsigned char*)esc - *bytes) : in.len - in.pos;
}

void line_skip_keys(size_t n) {
    KeyInput& in = input();
    size_t left = in.len - in.pos;
    in.pos += n < left ? n : left;
}

bool line_gone() {
    line_sync();
    if (plat_hangup_seen() || plat_output_stalled()) return true;
    fill(0);
    return input().ended && input().pos >= input().len;
}

} // namespace dkit
