// Text helpers that the kit's own files share; not for doors.
#pragma once

#include <cstdarg>
#include <cstddef>

#include <dkit/dkit.h>

namespace dkit {

// Formats into buf (size bytes, at least one) as vsnprintf does, cut to fit. Returns the length
// stored, or -1 with buf left empty when the format itself fails.
int format_bounded(char* buf, size_t size, const char* format, va_list ap) DKIT_PRINTF(3, 0);

} // namespace dkit
