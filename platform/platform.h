// The Linux layer under the door kit.
//
// The kit was written for a PC under DOS: BIOS keyboard, DOS file sharing, a timer tick, a break
// interrupt and a host that keeps an online flag in its memory. Everything the kit needs from that
// machine is provided here, and nothing above this layer knows that it runs on Linux. Each
// emulated semantic is documented where it is implemented (files.cpp, console.cpp, signals.cpp,
// clock.cpp, host_memory.cpp); this header gives the contract. The system calls beneath them go
// through one table, PlatformMethods (methods.h), which a test may replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fcntl.h>

namespace dkit {

// Private to the kit's library: the sealed libdkit.a makes these names local (kit/CMakeLists.txt).
#pragma GCC visibility push(hidden)

// ---------------------------------------------------------------------------------------------
// Paths (paths.cpp)

// Longest path, in bytes with the terminator, that the platform maps.
constexpr size_t PLAT_PATH_MAX = 1024;

// Turns a DOS-form path into the Linux path that names the same file: every backslash becomes
// '/', and each component that does not exist under its exact name is looked up without regard
// to letter case in its directory (first match in directory order). A last component that does
// not exist keeps the name as given, so that a file can be created under it. Returns false when
// the result would not fit in out_size bytes (out then holds an empty string).
bool plat_map_path(const char* dos_path, char* out, size_t out_size);

// The letter in lower case when c is an ASCII capital; every other byte as it is.
inline char plat_ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// True when a and b are the same text but for the case of ASCII letters (other bytes must match
// exactly): how DOS names, and the user directory's names, compare.
bool plat_same_blind(const char* a, const char* b);
// The same over the first n bytes at most; a text that ends before n matches only a text that
// ends there too.
bool plat_same_blind_n(const char* a, const char* b, size_t n);

// ---------------------------------------------------------------------------------------------
// Files (files.cpp)

// DOS sharing modes, as the kit asks for them.
enum PlatShare {
    PLAT_DENY_ALL,   // nobody else may read or write: flock(LOCK_EX | LOCK_NB)
    PLAT_DENY_WRITE, // others may read, not write:    flock(LOCK_SH | LOCK_NB)
    PLAT_DENY_NONE,  // no lock at all
};

// What made the last failed open fail.
enum PlatError {
    PLAT_OK = 0,
    PLAT_ACCESS_DENIED,     // the DOS access-denied error: another open holds the file (sharing
                            // or lock violation); the one refusal worth retrying
    PLAT_PERMISSION_DENIED, // EACCES, EPERM: this process may not open or create the file
    PLAT_NOT_FOUND,         // no such file (ENOENT, ENOTDIR)
    PLAT_NOT_A_FILE,        // a directory, FIFO, device or socket, or a link to nothing
    PLAT_UNTRUSTED_LINK,    // a symbolic link that neither this user, root nor the directory's
                            // owner made, where the open may write
    PLAT_OTHER_ERROR,       // anything else (errno tells): too many files, a full disk...
};

// Opens a DOS-form path with a POSIX access word (O_RDONLY, O_WRONLY or O_RDWR, optionally with
// O_CREAT, O_APPEND, O_TRUNC) and a sharing mode. Always binary. Returns the descriptor or -1,
// and sets *error (when error is not null) to PLAT_OK or the kind of failure; errno holds the
// system's reason.
//
// The open never blocks and never takes a controlling terminal (O_NONBLOCK, O_NOCTTY), and only
// a regular file is kept: a FIFO, a device, a socket or a directory in a board file's place is
// refused at once (PLAT_NOT_A_FILE). The descriptor is then used as a plain blocking one.
// An open that may write follows a symbolic link only when the link belongs to this user, to
// root, or to the owner of the directory that holds it (PLAT_UNTRUSTED_LINK otherwise), and
// O_CREAT creates only a new name in its directory (O_EXCL | O_NOFOLLOW): a link that points
// at nothing is refused, never used to create a file where it points. The new file gets mode
// 0666, the umask applies. O_TRUNC is applied with ftruncate only after the sharing lock is
// granted, so an open never truncates a file that another node holds.
// On a mount shared between machines, an O_APPEND open held deny-all writes at the size the
// server gave after the lock (the position is set there and O_APPEND dropped): a client's
// O_APPEND may take the end from a size it cached before another machine's append.
int plat_open(const char* dos_path, int access, PlatShare share, PlatError* error);
// How a wait for a held file ended (plat_open_waiting, plat_wait_for_lock).
enum PlatWaitEnd {
    PLAT_WAIT_GRANTED,  // the lock is ours
    PLAT_WAIT_DEADLINE, // the deadline came first
    PLAT_WAIT_BREAK,    // a break (SIGINT) came first
    PLAT_WAIT_HANGUP,   // the line is gone (SIGHUP, SIGTERM), now or before the wait
    PLAT_WAIT_FAILED,   // the lock could not be waited for (errno tells)
};
// plat_open for a file that another open holds: the sharing lock is waited for in the queue of
// the file's waiters (a blocking flock) and granted the moment it is free, until the timer tick
// count reaches deadline_tick (the first instant plat_ticks() returns it), a break or a hang-up
// (lock_wait.cpp). *end tells which; every end but PLAT_WAIT_GRANTED leaves -1 and
// PLAT_ACCESS_DENIED as a refused plat_open does. Nothing is read, written or truncated before
// the lock is granted, and a file replaced or removed under the name meanwhile is opened again.
int plat_open_waiting(const char* dos_path, int access, PlatShare share, uint32_t deadline_tick,
                      PlatError* error, PlatWaitEnd* end);
// A short text for a kind of failure: "held by another program", "permission denied", "not a
// regular file", "a symbolic link made by another user"; for PLAT_NOT_FOUND and PLAT_OTHER_ERROR
// the system's text for sys_errno.
const char* plat_error_text(PlatError error, int sys_errno);

// Removes a file given by a DOS-form path. Returns 0 on success.
int plat_remove(const char* dos_path);

// DOS directory search: true when a plain file (a regular file whose name does not start with a
// dot: no directory, no hidden file) matches the pattern. The last component may hold the
// wildcards ? and *, matched without regard to letter case. When size is not null it receives the
// size of the first match (saturated to INT32_MAX).
bool plat_find_file(const char* dos_pattern, int32_t* size);

// What a DOS-form path names when it is there but not a regular file: "a directory", "a FIFO",
// "a device", "a socket", "a symbolic link to nothing". Null for a regular file or nothing
// (file_kind.cpp).
const char* plat_file_kind(const char* dos_path);

// Several names looked for in one directory (a DOS-form path; "" is the working directory) with one
// listing, each as plat_find_file looks for a name without wildcards: the regular file of exactly
// that name, else the first regular file in directory order whose name differs only in letter
// case. found[i] receives its Linux path, or "" when there is none. false when the directory
// cannot be listed (every found[i] is then ""). At most PLAT_FIND_NAMES_MOST names are looked for.
constexpr size_t PLAT_FIND_NAMES_MOST = 16;
bool plat_find_names(const char* dos_dir, const char* const* names, size_t count,
                     char (*found)[PLAT_PATH_MAX]);

// Length of an open file as its file system's server has it (not a client's cached size), -1 on
// error (saturated to INT32_MAX).
int32_t plat_file_size(int fd);

// Mounts shared between machines (files.cpp). A board's files may live on a network file system;
// there a lock orders the nodes, but only these make them see each other's bytes. All three do
// nothing on a local file system.
// True unless fd lies on a file system known to be local to this machine.
bool plat_on_shared_mount(int fd);
// After a lock is granted: the size and the pages of [offset, offset + length) (length 0: the
// whole file) are fetched from the server again. plat_open and plat_lock_region call it.
void plat_revalidate(int fd, int64_t offset, int64_t length);
// Before a release: what fd wrote is on the server (fdatasync). PlatFile::close and
// plat_unlock_region call it. false when the server did not take the data.
bool plat_flush_for_release(int fd);
// A lock that may be lost (files.cpp). After any failure of an operation on a descriptor that
// holds a sharing or record lock on a shared mount (other than a full disk, a quota or a file
// too large), the descriptor is lost: every later read, write, flush, size change, look, lock
// or unlock through it fails at once with ENOLCK and makes no system call; its close only lets
// the descriptor go. plat_note_failure marks it after a failed call (errno kept); plat_lost tells
// (and sets errno to ENOLCK when it is).
void plat_note_failure(int fd);
bool plat_lost(int fd);
// Marks fd lost outright: a second file held for the same operation as one that was lost.
void plat_mark_lost(int fd);
// A proof, answered by the servers, that fd still holds the sharing lock plat_open took: the lock
// asked for again. true at once on a local file system; false (and fd lost) when the servers
// refuse or cannot be reached.
bool plat_prove_hold(int fd);
// Whether fd's last proof (plat_prove_hold) had its answer at most ms ago, and fd is not lost.
bool plat_proved_within(int fd, int64_t ms);
// Takes a deny-all sharing lock (flock LOCK_EX, without waiting) on a descriptor opened
// elsewhere, such as plat_own_open's: its failures then count as plat_note_failure says.
bool plat_lock_own(int fd);

// Reads and writes that go on after EINTR and partial transfers, until count bytes or end of file
// or an error. Return the bytes transferred (short on end of file or error).
size_t plat_read_full(int fd, void* buf, size_t count);
size_t plat_write_full(int fd, const void* buf, size_t count);

// Seek-then-read and seek-then-write at an offset from the start of the file, in one call
// (positioned_io.cpp). Same rules as plat_read_full / plat_write_full; a negative offset
// transfers nothing. On a shared mount plat_read_at reads from the server, not a cached copy.
// *failed, when failed is not null, tells a read error from the file's end.
size_t plat_read_at(int fd, int64_t offset, void* buf, size_t count, bool* failed = nullptr);
size_t plat_write_at(int fd, int64_t offset, const void* buf, size_t count);
// Reads up to count bytes from offset, to the file's end as the server has it: the bytes read,
// or -1 on a read error (an end of file is no error).
int64_t plat_read_upto(int fd, int64_t offset, void* buf, size_t count);
// Changes the size of an open file (DOS: a write of 0 bytes at the new end). false on failure.
bool plat_truncate(int fd, int64_t length);

// Owns one descriptor: the file is closed when the holder goes out of scope.
struct PlatFile {
    int fd = -1;
    PlatFile() = default;
    explicit PlatFile(int f) : fd(f) {}
    PlatFile(const PlatFile&) = delete;
    PlatFile& operator=(const PlatFile&) = delete;
    PlatFile(PlatFile&& o) noexcept : fd(o.fd) { o.fd = -1; }
    PlatFile& operator=(PlatFile&& o) noexcept;
    ~PlatFile() { close(); }
    bool is_open() const { return fd >= 0; }
    // Flushes what was written to the server on a shared mount, then closes. false when the data
    // may not have reached the file.
    bool close();
};

// DOS text-mode reading: every CR byte is dropped and Ctrl-Z (0x1A) ends the file.
struct PlatTextReader {
    int fd = -1;
    bool ended = false; // end of file or Ctrl-Z seen
    size_t pos = 0, len = 0;
    char buf[4096]; // a whole drop file in one read
};

// Reads one line the way the C library's fgets does in text mode: at most size - 1 bytes, up to
// and including the line feed, terminated. Returns false (buffer untouched) when nothing could be
// read because the file has ended.
bool plat_text_read_line(PlatTextReader* r, char* out, int size);

// DOS text-mode writing: every LF leaves as CR LF. Returns false when not all was written.
bool plat_text_write(int fd, const char* text, size_t len);

// ---------------------------------------------------------------------------------------------
// Durable changes (durable.cpp)

// Waits until the file's data and size are on the disk (fsync). false when the disk reported an
// error: what was written since the last flush may be lost.
bool plat_sync_file(int fd);
// The same for a directory given in DOS form ("" is the working directory): the names created,
// removed or renamed in it are on the disk.
bool plat_sync_dir(const char* dos_dir);
// Gives a file another name in one atomic step (rename): whoever opens dos_to sees the old file
// or the new one, never neither, and an existing dos_to is replaced. Both paths in DOS form.
bool plat_rename(const char* dos_from, const char* dos_to);
// Whether a name exists, for decisions that must not guess, as the directory's listing has it
// now (letter case aside): 1 it does, 0 it does not, -1 the directory could not be read.
int plat_name_exists(const char* dos_path);
// Which directory a DOS-form path names: its inode number, which every client of one file system
// reports alike, so that a directory seen from another machine can be told from a local one of
// the same name. 0 when it cannot be found.
uint64_t plat_dir_id(const char* dos_dir);

// ---------------------------------------------------------------------------------------------
// The program's own files (own_files.cpp). dos_dir is a DOS-form directory, mapped as any path
// ("" is the working directory); name is the last component, taken exactly as given (no
// case-blind match). Nothing here follows a symbolic link or opens anything but a regular file.

// Creates name afresh (O_CREAT | O_EXCL | O_NOFOLLOW), write-only. -1 with errno when anything
// already has the name.
int plat_own_create(const char* dos_dir, const char* name);
// Opens name read-write, creating it when missing (*created tells). Refused (-1, errno EMLINK or
// EINVAL) unless it is a regular file with exactly one link; a symbolic link is refused (ELOOP).
// *size, when size is not null, receives its size as the server has it.
int plat_own_open(const char* dos_dir, const char* name, bool* created, int64_t* size = nullptr);
// Whether name exists, from the directory's listing: 1 a regular file (its inode number in *ino
// when ino is not null), 2 something else, 0 no such name or no such directory, -1 the directory
// could not be read.
int plat_own_lookup(const char* dos_dir, const char* name, uint64_t* ino);
// The same lookup with what is there: its type, inode number and link count (all 0 when there
// is nothing). Returns as plat_own_lookup does.
enum PlatOwnKind : uint8_t {
    PLAT_OWN_NONE,
    PLAT_OWN_REGULAR,
    PLAT_OWN_DIRECTORY,
    PLAT_OWN_SYMLINK,
    PLAT_OWN_FIFO,
    PLAT_OWN_OTHER
};
struct PlatOwnStat {
    PlatOwnKind kind = PLAT_OWN_NONE;
    uint64_t ino = 0;
    uint32_t nlink = 0;
    uint64_t ctime = 0; // nanoseconds since the epoch
};
int plat_own_stat(const char* dos_dir, const char* name, PlatOwnStat* out);
// The same of a file the program holds open (asked of the server on a network mount): false with
// errno when it cannot be told.
bool plat_own_fstat(int fd, PlatOwnStat* out);
// A plain lookup of name (lstat): 1 it exists, 0 it does not, -1 it could not be told.
int plat_own_exists(const char* dos_dir, const char* name);
// The directory itself, opened for plat_sync_file: one open for several flushes of it. -1 with
// errno when it cannot be opened.
int plat_open_dir(const char* dos_dir);
// A second name for the file from (link). false when to exists or the link failed.
bool plat_own_link(const char* dos_dir, const char* from, const char* to);
// Renames from to to in one step, never over an existing to (RENAME_NOREPLACE).
enum PlatRename { PLAT_RENAME_DONE, PLAT_RENAME_EXISTS, PLAT_RENAME_FAILED };
PlatRename plat_own_rename(const char* dos_dir, const char* from, const char* to);
// Removes name; true when it is gone (also when it was not there).
bool plat_own_remove(const char* dos_dir, const char* name);

// Which file an open descriptor is: its inode number and its birth time (0 where the file
// system keeps none), which a copy of the file does not share; and its size from the server.
struct PlatIdentity {
    uint64_t ino = 0;
    uint64_t birth = 0; // nanoseconds since the epoch
    int64_t size = 0;
    uint32_t links = 0; // names the file has
};
bool plat_file_identity(int fd, PlatIdentity* id);
// The identity plat_open found, after its lock and before anything was read or written (files.cpp):
// the size is the file's as long as the holder has not changed it (0 after the open's own
// truncation). false for a descriptor that plat_open did not open, or that has been closed.
bool plat_opened_identity(int fd, PlatIdentity* id);
// fdatasync: the data, and the size when it changed, are on the disk.
bool plat_sync_data(int fd);
// A number no other run is likely to pick (getrandom).
uint32_t plat_random32();

// ---------------------------------------------------------------------------------------------
// Region locks (files.cpp)

// Open-file-description lock on exactly [offset, offset + length): F_OFD_SETLK with F_WRLCK.
// Never waits: a refused lock (EAGAIN, EACCES) returns false at once. A granted lock revalidates
// the region; a release flushes what was written first.
bool plat_lock_region(int fd, int64_t offset, int64_t length);
// The same region with F_UNLCK, after what fd wrote is on the server (plat_flush_for_release).
// Returns false when the release was refused or the server did not take the data; the region is
// released in both cases.
bool plat_unlock_region(int fd, int64_t offset, int64_t length);

// ---------------------------------------------------------------------------------------------
// The caller's line (console.cpp)

// Takes standard input and output as the caller's line: raw mode when standard input is a
// terminal (restored by plat_console_close), SIGPIPE ignored.
void plat_console_open();
// The end of the line's use: flushes output and restores the terminal state saved by
// plat_console_open. Unlike every other flush, it still writes after a hang-up or a stalled line,
// as much as the line takes without waiting. Safe to call twice.
void plat_console_close();
// Tests use other descriptors for the line; no terminal mode is touched for them.
// Starts a fresh line: pending output is dropped (not flushed), the end of input is forgotten,
// and so is an earlier SIGHUP or SIGTERM. plat_line_serial changes with every attach, so that
// what the kit keeps of the old line's input goes with it.
void plat_console_attach(int in_fd, int out_fd);
uint32_t plat_line_serial();

// Writes bytes to the line at once, after the gathered output and as they are (a telnet reply);
// false when the line took them not.
bool plat_line_send_now(const unsigned char* bytes, size_t n);
// The rows of the terminal on standard output, 0 when it is not a terminal or does not say.
int plat_terminal_rows();

// Output: bytes are gathered and every LF leaves as CR LF (plat_out_raw: as they are, for bytes
// the kit has translated and encoded itself). Everything written reaches the caller before the
// door waits for a key, sleeps or ends. Write errors are ignored. A line that takes no output
// for the output limit (<prefix>OUTPUT_LIMIT seconds, 60 when unset) counts as gone, and a
// hang-up or SIGTERM ends a blocked write within a second; from then on output is dropped. The
// flags of the host's descriptors are never changed.
void plat_out_write(const char* bytes, size_t count);
void plat_out_byte(char byte);
void plat_out_raw(const unsigned char* bytes, size_t count);
void plat_out_flush();
// True once the line has taken no output for the output limit; plat_line_gone is true then too.
bool plat_output_stalled();
// True when output was dropped (a hang-up, a stalled line, a write error) since the line last
// took some: the caller's terminal may not be in the state the door last set.
bool plat_output_dropped();
int plat_output_limit_secs();

// Input is bytes, as the caller's side sent them; the kit makes keys of them (telnet, UTF-8,
// escape sequences: kit/terminal/key_input.cpp). Bytes already sent stay readable after the
// line ends; then every read gives -1.
//
// plat_line_read: the bytes that came, up to cap, after waiting up to timeout_ms for the first
// (0: no wait; negative: no limit): their count, 0 when none came, -1 once input has ended.
int64_t plat_line_read(unsigned char* buf, size_t cap, int timeout_ms);
// The door looked for a key and found none: a break counted after this look wakes the next
// plat_line_wait at once, however soon after it comes.
void plat_line_looked();
// Flushes output, then sleeps until bytes come (read into buf as plat_line_read does), the line
// ends, a signal arrives or ms milliseconds have passed (negative: no time limit). Returns at
// once, with 0, when a hang-up or a break came since plat_line_looked, or the output stalled.
// Uses no processor time while it waits.
int64_t plat_line_wait(unsigned char* buf, size_t cap, int ms);
// True once the caller has gone as the line itself can tell without reading: a read found the
// end of input, SIGHUP or SIGTERM came, or a line took no output for the output limit. (The
// kit's line_gone also counts the bytes it has not yet read.)
bool plat_line_gone();

// ---------------------------------------------------------------------------------------------
// Signals (signals.cpp). Handlers only set flags; a signal never cuts a file operation short.

// SIGINT is the DOS break: the handler calls on_break (which must only set flags) and counts the
// break. SIGHUP and SIGTERM mark the line gone. SIGPIPE and SIGXFSZ are ignored.
void plat_signals_install(void (*on_break)());
// Forgets a hang-up that an earlier session saw: a new session starts on line.
void plat_signals_forget();
// Number of breaks seen since the start; a waiter notes it and compares.
uint32_t plat_break_count();
// True once SIGHUP or SIGTERM has arrived.
bool plat_hangup_seen();
// A critical section: from plat_hold_ending_signals to plat_release_ending_signals the signals
// that would end the process are held back and taken when it is over. Calls nest.
// plat_ending_signals_held tells the layers that could otherwise end the process (an output
// stall, say) to wait for its end.
void plat_hold_ending_signals();
void plat_release_ending_signals();
bool plat_ending_signals_held();

// ---------------------------------------------------------------------------------------------
// The program above the platform (process.cpp)

// The prefix of the environment variables the platform reads (HOST_MEMORY, CLOCK_FILE,
// OUTPUT_LIMIT, SYSLOG_SOCKET) and the program's name in the system log. "DKIT_" and "dkit" until
// a program sets its own, before anything reads them. Both are copied (bounded), and the
// settings below are read from the environment then.
void plat_configure(const char* env_prefix, const char* program_name);
// The settings of the run that come from the environment, read once by plat_configure: the
// clock's test hook, the host's memory and the output limit are looked at on every key.
struct PlatSettings {
    bool clock_file_set = false;          // <prefix>CLOCK_FILE is set and not empty
    char clock_file[PLAT_PATH_MAX] = {};  // its value ("" when it does not fit)
    bool host_memory_set = false;         // <prefix>HOST_MEMORY
    char host_memory[PLAT_PATH_MAX] = {}; // its value ("" when it does not fit)
    int output_limit_secs = 60;           // <prefix>OUTPUT_LIMIT, 60 when unset or no number
};
const PlatSettings& plat_settings();
// Reads the settings from the environment again, for a test that changes it.
void plat_reload_settings();
// getenv of the prefix followed by name; nullptr when unset.
const char* plat_getenv(const char* name);
const char* plat_program_name();

// ---------------------------------------------------------------------------------------------
// The process at its start (process.cpp)

// The first call of main, before anything is opened or written. SIGXFSZ is ignored from here
// on, so a write past a file-size limit fails with EFBIG instead of ending the process. Each of
// the standard descriptors 0, 1 and 2 that is closed is opened on /dev/null, so that no file
// opened later can take its number (and receive the screen, or be read as keys). When standard
// input or output was closed the caller's line is missing: plat_line_missing is true, and so
// are plat_hangup_seen and plat_line_gone, as after a hang-up.
void plat_process_start();
bool plat_line_missing();

// ---------------------------------------------------------------------------------------------
// The system log (system_log.cpp)

// Sends one message to the system log: facility user, priority warning, tagged with the
// program's name and process number. Never waits and never writes to a terminal or standard
// error; false when no system log took it. The log's socket is /dev/log, or the one named by
// <prefix>SYSLOG_SOCKET (tests).
bool plat_system_log(const char* text);

// ---------------------------------------------------------------------------------------------
// The host's online indicator (host_memory.cpp)

// The byte at real-mode address segment:offset of the host's memory. The host's memory is the
// file named by <prefix>HOST_MEMORY; the byte lies at file offset segment * 16 + offset. When the
// variable is unset or the byte cannot be read, returns 0x80 (on line).
uint8_t plat_peek_host(uint16_t segment, uint16_t offset);

// ---------------------------------------------------------------------------------------------
// Time (clock.cpp)

// Calendar time in seconds. Tests move it: <prefix>CLOCK_FILE names a file that holds a number of
// seconds added to the real time (read afresh on each call), and plat_clock_set_offset does the
// same inside a test process.
int32_t plat_time();
void plat_clock_set_offset(int32_t seconds);
// True when a test drives the clock (<prefix>CLOCK_FILE is set, or plat_clock_set_offset has been
// called): the time can then jump, and a waiter must look at it every so often.
bool plat_clock_driven();
// Milliseconds from now until plat_time() reaches when (0 once it has), at most INT32_MAX.
int plat_ms_until(int32_t when);

// Seconds on CLOCK_MONOTONIC from an arbitrary start: never jumps with the wall clock or a
// test's offset.
double plat_monotonic_seconds();

// The PC's timer tick, 1/18.2065 s, counted from CLOCK_MONOTONIC.
constexpr double PLAT_TICKS_PER_SECOND = 18.2065;
uint32_t plat_ticks();
// Flushes output and sleeps until the tick count changes, or a signal arrives.
void plat_sleep_until_next_tick();
// Flushes output and sleeps ms milliseconds (a signal ends the sleep early).
void plat_sleep_ms(int ms);

#pragma GCC visibility pop

} // namespace dkit
