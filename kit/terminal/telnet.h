// Telnet on the caller's socket (RFC 854), without any I/O: the decoder takes the bytes the
// caller's client sent, split anywhere, and gives back what the caller typed, the events of the
// protocol and the replies to send; the encoder makes the door's output safe for the line.
//
// The door's side of the negotiation: it offers WILL ECHO and WILL SUPPRESS-GO-AHEAD (the door
// echoes, character at a time), negotiates BINARY both ways, asks the client for its window size
// (DO NAWS) and accepts SUPPRESS-GO-AHEAD from it. Every other option is refused. Each option's
// two sides follow RFC 1143's Q method, so that no request is asked twice and no answer is ever
// answered: two peers cannot loop, whatever the client does.
//
// What the caller typed comes out with every command and subnegotiation taken out, IAC IAC as
// the byte 255, IAC IP and IAC BRK as the byte 3 (the caller's break: Ctrl-C), and the client's
// Enter (CR NUL or CR LF) as one CR.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dkit {

enum : uint8_t {
    TELNET_SE = 240,
    TELNET_NOP = 241,
    TELNET_DM = 242,
    TELNET_BRK = 243,
    TELNET_IP = 244,
    TELNET_AO = 245,
    TELNET_AYT = 246,
    TELNET_EC = 247,
    TELNET_EL = 248,
    TELNET_GA = 249,
    TELNET_SB = 250,
    TELNET_WILL = 251,
    TELNET_WONT = 252,
    TELNET_DO = 253,
    TELNET_DONT = 254,
    TELNET_IAC = 255,
};

enum : uint8_t {
    TELNET_OPT_BINARY = 0,
    TELNET_OPT_ECHO = 1,
    TELNET_OPT_SGA = 3,
    TELNET_OPT_TTYPE = 24,
    TELNET_OPT_NAWS = 31,
};

// Bytes of a subnegotiation kept (NAWS needs 4; longer ones are skipped to their end, however
// long, and not looked at).
constexpr size_t TELNET_SB_MAX = 32;
// Replies waiting to be sent. The decoder stops taking input while fewer than
// TELNET_REPLY_PER_BYTE bytes are free, so nothing is ever dropped.
constexpr size_t TELNET_REPLY_MAX = 64;
constexpr size_t TELNET_REPLY_PER_BYTE = 3;

enum class TelnetEventKind : uint8_t {
    option,      // the client sent WILL, WONT, DO or DONT (command) for option
    window_size, // NAWS: columns and rows (0 where the client says it does not know)
    command,     // another command: NOP, BRK, IP, AYT, GA... (command)
};

struct TelnetEvent {
    TelnetEventKind kind = TelnetEventKind::command;
    uint8_t command = 0;
    uint8_t option = 0;
    uint16_t columns = 0, rows = 0;
};

// One connection's state. Zero-initialised by its constructor; telnet_start begins it.
struct TelnetSession {
    // The decoder
    uint8_t state = 0;
    uint8_t command = 0;   // WILL/WONT/DO/DONT waiting for its option
    uint8_t sb_option = 0; // the option of the subnegotiation under way
    bool sb_overflow = false;
    bool cr_pending = false; // a CR was passed on; a NUL or LF right after it is part of it
    size_t sb_length = 0;
    uint8_t sb[TELNET_SB_MAX] = {};
    // The Q method's state of each option on our side (us) and the client's (him)
    uint8_t us[256] = {};
    uint8_t him[256] = {};
    // The client's last window size, 0 while unknown
    uint16_t columns = 0, rows = 0;
    // Replies and requests waiting to be sent
    size_t reply_length = 0;
    uint8_t reply[TELNET_REPLY_MAX] = {};
};

// Queues the door's opening requests (WILL ECHO, WILL SUPPRESS-GO-AHEAD, WILL BINARY,
// DO BINARY, DO NAWS). Call once, on a fresh session, before anything is decoded.
void telnet_start(TelnetSession* s);

struct TelnetDecoded {
    size_t consumed = 0;    // input bytes taken
    size_t data_length = 0; // bytes the caller typed, written to data
    size_t event_count = 0; // events written to events
};

// Decodes input bytes. Stops when all are taken, data (capacity bytes) or events (event_capacity;
// null events are not kept and never stop it) are full, or the replies need sending: the caller
// sends telnet_reply and calls again with the rest. Bytes split anywhere decode as if whole.
TelnetDecoded telnet_decode(TelnetSession* s, const uint8_t* in, size_t n, uint8_t* data,
                            size_t data_capacity, TelnetEvent* events, size_t event_capacity);

// What is waiting to be sent to the client (length in *length), and the removal of what was sent.
const uint8_t* telnet_reply(const TelnetSession* s, size_t* length);
void telnet_reply_sent(TelnetSession* s, size_t n);

// Whether an option is on, on the door's side (it sends WILL ...) or on the client's (DO ...).
bool telnet_local_enabled(const TelnetSession* s, uint8_t option);
bool telnet_remote_enabled(const TelnetSession* s, uint8_t option);

// Encodes the door's output for the line: 255 as IAC IAC; unless binary (the door's side of
// BINARY is on), a CR not followed by LF in this call as CR NUL. Writes at most out_capacity
// bytes (2 * n always suffice) and sets *consumed to the input bytes taken; returns the bytes
// written.
size_t telnet_encode(const uint8_t* in, size_t n, bool binary, uint8_t* out, size_t out_capacity,
                     size_t* consumed);

} // namespace dkit
