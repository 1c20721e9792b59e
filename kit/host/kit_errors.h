// The kit's own side of last_error: how its operations leave a reason.
#pragma once

#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

// Sets last_error to code with a message formatted bounded (cut to fit).
void set_error(ErrorCode code, const char* format, ...) DKIT_PRINTF(2, 3);

// Ends the session (the first end counts): why and the message go to last_error, exit_code is
// what the door's end call gets. Returns ERROR_NONE's opposite, why, for the caller to pass on.
ErrorCode end_session(ErrorCode why, int exit_code, const char* format, ...) DKIT_PRINTF(3, 4);

// nopen for the kit's own opens, which look only at the descriptor (-1: the reason is in
// last_error and nopen_failure).
inline int nopen_fd(const char* path, int access) {
    int fd = -1;
    (void)nopen(path, access, &fd);
    return fd;
}

// The reason a call of the kit just left in last_error, as its Status (ERROR_OTHER should it
// have left none).
inline Status last_failure() {
    ErrorCode code = last_error().code;
    return code != ERROR_NONE ? code : ERROR_OTHER;
}

// The kit's one error vocabulary is ErrorCode. The platform's reasons map into it here, and
// nopen's older words (NopenFailure, kept for doors that ask nopen_failure) are a view of it:
// each of these is the one place its mapping is made.
ErrorCode error_of(PlatError error);
NopenFailure nopen_failure_of(ErrorCode code);

} // namespace dkit
