// The telnet decoder, the door's negotiation and the encoder. See telnet.h.
#include "telnet.h"

#include <cstring>

namespace dkit {

namespace {

enum DecoderState : uint8_t {
    DATA,
    AFTER_IAC,
    AFTER_VERB, // WILL, WONT, DO or DONT: the option comes next
    SB_OPTION,  // IAC SB: the option comes next
    SB_DATA,
    SB_AFTER_IAC,
};

// RFC 1143: the state of one side of one option, and its queue bit.
enum : uint8_t { Q_NO = 0, Q_YES = 1, Q_WANTNO = 2, Q_WANTYES = 3, Q_STATE = 3, Q_OPPOSITE = 4 };

constexpr uint8_t CR = '\r', LF = '\n', NUL = 0, CTRL_C = 3;

// What the door does itself, and what it lets the client do.
bool we_accept(uint8_t option) {
    return option == TELNET_OPT_ECHO || option == TELNET_OPT_SGA || option == TELNET_OPT_BINARY;
}
bool we_let_client(uint8_t option) {
    return option == TELNET_OPT_BINARY || option == TELNET_OPT_SGA || option == TELNET_OPT_NAWS;
}

void queue_reply(TelnetSession* s, uint8_t verb, uint8_t option) {
    // The decoder leaves room before each byte; telnet_start fits in a fresh queue.
    if (s->reply_length + 3 > TELNET_REPLY_MAX) return;
    s->reply[s->reply_length++] = TELNET_IAC;
    s->reply[s->reply_length++] = verb;
    s->reply[s->reply_length++] = option;
}

// One side of an option. side is s->us (the client's DO/DONT, our WILL/WONT) or s->him (the
// client's WILL/WONT, our DO/DONT). positive: the client asked for it on (DO, WILL).
void received(TelnetSession* s, uint8_t* side, uint8_t option, bool positive, bool agree,
              uint8_t yes_verb, uint8_t no_verb) {
    uint8_t& q = side[option];
    uint8_t state = q & Q_STATE;
    bool opposite = (q & Q_OPPOSITE) != 0;
    if (positive) {
        switch (state) {
        case Q_NO:
            if (agree) {
                q = Q_YES;
                queue_reply(s, yes_verb, option);
            } else {
                queue_reply(s, no_verb, option);
            }
            break;
        case Q_YES:
            break;
        case Q_WANTNO:
            // Our refusal was answered with an offer: a client's error, taken as on (when we
            // then wanted it on) or off.
            q = opposite ? Q_YES : Q_NO;
            break;
        case Q_WANTYES:
            if (opposite) {
                q = Q_WANTNO;
                queue_reply(s, no_verb, option);
            } else {
                q = Q_YES;
            }
            break;
        }
    } else {
        switch (state) {
        case Q_NO:
            break;
        case Q_YES:
            q = Q_NO;
            queue_reply(s, no_verb, option);
            break;
        case Q_WANTNO:
            if (opposite) {
                q = Q_WANTYES;
                queue_reply(s, yes_verb, option);
            } else {
                q = Q_NO;
            }
            break;
        case Q_WANTYES:
            q = Q_NO;
            break;
        }
    }
}

// We want an option on: asked once, from NO.
void ask(TelnetSession* s, uint8_t* side, uint8_t option, uint8_t yes_verb) {
    if ((side[option] & Q_STATE) != Q_NO) return;
    side[option] = Q_WANTYES;
    queue_reply(s, yes_verb, option);
}

void negotiate(TelnetSession* s, uint8_t verb, uint8_t option) {
    switch (verb) {
    case TELNET_DO:
    case TELNET_DONT:
        received(s, s->us, option, verb == TELNET_DO, we_accept(option), TELNET_WILL, TELNET_WONT);
        break;
    case TELNET_WILL:
    case TELNET_WONT:
        received(s, s->him, option, verb == TELNET_WILL, we_let_client(option), TELNET_DO,
                 TELNET_DONT);
        break;
    }
}

struct Output {
    uint8_t* data;
    size_t data_capacity;
    TelnetEvent* events;
    size_t event_capacity;
    TelnetDecoded result;
};

void emit_data(Output* o, uint8_t b) {
    o->data[o->result.data_length++] = b;
}

void emit_event(Output* o, const TelnetEvent& e) {
    if (o->events) o->events[o->result.event_count++] = e;
}

void end_subnegotiation(TelnetSession* s, Output* o) {
    if (s->sb_option == TELNET_OPT_NAWS && !s->sb_overflow && s->sb_length == 4) {
        s->columns = static_cast<uint16_t>(s->sb[0] << 8 | s->sb[1]);
        s->rows = static_cast<uint16_t>(s->sb[2] << 8 | s->sb[3]);
        TelnetEvent e;
        e.kind = TelnetEventKind::window_size;
        e.option = TELNET_OPT_NAWS;
        e.columns = s->columns;
        e.rows = s->rows;
        emit_event(o, e);
    }
    s->sb_length = 0;
    s->sb_overflow = false;
}

void sb_byte(TelnetSession* s, uint8_t b) {
    if (s->sb_length < TELNET_SB_MAX)
        s->sb[s->sb_length++] = b;
    else
        s->sb_overflow = true;
}

// The byte after IAC, in the data or ending a subnegotiation that was not closed.
void after_iac(TelnetSession* s, Output* o, uint8_t b) {
    if (b == TELNET_IAC) {
        s->cr_pending = false;
        emit_data(o, b);
        s->state = DATA;
    } else if (b >= TELNET_WILL) {
        s->command = b;
        s->state = AFTER_VERB;
    } else if (b == TELNET_SB) {
        s->sb_length = 0;
        s->sb_overflow = false;
        s->state = SB_OPTION;
    } else {
        // Interrupt Process and Break are the caller's break: the Ctrl-C key, where they came
        // among the keys (and an event as every command is). Like any command, they do not
        // split the client's Enter around them.
        if (b == TELNET_IP || b == TELNET_BRK) emit_data(o, CTRL_C);
        // NOP, DM, BRK, IP, AO, AYT, EC, EL, GA; a stray SE or a byte that is no command is
        // dropped with its IAC.
        if (b > TELNET_SE) {
            TelnetEvent e;
            e.kind = TelnetEventKind::command;
            e.command = b;
            emit_event(o, e);
        }
        s->state = DATA;
    }
}

void decode_byte(TelnetSession* s, Output* o, uint8_t b) {
    switch (s->state) {
    case DATA:
        if (b == TELNET_IAC) {
            s->state = AFTER_IAC;
            return;
        }
        if (s->cr_pending) {
            s->cr_pending = false;
            if (b == NUL || b == LF) return;
        }
        if (b == CR) s->cr_pending = true;
        emit_data(o, b);
        return;
    case AFTER_IAC:
        after_iac(s, o, b);
        return;
    case AFTER_VERB: {
        TelnetEvent e;
        e.kind = TelnetEventKind::option;
        e.command = s->command;
        e.option = b;
        negotiate(s, s->command, b);
        emit_event(o, e);
        s->state = DATA;
        return;
    }
    case SB_OPTION:
        // IAC SB IAC SE: a subnegotiation without even an option.
        s->sb_option = b;
        s->state = b == TELNET_IAC ? SB_AFTER_IAC : SB_DATA;
        return;
    case SB_DATA:
        if (b == TELNET_IAC)
            s->state = SB_AFTER_IAC;
        else
            sb_byte(s, b);
        return;
    case SB_AFTER_IAC:
        if (b == TELNET_IAC) {
            sb_byte(s, b);
            s->state = SB_DATA;
        } else if (b == TELNET_SE) {
            end_subnegotiation(s, o);
            s->state = DATA;
        } else {
            // A command inside a subnegotiation ends it (what was gathered is dropped); the
            // command itself is taken.
            s->sb_length = 0;
            s->sb_overflow = false;
            after_iac(s, o, b);
        }
        return;
    }
}

} // namespace

void telnet_start(TelnetSession* s) {
    ask(s, s->us, TELNET_OPT_ECHO, TELNET_WILL);
    ask(s, s->us, TELNET_OPT_SGA, TELNET_WILL);
    ask(s, s->us, TELNET_OPT_BINARY, TELNET_WILL);
    ask(s, s->him, TELNET_OPT_BINARY, TELNET_DO);
    ask(s, s->him, TELNET_OPT_NAWS, TELNET_DO);
}

TelnetDecoded telnet_decode(TelnetSession* s, const uint8_t* in, size_t n, uint8_t* data,
                            size_t data_capacity, TelnetEvent* events, size_t event_capacity) {
    Output o{data, data_capacity, events, events ? event_capacity : 0, {}};
    while (o.result.consumed < n) {
        // Each byte makes at most one data byte, one event and one reply.
        if (o.result.data_length >= data_capacity) break;
        if (events && o.result.event_count >= event_capacity) break;
        if (TELNET_REPLY_MAX - s->reply_length < TELNET_REPLY_PER_BYTE) break;
        decode_byte(s, &o, in[o.result.consumed++]);
    }
    return o.result;
}

const uint8_t* telnet_reply(const TelnetSession* s, size_t* length) {
    *length = s->reply_length;
    return s->reply;
}

void telnet_reply_sent(TelnetSession* s, size_t n) {
    if (n >= s->reply_length) {
        s->reply_length = 0;
        return;
    }
    memmove(s->reply, s->reply + n, s->reply_length - n);
    s->reply_length -= n;
}

bool telnet_local_enabled(const TelnetSession* s, uint8_t option) {
    return (s->us[option] & Q_STATE) == Q_YES;
}

bool telnet_remote_enabled(const TelnetSession* s, uint8_t option) {
    return (s->him[option] & Q_STATE) == Q_YES;
}

size_t telnet_encode(const uint8_t* in, size_t n, bool binary, uint8_t* out, size_t out_capacity,
                     size_t* consumed) {
    size_t i = 0, w = 0;
    for (; i < n; i++) {
        uint8_t b = in[i];
        bool doubled = b == TELNET_IAC || (!binary && b == CR && (i + 1 == n || in[i + 1] != LF));
        if (w + (doubled ? 2 : 1) > out_capacity) break;
        out[w++] = b;
        if (doubled) out[w++] = b == TELNET_IAC ? uint8_t{TELNET_IAC} : NUL;
    }
    *consumed = i;
    return w;
}

} // namespace dkit
