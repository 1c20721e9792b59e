// Telnet and UTF-8 on the caller's line. Input: telnet's commands are taken out first (their
// replies sent at once), then UTF-8 becomes the PC set, before the keys are read. Output: after
// the attribute codes and the LF translation, the PC set becomes UTF-8, then a 255 is doubled
// for telnet (UTF-8 never has that byte).
#include <cstring>

#include "kit_state.h"
#include "line_codec.h"
#include "platform.h"
#include "telnet.h"
#include "utf8.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr size_t CHUNK = 1024; // the console's read size

LineCodec& codec() {
    return kit_state().codec;
}

void send_replies() {
    size_t length = 0;
    const uint8_t* reply = telnet_reply(&codec().session, &length);
    if (length == 0) return;
    plat_line_send_now(reply, length);
    telnet_reply_sent(&codec().session, length);
}

void take_event(const TelnetEvent& e) {
    if (e.kind != TelnetEventKind::window_size || !codec().take_rows || e.rows == 0) return;
    door.screen_rows = (uint8_t)(e.rows > 127 ? 127 : e.rows);
}

size_t decode(void*, const unsigned char* in, size_t n, unsigned char* out, unsigned char* lost) {
    unsigned char* start = out;
    unsigned char data[CHUNK];
    while (n > 0) {
        size_t piece = n < CHUNK ? n : CHUNK;
        size_t length = 0;
        if (codec().telnet) {
            // The decoder stops for its replies; what it gives back is never more than it took.
            size_t taken = 0;
            while (taken < piece) {
                TelnetEvent events[8];
                TelnetDecoded d = telnet_decode(&codec().session, in + taken, piece - taken,
                                                data + length, CHUNK - length, events, 8);
                for (size_t i = 0; i < d.event_count; i++)
                    take_event(events[i]);
                send_replies();
                taken += d.consumed;
                length += d.data_length;
                if (d.consumed == 0 && d.event_count == 0) break; // cannot happen; never spin
            }
        } else {
            memcpy(data, in, piece);
            length = piece;
        }
        in += piece;
        n -= piece;
        if (codec().utf8) {
            size_t got = utf8_to_cp437(&codec().decoder, reinterpret_cast<const char*>(data),
                                       length, reinterpret_cast<char*>(out), lost);
            out += got;
            lost += got;
        } else {
            memcpy(out, data, length);
            memset(lost, 0, length);
            out += length;
            lost += length;
        }
    }
    // A letter held for a combining mark goes with this read: no key waits for the next one.
    if (codec().utf8) out += utf8_flush(&codec().decoder, reinterpret_cast<char*>(out), lost);
    return static_cast<size_t>(out - start);
}

size_t encode(void*, const unsigned char* in, size_t n, unsigned char* out) {
    unsigned char wide[256 * CP437_UTF8_MAX];
    size_t done = 0, written = 0;
    while (done < n) {
        const unsigned char* piece = in + done;
        size_t length = n - done < 256 ? n - done : 256;
        size_t taken = length;
        if (codec().utf8) {
            length = cp437_to_utf8(reinterpret_cast<const char*>(piece), length,
                                   reinterpret_cast<char*>(wide), sizeof wide, &taken);
            piece = wide;
        }
        done += taken;
        if (codec().telnet) {
            size_t consumed = 0;
            bool binary = telnet_local_enabled(&codec().session, TELNET_OPT_BINARY);
            written += telnet_encode(piece, length, binary, out + written, 2 * length, &consumed);
        } else {
            memcpy(out + written, piece, length);
            written += length;
        }
    }
    return written;
}

} // namespace

void line_codec_use(bool telnet, bool utf8, bool take_rows) {
    codec() = LineCodec{};
    codec().telnet = telnet;
    codec().utf8 = utf8;
    codec().take_rows = take_rows;
    if (!telnet && !utf8) {
        plat_console_codec(nullptr);
        return;
    }
    PlatLineCodec c;
    c.decode = decode;
    c.encode = encode;
    plat_console_codec(&c);
    if (telnet) {
        telnet_start(&codec().session);
        send_replies();
    }
}

} // namespace dkit
