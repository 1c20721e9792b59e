// Doors under each kind of host the stand-in can be: the example door with each drop file and on
// each kind of line, a UTF-8 caller on a telnet socket typing a name outside ASCII to Fenwold, and
// a door in local mode at a terminal of its own with no host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "host_board.h"
#include "pty.h"
#include "support.h"

namespace {

constexpr const char PROMPT[] = "[C]hat, [L]ist, [Q]uit:";

struct HostsBoard : testing::Test {
    TempDir dir;
    std::string root = dir.path + "/bbs";
    void SetUp() override {
        ASSERT_EQ(host_tool({"create", root, "--nodes", "2", "--name", "Fen Test Board"}), 0);
        ASSERT_EQ(
            host_tool({"adduser", root, "Alice Smith", "--credits", "1000", "--access", "50"}), 0);
        ASSERT_EQ(host_tool({"adduser", root, "Zoë Smith", "--credits", "5"}), 0);
    }
};

// The example door with each drop file on each line: its screen, and its end by the caller's Q.
// With XTRN.DAT it reads the board's node records and keeps its list; another host's file gives
// none, and it shows its own caller alone.
TEST_F(HostsBoard, TheExampleDoorUnderEveryKindOfHost) {
    struct Case {
        const char* drop; // the stand-in's --drop
        const char* line; // and --line
    } cases[] = {
        {"xtrn", "stdio"},    {"door32", "stdio"},  {"doorsys", "stdio"}, {"dorinfo", "stdio"},
        {"xtrn", "pty"},      {"door32", "pty"},    {"doorsys", "pty"},   {"dorinfo", "pty"},
        {"door32", "telnet"}, {"door32", "socket"},
    };
    const std::string node_dir = root + "/node1/";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.drop) + " on " + c.line);
        const std::string drop = c.drop;
        const std::string line = c.line;
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run",    root,          "--node", "1",    "--user", "Alice Smith",
                  "--door", WHOSHERE_DOOR, "--drop", c.drop, "--line", c.line};
        // The stand-in always writes XTRN.DAT too; a host of the other kind would not, so the
        // door is pointed at the other file, as a sysop of such a host does.
        if (drop == "door32") o.env.push_back("WHOSHERE_DROP_FILE=" + node_dir + "DOOR32.SYS");
        if (drop == "doorsys") o.env.push_back("WHOSHERE_DROP_FILE=" + node_dir + "DOOR.SYS");
        if (drop == "dorinfo") o.env.push_back("WHOSHERE_DROP_FILE=" + node_dir + "DORINFO1.DEF");
        // The stand-in tells the door its socket is plain, under the door's own prefix.
        if (line == "socket") o.args.insert(o.args.end(), {"--env-prefix", "WHOSHERE_"});
        o.use_pty = line != "telnet";
        PtyProcess host, client;
        ASSERT_TRUE(host.start(o));
        PtyProcess* caller = &host;
        if (line == "telnet") {
            int port = telnet_port_of(&host);
            ASSERT_GT(port, 0) << host.err;
            PtyOptions t;
            t.program = "telnet";
            t.args = {"127.0.0.1", std::to_string(port)};
            ASSERT_TRUE(client.start(t));
            caller = &client;
        }
        ASSERT_TRUE(caller->wait_for_screen(PROMPT, 15000)) << printable(caller->out) << host.err;
        Screen s = caller->screen();
        EXPECT_TRUE(s.contains("Who is here")) << s.text();
        int own = s.find_row("Alice Smith");
        ASSERT_GE(own, 0) << s.text();
        EXPECT_EQ(s.row(own).rfind("   1  Alice Smith", 0), 0u) << s.row(own);
        EXPECT_NE(s.row(own).find("(you)"), std::string::npos) << s.row(own);
        EXPECT_FALSE(s.contains("cannot be read")) << s.text();
        // No byte of telnet reaches a screen: not the stand-in's, not the client's.
        EXPECT_EQ(caller->out.find('\xff'), std::string::npos) << printable(caller->out);
        caller->send("Q");
        ASSERT_TRUE(caller->wait_for_screen("See you.")) << caller->screen().text();
        ASSERT_TRUE(host.wait_exit(10000)) << host.err;
        EXPECT_EQ(host.exit_code(), 0) << printable(host.out) << host.err;
        // Only the door's own drop file keeps the list; another's leaves none behind.
        std::string list = read_file(root + "/door/WHOSHERE.DAT");
        EXPECT_EQ(list.find("Alice Smith"), std::string::npos) << list;
        std::string log = read_file(root + "/door/WHOSHERE.LOG");
        EXPECT_NE(log.find("Alice Smith"), std::string::npos) << log;
        EXPECT_EQ(log.find("could not be changed"), std::string::npos) << log;
    }
}

// Where text stops being well-formed UTF-8; npos when it all is.
size_t bad_utf8_at(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80             ? 1
                   : (c & 0xE0) == 0xC0 ? 2
                   : (c & 0xF0) == 0xE0 ? 3
                   : (c & 0xF8) == 0xF0 ? 4
                                        : 0;
        if (n == 0 || (n == 2 && c < 0xC2) || i + n > text.size()) return i;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return i;
        i += n;
    }
    return std::string::npos;
}

