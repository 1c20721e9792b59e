// The telnet codec as the caller's client sees the door: what reaches the door of what was typed,
// what the door answers, and what its output becomes on the line.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telnet.h"

namespace {

using namespace dkit;

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

const int IAC = TELNET_IAC, WILL = TELNET_WILL, WONT = TELNET_WONT, DO = TELNET_DO,
          DONT = TELNET_DONT, SB = TELNET_SB, SE = TELNET_SE;

// Everything one decode run gives: the data, the events (as text) and the replies.
struct Decoded {
    std::string data, events, replies;
    bool operator==(const Decoded& o) const {
        return data == o.data && events == o.events && replies == o.replies;
    }
};

std::string event_text(const TelnetEvent& e) {
    switch (e.kind) {
    case TelnetEventKind::option:
        return std::to_string(e.command) + ":" + std::to_string(e.option) + " ";
    case TelnetEventKind::window_size:
        return "naws " + std::to_string(e.columns) + "x" + std::to_string(e.rows) + " ";
    case TelnetEventKind::command:
        return "cmd " + std::to_string(e.command) + " ";
    }
    return "?";
}

// Feeds input in the given pieces, sending every reply as soon as the decoder has one. Small
// buffers make the decoder stop and go on often.
void feed(TelnetSession* s, const std::string& input, Decoded* d, size_t data_room = 7,
          size_t event_room = 2) {
    size_t at = 0;
    while (at < input.size()) {
        uint8_t data[64];
        TelnetEvent events[8];
        TelnetDecoded r = telnet_decode(s, reinterpret_cast<const uint8_t*>(input.data()) + at,
                                        input.size() - at, data, data_room, events, event_room);
        at += r.consumed;
        d->data.append(reinterpret_cast<char*>(data), r.data_length);
        for (size_t i = 0; i < r.event_count; i++)
            d->events += event_text(events[i]);
        size_t length = 0;
        const uint8_t* reply = telnet_reply(s, &length);
        d->replies.append(reinterpret_cast<const char*>(reply), length);
        telnet_reply_sent(s, length);
        ASSERT_TRUE(r.consumed > 0 || length > 0 || input.size() == at) << "no progress";
    }
}

Decoded decode_in_pieces(const std::string& input, const std::vector<size_t>& cuts) {
    TelnetSession s;
    Decoded d;
    size_t from = 0;
    for (size_t cut : cuts) {
        feed(&s, input.substr(from, cut - from), &d);
        from = cut;
    }
    feed(&s, input.substr(from), &d);
    return d;
}

// A caller's stream with every kind of thing a client sends between keys.
const std::string STREAM = "ab" + bytes({IAC, IAC}) + "c" + bytes({IAC, TELNET_NOP}) + "d\r" +
                           bytes({0}) + "e\r\n" + bytes({IAC, WILL, TELNET_OPT_NAWS}) +
                           bytes({IAC, SB, TELNET_OPT_NAWS, 0, 132, 0, 43, IAC, SE}) + "f" +
                           bytes({IAC, DO, TELNET_OPT_TTYPE, IAC, WILL, TELNET_OPT_TTYPE}) +
                           bytes({IAC, SB, TELNET_OPT_TTYPE, 0, 'x', IAC, IAC, 'y', IAC, SE}) +
                           "g" + bytes({IAC, SB, TELNET_OPT_NAWS, 0, IAC, IAC, 0, 25, IAC, SE}) +
                           "\r" + bytes({IAC, TELNET_AYT}) + "\nh" +
                           bytes({IAC, DO, TELNET_OPT_ECHO});

TEST(TelnetDecoder, AStreamSplitAtEveryPairOfBoundaries) {
    Decoded whole = decode_in_pieces(STREAM, {});
    EXPECT_EQ(whole.data, "ab\xff"
                          "cd\re\rfg\rh");
    EXPECT_EQ(whole.events, "cmd 241 251:31 naws 132x43 253:24 251:24 naws 255x25 cmd 246 253:1 ");
    // NAWS accepted, TTYPE refused both ways, ECHO taken on.
    EXPECT_EQ(whole.replies, bytes({IAC, DO, TELNET_OPT_NAWS, IAC, WONT, TELNET_OPT_TTYPE, IAC,
                                    DONT, TELNET_OPT_TTYPE, IAC, WILL, TELNET_OPT_ECHO}));
    for (size_t i = 0; i <= STREAM.size(); i++) {
        for (size_t j = i; j <= STREAM.size(); j++) {
            Decoded split = decode_in_pieces(STREAM, {i, j});
            ASSERT_TRUE(split == whole) << "cut at " << i << " and " << j << ": data ["
                                        << split.data << "] events [" << split.events << "]";
        }
    }
}

TEST(TelnetDecoder, EnterAsCRWhateverTheClientSends) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a\r" + bytes({0}) + "b", "a\rb"},
        {"a\r\nb", "a\rb"},
        {"a\rb", "a\rb"},
        {"a\nb", "a\nb"},
        {"\r\r\n", "\r\r"},
        {"\r" + bytes({IAC, TELNET_NOP}) + "\n", "\r"}, // a command between does not split Enter
        {"\r" + bytes({IAC, IAC}) + "\n", "\r\xff\n"},
        {"\r\n\r\n", "\r\r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_in_pieces(c.in, {}).data, c.out) << c.in;
}

// Interrupt Process and Break are the caller's break: the key Ctrl-C where they came, and an
// event as every command is. The other commands give no key.
TEST(TelnetDecoder, InterruptProcessAndBreakAreCtrlC) {
    struct {
        std::string in, data, events;
    } cases[] = {
        {"a" + bytes({IAC, TELNET_IP}) + "y", "a\x03y", "cmd 244 "},
        {"a" + bytes({IAC, TELNET_BRK}) + "y", "a\x03y", "cmd 243 "},
        {"\r" + bytes({IAC, TELNET_IP, 0}), "\r\x03", "cmd 244 "}, // Enter stays whole
        {bytes({IAC, TELNET_AO, IAC, TELNET_EC, IAC, TELNET_EL}), "", "cmd 245 cmd 247 cmd 248 "},
    };
    for (const auto& c : cases) {
        Decoded d = decode_in_pieces(c.in, {});
        EXPECT_EQ(d.data, c.data) << c.events;
        EXPECT_EQ(d.events, c.events);
        for (size_t cut = 0; cut <= c.in.size(); cut++)
            EXPECT_TRUE(decode_in_pieces(c.in, {cut}) == d) << cut;
    }
}

TEST(TelnetDecoder, SubnegotiationsOfAnyLengthAreTakenOut) {
    std::string thousand;
    for (int i = 0; i < 1000; i++)
        thousand.push_back(static_cast<char>(i % 255)); // every byte but IAC
    thousand += bytes({IAC, IAC});
    struct {
        const char* what;
        std::string in;
        std::string events;
    } cases[] = {
        {"no bytes", bytes({IAC, SB, TELNET_OPT_NAWS, IAC, SE}), ""},
        {"not even an option", bytes({IAC, SB, IAC, SE}), ""},
        {"one byte", bytes({IAC, SB, TELNET_OPT_TTYPE, 1, IAC, SE}), ""},
        {"1,000 bytes", bytes({IAC, SB, TELNET_OPT_TTYPE}) + thousand + bytes({IAC, SE}), ""},
        {"1,000 bytes of NAWS are no window size",
         bytes({IAC, SB, TELNET_OPT_NAWS}) + thousand + bytes({IAC, SE}), ""},
        {"a command ends one that was not closed",
         bytes({IAC, SB, TELNET_OPT_NAWS, 0, 80, IAC, TELNET_NOP}), "cmd 241 "},
    };
    for (const auto& c : cases) {
        Decoded d = decode_in_pieces("<" + c.in + ">", {});
        EXPECT_EQ(d.data, "<>") << c.what;
        EXPECT_EQ(d.events, c.events) << c.what;
        EXPECT_EQ(d.replies, "") << c.what;
        for (size_t cut = 0; cut < c.in.size() + 2; cut += 37)
            EXPECT_TRUE(decode_in_pieces("<" + c.in + ">", {cut}) == d) << c.what << " at " << cut;
    }
}

TEST(TelnetNegotiation, TheDoorsOpeningRequests) {
    TelnetSession s;
    telnet_start(&s);
    size_t length = 0;
    const uint8_t* reply = telnet_reply(&s, &length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply), length),
              bytes({IAC, WILL, TELNET_OPT_ECHO, IAC, WILL, TELNET_OPT_SGA, IAC, WILL,
                     TELNET_OPT_BINARY, IAC, DO, TELNET_OPT_BINARY, IAC, DO, TELNET_OPT_NAWS}));
    telnet_reply_sent(&s, length);
    // A client that agrees to all: nothing more to say, everything on.
    Decoded d;
    feed(&s, bytes({IAC, DO,   TELNET_OPT_ECHO,
                    IAC, DO,   TELNET_OPT_SGA,
                    IAC, DO,   TELNET_OPT_BINARY,
                    IAC, WILL, TELNET_OPT_BINARY,
                    IAC, WILL, TELNET_OPT_NAWS,
                    IAC, SB,   TELNET_OPT_NAWS,
                    0,   80,   0,
                    24,  IAC,  SE}),
         &d);
    EXPECT_EQ(d.replies, "");
    EXPECT_TRUE(telnet_local_enabled(&s, TELNET_OPT_ECHO));
    EXPECT_TRUE(telnet_local_enabled(&s, TELNET_OPT_SGA));
    EXPECT_TRUE(telnet_local_enabled(&s, TELNET_OPT_BINARY));
    EXPECT_TRUE(telnet_remote_enabled(&s, TELNET_OPT_BINARY));
    EXPECT_TRUE(telnet_remote_enabled(&s, TELNET_OPT_NAWS));
    EXPECT_EQ(s.columns, 80);
    EXPECT_EQ(s.rows, 24);
    // Asked again for what is on: no answer. Turned off: acknowledged once.
    Decoded again;
    feed(&s,
         bytes({IAC, DO, TELNET_OPT_ECHO, IAC, WILL, TELNET_OPT_NAWS, IAC, DONT, TELNET_OPT_ECHO,
                IAC, DONT, TELNET_OPT_ECHO}),
         &again);
    EXPECT_EQ(again.replies, bytes({IAC, WONT, TELNET_OPT_ECHO}));
    EXPECT_FALSE(telnet_local_enabled(&s, TELNET_OPT_ECHO));
}

