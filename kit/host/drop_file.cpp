// The drop file and the door context.
//
// The host describes the caller, the board and the node in XTRN.DAT, one value per line. Hosts
// of every age write it, some of them short, so the reader never complains about what is there:
// a missing line is filled from the line buffer as the last read left it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drop_find.h"
#include "drop_other.h"
#include "kit_errors.h"
#include "kit_state.h"
#include "kit_text.h"
#include "platform.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

// fgets in DOS text mode with an 81-byte buffer: at most 80 characters a line.
constexpr int LINE_SIZE = 81;

// Paths built from the drop file's fields: 127 characters of directory and a file name.
constexpr size_t PATH_SIZE = 256;

// The C library's decimal conversion of the line start: blanks, a sign, digits. A value past
// 64 bits saturates as strtoll does; every field then keeps the low bits it has room for.
int64_t decimal(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    uint64_t value = 0;
    bool saturated = false;
    for (; *s >= '0' && *s <= '9'; s++) {
        uint64_t digit = (uint64_t)(*s - '0');
        if (value > (UINT64_MAX - digit) / 10)
            saturated = true;
        else
            value = value * 10 + digit;
    }
    if (saturated || value > (uint64_t)INT64_MAX) return negative ? INT64_MIN : INT64_MAX;
    return negative ? -(int64_t)value : (int64_t)value;
}

// The first max characters of text into field (of max + 1 bytes or more).
void copy_cut(char* field, size_t field_size, const char* text, int max) {
    snprintf(field, field_size, "%.*s", max, text);
}

void copy_trimmed(char* field, size_t field_size, const char* text, int max) {
    copy_cut(field, field_size, text, max);
    trim_field(field);
}

// The most characters of an absolute control or data directory (lines 5 and 6).
constexpr int DIRECTORY_MAX = 40;

// Lines 5 and 6: a directory relative to the node directory starts with a dot. A longer absolute
// one is cut as designed, which names another directory. Returns the length of the directory as
// the line gave it when it was cut, 0 otherwise.
size_t copy_directory(char* field, size_t field_size, const char* line) {
    size_t cut_from = 0;
    if (line[0] == '.') {
        snprintf(field, field_size, "%s%s", door.node_path, line);
    } else {
        copy_cut(field, field_size, line, DIRECTORY_MAX);
        char whole[LINE_SIZE];
        snprintf(whole, sizeof whole, "%s", line);
        trim_field(whole);
        if (strlen(whole) > (size_t)DIRECTORY_MAX) cut_from = strlen(whole);
    }
    trim_field(field);
    return cut_from;
}

// Logged once the node number is known, so that the line names the node.
void log_cut_directory(int line_number, const char* what, size_t length, const char* kept) {
    if (length == 0) return;
    sysop_log("line %d of XTRN.DAT (%s) is %u characters long and was cut to its first %d, %s; "
              "give the directory relative to the node directory (starting with .) or by a "
              "shorter path",
              line_number, what, (unsigned)length, DIRECTORY_MAX, kept);
}

// All lines share one buffer; a read past the end leaves it as it was.
struct DropReader {
    PlatTextReader text;
    char line[LINE_SIZE];
};

bool next_line(DropReader* r) {
    return plat_text_read_line(&r->text, r->line, LINE_SIZE);
}

// Lines 1 to 31 are every host's to write; the lines after them are optional. A missing one
// would be filled from the line before it (the caller's user number from another field, say),
// so a drop file that ends sooner is refused, naming the first missing line.
constexpr int REQUIRED_LINES = 31;

struct RequiredReader {
    DropReader* r;
    int read = 0;          // lines read so far
    int first_missing = 0; // 0 while none is missing
};

void required_line(RequiredReader* q) {
    bool got = next_line(q->r);
    q->read++;
    if (!got && q->first_missing == 0) q->first_missing = q->read;
}

