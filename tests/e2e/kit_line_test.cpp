// The kit's line as a caller and a sysop meet it: a break (Ctrl-C, SIGINT, telnet's IP and BRK)
// never stops a door that polls keys from ending and never confirms a question; an ANSI
// caller's screen starts with the clear and the reset; a name typed on a UTF-8 line that cannot
// be carried whole into the PC set names nobody; and local mode gives the sysop's terminal back
// as it was, whatever signal ends the door.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "host_board.h"
#include "pty.h"
#include "support.h"

namespace {

constexpr const char WHOSHERE_PROMPT[] = "[C]hat, [L]ist, [Q]uit:"; // as the screen shows it

// Processor time (user + system) a running process has used, from /proc; -1 when unreadable.
double cpu_seconds_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        fields.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 13) return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) / (double)sysconf(_SC_CLK_TCK);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A caller on the stand-in's telnet line with a client of its own that answers no option: it
// reads what the door sends, telnet taken out, and types bytes as they are.
struct RawTelnetCaller {
    int fd = -1;
    std::string raw;
    PtyProcess* host = nullptr;

    ~RawTelnetCaller() {
        if (fd >= 0) close(fd);
    }
    bool dial(PtyProcess* h) {
        host = h;
        int port = telnet_port_of(h);
        if (port <= 0) return false;
        fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // What the door showed: telnet commands and subnegotiations taken out, IAC IAC as one 255.
    std::string text() const { return without_telnet(raw); }
    // Reads until the text shows one of the wanted pieces; false when none came in time.
    bool read_until(std::initializer_list<std::string> wanted, int timeout_ms = 10000) {
        auto shown = [&] {
            std::string t = text();
            for (const std::string& w : wanted)
                if (t.find(w) != std::string::npos) return true;
            return false;
        };
        auto start = std::chrono::steady_clock::now();
        while (!shown() && seconds_since(start) * 1000 < timeout_ms) {
            if (host) host->pump(0);
            struct pollfd f = {fd, POLLIN, 0};
            if (poll(&f, 1, 50) <= 0) continue;
            char buf[1024];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
        return shown();
    }
    bool read_until(const std::string& want, int timeout_ms = 10000) {
        return read_until({want}, timeout_ms);
    }
    bool type(const std::string& bytes) {
        return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
};

struct KitLineBoard : AliceAndBobBoard {
    void SetUp() override {
        AliceAndBobBoard::SetUp();
        ASSERT_EQ(host_tool({"adduser", root, "Jose Ruiz", "--credits", "7"}), 0); // user 3
    }
    // The stand-in's run of a door for Alice on node 1, on pipes.
    PtyOptions run(const std::string& door, std::vector<std::string> more = {}) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run", root, "--node", "1", "--user", "Alice Smith", "--door", door};
        o.args.insert(o.args.end(), more.begin(), more.end());
        o.use_pty = false;
        return o;
    }
};

// A door that polls keys (the example door's prompt) after a break, by the caller's Ctrl-C or
// the host's SIGINT: it sleeps, and it still ends on the caller's Q, the host's SIGTERM and
// SIGHUP, and the end of input.
TEST_F(KitLineBoard, APollingDoorEndsOnEveryEndAfterABreakWithoutSpinning) {
    enum class End { quit_key, sigterm, sighup, end_of_input };
    struct Case {
        const char* what;
        bool by_key; // the caller's Ctrl-C; else SIGINT to the door
        End end;
    } cases[] = {
        {"Ctrl-C, then SIGTERM", true, End::sigterm},
        {"Ctrl-C, then SIGHUP", true, End::sighup},
        {"Ctrl-C, then Q", true, End::quit_key},
        {"Ctrl-C, then the end of input", true, End::end_of_input},
        {"SIGINT, then SIGTERM", false, End::sigterm},
        {"SIGINT, then Q", false, End::quit_key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyProcess host;
        ASSERT_TRUE(host.start(run(WHOSHERE_DOOR)));
        ASSERT_TRUE(host.wait_for("uit: ", 10000)) << printable(host.out) << host.err;
        pid_t door = door_of(host.pid);
        ASSERT_GT(door, 0);
        ASSERT_TRUE(wait_until_sleeping(door));
        double cpu_before = cpu_seconds_of(door);
        if (c.by_key)
            host.send("\x03");
        else
            kill(door, SIGINT);
        // A second at the prompt after the break: asleep all along, not spinning.
        host.pump(1000);
        double cpu = cpu_seconds_of(door) - cpu_before;
        EXPECT_LT(cpu, 0.2) << "processor seconds in the second after the break";
        auto end = std::chrono::steady_clock::now();
        switch (c.end) {
        case End::quit_key:
            host.send("Q");
            break;
        case End::sigterm:
            kill(door, SIGTERM);
            break;
        case End::sighup:
            kill(door, SIGHUP);
            break;
        case End::end_of_input:
            host.close_input();
            break;
        }
        ASSERT_TRUE(host.wait_exit(5000)) << printable(host.out);
        EXPECT_LT(seconds_since(end), 2.0);
        EXPECT_EQ(host.exit_code(), 0) << host.err;
        if (c.end == End::quit_key) {
            EXPECT_NE(host.out.find("See you."), std::string::npos);
        }
    }
}

// Telnet's Interrupt Process and Break are the caller's break: at the Yes/no question of a
// transfer they answer No, as Ctrl-C does, and the key after them confirms nothing.
TEST_F(KitLineBoard, IpAndBrkOnTheTelnetLineAnswerTheYesNoQuestionNo) {
    for (const char* command : {"\xff\xf4" /* IAC IP */, "\xff\xf3" /* IAC BRK */}) {
        SCOPED_TRACE(printable(command));
        PtyProcess host;
        ASSERT_TRUE(host.start(run(FENWOLD_DOOR, {"--line", "telnet"})));
        RawTelnetCaller caller;
        ASSERT_TRUE(caller.dial(&host)) << host.err;
        ASSERT_TRUE(caller.read_until("uit? ")) << printable(caller.text());
        ASSERT_TRUE(caller.type("D"));
        ASSERT_TRUE(caller.read_until("transfer credits to: ")) << printable(caller.text());
        ASSERT_TRUE(caller.type("Bob Jones\r"));
        ASSERT_TRUE(caller.read_until("How many credits")) << printable(caller.text());
        ASSERT_TRUE(caller.type("250\r"));
        ASSERT_TRUE(caller.read_until("(Y/n) ? ")) << printable(caller.text());
        size_t asked = caller.text().size();
        // The break, then a y that would confirm were the break lost.
        ASSERT_TRUE(caller.type(std::string(command) + "y"));
        ASSERT_TRUE(caller.read_until("[Hit a key]")) << printable(caller.text());
        ASSERT_TRUE(caller.type("x"));
        ASSERT_TRUE(host.wait_exit(10000)) << host.err;
        EXPECT_EQ(host.exit_code(), 0) << host.err;
        std::string after = caller.text().substr(asked);
        EXPECT_EQ(after.find("Yes"), std::string::npos) << printable(after);
        EXPECT_EQ(after.find("Creating FENWOLD.DAT"), std::string::npos) << printable(after);
        EXPECT_FALSE(file_present(root + "/door/FENWOLD.DAT"));
        std::map<int, long long> credits = host_credits(root);
        EXPECT_EQ(credits[1], 1000);
        EXPECT_EQ(credits[2], 5);
    }
}

// Start-up tells an ANSI caller's terminal the normal attribute right after the clear, whatever
// colours the host left it in; a plain caller gets no escape sequence.
TEST_F(KitLineBoard, TheStartUpClearsTheScreenAndResetsAnAnsiCallersColours) {
    struct Case {
        const char* term;
        std::string start;
    } cases[] = {
        {"ansi", "\f\x1b[0m\r\n"},
        {"mono", "\f\x1b[0m\r\n"},
        {"plain", "\f\r\n\rFenwold Version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.term);
        PtyProcess host;
        ASSERT_TRUE(host.start(run(FENWOLD_DOOR, {"--term", c.term})));
        ASSERT_TRUE(host.wait_for("uit? ", 10000)) << printable(host.out) << host.err;
        host.send("Q");
        ASSERT_TRUE(host.wait_exit(10000));
        EXPECT_EQ(host.exit_code(), 0) << host.err;
        EXPECT_EQ(host.out.substr(0, c.start.size()), c.start) << printable(host.out);
        if (std::string(c.term) == "plain") {
            EXPECT_EQ(host.out.find('\x1b'), std::string::npos) << printable(host.out);
        }
    }
}

// Names typed on a UTF-8 line (the kit converts, as on --line telnet --utf8): one that cannot be
// carried whole into the PC set is not in the user log, whoever's name is left when what could
// not be carried drops out. A decomposed letter the PC set has is composed, and found.
TEST_F(KitLineBoard, ANameThatCannotBeCarriedWholeNamesNobody) {
    struct Case {
        const char* what;
        std::string typed;
        const char* found; // the recipient the confirmation names (UTF-8), null: refused
    } cases[] = {
        {"as typed", "Bob Jones", "Bob Jones"},
        {"a character the PC set lacks", "Bob Jones\xe2\x82\xac", nullptr},
        {"a sequence cut short", "Bob Jo\xc3nes", nullptr},
        {"a stray continuation byte", "Bob \x80Jones", nullptr},
        {"a surrogate", "Bob Jones\xed\xa0\x80", nullptr},
        {"the byte 0xFF (IAC IAC on the line)", "Bob Jones\xff\xff", nullptr},
        {"a number and a character lacking", "2\xe2\x82\xac", nullptr},
        {"a decomposed e-acute, with only Jose Ruiz", "Jose\xcc\x81 Ruiz", nullptr},
        {"a precomposed e-acute, with only Jose Ruiz", "Jos\xc3\xa9 Ruiz", nullptr},
    };
    auto call = [&](const std::string& typed, const char* found) {
        PtyProcess host;
        ASSERT_TRUE(host.start(run(FENWOLD_DOOR, {"--line", "telnet", "--utf8"})));
        RawTelnetCaller caller;
        ASSERT_TRUE(caller.dial(&host)) << host.err;
        ASSERT_TRUE(caller.read_until("uit? ")) << printable(caller.text());
        ASSERT_TRUE(caller.type("D"));
        ASSERT_TRUE(caller.read_until("transfer credits to: ")) << printable(caller.text());
        ASSERT_TRUE(caller.type(typed + "\r"));
        const std::string refused = "is not in the user log on Fen Test Board!";
        ASSERT_TRUE(caller.read_until({refused, "How many credits"})) << printable(caller.text());
        bool taken = caller.text().find("How many credits") != std::string::npos;
        if (taken) {
            // Up to the confirmation, which names the recipient, and No.
            ASSERT_TRUE(caller.type("5\r"));
            ASSERT_TRUE(caller.read_until("(Y/n) ? ")) << printable(caller.text());
            ASSERT_TRUE(caller.type("n"));
        }
        if (found) {
            EXPECT_TRUE(taken) << printable(caller.text());
            EXPECT_NE(caller.text().find(std::string("5 credits to ") + found + "?"),
                      std::string::npos)
                << printable(caller.text());
        } else {
            EXPECT_FALSE(taken) << printable(caller.text());
            EXPECT_NE(caller.text().find(refused), std::string::npos) << printable(caller.text());
        }
        ASSERT_TRUE(caller.read_until("[Hit a key]")) << printable(caller.text());
        ASSERT_TRUE(caller.type("x"));
        ASSERT_TRUE(host.wait_exit(10000)) << host.err;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        call(c.typed, c.found);
    }
    // Once José Ruiz is a user, the decomposed name is his, not Jose Ruiz's.
    ASSERT_EQ(host_tool({"adduser", root, "Jos\xc3\xa9 Ruiz", "--credits", "7"}), 0);
    SCOPED_TRACE("a decomposed e-acute, with José Ruiz a user too");
    call("Jose\xcc\x81 Ruiz", "Jos\xc3\xa9 Ruiz");
}

// A caller on the PC set types é as its byte 0x82: found as always.
TEST_F(KitLineBoard, APcCallersBytesAreTakenAsTyped) {
    ASSERT_EQ(host_tool({"adduser", root, "Jos\xc3\xa9 Ruiz", "--credits", "7"}), 0);
    PtyOptions o = run(FENWOLD_DOOR);
    PtyProcess host;
    ASSERT_TRUE(host.start(o));
    ASSERT_TRUE(host.wait_for("uit? ", 10000)) << printable(host.out) << host.err;
    host.send("DJos\x82 Ruiz\r5\rn");
    ASSERT_TRUE(host.wait_for("[Hit a key]", 10000)) << printable(host.out);
    host.send("x");
    ASSERT_TRUE(host.wait_exit(10000));
    EXPECT_NE(host.out.find("5 credits to Jos\x82 Ruiz?"), std::string::npos)
        << printable(host.out);
}

// Local mode at the sysop's own terminal: a signal that ends the door on the spot (SIGQUIT,
// kill -USR1) ends it as the signal does, and the terminal is left as it was before.
TEST(LocalModeEnd, ASignalThatEndsTheDoorLeavesTheTerminalAsItWas) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int sig : {SIGQUIT, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        PtyOptions o;
        o.program = WHOSHERE_DOOR;
        o.args = {"--local"};
        o.env = {"SBBSNODE"};
        o.cwd = dir.path;
        o.cooked_tty = true;
        PtyProcess door;
        struct termios during = {}, after = {};
        ASSERT_TRUE(door.start(o));
        ASSERT_TRUE(door.wait_for_screen(WHOSHERE_PROMPT, 10000)) << printable(door.out);
        ASSERT_TRUE(door.tty_modes(&during));
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
        door.kill_child(sig);
        ASSERT_TRUE(door.wait_exit(10000));
        EXPECT_EQ(door.term_signal(), sig);
        // The fresh terminal's modes again: echo, lines, signal keys, CR to NL, flow control.
        ASSERT_TRUE(door.tty_modes(&after));
        const tcflag_t local = ICANON | ECHO | ISIG | IEXTEN, input = ICRNL | IXON;
        EXPECT_EQ(after.c_lflag & local, local);
        EXPECT_EQ(after.c_iflag & input, input);
    }
}

} // namespace
