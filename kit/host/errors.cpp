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
    // Only the error record is reset. end_why is a separate field, so clearing the error does not
    // reopen an ended session.
    last() = Error{};
}

void set_error(ErrorCode code, const char* format, ...) {
    last().code = code;
    va_list args;
    va_start(args, format);
    // Formatted straight into the kept record, so no argument may point at the old message; a
    // longer text is cut to fit.
    format_bounded(last().message, sizeof last().message, format, args);
    va_end(args);
}

ErrorCode error_of(PlatError error) {
    switch (error) {
    case PLAT_OK:
        return ERROR_NONE;
    case PLAT_ACCESS_DENIED:
        return ERROR_HELD;
    case PLAT_PERMISSION_DENIED:
        return ERROR_PERMISSION_DENIED;
    case PLAT_NOT_FOUND:
        return ERROR_MISSING;
    // Both share one code; nopen still passes the PlatError itself to plat_error_text for its log
    // line.
    case PLAT_NOT_A_FILE:
    case PLAT_UNTRUSTED_LINK:
        return ERROR_NOT_A_FILE;
    case PLAT_OTHER_ERROR:
        break;
    }
    return ERROR_OTHER;
}

NopenFailure nopen_failure_of(ErrorCode code) {
    switch (code) {
    case ERROR_NONE:
        return NOPEN_OPENED;
    case ERROR_HELD:
        return NOPEN_HELD;
    case ERROR_PERMISSION_DENIED:
        return NOPEN_PERMISSION_DENIED;
    case ERROR_MISSING:
        return NOPEN_MISSING;
    case ERROR_NOT_A_FILE:
        return NOPEN_NOT_A_FILE;
    // Codes that nopen has no word for, such as ERROR_EXISTS, end up here.
    default:
        return NOPEN_OTHER;
    }
}

} // namespace dkit