const char* line_meaning(int line) {
    switch (line) {
    case 1:
        return "the caller's name";
    case 2:
        return "the board's name";
    case 3:
        return "the sysop's name";
    case 4:
        return "the guru's name";
    case 5:
        return "the control directory";
    case 6:
        return "the data directory";
    case 7:
        return "the number of nodes";
    case 8:
        return "this node's number";
    case 9:
        return "the seconds allowed";
    case 10:
        return "the terminal";
    case 11:
        return "the screen rows";
    case 12:
        return "the caller's credits";
    case 13:
        return "the security level";
    case 17:
        return "the caller's user number";
    case 19:
        return "whether the line is watched";
    case 31:
        return "the online indicator's address";
    default:
        return "a host's field";
    }
}

void refuse_short_drop_file(const char* path, int first_missing) {
    int last = first_missing - 1;
    ShownPath shown(path);
    if (last == 0)
        sysop_log("start-up failed: the drop file %s is empty: line 1 (%s) is missing; the host "
                  "must write lines 1 to %d",
                  shown.text, line_meaning(1), REQUIRED_LINES);
    else
        sysop_log("start-up failed: the drop file %s ends after line %d: line %d (%s) is "
                  "missing; the host must write lines 1 to %d",
                  shown.text, last, first_missing, line_meaning(first_missing), REQUIRED_LINES);
    print_plain("%s is short: line %d is missing\n", shown.text, first_missing);
    end_session(ERROR_START_FAILED, 1, "%s is short: line %d is missing", shown.text,
                first_missing);
}

// A line whose value the door cannot work with: the sysop's log and the caller are told which
// file and line, and what is wrong with it, and the start-up fails (exit code 1).
void refuse_drop_line(const char* path, int line, const char* format, ...) DKIT_PRINTF(3, 4);
void refuse_drop_line(const char* path, int line, const char* format, ...) {
    char why[160];
    va_list ap;
    va_start(ap, format);
    format_bounded(why, sizeof why, format, ap);
    va_end(ap);
    ShownPath shown(path);
    sysop_log("start-up failed: the drop file %s line %d (%s) %s", shown.text, line,
              line_meaning(line), why);
    print_plain("%s line %d (%s) %s\n", shown.text, line, line_meaning(line), why);
    end_session(ERROR_START_FAILED, 1, "%s line %d (%s) %s", shown.text, line, line_meaning(line),
                why);
}

// The values of lines 8, 9 and 11 as the host wrote them, before they are cut to their fields:
// a node the door cannot keep, no time at all and a negative screen would each make the door act
// wrongly without a word.
struct WrittenValues {
    int64_t node = 0;
    int64_t seconds = 0;
    int64_t rows = 0;
};

void check_written_values(const char* path, const WrittenValues& v) {
    if (v.node < 1 || v.node > 255) {
        door.node_number = 0; // the log's stamp names no node the file did not
        refuse_drop_line(path, 8, "is %lld: not a node number from 1 to 255", (long long)v.node);
    }
    if (v.seconds < 1 || door.time_allowed == 0)
        refuse_drop_line(path, 9, "is %lld: the caller has no time left in the door",
                         (long long)v.seconds);
    if (v.rows < 0 || door.screen_rows > 127)
        refuse_drop_line(path, 11, "is %lld: not a number of rows from 0 to 127",
                         (long long)v.rows);
}

// The reason for the open that just failed (errno is cleared before each attempt, since a
// refusal of the path itself sets none).
const char* open_failure_reason(PlatError error) {
    return plat_error_text(error, errno);
}

void break_hook() {
    on_break();
}

void read_external_names(DropReader* r) {
    size_t list_bytes = (size_t)door.legacy.external_count * sizeof(char*);
    door.legacy.external_names = (char**)malloc(list_bytes);
    if (!door.legacy.external_names) {
        sysop_log("start-up failed: no memory for the %u external program names of XTRN.DAT",
                  (unsigned)door.legacy.external_count);
        print_plain("Allocation error 1: %u\r\n", (unsigned)list_bytes);
        end_session(ERROR_START_FAILED, 1, "no memory for the external program names");
        door.legacy.external_count = 0;
        return;
    }
    for (uint16_t i = 0; i < door.legacy.external_count; i++) {
        next_line(r);
        trim_field(r->line);
        size_t bytes = strlen(r->line) + 1;
        char* name = (char*)malloc(bytes);
        if (!name) {
            sysop_log("start-up failed: no memory for external program name %u of XTRN.DAT",
                      (unsigned)i + 1);
            print_plain("Allocation error 2 (%u): %u\r\n", (unsigned)i, (unsigned)bytes);
            end_session(ERROR_START_FAILED, 1, "no memory for external program name %u",
                        (unsigned)i + 1);
            door.legacy.external_count = i;
            return;
        }
        memcpy(name, r->line, bytes);
        door.legacy.external_names[i] = name;
    }
}

