// The sysop's log, FENWOLD.LOG in the door's working directory: what the sysop finds there after
// a run, that none of it reaches the caller, and that doors writing at once leave whole lines.
#include <regex>
#include <sys/wait.h>

#include "door_run.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string log_path(const DoorBoard& b) {
    return b.board.door_dir() + "/FENWOLD.LOG";
}

std::vector<std::string> log_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path), line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_EQ(line, "") << "the log ends inside a line";
    return lines;
}

// Every line starts with the time and the node; the rest is returned.
std::vector<std::string> log_texts(const DoorBoard& b) {
    static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d node (\d+|\?): )");
    std::vector<std::string> texts;
    for (const std::string& line : log_lines(log_path(b))) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
        texts.push_back(m.ready() && !m.empty() ? line.substr((size_t)m.length(0)) : line);
    }
    return texts;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& t : texts)
        all += t + "\n";
    return all;
}

int run_keys(DoorBoard& b, std::vector<std::string> args, const std::string& keys) {
    PtyProcess p;
    run_door(p, b, 1, std::move(args), keys, false);
    EXPECT_THAT(p.out, Not(HasSubstr("FENWOLD.LOG")));
    return p.exit_code();
}

} // namespace

TEST(SysopLog, FailedStartUpNamesTheFileTheReasonAndTheHint) {
    DoorBoard b;
    PtyOptions o = door_options(b.board, 1, {"1", "60"});
    o.env.push_back("SBBSNODE=" + b.board.root() + "/node9");
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.exit_code(), 1);
    // The caller sees only the door's own message.
    EXPECT_EQ(p.out, "\x0c"
                     "Can't open " +
                         b.board.root() + "/node9/XTRN.DAT\r\n");

    std::vector<std::string> texts = log_texts(b);
    ASSERT_EQ(texts.size(), 1u) << joined(texts);
    EXPECT_EQ(texts[0], "start-up failed: cannot open the drop file " + b.board.root() +
                            "/node9/XTRN.DAT: No such file or directory; check SBBSNODE, which "
                            "must name the node directory that holds XTRN.DAT");
    EXPECT_THAT(read_file(log_path(b)), ContainsRegex("node \\?: start-up failed"));
}

TEST(SysopLog, MissingSbbsnodeIsLogged) {
    DoorBoard b;
    PtyOptions o = door_options(b.board, 1, {"1", "60"});
    o.env.push_back("SBBSNODE");
    o.use_pty = false;
    PtyProcess p;
    ASSERT_TRUE(p.start(o));
    p.close_input();
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.exit_code(), 1);
    EXPECT_THAT(joined(log_texts(b)), HasSubstr("start-up failed: SBBSNODE is not set"));
}

// A withdrawal where there is no ledger yet is no misconfiguration: the log holds only the
// notice to user 1, which is in the mailbox as well. The caller who hangs up is logged too.
TEST(SysopLog, WithdrawalWithoutLedgerAndTheLineGone) {
    DoorBoard b;
    EXPECT_EQ(run_keys(b, {"1", "60", "withdraw"}, " "), 0);
    EXPECT_EQ(read_file(b.board.user_mailbox(1)),
              "Couldn't open FENWOLD.DAT while Alice Smith was on!\n");
    std::vector<std::string> texts = log_texts(b);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "notice to user 1: Couldn't open FENWOLD.DAT while Alice Smith was on!",
                     }));
    EXPECT_THAT(read_file(log_path(b)), ContainsRegex(" node 1: notice to user 1: "));

    // The keys end before the menu is answered: the line is gone.
    EXPECT_EQ(run_keys(b, {"1", "60"}, ""), 0);
    EXPECT_EQ(log_texts(b).back(), "Alice Smith (#1): the caller's line is gone: end of input");
}

