// The codec the kit puts between the door and a caller's line that is not plain PC bytes: telnet
// on an inherited socket, UTF-8 on a caller's terminal, or both.
#pragma once

#include "telnet.h"
#include "utf8.h"

namespace dkit {

// The codec of the session's line (part of the session, kit_state.h).
struct LineCodec {
    bool telnet = false;
    bool utf8 = false;
    bool take_rows = false;
    TelnetSession session;
    Utf8Decoder decoder;
};

// Puts the codec on the line now attached: with telnet the door's opening requests are sent at
// once. take_rows: the client's window size (NAWS) gives door.screen_rows.
void line_codec_use(bool telnet, bool utf8, bool take_rows);

// Whether a codec is on the line (its state is that of the line now attached: line_sync).
bool line_codec_on();
// Input: n bytes received become at most n + DECODE_EXTRA bytes of the PC set at out, with the
// characters the line could not carry marked (nonzero) in lost; telnet's replies are sent on the
// way. Returns how many.
size_t line_decode(const unsigned char* in, size_t n, unsigned char* out, unsigned char* lost);
// Output: the door's bytes to the line, each LF as CR LF, through the codec when there is one.
void line_out(const char* bytes, size_t count);
void line_out_byte(char byte);

} // namespace dkit
