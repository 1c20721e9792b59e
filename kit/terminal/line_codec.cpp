// Telnet and UTF-8 on the caller's line. Input: telnet's commands are taken out first (their
// replies sent at once), then UTF-8 becomes the PC set, before the keys are read. Output: after
// the attribute codes and the LF translation, the PC set becomes UTF-8, then a 255 is doubled
// for telnet (UTF-8 never has that byte).
#include <cstring>

#include "key_input.h"
#include "kit_state.h"
#include "line_codec.h"
#include "platform.h"
#include "telnet.h"
#include "utf8.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr size_t CHUNK = 1024;   // the line's read size
constexpr size_t ENCODE_MAX = 6; // bytes of output for one of the PC set: UTF-8, a 255 doubled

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

} // namespace

size_t line_decode(const unsigned char* in, size_t n, unsigned char* out, unsigned char* lost) {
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

namespace {

// Turns n bytes of output (after the LF translation) into at most ENCODE_MAX * n bytes at out.
size_t encode(const unsigned char* in, size_t n, unsigned char* out) {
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
    line_sync();
    // What was gathered went out as it was written; it leaves before the codec changes, as a
    // line that changes its codec would have it. No codec before and none now changes nothing.
    bool none_before = !codec().telnet && !codec().utf8;
    if (telnet || utf8 || !none_before) plat_out_flush();
    codec() = LineCodec{};
    codec().telnet = telnet;
    codec().utf8 = utf8;
    codec().take_rows = take_rows;
    if (telnet) {
        telnet_start(&codec().session);
        send_replies();
    }
}

bool line_codec_on() {
    const LineCodec& c = codec();
    return c.telnet || c.utf8;
}

void line_out(const char* bytes, size_t count) {
    line_sync();
    if (!line_codec_on()) return plat_out_write(bytes, count);
    // The LF translation into a stage, then the codec's encode, then out as they are.
    constexpr size_t STAGE = 256;
    unsigned char stage[STAGE];
    unsigned char encoded[STAGE * ENCODE_MAX];
    size_t k = 0;
    for (size_t i = 0; i <= count; i++) {
        if (i == count || k + 2 > STAGE) {
            if (k > 0) plat_out_raw(encoded, encode(stage, k, encoded));
            k = 0;
            if (i == count) break;
        }
        if (bytes[i] == '\n') stage[k++] = '\r';
        stage[k++] = (unsigned char)bytes[i];
    }
}

void line_out_byte(char byte) {
    line_sync();
    if (!line_codec_on()) return plat_out_byte(byte);
    line_out(&byte, 1);
}

} // namespace dkit
