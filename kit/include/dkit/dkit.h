// DKIT, the door kit: everything a door reaches of the host's files, the caller's terminal and
// the other nodes. This is the kit's one public header; a door links libdkit.a alone.
//
// A door's life: process_start() first; then start(settings) (or configure, console_open and
// load_drop_file one by one); then the door's own work through the calls below; door_exit(code)
// at the end (every way out of the kit goes through it).
//
// Every call that can fail returns a Status (below): ok, or the reason, with its message in
// last_error; a value it gives goes to an out-parameter after its inputs.
//
// Texts are zero-terminated byte strings in the PC character set, one screen column per byte.
// Every text field has a fixed greatest length and values read from the host's files are cut to
// it. Output goes to standard output, the caller's line; nothing is written to standard error.
//
// Attribute codes: inside a text given to put_text (and put_format, printfile, the mailboxes),
// the byte 0x01 followed by a code byte changes the colour instead of being shown. Letters are
// taken in either case:
//   K B G C R M Y W  foreground black, blue, green, cyan, red, magenta, yellow (brown), white
//   0 1 2 3 4 5 6 7  background black, red, green, yellow, blue, magenta, cyan, white
//   H  bright         I  blinking         N  normal (white on black, attribute 7)
//   -  normal when bright, blinking or on a background    _  normal when blinking or on one
//   L  clear the screen   P  pause for a key ("[Hit a key]")
//   a byte of 127 or more: move right (byte - 127) columns
// Every other code byte does nothing; a lone 0x01 at the end of a text ends it. On a terminal
// without ANSI (door.user_term) colours are not sent and moves become spaces.
//
// What the kit does to the whole process, and the settings that turn it off:
// - Signal handlers (load_drop_file, unless Settings::install_signal_handlers is false): SIGINT
//   sets abort_flag (a break), SIGHUP and SIGTERM mark the line as gone; SIGPIPE and SIGXFSZ are
//   ignored. Between hold_ending_signals and release_ending_signals SIGHUP and SIGTERM wait.
// - Raw mode on a terminal on standard input, restored by door_exit and by an atexit handler
//   the console installs (console_open; start calls it unless Settings::open_console is false).
//   console_open also ignores SIGPIPE.
// - An interval timer (ITIMER_REAL, SIGALRM) around each write to the caller's line that could
//   block, so a stalled line cannot hold the door; the old SIGALRM disposition is put back after
//   each write. It comes with console_open.
// - process_start: SIGXFSZ ignored, closed standard descriptors opened on /dev/null.
// - No call of the kit ends the process but door_exit. Where the design ends the door (check_line
//   when the caller has gone or the host took the node off line; wait_key at the idle limit, the
//   time limit, a stalled line or a gone line; sync_node when the host interrupts the node;
//   check_time_left; load_drop_file and start when the drop file, NODE.DAB or USER\NAME.DAT
//   cannot be read; nopen when the caller hangs up while it waits for a held file) the kit shows
//   and logs what it always has and ends the session instead: session_over() is true,
//   session_end() says why and session_end_code() gives the exit code. From then on the kit
//   writes nothing to the line or to any file and no call waits; the door reacts at its call
//   site and ends with door_exit(session_end_code()) (end_if_over does both). None of them ends
//   the session for a gone line while ending signals are held.
// - Files: the sysop's log (Settings::log_file) is appended to; INTRSBBS.DAT is removed once
//   read.
#pragma once

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// DKIT_VERSION ("2.24"), made by the build from its one version source.
#include <dkit/version.h>

namespace dkit {

#define DKIT_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// A caller at this security level or above is a sysop: the sysop view of the node list and no
// time limit. user_access is signed 8-bit, and every comparison with it is signed.
constexpr int8_t SYSOP_LEVEL = 90;

// door.user_term bits
constexpr uint8_t TERM_ANSI = 0x01;  // the terminal understands ANSI sequences
constexpr uint8_t TERM_COLOR = 0x02; // and shows colour

// door.legacy.multitasker_mode bits (timed_wait): kept for the design; on Linux both come to the
// same sleep.
constexpr uint16_t MULTITASK_IDLE_CALL = 0x0001;
constexpr uint16_t MULTITASK_RELEASE_SLICE = 0x0002;

// Input mode word: steers wait_key and edit_line.
constexpr uint16_t INPUT_UPPER_CASE = 0x0001;
constexpr uint16_t INPUT_CAPITALISE_WORDS = 0x0002;
constexpr uint16_t INPUT_DIGITS_ONLY = 0x0004;
constexpr uint16_t INPUT_WORD_WRAP = 0x0008;
constexpr uint16_t INPUT_ALLOW_CODES = 0x0010;
constexpr uint16_t INPUT_COLOUR_FIELD = 0x0040;
constexpr uint16_t INPUT_PREFILL = 0x0080;
constexpr uint16_t INPUT_END_ON_EMPTY = 0x0100;
constexpr uint16_t INPUT_NO_LINE_END = 0x0200;
constexpr uint16_t INPUT_LETTERS_ONLY = 0x0400;

// Open modes for nopen: one of OPEN_READ, OPEN_WRITE, OPEN_READ_WRITE, with any of OPEN_CREATE,
// OPEN_TRUNCATE, OPEN_APPEND. They equal the system's O_ values (the kit checks it), so a door
// needs no system header to open a file.
constexpr int OPEN_READ = 00;
constexpr int OPEN_WRITE = 01;
constexpr int OPEN_READ_WRITE = 02;
constexpr int OPEN_CREATE = 0100;
constexpr int OPEN_TRUNCATE = 01000;
constexpr int OPEN_APPEND = 02000;

// put_format and put_format_raw format into a buffer of this size.
constexpr int OUTPUT_BUFFER_SIZE = 1024;

// ---------------------------------------------------------------------------------------------
// Why an operation failed (kit/host/errors.cpp)
//
// ErrorCode is the kit's one vocabulary of reasons: why a call failed, and how the kit ended the
// session (session_end). Every call that can fail returns a Status (below) that carries it. A
// kit operation that fails shows the caller and the sysop's log what it always has, and also
// leaves the reason in last_error, with one line for people, for the door to act on. Like errno,
// a success leaves the last reason in place: read it right after a call that returned a failed
// Status. The platform's reasons and nopen's NopenFailure are mapped into it in one place
// (kit/host/errors.cpp).

enum ErrorCode : uint8_t {
    ERROR_NONE,              // nothing failed since the start or the last clear_error
    ERROR_HELD,              // another program held the file through every retry (nopen)
    ERROR_PERMISSION_DENIED, // the door may not open or create the file
    ERROR_MISSING,           // no such file
    ERROR_NOT_A_FILE,        // a directory, FIFO, device, a link to nothing or another user's link
    ERROR_NO_SUCH_USER,      // the user directory was read, and the user is not in it
    ERROR_READ_FAILED,       // a file opened but could not be read
    ERROR_WRITE_FAILED,      // a file opened but did not take all that was written
    ERROR_FULL,              // the recipient's mailbox holds all it may
    ERROR_NO_MEMORY,         // a buffer for a file could not be had
    ERROR_OTHER,             // anything else: the message has the system's reason
    // How the kit ended the session (session_end); the message says it for people.
    ERROR_LINE_GONE,    // the caller hung up, the input ended or the host's indicator is off
    ERROR_IDLE,         // the caller typed nothing for door.idle_timeout_secs
    ERROR_TIME_UP,      // the caller's time in the door has run out
    ERROR_LINE_STALLED, // the caller's line took no output for the output limit
    ERROR_INTERRUPTED,  // the host interrupted the node (FLAG_INTERRUPT)
    ERROR_START_FAILED, // start-up failed: no node directory, no drop file, NODE.DAB ...
    // Added after the ending codes, so that every code above keeps its number.
    ERROR_EXISTS, // the name is taken (own_create, own_rename, own_link)
};

// What every kit call that can fail returns: ok, or the reason it failed (an ErrorCode). A call
// that fails also leaves the reason, with its message, in last_error; a call that succeeds leaves
// last_error alone. Where a call gives a value besides (a descriptor, a count, a size, an
// answer), the value goes to an out-parameter, a pointer after the inputs: written on success,
// and on failure set to its "none" (-1 for a descriptor, the bytes done for a transfer, false or
// 0 otherwise). Test a status with ok() (or as a condition: explicit bool); code() gives the
// reason. The calls that start the door or watch its session return session_end(). Calls that
// answer a question (file_exists, file_lost, session_over ...) return bool, and the caller's
// dialogue (keys, prompts, the line editor, output) returns what was typed: when the session
// ends under it, its documented empty answer, and session_over() tells.
class [[nodiscard]] Status {
  public:
    constexpr Status() = default;
    constexpr Status(ErrorCode code) : code_(code) {}
    constexpr bool ok() const { return code_ == ERROR_NONE; }
    constexpr explicit operator bool() const { return ok(); }
    constexpr ErrorCode code() const { return code_; }
    friend constexpr bool operator==(Status a, Status b) { return a.code_ == b.code_; }

