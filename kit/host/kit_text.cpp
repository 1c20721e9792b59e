// Text helpers that the kit's own files share.
#include "kit_text.h"

#include <cstdio>
#include <initializer_list>

namespace dkit {

int format_bounded(char* buf, size_t size, const char* format, va_list ap) {
    int n = vsnprintf(buf, size, format, ap);
    if (n < 0) {
        buf[0] = 0;
        return -1;
    }
    // vsnprintf returns the length the whole text needed: 12 characters into a buffer of 8 give n
    // = 12, but only 7 are stored, so 7 is returned.
    return (size_t)n < size ? n : (int)(size - 1);
}

} // namespace dkit

namespace dkit {

char* shown_path(const char* dir, const char* name, char* out, size_t size) {
    if (size == 0) return out;
    size_t n = 0;
    bool after_separator = false;
    for (const char* part : {dir, name}) {
        for (const char* p = part ? part : ""; *p && n + 1 < size; p++) {
            bool separator = *p == '/' || *p == '\\';
            // The flag carries over from dir to name, so "A\" and "/B" join as "A/B"; "A" and "B"
            // give "AB", as no separator is added.
            if (separator && after_separator) continue;
            out[n++] = separator ? '/' : *p;
            after_separator = separator;
        }
    }
    out[n] = 0;
    return out;
}

} // namespace dkit
