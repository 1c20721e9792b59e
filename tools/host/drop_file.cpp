// XTRN.DAT, line by line as the door reads it. Lines the door reads but keeps no use for get
// neutral values, so that every later line stays where the door expects it.
#include <cstdio>

#include "host.h"

std::string drop_file_text(const DropInfo& d) {
    std::vector<std::string> lines;
    auto add = [&](std::string line) { lines.push_back(std::move(line)); };
    auto num = [&](long long v) { add(std::to_string(v)); };

    // Names are the sysop's UTF-8; the door reads the PC character set.
    add(pc_or_marks(d.user_name));   // 1
    add(pc_or_marks(d.system_name)); // 2
    add(pc_or_marks(d.sysop_name));  // 3
    add(pc_or_marks(d.guru_name));   // 4
    add(d.control_line);             // 5
    add(d.data_line);                // 6
    num(d.nodes);                    // 7
    num(d.node);                     // 8
    num(d.time_allowed);             // 9
    add(std::string(1, d.term));     // 10
    num(d.rows);                     // 11
    // The door may spend what line 12 says; a debt is not a negative balance to it.
    num(d.credits < 0 ? 0 : d.credits); // 12
    num(d.access);                      // 13
    add("0");                           // 14
    add("COM0");                        // 15
    add("N");                           // 16
    num(d.user_number);                 // 17
    add("");                            // 18
    num(d.online_mode);                 // 19
    add("0");                           // 20
    add("0");                           // 21
    add("0");                           // 22
    add("N");                           // 23
    add("N");                           // 24
    for (int i = 0; i < 6; ++i)         // 25-30
        add("");
    num(d.online_address);            // 31
    add("1");                         // 32: one external program, this door
    add(pc_or_marks(d.program_name)); // 33
    for (int i = 0; i < 4; ++i)       // 34-37
        add("");
    add("0");                   // 38
    for (int i = 0; i < 5; ++i) // 39-43
        add("");
    add("0"); // 44: no multitasker calls
    add("");  // 45

    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text;
}
