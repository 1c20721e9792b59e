// The kit's own side of last_error: how its operations leave a reason.
#pragma once

#include <dkit/dkit.h>

namespace dkit {

// Sets last_error to code with a message formatted bounded (cut to fit).
void set_error(ErrorCode code, const char* format, ...) DKIT_PRINTF(2, 3);

// The ErrorCode for nopen's reasons.
ErrorCode error_of(NopenFailure failure);

} // namespace dkit
