// A door started by another host: dkit::start finds and reads DOOR32.SYS, DOOR.SYS or
// DORINFO1.DEF, or the file the door or its environment names, and fills the door's context; a
// file it cannot take ends the door as a failed start-up does, with a message naming the file and
// the line. Seen as a host sees it: the context the door was given, what reached the caller's
// line, the exit code, the sysop's log.
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "pty.h"
#include "support.h"

namespace {

struct Started {
    int code = -1;
    std::string line;                       // what the door wrote to the caller's line
    std::map<std::string, std::string> ctx; // the context it was given; empty if it ended first
    std::string log;                        // DKIT.LOG in its working directory
};

// Runs the context door on pipes in dir (its working directory and, unless env says otherwise,
// its node directory).
Started start_door(const std::string& dir, std::vector<std::string> args,
                   std::vector<std::string> env = {}) {
    PtyOptions o;
    o.program = DKIT_CONTEXT_DOOR;
    o.args = args;
    o.env = {"SBBSNODE=" + dir + "/", "CONTEXT_OUT=" + dir + "/context.out"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.cwd = dir;
    o.use_pty = false;
    Started s;
    PtyProcess p;
    if (!p.start(o)) return s;
    // Its input stays open: an end of input is a caller who has gone.
    if (!p.wait_exit(10000)) return s;
    s.code = p.exit_code();
    s.line = p.out;
    std::string text = read_file(dir + "/context.out");
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string l = text.substr(at, end - at);
        size_t eq = l.find('=');
        if (eq != std::string::npos) s.ctx[l.substr(0, eq)] = l.substr(eq + 1);
    }
    s.log = read_file(dir + "/DKIT.LOG");
    return s;
}

std::string dos_lines(const std::vector<std::string>& lines, const char* end = "\r\n") {
    std::string text;
    for (const std::string& l : lines)
        text += l + end;
    return text;
}

// DOOR.SYS of 52 lines with the given lines set (1-based).
std::string door_sys(const std::map<int, std::string>& set, const char* end) {
    std::vector<std::string> lines(52, "");
    for (const auto& [n, v] : set)
        lines[static_cast<size_t>(n - 1)] = v;
    return dos_lines(lines, end);
}

TEST(OtherHostsStart, EachFormatFillsTheContext) {
    struct Case {
        const char* name;
        const char* file; // written in the node directory
        std::string text;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"DOOR32.SYS type 0",
         "DOOR32.SYS",
         dos_lines(
             {"0", "0", "0", "TestHost 1.0", "7", "Zed Example", "Zed", "50", "30", "1", "3"}),
         {{"user_name", "Zed Example"},
          {"user_alias", "Zed"},
          {"current_user", "7"},
          {"user_access", "50"},
          {"node_number", "3"},
          {"node_total", "3"},
          {"time_allowed", "1800"},
          {"screen_rows", "24"},
          {"system_name", "TestHost 1.0"},
          {"operator_name", "Sysop"},
          {"line_kind", "0"},
          {"drop_format", "2"},
          {"node_file", "-1"},
          {"utf8", "0"}}},
        {"DOOR.SYS, LF line ends, lower-case name",
         "door.sys",
         door_sys({{1, "COM1:"},
                   {2, "38400"},
                   {4, "2"},
                   {10, "Ann Other"},
                   {14, "hunter2"},
                   {15, "30"},
                   {18, "1200"},
                   {19, "20"},
                   {20, "GR"},
                   {21, "30"},
                   {26, "12"},
                   {35, "Ada Sysop"},
                   {36, "Annie"}},
                  "\n"),
         {{"user_name", "Ann Other"},
          {"user_alias", "Annie"},
          {"current_user", "12"},
          {"user_access", "30"},
          {"node_number", "2"},
          {"screen_rows", "30"},
          {"time_allowed", "1200"},
          {"operator_name", "Ada Sysop"},
          {"user_term", "3"},
          {"line_kind", "0"},
          {"drop_format", "4"}}},
        {"DORINFO1.DEF, plain",
         "DORINFO1.DEF",
         dos_lines({"Fen Board", "Ada", "Sysop", "COM1", "2400 BAUD,N,8,1", "0", "Cal", "Caller",
                    "Here", "0", "25", "45", "0"}),
         {{"user_name", "Cal Caller"},
          {"user_alias", "Cal Caller"},
          {"current_user", "0"},
          {"user_access", "25"},
          {"time_allowed", "2700"},
          {"system_name", "Fen Board"},
          {"operator_name", "Ada Sysop"},
          {"user_term", "0"},
          {"screen_rows", "24"},
          {"drop_format", "8"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/" + c.file, c.text);
        Started s = start_door(dir.path, {});
        ASSERT_EQ(s.code, 0) << printable(s.line) << s.log;
        for (const auto& [field, value] : c.want)
            EXPECT_EQ(s.ctx[field], value) << field;
        // The password DOOR.SYS carries is shown and logged nowhere.
        EXPECT_EQ(s.line.find("hunter2"), std::string::npos);
        EXPECT_EQ(s.log.find("hunter2"), std::string::npos);
    }
}

// A path the door gives, or the environment's, is read wherever it is and whatever it is called,
// before XTRN.DAT; with no node directory the file's own directory is the node's.
TEST(OtherHostsStart, AnExplicitPathComesFirst) {
    TempDir dir;
    make_dirs(dir.path + "/elsewhere");
    std::string named = dir.path + "/elsewhere/Door32.Sys";
    write_file(named,
               dos_lines({"0", "0", "0", "Host", "4", "Pat Named", "Pat", "20", "10", "1", "5"}));
    write_file(dir.path + "/XTRN.DAT", "not read\r\n");
    for (const auto& [args, env] :
         std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
             {{"--drop", named}, {}}, {{}, {"DKIT_DROP_FILE=" + named}}}) {
        Started s = start_door(dir.path, args, env);
        ASSERT_EQ(s.code, 0) << printable(s.line) << s.log;
        EXPECT_EQ(s.ctx["user_name"], "Pat Named");
        EXPECT_EQ(s.ctx["node_number"], "5");
        EXPECT_EQ(s.ctx["drop_format"], "2");
    }
    Started s = start_door(dir.path, {"--drop", named}, {"SBBSNODE"});
    ASSERT_EQ(s.code, 0) << printable(s.line);
    EXPECT_EQ(s.ctx["user_name"], "Pat Named");
    // A name that is no drop file's is refused, as is a format the door does not take.
    write_file(dir.path + "/elsewhere/caller.drop", read_file(named));
    s = start_door(dir.path, {"--drop", dir.path + "/elsewhere/caller.drop"});
    EXPECT_EQ(s.code, 1);
    EXPECT_NE(s.line.find("caller.drop is not named as a drop file"), std::string::npos)
        << printable(s.line);
    s = start_door(dir.path, {"--drop", named, "--formats", "4"});
    EXPECT_EQ(s.code, 1);
    EXPECT_NE(s.line.find("Door32.Sys: the door does not take this kind of drop file"),
              std::string::npos)
        << printable(s.line);
}

TEST(OtherHostsStart, AFileItCannotTakeEndsTheStart) {
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        const char* message;
    } cases[] = {
        {"short DOOR32.SYS", "DOOR32.SYS", dos_lines({"0", "0", "0", "Host"}),
         "DOOR32.SYS ends after line 4: line 5"},
        {"short DORINFO1.DEF", "DORINFO1.DEF", dos_lines({"Board", "Ada", "Sysop"}),
         "DORINFO1.DEF ends after line 3: line 4"},
        {"empty DOOR.SYS", "DOOR.SYS", "", "DOOR.SYS is empty"},
        {"type 2 with handle -1", "DOOR32.SYS",
         dos_lines({"2", "-1", "0", "Host", "1", "Sam Socket", "Sam", "10", "10", "1", "1"}),
         "DOOR32.SYS line 2"},
        // Descriptor 0 is the door's standard input, a pipe here.
        {"type 2 naming a pipe", "DOOR32.SYS",
         dos_lines({"2", "0", "0", "Host", "1", "Sam Socket", "Sam", "10", "10", "1", "1"}),
         "names descriptor 0, which is"},
        {"binary bytes", "DOOR32.SYS", std::string("0\r\n0\r\n\x01\x02\x03\r\n", 9),
         "line 3 (the baud rate) holds the control byte 0x01"},
        // No time at all would end the door at its first prompt with "Time's up.".
        {"no minutes left", "DOOR32.SYS",
         dos_lines({"0", "0", "0", "Host", "1", "Pat Local", "Pat", "10", "0", "1", "1"}),
         "DOOR32.SYS line 9 (the minutes left) is 0: the caller has no time left in the door"},
        {"no seconds left", "DOOR.SYS",
         door_sys({{1, "COM0:"}, {10, "Pat Local"}, {18, "0"}}, "\r\n"),
         "DOOR.SYS line 18 (the seconds left) is 0: the caller has no time left in the door"},
        {"negative minutes", "DORINFO1.DEF",
         dos_lines({"Board", "Ada", "Sysop", "COM0", "0 BAUD", "0", "Pat", "Local", "Here", "1",
                    "10", "-5", "0"}),
         "DORINFO1.DEF line 12 (the minutes left) is -5: the caller has no time left in the door"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path + "/" + c.file, c.text);
        Started s = start_door(dir.path, {});
        EXPECT_EQ(s.code, 1);
        EXPECT_TRUE(s.ctx.empty()); // it never got to the door's work
        EXPECT_NE(s.line.find(c.message), std::string::npos) << printable(s.line);
        EXPECT_NE(s.line.find(dir.path), std::string::npos) << printable(s.line); // the file
        EXPECT_EQ(s.line.find("\r\r"), std::string::npos) << printable(s.line);
        EXPECT_NE(s.log.find("start-up failed: "), std::string::npos) << s.log;
        EXPECT_NE(s.log.find(c.message), std::string::npos) << s.log;
    }
}

const std::string LOCAL_DOOR32 =
    dos_lines({"0", "0", "0", "Host", "4", "Pat Local", "Pat", "20", "10", "1", "2"});

// Something other than a regular file under a drop file's name is named as what it is, whether
// the door found it in the node directory or was given its path; it is never read, nor reported
// as a missing XTRN.DAT.
TEST(OtherHostsStart, ADropFileThatIsNoRegularFileIsNamedAsSuch) {
    for (const char* kind : {"a FIFO", "a directory", "a device"}) {
        for (bool given : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (given ? ", given" : ", found"));
            TempDir dir;
            std::string path = dir.path + "/DOOR32.SYS";
            std::string k = kind;
            int made = k == "a FIFO"        ? mkfifo(path.c_str(), 0666)
                       : k == "a directory" ? mkdir(path.c_str(), 0777)
                                            : symlink("/dev/null", path.c_str());
            ASSERT_EQ(made, 0);
            Started s = start_door(dir.path, given ? std::vector<std::string>{"--drop", path}
                                                   : std::vector<std::string>{});
            EXPECT_EQ(s.code, 1);
            std::string words = given ? path + ", the drop file the door was given, is " + k +
                                            ", not a regular file"
                                      : path + " is " + k + ", not a regular file";
            EXPECT_NE(s.line.find(words), std::string::npos) << printable(s.line);
            EXPECT_EQ(s.line.find("XTRN.DAT"), std::string::npos) << printable(s.line);
            EXPECT_NE(s.log.find("start-up failed: "), std::string::npos) << s.log;
            EXPECT_NE(s.log.find(words), std::string::npos) << s.log;
        }
    }
}

