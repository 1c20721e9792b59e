// The host's reference is complete where a test can tell: every file the door opens or creates
// in a transfer, a withdrawal and a node message (seen with strace) is named in
// docs/host-interface.md and in the FILES section of fenwold(1), and every file of the
// reference's table is in FILES too.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "pty.h"
#include "support.h"

namespace {

// Files the door opens that the host never sees (the system's time zone and the like).
bool system_file(const std::string& path) {
    for (const char* dir : {"/etc/", "/dev/", "/proc/", "/sys/", "/usr/", "/lib"})
        if (path.rfind(dir, 0) == 0) return true;
    return false;
}

// A documented name as a pattern: a run of two or more lower-case n stands for that many digits
// (decimal or upper-case hexadecimal), ? for any one character. Only the last component counts.
std::regex name_pattern(std::string name) {
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::string re;
    for (size_t i = 0; i < name.size();) {
        size_t run = 0;
        while (i + run < name.size() && name[i + run] == 'n')
            run++;
        if (run >= 2) {
            re += "[0-9A-F]{" + std::to_string(run) + "}";
            i += run;
            continue;
        }
        char c = name[i++];
        if (c == '?')
            re += '.';
        else if (std::isalnum(static_cast<unsigned char>(c)))
            re += c;
        else
            re += std::string("\\") + c;
    }
    return std::regex(re);
}

// Words that look like file names (a dot and an upper-case letter): in the Markdown's code
// spans, or in a manual page's FILES section.
std::vector<std::string> file_words(const std::string& text) {
    std::vector<std::string> words;
    static const std::regex word(R"([A-Za-z0-9_?/\\]*[A-Z][A-Za-z0-9_?/\\]*\.[A-Za-z0-9_?]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word);
         it != std::sregex_iterator(); ++it)
        words.push_back(it->str());
    return words;
}

std::string code_spans(const std::string& markdown) {
    std::string spans;
    static const std::regex span("`([^`\n]+)`");
    for (auto it = std::sregex_iterator(markdown.begin(), markdown.end(), span);
         it != std::sregex_iterator(); ++it)
        spans += (*it)[1].str() + "\n";
    return spans;
}

std::string man_files_section(const std::string& man) {
    size_t start = man.find(".SH FILES");
    size_t end = man.find("\n.SH ", start + 1);
    if (start == std::string::npos) return "";
    std::string section = man.substr(start, end == std::string::npos ? end : end - start);
    // Font changes and escapes out, so that the names stand alone.
    section = std::regex_replace(section, std::regex(R"(\\f[BIRP])"), "");
    section = std::regex_replace(section, std::regex(R"(\\-)"), "-");
    return section;
}

std::string last_component(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file name, or a documented pattern written the same way.
bool matches_any(const std::string& name, const std::vector<std::string>& documented) {
    for (const std::string& d : documented)
        if (last_component(d) == last_component(name) ||
            std::regex_match(last_component(name), name_pattern(d)))
            return true;
    return false;
}

// The paths the door opened (not directories) or created by rename or link, from strace -f.
std::set<std::string> opened_files(const std::string& trace) {
    std::set<std::string> files;
    std::istringstream in(trace);
    std::string line;
    static const std::regex open_call(
        R"re((open|openat|openat2|creat)\((?:AT_FDCWD, )?"([^"]+)", ([^)]*)\) = \d+)re");
    static const std::regex move_call(
        R"re((rename|renameat|renameat2|link|linkat)\((?:AT_FDCWD, )?"[^"]+", (?:AT_FDCWD, )?"([^"]+)"[^)]*\) = 0)re");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, open_call)) {
            if (m[3].str().find("O_DIRECTORY") == std::string::npos) files.insert(m[2]);
        } else if (std::regex_search(line, m, move_call)) {
            files.insert(m[2]);
        }
    }
    return files;
}

struct TracedBoard {
    FixtureBoard board;
    FixtureCaller caller;
    TempDir traces;
    int runs = 0;
    std::string all_traces;

