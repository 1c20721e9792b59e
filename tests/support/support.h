// Test support shared by every test program: temporary boards, the caller's line inside a test
// process, and small file helpers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <dkit/dkit.h>

using namespace dkit;

// A directory under /tmp that is removed with everything in it when the holder goes.
struct TempDir {
    std::string path; // no trailing slash
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

std::string read_file(const std::string& path); // "" when missing
// The lines of text, without their newlines; the last needs none, and a final newline starts no
// empty line.
std::vector<std::string> lines_of(const std::string& text);
// A caller's telnet stream less the telnet: commands and subnegotiations dropped, IAC IAC as one
// 255.
std::string without_telnet(const std::string& in);
bool file_present(const std::string& path);
// Waits, up to timeout_ms, until process pid sleeps in a wait (its state in /proc is S): the
// point a test would otherwise guess with a fixed delay. False on timeout or when pid is gone.
bool wait_until_sleeping(pid_t pid, int timeout_ms = 10000);
// The names in dir of a credit move's own files: FWnnnnnn.NEW (its change file) and FWnnnnnn.MRK
// (its marker), nnnnnn six upper-case hex digits.
std::vector<std::string> move_files(const std::string& dir);
void write_file(const std::string& path, std::string_view bytes);
void make_dirs(const std::string& path); // mkdir -p
// Runs a shell command line and returns what it wrote to standard output.
std::string shell_output(const std::string& command);

// A user of a fixture board. An empty name is a deleted user (the record starts with ETX).
struct FixtureUser {
    std::string name;
};

// One caller and one node, as the host would describe them in XTRN.DAT.
struct FixtureCaller {
    std::string user_name = "Alice Smith";
    std::string system_name = "Fen Test Board";
    std::string operator_name = "The Sysop";
    std::string guru_name = "The Guru";
    int node_number = 1;
    int time_allowed = 3600;
    char term = 'Y'; // Y: ANSI colour, M: ANSI mono, N: plain
    int screen_rows = 24;
    long credits = 1000;
    int access = 50;
    int user_number = 1;
    int online_mode = 0; // 0: the line is not watched
    unsigned long online_address = 0;
    std::vector<std::string> external_names;
    int multitasker_mode = 0;
};

// A board in a temporary directory, laid out as a host lays it out:
//   <root>/ctrl/NODE.DAB       node records, 15 bytes each
//   <root>/data/USER/NAME.DAT  the user directory (name_length + 2 bytes a record)
//   <root>/data/MSGS/          mailboxes
//   <root>/nodeN/              node directories (XTRN.DAT, MODUSER.DAT ...)
//   <root>/door/               the door's working directory (FENWOLD.DAT)
struct FixtureBoard {
    TempDir dir;
    int nodes = 4;
    int name_length = 25;

    explicit FixtureBoard(int node_count = 4, int name_len = 25);
    std::string root() const { return dir.path; }
    std::string control_dir() const { return dir.path + "/ctrl/"; }
    std::string data_dir() const { return dir.path + "/data/"; }
    std::string door_dir() const { return dir.path + "/door"; }
    std::string node_dir(int node) const; // with trailing slash
    std::string user_mailbox(int user) const;
    std::string node_mailbox(int node) const;
    std::string ledger() const { return door_dir() + "/FENWOLD.DAT"; }

    // Writes USER/NAME.DAT with these users, numbered from 1.
    void set_users(const std::vector<FixtureUser>& users);
    // Node records, read and written directly in NODE.DAB.
    NodeRecord node(int n) const;
    void set_node(int n, const NodeRecord& rec);
    // Writes node_dir(caller.node_number)/XTRN.DAT for this caller (control and data paths
    // absolute, with trailing slash).
    void write_drop_file(const FixtureCaller& caller) const;
    std::string drop_file_text(const FixtureCaller& caller) const;
};

// Fills door as load_drop_file would for this caller on this board, without reading files:
// paths, numbers, terminal, the terminal start-up state, NODE.DAB opened for the run.
// Starts a new session in this process (configured as the door configures it) on line: what the
// last session held, its end among it, is gone.
struct TestLine;
void next_session(TestLine& line);
void setup_door_context(const FixtureBoard& board, const FixtureCaller& caller);

// The caller's line inside a test process: keys go in through a pipe, output is collected from a
// temporary file. Attaches itself to the platform console on construction.
struct TestLine {
    int key_write = -1; // write end of the key pipe
    int key_read = -1;
    int out_fd = -1;
    size_t out_taken = 0;
    TestLine();
    ~TestLine();
    TestLine(const TestLine&) = delete;
    TestLine& operator=(const TestLine&) = delete;
    void keys(std::string_view bytes); // queue keys
    void hang_up();                    // close the key pipe: end of input after the queued keys
    std::string output();              // flushes, returns everything written since the last call
};

// The user directory's answers alone, for the tests that look at a name or a number: the text
// username gives ("UNKNOWN USER" when it fails) and the number usernumber gives (0 when it
// fails); the status is left to the tests of the reasons.
inline const char* name_of(dkit::UserDirectory& dir, int16_t number) {
    const char* name = nullptr;
    (void)dkit::username_in(dir, number, &name);
    return name;
}
inline const char* name_of(int16_t number) {
    const char* name = nullptr;
    (void)dkit::username(number, &name);
    return name;
}
inline int16_t number_of(dkit::UserDirectory& dir, const char* name) {
    int16_t number = 0;
    (void)dkit::usernumber_in(dir, name, &number);
    return number;
}
inline int16_t number_of(const char* name) {
    int16_t number = 0;
    (void)dkit::usernumber(name, &number);
    return number;
}
