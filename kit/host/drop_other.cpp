// Another host's drop file into the door context, the line it names, and local mode.
//
// Defaults for the context fields a format does not give (the reader's own defaults in
// drop_formats.h come first):
//   system_name    the board's name (DORINFO), else the host software's (DOOR32.SYS), else ""
//   operator_name  the sysop's name (DOOR.SYS, DORINFO), else "Sysop"
//   guru_name      ""
//   control_path, data_path  the node directory
//   node_total     the node number
//   time_allowed   the seconds left, at most 65535 (3600 when not given)
//   user_term      ANSI and colour unless the file says plain ASCII (then 0)
//   screen_rows    DOOR.SYS line 21; else the telnet client's window (NAWS), else the
//                  terminal's rows, else 24
//   user_credits   0
//   user_access    the security level, held to -128..127
//   current_user   the user record number, 0 when the file has none (DORINFO)
//   legacy         online_mode 0 (no host indicator to watch), no program list, no multitasker
//   node_file      -1 (no NODE.DAB); name_length 25
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drop_find.h"
#include "drop_other.h"
#include "kit_errors.h"
#include "kit_state.h"
#include "kit_text.h"
#include "line_codec.h"
#include "plat_socket.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr uint8_t DEFAULT_ROWS = 24;

bool env_on(const char* name) {
    const char* v = plat_getenv(name);
    return v && strcmp(v, "1") == 0;
}

bool want_utf8() {
    return settings().utf8 || env_on("UTF8");
}

bool want_plain_socket() {
    return settings().plain_socket || env_on("PLAIN_SOCKET");
}

// Cut to the field, as every text is.
void copy_text(char* field, size_t size, const char* text) {
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) memmove(field, text, n);
    field[n] = 0;
}

// Ends the session as a failed start-up; the caller returns at once.
void refuse(const char* message) {
    sysop_log("start-up failed: %s", message);
    print_plain("%s\n", message); // the line turns LF into CR LF
    end_session(ERROR_START_FAILED, 1, "%s", message);
}

uint8_t format_bit(DropFormat f) {
    switch (f) {
    case DropFormat::door32_sys:
        return DROP_DOOR32_SYS;
    case DropFormat::door_sys:
        return DROP_DOOR_SYS;
    case DropFormat::dorinfo:
        return DROP_DORINFO;
    }
    return 0;
}

void other_defaults() {
    door.line_kind = LINE_STDIO;
    door.line_handle = -1;
    copy_text(door.user_alias, sizeof door.user_alias, door.user_name);
    door.utf8 = want_utf8();
}

// Standard input and output, or the socket: with telnet unless the settings say plain.
void attach_line(bool socket, int handle, bool rows_given) {
    if (socket) {
        plat_console_attach(handle, handle);
        door.line_kind = want_plain_socket() ? LINE_SOCKET : LINE_TELNET;
        door.line_handle = handle;
    }
    line_codec_use(door.line_kind == LINE_TELNET, door.utf8, !rows_given);
    // The screen cleared before the line was known went to the old line, or nowhere.
    if (socket) clear_screen();
}

void from_record(const DropRecord& r, DropFormat format) {
    copy_text(door.user_name, sizeof door.user_name, r.user_name);
    copy_text(door.system_name, sizeof door.system_name,
              r.board_name[0] ? r.board_name : r.host_name);
    copy_text(door.operator_name, sizeof door.operator_name,
              r.sysop_name[0] ? r.sysop_name : "Sysop");
    door.guru_name[0] = 0;
    copy_text(door.control_path, sizeof door.control_path, door.node_path);
    copy_text(door.data_path, sizeof door.data_path, door.node_path);
    door.node_number = r.node;
    door.node_total = r.node;
    door.time_allowed = (uint16_t)(r.seconds_left < 0       ? 0
                                   : r.seconds_left > 65535 ? 65535
                                                            : r.seconds_left);
    door.user_term = r.emulation == DropEmulation::ascii ? 0 : (uint8_t)(TERM_ANSI | TERM_COLOR);
    door.screen_rows = r.screen_rows;
    door.user_credits = 0;
    door.user_access = (int8_t)(r.security < -128 ? -128 : r.security > 127 ? 127 : r.security);
    door.current_user = (int16_t)(r.user_number < 0 || r.user_number > 32767 ? 0 : r.user_number);
    door.legacy.online_mode = 0;
    door.legacy.external_count = 0;
    door.legacy.multitasker_mode = 0;
    door.node_file = -1;
    door.name_length = 25;
    door.line_kind = LINE_STDIO;
    door.line_handle = -1;
    copy_text(door.user_alias, sizeof door.user_alias,
              r.user_alias[0] ? r.user_alias : r.user_name);
    door.utf8 = want_utf8();
    door.drop_format = format_bit(format);
}

