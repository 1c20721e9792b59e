// DOS paths.
//
// DOS names are case-blind and use backslashes; hosts on Linux write their files in either case.
// A path is mapped component by component: a name that exists as given is kept, otherwise the
// directory is searched for one that differs only in letter case (first in directory order).
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "platform.h"

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

bool same_name_blind(const char* a, const char* b) {
    for (; *a && *b; a++, b++)
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    return *a == *b;
}

// Appends len bytes of text to out (holding used bytes); false when it would not fit.
bool append(char* out, size_t out_size, size_t* used, const char* text, size_t len) {
    if (*used + len + 1 > out_size) return false;
    memcpy(out + *used, text, len);
    *used += len;
    out[*used] = 0;
    return true;
}

// Looks for name in directory dir (empty for the working directory) without regard to case and
// copies the name found into found; false when there is none.
bool find_blind(const char* dir, const char* name, char* found, size_t found_size) {
    DIR* d = opendir(*dir ? dir : ".");
    if (!d) return false;
    bool hit = false;
    while (struct dirent* e = readdir(d)) {
        if (same_name_blind(e->d_name, name) && strlen(e->d_name) < found_size) {
            memcpy(found, e->d_name, strlen(e->d_name) + 1);
            hit = true;
            break;
        }
    }
    closedir(d);
    return hit;
}

} // namespace

bool plat_map_path(const char* dos_path, char* out, size_t out_size) {
    if (out_size == 0) return false;
    out[0] = 0;
    size_t used = 0;
    const char* p = dos_path;
    auto is_sep = [](char c) { return c == '\\' || c == '/'; };
    if (is_sep(*p) && !append(out, out_size, &used, "/", 1)) return false;
    while (*p) {
        while (is_sep(*p))
            p++; // doubled separators name nothing
        if (!*p) break;
        const char* start = p;
        while (*p && !is_sep(*p))
            p++;
        size_t len = (size_t)(p - start);
        bool trailing = *p != 0;
        if (len >= PLAT_PATH_MAX) {
            out[0] = 0;
            return false;
        }
        char name[PLAT_PATH_MAX];
        memcpy(name, start, len);
        name[len] = 0;

        size_t dir_end = used;
        if (!append(out, out_size, &used, name, len)) {
            out[0] = 0;
            return false;
        }
        struct stat st;
        if (lstat(out, &st) != 0) {
            // Not there as given: take a name that differs only in case, else keep it (creation).
            out[dir_end] = 0;
            char found[PLAT_PATH_MAX];
            bool hit = find_blind(out, name, found, sizeof found);
            used = dir_end;
            const char* use = hit ? found : name;
            if (!append(out, out_size, &used, use, strlen(use))) {
                out[0] = 0;
                return false;
            }
        }
        if (trailing && !append(out, out_size, &used, "/", 1)) {
            out[0] = 0;
            return false;
        }
    }
    return true;
}
