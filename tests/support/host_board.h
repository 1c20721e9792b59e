// A board kept by the host stand-in, seen as a host and a checker see it: the stand-in run to its
// end, the credits it keeps for its users, what the ledger holds. Reads go through the platform
// layer under a deny-write hold, so they are fresh even on a mount shared between machines.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

struct PtyProcess;

// Runs fenwold-host with these words to its end (pipes, no terminal) and returns its exit code,
// -1 when it could not be run or did not end within timeout_ms. A non-zero code is a test failure
// carrying the tool's error output.
int host_tool(const std::vector<std::string>& args, int timeout_ms = 20000);
// The same for Fenwold's own sysop tool, fenwold-admin.
int admin_tool(const std::vector<std::string>& args, int timeout_ms = 20000);

// A shared file read whole under a deny-write hold (retried while a writer holds it); false when
// it could not be opened or read.
bool read_shared(const std::string& path, std::string* bytes);

// The stand-in's own record of its users' credits (host/users.txt), by user number.
std::map<int, long long> host_credits(const std::string& board);

// What the ledger at path holds, whole records only: the sum, and per user number when by_user
// is given. length receives the file's length (a partial record makes it no multiple of 32).
long long ledger_credits(const std::string& path, size_t* length = nullptr,
                         std::map<int, long long>* by_user = nullptr);

// The door that a running stand-in started: its one child, 0 when there is none (yet).
pid_t door_of(pid_t host);

// The port a running stand-in's telnet line waits on, from what it says on its error output
// within ten seconds; -1 when it says nothing.
int telnet_port_of(PtyProcess* host);

// A board the stand-in makes afresh for each test, in a directory of its own: two nodes, Alice
// Smith (1000 credits, access 50) and Bob Jones (5 credits, access 20).
struct AliceAndBobBoard : testing::Test {
    TempDir dir;
    std::string root = dir.path + "/bbs";

    void SetUp() override;
};
