// What a telnet client may send: any bytes, split anywhere. The first byte chooses the split
// points' spacing. Decoding in pieces must give exactly what decoding at once gives (data,
// events, replies), the reply queue must stay within its bound, and no data byte may come from a
// command: an input without IAC decodes to itself apart from Enter.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "telnet.h"

namespace {

struct Run {
    std::string data, events, replies;
};

void run(const uint8_t* in, size_t n, size_t piece, Run* out) {
    dkit::TelnetSession s;
    dkit::telnet_start(&s);
    size_t at = 0;
    while (true) {
        size_t length = 0;
        const uint8_t* reply = dkit::telnet_reply(&s, &length);
        if (length > dkit::TELNET_REPLY_MAX) fuzz_fail("reply queue %zu", length);
        out->replies.append(reinterpret_cast<const char*>(reply), length);
        dkit::telnet_reply_sent(&s, length);
        if (at >= n) break;
        size_t take = n - at < piece ? n - at : piece;
        uint8_t data[7];
        dkit::TelnetEvent events[3];
        dkit::TelnetDecoded r =
            dkit::telnet_decode(&s, in + at, take, data, sizeof data, events, 3);
        if (r.consumed == 0 && dkit::telnet_reply(&s, &length) && length == 0)
            fuzz_fail("no progress");
        at += r.consumed;
        out->data.append(reinterpret_cast<char*>(data), r.data_length);
        for (size_t i = 0; i < r.event_count; i++) {
            char e[32];
            snprintf(e, sizeof e, "%d.%d.%d.%d.%d;", static_cast<int>(events[i].kind),
                     events[i].command, events[i].option, events[i].columns, events[i].rows);
            out->events += e;
        }
    }
}

// The bytes as the door reads them: Enter (CR, or CR followed by NUL or LF) is CR alone.
std::string enter_as_one(const uint8_t* in, size_t n) {
    std::string expected;
    bool cr = false;
    for (size_t i = 0; i < n; i++) {
        uint8_t b = in[i];
        if (cr && (b == 0 || b == '\n')) {
            cr = false;
            continue;
        }
        cr = b == '\r';
        expected.push_back(static_cast<char>(b));
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = data[0] % 9 + 1;
    Run whole, split;
    run(data + 1, size - 1, size, &whole);
    run(data + 1, size - 1, piece, &split);
    if (whole.data != split.data || whole.events != split.events || whole.replies != split.replies)
        fuzz_fail("pieces of %zu decode otherwise than the whole", piece);
    if (!memchr(data + 1, 0xFF, size - 1)) {
        if (enter_as_one(data + 1, size - 1) != whole.data) fuzz_fail("plain data changed");
    }
    // The encoder's output decodes to the door's bytes again.
    uint8_t encoded[8192];
    size_t consumed = 0;
    size_t n = dkit::telnet_encode(data + 1, size - 1, true, encoded, sizeof encoded, &consumed);
    if (consumed != size - 1) fuzz_fail("encoder stopped with room");
    Run back;
    run(encoded, n, size, &back);
    if (back.data != enter_as_one(data + 1, size - 1) || !back.events.empty())
        fuzz_fail("encoded bytes decode otherwise");
    return 0;
}
