// Where a door finds another host's drop file, and the one check of it that needs the running
// process: that the socket it names is there.
#include "drop_find.h"
#include "kit_state.h"
#include "kit_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "plat_socket.h"
#include "platform.h"

namespace dkit {

namespace {

bool given(const char* text) {
    return text && text[0];
}

// The attribute makes the compiler check the arguments against the format: parameter 3 is the
// format and its arguments start at 4. It sits on a declaration of its own because GCC does not
// take a trailing attribute on a definition.
void say(DropError* error, uint16_t line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void say(DropError* error, uint16_t line, const char* format, ...) {
    error->line = line;
    va_list ap;
    va_start(ap, format);
    format_bounded(error->message, sizeof error->message, format, ap);
    va_end(ap);
}

// dir joined to name with one separator between them.
bool join(const char* dir, const char* name, char* out, size_t size) {
    // An empty dir counts as already separated, so the name stays relative to the working
    // directory: "" gives "DOOR.SYS", while "/bbs/node1" gives "/bbs/node1/DOOR.SYS".
    size_t n = given(dir) ? strlen(dir) : 0;
    bool separated = n == 0 || dir[n - 1] == '/' || dir[n - 1] == '\\';
    int written = snprintf(out, size, "%s%s%s", given(dir) ? dir : "", separated ? "" : "/", name);
    // snprintf returns the length it needed, so a result equal to size already means a cut path,
    // which could name a different file.
    return written >= 0 && static_cast<size_t>(written) < size;
}

// The file under the name it has in its directory, when it is there as a plain file.
bool exists_as(const char* dos_path, char* out, size_t size) {
    if (!plat_find_file(dos_path, nullptr)) return false;
    return plat_map_path(dos_path, out, size);
}

} // namespace

bool find_drop_file(const char* explicit_path, const char* node_dir, uint16_t node,
                    DropFound* found, DropError* error, bool door32_only, const DropNames* names) {
    *found = DropFound{};
    *error = DropError{};
    if (given(explicit_path)) {
        uint16_t ignored;
        if (!drop_format_of_name(explicit_path, &found->format, &ignored)) {
            say(error, 0, "%s is not named as a drop file (DOOR32.SYS, DOOR.SYS or DORINFOn.DEF)",
                explicit_path);
            return false;
        }
        if (!exists_as(explicit_path, found->path, sizeof found->path)) {
            // A non-null kind says something other than a regular file has that name; null leads
            // to the "not there" message.
            const char* kind = plat_file_kind(explicit_path);
            if (kind)
                say(error, 0, "%s, the drop file the door was given, is %s, not a regular file",
                    ShownPath(explicit_path).text, kind);
            else
                say(error, 0, "%s, the drop file the door was given, is not there",
                    ShownPath(explicit_path).text);
            return false;
        }
        return true;
    }
    char dorinfo_n[16];
    // A node outside 1 to 255 falls back to 1, which makes this entry the same as the fixed last
    // one. The longest name, DORINFO255.DEF, takes 15 bytes with its terminator.
    snprintf(dorinfo_n, sizeof dorinfo_n, "DORINFO%u.DEF", node >= 1 && node <= 255 ? node : 1u);
    // The listing knows DORINFO1.DEF only, so it cannot answer for node 5, whose DORINFO5.DEF must
    // be looked up on disk.
    bool listed = names && names->listed && (node < 1 || node > 255);
    // The array order is the search priority. A listed_path has three states: null means look on
    // disk, "" means the listing did not find the name, and other text is the path found.
    const struct {
        const char* name;
        DropFormat format;
        const char* listed_path;
    } order[] = {{"DOOR32.SYS", DropFormat::door32_sys, listed ? names->door32 : nullptr},
                 {"DOOR.SYS", DropFormat::door_sys, listed ? names->door_sys : nullptr},
                 {dorinfo_n, DropFormat::dorinfo, listed ? names->dorinfo1 : nullptr},
                 {"DORINFO1.DEF", DropFormat::dorinfo, listed ? names->dorinfo1 : nullptr}};
    // A search for DOOR32.SYS alone relies on that entry staying first.
    size_t candidates = door32_only ? 1 : sizeof order / sizeof order[0];
    for (size_t i = 0; i < candidates; i++) {
        const auto& candidate = order[i];
        // DORINFOn.DEF for node 1 (or no node) is DORINFO1.DEF: looked for once.
        if (i == 3 && strcmp(dorinfo_n, "DORINFO1.DEF") == 0) break;
        if (candidate.listed_path) {
            if (!candidate.listed_path[0]) continue;
            // A listed path is accepted without a second look at the disk.
            snprintf(found->path, sizeof found->path, "%s", candidate.listed_path);
            found->format = candidate.format;
            return true;
        }
        char path[DROP_PATH_MAX];
        // A path too long for the buffer drops this candidate only; a later, shorter name may
        // still fit.
        if (!join(node_dir, candidate.name, path, sizeof path)) continue;
        if (exists_as(path, found->path, sizeof found->path)) {
            found->format = candidate.format;
            return true;
        }
    }
    say(error, 0, "no drop file (DOOR32.SYS, DOOR.SYS, %s or DORINFO1.DEF) in %s", dorinfo_n,
        given(node_dir) ? ShownPath(node_dir).text : "the working directory");
    return false;
}

bool read_drop_record(const DropFound& found, DropRecord* record, DropError* error) {
    *record = DropRecord{};
    *error = DropError{};
    PlatError why = PLAT_OK;
    PlatFile file(plat_open(found.path, O_RDONLY, PLAT_DENY_NONE, &why));
    if (!file.is_open()) {
        say(error, 0, "%s cannot be read: %s", ShownPath(found.path).text,
            plat_error_text(why, errno));
        return false;
    }
    // One byte more than the largest file taken tells a larger one.
    uint8_t* bytes = kit_state().drop_bytes;
    size_t got = plat_read_full(file.fd, bytes, DROP_FILE_MAX + 1);
    // errno is saved here because asking for the file's size may change it before the message is
    // built.
    int read_errno = errno;
    int32_t size = plat_file_size(file.fd);
    // Getting less than the file's size is a failed read unless the buffer was filled. A file
    // larger than the limit fills it, passes here and is refused by parse_drop_file for its size.
    if (size < 0 || (got < static_cast<size_t>(size) && got < DROP_FILE_MAX + 1)) {
        say(error, 0, "%s cannot be read: %s", ShownPath(found.path).text, strerror(read_errno));
        return false;
    }
    return parse_drop_file(found.format, ShownPath(found.path).text, bytes, got, record, error);
}

bool check_drop_connection(const DropRecord& record, const char* file_name, DropError* error) {
    *error = DropError{};
    if (record.connection != DropConnection::telnet) return true;
    PlatSocketCheck check = plat_check_socket(record.handle);
    if (check == PlatSocketCheck::connected_stream) return true;
    say(error, 2,
        "%s line 2 (the connection handle) names descriptor %ld, which is %s: the host did "
        "not hand the door its caller's socket",
        ShownPath(file_name).text, static_cast<long>(record.handle), plat_socket_check_text(check));
    return false;
}

} // namespace dkit
