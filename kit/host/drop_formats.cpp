// The readers of DOOR32.SYS, DOOR.SYS and DORINFOn.DEF. Hosts of every age write these, short,
// with trailing fields left out or empty, so a missing field takes its default; only what would
// make the door act for the wrong caller, on the wrong node or on a line it does not have is
// refused.
#include "drop_formats.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kit_text.h"
#include "platform.h"

namespace dkit {

namespace {

// Ctrl-Z is the end-of-text mark of DOS and CP/M files.
constexpr uint8_t CTRL_Z = 0x1A;

// A view into the caller's buffer, not a terminated string. It is good only as long as those bytes
// are, and string functions that look for a terminator must not be used on it.
struct Line {
    const uint8_t* bytes = nullptr;
    size_t length = 0;
};

// The most lines any format reads; lines after a format's last are never looked at.
constexpr int LINES_MAX = 52;

// split_lines bounds count by the format's own line total, not by LINES_MAX. The two agree because
// DOOR.SYS, the longest, has 52 lines; a longer format in FORMATS needs a larger LINES_MAX.
struct Lines {
    Line line[LINES_MAX];
    int count = 0;
};

struct FormatInfo {
    DropFormat format;
    const char* name;
    int lines;    // lines the format has; later ones are ignored
    int required; // lines a file must have: up to the caller's name
};

constexpr FormatInfo FORMATS[] = {
    {DropFormat::door32_sys, "DOOR32.SYS", 11, 6},
    {DropFormat::door_sys, "DOOR.SYS", 52, 10},
    {DropFormat::dorinfo, "DORINFO1.DEF", 13, 7},
};

// A format value that is not in the table gets the DOOR32.SYS entry, so the returned reference is
// valid in every case.
const FormatInfo& info_of(DropFormat format) {
    for (const FormatInfo& f : FORMATS)
        if (f.format == format) return f;
    return FORMATS[0];
}

// Both the choice of message in split_lines and the wording in meaning depend on this number, so
// it has to match the layout parse_door_sys reads.
constexpr int DOOR_SYS_PASSWORD_LINE = 14;

// The words for a line inside the messages' "line %d (%s)". split_lines can complain about any
// line, including those no parser reads, so a line without its own words gets the general text at
// the end.
const char* meaning(DropFormat format, int line) {
    switch (format) {
    case DropFormat::door32_sys:
        switch (line) {
        case 1:
            return "the connection type";
        case 2:
            return "the connection handle";
        case 3:
            return "the baud rate";
        case 4:
            return "the host's name";
        case 5:
            return "the caller's user number";
        case 6:
            return "the caller's name";
        case 7:
            return "the caller's alias";
        case 8:
            return "the security level";
        case 9:
            return "the minutes left";
        case 10:
            return "the emulation";
        case 11:
            return "the node number";
        }
        break;
    case DropFormat::door_sys:
        switch (line) {
        case 1:
            return "the port";
        case 2:
            return "the baud rate";
        case 4:
            return "the node number";
        case 10:
            return "the caller's name";
        case 11:
            return "the caller's location";
        case DOOR_SYS_PASSWORD_LINE:
            return "the password";
        case 15:
            return "the security level";
        case 18:
            return "the seconds left";
        case 19:
            return "the minutes left";
        case 20:
            return "the graphics mode";
        case 21:
            return "the screen length";
        case 26:
            return "the caller's user number";
        case 35:
            return "the sysop's name";
        case 36:
            return "the caller's alias";
        }
        break;
    case DropFormat::dorinfo:
        switch (line) {
        case 1:
            return "the board's name";
        case 2:
        case 3:
            return "the sysop's name";
        case 4:
            return "the port";
        case 5:
            return "the baud rate";
        case 7:
        case 8:
            return "the caller's name";
        case 9:
            return "the caller's location";
        case 10:
            return "the graphics mode";
        case 11:
            return "the security level";
        case 12:
            return "the minutes left";
        }
        break;
    }
    return "a host's field";
}

void refuse(DropError* error, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void refuse(DropError* error, int line, const char* format, ...) {
    error->line = static_cast<uint16_t>(line);
    va_list ap;
    va_start(ap, format);
    format_bounded(error->message, sizeof error->message, format, ap);
    va_end(ap);
}

bool is_blank(uint8_t b) {
    return b == ' ' || b == '\t';
}

// Splits the text into the format's lines. A line ends at LF (a CR before it is dropped) or at
// the end of the text; Ctrl-Z ends the text. False (after the message) for a byte no text holds:
// a control byte other than tab, or a CR that does not end a line.
bool split_lines(const FormatInfo& f, const char* file_name, const uint8_t* bytes, size_t size,
                 Lines* out, DropError* error) {
    const uint8_t* end = bytes + size;
    // Bytes from the Ctrl-Z on are neither checked nor counted, so padding after it cannot cause a
    // refusal.
    if (const void* z = memchr(bytes, CTRL_Z, size)) end = static_cast<const uint8_t*>(z);
    const uint8_t* p = bytes;
    while (p < end && out->count < f.lines) {
        int number = out->count + 1;
        const uint8_t* start = p;
        while (p < end && *p != '\n')
            p++;
        const uint8_t* stop = p;
        // One CR is dropped, whether an LF or the end of the text follows. In "AB\r\r\n" the first
        // CR stays in the line and the loop below refuses it.
        if (stop > start && stop[-1] == '\r') stop--;
        for (const uint8_t* q = start; q < stop; q++) {
            // Bytes from 0x80 up pass, so names in an 8-bit character set are accepted; 0x7F is
            // refused with the control bytes.
            if (*q >= 0x20 && *q != 0x7F) continue;
            if (*q == '\t') continue;
            // The password's bytes are not shown, not even one that is wrong.
            if (f.format == DropFormat::door_sys && number == DOOR_SYS_PASSWORD_LINE)
                refuse(error, number, "%s line %d (%s) holds a control byte: not a drop file",
                       file_name, number, meaning(f.format, number));
            else
                refuse(error, number,
                       "%s line %d (%s) holds the control byte 0x%02X: not a drop file", file_name,
                       number, meaning(f.format, number), *q);
            return false;
        }
        out->line[out->count++] = {start, static_cast<size_t>(stop - start)};
        // Stepping over the LF adds no line by itself: "A\n" is one line, and "A\n\n" is two, the
        // second empty.
        if (p < end) p++; // the LF
    }
    return true;
}

// Line n (from 1), or an empty one when the file ended before it.
Line line_at(const Lines& lines, int n) {
    // n must be at least 1. The empty Line for a missing one lets the parsers ask for any later
    // line without testing first: number then fails and copy_text gives an empty field.
    return n <= lines.count ? lines.line[n - 1] : Line{};
}
bool has_line(const Lines& lines, int n) {
    return n <= lines.count;
}

// The Line is passed by value, so trimming moves only this copy's pointer and length; the stored
// line and the bytes stay as they were.
Line trimmed(Line l) {
    while (l.length && is_blank(l.bytes[0])) {
        l.bytes++;
        l.length--;
    }
    while (l.length && is_blank(l.bytes[l.length - 1]))
        l.length--;
    return l;
}

bool empty(Line l) {
    return trimmed(l).length == 0;
}

// The trimmed text of a line into a field of DROP_TEXT_MAX + 1 bytes, cut to fit. A tab becomes
// a blank.
void copy_text(char* field, Line l) {
    l = trimmed(l);
    size_t n = l.length < DROP_TEXT_MAX ? l.length : DROP_TEXT_MAX;
    for (size_t i = 0; i < n; i++)
        field[i] = l.bytes[i] == '\t' ? ' ' : static_cast<char>(l.bytes[i]);
    field[n] = 0;
    // A cut may leave a blank at the end.
    while (n && field[n - 1] == ' ')
        field[--n] = 0;
}

// Two parts joined by a blank (DORINFO's first and last names), cut to fit.
void copy_joined(char* field, Line first, Line last) {
    // Each part is trimmed and cut by itself before joining, so blanks around either part in the
    // file do not end up in the middle of the name.
    char a[DROP_TEXT_MAX + 1], b[DROP_TEXT_MAX + 1];
    copy_text(a, first);
    copy_text(b, last);
    size_t n = 0;
    for (const char* p = a; *p && n < DROP_TEXT_MAX; p++)
        field[n++] = *p;
    // The blank goes in only between two parts that both have text: "JOHN" and "SMITH" give "JOHN
    // SMITH", while "JOHN" and an empty line give "JOHN".
    if (a[0] && b[0] && n < DROP_TEXT_MAX) field[n++] = ' ';
    for (const char* p = b; *p && n < DROP_TEXT_MAX; p++)
        field[n++] = *p;
    field[n] = 0;
    // When the first part is one byte short of the limit, the joining blank takes the last place
    // and is removed again here.
    while (n && field[n - 1] == ' ')
        field[--n] = 0;
}

// The number at the start of a line: blanks, a sign, decimal digits; what follows is ignored
// ("2400 BAUD,N,8,1"). False when there are no digits. Saturates far outside any field.
bool number(Line l, int64_t* out) {
    l = trimmed(l);
    size_t i = 0;
    bool negative = false;
    if (i < l.length && (l.bytes[i] == '-' || l.bytes[i] == '+')) negative = l.bytes[i++] == '-';
    // On false, *out is not written. The parsers reuse one variable for many lines, so they must
    // test the result before using it, or they would take an earlier line's value.
    if (i >= l.length || l.bytes[i] < '0' || l.bytes[i] > '9') return false;
    int64_t v = 0;
    // The test before each multiplication keeps v below 10^13, far inside int64_t, however many
    // digits follow. The result is then wrong as a number but still beyond any int32_t, so
    // clamping it gives the field's limit.
    for (; i < l.length && l.bytes[i] >= '0' && l.bytes[i] <= '9'; i++)
        if (v < 1000000000000LL) v = v * 10 + (l.bytes[i] - '0');
    *out = negative ? -v : v;
    return true;
}

int64_t clamp(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Changes ASCII letters only, so the result does not depend on the locale.
char upper(uint8_t b) {
    return static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
}

// The line equals text (upper case ASCII) without regard to case, blanks aside.
bool is_word(Line l, const char* text) {
    l = trimmed(l);
    size_t n = strlen(text);
    // The lengths must match before the bytes are compared: the line has no terminator, and "GRX"
    // must not pass for "GR".
    if (l.length != n) return false;
    return plat_same_blind_n(reinterpret_cast<const char*>(l.bytes), text, n);
}

// "COM0", "COM0:", "COM1:"...: the connection a port stands for. Anything unreadable is local.
DropConnection port_connection(Line l) {
    l = trimmed(l);
    // At least one byte must follow "COM", which also keeps the reads of the first three bytes
    // inside the line.
    if (l.length < 4 || upper(l.bytes[0]) != 'C' || upper(l.bytes[1]) != 'O' ||
        upper(l.bytes[2]) != 'M')
        return DropConnection::local;
    Line digits = {l.bytes + 3, l.length - 3};
    int64_t n = 0;
    // number stops at the colon: "COM2:" leaves "2:", read as 2 and so serial, while "COM0:" gives
    // 0 and is local.
    if (!number(digits, &n) || n <= 0) return DropConnection::local;
    return DropConnection::serial;
}

// The node number, which must name a node the kit can keep (1 to 255): a wrong one would have
// the door act on another node's files.
bool node_field(const FormatInfo& f, const char* file_name, const Lines& lines, int n,
                DropRecord* r, DropError* error) {
    // A missing or blank line keeps the record's default node; only a line that has text and gives
    // no valid number is refused. "300" is refused, while "12 X" is taken as 12.
    if (!has_line(lines, n) || empty(line_at(lines, n))) return true;
    int64_t v = 0;
    if (!number(line_at(lines, n), &v) || v < 1 || v > 255) {
        refuse(error, n, "%s line %d (%s) is not a node number from 1 to 255", file_name, n,
               meaning(f.format, n));
        return false;
    }
    r->node = static_cast<uint8_t>(v);
    return true;
}

// Called with the field after copy_text or copy_joined has trimmed it, so a line of blanks counts
// as empty too.
bool name_field(const FormatInfo& f, const char* file_name, int n, const char* name,
                DropError* error) {
    if (name[0]) return true;
    refuse(error, n, "%s line %d (%s) is empty: the door cannot tell who is calling", file_name, n,
           meaning(f.format, n));
    return false;
}

void security_field(const Lines& lines, int n, DropRecord* r) {
    int64_t v = 0;
    // Out-of-range levels are pulled to the nearest limit, not refused: -5 becomes 0 and 40000
    // becomes 32767. Without digits the default stays.
    if (number(line_at(lines, n), &v)) r->security = static_cast<int16_t>(clamp(v, 0, INT16_MAX));
}

// The line that gave the caller's time, and its value as written (check_drop_time).
void time_given(DropRecord* r, int n, int64_t v) {
    // A time_line other than 0 marks that the file gave a time. The value is kept apart from
    // seconds_left because that field is clamped at 0, and the message for an expired caller shows
    // the number as written.
    r->time_line = static_cast<uint16_t>(n);
    r->time_written = static_cast<int32_t>(clamp(v, INT32_MIN, INT32_MAX));
}

void minutes_field(const Lines& lines, int n, DropRecord* r) {
    int64_t v = 0;
    if (!number(line_at(lines, n), &v)) return;
    time_given(r, n, v);
    // Clamping comes before the multiplication, so the most this can give is 1440 * 60 = 86400
    // seconds, one day. A file that says 9999 minutes gets that day.
    r->seconds_left = static_cast<int32_t>(clamp(v, 0, 1440) * 60);
}

bool parse_door32(const FormatInfo& f, const char* file_name, const Lines& lines, DropRecord* r,
                  DropError* error) {
    int64_t v = 0;
    if (has_line(lines, 1)) {
        // The cast below needs DropConnection's values to match the file's 0, 1 and 2, so anything
        // else is refused first. An empty first line is refused as well, since it holds no number.
        if (!number(line_at(lines, 1), &v) || v < 0 || v > 2) {
            refuse(error, 1, "%s line 1 (%s) is not 0 (local), 1 (serial) or 2 (telnet)", file_name,
                   meaning(f.format, 1));
            return false;
        }
        r->connection = static_cast<DropConnection>(v);
    }
    bool handle_given = number(line_at(lines, 2), &v);
    // Every negative handle becomes -1, and one test below zero then finds them all.
    if (handle_given) r->handle = static_cast<int32_t>(clamp(v, -1, INT32_MAX));
    if (r->connection == DropConnection::telnet && (!handle_given || r->handle < 0)) {
        refuse(error, 2,
               "%s line 2 (%s) names no socket for a telnet connection (type 2): the host did "
               "not hand the door its caller's socket",
               file_name, meaning(f.format, 2));
        return false;
    }
    if (r->connection == DropConnection::local) r->handle = -1;
    if (number(line_at(lines, 3), &v)) r->baud = static_cast<int32_t>(clamp(v, 0, INT32_MAX));
    copy_text(r->host_name, line_at(lines, 4));
    // Zero and negative user numbers leave the default in place.
    if (number(line_at(lines, 5), &v) && v >= 1)
        r->user_number = static_cast<int32_t>(clamp(v, 1, INT32_MAX));
    copy_text(r->user_name, line_at(lines, 6));
    if (!name_field(f, file_name, 6, r->user_name, error)) return false;
    copy_text(r->user_alias, line_at(lines, 7));
    security_field(lines, 8, r);
    minutes_field(lines, 9, r);
    // An emulation outside 0 to 4 keeps the default, so the cast never makes a value from a number
    // beyond that range.
    if (number(line_at(lines, 10), &v) && v >= 0 && v <= 4)
        r->emulation = static_cast<DropEmulation>(v);
    // A bad node number refuses the file even though the other fields are filled by now;
    // parse_drop_file then drops the whole record.
    return node_field(f, file_name, lines, 11, r, error);
}

bool parse_door_sys(const FormatInfo& f, const char* file_name, const Lines& lines, DropRecord* r,
                    DropError* error) {
    int64_t v = 0;
    r->connection = port_connection(line_at(lines, 1));
    if (number(line_at(lines, 2), &v)) r->baud = static_cast<int32_t>(clamp(v, 0, INT32_MAX));
    if (!node_field(f, file_name, lines, 4, r, error)) return false;
    copy_text(r->user_name, line_at(lines, 10));
    if (!name_field(f, file_name, 10, r->user_name, error)) return false;
    copy_text(r->location, line_at(lines, 11));
    // Line 14, the password, is skipped.
    security_field(lines, 15, r);
    if (number(line_at(lines, 18), &v)) {
        time_given(r, 18, v);
        r->seconds_left = static_cast<int32_t>(clamp(v, 0, 1440 * 60));
    } else {
        minutes_field(lines, 19, r);
    }
    // The codes must match whole. Any other text, or a missing line, leaves the default emulation.
    Line graphics = line_at(lines, 20);
    if (is_word(graphics, "GR"))
        r->emulation = DropEmulation::ansi;
    else if (is_word(graphics, "NG"))
        r->emulation = DropEmulation::ascii;
    else if (is_word(graphics, "7E")) {
        r->emulation = DropEmulation::ascii;
        r->seven_bit = true;
    } else if (is_word(graphics, "RIP"))
        r->emulation = DropEmulation::rip;
    // screen_rows is an int8_t, so 127 is the most it can hold. A length of 0 or 200 keeps the
    // default instead of being clamped.
    if (number(line_at(lines, 21), &v) && v >= 1 && v <= 127)
        r->screen_rows = static_cast<int8_t>(v);
    // Unlike most fields here, this one is set in every case: a missing line, or anything but "Y",
    // makes it false.
    r->expert = is_word(line_at(lines, 22), "Y");
    if (number(line_at(lines, 26), &v) && v >= 1)
        r->user_number = static_cast<int32_t>(clamp(v, 1, INT32_MAX));
    copy_text(r->sysop_name, line_at(lines, 35));
    copy_text(r->user_alias, line_at(lines, 36));
    if (number(line_at(lines, 41), &v) && v >= 0 && v <= 255)
        r->text_attribute = static_cast<uint8_t>(v);
    return true;
}

bool parse_dorinfo(const FormatInfo& f, const char* file_name, const Lines& lines, DropRecord* r,
                   DropError* error) {
    int64_t v = 0;
    uint16_t node_from_name = 0;
    DropFormat ignored;
    // None of the lines read here holds a node number, so it comes from the file's name:
    // DORINFO5.DEF gives node 5. Callers must therefore pass a file_name that still ends in the
    // real name, or the default node stays.
    if (drop_format_of_name(file_name, &ignored, &node_from_name) && node_from_name >= 1)
        r->node = static_cast<uint8_t>(node_from_name);
    copy_text(r->board_name, line_at(lines, 1));
    copy_joined(r->sysop_name, line_at(lines, 2), line_at(lines, 3));
    r->connection = port_connection(line_at(lines, 4));
    if (number(line_at(lines, 5), &v)) r->baud = static_cast<int32_t>(clamp(v, 0, INT32_MAX));
    copy_joined(r->user_name, line_at(lines, 7), line_at(lines, 8));
    if (!name_field(f, file_name, 7, r->user_name, error)) return false;
    copy_text(r->location, line_at(lines, 9));
    // Only 0, 1 and 2 choose an emulation; other numbers leave the default.
    if (number(line_at(lines, 10), &v)) {
        if (v == 0)
            r->emulation = DropEmulation::ascii;
        else if (v == 1 || v == 2)
            r->emulation = DropEmulation::ansi;
    }
    security_field(lines, 11, r);
    minutes_field(lines, 12, r);
    return true;
}

// The last component of a path, either separator.
const char* base_name(const char* path) {
    // A path that ends in a separator gives an empty name, which matches no format.
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

} // namespace

bool drop_format_of_name(const char* path, DropFormat* format, uint16_t* node) {
    const char* name = base_name(path);
    size_t len = strlen(name);
    // The node is cleared before any match, so it is 0 for DOOR32.SYS, DOOR.SYS and every name
    // refused. The format is written only on success.
    if (node) *node = 0;
    if (len == 10 && plat_same_blind(name, "DOOR32.SYS")) {
        *format = DropFormat::door32_sys;
        return true;
    }
    if (len == 8 && plat_same_blind(name, "DOOR.SYS")) {
        *format = DropFormat::door_sys;
        return true;
    }
    // "DORINFO" and ".DEF" take 11 characters, leaving up to three digits within 14, so n cannot
    // pass 999 below. A name without digits gets through here but leaves n at 0 and is refused
    // after the loop.
    if (len < 11 || len > 14 || !plat_same_blind_n(name, "DORINFO", 7) ||
        !plat_same_blind(name + len - 4, ".DEF"))
        return false;
    unsigned n = 0;
    for (const char* p = name + 7; p < name + len - 4; p++) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    // A leading zero is refused, so each node has one spelling: DORINFO1.DEF is accepted and
    // DORINFO01.DEF is not.
    if (n < 1 || n > 255 || name[7] == '0') return false;
    *format = DropFormat::dorinfo;
    if (node) *node = static_cast<uint16_t>(n);
    return true;
}

bool check_drop_time(DropFormat format, const char* file_name, const DropRecord& record,
                     DropError* error) {
    *error = DropError{};
    // A file that gave no readable time passes, as time_line is then 0. parse_drop_file accepts a
    // time of zero or less, so a caller of the parser has to make this check itself.
    if (record.time_line == 0 || record.time_written > 0) return true;
    refuse(error, record.time_line,
           "%s line %u (%s) is %ld: the caller has no time left in the door",
           file_name ? file_name : info_of(format).name, (unsigned)record.time_line,
           meaning(format, record.time_line), static_cast<long>(record.time_written));
    return false;
}

const char* drop_format_name(DropFormat format) {
    return info_of(format).name;
}

bool parse_drop_file(DropFormat format, const char* file_name, const uint8_t* bytes, size_t size,
                     DropRecord* record, DropError* error) {
    const FormatInfo& f = info_of(format);
    *record = DropRecord{};
    *error = DropError{};
    if (!file_name) file_name = f.name;
    // read_drop_record passes on at most DROP_FILE_MAX + 1 bytes, just enough for a larger file to
    // be refused here before it is split.
    if (size > DROP_FILE_MAX) {
        refuse(error, 0, "%s is %zu bytes long, more than any drop file: not a drop file",
               file_name, size);
        return false;
    }
    Lines lines;
    // The substitute gives memchr and the pointer arithmetic a valid address when bytes is null,
    // which is allowed only with a size of 0.
    if (!split_lines(f, file_name, bytes ? bytes : reinterpret_cast<const uint8_t*>(""), size,
                     &lines, error))
        return false;
    // No lines means no bytes at all, or a Ctrl-Z as the first one. A file of a single LF has one
    // empty line and goes on to the next check.
    if (lines.count == 0) {
        refuse(error, 0, "%s is empty", file_name);
        return false;
    }
    if (lines.count < f.required) {
        int missing = lines.count + 1;
        refuse(error, missing,
               "%s ends after line %d: line %d (%s) and the lines after it are missing", file_name,
               lines.count, missing, meaning(format, missing));
        return false;
    }
    // The parsers fill a local record that is copied out only at the end, so after a failure the
    // caller's record holds defaults and never half a file.
    DropRecord r;
    bool ok = false;
    switch (format) {
    case DropFormat::door32_sys:
        ok = parse_door32(f, file_name, lines, &r, error);
        break;
    case DropFormat::door_sys:
        ok = parse_door_sys(f, file_name, lines, &r, error);
        break;
    case DropFormat::dorinfo:
        ok = parse_dorinfo(f, file_name, lines, &r, error);
        break;
    }
    if (!ok) return false;
    // Without an alias the caller's name stands in, so user_alias is never empty in a record
    // returned with true. The copy takes the whole field, so user_name must be at least as large
    // as user_alias.
    if (!r.user_alias[0]) memcpy(r.user_alias, r.user_name, sizeof r.user_alias);
    *record = r;
    return true;
}

} // namespace dkit
