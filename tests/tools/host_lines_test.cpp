// run's other hosts: the drop file of each format as the kit's readers take it, and the caller's
// line as a pseudo-terminal, a plain socket or a telnet socket the door inherits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "drop_formats.h"
#include "tool_fixture.h"

namespace {

using namespace tool_test;

// A door that says what line it was given: on the socket DOOR32.SYS names it greets the caller,
// echoes one line and ends; on standard output it says whether that is a terminal, and its size.
const char LINE_DOOR[] = R"sh(#!/bin/bash
d="$SBBSNODE"
{ ls "$d"; } > "$FAKE_LOG.files"
if [ -f "$d/DOOR32.SYS" ] && [ "$(sed -n 1p "$d/DOOR32.SYS" | tr -d '\r')" = 2 ]; then
  h=$(sed -n 2p "$d/DOOR32.SYS" | tr -d '\r')
  { echo "handle=$h"; echo "kind=$(readlink /proc/$$/fd/$h | cut -d: -f1)";
    echo "stdin=$(readlink /proc/$$/fd/0)"; } > "$FAKE_LOG"
  printf 'hello on %s\r\n' "$h" >&$h
  IFS= read -r word <&$h
  printf 'got %s\r\n' "${word%$'\r'}" >&$h
  exit 0
fi
if [ -t 0 ] && [ -t 1 ]; then echo "tty $(stty size)"; else echo "no tty"; fi
IFS= read -r word
echo "got $word"
)sh";

