// The drop files of other hosts: DOOR32.SYS, DOOR.SYS and DORINFO1.DEF (DORINFOn.DEF), read
// from their bytes into one plain record of what a door needs from them.
//
// Each format is plain text, one field a line, CR LF or LF line ends, Ctrl-Z (a DOS end of file)
// ending the text. Lines are read by number; a field a format lacks, or that a host left out or
// empty, gets the default documented below. Every text is cut to its field. What the reader
// refuses, with a message that names the file and the line, is a file a door cannot trust: one
// that is empty, too short to say who the caller is, not text, or contradictory.
//
// The password DOOR.SYS carries (line 14) is never copied, shown or logged.
//
// Nothing here reads a file: the bytes come from the caller (drop_find.h reads and finds).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dkit {

enum class DropFormat : uint8_t {
    door32_sys, // DOOR32.SYS, 11 lines
    door_sys,   // DOOR.SYS, 52 lines (older hosts: 31 or fewer)
    dorinfo,    // DORINFO1.DEF or DORINFOn.DEF, 13 lines
};

enum class DropConnection : uint8_t {
    local,  // the sysop at the console (DOOR32.SYS 0, COM0)
    serial, // a serial line (DOOR32.SYS 1, COM1 and up)
    telnet, // a socket the door inherits, its descriptor in the handle (DOOR32.SYS 2)
};

enum class DropEmulation : uint8_t { ascii, ansi, avatar, rip, max_graphics };

// Longest text field kept, in bytes of the PC character set (the formats' own limit is the
// 80-column line; no host writes a name this long).
constexpr size_t DROP_TEXT_MAX = 40;
// A drop file larger than this is not one (the longest, DOOR.SYS, is 52 short lines).
constexpr size_t DROP_FILE_MAX = 64 * 1024;

// One caller's start in a door. Defaults, where a format or the file does not give a field:
//   connection  local               (DORINFO and DOOR.SYS: COM0 local, COMn serial)
//   handle      -1 (none)           (only DOOR32.SYS has it)
//   baud        0
//   host_name   ""                  (only DOOR32.SYS)
//   user_number 0: not given        (DORINFO has none: the door finds the caller by name)
//   user_name   required
//   user_alias  the real name       (DORINFO has none)
//   location    ""                  (DOOR32.SYS has none)
//   security    0
//   seconds_left 3600               (DOOR.SYS line 18, else line 19 in minutes)
//   time_line   0: the default      (the line that gave seconds_left; time_written its value)
//   emulation   ansi
//   seven_bit   false               (DOOR.SYS 7E)
//   screen_rows 0: not given        (only DOOR.SYS: the telnet client's or the terminal's rows)
//   node        1                   (DORINFOn.DEF: n)
//   board_name  ""                  (only DORINFO)
//   sysop_name  ""                  (DOOR.SYS line 35, DORINFO lines 2 and 3)
//   expert      false               (only DOOR.SYS)
//   text_attribute 7                (only DOOR.SYS: light grey on black)
struct DropRecord {
    DropConnection connection = DropConnection::local;
    int32_t handle = -1;
    int32_t baud = 0;
    char host_name[DROP_TEXT_MAX + 1] = {};
    int32_t user_number = 0;
    char user_name[DROP_TEXT_MAX + 1] = {};
    char user_alias[DROP_TEXT_MAX + 1] = {};
    char location[DROP_TEXT_MAX + 1] = {};
    int16_t security = 0;
    int32_t seconds_left = 3600;
    uint16_t time_line = 0;
    int32_t time_written = 0; // as the line gave it, minutes or seconds
    DropEmulation emulation = DropEmulation::ansi;
    bool seven_bit = false;
    int8_t screen_rows = 0;
    uint8_t node = 1;
    char board_name[DROP_TEXT_MAX + 1] = {};
    char sysop_name[DROP_TEXT_MAX + 1] = {};
    bool expert = false;
    uint8_t text_attribute = 7;
};

// Why a file was refused: the line it concerns (0: the whole file) and a message that names the
// file as the caller gave it, the line and what is wrong, ready for the sysop's log.
struct DropError {
    uint16_t line = 0;
    char message[384] = {};
};

// The format a file name stands for, matched without regard to letter case on the last
// component of a path: DOOR32.SYS, DOOR.SYS, DORINFO<n>.DEF (n a node number, 1 to 255, or
// empty). *node (when not null) receives n, or 0 for any other name. False for any other name.
bool drop_format_of_name(const char* path, DropFormat* format, uint16_t* node);

// A drop file the door is started on must leave the caller some time: a time of 0 or less would
// end the door at its first key wait. False, with the message naming the file and the line, for
// such a record; true when the time is above 0 or was not given (the default). A file read only
// for its socket is not held to it.
bool check_drop_time(DropFormat format, const char* file_name, const DropRecord& record,
                     DropError* error);

// The format's usual name ("DOOR32.SYS", "DOOR.SYS", "DORINFO1.DEF").
const char* drop_format_name(DropFormat format);

// Parses size bytes of a drop file of the given format. file_name names it in messages (a
// DORINFOn.DEF name also gives the node). Fills *record (from its defaults) and returns true, or
// returns false with *error filled; *record is then left at its defaults.
bool parse_drop_file(DropFormat format, const char* file_name, const uint8_t* bytes, size_t size,
                     DropRecord* record, DropError* error);

} // namespace dkit
