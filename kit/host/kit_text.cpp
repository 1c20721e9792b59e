// Text helpers that the kit's own files share.
#include "kit_text.h"

#include <cstdio>

namespace dkit {

int format_bounded(char* buf, size_t size, const char* format, va_list ap) {
    int n = vsnprintf(buf, size, format, ap);
    if (n < 0) {
        buf[0] = 0;
        return -1;
    }
    return (size_t)n < size ? n : (int)(size - 1);
}

} // namespace dkit
