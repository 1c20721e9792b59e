// The sysop's log: the door's log file (Settings::log_file) in the door's working directory, beside
// the ledger, shared by the doors of every node.
//
// Each event is one line, "YYYY-MM-DD HH:MM:SS node N: text", in local time, written in UTF-8 so
// that the sysop can read it with any tool (the door's texts are in the PC character set and are
// converted). Attribute codes are dropped, a message's line ends become blanks and other control
// bytes are shown as ^X, so nothing a caller typed can drive the sysop's terminal. Before the drop
// file is read the node is not known yet and is shown as "node ?".
//
// Several doors append at once. The file is opened with O_APPEND for each line and the whole line
// goes out in one write, so the kernel places every line whole at the end, after every other; the
// doors take turns only for the look at the log's last byte (at most 50 ms, then without it). A log
// that ends inside a line (a write cut short by a full disk, say) gets a line feed first, so no
// line is glued to another's end. The log may be a symbolic link that the sysop made (plat_open's
// rule for links applies). (On a network file system shared by several machines O_APPEND holds only
// among the doors of one machine; lines from two machines written at the same instant may then
// overwrite each other.) A log that cannot be opened or written (a read-only directory, a full
// disk, a size past `ulimit -f`) is passed over: the door goes on exactly as without it, and
// nothing about it ever reaches the caller's line; the first line that is lost goes to the system
// log with the reason, once per run.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "cp437.h"
#include "kit_state.h"
#include "kit_text.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr size_t TEXT_SIZE = 512;
// Prefix, and every byte of text at its widest: three bytes of UTF-8, or ^X.
constexpr size_t LINE_SIZE = 64 + 3 * TEXT_SIZE + 1;
// Lines held while the door holds another shared file (sysop_log_hold), at most this much.
constexpr size_t HOLD_SIZE = 8192;
static_assert(HOLD_SIZE >= LINE_SIZE);
constexpr int64_t LOG_TURN_BYTE = (int64_t)1 << 62;
constexpr int LOG_TURN_ATTEMPTS = 50;

// Appends the sysop's view of text to out: UTF-8, no attribute codes, control bytes as ^X.
size_t convert(const char* text, char* out) {
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        unsigned char c = *p;
        if (c == 1) { // an attribute code and its code byte
            if (p[1]) p++;
            continue;
        }
        if (c == '\r') continue; // a message's line ends: the log line is one line
        if (c == '\n') {
            if (n > 0 && out[n - 1] != ' ') out[n++] = ' ';
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            out[n++] = '^';
            out[n++] = (char)(c ^ 0x40);
        } else if (c >= 0x80) {
            n += utf8_encode(CP437_HIGH[c - 0x80], out + n);
        } else {
            out[n++] = (char)c;
        }
    }
    while (n > 0 && out[n - 1] == ' ')
        n--;
    return n;
}

// The log's own failure is told once per run, to the system log: never to the caller's line or
// standard error, which a host may relay to the caller.

void tell_failure(const char* reason, const char* line, size_t len) {
    if (kit_state().log_failure_told) return;
    kit_state().log_failure_told = true;
    char cwd[PLAT_PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "%s", "the working directory");
    // The line as the log would have had it, without its line end.
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
        len--;
    char message[LINE_SIZE + PLAT_PATH_MAX + 160];
    snprintf(message, sizeof message,
             "cannot write the sysop's log %s/%s: %s (later lines of this run that it cannot take "
             "are not sent here); the line: %.*s",
             cwd, settings().log_file, reason, (int)len, line);
    plat_system_log(message);
}

// The log's last byte, with the turn held ('\n' for an empty log, or one that cannot be read).
// The size known of the file (from its open; on a shared mount from the server when the turn was
// granted) is checked by a read of two bytes from its last one: a log that ends there returns
// that byte alone. Otherwise the size is asked for.
char last_byte(int fd) {
    PlatIdentity id;
    char two[2];
    if (plat_opened_identity(fd, &id) && id.size > 0 &&
        plat_read_upto(fd, id.size - 1, two, 2) == 1)
        return two[0];
    int32_t size = plat_file_size(fd);
    char last = '\n';
    if (size > 0 && plat_read_at(fd, size - 1, &last, 1) != 1) last = '\n';
    return last;
}

