// The one driver of the other hosts' drop-file readers, for each format: any bytes, with CR LF
// and with LF line ends. What the reader takes must be terminated and in range; whether a file
// is taken must not depend on its line ends; a refusal names the file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drop_formats.h"

#include "fuzz_support.h"

inline void drop_format_check_text(const char* field, const char* what) {
    if (strnlen(field, dkit::DROP_TEXT_MAX + 1) > dkit::DROP_TEXT_MAX)
        fuzz_fail("%s is not terminated within its field", what);
    size_t n = strlen(field);
    for (size_t i = 0; i < n; i++)
        if (static_cast<uint8_t>(field[i]) < 0x20 || field[i] == 0x7f)
            fuzz_fail("%s holds a control byte", what);
}

// Field by field: the record's padding is not part of it.
inline bool drop_format_same(const dkit::DropRecord& a, const dkit::DropRecord& b) {
    return a.connection == b.connection && a.handle == b.handle && a.baud == b.baud &&
           !strcmp(a.host_name, b.host_name) && a.user_number == b.user_number &&
           !strcmp(a.user_name, b.user_name) && !strcmp(a.user_alias, b.user_alias) &&
           !strcmp(a.location, b.location) && a.security == b.security &&
           a.seconds_left == b.seconds_left && a.emulation == b.emulation &&
           a.seven_bit == b.seven_bit && a.screen_rows == b.screen_rows && a.node == b.node &&
           !strcmp(a.board_name, b.board_name) && !strcmp(a.sysop_name, b.sysop_name) &&
           a.expert == b.expert && a.text_attribute == b.text_attribute;
}

inline void drop_format_one(dkit::DropFormat format, const char* name, const uint8_t* data,
                            size_t size) {
    dkit::DropRecord r;
    dkit::DropError e;
    bool ok = dkit::parse_drop_file(format, name, data, size, &r, &e);
    if (!ok) {
        if (strncmp(e.message, name, strlen(name)) != 0) fuzz_fail("a refusal names no file");
        if (strnlen(e.message, sizeof e.message) >= sizeof e.message) fuzz_fail("message");
    } else {
        drop_format_check_text(r.user_name, "user_name");
        drop_format_check_text(r.user_alias, "user_alias");
        drop_format_check_text(r.host_name, "host_name");
        drop_format_check_text(r.location, "location");
        drop_format_check_text(r.board_name, "board_name");
        drop_format_check_text(r.sysop_name, "sysop_name");
        if (!r.user_name[0]) fuzz_fail("taken without a caller's name");
        if (r.node < 1) fuzz_fail("node %u", r.node);
        if (r.connection == dkit::DropConnection::telnet && r.handle < 0)
            fuzz_fail("telnet with handle %d", r.handle);
        if (r.seconds_left < 0 || r.security < 0 || r.baud < 0 || r.screen_rows < 0)
            fuzz_fail("a negative number taken");
    }
    // The same text with LF line ends (every CR LF made LF) is taken or refused alike.
    std::string lf;
    for (size_t i = 0; i < size; i++) {
        bool line_end_cr = data[i] == '\r' && i + 1 < size && data[i + 1] == '\n' &&
                           (i == 0 || data[i - 1] != '\r');
        if (!line_end_cr) lf.push_back(static_cast<char>(data[i]));
    }
    dkit::DropRecord r2;
    dkit::DropError e2;
    bool ok2 = dkit::parse_drop_file(format, name, reinterpret_cast<const uint8_t*>(lf.data()),
                                     lf.size(), &r2, &e2);
    if (ok != ok2) fuzz_fail("CR LF and LF disagree");
    if (ok && !drop_format_same(r, r2)) fuzz_fail("CR LF and LF give different fields");
}