// A transfer, its withdrawal and a refused deposit. The credit moves themselves are logged by the
// ledger's code as "deposit: FROM (#n) to TO (#m): N credits: done" (or ": refused: why") and
// "withdrawal: NAME (#n): N credits: done".
TEST(SysopLog, TransferWithdrawalAndRefusedDeposit) {
    DoorBoard b;
    ASSERT_EQ(run_keys(b, {"1", "60"}, "Dbob jones\r250\rY "), 0);
    ASSERT_EQ(b.ledger(), (std::vector<Rec>{{2, "Bob Jones", 250}}));

    b.caller.user_name = "Bob Jones";
    b.caller.user_number = 2;
    b.rewrite_drop_file();
    ASSERT_EQ(run_keys(b, {"2", "60", "withdraw"}, " "), 0);
    ASSERT_EQ(b.ledger(), (std::vector<Rec>{{2, "Bob Jones", 0}}));

    // Bob's record can take no more: Alice's next deposit is refused, user 1 is told.
    write_file(b.board.ledger(), encode({2, "Bob Jones", INT32_MAX - 100}));
    b.caller.user_name = "Alice Smith";
    b.caller.user_number = 1;
    b.rewrite_drop_file();
    ASSERT_EQ(run_keys(b, {"1", "60"}, "Dbob jones\r250\rY "), 0);
    ASSERT_EQ(b.ledger(), (std::vector<Rec>{{2, "Bob Jones", INT32_MAX - 100}}));

    std::vector<std::string> texts = log_texts(b);
    std::string all = joined(texts);
    EXPECT_THAT(all, HasSubstr("notice to user 1: Couldn't deposit 250 credits for Bob Jones "
                               "while Alice Smith was on!\n"));
    EXPECT_THAT(all, Not(HasSubstr("no ledger")));

    EXPECT_THAT(all, HasSubstr("deposit from Alice Smith (#1) to Bob Jones (#2): 250 credits: "
                               "done\n"));
    EXPECT_THAT(all, HasSubstr("withdrawal by Bob Jones (#2): 250 credits: done\n"));
    EXPECT_THAT(all, ContainsRegex("deposit from Alice Smith \\(#1\\) to Bob Jones \\(#2\\): 250 "
                                   "credits: refused, [^\n]+\n"));
}

// The log is the sysop's: when it cannot be written the caller's run is the same to the byte.
TEST(SysopLog, UnwritableLogChangesNothingForTheCaller) {
    std::string outputs[2];
    for (int unwritable = 0; unwritable < 2; unwritable++) {
        DoorBoard b;
        if (unwritable) make_dirs(log_path(b)); // a directory cannot be appended to
        PtyProcess p;
        run_door(p, b, 1, {"1", "60"}, "Dbob jones\r250\rY ", false);
        EXPECT_EQ(p.exit_code(), 0);
        EXPECT_EQ(b.ledger(), (std::vector<Rec>{{2, "Bob Jones", 250}}));
        EXPECT_EQ(b.moduser(), "-250");
        outputs[unwritable] = p.out;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

// Several doors log at once: every line arrives whole, none is lost. Texts are converted for the
// sysop's terminal: PC characters become UTF-8, attribute codes go, control bytes show as ^X.
TEST(SysopLog, DoorsLoggingAtOnceLeaveWholeLines) {
    TempDir dir;
    constexpr int DOORS = 6, LINES = 300;
    std::vector<pid_t> children;
    for (int d = 0; d < DOORS; d++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(2);
            door.node_number = (uint8_t)(d + 1);
            std::string filler(400, (char)('a' + d));
            for (int i = 0; i < LINES; i++)
                sysop_log("door %d line %d %s end", d, i, filler.c_str());
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = log_lines(dir / "FENWOLD.LOG");
    ASSERT_EQ(lines.size(), (size_t)(DOORS * LINES));
    int seen[DOORS][LINES] = {};
    static const std::regex whole(R"(^\S+ \S+ node (\d): door (\d) line (\d+) ([a-f]{400}) end$)");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        int d = std::stoi(m[2]), i = std::stoi(m[3]);
        EXPECT_EQ(std::stoi(m[1]), d + 1);
        EXPECT_EQ(m[4].str(), std::string(400, (char)('a' + d)));
        seen[d][i]++;
    }
    for (auto& door_lines : seen)
        for (int count : door_lines)
            EXPECT_EQ(count, 1);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.path.c_str()) != 0) _exit(2);
        door.node_number = 0;
        sysop_log("%s", "\1R\1HZo\x89 \x9a"
                        "ber\1N \x1b[2J\a\r\nnext\r\n");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    lines = log_lines(dir / "FENWOLD.LOG");
    EXPECT_THAT(lines.back(), ContainsRegex(" node \\?: Zoë Über \\^\\[\\[2J\\^G next$"));
}

