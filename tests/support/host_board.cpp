/*
 * Runs the host and admin tools to their end and reads back the users' credits and the ledger from
 * disk, so that a test can compare the two. Both tools go through tool_to_end, which turns a
 * non-zero exit code into a test failure. The credit and ledger readers share read_shared and keep
 * nothing between calls, so each result is the files' state at that moment. The door and port
 * lookups work on a host that is still running instead.
 */
#include "host_board.h"

#include <cstdio>
#include <cstdlib>
#include <time.h>

#include <gtest/gtest.h>

#include "app.h"
#include "platform.h"
#include "pty.h"
#include "support.h"

using namespace dkit;

namespace {

int tool_to_end(const char* program, const char* name, const std::vector<std::string>& args,
                int timeout_ms) {
    PtyProcess p;
    PtyOptions o;
    o.program = program;
    o.args = args;
    o.use_pty = false;
    if (!p.start(o)) return -1;
    // With its input closed, a tool that reads it meets end of file instead of waiting for the
    // timeout.
    p.close_input();
    if (!p.wait_exit(timeout_ms)) return -1;
    if (p.exit_code() != 0)
        ADD_FAILURE() << name << " " << (args.empty() ? "" : args[0]) << ":\n" << p.err;
    return p.exit_code();
}

} // namespace

int host_tool(const std::vector<std::string>& args, int timeout_ms) {
#ifdef FENWOLD_HOST_TOOL
    return tool_to_end(FENWOLD_HOST_TOOL, "fenwold-host", args, timeout_ms);
#else
    (void)args;
    (void)timeout_ms;
    ADD_FAILURE() << "the host stand-in is not built";
    return -1;
#endif
}

int admin_tool(const std::vector<std::string>& args, int timeout_ms) {
    return tool_to_end(FENWOLD_ADMIN_TOOL, "fenwold-admin", args, timeout_ms);
}

bool read_shared(const std::string& path, std::string* bytes) {
    bytes->clear();
    int fd = -1;
    for (int attempt = 0; attempt < 400; attempt++) {
        PlatError error;
        fd = plat_open(path.c_str(), O_RDONLY, PLAT_DENY_WRITE, &error);
        // Only a denied open is tried again, up to 400 times with 10 ms between, about four
        // seconds; another error, such as a missing file, ends the loop at once.
        if (fd >= 0 || error != PLAT_ACCESS_DENIED) break;
        struct timespec ts = {0, 10000000};
        nanosleep(&ts, nullptr);
    }
    if (fd < 0) return false;
    PlatFile f(fd);
    int32_t size = plat_file_size(f.fd);
    if (size < 0) return false;
    bytes->resize((size_t)size);
    // A short read gives false but leaves bytes at full size, so callers must go by the result and
    // not by the contents.
    return plat_read_at(f.fd, 0, bytes->data(), bytes->size()) == bytes->size();
}

std::map<int, long long> host_credits(const std::string& board) {
    std::map<int, long long> credits;
    std::string text;
    EXPECT_TRUE(read_shared(board + "/host/users.txt", &text)) << board;
    // A whole copy left by a stopped change is the list as it stands (see tools/host/board.cpp).
    const std::string end = "#end of the copy\n";
    std::string copy;
    // The copy counts only when it finishes with the end line, which one cut off part way lacks.
    // The size test comes first because the unsigned subtraction would wrap on a shorter copy.
    if (file_present(board + "/host/users.txt.new") &&
        read_shared(board + "/host/users.txt.new", &copy) && copy.size() >= end.size() &&
        copy.compare(copy.size() - end.size(), end.size(), end) == 0)
        text = copy;
    for (const std::string& line : lines_of(text)) {
        if (line.empty() || line[0] == '#') continue;
        int number = 0;
        long long c = 0;
        // Lines without both numbers are skipped, and a user number that appears twice keeps its
        // last credits.
        if (sscanf(line.c_str(), "%d\t%lld", &number, &c) == 2) credits[number] = c;
    }
    return credits;
}

long long ledger_credits(const std::string& path, size_t* length,
                         std::map<int, long long>* by_user) {
    std::string bytes;
    // A ledger that doesn't exist yet counts as empty: sum 0 and length 0, with no failure.
    if (file_present(path)) {
        EXPECT_TRUE(read_shared(path, &bytes)) << path;
    }
    if (length) *length = bytes.size();
    long long sum = 0;
    // With 32-byte records, 70 bytes give the records at 0 and 32; the last 6 bytes are left out
    // of the sum but stay in length.
    for (size_t i = 0; i + BANK_RECORD_SIZE <= bytes.size(); i += BANK_RECORD_SIZE) {
        BankRecord r;
        bank_record_decode(reinterpret_cast<const uint8_t*>(bytes.data() + i), &r);
        sum += r.credits;
        // Adds to what the caller's map already holds, so pass an empty one for this ledger's
        // figures alone.
        if (by_user) (*by_user)[r.unum] += r.credits;
    }
    return sum;
}

pid_t door_of(pid_t host) {
    std::string kids =
        read_file("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children");
    // The kernel lists the child process numbers with spaces between; atoi takes the first, and an
    // empty list gives 0.
    return static_cast<pid_t>(atoi(kids.c_str()));
}

int telnet_port_of(PtyProcess* host) {
    const std::string waits = "waits for a telnet caller on 127.0.0.1 port ";
    // The whole error text is searched again after each pump, since the message may arrive in
    // pieces.
    for (int i = 0; i < 200 && host->err.find(waits) == std::string::npos; i++)
        host->pump(50);
    size_t at = host->err.find(waits);
    return at == std::string::npos ? -1 : atoi(host->err.c_str() + at + waits.size());
}

void AliceAndBobBoard::SetUp() {
    ASSERT_EQ(host_tool({"create", root, "--nodes", "2", "--name", "Fen Test Board"}), 0);
    ASSERT_EQ(host_tool({"adduser", root, "Alice Smith", "--credits", "1000", "--access", "50"}),
              0);
    ASSERT_EQ(host_tool({"adduser", root, "Bob Jones", "--credits", "5", "--access", "20"}), 0);
}
