// The drop files of other hosts, written beside XTRN.DAT so that a door that reads one of them
// can be tried under the stand-in: DOOR32.SYS, DOOR.SYS and DORINFO1.DEF. Names are in the PC
// character set, lines end in CR LF. The lines a door has no use for get neutral values.
#include "host.h"

namespace {

std::string text_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}

// A name as a first name and the rest, as DORINFO keeps it.
void split_name(const std::string& name, std::string* first, std::string* last) {
    size_t space = name.find(' ');
    *first = space == std::string::npos ? name : name.substr(0, space);
    *last = space == std::string::npos ? "" : name.substr(space + 1);
}

bool plain(const DropInfo& d) {
    return d.term == 'N';
}

} // namespace

std::string door32_sys_text(const DropInfo& d, int type, int handle) {
    return text_of({
        std::to_string(type),                        // 1: 0 local, 2 telnet
        std::to_string(type == 2 ? handle : 0),      // 2: the socket's descriptor
        type == 2 ? "38400" : "0",                   // 3: a nominal rate
        std::string("fenwold-host ") + HOST_RELEASE, // 4
        std::to_string(d.user_number),               // 5
        pc_or_marks(d.user_name),                    // 6
        pc_or_marks(d.user_name),                    // 7: the alias
        std::to_string(d.access),                    // 8
        std::to_string(d.time_allowed / 60),         // 9: minutes
        plain(d) ? "0" : "1",                        // 10: ASCII or ANSI
        std::to_string(d.node),                      // 11
    });
}

std::string door_sys_text(const DropInfo& d) {
    std::vector<std::string> l(52, "");
    l[0] = "COM0:"; // a local call
    l[1] = "0";
    l[2] = "8";
    l[3] = std::to_string(d.node);
    l[4] = "N";
    l[5] = "Y";
    l[6] = "N";
    l[7] = "N";
    l[8] = "N";
    l[9] = pc_or_marks(d.user_name);
    l[10] = "Local";
    l[13] = ""; // the password: the stand-in keeps none
    l[14] = std::to_string(d.access);
    l[15] = "1";
    l[16] = "01/01/80";
    l[17] = std::to_string(d.time_allowed);
    l[18] = std::to_string(d.time_allowed / 60);
    l[19] = plain(d) ? "NG" : "GR";
    l[20] = std::to_string(d.rows);
    l[21] = "N";
    l[24] = "01/01/99";
    l[25] = std::to_string(d.user_number);
    l[26] = "X";
    for (int i : {27, 28, 29, 30})
        l[i] = "0";
    l[31] = "01/01/80";
    l[34] = pc_or_marks(d.sysop_name);
    l[35] = pc_or_marks(d.user_name);
    l[36] = "00:00";
    l[37] = "N";
    l[38] = "N";
    l[39] = "Y";
    l[40] = "7";
    l[41] = "0";
    l[42] = "01/01/80";
    l[43] = "00:00";
    l[44] = "00:00";
    l[45] = "9999";
    for (int i : {46, 47, 48, 50, 51})
        l[i] = "0";
    return text_of(l);
}

std::string dorinfo_text(const DropInfo& d) {
    std::string sysop_first, sysop_last, user_first, user_last;
    split_name(pc_or_marks(d.sysop_name), &sysop_first, &sysop_last);
    split_name(pc_or_marks(d.user_name), &user_first, &user_last);
    return text_of({
        pc_or_marks(d.system_name),          // 1
        sysop_first,                         // 2
        sysop_last,                          // 3
        "COM0",                              // 4: a local call
        "0 BAUD,N,8,1",                      // 5
        "0",                                 // 6
        user_first,                          // 7
        user_last,                           // 8
        "Local",                             // 9
        plain(d) ? "0" : "1",                // 10
        std::to_string(d.access),            // 11
        std::to_string(d.time_allowed / 60), // 12
        "0",                                 // 13: no FOSSIL
    });
}