    TracedBoard() {
        board.set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}});
        NodeRecord bob{};
        bob.status = STATUS_IN_USE;
        bob.node_user = 2;
        board.set_node(2, bob);
        caller.term = 'N';
    }
    // One call of the door under strace, keys typed and input closed; then the host's part:
    // MODUSER.DAT applied and removed.
    void call(const std::string& name, int user, std::vector<std::string> args,
              const std::string& keys) {
        caller.user_name = name;
        caller.user_number = user;
        board.write_drop_file(caller);
        std::string trace = traces / ("trace" + std::to_string(++runs));
        PtyOptions o = door_options(board, 1);
        o.program = "strace";
        o.args = {
            "-f",        "-qq",
            "-o",        trace,
            "-e",        "trace=open,openat,openat2,creat,rename,renameat,renameat2,link,linkat",
            FENWOLD_DOOR};
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.use_pty = false;
        // LeakSanitizer cannot work under a tracer; the sanitizer builds run the rest.
        o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        p.send(keys);
        p.close_input();
        ASSERT_TRUE(p.wait_exit(20000)) << printable(p.out);
        EXPECT_EQ(p.exit_code(), 0) << printable(p.out);
        all_traces += read_file(trace);
        unlink((board.node_dir(1) + "MODUSER.DAT").c_str());
    }
};

} // namespace

TEST(HostInterfaceDoc, NamesEveryFileTheDoorOpensOrCreates) {
    if (shell_output("command -v strace").empty()) GTEST_SKIP() << "strace is not installed";
    std::string doc = read_file(std::string(FENWOLD_SOURCE_DIR) + "/docs/host-interface.md");
    std::string man = read_file(std::string(FENWOLD_SOURCE_DIR) + "/man/fenwold.1");
    ASSERT_FALSE(doc.empty());
    std::vector<std::string> in_doc = file_words(code_spans(doc));
    std::vector<std::string> in_man = file_words(man_files_section(man));
    ASSERT_FALSE(in_man.empty()) << "no FILES section in fenwold(1)";

    TracedBoard t;
    t.call("Alice Smith", 1, {"1", "60"}, "DBob Jones\r250\rY ");
    t.call("Bob Jones", 2, {"2", "60", "withdraw"}, " ");
    t.call("Alice Smith", 1, {"1", "60"},
           "\x10"
           "2Lunch at noon?\rQ");
    ASSERT_NE(read_file(t.board.node_mailbox(2)).find("Lunch at noon?"), std::string::npos)
        << "the node message was not sent";
    ASSERT_NE(read_file(t.board.user_mailbox(2)).find("transfered you 250"), std::string::npos)
        << "the transfer did not happen";

    std::set<std::string> names;
    for (const std::string& path : opened_files(t.all_traces)) {
        if (!system_file(path)) names.insert(last_component(path));
    }
    for (const char* expected : {"XTRN.DAT", "NODE.DAB", "NAME.DAT", "FENWOLD.DAT", "FENWOLD.LOG",
                                 "MODUSER.DAT", "0002.MSG", "N002.MSG"})
        EXPECT_TRUE(names.count(expected)) << expected << " was not seen in the trace";
    for (const std::string& name : names) {
        EXPECT_TRUE(matches_any(name, in_doc)) << name << " is not in docs/host-interface.md";
        EXPECT_TRUE(matches_any(name, in_man)) << name << " is not in fenwold(1)'s FILES";
    }

    // Every file of the reference's table is in FILES as well.
    size_t table = doc.find("| File | Where |");
    ASSERT_NE(table, std::string::npos);
    std::string rows = doc.substr(table, doc.find("\n\n", table) - table);
    for (const std::string& row_file : file_words(code_spans(rows)))
        EXPECT_TRUE(matches_any(row_file, in_man))
            << row_file << " is in the reference's table but not in fenwold(1)'s FILES";
    for (const char* name : {"FENWOLD.JNL", "MODUSER.DAT", "INTRSBBS.DAT", "FWnnnnnn.NEW",
                             "FWnnnnnn.MRK", "USER/NAME.DAT"})
        EXPECT_NE(rows.find(name), std::string::npos) << name << " is not in the table";
}
