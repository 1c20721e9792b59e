// Start-up as the host sees it: the node directory from SBBSNODE, the usage text, the option
// words, the banner.
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "door_run.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Compared whole against the door's output, so the leading form feed and the uneven mix of \r\n
// and \r\n\r count as much as the words. A change to the door's usage text has to be made here
// too.
const char USAGE[] = "\x0c"
                     "SBBSNODE variable must be set!\r\n\r"
                     "usage: fenwold <user#> <time left> [withdraw] [debug]\r\n"
                     "         user# is the user to send error messages to.\r\n"
                     "options: withdraw gives user their credits from bank.\r\n"
                     "\t\t\tdebug prints info on the screen to help find problems.\r\n\r";

} // namespace

TEST(Startup, UsageWhenSbbsnodeIsUnsetOrEmpty) {
    // A bare name stands for a variable that is not set, a name with nothing after the equals sign
    // for one set to the empty string. Both must end in the same text and the same exit code.
    for (const char* env : {"SBBSNODE", "SBBSNODE="}) {
        DoorBoard b;
        PtyOptions o = door_options(b.board, 1, {"1", "60"});
        o.env.push_back(env);
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        ASSERT_TRUE(p.wait_for("problems.\r\n\r")) << printable(p.out);
        // The door must now be waiting for a key: after 200 ms of quiet a negative exit code means
        // it is still running. Without this check, a door that printed the usage and quit at once
        // would pass as well.
        p.settle(200);
        EXPECT_TRUE(p.exit_code() < 0) << "ended before the key";
        p.send("x");
        ASSERT_TRUE(p.wait_exit());
        EXPECT_EQ(p.exit_code(), 1) << env;
        EXPECT_EQ(p.out, USAGE) << env << "\n" << printable(p.out);
    }
}

TEST(Startup, NodeDirectoryWithOrWithoutClosingSeparator) {
    DoorBoard b;
    std::string dir = b.board.root() + "/node1";
    // The last value ends in a slash followed by one backslash. One board serves all four runs,
    // because each only quits from the menu.
    for (std::string value : {dir, dir + "/", dir + "\\", dir + "/\\"}) {
        PtyOptions o = door_options(b.board, 1, {"1", "60"});
        o.env.push_back("SBBSNODE=" + value);
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        p.send("Q");
        ASSERT_TRUE(p.wait_exit());
        EXPECT_EQ(p.exit_code(), 0) << value;
        EXPECT_THAT(p.out, HasSubstr("Welcome to the Fenwold on Fen Test Board!")) << value;
    }
}

TEST(Startup, NodeDirectoryThatDoesNotFitIsRefused) {
    DoorBoard b;
    // Directories whose names are 43 and 44 characters long, each with the drop file.
    std::string root = b.board.root() + "/";
    // Keeps the subtraction below from wrapping round, as both sides are unsigned. A root of 39
    // characters still leaves 4 letters of padding; one of 44 would ask for a gigantic string.
    ASSERT_LT(root.size(), 40u);
    std::string fits = root + std::string(43 - root.size(), 'p');
    std::string too_long = fits + "q";
    // Both directories exist and hold a drop file, so a refusal of the longer one can only come
    // from its length, not from a file that could not be opened.
    for (const std::string& d : {fits, too_long}) {
        make_dirs(d);
        write_file(d + "/XTRN.DAT", b.board.drop_file_text(b.caller));
    }
    // The limit is 44 characters including the closing backslash. A forward slash does not count
    // as that backslash: 43 characters plus a slash make 44, the appended backslash makes 45, and
    // the value is refused. The 300-letter directory is never created, since its length alone must
    // settle the matter.
    struct Case {
        std::string value;
        int code;
        bool refused;
    } cases[] = {
        {fits, 0, false},        // 43 + the appended backslash
        {fits + "\\", 0, false}, // 44 with its own backslash
        {too_long, 1, true},     // 44 + the backslash would be 45
        {fits + "/", 1, true},   {root + std::string(300, 'z'), 1, true},
    };
    for (const Case& c : cases) {
        PtyOptions o = door_options(b.board, 1, {"1", "60"});
        o.env.push_back("SBBSNODE=" + c.value);
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        p.send("Q");
        ASSERT_TRUE(p.wait_exit());
        EXPECT_EQ(p.exit_code(), c.code) << c.value;
        // A refusal is compared whole, so neither banner nor menu may follow it; an accepted value
        // only has to reach the welcome line.
        if (c.refused)
            EXPECT_EQ(p.out, "\x0cSBBSNODE is too long: at most 44 characters with the closing "
                             "backslash.\r\r\n")
                << c.value;
        else
            EXPECT_THAT(p.out, HasSubstr("Welcome to the Fenwold")) << c.value;
    }
}

