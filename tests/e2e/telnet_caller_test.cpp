// A caller with a real telnet client (on a pseudo-terminal of its own) reaches Fenwold through the
// stand-in's telnet line: the kit takes the socket DOOR32.SYS names beside XTRN.DAT and speaks
// telnet on it. The screen the client shows has no negotiation on it, and a hang-up ends the door
// at once.
#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

#include "host_board.h"
#include "pty.h"
#include "support.h"

namespace {

constexpr const char MENU[] = "Withdraw, Deposit, or Quit?";

struct TelnetBoard : AliceAndBobBoard {
    // Starts the stand-in's telnet line for a user on a node; returns the port it listens on.
    int listen(PtyProcess* host, int node, const std::string& user,
               std::vector<std::string> env = {}) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run",        root,     "--node", std::to_string(node), "--user", user, "--door",
                  FENWOLD_DOOR, "--line", "telnet"};
        o.env = env;
        o.use_pty = false;
        if (!host->start(o)) return -1;
        return telnet_port_of(host);
    }
    bool dial(PtyProcess* client, int port) {
        PtyOptions o;
        o.program = "telnet";
        o.args = {"127.0.0.1", std::to_string(port)};
        return client->start(o);
    }
    // A telnet client calls the user in on the node, up to the door's menu on its screen.
    void call_in(PtyProcess* host, PtyProcess* client, int node, const std::string& user) {
        int port = listen(host, node, user);
        ASSERT_GT(port, 0) << host->err;
        ASSERT_TRUE(dial(client, port));
        ASSERT_TRUE(client->wait_for_screen(MENU, 15000)) << printable(client->out);
    }
};

// Not a byte of the negotiation reaches the client's screen: no IAC, and none of the command
// bytes (240 to 254) that a client shows as PC glyphs when it misses one.
void expect_no_negotiation_on_screen(const PtyProcess& client) {
    EXPECT_EQ(client.out.find('\xff'), std::string::npos) << printable(client.out);
    Screen s = client.screen();
    for (const std::string& row : s.rows)
        for (char c : row)
            EXPECT_FALSE(static_cast<unsigned char>(c) >= 0xF0) << s.text();
}

TEST_F(TelnetBoard, ACallerTypesUsesAnArrowAndAHotKeyThenHangsUp) {
    PtyProcess host, client;
    ASSERT_NO_FATAL_FAILURE(call_in(&host, &client, 1, "Alice Smith"));
    expect_no_negotiation_on_screen(client);
    client.send("D"); // a hot key
    ASSERT_TRUE(client.wait_for_screen("transfer credits to:")) << client.screen().text();
    // "bob jone", Left, Right, "s": the arrows move in the line, no byte of them is typed.
    client.send("bob jone");
    client.send("\x1b[D");
    client.send("\x1b[C");
    client.send("s\r");
    ASSERT_TRUE(client.wait_for_screen("How many credits")) << client.screen().text();
    expect_no_negotiation_on_screen(client);
    EXPECT_FALSE(client.screen().contains("[D")) << client.screen().text();

    // The caller hangs up: the client is gone, its socket closed by the system.
    auto hung_up = std::chrono::steady_clock::now();
    client.kill_child(SIGKILL);
    ASSERT_TRUE(host.wait_exit(5000)) << host.err;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hung_up).count();
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(host.exit_code(), 0) << host.err;
    EXPECT_EQ(host.out, ""); // nothing on the sysop's side
}

TEST_F(TelnetBoard, TheSecondNodeTakesItsOwnCaller) {
    PtyProcess host, client;
    ASSERT_NO_FATAL_FAILURE(call_in(&host, &client, 2, "Bob Jones"));
    ASSERT_TRUE(client.wait_for_screen("You have 5 credits")) << client.screen().text();
    client.send("Q");
    ASSERT_TRUE(host.wait_exit(10000)) << host.err;
    EXPECT_EQ(host.exit_code(), 0) << host.err;
    expect_no_negotiation_on_screen(client);
}

} // namespace