  private:
    ErrorCode code_ = ERROR_NONE;
};

// A code and one line for people ("cannot open USER\NAME.DAT: permission denied"), at most
// ERROR_MESSAGE_SIZE - 1 bytes.
constexpr int ERROR_MESSAGE_SIZE = 200;
struct Error {
    ErrorCode code = ERROR_NONE;
    char message[ERROR_MESSAGE_SIZE] = {};
};

// The reason of the last failure. Never null.
const Error& last_error();
// Puts the reason back to ERROR_NONE with an empty message.
void clear_error();

// The end of the session. Once the kit has ended it, session_over is true until the process
// ends, session_end tells why (one of the ending codes above; last_error has it with its
// message) and session_end_code the exit code the design gives that end (0, or 1 for a failed
// start-up). ERROR_NONE and 0 while the session goes on.
bool session_over();
ErrorCode session_end();
int session_end_code();
// door_exit(session_end_code()) when the session is over; returns at once otherwise.
void end_if_over();

// ---------------------------------------------------------------------------------------------
// The door context (kit/host/drop_file.cpp)

// The drop file's DOS-era values, door.legacy. The kit reads them because XTRN.DAT carries them
// and the design keeps them; a door has no use for them. The kit itself reads online_mode and
// online_flag_address (check_line: the host's online indicator), external_names (the node list's
// "running ..."), multitasker_mode (timed_wait, where both bits come to the same sleep) and
// desqview_version (always 0: there is no DOS multitasker). The other hosts' drop files give
// none of them: 0 or empty.
struct LegacyDropFields {
    char host_text8[9];           // XTRN.DAT line 15
    char host_char;               // line 16
    char host_text12[13];         // line 18
    uint8_t online_mode;          // line 19: 0 = the line is not watched
    uint16_t host_word;           // line 20
    uint16_t host_hex_word;       // line 21
    int32_t host_long;            // line 22
    uint8_t host_yes_flags;       // lines 23 (bit 0) and 24 (bit 1)
    char host_texts40[6][41];     // lines 25 to 30
    uint32_t online_flag_address; // line 31, or INTRSBBS.DAT: segment << 16 | offset
    uint16_t external_count;      // line 32
    char** external_names;        // lines 33 to 32+N; entry k-1 names program k
    char host_text26_1[27];       // 33+N
    char host_text26_2[27];       // 34+N
    char host_text26_3[27];       // 35+N
    char host_text26_4[27];       // 36+N
    uint32_t host_hex_long;       // 37+N
    char host_text30_1[31];       // 38+N
    char host_text30_2[31];       // 39+N
    char host_text10[11];         // 40+N
    char host_text26_5[27];       // 41+N
    char host_text26_6[27];       // 42+N
    uint16_t multitasker_mode;    // 43+N
    char host_text25[26];         // 44+N
    uint16_t desqview_version;    // set at start-up: always 0
};

struct DoorContext {
    // From the environment and XTRN.DAT
    char node_path[45];     // node directory, ends in a backslash
    char user_name[26];     // line 1
    char system_name[41];   // line 2
    char operator_name[41]; // line 3
    char guru_name[41];     // line 4
    char control_path[128]; // line 5: holds NODE.DAB
    char data_path[128];    // line 6: holds USER\NAME.DAT and MSGS\ .
    uint8_t node_total;     // line 7
    uint8_t node_number;    // line 8
    uint16_t time_allowed;  // line 9, seconds
    uint8_t user_term;      // line 10: TERM_ANSI, TERM_COLOR
    // Line 11: rows of the caller's screen, 0 when not known. The host's files give 0 to 127.
    // Paging counts line feeds in 8 bits, so any value from 2 to 255 pauses after screen_rows - 1
    // of them; the status line needs 3 to 127.
    uint8_t screen_rows;
    int32_t user_credits; // line 12
    int8_t user_access;   // line 13
    int16_t current_user; // line 17: the caller's user number

    // Set at start-up
    int32_t door_start_time;    // calendar seconds
    int node_file;              // NODE.DAB, open for the whole run
    uint8_t name_length;        // 25 or 30: name field of USER\NAME.DAT
    uint16_t idle_warn_secs;    // 180
    uint16_t idle_timeout_secs; // 300