TEST(TelnetNegotiation, AClientThatRefusesEveryOption) {
    TelnetSession s;
    telnet_start(&s);
    size_t length = 0;
    telnet_reply(&s, &length);
    telnet_reply_sent(&s, length);
    Decoded d;
    feed(&s,
         bytes({IAC, DONT, TELNET_OPT_ECHO, IAC, DONT, TELNET_OPT_SGA, IAC, DONT, TELNET_OPT_BINARY,
                IAC, WONT, TELNET_OPT_BINARY, IAC, WONT, TELNET_OPT_NAWS}) +
             "hi\r\n",
         &d);
    EXPECT_EQ(d.replies, ""); // a refusal is never answered
    EXPECT_EQ(d.data, "hi\r");
    for (uint8_t option : {TELNET_OPT_ECHO, TELNET_OPT_SGA, TELNET_OPT_BINARY}) {
        EXPECT_FALSE(telnet_local_enabled(&s, option));
        EXPECT_FALSE(telnet_remote_enabled(&s, option));
    }
    EXPECT_FALSE(telnet_remote_enabled(&s, TELNET_OPT_NAWS));
    EXPECT_EQ(s.rows, 0);
}

// A careless client answers everything it receives, answers included, and offers and asks for
// every option. The door's side never answers an answer, so the exchange ends.
TEST(TelnetNegotiation, NoLoopWithAClientThatAnswersEverything) {
    TelnetSession s;
    telnet_start(&s);
    std::string to_client;
    size_t length = 0;
    const uint8_t* reply = telnet_reply(&s, &length);
    to_client.assign(reinterpret_cast<const char*>(reply), length);
    telnet_reply_sent(&s, length);
    for (int option = 0; option < 256; option++)
        to_client += bytes({IAC, DO, option}); // as if the door had asked: the client answers
    int rounds = 0;
    for (; !to_client.empty() && rounds < 20; rounds++) {
        // The client refuses whatever it is asked or told, then asks for it anyway.
        std::string from_client;
        for (size_t i = 0; i + 2 < to_client.size(); i += 3) {
            int verb = static_cast<uint8_t>(to_client[i + 1]);
            int option = static_cast<uint8_t>(to_client[i + 2]);
            int answer = verb == WILL || verb == WONT ? DONT : WONT;
            from_client += bytes({IAC, answer, option});
            if (rounds == 0)
                from_client += bytes({IAC, verb == WILL || verb == WONT ? DO : WILL, option});
        }
        Decoded d;
        feed(&s, from_client, &d);
        to_client = d.replies;
    }
    EXPECT_LE(rounds, 3);
    EXPECT_TRUE(to_client.empty());
}

