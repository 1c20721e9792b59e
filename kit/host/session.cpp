// The door's settings, its start, and the reset of the kit's per-run state.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "drop_other.h"
#include "kit_errors.h"
#include "kit_state.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

Session current_session;
PlatState* plat_current = nullptr;

void kit_state_make() {
    // Default-initialised: the buffers the record only writes before it reads (the console's,
    // the drop file's, the held log lines) keep the zeros the Session was made with, untouched,
    // so that a door's start does not write them all.
    KitState* k = new (current_session.kit) KitState;
    plat_state_begin(k->plat);
    current_session.kit_made = true;
    plat_current = &k->plat;
}

PlatState& plat_state_make() {
    return kit_state().plat;
}

void new_session() {
    if (current_session.kit_made) {
        // The last session's line leaves raw mode with its output written.
        plat_console_close();
        plat_current = nullptr;
        std::launder(reinterpret_cast<KitState*>(current_session.kit))->~KitState();
    }
    current_session.~Session();
    new (&current_session) Session();
    if (!plat_line_missing()) plat_signals_forget();
}

namespace {

Settings& current_settings() {
    return kit_state().settings;
}

// Copies the node directory into door.node_path with its closing backslash. A value that would
// not fit is refused rather than cut: a shortened path would name another directory.
void take_node_path() {
    const char* dir = current_settings().node_directory;
    if (!dir || !*dir) dir = getenv(current_settings().node_variable);
    // Without one, a named drop file's directory, or the working directory in local mode.
    char named_dir[sizeof door.node_path];
    const char* named = explicit_drop_file();
    if ((!dir || !*dir) && named) {
        const char* slash = strrchr(named, '/');
        const char* backslash = strrchr(named, '\\');
        if (backslash > slash) slash = backslash;
        size_t n = slash ? (size_t)(slash - named + 1) : 0;
        if (n >= sizeof named_dir) n = sizeof named_dir; // refused below as too long
        snprintf(named_dir, sizeof named_dir, "%.*s", (int)n, named);
        dir = named_dir;
        if (n == 0) {
            door.node_path[0] = 0;
            return;
        }
    }
    if ((!dir || !*dir) && local_mode()) {
        door.node_path[0] = 0;
        return;
    }
    if (!dir || !*dir) {
        if (current_settings().no_node_directory) current_settings().no_node_directory();
        sysop_log("start-up failed: %s is not set; the host must set it to the node directory",
                  current_settings().node_variable);
        print_plain("%s variable must be set!\r\n", current_settings().node_variable);
        end_session(ERROR_START_FAILED, 1, "%s is not set", current_settings().node_variable);
        return;
    }
    size_t len = strlen(dir);
    bool has_backslash = dir[len - 1] == '\\';
    size_t capacity = sizeof door.node_path - 1;
    if (len + (has_backslash ? 0 : 1) > capacity) {
        sysop_log("start-up failed: %s is %u characters long, more than the %u the door "
                  "takes with its closing backslash; use a shorter node directory path",
                  current_settings().node_variable, (unsigned)len, (unsigned)capacity);
        print_plain("%s is too long: at most %u characters with the closing backslash.\r\n",
                    current_settings().node_variable, (unsigned)capacity);
        end_session(ERROR_START_FAILED, 1, "%s is longer than %u characters",
                    current_settings().node_variable, (unsigned)capacity);
        return;
    }
    memcpy(door.node_path, dir, len);
    if (!has_backslash) door.node_path[len++] = '\\';
    door.node_path[len] = 0;
}

// A door may leave a text of its settings null or empty, or a number 0 where none means
// anything: each then takes its default, so that no later step reads a null name or opens "".
void take_defaults(Settings* s) {
    const Settings defaults;
    for (auto field : {&Settings::program_name, &Settings::log_file, &Settings::environment_prefix,
                       &Settings::node_variable})
        if (!(s->*field) || !*(s->*field)) s->*field = defaults.*field;
    if (s->notice_user == 0) s->notice_user = defaults.notice_user;
    if ((s->drop_formats & DROP_ANY) == 0) s->drop_formats = defaults.drop_formats;
}

} // namespace

void configure(const Settings& settings) {
    current_settings() = settings;
    take_defaults(&current_settings());
    plat_configure(current_settings().environment_prefix, current_settings().program_name);
}

const Settings& settings() {
    return current_settings();
}

Status start(const Settings& settings) {
    configure(settings);
    if (current_settings().open_console) console_open();
    clear_screen();
    take_node_path();
    if (kit_over()) return session_end();
    if (!load_drop_file()) return session_end();
    return check_line();
}

// The attribute the caller's terminal shows is not known when the program starts (Session's
// current_attr is 0), so that start-up's set_attribute(7) sends an ANSI caller the reset
// (ESC[0m) whatever colours the host left. reset_session_state, at the end of start-up, then
// takes the declared values.
void reset_session_state() {
    // The line's bytes stay for load_drop_file, which keeps the line it has begun; its length
    // alone says how many of them count.
    char line[sizeof session.current_line];
    memcpy(line, session.current_line, sizeof line);
    session = SessionState{};
    memcpy(session.current_line, line, sizeof line);
    door.idle_warn_secs = 180;
    door.idle_timeout_secs = 300;
}

} // namespace dkit