// A drop file that ends before line 31 is refused by name, with the first missing line: its
// fields would otherwise be filled from the lines before them (the caller's user number from
// another field). One that ends after line 31 is whole.
TEST(SysopLog, ShortDropFileSaysWhichLineIsMissing) {
    struct Case {
        size_t lines;
        std::string shown, logged;
    } cases[] = {
        {0, "is short: line 1 is missing", "is empty: line 1 (the caller's name) is missing"},
        {5, "is short: line 6 is missing",
         "ends after line 5: line 6 (the data directory) is missing"},
        {16, "is short: line 17 is missing",
         "ends after line 16: line 17 (the caller's user number) is missing"},
        {30, "is short: line 31 is missing",
         "ends after line 30: line 31 (the online indicator's address) is missing"},
        {31, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        DoorBoard b;
        std::string full = b.board.drop_file_text(b.caller), text;
        size_t at = 0;
        for (size_t n = 0; n < c.lines; n++) {
            size_t end = full.find('\n', at);
            ASSERT_NE(end, std::string::npos);
            text += full.substr(at, end + 1 - at);
            at = end + 1;
        }
        std::string path = b.board.node_dir(1) + "XTRN.DAT";
        write_file(path, text);
        PtyProcess p;
        run_door(p, b, 1, {"1", "60"}, "Q", false);
        std::string all = joined(log_texts(b));
        if (c.shown.empty()) {
            EXPECT_EQ(p.exit_code(), 0);
            EXPECT_THAT(p.out, HasSubstr("Welcome to the Fenwold")) << printable(p.out);
            EXPECT_THAT(all, Not(HasSubstr("start-up failed")));
            continue;
        }
        EXPECT_EQ(p.exit_code(), 1);
        std::string dos_path = b.board.node_dir(1) + "XTRN.DAT"; // one separator
        EXPECT_EQ(p.out, "\x0c" + dos_path + " " + c.shown + "\r\n") << printable(p.out);
        EXPECT_THAT(all, HasSubstr("start-up failed: the drop file " + dos_path + " " + c.logged +
                                   "; the host must write lines 1 to 31"));
    }
}

// The control and data directories are kept to 40 characters, as designed: a longer one is
// logged as cut, with its length and what was kept.
TEST(SysopLog, CutDirectoryIsLoggedWithItsLength) {
    DoorBoard b;
    std::string full = b.board.drop_file_text(b.caller);
    std::string control = "/srv/bbs/a-rather-long-board-directory/control-files/of-node/";
    ASSERT_EQ(control.size(), 61u);
    std::vector<std::string> lines;
    for (size_t at = 0; at < full.size();) {
        size_t end = full.find('\n', at);
        lines.push_back(full.substr(at, end - at));
        at = end + 1;
    }
    lines[4] = control;
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    write_file(b.board.node_dir(1) + "XTRN.DAT", text);
    PtyProcess p;
    run_door(p, b, 1, {"1", "60"}, "Q", false);
    EXPECT_EQ(p.exit_code(), 1) << "the cut directory holds no NODE.DAB";
    EXPECT_THAT(joined(log_texts(b)),
                HasSubstr("line 5 of XTRN.DAT (the control directory) is 61 characters long and "
                          "was cut to its first 40, " +
                          control.substr(0, 40) +
                          "; give the directory relative to the node "
                          "directory (starting with .) or by a shorter path"));
    EXPECT_THAT(joined(log_texts(b)),
                HasSubstr("cannot open the node file " + control.substr(0, 40) + "NODE.DAB"));
}