void read_xtrn(const char* path) {
    DropReader r{};
    errno = 0;
    PlatError error = PLAT_OK;
    PlatFile f(plat_open(path, O_RDONLY, PLAT_DENY_NONE, &error));
    if (!f.is_open()) {
        sysop_log("start-up failed: cannot open the drop file %s: %s; check %s, which must "
                  "name the node directory that holds XTRN.DAT",
                  ShownPath(path).text, open_failure_reason(error), settings().node_variable);
        print_plain("Can't open %s\n", ShownPath(path).text);
        end_session(ERROR_START_FAILED, 1, "cannot open the drop file %s: %s", ShownPath(path).text,
                    open_failure_reason(error));
        return;
    }
    r.text.fd = f.fd;
    char* line = r.line;
    RequiredReader q{&r};
    WrittenValues written;

    required_line(&q);
    copy_trimmed(door.user_name, sizeof door.user_name, line, 25);
    required_line(&q);
    copy_trimmed(door.system_name, sizeof door.system_name, line, 40);
    required_line(&q);
    copy_trimmed(door.operator_name, sizeof door.operator_name, line, 40);
    required_line(&q);
    copy_trimmed(door.guru_name, sizeof door.guru_name, line, 40);
    required_line(&q);
    size_t control_cut = copy_directory(door.control_path, sizeof door.control_path, line);
    required_line(&q);
    size_t data_cut = copy_directory(door.data_path, sizeof door.data_path, line);
    required_line(&q);
    door.node_total = (uint8_t)decimal(line);
    required_line(&q);
    written.node = decimal(line);
    door.node_number = (uint8_t)written.node;
    required_line(&q);
    written.seconds = decimal(line);
    door.time_allowed = (uint16_t)written.seconds;
    required_line(&q);
    door.user_term = line[0] == 'Y'   ? (uint8_t)(TERM_ANSI | TERM_COLOR)
                     : line[0] == 'M' ? TERM_ANSI
                                      : 0;
    required_line(&q);
    written.rows = decimal(line);
    door.screen_rows = (uint8_t)written.rows;
    required_line(&q);
    door.user_credits = (int32_t)decimal(line);
    required_line(&q);
    door.user_access = (int8_t)decimal(line);
    required_line(&q); // line 14 is not kept
    required_line(&q);
    copy_cut(door.legacy.host_text8, sizeof door.legacy.host_text8, line, 8);
    required_line(&q);
    door.legacy.host_char = line[0];
    required_line(&q);
    door.current_user = (int16_t)decimal(line);
    required_line(&q);
    copy_cut(door.legacy.host_text12, sizeof door.legacy.host_text12, line, 12);
    required_line(&q);
    door.legacy.online_mode = (uint8_t)decimal(line);
    required_line(&q);
    door.legacy.host_word = (uint16_t)decimal(line);
    required_line(&q);
    trim_field(line);
    door.legacy.host_hex_word = (uint16_t)parse_hex(line);
    required_line(&q);
    door.legacy.host_long = (int32_t)decimal(line);
    door.legacy.host_yes_flags = 0;
    required_line(&q);
    if (line[0] == 'Y' || line[0] == 'y') door.legacy.host_yes_flags |= 1;
    required_line(&q);
    if (line[0] == 'Y' || line[0] == 'y') door.legacy.host_yes_flags |= 2;
    for (auto& text : door.legacy.host_texts40) {
        required_line(&q);
        copy_trimmed(text, sizeof text, line, 40);
    }
    required_line(&q);
    door.legacy.online_flag_address = (uint32_t)decimal(line);
    if (q.first_missing != 0) return refuse_short_drop_file(path, q.first_missing);
    check_written_values(path, written);
    if (kit_over()) return;
    log_cut_directory(5, "the control directory", control_cut, door.control_path);
    log_cut_directory(6, "the data directory", data_cut, door.data_path);

    door.legacy.external_count = next_line(&r) ? (uint16_t)decimal(line) : 0;
    if (door.legacy.external_count != 0) read_external_names(&r);
    if (kit_over()) return;

    next_line(&r);
    copy_cut(door.legacy.host_text26_1, sizeof door.legacy.host_text26_1, line, 26);
    next_line(&r);
    copy_cut(door.legacy.host_text26_2, sizeof door.legacy.host_text26_2, line, 26);
    next_line(&r);
    copy_cut(door.legacy.host_text26_3, sizeof door.legacy.host_text26_3, line, 26);
    next_line(&r);
    copy_cut(door.legacy.host_text26_4, sizeof door.legacy.host_text26_4, line, 26);
    next_line(&r);
    trim_field(line);
    door.legacy.host_hex_long = parse_hex(line);
    line[0] = 0;
    next_line(&r);
    copy_trimmed(door.legacy.host_text30_1, sizeof door.legacy.host_text30_1, line, 30);
    next_line(&r);
    copy_trimmed(door.legacy.host_text30_2, sizeof door.legacy.host_text30_2, line, 30);
    next_line(&r);
    copy_trimmed(door.legacy.host_text10, sizeof door.legacy.host_text10, line, 10);
    line[0] = 0;
    next_line(&r);
    copy_cut(door.legacy.host_text26_5, sizeof door.legacy.host_text26_5, line, 26);
    next_line(&r);
    copy_cut(door.legacy.host_text26_6, sizeof door.legacy.host_text26_6, line, 26);
    if (next_line(&r)) door.legacy.multitasker_mode = (uint16_t)decimal(line);
    next_line(&r);
    trim_field(line);
    copy_cut(door.legacy.host_text25, sizeof door.legacy.host_text25, line, 25);
}