uint8_t terminal_rows() {
    int rows = plat_terminal_rows();
    return rows <= 0 ? DEFAULT_ROWS : (uint8_t)(rows > 127 ? 127 : rows);
}

} // namespace

bool local_mode() {
    return settings().local || env_on("LOCAL");
}

const char* explicit_drop_file() {
    const char* path = settings().drop_file;
    if (path && *path) return path;
    path = plat_getenv("DROP_FILE");
    return path && *path ? path : nullptr;
}

bool names_own_drop_file(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return plat_same_blind(base, "XTRN.DAT");
}

void finish_own_drop_file(const DropNames& names) {
    other_defaults();
    door.drop_format = DROP_XTRN_DAT;
    bool socket = false;
    int handle = -1;
    if (settings().socket_beside_own) {
        char dir[sizeof door.node_path];
        copy_text(dir, sizeof dir, door.node_path);
        DropFound found;
        DropError error;
        DropRecord r;
        // Only a DOOR32.SYS there counts; the search's other names are not looked at.
        if (find_drop_file(nullptr, dir, 0, &found, &error, true, &names) &&
            found.format == DropFormat::door32_sys && read_drop_record(found, &r, &error) &&
            r.connection == DropConnection::telnet) {
            if (check_drop_connection(r, found.path, &error)) {
                socket = true;
                handle = r.handle;
            } else {
                sysop_log("%s; the door stays on standard input and output", error.message);
            }
        }
    }
    attach_line(socket, handle, true);
}

bool load_other_drop_file(const char* explicit_path, const DropNames& names) {
    DropFound found;
    DropError error;
    if (!find_drop_file(explicit_path, door.node_path, 0, &found, &error, false, &names)) {
        if (explicit_path) refuse(error.message);
        return kit_over();
    }
    if ((settings().drop_formats & format_bit(found.format)) == 0) {
        if (!explicit_path) return false;
        char message[DROP_PATH_MAX + 96];
        snprintf(message, sizeof message, "%s: the door does not take this kind of drop file",
                 ShownPath(found.path).text);
        refuse(message);
        return true;
    }
    DropRecord r;
    if (!read_drop_record(found, &r, &error) ||
        !check_drop_time(found.format, ShownPath(found.path).text, r, &error) ||
        !check_drop_connection(r, found.path, &error)) {
        refuse(error.message);
        return true;
    }
    from_record(r, found.format);
    bool rows_given = door.screen_rows != 0;
    if (!rows_given && r.connection != DropConnection::telnet) door.screen_rows = terminal_rows();
    attach_line(r.connection == DropConnection::telnet, r.handle, rows_given);
    // A telnet client that sends no window size leaves the default.
    if (door.screen_rows == 0) door.screen_rows = DEFAULT_ROWS;
    return true;
}

void load_local_context() {
    DropRecord r;
    copy_text(r.user_name, sizeof r.user_name, "Sysop");
    r.user_number = 1;
    r.security = SYSOP_LEVEL;
    r.seconds_left = 3600;
    r.node = 1;
    from_record(r, DropFormat::door32_sys);
    door.drop_format = 0;
    door.screen_rows = terminal_rows();
    attach_line(false, -1, true);
    door.line_kind = LINE_LOCAL;
}

} // namespace dkit
