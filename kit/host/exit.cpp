// The one way out of the door, and the plain prints that bypass the terminal layer.
#include <cstdio>
#include <cstdlib>

#include "kit_text.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

void (*door_exit_hook)(int code) = nullptr;

// The design ends the program from deep inside operations (a timeout in a key wait, a caller who
// hung up, a failed start-up). Every such end comes here, so that buffered output reaches the
// caller and the terminal leaves raw mode whatever path ended the run.
void door_exit(int code) {
    // The terminal is left as it was found: the host's next output must not come in the door's
    // colours. Written directly, so that an abort (which silences put_text) cannot hold it back;
    // also when output was dropped (a hang-up), which may have held back the door's own reset.
    // The console's close writes it even after SIGTERM or SIGHUP, as far as the line takes it.
    if ((door.user_term & TERM_ANSI) && (current_attr != 7 || plat_output_dropped())) {
        plat_out_write("\x1b[0m", 4);
        current_attr = 7;
    }
    plat_console_close();
    if (door_exit_hook) door_exit_hook(code);
    std::exit(code);
}

void print_plain(const char* format, ...) {
    char buf[OUTPUT_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = format_bounded(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    plat_out_write(buf, static_cast<size_t>(n));
}

} // namespace dkit