// A door may leave a text setting null or empty: it takes its default (DKIT.LOG, SBBSNODE,
// DKIT_, dkit), and the door starts as with the default.
TEST(OtherHostsStart, SettingsLeftNullOrEmptyTakeTheirDefaults) {
    for (const char* how : {"--null", "--empty"}) {
        for (const char* field : {"program_name", "node_variable", "environment_prefix"}) {
            SCOPED_TRACE(std::string(how) + " " + field);
            TempDir dir;
            write_file(dir.path + "/DOOR32.SYS", LOCAL_DOOR32);
            make_dirs(dir.path + "/elsewhere");
            std::string named = dir.path + "/elsewhere/DOOR32.SYS";
            write_file(named, dos_lines({"0", "0", "0", "Host", "5", "Pat Named", "Pat", "20", "10",
                                         "1", "3"}));
            Started s = start_door(dir.path, {how, field}, {"DKIT_DROP_FILE=" + named});
            ASSERT_EQ(s.code, 0) << printable(s.line) << s.log;
            EXPECT_EQ(s.ctx["user_name"], "Pat Named"); // DKIT_ was read, SBBSNODE too
        }
        // The sysop's log: DKIT.LOG in the working directory.
        SCOPED_TRACE(std::string(how) + " log_file");
        TempDir dir;
        write_file(dir.path + "/DOOR32.SYS", dos_lines({"0", "0", "0", "Host"}));
        Started s = start_door(dir.path, {how, "log_file"});
        EXPECT_EQ(s.code, 1) << printable(s.line);
        EXPECT_NE(s.log.find("start-up failed: "), std::string::npos) << s.log;
    }
}

// choose_key and printfile take texts they do not change: string literals will do.
TEST(OtherHostsStart, ChooseKeyAndPrintfileTakeStringLiterals) {
    TempDir dir;
    write_file(dir.path + "/DOOR32.SYS", LOCAL_DOOR32);
    write_file(dir.path + "/hello.txt", "Hello from a file\r\n");
    Started s = start_door(dir.path, {"--literals"});
    ASSERT_EQ(s.code, 0) << printable(s.line) << s.log;
    EXPECT_EQ(s.ctx["chosen"], "M");
    EXPECT_NE(s.line.find("Hello from a file"), std::string::npos) << printable(s.line);
}

} // namespace
