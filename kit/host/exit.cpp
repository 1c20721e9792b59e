// The one way out of the door, and the plain prints that bypass the terminal layer.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kit_errors.h"
#include "kit_state.h"
#include "kit_text.h"
#include "platform.h"
#include "terminal_internal.h"
#include <dkit/dkit.h>

namespace dkit {

ErrorCode end_session(ErrorCode why, int exit_code, const char* format, ...) {
    KitState& k = kit_state();
    if (k.end_why != ERROR_NONE) return k.end_why;
    k.end_why = why;
    k.end_code = exit_code;
    k.last_error.code = why;
    va_list args;
    va_start(args, format);
    format_bounded(k.last_error.message, sizeof k.last_error.message, format, args);
    va_end(args);
    return why;
}

ErrorCode session_end() {
    return kit_state().end_why;
}

int session_end_code() {
    return kit_state().end_code;
}

bool session_over() {
    return kit_over();
}

void end_if_over() {
    if (kit_over()) door_exit(kit_state().end_code);
}

// The design ends the program from deep inside operations (a timeout in a key wait, a caller who
// hung up, a failed start-up). The kit now only marks the session as over there and the door
// ends here, so that buffered output reaches the caller and the terminal leaves raw mode
// whatever path ended the run.
void door_exit(int code) {
    // The door's own clean-up first, while the line is still the door's.
    if (void (*at_end)(int) = settings().at_end) {
        kit_state().end_hook_running = true;
        at_end(code);
    }
    // The terminal is left as it was found: the host's next output must not come in the door's
    // colours. Written directly, so that an abort (which silences put_text) cannot hold it back;
    // also when output was dropped (a hang-up), which may have held back the door's own reset.
    // The console's close writes it even after SIGTERM or SIGHUP, as far as the line takes it.
    status_line_end(); // the whole screen scrolls again
    if ((door.user_term & TERM_ANSI) && (current_attr != 7 || plat_output_dropped())) {
        line_out("\x1b[0m", 4);
        current_attr = 7;
    }
    plat_console_close();
    std::exit(code);
}

void print_plain(const char* format, ...) {
    char buf[OUTPUT_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = format_bounded(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || kit_over()) return;
    line_out(buf, static_cast<size_t>(n));
}

} // namespace dkit