void look_in_node_dir(NodeDirLook* look) {
    const char* wanted[] = {"XTRN.DAT", "INTRSBBS.DAT", "DOOR32.SYS", "DOOR.SYS", "DORINFO1.DEF"};
    look->names.listed = plat_find_names(door.node_path, wanted, 5, look->found);
    look->names.door32 = look->found[2];
    look->names.door_sys = look->found[3];
    look->names.dorinfo1 = look->found[4];
}

// Whether the node directory holds name (path: node_path and name, as the messages show it):
// from the listing when there was one.
bool in_node_dir(const NodeDirLook& look, const char* listed, const char* name, char* path,
                 size_t size) {
    snprintf(path, size, "%s%s", door.node_path, name);
    return look.names.listed ? listed[0] != 0 : file_exists(path);
}

// The host may leave the online indicator's address in a file of its own, read once.
void read_intrsbbs(const NodeDirLook& look) {
    char path[PLAT_PATH_MAX];
    if (!in_node_dir(look, look.intrsbbs, "INTRSBBS.DAT", path, sizeof path)) return;
    {
        errno = 0;
        PlatError error = PLAT_OK;
        PlatFile f(plat_open(path, O_RDONLY, PLAT_DENY_NONE, &error));
        if (!f.is_open()) {
            sysop_log("start-up failed: cannot open %s: %s; check the permissions the host gives "
                      "the node directory",
                      ShownPath(path).text, open_failure_reason(error));
            print_plain("Can't open %s\n", ShownPath(path).text);
            end_session(ERROR_START_FAILED, 1, "cannot open %s: %s", ShownPath(path).text,
                        open_failure_reason(error));
            return;
        }
        PlatTextReader text{};
        text.fd = f.fd;
        char line[LINE_SIZE];
        // An empty file names no address: line 31's stays.
        if (plat_text_read_line(&text, line, sizeof line))
            door.legacy.online_flag_address = (uint32_t)decimal(line);
    }
    plat_remove(path);
}