// The option must match as a whole word in any mix of case, and unknown words before it are
// skipped. In the first or second place the same word is no option, so those runs, like the one
// with no arguments at all, must reach the menu.
TEST(Startup, OptionWordsFromTheThirdArgumentOn) {
    struct Case {
        std::vector<std::string> args;
        bool withdraw;
    } cases[] = {
        {{"1", "60", "withdraw"}, true},
        {{"1", "60", "Withdraw"}, true},
        {{"1", "60", "WITHDRAW"}, true},
        {{"1", "60", "junk", "wItHdRaW"}, true},
        {{"1", "60", "WITHDRAWAL"}, false},
        {{"1", "60", "withdra"}, false},
        {{"withdraw"}, false},
        {{"1", "withdraw"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        // A fresh board has no ledger, so a withdraw run gives itself away by the message that
        // FENWOLD.DAT could not be opened.
        DoorBoard b;
        PtyProcess p;
        // A space ends the withdraw run's pause; the menu ignores it and takes Q.
        run_door(p, b, 1, c.args, " Q");
        std::string label = c.args.empty() ? "(none)" : c.args.back();
        EXPECT_EQ(p.exit_code(), 0) << label;
        if (c.withdraw) {
            EXPECT_THAT(p.out, HasSubstr("Couldn't open FENWOLD.DAT.\r\r\n")) << label;
            // The withdraw run goes straight to its work: the version banner belongs to the menu
            // run only.
            EXPECT_THAT(p.out, Not(HasSubstr("Fenwold Version"))) << label;
        } else {
            EXPECT_THAT(p.out, HasSubstr("Fenwold Version")) << label;
            EXPECT_THAT(p.out, HasSubstr("(Q)uit? ")) << label;
        }
    }
}

// The numbers in the echo count the program name as 0, so the third argument shows as Argv[3]. The
// words are echoed in capitals although they were given in small letters.
TEST(Startup, DebugEchoesTheOptionWordsBeforeTheWithdrawRun) {
    DoorBoard b;
    PtyProcess p;
    run_door(p, b, 1, {"1", "60", "debug", "withdraw"}, " ");
    EXPECT_EQ(p.exit_code(), 0);
    // The whole output is fixed here, down to the key prompt being wiped with backspace, space,
    // backspace once the key arrives.
    EXPECT_EQ(p.out, "\x0c"
                     "Argv[3] = DEBUG!\r\nArgv[4] = WITHDRAW!\r\n"
                     "Couldn't open FENWOLD.DAT.\r\r\n"
                     "[Hit a key] \b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b\b \b");
}

TEST(Startup, BannerAndWelcomeForAPlainCaller) {
    DoorBoard b;
    PtyProcess p;
    run_door(p, b, 1, {"1", "60"}, "Q");
    EXPECT_EQ(p.exit_code(), 0);
    // No escape character at all may reach a caller whose drop file does not ask for ANSI.
    EXPECT_THAT(p.out, Not(HasSubstr("\x1b"))) << printable(p.out);
    EXPECT_THAT(p.out, StartsWith("\x0c\r\n\rFenwold Version 1.20 22/Sept/1994  (DKIT v2.24)\r\n"
                                  "Give part of your credits to another user of this board.\r\n"
                                  "The bank keeps them until that user collects them.\r\n"
                                  "Run the door again and choose Withdraw to collect yours.\r\r\n"
                                  "\r\n\rWelcome to the Fenwold on Fen Test Board!\r\n\r\n"
                                  "You can transfer credits to another user!!!\r\n\r"))
        << printable(p.out);
}

TEST(Startup, BannerInColourForAnAnsiCaller) {
    DoorBoard b;
    b.caller.term = 'Y';
    // The terminal setting reaches the door only through the drop file, so it must be written
    // again before the run starts.
    b.rewrite_drop_file();
    PtyProcess p;
    run_door(p, b, 1, {"1", "60"}, "Q");
    Screen s = p.screen();
    int r = s.find_row("Fenwold Version 1.20");
    // A row that was not found is negative and must not be used to look up a cell, hence the
    // assertion before the colours are read.
    ASSERT_GE(r, 0) << s.text();
    Cell c = s.cell(r, 0);
    EXPECT_EQ(c.fg, 3); // cyan
    EXPECT_TRUE(c.bold);
    int w = s.find_row("Welcome to the Fenwold on Fen Test Board!");
    ASSERT_GE(w, 0);
    // The board's name has its own colour within the line, so its column is searched for instead
    // of taking the first cell.
    EXPECT_EQ(s.cell(w, (int)s.row(w).find("Fen Test")).fg, 6); // yellow
}

// The sysop's request for help, with or without a board around it: the usage and what the host
// must set up, at once, exit 0, no key waited for and no log written. -V and other words in
// the first place keep their meaning: a placeholder the door does not read.
TEST(Startup, HelpForTheSysopAtOnce) {
    for (const char* word : {"--help", "-h", "-?"}) {
        for (bool with_board : {false, true}) {
            SCOPED_TRACE(std::string(word) + (with_board ? " with a board" : " without SBBSNODE"));
            DoorBoard b;
            PtyOptions o = door_options(b.board, 1, {word, "60"});
            if (!with_board) {
                // Without a board the variable is removed and the door starts in the board's root,
                // so the help can depend on neither.
                o.env.push_back("SBBSNODE");
                o.cwd = b.board.root();
            }
            o.use_pty = false; // input stays open: a key wait would hang
            PtyProcess p;
            ASSERT_TRUE(p.start(o));
            ASSERT_TRUE(p.wait_exit(3000)) << printable(p.out);
            EXPECT_EQ(p.exit_code(), 0);
            // Unlike the usage shown to a caller, this one starts without a form feed and ends its
            // lines in a plain \n.
            EXPECT_THAT(p.out,
                        StartsWith("usage: fenwold <user#> <time left> [withdraw] [debug]\n"));
            for (const char* needed : {"SBBSNODE", "XTRN.DAT", "working directory", "FENWOLD.DAT",
                                       "FENWOLD.LOG", "code page 437", "host-interface.md"})
                EXPECT_THAT(p.out, HasSubstr(needed));
            EXPECT_EQ(p.err, "");
            // The log goes to the working directory, which differs between the two rounds, so the
            // door's own directory is checked as well.
            EXPECT_FALSE(file_present(o.cwd + "/FENWOLD.LOG")) << "no log for a request for help";
            EXPECT_FALSE(file_present(b.board.door_dir() + "/FENWOLD.LOG"));
        }
    }
    DoorBoard b;
    PtyProcess p;
    run_door(p, b, 1, {"-V", "60"}, "Q");
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_THAT(p.out, HasSubstr("Welcome to the Fenwold")) << printable(p.out);
}

// A drop file the door cannot work with ends the start-up (exit code 1) with words naming the
// file, the line and what is wrong, to the caller and in the log: a node the node file does not
// hold (the board has 4), no time at all, a negative screen; and a drop file that is no regular
// file, named as what it is.
TEST(Startup, AFaultyDropFileIsRefusedNamingTheFileAndTheLine) {
    struct Case {
        const char* what;
        std::function<void(FixtureCaller&)> caller;
        const char* words; // after the drop file's path
    } cases[] = {
        {"node 999", [](FixtureCaller& c) { c.node_number = 999; },
         " line 8 (this node's number) is 999: not a node number from 1 to 255"},
        {"node 0", [](FixtureCaller& c) { c.node_number = 0; },
         " line 8 (this node's number) is 0: not a node number from 1 to 255"},
        {"node 5 of a node file of 4", [](FixtureCaller& c) { c.node_number = 5; },
         " line 8 (this node's number) is 5, but the node file "},
        {"time 0", [](FixtureCaller& c) { c.time_allowed = 0; },
         " line 9 (the seconds allowed) is 0: the caller has no time left in the door"},
        {"time -5", [](FixtureCaller& c) { c.time_allowed = -5; },
         " line 9 (the seconds allowed) is -5: the caller has no time left in the door"},
        {"rows -5", [](FixtureCaller& c) { c.screen_rows = -5; },
         " line 11 (the screen rows) is -5: not a number of rows from 0 to 127"},
        {"rows 200", [](FixtureCaller& c) { c.screen_rows = 200; },
         " line 11 (the screen rows) is 200: not a number of rows from 0 to 127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DoorBoard b;
        c.caller(b.caller);
        // The node directory is node 1's whatever the drop file says.
        write_file(b.board.node_dir(1) + "XTRN.DAT", b.board.drop_file_text(b.caller));
        PtyOptions o = door_options(b.board, 1, {"1", "60"});
        o.use_pty = false;
        PipedRun r = run_to_end(o);
        EXPECT_EQ(r.code, 1);
        std::string said = b.board.node_dir(1) + "XTRN.DAT" + c.words;
        EXPECT_THAT(r.out, HasSubstr(said)) << printable(r.out);
        std::string log = read_file(b.board.door_dir() + "/FENWOLD.LOG");
        EXPECT_THAT(log, HasSubstr("start-up failed: the drop file " + said)) << log;
        if (b.caller.node_number == 5) {
            EXPECT_THAT(r.out, HasSubstr(b.board.control_dir() + "NODE.DAB holds 4 nodes"));
        }
    }
    // Something else under the drop file's name.
    for (const char* kind : {"a FIFO", "a directory", "a device"}) {
        SCOPED_TRACE(kind);
        DoorBoard b;
        std::string xtrn = b.board.node_dir(1) + "XTRN.DAT";
        ASSERT_EQ(unlink(xtrn.c_str()), 0);
        std::string k = kind;
        int made = k == "a FIFO"        ? mkfifo(xtrn.c_str(), 0666)
                   : k == "a directory" ? mkdir(xtrn.c_str(), 0777)
                                        : symlink("/dev/null", xtrn.c_str());
        ASSERT_EQ(made, 0);
        PtyOptions o = door_options(b.board, 1, {"1", "60"});
        o.use_pty = false;
        PipedRun r = run_to_end(o);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "\x0c" + xtrn + " is " + k + ", not a regular file\r\n")
            << printable(r.out);
        EXPECT_THAT(read_file(b.board.door_dir() + "/FENWOLD.LOG"),
                    HasSubstr("start-up failed: the drop file " + xtrn + " is " + k +
                              ", not a regular file"));
    }
}

// Messages name a path the way the door opens it, with one '/' where SBBSNODE meets the file's
// name, whether SBBSNODE ends in '/', '\', both or neither.
TEST(Startup, MessagesNameThePathWithOneSeparator) {
    DoorBoard b;
    std::string dir = b.board.root() + "/node1";
    for (std::string value : {dir, dir + "/", dir + "\\", dir + "/\\"}) {
        SCOPED_TRACE(value);
        // The change the host has not applied yet refuses the deposit, naming it.
        write_file(dir + "/MODUSER.DAT", "-5");
        PtyOptions o = door_options(b.board, 1, {"1", "60"});
        o.env.push_back("SBBSNODE=" + value);
        o.use_pty = false;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        p.send("DBob Jones\r10\rY");
        EXPECT_TRUE(p.wait_for("[Hit a key]")) << printable(p.out);
        p.close_input();
        ASSERT_TRUE(p.wait_exit());
        EXPECT_THAT(p.out, HasSubstr("The host has not yet applied the last change in " + dir +
                                     "/MODUSER.DAT.\r"))
            << printable(p.out);
        ASSERT_EQ(unlink((dir + "/MODUSER.DAT").c_str()), 0);

        // No drop file: its path as the door looked for it.
        rename((dir + "/XTRN.DAT").c_str(), (dir + "/XTRN.OLD").c_str());
        PipedRun r = run_to_end(o);
        rename((dir + "/XTRN.OLD").c_str(), (dir + "/XTRN.DAT").c_str());
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "\x0c"
                         "Can't open " +
                             dir + "/XTRN.DAT\r\n")
            << printable(r.out);
    }
}