struct LineBoard : HostBoard {
    std::string line_door = dir.path + "/line-door";
    LineBoard() {
        write_file(line_door, LINE_DOOR);
        chmod(line_door.c_str(), 0755);
        add("Ada Sysop", 5000, 99);
        add("Zoë Smith", 100, 40);
    }
    std::vector<std::string> run_args(std::vector<std::string> extra) {
        std::vector<std::string> all = {"run",    root, "--door", line_door,
                                        "--node", "2",  "--user", "2"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    // The stand-in's run with these words, on pipes, the door's log named to it.
    PtyOptions piped_run(std::vector<std::string> extra) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = run_args(std::move(extra));
        o.env = {"FAKE_LOG=" + log};
        o.use_pty = false;
        return o;
    }
};

dkit::DropRecord parsed(const std::string& path, dkit::DropFormat format) {
    std::string text = read_file(path);
    dkit::DropRecord r;
    dkit::DropError e;
    EXPECT_TRUE(dkit::parse_drop_file(
        format, path.c_str(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), &r, &e))
        << e.message;
    for (const std::string& l : lines_of(text))
        EXPECT_TRUE(!l.empty() && l.back() == '\r') << path << ": DOS line ends";
    return r;
}

TEST(HostRunDrop, EachFormatWrittenAsTheKitReadsIt) {
    LineBoard b;
    ToolRun r = host_tool(b.run_args({"--drop", "door32", "--time", "900", "--term", "plain"}),
                          {"FAKE_LOG=" + b.log});
    ASSERT_EQ(r.code, 0) << r.err;
    dkit::DropRecord d32 = parsed(b.node_dir(2) + "DOOR32.SYS", dkit::DropFormat::door32_sys);
    EXPECT_EQ(d32.connection, dkit::DropConnection::local);
    EXPECT_EQ(d32.user_number, 2);
    EXPECT_STREQ(d32.user_name, "Zo\x89 Smith"); // the PC character set
    EXPECT_EQ(d32.security, 40);
    EXPECT_EQ(d32.seconds_left, 900);
    EXPECT_EQ(d32.emulation, dkit::DropEmulation::ascii);
    EXPECT_EQ(d32.node, 2);
    EXPECT_EQ(std::string(d32.host_name).rfind("fenwold-host ", 0), 0u) << d32.host_name;
    EXPECT_TRUE(file_present(b.node_dir(2) + "XTRN.DAT"));

    r = host_tool(b.run_args({"--drop", "doorsys", "--time", "600", "--rows", "30"}),
                  {"FAKE_LOG=" + b.log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(lines_of(read_file(b.node_dir(2) + "DOOR.SYS")).size(), 52u);
    dkit::DropRecord ds = parsed(b.node_dir(2) + "DOOR.SYS", dkit::DropFormat::door_sys);
    EXPECT_EQ(ds.connection, dkit::DropConnection::local);
    EXPECT_EQ(ds.user_number, 2);
    EXPECT_STREQ(ds.user_name, "Zo\x89 Smith");
    EXPECT_EQ(ds.seconds_left, 600);
    EXPECT_EQ(ds.screen_rows, 30);
    EXPECT_EQ(ds.emulation, dkit::DropEmulation::ansi);
    EXPECT_EQ(ds.node, 2);
    EXPECT_STREQ(ds.sysop_name, "Ada Sysop");
    // One drop file of another host at a time: the earlier DOOR32.SYS is gone.
    EXPECT_FALSE(file_present(b.node_dir(2) + "DOOR32.SYS"));

    r = host_tool(b.run_args({"--drop", "dorinfo"}), {"FAKE_LOG=" + b.log});
    ASSERT_EQ(r.code, 0) << r.err;
    dkit::DropRecord di = parsed(b.node_dir(2) + "DORINFO1.DEF", dkit::DropFormat::dorinfo);
    EXPECT_STREQ(di.board_name, "Fen Test Board");
    EXPECT_STREQ(di.sysop_name, "Ada Sysop");
    EXPECT_STREQ(di.user_name, "Zo\x89 Smith");
    EXPECT_EQ(di.security, 40);
    EXPECT_EQ(di.seconds_left, 3600);
    EXPECT_FALSE(file_present(b.node_dir(2) + "DOOR.SYS"));

    // The default is today's: XTRN.DAT alone.
    r = host_tool(b.run_args({}), {"FAKE_LOG=" + b.log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(b.log + ".files"), "XTRN.DAT\n");
}

TEST(HostRunDrop, RefusesWhatCannotBe) {
    LineBoard b;
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--drop", "chain"}, "--drop must be xtrn, door32, doorsys or dorinfo"},
        {{"--line", "modem"}, "--line must be stdio, pty, telnet or socket"},
        {{"--line", "telnet", "--drop", "doorsys"}, "use --drop door32"},
        {{"--line", "socket", "--drop", "xtrn"}, "use --drop door32"},
        {{"--port", "2323"}, "--port is for --line telnet"},
        {{"--line", "telnet", "--port", "0"}, "--port"},
        {{"--env-prefix", "WHOSHERE_"}, "--env-prefix is for --line socket, or --utf8 with"},
        {{"--line", "socket", "--env-prefix", "bad-"}, "--env-prefix must be"},
        {{"--line", "telnet", "--utf8", "--env-prefix", "bad-"}, "--env-prefix must be"},
    };
    for (const auto& c : cases) {
        ToolRun r = host_tool(b.run_args(c.args), {"FAKE_LOG=" + b.log});
        EXPECT_EQ(r.code, 2) << c.message; // a usage error
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(b.node(2).status, 0); // no node was marked
}

TEST(HostRunLine, PseudoTerminalBridgedToThisTerminal) {
    LineBoard b;
    PtyProcess p;
    ASSERT_TRUE(p.start(b.piped_run({"--line", "pty", "--rows", "25"})));
    ASSERT_TRUE(p.wait_for("tty 25 80")) << printable(p.out) << p.err;
    p.send("typed\r");
    ASSERT_TRUE(p.wait_for("got typed")) << printable(p.out);
    // The door ends by itself; a line closed before that would hang it up (SIGHUP).
    ASSERT_TRUE(p.wait_exit(10000));
    p.close_input();
    EXPECT_EQ(p.exit_code(), 0) << p.err;
    EXPECT_EQ(b.node(2).status, 0);
}

TEST(HostRunLine, PlainSocketNamedInDoor32Sys) {
    LineBoard b;
    PtyProcess p;
    ASSERT_TRUE(p.start(b.piped_run({"--line", "socket"})));
    ASSERT_TRUE(p.wait_for("hello on ")) << printable(p.out) << p.err;
    p.send("abc\n");
    ASSERT_TRUE(p.wait_for("got abc\r\n")) << printable(p.out);
    ASSERT_TRUE(p.wait_exit(10000));
    EXPECT_EQ(p.exit_code(), 0) << p.err;
    std::string log = read_file(b.log);
    EXPECT_NE(log.find("kind=socket\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stdin=/dev/null\n"), std::string::npos) << log;
    dkit::DropRecord d = parsed(b.node_dir(2) + "DOOR32.SYS", dkit::DropFormat::door32_sys);
    EXPECT_EQ(d.connection, dkit::DropConnection::telnet);
    EXPECT_NE(log.find("handle=" + std::to_string(d.handle) + "\n"), std::string::npos) << log;
}

// A caller connects over TCP; the door gets the connected socket under the number DOOR32.SYS
// gives and talks to the caller on it; the connection ends with the door.
TEST(HostRunLine, TelnetSocketHandedToTheDoor) {
    LineBoard b;
    PtyProcess p;
    ASSERT_TRUE(p.start(b.piped_run({"--line", "telnet"})));
    const std::string waits = "node 2 waits for a telnet caller on 127.0.0.1 port ";
    for (int i = 0; i < 100 && p.err.find(waits) == std::string::npos; i++)
        p.pump(50);
    size_t at = p.err.find(waits);
    ASSERT_NE(at, std::string::npos) << p.err;
    int port = atoi(p.err.c_str() + at + waits.size());
    ASSERT_GT(port, 0);
    EXPECT_EQ(b.node(2).status, 0); // nobody is on line until the caller arrives

    int caller = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    auto read_until = [&](const std::string& text) {
        std::string got;
        for (int i = 0; i < 100 && got.find(text) == std::string::npos; i++) {
            struct pollfd f = {caller, POLLIN, 0};
            p.pump(0);
            if (poll(&f, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = read(caller, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    std::string hello = read_until("\r\n");
    ASSERT_EQ(hello.rfind("hello on ", 0), 0u) << printable(hello);
    ASSERT_EQ(write(caller, "xyz\r\n", 5), 5);
    EXPECT_EQ(read_until("got xyz\r\n"), "got xyz\r\n");
    // The door has ended: the caller's connection is closed, not held by the stand-in.
    char c;
    struct pollfd f = {caller, POLLIN, 0};
    ASSERT_EQ(poll(&f, 1, 5000), 1);
    EXPECT_EQ(read(caller, &c, 1), 0);
    close(caller);
    ASSERT_TRUE(p.wait_exit(10000));
    EXPECT_EQ(p.exit_code(), 0) << p.err;
    EXPECT_EQ(p.out, ""); // nothing on the sysop's terminal

    std::string log = read_file(b.log);
    EXPECT_NE(log.find("kind=socket\n"), std::string::npos) << log;
    EXPECT_NE(log.find("stdin=/dev/null\n"), std::string::npos) << log;
    dkit::DropRecord d = parsed(b.node_dir(2) + "DOOR32.SYS", dkit::DropFormat::door32_sys);
    EXPECT_EQ(d.connection, dkit::DropConnection::telnet);
    EXPECT_EQ(hello, "hello on " + std::to_string(d.handle) + "\r\n");
    EXPECT_EQ(b.node(2).status, 0); // released
}

// The door itself behind the stand-in, on each line it bridges to this terminal.
struct DoorLineBoard : HostBoard {
    DoorLineBoard() {
        add("Ada Sysop", 5000, 99); // the caller, user 1
        add("Jos\u00e9 Ruiz", 0, 10);
        add("Jose Ruiz", 0, 10);
        add("Bob Jones", 0, 10);
    }
    PtyOptions run(std::vector<std::string> extra) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run", root,     "--door", FENWOLD_DOOR, "--node",
                  "1",   "--user", "1",      "--term",     "plain"};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.use_pty = false;
        return o;
    }
};

// The plain socket carries the terminal's bytes alone: the stand-in tells the door so, and no
// telnet command (IAC) nor a telnet line end (CR NUL) is on the wire.
TEST(HostRunLine, PlainSocketCarriesNoTelnet) {
    DoorLineBoard b;
    PtyProcess p;
    ASSERT_TRUE(p.start(b.run({"--line", "socket"})));
    ASSERT_TRUE(p.wait_for("uit? ", 15000)) << printable(p.out) << p.err;
    p.send("D");
    ASSERT_TRUE(p.wait_for("transfer credits to: ")) << printable(p.out);
    p.send("Bob Jones\r");
    ASSERT_TRUE(p.wait_for("How many credits")) << printable(p.out);
    p.close_input();
    ASSERT_TRUE(p.wait_exit(10000)) << printable(p.out);
    EXPECT_EQ(p.exit_code(), 0) << p.err;
    EXPECT_EQ(p.out.find('\xff'), std::string::npos) << printable(p.out);
    EXPECT_EQ(p.out.find(std::string("\r\0", 2)), std::string::npos) << printable(p.out);
    EXPECT_NE(p.out.find("to: Bob Jones\r"), std::string::npos) << printable(p.out);
}

// A UTF-8 terminal's keys through run --utf8 reach the door in the PC set on every line the
// stand-in relays: "Jos\u00e9" as the PC's 0x82 (whole or cut between two reads), Backspace's
// DEL as BS; a character the set lacks, a broken sequence or a combining accent as ?, so that
// the name is not in the user log rather than another user's.
TEST(HostRunLine, Utf8KeysReachTheDoorInThePcSet) {
    struct Case {
        const char* line;
        std::vector<std::string> typed; // the chunks, each a read of its own
        const char* echoed;             // the door's echo, back in UTF-8
        bool found;
    } cases[] = {
        {"stdio", {"Jos\xc3\xa9 Ruiz\r"}, "Jos\xc3\xa9 Ruiz", true},
        {"stdio", {"Jos\xc3", "\xa9 Ruiz\r"}, "Jos\xc3\xa9 Ruiz", true},
        {"stdio", {"Bob Jx\x7fones\r"}, "Bob Jx\b \bones", true},
        {"pty", {"Jos\xc3", "\xa9 Ruiz\r"}, "Jos\xc3\xa9 Ruiz", true},
        {"socket", {"Jos\xc3", "\xa9 Ruiz\r"}, "Jos\xc3\xa9 Ruiz", true},
        {"stdio", {"Bob Jones\xe2\x82\xac\r"}, "Bob Jones?", false}, // the euro sign
        {"stdio", {"Bob Jo\xc3nes\r"}, "Bob Jo?nes", false},         // cut short
        {"stdio", {"Bob Jones\xa9\r"}, "Bob Jones?", false},         // a stray continuation
        {"stdio", {"Jose\xcc\x81 Ruiz\r"}, "Jose? Ruiz", false},     // e and a combining acute
        {"stdio", {"Bob Jones\xed\xa0\x80\r"}, "Bob Jones?", false}, // a surrogate
        {"socket", {"Bob Jones\xe2\x82", "\xac\r"}, "Bob Jones?", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line) + ": " + printable(c.typed[0]));
        DoorLineBoard b;
        PtyProcess p;
        ASSERT_TRUE(p.start(b.run({"--line", c.line, "--utf8"})));
        ASSERT_TRUE(p.wait_for("uit? ", 15000)) << printable(p.out) << p.err;
        p.send("D");
        ASSERT_TRUE(p.wait_for("transfer credits to: ")) << printable(p.out);
        size_t from = p.out.size();
        p.send_chunks(c.typed, 300);
        const char* answer = c.found ? "How many credits" : "is not in the user log";
        EXPECT_TRUE(p.wait_for(answer, 5000, from)) << printable(p.since(from));
        EXPECT_NE(p.since(from).find(c.echoed), std::string::npos) << printable(p.since(from));
        p.close_input();
        ASSERT_TRUE(p.wait_exit(10000)) << printable(p.out);
    }
}

// The byte that stands for an unknown character is no user's name.
TEST(HostRunLine, NoUserNameHoldsTheUnknownKey) {
    HostBoard b;
    ToolRun r = host_tool({"adduser", b.root, "Who?"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("must not hold ?"), std::string::npos) << r.err;
}

} // namespace
