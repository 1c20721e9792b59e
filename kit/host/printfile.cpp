// Showing a text file to the caller, and numbers with thousands separators.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit_errors.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

// A file is shown in pieces of at most this many bytes, so a long one is shown whole. The file is
// open only while a piece is read: it is closed before the piece is shown, so no other node waits
// on it while the caller sits at a paging pause, and opened again for the next piece.
constexpr uint32_t PRINT_BLOCK = 65534;

} // namespace

Status printfile(const char* given) {
    // DOS names are upper case: the door's copy of the path is, the caller's text stays.
    char path[PLAT_PATH_MAX];
    size_t len = strnlen(given, sizeof path);
    for (size_t i = 0; i < len && i < sizeof path - 1; i++)
        path[i] = given[i] >= 'a' && given[i] <= 'z' ? (char)(given[i] - 'a' + 'A') : given[i];
    path[len < sizeof path ? len : sizeof path - 1] = 0;
    put_char('\n');
    char shown[PLAT_PATH_MAX];
    shown_path(path, "", shown, sizeof shown);
    if (len >= sizeof path) { // a cut path would name another file
        put_format("File not Found: %s\r\n", shown);
        set_error(ERROR_OTHER, "the path %s... is too long", shown);
        return ERROR_OTHER;
    }
    int fd = -1;
    Status opened = nopen(path, O_RDONLY, &fd);
    PlatFile f(fd);
    if (!opened) {
        put_format("File not Found: %s\r\n", shown);
        return opened;
    }
    int32_t length = plat_file_size(f.fd);
    if (length < 0) length = 0;
    uint32_t size = (uint32_t)length < PRINT_BLOCK ? (uint32_t)length : PRINT_BLOCK;
    // One byte for the terminator, one for an attribute code carried over from the last piece.
    char* buf = (char*)malloc((size_t)size + 2);
    if (!buf) {
        f.close();
        put_format("\a\r\nPRINTFILE: Error allocating %lu bytes of memory for %s.\r\n",
                   (unsigned long)length + 1, shown);
        set_error(ERROR_NO_MEMORY, "cannot allocate %lu bytes for %s", (unsigned long)length + 1,
                  shown);
        return ERROR_NO_MEMORY;
    }
    // The length taken at the first open decides how much is shown; a file that grows while it
    // is shown is cut there, one that shrinks ends where it ends.
    int64_t pos = 0;
    size_t carry = 0;
    for (;;) {
        if (!f.is_open()) f = PlatFile(nopen_fd(path, O_RDONLY));
        if (!f.is_open()) break; // gone since the last piece: what was shown stays
        size_t want = (uint64_t)(length - pos) < size ? (size_t)(length - pos) : size;
        // A read error shows what was read before it.
        size_t got = plat_read_at(f.fd, pos, buf + carry, want);
        f.close();
        pos += (int64_t)got;
        size_t have = carry + got;
        bool last = got < want || pos >= length;
        carry = 0;
        // A code's lead byte at the end of a piece belongs with the byte after it.
        if (!last && have > 0 && buf[have - 1] == 0x01) {
            carry = 1;
            have--;
        }
        buf[have] = 0;
        put_text(buf);
        // Like the text of one buffer, the display ends at a zero byte or a break.
        if (last || strlen(buf) < have || abort_flag) break;
        if (carry) buf[0] = 0x01;
    }
    abort_flag = 0; // the break stopped the file, not what the door shows next
    free(buf);
    return {};
}

char* format_thousands(uint32_t value, char* dest) {
    char digits[11];
    int n = snprintf(digits, sizeof digits, "%lu", (unsigned long)value);
    int out = n + (n - 1) / 3;
    dest[out] = 0;
    for (int i = n - 1, copied = 0; i >= 0; i--) {
        dest[--out] = digits[i];
        if (++copied % 3 == 0 && i > 0) dest[--out] = ',';
    }
    return dest;
}

} // namespace dkit