void open_node_file() {
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%sNODE.DAB", door.control_path);
    errno = 0;
    PlatError error = PLAT_OK;
    door.node_file = plat_open(path, O_RDWR, PLAT_DENY_NONE, &error);
    if (door.node_file < 0) {
        sysop_log("start-up failed: cannot open the node file %s: %s; check line 5 of XTRN.DAT "
                  "(the control directory) and that the door may read and write the file",
                  ShownPath(path).text, open_failure_reason(error));
        put_format("\r\n\aError opening %s\r\n", ShownPath(path).text);
        end_session(ERROR_START_FAILED, 1, "cannot open the node file %s: %s", ShownPath(path).text,
                    open_failure_reason(error));
    }
}

// This node's record must be in the node file: one past its end would fail every read and write
// of the node's record for the whole call.
void check_node_in_node_file(const char* drop_path) {
    int32_t size = plat_file_size(door.node_file);
    int32_t nodes = size < 0 ? 0 : size / NODE_RECORD_SIZE;
    if (door.node_number <= nodes) return;
    char node_path[PATH_SIZE];
    snprintf(node_path, sizeof node_path, "%sNODE.DAB", door.control_path);
    refuse_drop_line(drop_path, 8, "is %u, but the node file %s holds %ld node%s",
                     (unsigned)door.node_number, ShownPath(node_path).text, (long)nodes,
                     nodes == 1 ? "" : "s");
}

// The name field is 25 or 30 bytes; a CR right after 25 of them tells which.
void probe_user_directory() {
    char path[PATH_SIZE];
    snprintf(path, sizeof path, "%sUSER\\NAME.DAT", door.data_path);
    errno = 0;
    PlatFile f(nopen_fd(path, O_RDONLY));
    if (!f.is_open()) {
        sysop_log("start-up failed: cannot open the user directory %s: %s; check line 6 of "
                  "XTRN.DAT (the data directory)",
                  ShownPath(path).text, nopen_failure_text());
        print_plain("\r\n\aError opening %s\r\n", ShownPath(path).text);
        end_session(ERROR_START_FAILED, 1, "cannot open the user directory %s: %s",
                    ShownPath(path).text, nopen_failure_text());
        return;
    }
    char first[30] = {};
    plat_read_full(f.fd, first, 26);
    door.name_length = first[25] == '\r' ? 25 : 30;
}

// A drop file's name that holds something other than a regular file (a FIFO, a directory, a
// device) is named as such: the host wrote the wrong thing, and the door must not report the
// file as missing, nor wait on it.
void refuse_special_drop_file(const char* path) {
    const char* kind = plat_file_kind(path);
    if (!kind) return;
    ShownPath shown(path);
    sysop_log("start-up failed: the drop file %s is %s, not a regular file; the host must write "
              "the drop file as a plain file",
              shown.text, kind);
    print_plain("%s is %s, not a regular file\n", shown.text, kind);
    end_session(ERROR_START_FAILED, 1, "%s is %s, not a regular file", shown.text, kind);
}

// No drop file was found: one of the names the door looks for may be there as something else.
void refuse_special_drop_files() {
    const struct {
        const char* name;
        uint8_t format;
    } names[] = {{"XTRN.DAT", DROP_XTRN_DAT},
                 {"DOOR32.SYS", DROP_DOOR32_SYS},
                 {"DOOR.SYS", DROP_DOOR_SYS},
                 {"DORINFO1.DEF", DROP_DORINFO}};
    for (const auto& n : names) {
        if ((settings().drop_formats & n.format) == 0) continue;
        char path[PLAT_PATH_MAX];
        snprintf(path, sizeof path, "%s%s", door.node_path, n.name);
        refuse_special_drop_file(path);
        if (kit_over()) return;
    }
}

} // namespace