// A UTF-8 caller on the stand-in's telnet line: the door is told (run --utf8) and converts both
// ways; the name typed in UTF-8 is found in the user directory, kept in the PC set.
TEST_F(HostsBoard, AUtf8CallerTypesANameOutsideAscii) {
    PtyOptions o;
    o.program = FENWOLD_HOST_TOOL;
    o.args = {"run",    root,         "--node", "1",      "--user", "Alice Smith",
              "--door", FENWOLD_DOOR, "--line", "telnet", "--utf8"};
    o.use_pty = false;
    PtyProcess host;
    ASSERT_TRUE(host.start(o));
    int port = telnet_port_of(&host);
    ASSERT_GT(port, 0) << host.err;

    int caller = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(caller, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    // This client answers no option: it reads, and types.
    std::string raw;
    auto read_until = [&](const std::string& text) {
        for (int i = 0; i < 150 && without_telnet(raw).find(text) == std::string::npos; i++) {
            struct pollfd f = {caller, POLLIN, 0};
            host.pump(0);
            if (poll(&f, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = read(caller, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
        return without_telnet(raw).find(text) != std::string::npos;
    };
    ASSERT_TRUE(read_until("uit? ") /* the hot keys are coloured apart */) << printable(raw);
    ASSERT_EQ(write(caller, "D", 1), 1);
    ASSERT_TRUE(read_until("transfer credits to: ")) << printable(raw);
    const std::string typed = "Zo\xc3\xab Smith\r\n"; // "Zoë Smith" in UTF-8, Enter as CR LF
    ASSERT_EQ(write(caller, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ASSERT_TRUE(read_until("How many credits")) << printable(raw);
    close(caller);
    ASSERT_TRUE(host.wait_exit(5000)) << host.err;

    std::string text = without_telnet(raw);
    EXPECT_EQ(text.find("is not in the user log"), std::string::npos) << printable(text);
    // The echo of the name, in UTF-8; every byte of the output is UTF-8, none a raw PC one.
    EXPECT_NE(text.find("Zo\xc3\xab"), std::string::npos) << printable(text);
    EXPECT_EQ(bad_utf8_at(text), std::string::npos)
        << printable(text.substr(bad_utf8_at(text) < text.size() ? bad_utf8_at(text) : 0, 40));
    EXPECT_EQ(host.out, "");
}

// Local mode: the sysop runs a door at the console, no host, no drop file, no node directory.
// The context's defaults, the screen, and the terminal's modes as they were when it ends.
TEST(LocalMode, TheSysopAtTheConsole) {
    TempDir dir;
    PtyOptions o;
    o.program = WHOSHERE_DOOR;
    o.args = {"--local"};
    o.env = {"SBBSNODE"};
    o.cwd = dir.path;
    o.cooked_tty = true;
    o.rows = 30;
    PtyProcess door;
    ASSERT_TRUE(door.start(o));
    struct termios before = {};
    ASSERT_TRUE(door.wait_for_screen(PROMPT, 10000)) << printable(door.out);
    Screen s = door.screen();
    int own = s.find_row("Sysop");
    ASSERT_GE(own, 0) << s.text();
    EXPECT_EQ(s.row(own).rfind("   1  Sysop", 0), 0u) << s.row(own); // node 1
    EXPECT_NE(s.row(own).find("(you)"), std::string::npos) << s.row(own);
    // Raw while it runs.
    ASSERT_TRUE(door.tty_modes(&before));
    EXPECT_EQ(before.c_lflag & (ICANON | ECHO), 0u);
    door.send("Q");
    ASSERT_TRUE(door.wait_for_screen("See you.")) << door.screen().text();
    ASSERT_TRUE(door.wait_exit(10000));
    EXPECT_EQ(door.exit_code(), 0);
    struct termios after = {};
    ASSERT_TRUE(door.tty_modes(&after));
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    // Its files in the working directory.
    EXPECT_NE(read_file(dir.path + "/WHOSHERE.LOG").find("Sysop (#1) came in"), std::string::npos);

    // The context a door is given there: the sysop as user 1 at the sysop's level, node 1, the
    // terminal's rows, the local line and no drop file.
    o.program = DKIT_CONTEXT_DOOR;
    o.env = {"SBBSNODE", "CONTEXT_OUT=" + dir.path + "/context.out"};
    PtyProcess ctx;
    ASSERT_TRUE(ctx.start(o));
    ASSERT_TRUE(ctx.wait_exit(10000));
    EXPECT_EQ(ctx.exit_code(), 0) << printable(ctx.out);
    std::string c = read_file(dir.path + "/context.out");
    for (const char* want : {"user_name=Sysop\n", "current_user=1\n", "user_access=90\n",
                             "node_number=1\n", "screen_rows=30\n", "time_allowed=3600\n",
                             "line_kind=3\n", "drop_format=0\n", "user_term=3\n"})
        EXPECT_NE(c.find(want), std::string::npos) << want << c;
    ASSERT_TRUE(ctx.tty_modes(&after));
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

} // namespace