TEST(TelnetDecoder, RepliesNeverOverflowNorGetLost) {
    TelnetSession s;
    std::string asks;
    for (int i = 0; i < 1000; i++)
        asks += bytes({IAC, DO, 99});
    // Decoded without sending anything: the decoder stops when its queue is full.
    uint8_t data[16];
    TelnetDecoded r = telnet_decode(&s, reinterpret_cast<const uint8_t*>(asks.data()), asks.size(),
                                    data, sizeof data, nullptr, 0);
    EXPECT_LT(r.consumed, asks.size());
    size_t length = 0;
    telnet_reply(&s, &length);
    EXPECT_LE(length, TELNET_REPLY_MAX);
    // Sent as they come, every request gets its refusal.
    Decoded d;
    feed(&s, asks.substr(r.consumed), &d);
    std::string expected;
    for (int i = 0; i < 1000; i++)
        expected += bytes({IAC, WONT, 99});
    EXPECT_TRUE(d.replies == expected) << d.replies.size() << " bytes of replies";
    EXPECT_EQ(d.data, "");
}

TEST(TelnetEncoder, IACDoubledAndABareCROutsideBinary) {
    struct {
        std::string in;
        bool binary;
        std::string out;
    } cases[] = {
        {"a\xff"
         "b",
         true,
         "a\xff\xff"
         "b"},
        {"a\xff"
         "b",
         false,
         "a\xff\xff"
         "b"},
        {"a\r\nb", false, "a\r\nb"},
        {"a\rb", false, "a\r" + bytes({0}) + "b"},
        {"a\r", false, "a\r" + bytes({0})},
        {"a\rb", true, "a\rb"},
        {"\xff\xff", true, "\xff\xff\xff\xff"},
    };
    for (const auto& c : cases) {
        uint8_t out[64];
        size_t consumed = 0;
        size_t n = telnet_encode(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size(),
                                 c.binary, out, sizeof out, &consumed);
        EXPECT_EQ(consumed, c.in.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.out) << c.in;
    }
    // Out of room, an IAC is never split from its double.
    uint8_t out[3];
    size_t consumed = 0;
    const uint8_t in[] = {'a', 'b', 0xFF};
    EXPECT_EQ(telnet_encode(in, 3, true, out, sizeof out, &consumed), 2u);
    EXPECT_EQ(consumed, 2u);
}

// Every byte value the door writes reaches the door on the other side as itself.
TEST(TelnetEncoder, EveryByteRoundTripsThroughTheDecoder) {
    std::string all;
    for (int i = 0; i < 256; i++)
        if (i != '\r') all.push_back(static_cast<char>(i));
    all += "\r\n";
    uint8_t out[1024];
    size_t consumed = 0;
    size_t n = telnet_encode(reinterpret_cast<const uint8_t*>(all.data()), all.size(), false, out,
                             sizeof out, &consumed);
    Decoded d = decode_in_pieces(std::string(reinterpret_cast<char*>(out), n), {});
    EXPECT_EQ(d.data, all.substr(0, all.size() - 1)); // CR LF is Enter: CR
    EXPECT_EQ(d.events, "");
}

} // namespace
