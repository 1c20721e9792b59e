// The reason of the kit's last failure, kept for the door.
#include <cstdarg>
#include <cstdio>

#include "kit_errors.h"
#include "kit_state.h"
#include "kit_text.h"

namespace dkit {

namespace {

Error& last() {
    return kit_state().last_error;
}

} // namespace

const Error& last_error() {
    return last();
}

void clear_error() {
    last() = Error{};
}

void set_error(ErrorCode code, const char* format, ...) {
    last().code = code;
    va_list args;
    va_start(args, format);
    format_bounded(last().message, sizeof last().message, format, args);
    va_end(args);
}

ErrorCode error_of(NopenFailure failure) {
    switch (failure) {
    case NOPEN_OPENED:
        return ERROR_NONE;
    case NOPEN_HELD:
        return ERROR_HELD;
    case NOPEN_PERMISSION_DENIED:
        return ERROR_PERMISSION_DENIED;
    case NOPEN_MISSING:
        return ERROR_MISSING;
    case NOPEN_NOT_A_FILE:
        return ERROR_NOT_A_FILE;
    case NOPEN_OTHER:
        break;
    }
    return ERROR_OTHER;
}

} // namespace dkit
