// Text helpers that the kit's own files share; not for doors.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

// Formats into buf (size bytes, at least one) as vsnprintf does, cut to fit. Returns the length
// stored, or -1 with buf left empty when the format itself fails.
int format_bounded(char* buf, size_t size, const char* format, va_list ap) DKIT_PRINTF(3, 0);

// A path as a message shows it (shown_path), for the one message it is made for:
// put_format("... %s", ShownPath(path).text).
struct ShownPath {
    char text[PLAT_PATH_MAX];
    explicit ShownPath(const char* path) { shown_path(path, "", text, sizeof text); }
};

} // namespace dkit