    // The line and the other hosts' drop files (kit/host/drop_other.cpp). XTRN.DAT gives none of
    // these: a door on it has LINE_STDIO (or LINE_TELNET when DOOR32.SYS beside it names a
    // socket), the alias equal to the name, and utf8 from the settings.
    uint8_t line_kind;   // LINE_*: how the caller reaches the door
    int32_t line_handle; // DOOR32.SYS line 2: the socket's descriptor; -1 for none
    char user_alias[41]; // the caller's handle (DOOR32.SYS 7, DOOR.SYS 36), else the name
    bool utf8;           // the caller's terminal is UTF-8: output and input converted
    uint8_t drop_format; // DROP_*: the one file read, 0 in local mode

    // XTRN.DAT's other lines and the DOS multitasker's version, kept for the design
    LegacyDropFields legacy;
};

// door.line_kind
constexpr uint8_t LINE_STDIO = 0;  // standard input and output, raw bytes, never telnet
constexpr uint8_t LINE_TELNET = 1; // the inherited socket, telnet spoken on it
constexpr uint8_t LINE_SOCKET = 2; // the inherited socket, plain bytes (Settings::plain_socket)
constexpr uint8_t LINE_LOCAL = 3;  // local mode: the terminal the door was started on

// Drop-file formats, for Settings::drop_formats and door.drop_format
constexpr uint8_t DROP_XTRN_DAT = 0x01;
constexpr uint8_t DROP_DOOR32_SYS = 0x02;
constexpr uint8_t DROP_DOOR_SYS = 0x04;
constexpr uint8_t DROP_DORINFO = 0x08;
constexpr uint8_t DROP_ANY = 0x0F;

// The door context of this run (current_session.door, below), filled by load_drop_file (a test or
// harness may fill it itself).

// Reads XTRN.DAT and INTRSBBS.DAT into door, installs the break handler, opens NODE.DAB for the
// run and probes USER\NAME.DAT. Ends the session (ERROR_START_FAILED, exit code 1) when it
// cannot. Returns session_end() (ok while the session goes on).
Status load_drop_file();
// Checks that the caller is still there: ends the session (ERROR_LINE_GONE, exit code 0, a line
// in the sysop's log) when the line is gone, or when the host watches the line
// (door.legacy.online_mode) and its indicator says the caller has left. Returns at once while
// ending signals are held. Returns session_end() (ok while the session goes on).
Status check_line();
// The break handler: sets abort_flag. Returns nonzero (go on where interrupted).
int on_break();
// Cuts a text at its first tab and drops trailing bytes of 32 or less, in place.
void trim_field(char* text);
// The hexadecimal number at the start of text (no prefix); stops at the first other byte.
uint32_t parse_hex(const char* text);
// DOS directory search for a plain file, wildcards ? and * allowed.
bool file_exists(const char* path);
// Same text without regard to ASCII letter case (other bytes exactly), as DOS compares names.
bool same_text_blind(const char* a, const char* b);
// Size of the first plain file matching path into *length; ERROR_MISSING (*length -1) when none.
Status file_length(const char* path, int32_t* length);

// A path for a message or the sysop's log, the way the door opens it: dir followed by name, as the
// door joins them (either may be "" or null), every backslash made '/' and a run of separators
// made one, so that the node directory of SBBSNODE "node1/" or "node1" ("node1/\" or "node1\")
// and "XTRN.DAT" give "node1/XTRN.DAT". Cut to size bytes. Returns out.
char* shown_path(const char* dir, const char* name, char* out, size_t size);

// Every end of the door goes through here, and only the door calls it: the door's own end hook
// (Settings::at_end) runs first, then output is flushed, the terminal's colours and mode
// restored, and the process ends with code (exit, so atexit handlers run).
[[noreturn]] void door_exit(int code);
// A plain formatted print straight to the caller's line, bypassing the terminal bookkeeping,
// attribute codes and abort_flag (same stream, same order).
void print_plain(const char* format, ...) DKIT_PRINTF(1, 2);

// ---------------------------------------------------------------------------------------------
// Settings and the door's start (kit/host/session.cpp)

// What a door tells the kit about itself, before anything else (configure, or start). The
// defaults serve any door; a door sets its own names. A text left null or empty, notice_user 0
// and drop_formats 0 take the default given here (node_directory and drop_file: none).
// What a key typed is to the door's hot keys (Settings::hot_key).
enum class HotKeyUse : uint8_t {
    none,   // an ordinary key
    serve,  // a hot key: Settings::serve_hot_key runs its function, and the key gives no key
    ignore, // a hot key that is no key now (its function is already open: hot_key_open)
};

struct Settings {
    const char* program_name = "dkit"; // the system log's tag
    const char* log_file = "DKIT.LOG"; // the sysop's log, in the working directory
    // Prefix of the environment variables the kit reads: HOST_MEMORY (the host's memory file),
    // CLOCK_FILE (a test's clock offset), OUTPUT_LIMIT (seconds a stalled line is given),
    // SYSLOG_SOCKET (the system log's socket).
    const char* environment_prefix = "DKIT_";
    uint16_t notice_user = 1; // whose mailbox receives failure notices (logged as well)
    // The node directory: node_directory when set, else the environment variable node_variable.
    const char* node_variable = "SBBSNODE";
    const char* node_directory = nullptr;
    // Called by start when no node directory is given; may end the door (door_exit). Unset, or
    // when it returns: a one-line message, and the session ends (ERROR_START_FAILED, 1).
    void (*no_node_directory)() = nullptr;
    // The door's own clean-up, run by door_exit first of all with its exit code.
    void (*at_end)(int code) = nullptr;
    // The door's hot keys, served in the middle of any key read or wait: hot_key is asked of
    // every key typed or pushed (not of the extended keys), and serve_hot_key runs the function
    // of one to serve on a line of its own, the caller's unfinished line kept and written again
    // after it. Unset: no key is hot.
    HotKeyUse (*hot_key)(uint8_t key) = nullptr;
    void (*serve_hot_key)(uint8_t key) = nullptr;
    // start's process-wide steps a door may not want: raw mode on the caller's terminal (with
    // the output timer and the restore at exit), and the signal handlers of load_drop_file.
    bool open_console = true;
    bool install_signal_handlers = true;

