// Other hosts' drop files: DOOR32.SYS, DOOR.SYS and DORINFOn.DEF read from their bytes, found in
// a node directory, and the socket a DOOR32.SYS names checked.
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "drop_find.h"
#include "drop_formats.h"
#include "support.h"

namespace {

using dkit::DropConnection;
using dkit::DropError;
using dkit::DropFormat;
using dkit::DropRecord;

// Whatever is neither local nor serial prints as telnet.
const char* connection_name(DropConnection c) {
    return c == DropConnection::local ? "local" : c == DropConnection::serial ? "serial" : "telnet";
}

// Every field of a record on one line, so that a case states them all.
std::string fields(const DropRecord& r) {
    // Indexed by the numeric value of the emulation, so the order here must follow the
    // enumeration.
    static const char* const EMULATION[] = {"ascii", "ansi", "avatar", "rip", "maxgfx"};
    char out[1024];
    snprintf(out, sizeof out,
             "%s handle=%d baud=%d host=[%s] user=%d name=[%s] alias=[%s] from=[%s] sec=%d "
             "secs=%d %s%s rows=%d node=%u board=[%s] sysop=[%s] expert=%d attr=%u",
             connection_name(r.connection), r.handle, r.baud, r.host_name, r.user_number,
             r.user_name, r.user_alias, r.location, r.security, r.seconds_left,
             EMULATION[static_cast<int>(r.emulation)], r.seven_bit ? "/7bit" : "", r.screen_rows,
             r.node, r.board_name, r.sysop_name, r.expert ? 1 : 0, r.text_attribute);
    return out;
}

// Adds the line end after the last line too. The default is CR LF, as a DOS host writes it; the LF
// cases pass "\n".
std::string lines(const std::vector<std::string>& ls, const char* end = "\r\n") {
    std::string text;
    for (const std::string& l : ls)
        text += l + end;
    return text;
}

// A telnet caller on descriptor 5 with 45 minutes left, emulation 1 and node 3. Most refusal and
// default cases start from a local variant instead, where no socket is needed.
std::vector<std::string> door32_lines() {
    return {"2", "5", "38400", "Wyrm BBS 2.1", "7", "Zoe Smith", "Zed", "50", "45", "1", "3"};
}

// DOOR.SYS as a 52-line host writes it; the lines a door uses hold distinct values.
std::vector<std::string> door_sys_lines() {
    // Index i is line i + 1 of the file. Lines not set below stay empty, and the parser has to
    // accept them.
    std::vector<std::string> l(52, "");
    l[0] = "COM1:";
    l[1] = "19200";
    l[2] = "8";
    l[3] = "4";
    l[9] = "Zoe Smith";
    l[10] = "Fenmarsh";
    l[13] = "SECRET1";
    l[14] = "60";
    l[17] = "1234";
    l[18] = "20";
    l[19] = "GR";
    l[20] = "30";
    l[21] = "Y";
    l[25] = "9";
    l[34] = "Ada Sysop";
    l[35] = "Zed";
    l[40] = "14";
    return l;
}

// The sysop's and the caller's names each take two lines, first and last, and the parser joins
// them with a blank. There is no line for a node; it comes from the digits in the file name.
std::vector<std::string> dorinfo_lines() {
    return {"Fen Board", "ADA", "SYSOP", "COM1", "2400 BAUD,N,8,1", "0", "ZOE", "SMITH", "Fenmarsh",
            "1",         "40",  "30",    "-1"};
}

// Takes a copy, so the caller's lines stay whole, and returns lines so that a second replacement
// can follow. The number is 1-based and not checked: it must be from 1 to the size.
std::vector<std::string> replaced_lines(std::vector<std::string> ls, size_t line,
                                        const std::string& text) {
    ls[line - 1] = text;
    return ls;
}

// The last step of a chain of replacements, since it returns the finished text. To change two
// lines, replaced_lines() goes inside it.
std::string replaced(std::vector<std::string> ls, size_t line, const std::string& text) {
    ls[line - 1] = text;
    return lines(ls);
}

// Keeps the first lines, as if the host had stopped writing early. A count above the size would
// add empty lines instead.
std::string cut(std::vector<std::string> ls, size_t keep) {
    ls.resize(keep);
    return lines(ls);
}

struct Case {
    const char* what;
    DropFormat format;
    const char* file_name;
    std::string text;
    std::string expected; // the fields, or the message when the file is refused
    int line = 0;         // the line a refusal names
};

// Uses EXPECT throughout, so one wrong case does not hide the ones after it; each message carries
// the name of the case.
void check(const Case& c) {
    DropRecord r;
    DropError e;
    // The bytes go in with their length and not as a C string, so a NUL inside the text reaches
    // the parser.
    bool ok = dkit::parse_drop_file(c.format, c.file_name,
                                    reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(),
                                    &r, &e);
    // Searching backwards from position 0 can match at the start alone, which makes this a test
    // for the prefix.
    if (c.expected.rfind("refused: ", 0) == 0) {
        EXPECT_FALSE(ok) << c.what << ": " << fields(r);
        EXPECT_EQ(std::string("refused: ") + e.message, c.expected) << c.what;
        EXPECT_EQ(e.line, c.line) << c.what;
        EXPECT_EQ(fields(r), fields(DropRecord{})) << c.what << ": a refusal leaves the defaults";
    } else {
        EXPECT_TRUE(ok) << c.what << ": " << e.message;
        EXPECT_EQ(fields(r), c.expected) << c.what;
    }
}

// LONG exceeds every text field; FORTY is what remains of it in the 40-character ones.
const std::string LONG(100, 'x');
const std::string FORTY(40, 'x');

// Covers the line-end variants, the defaults for what is left out, the limits on long or large
// values, and the refusals with the line each one names.
TEST(Door32Sys, TableOfFiles) {
    const std::string whole = "telnet handle=5 baud=38400 host=[Wyrm BBS 2.1] user=7 "
                              "name=[Zoe Smith] alias=[Zed] from=[] sec=50 secs=2700 ansi rows=0 "
                              "node=3 board=[] sysop=[] expert=0 attr=7";
    // The local file carries handle 0, but the record is expected to hold -1: a local caller has
    // no descriptor, and 0 would otherwise look like a real one.
    std::vector<std::string> local = door32_lines();
    local[0] = "0";
    local[1] = "0";
    // Large values stop at a limit instead of wrapping: the baud rate at 2147483647, the security
    // level at 32767, and 99999 minutes at 86400 seconds, one day. A missing time gives 3600
    // seconds, a missing node 1 and a missing alias the caller's name. The caller's name has no
    // default, so its absence refuses the file. The case with a NUL passes its length of 7,
    // because the literal would otherwise end at that byte.
    const Case cases[] = {
        {"whole, CR LF", DropFormat::door32_sys, "DOOR32.SYS", lines(door32_lines()), whole},
        {"whole, LF", DropFormat::door32_sys, "DOOR32.SYS", lines(door32_lines(), "\n"), whole},
        {"whole, no line end at the end", DropFormat::door32_sys, "DOOR32.SYS",
         lines(door32_lines()).substr(0, lines(door32_lines()).size() - 2), whole},
        {"Ctrl-Z ends the text", DropFormat::door32_sys, "DOOR32.SYS",
         lines(door32_lines()) + "\x1a\x01\x02garbage", whole},
        {"lines after the last are not read", DropFormat::door32_sys, "DOOR32.SYS",
         lines(door32_lines()) + "extra\r\n\x01\r\n", whole},
        {"local", DropFormat::door32_sys, "DOOR32.SYS", lines(local),
         "local handle=-1 baud=38400 host=[Wyrm BBS 2.1] user=7 name=[Zoe Smith] alias=[Zed] "
         "from=[] sec=50 secs=2700 ansi rows=0 node=3 board=[] sysop=[] expert=0 attr=7"},
        {"short: trailing fields left out take their defaults", DropFormat::door32_sys,
         "DOOR32.SYS", cut(local, 6),
         "local handle=-1 baud=38400 host=[Wyrm BBS 2.1] user=7 name=[Zoe Smith] "
         "alias=[Zoe Smith] from=[] sec=0 secs=3600 ansi rows=0 node=1 board=[] sysop=[] "
         "expert=0 attr=7"},
        {"trailing fields empty take their defaults", DropFormat::door32_sys, "DOOR32.SYS",
         lines({"0", "0", "", "", "", "Zoe Smith", "", "", "", "", ""}),
         "local handle=-1 baud=0 host=[] user=0 name=[Zoe Smith] alias=[Zoe Smith] from=[] "
         "sec=0 secs=3600 ansi rows=0 node=1 board=[] sysop=[] expert=0 attr=7"},
        {"over-long fields are cut", DropFormat::door32_sys, "DOOR32.SYS",
         lines({"0", "0", "99999999999999999999", LONG, "7", LONG, LONG + " y", "99999", "99999",
                "7", "3"}),
         "local handle=-1 baud=2147483647 host=[" + FORTY + "] user=7 name=[" + FORTY +
             "] alias=[" + FORTY +
             "] from=[] sec=32767 secs=86400 ansi rows=0 node=3 board=[] "
             "sysop=[] expert=0 attr=7"},
        {"high PC bytes are text", DropFormat::door32_sys, "DOOR32.SYS",
         replaced(local, 6, "Zo\x89 Smith"),
         "local handle=-1 baud=38400 host=[Wyrm BBS 2.1] user=7 name=[Zo\x89 Smith] alias=[Zed] "
         "from=[] sec=50 secs=2700 ansi rows=0 node=3 board=[] sysop=[] expert=0 attr=7"},
        {"empty", DropFormat::door32_sys, "/bbs/node3/DOOR32.SYS", "",
         "refused: /bbs/node3/DOOR32.SYS is empty", 0},
        {"only a Ctrl-Z", DropFormat::door32_sys, "DOOR32.SYS", "\x1a",
         "refused: DOOR32.SYS is empty", 0},
        {"short: no caller's name", DropFormat::door32_sys, "DOOR32.SYS", cut(local, 5),
         "refused: DOOR32.SYS ends after line 5: line 6 (the caller's name) and the lines after "
         "it are missing",
         6},
        {"the caller's name empty", DropFormat::door32_sys, "DOOR32.SYS", replaced(local, 6, "  "),
         "refused: DOOR32.SYS line 6 (the caller's name) is empty: the door cannot tell who is "
         "calling",
         6},
        {"binary", DropFormat::door32_sys, "DOOR32.SYS", replaced(local, 7, "Ze\x01"),
         "refused: DOOR32.SYS line 7 (the caller's alias) holds the control byte 0x01: not a "
         "drop file",
         7},
        {"a NUL", DropFormat::door32_sys, "DOOR32.SYS", std::string("0\r\n0\0\r\n", 7),
         "refused: DOOR32.SYS line 2 (the connection handle) holds the control byte 0x00: not a "
         "drop file",
         2},
        {"a CR that ends no line", DropFormat::door32_sys, "DOOR32.SYS", "0\r0\r0\r",
         "refused: DOOR32.SYS line 1 (the connection type) holds the control byte 0x0D: not a "
         "drop file",
         1},
        {"type 2 with handle -1", DropFormat::door32_sys, "DOOR32.SYS",
         replaced(door32_lines(), 2, "-1"),
         "refused: DOOR32.SYS line 2 (the connection handle) names no socket for a telnet "
         "connection (type 2): the host did not hand the door its caller's socket",
         2},
        {"type 2 with no handle", DropFormat::door32_sys, "DOOR32.SYS",
         replaced(door32_lines(), 2, ""),
         "refused: DOOR32.SYS line 2 (the connection handle) names no socket for a telnet "
         "connection (type 2): the host did not hand the door its caller's socket",
         2},
        {"an unknown type", DropFormat::door32_sys, "DOOR32.SYS", replaced(local, 1, "5"),
         "refused: DOOR32.SYS line 1 (the connection type) is not 0 (local), 1 (serial) or 2 "
         "(telnet)",
         1},
        {"node 0", DropFormat::door32_sys, "DOOR32.SYS", replaced(local, 11, "0"),
         "refused: DOOR32.SYS line 11 (the node number) is not a node number from 1 to 255", 11},
        {"node 256", DropFormat::door32_sys, "DOOR32.SYS", replaced(local, 11, "256"),
         "refused: DOOR32.SYS line 11 (the node number) is not a node number from 1 to 255", 11},
    };
    for (const Case& c : cases)
        check(c);
}

// DOOR.SYS differs in length between hosts, so the cases cut the file at several points and check
// which fields fall back to a default.
TEST(DoorSys, TableOfFiles) {
    const std::string whole = "serial handle=-1 baud=19200 host=[] user=9 name=[Zoe Smith] "
                              "alias=[Zed] from=[Fenmarsh] sec=60 secs=1234 ansi rows=30 node=4 "
                              "board=[] sysop=[Ada Sysop] expert=1 attr=14";
    std::vector<std::string> old31 = door_sys_lines();
    old31.resize(31);
    std::vector<std::string> no_seconds = door_sys_lines();
    no_seconds[17] = "";
    const Case cases[] = {
        {"whole, CR LF", DropFormat::door_sys, "DOOR.SYS", lines(door_sys_lines()), whole},
        {"whole, LF", DropFormat::door_sys, "DOOR.SYS", lines(door_sys_lines(), "\n"), whole},
        {"an older host's 31 lines", DropFormat::door_sys, "DOOR.SYS", lines(old31),
         "serial handle=-1 baud=19200 host=[] user=9 name=[Zoe Smith] alias=[Zoe Smith] "
         "from=[Fenmarsh] sec=60 secs=1234 ansi rows=30 node=4 board=[] sysop=[] expert=1 "
         "attr=7"},
        {"short: up to the caller's name", DropFormat::door_sys, "DOOR.SYS",
         cut(door_sys_lines(), 10),
         "serial handle=-1 baud=19200 host=[] user=0 name=[Zoe Smith] alias=[Zoe Smith] from=[] "
         "sec=0 secs=3600 ansi rows=0 node=4 board=[] sysop=[] expert=0 attr=7"},
        {"minutes when the seconds are missing", DropFormat::door_sys, "DOOR.SYS",
         lines(no_seconds),
         "serial handle=-1 baud=19200 host=[] user=9 name=[Zoe Smith] alias=[Zed] "
         "from=[Fenmarsh] sec=60 secs=1200 ansi rows=30 node=4 board=[] sysop=[Ada Sysop] "
         "expert=1 attr=14"},
        {"COM0: is local, NG plain", DropFormat::door_sys, "door.sys",
         replaced(replaced_lines(door_sys_lines(), 1, "COM0:"), 20, "NG"),
         "local handle=-1 baud=19200 host=[] user=9 name=[Zoe Smith] alias=[Zed] "
         "from=[Fenmarsh] sec=60 secs=1234 ascii rows=30 node=4 board=[] sysop=[Ada Sysop] "
         "expert=1 attr=14"},
        {"7E: a 7-bit caller", DropFormat::door_sys, "DOOR.SYS",
         replaced(door_sys_lines(), 20, "7e"),
         "serial handle=-1 baud=19200 host=[] user=9 name=[Zoe Smith] alias=[Zed] "
         "from=[Fenmarsh] sec=60 secs=1234 ascii/7bit rows=30 node=4 board=[] "
         "sysop=[Ada Sysop] expert=1 attr=14"},
        {"over-long fields are cut, rows out of range ignored", DropFormat::door_sys, "DOOR.SYS",
         replaced(replaced_lines(door_sys_lines(), 10, LONG), 21, "200"),
         "serial handle=-1 baud=19200 host=[] user=9 name=[" + FORTY +
             "] alias=[Zed] from=[Fenmarsh] sec=60 secs=1234 ansi rows=0 node=4 board=[] "
             "sysop=[Ada Sysop] expert=1 attr=14"},
        {"empty", DropFormat::door_sys, "DOOR.SYS", "", "refused: DOOR.SYS is empty", 0},
        {"short", DropFormat::door_sys, "DOOR.SYS", cut(door_sys_lines(), 9),
         "refused: DOOR.SYS ends after line 9: line 10 (the caller's name) and the lines after "
         "it are missing",
         10},
        {"binary", DropFormat::door_sys, "DOOR.SYS", replaced(door_sys_lines(), 36, "Z\x1b[2J"),
         "refused: DOOR.SYS line 36 (the caller's alias) holds the control byte 0x1B: not a drop "
         "file",
         36},
        {"a binary password is not shown", DropFormat::door_sys, "DOOR.SYS",
         replaced(door_sys_lines(), 14, "SEC\x02"),
         "refused: DOOR.SYS line 14 (the password) holds a control byte: not a drop file", 14},
        {"a node out of range", DropFormat::door_sys, "DOOR.SYS",
         replaced(door_sys_lines(), 4, "x"),
         "refused: DOOR.SYS line 4 (the node number) is not a node number from 1 to 255", 4},
    };
    for (const Case& c : cases)
        check(c);
}

// The format has no line for an alias, a user number or screen rows, so the alias repeats the name
// and the numbers stay 0.
TEST(DorInfo, TableOfFiles) {
    // The baud rate is the number at the start of "2400 BAUD,N,8,1", and the 30 minutes become
    // 1800 seconds.
    const std::string whole = "serial handle=-1 baud=2400 host=[] user=0 name=[ZOE SMITH] "
                              "alias=[ZOE SMITH] from=[Fenmarsh] sec=40 secs=1800 ansi rows=0 "
                              "node=1 board=[Fen Board] sysop=[ADA SYSOP] expert=0 attr=7";
    std::vector<std::string> local = dorinfo_lines();
    // COM0 makes the caller local, and the rate of 0 goes with it.
    local[3] = "COM0";
    local[4] = "0 BAUD,N,8,1";
    const Case cases[] = {
        {"whole, CR LF", DropFormat::dorinfo, "DORINFO1.DEF", lines(dorinfo_lines()), whole},
        {"whole, LF", DropFormat::dorinfo, "DORINFO1.DEF", lines(dorinfo_lines(), "\n"), whole},
        {"DORINFO7.DEF is node 7, local", DropFormat::dorinfo, "/bbs/node7/dorinfo7.def",
         lines(local),
         "local handle=-1 baud=0 host=[] user=0 name=[ZOE SMITH] alias=[ZOE SMITH] "
         "from=[Fenmarsh] sec=40 secs=1800 ansi rows=0 node=7 board=[Fen Board] "
         "sysop=[ADA SYSOP] expert=0 attr=7"},
        {"graphics 2 is ANSI on older hosts, 0 plain", DropFormat::dorinfo, "DORINFO1.DEF",
         replaced(dorinfo_lines(), 10, "0"),
         "serial handle=-1 baud=2400 host=[] user=0 name=[ZOE SMITH] alias=[ZOE SMITH] "
         "from=[Fenmarsh] sec=40 secs=1800 ascii rows=0 node=1 board=[Fen Board] "
         "sysop=[ADA SYSOP] expert=0 attr=7"},
        {"graphics 2", DropFormat::dorinfo, "DORINFO1.DEF", replaced(dorinfo_lines(), 10, "2"),
         whole},
        {"short: no last name", DropFormat::dorinfo, "DORINFO1.DEF", cut(dorinfo_lines(), 7),
         "serial handle=-1 baud=2400 host=[] user=0 name=[ZOE] alias=[ZOE] from=[] sec=0 "
         "secs=3600 ansi rows=0 node=1 board=[Fen Board] sysop=[ADA SYSOP] expert=0 attr=7"},
        {"over-long names are cut, first and last together", DropFormat::dorinfo, "DORINFO1.DEF",
         replaced(replaced_lines(dorinfo_lines(), 7, std::string(30, 'a')), 8,
                  std::string(30, 'b')),
         "serial handle=-1 baud=2400 host=[] user=0 name=[" + std::string(30, 'a') + " " +
             std::string(9, 'b') + "] alias=[" + std::string(30, 'a') + " " + std::string(9, 'b') +
             "] from=[Fenmarsh] sec=40 secs=1800 ansi rows=0 node=1 board=[Fen Board] "
             "sysop=[ADA SYSOP] expert=0 attr=7"},
        {"empty", DropFormat::dorinfo, "DORINFO1.DEF", "", "refused: DORINFO1.DEF is empty", 0},
        {"short", DropFormat::dorinfo, "DORINFO1.DEF", cut(dorinfo_lines(), 6),
         "refused: DORINFO1.DEF ends after line 6: line 7 (the caller's name) and the lines "
         "after it are missing",
         7},
        {"no caller's name", DropFormat::dorinfo, "DORINFO1.DEF",
         replaced(replaced_lines(dorinfo_lines(), 7, ""), 8, ""),
         "refused: DORINFO1.DEF line 7 (the caller's name) is empty: the door cannot tell who "
         "is calling",
         7},
        {"binary", DropFormat::dorinfo, "DORINFO1.DEF", replaced(dorinfo_lines(), 1, "\x7f"),
         "refused: DORINFO1.DEF line 1 (the board's name) holds the control byte 0x7F: not a "
         "drop file",
         1},
    };
    for (const Case& c : cases)
        check(c);
}

TEST(DropFormats, APasswordIsNeverKept) {
    std::string text = lines(door_sys_lines());
    DropRecord r;
    DropError e;
    // A refused file would leave the defaults and pass the searches below without proving
    // anything, so the parse has to succeed first.
    ASSERT_TRUE(dkit::parse_drop_file(DropFormat::door_sys, "DOOR.SYS",
                                      reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                      &r, &e));
    // Searches the raw bytes of the record, which also finds a copy behind the end of a shorter
    // string, where fields() would not show it.
    EXPECT_EQ(memmem(&r, sizeof r, "SECRET1", 7), nullptr);
    // The shorter text also catches a copy that lost its last character.
    EXPECT_EQ(memmem(&r, sizeof r, "SECRET", 6), nullptr);
}

TEST(DropFormats, ALargerFileIsNoDropFile) {
    std::string text = lines(door32_lines()) + std::string(dkit::DROP_FILE_MAX, 'x');
    DropRecord r;
    DropError e;
    EXPECT_FALSE(dkit::parse_drop_file(DropFormat::door32_sys, "DOOR32.SYS",
                                       reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                       &r, &e));
    EXPECT_NE(strstr(e.message, "more than any drop file"), nullptr) << e.message;
}

// Paths with either kind of slash are accepted, and the last part has to match in full. The number
// in DORINFOn.DEF must be from 1 to 255 without a leading zero, so 256, 0 and 01 are all unknown
// names.
TEST(DropFormats, NamesWithoutRegardToCase) {
    struct {
        const char* name;
        bool known;
        DropFormat format;
        // Expected in every row: 0 when the name carries no number, and also when it is not known.
        uint16_t node;
    } cases[] = {
        {"DOOR32.SYS", true, DropFormat::door32_sys, 0},
        {"/bbs/node1/door32.sys", true, DropFormat::door32_sys, 0},
        {"C:\\BBS\\Door.Sys", true, DropFormat::door_sys, 0},
        {"DORINFO1.DEF", true, DropFormat::dorinfo, 1},
        {"dorinfo12.def", true, DropFormat::dorinfo, 12},
        {"DORINFO255.DEF", true, DropFormat::dorinfo, 255},
        {"DORINFO256.DEF", false, DropFormat::dorinfo, 0},
        {"DORINFO0.DEF", false, DropFormat::dorinfo, 0},
        {"DORINFO01.DEF", false, DropFormat::dorinfo, 0},
        {"DORINFO.DEF", false, DropFormat::dorinfo, 0},
        {"DORINFOX.DEF", false, DropFormat::dorinfo, 0},
        {"XTRN.DAT", false, DropFormat::dorinfo, 0},
        {"DOOR32.SYS.bak", false, DropFormat::dorinfo, 0},
    };
    for (const auto& c : cases) {
        DropFormat f = DropFormat::door32_sys;
        // Starts at a value no row expects, so a call that left the node untouched would fail the
        // comparison below.
        uint16_t node = 99;
        EXPECT_EQ(dkit::drop_format_of_name(c.name, &f, &node), c.known) << c.name;
        // For an unknown name the format in the table is a filler and is not compared.
        if (c.known) {
            EXPECT_EQ(f, c.format) << c.name;
        }
        EXPECT_EQ(node, c.node) << c.name;
    }
}

// The files are added from the least preferred to the most preferred and none is removed. Each
// search therefore has to pass over the older ones: DORINFO1.DEF, then DORINFO3.DEF, DOOR.SYS and
// DOOR32.SYS.
TEST(DropFind, ExplicitPathFirstThenTheNodeDirectoryInOrder) {
    TempDir dir;
    std::string node = dir / "node3";
    make_dirs(node);
    dkit::DropFound found;
    DropError e;

    EXPECT_FALSE(dkit::find_drop_file(nullptr, node.c_str(), 3, &found, &e));
    EXPECT_EQ(std::string(e.message),
              "no drop file (DOOR32.SYS, DOOR.SYS, DORINFO3.DEF or DORINFO1.DEF) in " + node);

    // Node 3 accepts DORINFO1.DEF when its own numbered file is not there.
    write_file(node + "/dorinfo1.def", lines(dorinfo_lines()));
    ASSERT_TRUE(dkit::find_drop_file(nullptr, node.c_str(), 3, &found, &e)) << e.message;
    EXPECT_EQ(std::string(found.path), node + "/dorinfo1.def");
    EXPECT_EQ(found.format, DropFormat::dorinfo);

    write_file(node + "/DorInfo3.Def", lines(dorinfo_lines()));
    // The slash at the end of the directory must not be doubled in the path that comes back.
    ASSERT_TRUE(dkit::find_drop_file(nullptr, (node + "/").c_str(), 3, &found, &e));
    // The path carries the spelling found on disk, which matters where the file system tells upper
    // and lower case apart.
    EXPECT_EQ(std::string(found.path), node + "/DorInfo3.Def");
    DropRecord r;
    ASSERT_TRUE(dkit::read_drop_record(found, &r, &e)) << e.message;
    // The 3 is taken from the file name, as the text of the file names no node.
    EXPECT_EQ(r.node, 3);

    write_file(node + "/door.sys", lines(door_sys_lines()));
    ASSERT_TRUE(dkit::find_drop_file("", node.c_str(), 3, &found, &e));
    EXPECT_EQ(found.format, DropFormat::door_sys);

    write_file(node + "/Door32.sys", lines(door32_lines()));
    ASSERT_TRUE(dkit::find_drop_file(nullptr, node.c_str(), 3, &found, &e));
    EXPECT_EQ(std::string(found.path), node + "/Door32.sys");
    EXPECT_EQ(found.format, DropFormat::door32_sys);

    // The explicit path wins, and is the only one looked at.
    std::string other = dir / "elsewhere";
    make_dirs(other);
    write_file(other + "/DOOR.SYS", lines(door_sys_lines()));
    // The given path is matched without regard to case as well, and the result again has the
    // spelling on disk.
    ASSERT_TRUE(dkit::find_drop_file((other + "/door.SYS").c_str(), node.c_str(), 3, &found, &e));
    EXPECT_EQ(std::string(found.path), other + "/DOOR.SYS");
    // The node directory does hold a DOOR32.SYS at this point, so the failure shows that a given
    // path is not replaced by a search.
    EXPECT_FALSE(
        dkit::find_drop_file((other + "/DOOR32.SYS").c_str(), node.c_str(), 3, &found, &e));
    EXPECT_EQ(std::string(e.message),
              other + "/DOOR32.SYS, the drop file the door was given, is not there");
    // This file does not exist either, but the message is about its name, so the name is judged
    // before the file is looked for.
    EXPECT_FALSE(
        dkit::find_drop_file((other + "/CALLER.TXT").c_str(), node.c_str(), 3, &found, &e));
    EXPECT_NE(strstr(e.message, "is not named as a drop file"), nullptr) << e.message;
}

TEST(DropFind, AFileThatIsNotTextIsRefusedNamingItsPath) {
    TempDir dir;
    // The literal is split because E is a hexadecimal digit and would be taken into the \x7f
    // escape. The length of 10 keeps the NUL bytes at the end.
    write_file(dir / "DOOR32.SYS", std::string("\x7f"
                                               "ELF\x02\x01\x01\0\0\0",
                                               10));
    dkit::DropFound found;
    DropError e;
    // The search goes by name alone and accepts the file; its content is first judged when the
    // record is read.
    ASSERT_TRUE(dkit::find_drop_file(nullptr, dir.path.c_str(), 1, &found, &e));
    DropRecord r;
    EXPECT_FALSE(dkit::read_drop_record(found, &r, &e));
    EXPECT_EQ(std::string(e.message),
              dir / "DOOR32.SYS" + std::string(" line 1 (the connection type) holds the "
                                               "control byte 0x7F: not a drop file"));
    EXPECT_EQ(e.line, 1);
}

// The socket a telnet DOOR32.SYS names: every kind of descriptor a host may write by mistake.
TEST(DropFind, TheHandleMustBeAConnectedSocket) {
    DropRecord r;
    r.connection = DropConnection::telnet;
    DropError e;

    int pair[2];
    // A connected pair takes the place of the caller's connection. It is a local stream socket and
    // not a TCP one, so the check may not insist on an internet address.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    r.handle = pair[0];
    EXPECT_TRUE(dkit::check_drop_connection(r, "DOOR32.SYS", &e)) << e.message;

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int datagram = socket(AF_INET, SOCK_DGRAM, 0);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, which lets the system choose a free one, so the test does not collide with
    // a port in use.
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A listening socket is a stream socket too, but it has no peer. It stands for a host that
    // passed on its own listener instead of the accepted connection.
    ASSERT_EQ(listen(listener, 1), 0);
    // Gives a descriptor number that was valid a moment ago and is now free. It has to come after
    // the other descriptors are opened, since a later open could be given the same number and make
    // it valid again.
    int closed = dup(pipe_fds[0]);
    close(closed);
    // One row for each way a handle can be wrong, with the words the message must use for it.
    struct {
        int fd;
        const char* what;
    } wrong[] = {{-1, "not an open descriptor"},
                 {closed, "not an open descriptor"},
                 {pipe_fds[0], "not a socket"},
                 {datagram, "not a stream socket"},
                 {listener, "a socket with no caller connected"}};
    for (const auto& w : wrong) {
        r.handle = w.fd;
        EXPECT_FALSE(dkit::check_drop_connection(r, "/bbs/node2/DOOR32.SYS", &e)) << w.what;
        // The whole message is compared, so it must contain the path, the descriptor number and
        // the reason.
        EXPECT_EQ(std::string(e.message),
                  "/bbs/node2/DOOR32.SYS line 2 (the connection handle) names descriptor " +
                      std::to_string(w.fd) + ", which is " + w.what +
                      ": the host did not hand the door its caller's socket");
        EXPECT_EQ(e.line, 2);
    }
    // Another connection names no socket, whatever its handle.
    r.connection = DropConnection::local;
    r.handle = pipe_fds[0];
    EXPECT_TRUE(dkit::check_drop_connection(r, "DOOR32.SYS", &e));
    // The descriptor in closed is left out because it is closed already; closing its number again
    // could hit one opened since.
    for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1], datagram, listener})
        close(fd);
}

} // namespace
