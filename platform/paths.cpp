// DOS paths.
//
// DOS names are case-blind and use backslashes; hosts on Linux write their files in either case.
// A path is mapped component by component: a name that exists as given is kept, otherwise the
// directory is searched for one that differs only in letter case (first in directory order).
//
// Every file the door opens is mapped, and on a network file system each lookup is a round trip
// to the server, so the walk is kept for the paths that need it. A path that exists exactly as
// given has every component as given: one lstat of the whole path maps it. Otherwise the walk
// starts below the deepest directory that an earlier mapping in this run resolved (the node,
// data and control directories come up again and again), and a remembered directory that has
// gone since is forgotten and the path walked from the top.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

namespace dkit {

namespace {

bool is_sep(char c) {
    return c == '\\' || c == '/';
}

// Looks for name in directory dir (empty for the working directory) without regard to case and
// copies the name found into found (a name of the same length): 1 found, 0 none, -1 the
// directory could not be read.
int find_blind(const char* dir, const char* name, char* found) {
    PlatDirReader d(dir);
    while (const char* e = d.next()) {
        if (plat_same_blind(e, name)) {
            memcpy(found, e, strlen(e) + 1);
            return 1;
        }
    }
    return d.failed ? -1 : 0;
}

// Directories mapped earlier in this run: a path as given (separators made '/', without the
// trailing one) and the Linux path it maps to, which has the same length. Only absolute paths,
// which do not depend on the working directory. A few entries, replaced in turn; each thread
// keeps its own.
constexpr int REMEMBERED = PLAT_REMEMBERED;
constexpr size_t REMEMBERED_LENGTH = PLAT_REMEMBERED_LENGTH;
using Remembered = PlatRemembered;

void remember(const char* given, const char* mapped, size_t len) {
    if (len == 0 || len >= REMEMBERED_LENGTH || given[0] != '/') return;
    for (Remembered& r : plat_thread_cache().remembered) {
        if (r.len == len && memcmp(r.given, given, len) == 0) {
            memcpy(r.mapped, mapped, len);
            return;
        }
    }
    Remembered& r = plat_thread_cache().remembered[plat_thread_cache().next_slot];
    plat_thread_cache().next_slot = (plat_thread_cache().next_slot + 1) % REMEMBERED;
    memcpy(r.given, given, len);
    memcpy(r.mapped, mapped, len);
    r.len = len;
}

void forget_all() {
    for (Remembered& r : plat_thread_cache().remembered)
        r.len = 0;
}

// The deepest remembered directory that path (as given, len bytes) lies in: the length of its
// prefix, 0 when none.
const Remembered* deepest_remembered(const char* path, size_t len) {
    const Remembered* best = nullptr;
    for (const Remembered& r : plat_thread_cache().remembered) {
        if (r.len == 0 || r.len >= len || path[r.len] != '/') continue;
        if (memcmp(r.given, path, r.len) != 0) continue;
        if (!best || r.len > best->len) best = &r;
    }
    return best;
}

// The length of the directory part of path: up to its last component's separator (excluded),
// the whole path when it ends in one; 0 when there is none.
size_t directory_length(const char* path, size_t len) {
    if (len > 1 && path[len - 1] == '/') return len - 1;
    while (len > 0 && path[len - 1] != '/')
        len--;
    return len > 1 ? len - 1 : 0;
}

} // namespace

namespace {

// The path as given, with '/' for every run of separators, in out: its length, or -1 when it
// does not fit (out then holds an empty string).
ptrdiff_t as_given(const char* dos_path, char* out, size_t out_size) {
    size_t used = 0;
    const char* p = dos_path;
    if (is_sep(*p)) {
        if (out_size < 2) return false;
        out[used++] = '/';
    }
    while (*p) {
        while (is_sep(*p))
            p++; // doubled separators name nothing
        if (!*p) break;
        const char* start = p;
        while (*p && !is_sep(*p))
            p++;
        size_t len = (size_t)(p - start);
        bool trailing = *p != 0;
        if (len >= PLAT_PATH_MAX || used + len + (trailing ? 1 : 0) + 1 > out_size) {
            out[0] = 0;
            return -1;
        }
        memcpy(out + used, start, len);
        used += len;
        if (trailing) out[used++] = '/';
    }
    out[used] = 0;
    return (ptrdiff_t)used;
}

// Paths mapped without asking the file system: "." (the working directory, whatever is there)
// and a directory this run has mapped before. true when out (holding the path as given, used
// bytes) is mapped.
bool known_mapping(char* out, size_t used) {
    if (used == 1 && out[0] == '.') return true;
    if (used < 2 || out[used - 1] != '/') return false;
    for (const Remembered& r : plat_thread_cache().remembered) {
        if (r.len == used - 1 && memcmp(r.given, out, r.len) == 0) {
            memcpy(out, r.mapped, r.len);
            return true;
        }
    }
    return false;
}

// Maps the path as given in out (used bytes), known not to exist as given when missing is set.
bool map_given(char* out, size_t used, bool missing) {
    if (used == 0 || known_mapping(out, used)) return true;
    // Every component exists as given.
    struct stat st;
    if (!missing && lstat(out, &st) == 0) {
        remember(out, out, directory_length(out, used));
        return true;
    }
    // Only lstat tells that the last component itself is missing (open follows a link).
    bool lstat_missing = !missing;

    // The walk, from the deepest directory remembered.
    char given[PLAT_PATH_MAX];
    bool keep_given = used < sizeof given;
    if (keep_given) memcpy(given, out, used + 1);
    const Remembered* from = keep_given ? deepest_remembered(given, used) : nullptr;
    for (;;) {
        size_t at = 0;
        if (from) {
            memcpy(out, from->mapped, from->len);
            at = from->len + 1;
        } else if (out[0] == '/') {
            at = 1;
        }
        bool restart = false;
        size_t resolved_dir = 0; // the deepest directory found, for the next mapping
        // While the path so far is the one given, its last component is known to be missing.
        bool unchanged =
            lstat_missing && (!from || memcmp(from->mapped, from->given, from->len) == 0);
        while (at < used) {
            size_t end = at;
            while (end < used && out[end] != '/')
                end++;
            char saved = out[end];
            out[end] = 0;
            bool last = end == used;
            bool found = !(last && unchanged) && lstat(out, &st) == 0;
            if (!found) {
                // Not there as given: take a name that differs only in case, else keep it.
                char name[PLAT_PATH_MAX], match[PLAT_PATH_MAX];
                memcpy(name, out + at, end - at + 1);
                char first = out[at];
                out[at] = 0;
                int hit = find_blind(out, name, match);
                out[at] = first;
                if (hit < 0 && from) {
                    // A remembered directory that has gone: walk from the top.
                    restart = true;
                    break;
                }
                found = hit == 1;
                if (found && memcmp(match, name, end - at) != 0) unchanged = false;
                memcpy(out + at, found ? match : name, end - at);
            }
            out[end] = saved;
            if (found && end < used) resolved_dir = end;
            at = end + 1;
        }
        if (restart) {
            forget_all();
            from = nullptr;
            memcpy(out, given, used + 1);
            continue;
        }
        if (keep_given && resolved_dir > 0 && resolved_dir == directory_length(given, used))
            remember(given, out, resolved_dir);
        return true;
    }
}

} // namespace

bool plat_same_blind_n(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (plat_ascii_lower(a[i]) != plat_ascii_lower(b[i])) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

bool plat_same_blind(const char* a, const char* b) {
    return plat_same_blind_n(a, b, SIZE_MAX);
}

const char* plat_split_path(const char* path, char* dir, size_t dir_size) {
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '\\' || *p == '/') name = p + 1;
    size_t dir_len = (size_t)(name - path);
    if (!*name || dir_len >= dir_size) return nullptr;
    memcpy(dir, path, dir_len);
    dir[dir_len] = 0;
    return name;
}

bool plat_map_path(const char* dos_path, char* out, size_t out_size) {
    if (out_size == 0) return false;
    out[0] = 0;
    ptrdiff_t used = as_given(dos_path, out, out_size);
    return used >= 0 && map_given(out, (size_t)used, false);
}

// The open is the lookup: a path that opens as given has every component as given, and only a
// path that does not is mapped and opened again. A file to be created is first opened without
// O_CREAT, so that a name of another letter case is found before one is made; O_EXCL asks for a
// new file, which the first open cannot tell.
int plat_open_mapped(const char* dos_path, int flags, mode_t mode) {
    char path[PLAT_PATH_MAX];
    ptrdiff_t used = as_given(dos_path, path, sizeof path);
    if (used < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (used == 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = -1;
    bool missing = false;
    if (!(flags & O_EXCL)) {
        fd = plat_retry([&] { return open(path, flags & ~O_CREAT, mode); });
        if (fd >= 0) {
            remember(path, path, directory_length(path, (size_t)used));
            return fd;
        }
        if (errno != ENOENT && errno != ENOTDIR) return -1;
        missing = true;
    }
    if (!map_given(path, (size_t)used, missing)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = plat_retry([&] { return open(path, flags, mode); });
    return fd;
}

} // namespace dkit