    // Other hosts (kit/host/drop_other.cpp). The drop file: drop_file when set, else the file
    // named by the environment variable <prefix>DROP_FILE, else XTRN.DAT in the node directory,
    // else the first of DOOR32.SYS, DOOR.SYS, DORINFOn.DEF (n the node), DORINFO1.DEF there,
    // names in any letter case. Without a node directory, that of the named file. Only the
    // formats in drop_formats are read; a file of another is refused, naming it.
    const char* drop_file = nullptr;
    uint8_t drop_formats = DROP_ANY;
    // A DOOR32.SYS of type 2 beside XTRN.DAT: the caller is on its socket. A wrong one (handle
    // -1, no socket) is logged and the door stays on standard input and output.
    bool socket_beside_own = true;
    // The socket of DOOR32.SYS carries the terminal's bytes alone, no telnet (a host that
    // bridges it); also when <prefix>PLAIN_SOCKET is 1.
    bool plain_socket = false;
    // The caller's terminal is UTF-8 (also when <prefix>UTF8 is 1): the kit's output leaves
    // converted from the PC set, after the attribute codes, and what the caller types arrives
    // converted to it; characters the PC set lacks are dropped. Texts stay in the PC set.
    bool utf8 = false;
    // Local mode (also when <prefix>LOCAL is 1): no host, no drop file; the sysop is the caller
    // (door.user_name "Sysop", user number 1, security SYSOP_LEVEL, one hour, ANSI colour), node
    // 1, the terminal's rows (24 when it does not say), the node directory when given, else the
    // working directory. Raw mode on the terminal, restored at every end.
    bool local = false;
};

// Takes the door's settings; nothing is opened. Returns at once.
void configure(const Settings& settings);
// The settings in force (the defaults until configure or start).
const Settings& settings();
// A door's start: configure(settings); the caller's line opened (console_open) and its screen
// cleared; the node directory taken into door.node_path; load_drop_file; check_line. Ends the
// session (exit code 1) when the node directory is missing or too long or the drop file cannot
// be read, and (exit code 0) when the caller has already gone. Returns session_end() (ok while
// the session goes on).
Status start(const Settings& settings);
// Puts the state the door reads by name back to its start: every member of session (the bytes of
// current_line stay; its length goes to 0) and the idle limits in door. load_drop_file calls it
// at the end of start-up, and a harness that fills door itself calls it then. It is not the
// reset of a session: the kit's own part (keys pushed, errors, the end) stays; new_session is
// the whole reset.
void reset_session_state();

// ---------------------------------------------------------------------------------------------
// The sysop's log (kit/host/sysop_log.cpp)

// Appends one line, stamped with the time and the node, to the sysop's log: credit moves,
// start-up failures, notices to the sysop (Settings::notice_user), repaired moves, a caller's line
// gone. Never reaches the caller's line or standard error. The text is formatted bounded and is
// plain ASCII or PC characters; line ends and other control bytes in it are converted before
// anything else, so a text always makes exactly one line. The first line of a run that the log
// cannot take goes to the system log instead, with the reason.
void sysop_log(const char* format, ...) DKIT_PRINTF(1, 2);
// Lines logged from sysop_log_hold to sysop_log_release are made at once (stamped, converted)
// and kept; the release writes them in order, in one write. A door holding another shared file
// opens no other meanwhile. Holds do not nest; a hold that fills writes what it has.
void sysop_log_hold();
void sysop_log_release();

// ---------------------------------------------------------------------------------------------
// Shared file open (kit/host/nopen.cpp)

// Opens a shared file with deny-write sharing for plain read-only access, deny-all otherwise,
// waiting in turn (for forty timer ticks, about two seconds) while another node holds it. access
// is an open mode (OPEN_READ, OPEN_WRITE, OPEN_READ_WRITE with OPEN_CREATE, OPEN_APPEND,
// OPEN_TRUNCATE). The descriptor goes to *fd (-1 on failure). Only a refusal because another
// program holds the file is waited out; a hang-up during the wait ends the session (outside a
// credit move). A file held to the end (ERROR_HELD), one the door may not open
// (ERROR_PERMISSION_DENIED) and one that is not a regular file (ERROR_NOT_A_FILE) are reported to
// the caller and in the sysop's log, with the path; a missing file (ERROR_MISSING) is left to the
// caller.
Status nopen(const char* path, int access, int* fd);
// Why the last nopen failed (NOPEN_OPENED when it did not), and that reason as a short text for
// messages and notices: "held by another program", "permission denied", "missing", "not a
// regular file", or the system's reason. NopenFailure is nopen's ErrorCode in the words doors
// have used (ERROR_NONE, ERROR_HELD, ERROR_PERMISSION_DENIED, ERROR_MISSING, ERROR_NOT_A_FILE,
// and NOPEN_OTHER for every other code); last_error has the same reason. Once the session is
// over nopen opens nothing and fails at once with session_end(), leaving last_error as the end
// set it.
enum NopenFailure : uint8_t {
    NOPEN_OPENED,
    NOPEN_HELD,              // another program held it through every retry
    NOPEN_PERMISSION_DENIED, // the door may not open or create it
    NOPEN_MISSING,           // no such file (and no O_CREAT)
    NOPEN_NOT_A_FILE,        // a directory, FIFO, device, a link to nothing or another user's link
    NOPEN_OTHER,
};
NopenFailure nopen_failure();
const char* nopen_failure_text();
// Waits ms milliseconds on the timer tick (budget + 1 ticks), ends early on a break or a hang-up.
void timed_wait(uint16_t ms);

// ---------------------------------------------------------------------------------------------
// Files a door keeps crash-safely (kit/host/shared_files.cpp)
//
// A door that updates a shared file (a ledger, a score file) opens it with nopen, reads and
// writes it at positions, flushes it and its directory, and renames into place. Paths are in DOS
// form (backslashes, any letter case) as everywhere in the kit; a directory "" is the working
// directory. On a mount shared between machines the reads come from the server and a close
// flushes first, so another machine's node sees what this one wrote.

// Owns one descriptor: the file is closed when the holder goes out of scope.
struct File {
    int fd = -1;
    File() = default;
    explicit File(int f) : fd(f) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& o) noexcept : fd(o.fd) { o.fd = -1; }
    File& operator=(File&& o) noexcept {
        if (this != &o) {
            (void)close();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~File() { (void)close(); } // a door that must know closes first
    bool is_open() const { return fd >= 0; }
    // Flushes what was written to the server on a shared mount, then closes (and releases the
    // sharing lock). ERROR_WRITE_FAILED when the data may not have reached the file.
    Status close();
};

// Each call below fails with the reason in last_error (the system's words in its message). Once
// the session is over, the calls that change a file fail at once (with session_end()) and
// change nothing.

// Reads count bytes at offset from the start of the file, going on after interrupted and partial
// transfers; *done tells how many arrived: fewer than count at the end of the file, which is no
// failure. ERROR_READ_FAILED on a read error (*done the bytes read before it).
Status read_at(int fd, int64_t offset, void* buf, size_t count, size_t* done);
// Reads up to count bytes at offset, to the end of the file as its server has it; *done the
// bytes read (0 on a read error).
Status read_upto(int fd, int64_t offset, void* buf, size_t count, size_t* done);
// Writes all of count bytes at offset from the start of the file (write_at), or at the file's
// position (write_full; a descriptor such as 1 as well). ERROR_WRITE_FAILED when not all of them
// were written.
Status write_at(int fd, int64_t offset, const void* buf, size_t count);
Status write_full(int fd, const void* buf, size_t count);
// Writes text with every LF as CR LF, as DOS text files have it. ERROR_WRITE_FAILED when not all
// was written.
Status write_text(int fd, const char* text, size_t len);
// Changes the size of an open file.
Status truncate_file(int fd, int64_t length);
// Length of an open file as its file system's server has it, into *size (-1 on failure).
Status file_size(int fd, int32_t* size);
// Waits until the file's data and size are on the disk (sync_file: everything; sync_data: the
// data, and the size when it changed). ERROR_WRITE_FAILED when the disk reported an error.
Status sync_file(int fd);
Status sync_data(int fd);
// The same for a directory: the names created, removed or renamed in it are on the disk.
Status sync_dir(const char* dir);
// Gives a file another name in one atomic step; an existing to is replaced.
Status rename_file(const char* from, const char* to);

// Which file an open descriptor is: inode number and birth time (0 where the file system keeps
// none), which a copy of the file does not share; and its size from the server.
struct FileIdentity {
    uint64_t ino = 0;
    uint64_t birth = 0; // nanoseconds since the epoch
    int64_t size = 0;
    uint32_t links = 0; // names the file has (0 when the system does not tell)
};
Status file_identity(int fd, FileIdentity* id);
// The identity nopen found, after its lock and before anything was read or written: what
// file_identity would say then, without asking again. The size holds while the holder has not
// changed the file. ERROR_OTHER for a descriptor nopen did not open.
Status opened_identity(int fd, FileIdentity* id);
// A number no other run is likely to pick.
uint32_t random32();

// Calls each(name, context) for every name in dir (in directory order, "." and ".." left out)
// until it returns false (which is no failure). Fails when the directory could not be read to its
// end.
Status list_dir(const char* dir, bool (*each)(const char* name, void* context), void* context);
// The same through a directory that open_dir opened and that has not been read yet; it stays open
// (for sync_file): on a network mount the listing and the flushes then share one open.
Status list_open_dir(int fd, bool (*each)(const char* name, void* context), void* context);

// The door's own files in a directory: name is the last component, taken exactly as given (no
// case-blind match). Nothing here follows a symbolic link or opens anything but a regular file.
// Creates name afresh, write-only, into *fd (-1 on failure; ERROR_EXISTS when anything already
// has the name).
Status own_create(const char* dir, const char* name, int* fd);
// Opens name read-write into *fd, creating it when missing (*created tells); refused (-1)
// unless it is a regular file with one link. *size, when size is not null, receives its size.
Status own_open(const char* dir, const char* name, int* fd, bool* created, int64_t* size = nullptr);
// A lock on a network mount can be lost (the servers drop it when they lose this machine):
// after a failure through a held descriptor there, file_lost is true and every later operation
// through it fails without reaching the file. hold_file takes a deny-all hold on a descriptor
// opened by own_open (ERROR_HELD when another program holds it); prove_hold asks the servers
// whether a held descriptor still holds its file (ok at once on a local disk).
Status hold_file(int fd);
bool file_lost(int fd);
// Treats fd as lost too (a file held for one operation with one that was lost).
void lose_file(int fd);
Status prove_hold(int fd);
// Whether fd's last prove_hold answered at most ms milliseconds ago (and fd is not lost).
bool proved_within(int fd, int32_t ms);
// What the directory's listing has under a name (own_lookup, own_stat): nothing, a regular
// file, or something else.
enum OwnKind : uint8_t {
    OWN_NONE = 0,      // no such name, or no such directory
    OWN_FILE = 1,      // a regular file
    OWN_DIRECTORY = 2, // own_stat only (own_lookup: OWN_OTHER)
    OWN_LINK = 3,      // a symbolic link (own_stat only)
    OWN_FIFO = 4,      // own_stat only
    OWN_OTHER = 5,     // anything else
};
// From the directory's listing: what name is into *kind (OWN_NONE, OWN_FILE or OWN_OTHER) and,
// for a regular file, its inode number into *ino when ino is not null. Fails (ERROR_READ_FAILED)
// when the directory could not be read.
Status own_lookup(const char* dir, const char* name, OwnKind* kind, uint64_t* ino);
// The same lookup, telling what is there: its kind, inode number, link count and change time.
struct OwnStat {
    uint8_t kind = OWN_NONE; // OwnKind
    uint64_t ino = 0;
    uint32_t nlink = 0;
    uint64_t ctime = 0; // the inode's change time, nanoseconds since the epoch
};
Status own_stat(const char* dir, const char* name, OwnStat* st);
// The same of a file held open, as the server has it. Fails when it cannot be told.
Status own_fstat(int fd, OwnStat* st);
// A plain lookup into *exists. Fails when it could not be told.
Status own_exists(const char* dir, const char* name, bool* exists);
// The directory itself, opened for sync_file into *fd: one open for several flushes. -1 on
// failure, with errno telling why as the system said it.
Status open_dir(const char* dir, int* fd);
// A second name for the file from. ERROR_EXISTS when to exists.
Status own_link(const char* dir, const char* from, const char* to);
// Renames from to to in one step, never over an existing to (ERROR_EXISTS then).
Status own_rename(const char* dir, const char* from, const char* to);
// Removes name; ok when it is gone (also when it was not there).
Status own_remove(const char* dir, const char* name);

// A section that must not be cut short: from hold_ending_signals to release_ending_signals the
// signals that would end the process (a hang-up, SIGTERM) are held back, and nothing in the
// kit ends the session for a gone line; they take effect at the release. Calls nest.
void hold_ending_signals();
void release_ending_signals();
bool ending_signals_held();

// The first call of a door's main, before anything is opened or written: a write past a
// file-size limit fails instead of ending the process, and each closed standard descriptor is
// opened on /dev/null (the caller's line then counts as gone).
void process_start();
// Takes standard input and output as the caller's line: raw mode when standard input is a
// terminal (restored when the door ends), SIGPIPE ignored.
void console_open();
// Waits for one key without any limit, for a usage text; -1 at the end of input. No idle
// limit, no line check: it never ends the session.
int read_key_blocking();

// ---------------------------------------------------------------------------------------------
// User directory (kit/host/user_dir.cpp)

// The name of a user number into *name, "DELETED USER" for a deleted record, in one buffer of
// the session that the next call overwrites. On failure *name is "UNKNOWN USER", the text a door
// shows for it: ERROR_NO_SUCH_USER for number 0 or a number past the end, else the open's or the
// read's reason.
Status username(int16_t number, const char** name);
// The first user number whose name equals name without regard to letter case, into *number.
// ERROR_NO_SUCH_USER (*number 0) when the directory was read to its end without it, else the
// open's or the read's reason.
Status usernumber(const char* name, int16_t* number);

// One hold of the user directory for lookups in a row (a recipient typed as a number: that
// user's name, the number of that name, the name as listed), where username and usernumber open,
// lock and close it each time: on a network mount each of those is a round trip to the server.
// Each lookup gives and says what username or usernumber would; while the directory could not be
// opened, each tries it afresh as they do. Opened by the first lookup, closed by close() or when
// it goes out of scope.
struct UserDirectory {
    File file;
    // The last block of records read in this hold, from block_at (-1: none), block_got bytes.
    int64_t block_at = -1;
    int64_t block_got = 0;
    char block[8192];
    void close() {
        (void)file.close();
        block_at = -1;
    }
};
Status username_in(UserDirectory& dir, int16_t number, const char** name);
Status usernumber_in(UserDirectory& dir, const char* name, int16_t* number);

// ---------------------------------------------------------------------------------------------
// Text file display and number formatting (kit/host/printfile.cpp)

// Shows a text file with its attribute codes acted on; the path is taken in upper case (path
// itself is left as it is). "File not Found: PATH" when it cannot be opened, and nopen's reason
// as the status. Pauses at each full screen.
Status printfile(const char* path);
// value with commas between groups of three digits, into dest (at least 14 bytes).
char* format_thousands(uint32_t value, char* dest);

// ---------------------------------------------------------------------------------------------
// Output and attributes (kit/terminal/output.cpp)

// The part of the session (current_session.state) a door reads and writes by name:
// reset_session_state puts each member back to the value given here. A session starts with
// current_attr 0 (the terminal's colours are not known yet), so start-up's attribute 7 sends an
// ANSI caller the reset. Each member is reachable under its own name too (dkit::line_count is
// dkit::session.line_count).
struct SessionState {
    // Output and the terminal (output.cpp)
    uint8_t current_attr = 7;   // the attribute the caller's terminal shows
    int8_t line_count = 0;      // line feeds since the last pause or key wait
    bool top_of_screen = false; // a form feed or clear screen came after the last line feed
    // Bytes written since the last line feed or form feed: the first current_line_length count.
    char current_line[512] = {};
    int16_t current_line_length = 0;
    uint8_t current_line_attr = 7; // current_attr when the line's first byte was written
    uint8_t hotkey_attr = 15;
    uint8_t prompt_text_attr = 2;
    // Input (keys.cpp, line_editor.cpp)
    volatile sig_atomic_t abort_flag = 0; // set by Ctrl-C or a break; stops put_text
    bool key_was_extended = false;        // read_key's last key came from an extended key
    char wrap_carry[81] = {}; // the word carried from a wrapped line into the next edit_line
    bool wrap_carry_incomplete = false; // the carried word holds a stand-in (line_incomplete)
    bool line_incomplete = false;       // see edit_line
    // Multinode (node_status.cpp)
    uint8_t last_node_messaged = 0; // default of the node message dialogue, 0 = none
};

// ---------------------------------------------------------------------------------------------
// The session (kit/host/session.cpp)
//
// Everything the kit keeps for one run of a door is one object, current_session: the door
// context, the state above, and the kit's own part (the key queue, the line and its codec, the
// errors, the held log lines, the platform's console and what it knows of open files). A new
// session, made by new_session, is the whole reset: nothing of the one before is left. The names
// below (door, session, current_attr ...) are the current session's members, so a door reads
// them as plain variables. Outside the session stay only the process's own facts: the flags the
// signal handlers set, what process_start found, each thread's cache of mount answers, and the
// platform's pointer to the current session.
constexpr size_t SESSION_KIT_BYTES = 192 * 1024;
constexpr size_t SESSION_KIT_ALIGN = 64;
struct Session {
    DoorContext door{};
    // The program starts with current_attr 0: the terminal's colours are not known yet.
    SessionState state{.current_attr = 0};
    // The kit's own part (kit/host/kit_state.h), made at its first use: no door touches it.
    bool kit_made = false;
    alignas(SESSION_KIT_ALIGN) unsigned char kit[SESSION_KIT_BYTES] = {};
};
// The session of this run. The program starts with a fresh one.
extern Session current_session;
// Ends the current session's kit part and starts a fresh session in its place: a harness that
// runs several sessions in one process calls it between them. The last session's line is
// closed as door_exit closes it (its output written, raw mode left); descriptors it opened stay
// with whoever holds them; a hang-up it saw is forgotten, unless process_start found the line
// closed.
void new_session();

inline DoorContext& door = current_session.door;
inline SessionState& session = current_session.state;

inline uint8_t& current_attr = session.current_attr;
inline int8_t& line_count = session.line_count;
inline bool& top_of_screen = session.top_of_screen;
inline char (&current_line)[512] = session.current_line;
inline int16_t& current_line_length = session.current_line_length;
inline uint8_t& current_line_attr = session.current_line_attr;
inline uint8_t& hotkey_attr = session.hotkey_attr;
inline uint8_t& prompt_text_attr = session.prompt_text_attr;
inline volatile sig_atomic_t& abort_flag = session.abort_flag;

// Writes one byte to the caller's line and keeps the line and screen bookkeeping; at the
// screen's last row (door.screen_rows) it pauses for a key (pause_prompt).
void put_char(uint8_t c);
// Writes text with its attribute codes acted on; stops at once while abort_flag is set.
void put_text(const char* text);
// Writes text byte for byte: attribute codes are shown, abort_flag is not looked at.
void put_raw(const char* text);
// put_text and put_raw of a formatted text, cut to OUTPUT_BUFFER_SIZE - 1 bytes.
void put_format(const char* format, ...) DKIT_PRINTF(1, 2);
void put_format_raw(const char* format, ...) DKIT_PRINTF(1, 2);
// Columns text takes on the screen: its bytes less the attribute codes.
int16_t visible_length(const char* text);
// Makes the terminal show attribute attr (PC form: bits 0-2 foreground, 3 bright, 4-6
// background, 7 blink) with as few ANSI sequences as it needs; nothing without ANSI, white and
// black alone without colour.
void set_attribute(uint8_t attr);
// Acts on one attribute code byte (the byte after 0x01; see the list at the top).
void apply_attribute_code(uint8_t code);
// terminfo's <term.h> defines clear_screen as a macro; the declaration must not take it. A door
// that includes <term.h> calls the kit's after #undef clear_screen, or through clear_page, the
// same function under a name no system header takes.
// Both clear the caller's screen (ESC[2J and the cursor home on ANSI, a form feed otherwise).
#pragma push_macro("clear_screen")
#undef clear_screen
void clear_screen();
#pragma pop_macro("clear_screen")
void clear_page();
// Shows "[Hit a key]", waits for a key (wait_key, so it may end the session), rubs the prompt out
// and restores the attribute.
void pause_prompt();
// Shows a menu prompt in prompt_text_attr; the character after each ~ is the hot key, shown in
// hotkey_attr (in parentheses without ANSI). Ends in attribute 7.
void put_hotkey_prompt(const char* prompt);

// ---------------------------------------------------------------------------------------------
// Screen positions and the status line (kit/terminal/screen.cpp)
//
// On a terminal without ANSI (door.user_term) each of these does nothing and writes nothing:
// the door's output stays a plain stream.

// Moves the cursor to row and column, both counted from 1 (0 is taken as 1). While a status line
// is shown, a row below the rows above it is taken as the last of them.
void move_cursor(uint8_t row, uint8_t column);
// Clears from the cursor to the end of its row (in the background colour in force).
void clear_to_line_end();
// Shows text on the bottom row (door.screen_rows), which is kept out of the door's scrolling:
// the rows above it scroll, paging ("[Hit a key]") counts one row fewer, and clear_screen draws
// it again. Shown in reverse video, attribute codes left out, control bytes as spaces, cut to 79
// columns; the cursor, its attribute and the door's line bookkeeping are left as they were.
// Each call replaces the text; null or "" takes the line away (the bottom row cleared, the whole
// screen scrolling again), and so does door_exit. Nothing on screens of fewer than 3 rows (or
// rows not known, 0).
void status_line(const char* text);

// ---------------------------------------------------------------------------------------------
// Key input and idle limits (kit/terminal/keys.cpp)

// One look for a key, without waiting: the pushed keys first, then the caller's line. Serves the
// door's hot keys (Settings::hot_key), which then give no key. 0 when there is no key.
uint8_t read_key();
// True while the hot key key is being served: from the key read until the caller's line has
// been written again after its function.
bool hot_key_open(uint8_t key);
// Puts a key into the queue that read_key takes from before the line (256 keys at most).
void push_key(uint8_t key);
// Waits for one key under the idle limits, the time limit and the line check. Never LF; 0 only
// when the session is over (at once when it already was). mode: INPUT_UPPER_CASE upper-cases
// letters. Sets line_count to 0 and clears abort_flag. Rings five bells at door.idle_warn_secs;
// ends the session (exit code 0, a line in the sysop's log) at door.idle_timeout_secs
// ("Inactive too long.", ERROR_IDLE), at the time limit (ERROR_TIME_UP), when the line took no
// output for the output limit (ERROR_LINE_STALLED), and when the line has gone
// (ERROR_LINE_GONE). Sleeps between keys. The prompts and edit_line built on it return at once
// when it gives 0: ask_yes false, ask_no true, choose_key 0, ask_number -1, edit_line an empty
// line.
uint8_t wait_key(uint16_t mode);
// What wait_key_for gives besides a key (1 to 255).
constexpr int KEY_DEADLINE = 0;         // the milliseconds passed without a key
constexpr int KEY_NODE_MESSAGE = 0x100; // a message arrived for this node or its user
constexpr int KEY_SESSION_OVER = -1;    // the session is over (session_end tells why)
// Waits for one key as wait_key(mode) does, for at most ms milliseconds: the key, KEY_DEADLINE
// when ms passed first (0 or less: one look for a key, no sleep), KEY_NODE_MESSAGE when this
// node's record says a message waits for the node or its user (FLAG_NODE_MSG_WAITING,
// FLAG_USER_MSG_WAITING), or KEY_SESSION_OVER. The limits are wait_key's: the bells at
// door.idle_warn_secs, the end of the session at door.idle_timeout_secs, the time limit, the
// line check, the hot keys, line_count set to 0 and abort_flag cleared. The idle clock runs from
// the first call after the caller's last key (taken by any call) across every call that gives no
// key, so a door that waits in short rounds warns and ends an idle caller as one long wait_key
// would; the time between the calls counts as idle. A typed-ahead key comes before everything
// else. The message is an event, not a state: it is given once when a flag goes on, and again
// only after the flags were cleared (sync_node, show_node_messages, show_user_messages) and set
// anew. The kit reads the node's record at the start of the call and about twice a second while
// it waits (one read of 15 bytes, no lock); the door reads nothing itself. Without node records
// (local mode, another host's drop file: door.node_file -1) there is no such event. Output is
// flushed before it sleeps, and it sleeps in the kernel until a key, the deadline, a signal or the
// next look at the record.
int wait_key_for(int32_t ms, uint16_t mode = 0);
// Ends the session with "Time's up." (ERROR_TIME_UP, exit code 0) once the caller's time
// (door.time_allowed from door.door_start_time) has run out; sysops have no limit. Returns
// session_end().
Status check_time_left();
// Kept for the design only: there is no DOS multitasker to give the time slice to; does
// nothing.
void yield_to_multitasker();

// ---------------------------------------------------------------------------------------------
// Prompts (kit/terminal/prompts.cpp)

// Ask question with "(Y/n) ?" or "(y/N) ?" and wait for Y, N or Enter (the default), shown as
// "Yes" or "No". ask_yes returns true for yes; ask_no returns true for no. Ctrl-C answers no.
bool ask_yes(const char* question);
bool ask_no(const char* question);
// A key of keys (taken in upper case; keys itself is left as it is), or 0x8000 + a number up
// to max, or 0 for Enter alone.
int16_t choose_key(const char* keys, int16_t max);
// Reads a number from 1 to max, echoed as typed: Enter ends it (0 when nothing was typed), and
// so does a digit after which no other could fit. -1 for Q or Ctrl-C.
int16_t ask_number(int16_t max);

// ---------------------------------------------------------------------------------------------
// Line editor (kit/terminal/line_editor.cpp)

inline char (&wrap_carry)[81] = session.wrap_carry;
// Set by edit_line when the line it returned holds a character that the caller's line could not
// carry into the PC set (a UTF-8 character the set lacks, a broken sequence), shown and kept as
// '?'. Such a line cannot be what the caller meant: a name in it names nobody.
inline bool& line_incomplete = session.line_incomplete;

// Reads a line of at most max (0 to 81) characters into buf (at least max + 1 bytes), with
// cursor keys, Backspace and Delete; mode is a set of INPUT_ bits. Returns the line's length.
// Waits through wait_key, so it may end the session: an empty line then.
int16_t edit_line(char* buf, int16_t max, uint16_t mode);
// Redraws an edited line of width columns with the cursor at position cursor.
void redraw_line(const char* text, uint8_t cursor, uint8_t width, uint16_t mode);
// Removes from text, in place, the attribute codes a caller may not type. Returns how many
// 0x01 bytes text held.
uint8_t strip_bad_codes(char* text);

// ---------------------------------------------------------------------------------------------
// Node records (kit/multinode/node_file.cpp)

constexpr int NODE_RECORD_SIZE = 15;
constexpr int NODE_READ_ATTEMPTS = 100;

enum NodeStatus : uint8_t {
    STATUS_WAITING_FOR_CALL = 0,
    STATUS_AT_LOGON = 1,
    STATUS_NEW_USER = 2,
    STATUS_IN_USE = 3,
    STATUS_QUIET = 4,
    STATUS_OFFLINE = 5,
    STATUS_NETWORKING = 6,
    STATUS_WAITING_FOR_NODES = 7,
    STATUS_EVENT_RUNNING = 8,
    STATUS_EVENT_AWAIT_NODE = 9,
};

enum NodeAction : uint8_t {
    ACTION_AT_MAIN_MENU = 0,
    ACTION_READING_MESSAGES = 1,
    ACTION_READING_MAIL = 2,
    ACTION_SENDING_MAIL = 3,
    ACTION_READING_TEXT_FILES = 4,
    ACTION_READING_SENT_MAIL = 5,
    ACTION_POSTING_MESSAGE = 6,
    ACTION_POSTING_AUTO_MESSAGE = 7,
    ACTION_EXTERNAL_PROGRAM = 8,
    ACTION_CHANGING_DEFAULTS = 9,
    ACTION_AT_TRANSFER_MENU = 10,
    ACTION_DOWNLOADING = 11,
    ACTION_UPLOADING = 12,
    ACTION_BIDIRECTIONAL_TRANSFER = 13,
    ACTION_LISTING_FILES = 14,
    ACTION_LOGGING_ON = 15,
    ACTION_LOCAL_CHAT = 16,
    ACTION_MULTINODE_CHAT = 17,
    ACTION_GURU_CHAT = 18,
    ACTION_CHAT_SECTION = 19,
    ACTION_SYSOP_ACTIVITIES = 20,
    ACTION_QWK_TRANSFER = 21,
    ACTION_PRIVATE_CHAT = 22,
    ACTION_PAGING_NODE = 23,
    ACTION_RETRIEVING_FROM_DEVICE = 24,
};

constexpr uint16_t FLAG_ANONYMOUS = 0x0001;
constexpr uint16_t FLAG_MARK_L = 0x0002;
constexpr uint16_t FLAG_INTERRUPT = 0x0004;
constexpr uint16_t FLAG_USER_MSG_WAITING = 0x0008;
constexpr uint16_t FLAG_PAGING_OFF = 0x0010;
constexpr uint16_t FLAG_MARK_A = 0x0020;
constexpr uint16_t FLAG_MARK_U = 0x0040;
constexpr uint16_t FLAG_MARK_R = 0x0080;
constexpr uint16_t FLAG_MARK_E = 0x0100;
constexpr uint16_t FLAG_MARK_D = 0x0200;
constexpr uint16_t FLAG_NODE_MSG_WAITING = 0x0800;

// One record of NODE.DAB. In the file: 15 bytes, packed, little-endian, in this order.
struct NodeRecord {
    uint8_t status; // NodeStatus; values above 9 may occur
    uint8_t error_count;
    uint8_t action; // NodeAction; values above 24 may occur
    uint16_t node_user;
    uint16_t connect_rate; // bps, 0 = local
    uint16_t flags;
    uint16_t detail;
    uint32_t extra; // not interpreted, written back as read
};

// A record from its 15 bytes in the file, and back.
void node_record_decode(const uint8_t bytes[NODE_RECORD_SIZE], NodeRecord* rec);
void node_record_encode(const NodeRecord& rec, uint8_t bytes[NODE_RECORD_SIZE]);

// Reads node's record, under a lock on its 15 bytes when lock is set (kept after the call).
// Fails (ERROR_HELD locked, ERROR_READ_FAILED not), after its message, when all attempts failed;
// a caller whose locked read failed must not write the record back and releases the lock with
// unlock_node.
Status read_node(uint8_t node, NodeRecord* rec, bool lock);
// Stores node's record and releases its lock. ERROR_WRITE_FAILED, after its message, when the
// record did not go in whole.
Status write_node(uint8_t node, const NodeRecord& rec);
// Releases the lock on node's record without writing. The lock is gone in any case;
// ERROR_WRITE_FAILED when the release was refused or, on a shared mount, the server did not take
// it.
Status unlock_node(uint8_t node);

// ---------------------------------------------------------------------------------------------
// Mailboxes and node synchronisation (kit/multinode/mailbox.cpp)

// Appends text to a user's mailbox (MSGS\NNNN.MSG) and marks every node where the user is on
// line. Fails, after a message to the caller, when it did not go in.
// A notice to Settings::notice_user is also written to the sysop's log.
Status send_user_message(uint16_t user, const char* text);
// send_user_message for each of count texts to one user, in their order, with one hold of the
// mailbox (and one look at the nodes) for all of them; after one that did not go in, each of the
// rest is sent on its own. Ok when all went in, else the first failure.
Status send_user_messages(uint16_t user, const char* const* texts, int count);
// Shows and empties a user's mailbox, then clears this node's mark. A mailbox longer than
// 32767 bytes is shown in parts, the rest kept for the next look. Ok when nothing waits; fails,
// after its message, when the mailbox could not be read or emptied (it is left as it was).
Status show_user_messages(uint16_t user);
// Appends text to a node's mailbox (MSGS\NNNN.MSG) and marks the node when a user is on line
// there. Fails, after a message, when it did not go in (a mailbox holding what its reader shows
// at once takes no more: ERROR_FULL).
Status send_node_message(uint8_t node, const char* text);
// Shows and empties this node's mailbox; fails as show_user_messages does.
Status show_node_messages();
// Shows what waits for this node and its user; ends the session (ERROR_INTERRUPTED, exit code
// 0) when the host interrupts the node. Returns session_end().
Status sync_node();

// ---------------------------------------------------------------------------------------------
// Node status display (kit/multinode/node_status.cpp)

inline uint8_t& last_node_messaged = session.last_node_messaged;

// One line "Node N: " with what rec says the node does; a sysop also sees its flags and errors.
void print_node_status(uint8_t node, NodeRecord rec);
// Lists the nodes in use (a sysop sees the quiet ones too), this node only when include_own.
// Returns how many other nodes were listed.
int16_t list_active_nodes(bool include_own);

// ---------------------------------------------------------------------------------------------
// Node message dialogue (kit/multinode/node_message.cpp)

// The Ctrl-P dialogue: lists the other nodes, asks for a node (or All) and a line, and sends it.
void node_message_dialog();

} // namespace dkit
