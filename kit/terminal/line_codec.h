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

} // namespace dkit