Status load_drop_file() {
    if (kit_over()) return session_end();
    if (settings().install_signal_handlers) plat_signals_install(break_hook);
    door.legacy.desqview_version = 0; // no DESQview on this platform

    if (local_mode()) {
        load_local_context();
        load_drop_file_finish(false);
        return session_end();
    }
    // XTRN.DAT as ever when it is there (or named); else another host's file; when there is
    // none either, the missing XTRN.DAT is reported as it always was.
    const char* named = explicit_drop_file();
    // Another host's file named by path is the only one looked at: nothing to list.
    NodeDirLook& look = kit_state().drop_look;
    if (!named || names_own_drop_file(named)) look_in_node_dir(&look);
    char path[PLAT_PATH_MAX];
    snprintf(path, sizeof path, "%sXTRN.DAT", door.node_path);
    bool own_taken = (settings().drop_formats & DROP_XTRN_DAT) != 0;
    bool own = false;
    if (named && names_own_drop_file(named)) {
        snprintf(path, sizeof path, "%s", named);
        own = true;
    } else if (!named && own_taken && in_node_dir(look, look.xtrn, "XTRN.DAT", path, sizeof path)) {
        own = true;
    }
    bool xtrn_found = own;
    if (!own && !load_other_drop_file(named, look.names)) own = true;
    if (kit_over()) return session_end();
    if (own) {
        if (named)
            refuse_special_drop_file(path);
        else if (!xtrn_found)
            refuse_special_drop_files();
        if (kit_over()) return session_end();
        read_xtrn(path);
        if (kit_over()) return session_end();
        read_intrsbbs(look);
        if (kit_over()) return session_end();
        finish_own_drop_file(look.names);
        if (kit_over()) return session_end();
    }
    load_drop_file_finish(own);
    if (own && !kit_over()) check_node_in_node_file(path);
    return session_end();
}

void load_drop_file_finish(bool own) {
    door.door_start_time = plat_time();
    // The terminal is told the start attribute; then the bookkeeping starts afresh.
    set_attribute(7);
    int16_t line_length = current_line_length;
    uint8_t line_attr = current_line_attr;
    reset_session_state();
    current_line_length = line_length;
    current_line_attr = line_attr;

    if (!own) return; // another host's files: no NODE.DAB, no user directory
    open_node_file();
    if (!kit_over()) probe_user_directory();
}

Status check_line() {
    if (kit_over()) return session_end();
    // A credit move under way is finished first; the next check after it ends the session.
    if (plat_ending_signals_held()) return ERROR_NONE;
    // A caller whose connection has gone is gone whatever the host's indicator says.
    if (line_gone()) {
        const char* why = plat_line_missing()
                              ? "the door was started with standard input or output closed"
                          : plat_hangup_seen()    ? "hung up (SIGHUP or SIGTERM)"
                          : plat_output_stalled() ? "the line took no output"
                                                  : "end of input";
        sysop_log("%s (#%d): the caller's line is gone: %s", door.user_name, door.current_user,
                  why);
        return end_session(ERROR_LINE_GONE, 0, "the caller's line is gone: %s", why);
    }
    if (door.legacy.online_mode == 0) return ERROR_NONE;
    uint16_t segment = (uint16_t)(door.legacy.online_flag_address >> 16);
    uint16_t offset = (uint16_t)(door.legacy.online_flag_address + 1);
    if ((plat_peek_host(segment, offset) & 0x80) == 0) {
        sysop_log("%s (#%d): the caller's line is gone: the host's online indicator is off",
                  door.user_name, door.current_user);
        return end_session(ERROR_LINE_GONE, 0,
                           "the caller's line is gone: the host's online indicator is off");
    }
    return ERROR_NONE;
}

int on_break() {
    abort_flag = 1;
    return 1;
}

void trim_field(char* text) {
    char* tab = strchr(text, '\t');
    if (tab) *tab = 0;
    size_t len = strlen(text);
    while (len > 0 && (unsigned char)text[len - 1] <= ' ')
        len--;
    text[len] = 0;
}

uint32_t parse_hex(const char* text) {
    uint32_t result = 0;
    for (;; text++) {
        unsigned c = (unsigned char)*text | 0x20;
        if (c == 0x20) return result;
        result = result * 16 + (c & 0x0F) + 9 * ((c >> 6) & 1);
    }
}

bool file_exists(const char* path) {
    return plat_find_file(path, nullptr);
}

bool same_text_blind(const char* a, const char* b) {
    return plat_same_blind(a, b);
}

Status file_length(const char* path, int32_t* length) {
    int32_t size = 0;
    *length = plat_find_file(path, &size) ? size : -1;
    if (*length >= 0) return {};
    set_error(ERROR_MISSING, "no plain file matches %s", ShownPath(path).text);
    return ERROR_MISSING;
}

} // namespace dkit
