// The sysop's log: FENWOLD.LOG in the door's working directory, beside the ledger, shared by the
// doors of every node.
//
// Each event is one line, "YYYY-MM-DD HH:MM:SS node N: text", in local time, written in UTF-8 so
// that the sysop can read it with any tool (the door's texts are in the PC character set and are
// converted). Attribute codes are dropped, a message's line ends become blanks and other control
// bytes are shown as ^X, so nothing a caller typed can drive the sysop's terminal. Before the drop
// file is read the node is not known yet and is shown as "node ?".
//
// Several doors append at once. The file is opened with O_APPEND for each line and the whole line
// goes out in one write, so the kernel places every line whole at the end, after every other; no
// lock is needed and no door ever waits for the log. (On a network file system shared by several
// machines O_APPEND holds only among the doors of one machine; lines from two machines written at
// the same instant may then overwrite each other.) A log that cannot be opened or written (a
// read-only directory, a full disk) is passed over: the door goes on exactly as without it, and
// nothing about it ever reaches the caller's line.
#include <cstdio>
#include <ctime>

#include "cp437.h"
#include "dkit.h"
#include "platform.h"

namespace {

constexpr const char* LOG_FILE = "FENWOLD.LOG";
constexpr size_t TEXT_SIZE = 512;
// Prefix, and every byte of text at its widest: three bytes of UTF-8, or ^X.
constexpr size_t LINE_SIZE = 64 + 3 * TEXT_SIZE + 1;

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

} // namespace

void sysop_log(const char* format, ...) {
    char text[TEXT_SIZE];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (len < 0) return;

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

    PlatFile f(plat_open(LOG_FILE, O_WRONLY | O_APPEND | O_CREAT, PLAT_DENY_NONE, nullptr));
    if (!f.is_open()) return;
    plat_write_full(f.fd, line, n);
}
