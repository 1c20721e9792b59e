// What the board tools share: the host stand-in (fenwold-host) and a door's own sysop tool
// (fenwold-admin) are programs of subcommands with one prologue (options, --help, the words a
// command takes), one way of saying what failed, files opened with the board's sharing rules,
// and board texts shown on the sysop's terminal. Nothing here knows a door or its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Exit codes of a tool's own failures; `run` otherwise passes on the door's code.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 3;

// "PROGRAM: " and the message on the error output, as every failure is told.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The program's name in fail's messages and the texts that name the tool.
const char* program_name();

// ---------------------------------------------------------------------------------------------
// Command line (args.cpp)

struct OptionSpec {
    const char* name; // without the leading "--"
    bool takes_value;
};

// The parsed words of one subcommand: options by name, everything else in order. Words after
// "--" are kept apart, untouched.
struct Args {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> positional;
    std::vector<std::string> rest;
    bool help = false;
    bool has(const char* name) const;
    const std::string* value(const char* name) const;
};

// False (after a message) on an unknown option or a missing value.
bool parse_args(int argc, char** argv, const std::vector<OptionSpec>& specs, Args* out);
// Whole-text decimal within [lo, hi]; a message names the option when it is not.
bool parse_number(const std::string& text, int64_t lo, int64_t hi, const char* what, int64_t* out);

// One subcommand: its options and the words it needs, checked by the prologue before run is
// called; run does the rest and returns the exit code.
struct Command {
    const char* name;
    const char* summary; // a line of the program's usage
    const char* help;    // its --help
    std::vector<OptionSpec> options;
    // The board directory and the words after it (0: the command counts them itself), and the
    // options it cannot do without; otherwise usage_error is said, a usage error.
    size_t words = 1;
    std::vector<const char*> required = {};
    const char* usage_error = "";
    int (*run)(const Args& args) = nullptr;
};

struct Program {
    const char* name;
    const char* version;
    const Command* const* commands;
    size_t command_count;
    const char* exit_codes; // the usage's closing paragraph
};

// The whole command line: usage, --help, --version, then the command named, through its
// prologue. Returns the exit code.
int run_program(const Program& program, int argc, char** argv);

// ---------------------------------------------------------------------------------------------
// Shared files (shared_open.cpp)

// Opens through the platform with the board's sharing rules, retrying for a few seconds while
// another program holds the file. -1 after a message when it stays refused or fails.
int open_shared(const std::string& path, int access, bool exclusive);
bool read_whole(int fd, std::string* out);
bool rewrite_whole(int fd, const std::string& bytes);
// The whole of a shared file, read under one deny-write hold: OPENED_AND_READ, or NOT_OPENED
// (after open_shared's message) or NOT_READ.
enum class SharedRead { OPENED_AND_READ, NOT_OPENED, NOT_READ };
SharedRead read_shared_text(const std::string& path, std::string* text);
// The board's paths as the platform maps them (DOS form, letter case found in the directory):
// this system's path in *out; false when it is too long.
bool mapped_path(const std::string& dos_path, std::string* out);
// Whether a file of that name is there, its letter case found as an open finds it.
bool file_there(const std::string& path);
// Opens without any sharing lock: for a file the doors append to without one. -1 with errno.
int open_unlocked(const std::string& path, int access);

// ---------------------------------------------------------------------------------------------
// Showing the board's texts to the sysop (show_text.cpp). Texts in the files are in the PC
// character set with attribute codes; none of their bytes reaches the sysop's terminal as a
// control byte.

// UTF-8 for a byte of the PC character set from 0x80 up.
const char* cp437_utf8(unsigned char byte);
// Attribute codes as ^A followed by the code, other control bytes as ^X (ESC as ^[, DEL as ^?),
// bytes from 0x80 up as their PC glyphs. With lines, LF ends a line and CR is dropped; without,
// they are shown as ^J and ^M. columns (when not null) receives the width on screen.
std::string shown_text(const std::string& bytes, bool lines, size_t* columns = nullptr);

// Names and texts are typed in UTF-8; the board's files hold them in the PC character set.
// False when a character is not in that set (or the text is not UTF-8).
bool pc_from_utf8(const std::string& utf8, std::string* pc);
// For texts already checked: the PC form ('?' throughout should one fail).
std::string pc_or_marks(const std::string& utf8);

// ---------------------------------------------------------------------------------------------
// The host's user directory (user_directory.cpp)

// USER/NAME.DAT at path as a door reads it: entry k-1 is user k's name, cut at the first ETX
// and trimmed as a door's name lookup trims it; "" for a deleted user. false after a message.
bool read_directory_names(const std::string& path, std::vector<std::string>* names);