// Writes whole lines to the end of the log, each starting a line of its own even when the file
// ends inside one (another program's cut-short write).
void write_lines(const char* lines, size_t len) {
    if (len == 0) return;
    PlatError error = PLAT_OK;
    // Read as well, for its last byte; a log the door may only write is written all the same.
    PlatFile f(plat_open(settings().log_file, O_RDWR | O_APPEND | O_CREAT, PLAT_DENY_NONE, &error));
    bool readable = f.is_open();
    if (!readable && error == PLAT_PERMISSION_DENIED)
        f = PlatFile(
            plat_open(settings().log_file, O_WRONLY | O_APPEND | O_CREAT, PLAT_DENY_NONE, &error));
    if (!f.is_open()) {
        tell_failure(plat_error_text(error, errno), lines, len);
        return;
    }
    // One name only: a second hard link would carry the board's log into a file elsewhere.
    PlatIdentity id;
    if (plat_opened_identity(f.fd, &id) && id.links > 1) {
        tell_failure("it has more than one name (a hard link), and is not written through one",
                     lines, len);
        return;
    }
    // The doors that write take turns for the look at the last byte and the write after it, on a
    // byte far past any log's end (no reader locks anything): a look in the middle of another
    // door's write would see its line unfinished. The turn is held for one write; a door that
    // does not get it within the retries writes without the look.
    bool turn = false;
    for (int attempt = 0; readable && attempt < LOG_TURN_ATTEMPTS; attempt++) {
        if ((turn = plat_lock_region(f.fd, LOG_TURN_BYTE, 1))) break;
        plat_sleep_ms(1);
    }
    char last = '\n';
    if (turn) last = last_byte(f.fd);
    bool ok;
    if (last != '\n') {
        // One write still: the line feed and the lines arrive together.
        char joined[HOLD_SIZE + 1];
        joined[0] = '\n';
        size_t n = len < sizeof joined - 1 ? len : sizeof joined - 1;
        memcpy(joined + 1, lines, n);
        ok = plat_write_full(f.fd, joined, n + 1) == n + 1;
    } else {
        ok = plat_write_full(f.fd, lines, len) == len;
    }
    int saved = errno;
    // The close gives the turn back. On a shared mount the unlock comes first: it sends what was
    // written and is answered by the server.
    if (turn && plat_on_shared_mount(f.fd) && !plat_unlock_region(f.fd, LOG_TURN_BYTE, 1) && ok) {
        ok = false;
        saved = errno;
    }
    if (!f.close() && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) tell_failure(saved != 0 ? strerror(saved) : "short write", lines, len);
}

// The held lines wait for sysop_log_release in the session (log_held).

void log_formatted(const char* format, va_list ap) DKIT_PRINTF(1, 0);
void log_formatted(const char* format, va_list ap) {
    char text[TEXT_SIZE];
    if (format_bounded(text, sizeof text, format, ap) < 0) return;

    char line[LINE_SIZE];
    time_t now = time(nullptr);
    struct tm local;
    size_t n = 0;
    if (localtime_r(&now, &local)) n = strftime(line, 32, "%Y-%m-%d %H:%M:%S", &local);
    if (door.node_number != 0)
        n += (size_t)snprintf(line + n, 32, " node %u: ", (unsigned)door.node_number);
    else
        n += (size_t)snprintf(line + n, 32, " node ?: ");
    n += convert(text, line + n);
    line[n++] = '\n';

    if (kit_state().log_holding) {
        if (kit_state().log_held_len + n > sizeof kit_state().log_held) {
            write_lines(kit_state().log_held, kit_state().log_held_len);
            kit_state().log_held_len = 0;
        }
        if (n <= sizeof kit_state().log_held) {
            memcpy(kit_state().log_held + kit_state().log_held_len, line, n);
            kit_state().log_held_len += n;
            return;
        }
    }
    errno = 0;
    write_lines(line, n);
}

} // namespace

void sysop_log(const char* format, ...) {
    if (kit_files_closed()) return; // the session has ended: its last line is in
    va_list ap;
    va_start(ap, format);
    log_formatted(format, ap);
    va_end(ap);
}

void sysop_log_hold() {
    kit_state().log_holding = true;
}

void sysop_log_release() {
    kit_state().log_holding = false;
    errno = 0;
    write_lines(kit_state().log_held, kit_state().log_held_len);
    kit_state().log_held_len = 0;
}

} // namespace dkit
