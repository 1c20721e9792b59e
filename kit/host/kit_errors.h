// The kit's own side of last_error: how its operations leave a reason.
#pragma once

#include <dkit/dkit.h>

namespace dkit {

// Sets last_error to code with a message formatted bounded (cut to fit).
void set_error(ErrorCode code, const char* format, ...) DKIT_PRINTF(2, 3);

// Ends the session (the first end counts): why and the message go to last_error, exit_code is
// what the door's end call gets. Returns ERROR_NONE's opposite, why, for the caller to pass on.
ErrorCode end_session(ErrorCode why, int exit_code, const char* format, ...) DKIT_PRINTF(3, 4);

// The ErrorCode for nopen's reasons.
ErrorCode error_of(NopenFailure failure);

} // namespace dkit
