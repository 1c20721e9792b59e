// What sysops do to a board after a stopped credit move, and journals that lie.
//
// A deposit (Alice gives Bob 100) and a withdrawal (Bob collects his 50) are killed either before
// their rename (the ledger written, not committed) or after it (committed, the journal not yet
// emptied). The host does its part, the sysop does one of the things sysops do, and the board's
// next calls follow. Where the files cannot tell what happened, the doors move nothing and leave
// the move to `fenwold-admin settle`, which the sysop then runs with the choice that matches the
// stop. In every row no credit is created or lost. The words each row gives the caller and the
// log are printed.
#include <cstdlib>
#include <sys/stat.h>

#include "fault_rig.h"
#include "host_board.h"
#include "journal.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace faults;

namespace {

enum class Stop { BEFORE_RENAME, AFTER_RENAME };

// Kill points, counted from a board without a journal: fsync 1 is the door directory's (the
// journal is new), 2 the journal's, 3 the change file's, 4 the node directory's, 5 the ledger's.
const char* kill_at(Stop s) {
    return s == Stop::BEFORE_RENAME ? "fsync:signal=SIGKILL:when=5"
                                    : "ftruncate:signal=SIGKILL:when=1";
}

enum class Action { NOTHING, COPY_BOARD, REMAKE_NODE_DIR, REMOVE_STRAY, OTHER_CASE, UNCOLLECTED };

const char* action_name(Action a) {
    switch (a) {
    case Action::NOTHING:
        return "nothing";
    case Action::COPY_BOARD:
        return "copy the board and use both";
    case Action::REMAKE_NODE_DIR:
        return "re-make the node directory";
    case Action::REMOVE_STRAY:
        return "remove the stray file";
    case Action::OTHER_CASE:
        return "a file of the same name in another case";
    case Action::UNCOLLECTED:
        return "MODUSER.DAT left uncollected";
    }
    return "";
}

// The last line of the log that tells how a move ended (not a notice to user 1).
std::string last_move_line(const std::string& log) {
    std::string found;
    for (const std::string& line : lines_of(log))
        if (line.find("notice to user") == std::string::npos && line.size() > 20) found = line;
    return found.substr(found.size() > 20 ? 20 : 0);
}

// Runs the stand-in's settle command on a door directory; returns its output.
std::string settle(const std::string& door_dir, const char* choice, int* code) {
    PtyOptions o;
    o.program = FENWOLD_ADMIN_TOOL;
    o.args = {"settle", door_dir};
    if (choice) o.args.push_back(choice);
    o.use_pty = false;
    PtyProcess p;
    if (!p.start(o)) return "";
    p.close_input();
    EXPECT_TRUE(p.wait_exit(20000));
    *code = p.exit_code();
    return p.out + p.err;
}

class SysopActions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    }
    Rig rig;
    std::string journal() const { return rig.board.door_dir() + "/FENWOLD.JNL"; }
    std::string log() const { return read_file(rig.board.door_dir() + "/FENWOLD.LOG"); }
};

TEST_F(SysopActions, NoRowCreatesOrLosesCredits) {
    const Scenario& deposit = SCENARIOS[0];    // Alice gives Bob 100; Bob has 50
    const Scenario& withdrawal = SCENARIOS[3]; // Bob collects his 50 by the option word
    const Action actions[] = {Action::NOTHING,      Action::COPY_BOARD, Action::REMAKE_NODE_DIR,
                              Action::REMOVE_STRAY, Action::OTHER_CASE, Action::UNCOLLECTED};
    for (const Scenario* s : {&deposit, &withdrawal})
        for (Stop stop : {Stop::BEFORE_RENAME, Stop::AFTER_RENAME})
            for (Action action : actions) {
                std::string what = std::string(s->label) + ", stopped " +
                                   (stop == Stop::BEFORE_RENAME ? "before" : "after") +
                                   " the rename, " + action_name(action);
                SCOPED_TRACE(what);
                rig.reset(*s);
                std::string node1 = rig.board.node_dir(1);
                long long before = ledger_sum(read_file(rig.board.ledger()));
                rig.run_traced(
                    *s, {"-qq", "-o", "/dev/null", "-e", std::string("inject=") + kill_at(stop)});
                ASSERT_FALSE(read_file(journal()).empty()) << "no move pending";
                std::vector<std::string> left = move_files(node1);
                long long host = 0; // what the host has added to the caller so far

                std::string copy = rig.board.root() + "/door-copy";
                std::string copy_ledger;
                switch (action) {
                case Action::NOTHING:
                    break;
                case Action::COPY_BOARD:
                    ASSERT_EQ(system(("rm -rf '" + copy + "' && cp -a '" + rig.board.door_dir() +
                                      "' '" + copy + "'")
                                         .c_str()),
                              0);
                    copy_ledger = read_file(copy + "/FENWOLD.DAT");
                    break;
                case Action::REMAKE_NODE_DIR:
                    host += rig.host_applies(1, what);
                    ASSERT_EQ(system(("rm -rf '" + node1 + "' && mkdir '" + node1 + "'").c_str()),
                              0);
                    break;
                case Action::REMOVE_STRAY:
                    // What the stop left in the node directory besides MODUSER.DAT: the change
                    // file and its marker before the rename, the marker after it.
                    ASSERT_FALSE(left.empty());
                    std::remove((node1 + left.back()).c_str());
                    break;
                case Action::OTHER_CASE: {
                    std::string name = left.back(); // the change file before the rename
                    for (char& ch : name)
                        ch = (char)tolower((unsigned char)ch);
                    if (stop == Stop::AFTER_RENAME) name.replace(name.size() - 3, 3, "new");
                    write_file(node1 + name, "-999");
                    write_file(node1 + "moduser.new", "-999");
                    break;
                }
                case Action::UNCOLLECTED:
                    break;
                }
                if (action != Action::UNCOLLECTED && action != Action::REMAKE_NODE_DIR)
                    host += rig.host_applies(1, what);

                // The board's next call: BOB SMITH collects his 7 on node 2.
                long long paid = rig.next_call(what);
                if (action == Action::COPY_BOARD) {
                    // ... and a call in the copy, whose doors read the copied journal.
                    PtyOptions o = door_options(rig.board, 2, {"5", "60", "withdraw"});
                    o.cwd = copy;
                    o.use_pty = false;
                    PtyProcess p;
                    ASSERT_TRUE(p.start(o));
                    p.send("    ");
                    p.close_input();
                    ASSERT_TRUE(p.wait_exit(20000));
                    EXPECT_THAT(p.out, HasSubstr("The bank waits for the sysop to settle an "
                                                 "interrupted move."));
                    EXPECT_EQ(read_file(copy + "/FENWOLD.DAT"), copy_ledger)
                        << "the copy moved credits";
                    EXPECT_THAT(read_file(copy + "/FENWOLD.LOG"),
                                HasSubstr("was written for another FENWOLD.DAT"));
                    paid += rig.host_applies(2, what);
                    printf("  %-62s copy: %s\n", what.c_str(),
                           last_move_line(read_file(copy + "/FENWOLD.LOG")).c_str());
                }
                std::string words = last_move_line(log());
                bool pending = !read_file(journal()).empty();
                if (pending) {
                    // Nothing moved: the files cannot tell, the sysop is asked.
                    EXPECT_EQ(paid, 0);
                    EXPECT_THAT(log(), HasSubstr("settle it with fenwold-admin settle"));
                    EXPECT_THAT(read_file(rig.board.user_mailbox(1)),
                                HasSubstr("waits for fenwold-admin settle"));
                    int code = 0;
                    std::string shown = settle(rig.board.door_dir(), nullptr, &code);
                    EXPECT_EQ(code, 0) << shown;
                    EXPECT_THAT(shown, HasSubstr("The next door leaves it pending")) << shown;
                    shown = settle(rig.board.door_dir(),
                                   stop == Stop::BEFORE_RENAME ? "--undo" : "--finish", &code);
                    EXPECT_EQ(code, 0) << shown;
                    EXPECT_EQ(read_file(journal()), "");
                    paid += rig.next_call(what + ", after the sysop settled it");
                }
                if (action == Action::UNCOLLECTED) {
                    // Node 1's next caller: the change the host did not apply stays as it is.
                    std::string change = read_file(node1 + "MODUSER.DAT");
                    std::string out = rig.run_traced(*s, {"-qq", "-o", "/dev/null"});
                    if (!change.empty()) {
                        EXPECT_THAT(out, HasSubstr("The host has not yet applied the last change"));
                        EXPECT_EQ(read_file(node1 + "MODUSER.DAT"), change);
                    }
                    host += rig.host_applies(1, what);
                }
                EXPECT_EQ(read_file(journal()), "");
                long long after = ledger_sum(read_file(rig.board.ledger()));
                EXPECT_EQ(after + host + paid, before) << "credits created (+) or lost (-)";
                printf("  %-62s %s%s\n", what.c_str(), pending ? "[sysop settled] " : "",
                       words.c_str());
            }
}

// Journals with a valid checksum whose fields lie: nothing moves, nothing outside the board is
// touched, the journal is left as it is, and moves are refused with the settle command named.
TEST_F(SysopActions, AForgedJournalMovesNothing) {
    const Scenario& deposit = SCENARIOS[0];
    rig.reset(deposit);
    // A real pending move to start from: a deposit stopped before its rename.
    rig.run_traced(deposit, {"-qq", "-o", "/dev/null", "-e",
                             std::string("inject=") + kill_at(Stop::BEFORE_RENAME)});
    std::string real = read_file(journal());
    ASSERT_EQ(real.size(), JOURNAL_RECORD_SIZE);
    Move genuine;
    const char* problem = nullptr;
    ASSERT_EQ(journal_parse(reinterpret_cast<const uint8_t*>(real.data()), real.size(), &genuine,
                            &problem),
              JournalState::PREPARED);
    std::string outside = rig.board.root() + "/outside/";
    make_dirs(outside);
    write_file(outside + "NOTES.TXT", "not the board's\n");
    struct Case {
        const char* what;
        void (*forge)(Move&, const std::string&);
        const char* logged;
    } cases[] = {
        {"an offset off a record boundary", [](Move& m, const std::string&) { m.offset = 5; },
         "the ledger offset"},
        {"an offset 1 MiB past the end", [](Move& m, const std::string&) { m.offset = 1 << 20; },
         "the ledger size"},
        {"an offset of 2^62", [](Move& m, const std::string&) { m.offset = int64_t(1) << 62; },
         "the ledger offset"},
        {"a kind 0x7F", [](Move& m, const std::string&) { m.kind = 0x7F; }, "the kind of move"},
        {"an old length of 200", [](Move& m, const std::string&) { m.old_length = 200; },
         "the length of the old bytes"},
        {"credits that do not add up", [](Move& m, const std::string&) { m.change = -1; },
         "the credits of the deposit"},
        {"another ledger's identity", [](Move& m, const std::string&) { m.ledger_ino ^= 1; },
         "was written for another FENWOLD.DAT"},
        {"a ledger identity of 0", [](Move& m, const std::string&) { m.ledger_ino = 0; },
         "the ledger's identity"},
        {"a node path with a line feed",
         [](Move& m, const std::string&) { std::snprintf(m.node_path, 45, "/tmp/\nx/"); },
         "the node directory"},
        {"a node path outside the board",
         [](Move& m, const std::string& out) {
             std::snprintf(m.node_path, sizeof m.node_path, "%s", out.c_str());
         },
         nullptr},
    };
    std::string ledger_before = read_file(rig.board.ledger());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Move m = genuine;
        c.forge(m, outside);
        uint8_t bytes[JOURNAL_RECORD_SIZE];
        journal_encode(m, bytes);
        std::string forged(reinterpret_cast<char*>(bytes), sizeof bytes);
        if (std::string(c.what) == "a node path outside the board") {
            // Outside the board, the move's marker is planted as its own would be, committed.
            uint8_t mark[JOURNAL_MARK_SIZE];
            journal_encode_mark(m, mark);
            forged.append(reinterpret_cast<char*>(mark), sizeof mark);
            char name[16];
            move_marker_name(m, name, sizeof name);
            write_file(outside + name, "-100");
        }
        write_file(journal(), forged);
        write_file(rig.board.ledger(), ledger_before);
        std::map<std::string, std::string> outside_before;
        for (const std::string& n : move_files(outside))
            outside_before[n] = read_file(outside + n);
        long long paid = rig.next_call(c.what);
        EXPECT_EQ(paid, 0);
        EXPECT_EQ(read_file(rig.board.ledger()), ledger_before) << "the ledger changed";
        EXPECT_EQ(read_file(journal()), forged) << "the journal was not left as it is";
        std::map<std::string, std::string> outside_after;
        for (const std::string& n : move_files(outside))
            outside_after[n] = read_file(outside + n);
        EXPECT_EQ(outside_after, outside_before) << "a file outside the board was touched";
        EXPECT_EQ(read_file(outside + "NOTES.TXT"), "not the board's\n");
        std::string line = last_move_line(log());
        EXPECT_THAT(line, HasSubstr("settle it with fenwold-admin settle"));
        if (c.logged) {
            EXPECT_THAT(line, HasSubstr(c.logged));
        }
        printf("  %-34s %s\n", c.what, line.c_str());
    }
}

// A journal removed by hand while a stopped deposit's files stay in node 1: the deposit's record
// (Bob's 50 + 100) cannot be put back without it, so the door of any node refuses every move until
// the sysop settles the files, and none of them makes the journal again meanwhile.
TEST_F(SysopActions, AJournalRemovedByHandStopsTheBankOnEveryNode) {
    const Scenario& deposit = SCENARIOS[0];
    rig.reset(deposit);
    rig.run_traced(deposit, {"-qq", "-o", "/dev/null", "-e",
                             std::string("inject=") + kill_at(Stop::BEFORE_RENAME)});
    ASSERT_FALSE(read_file(journal()).empty());
    ASSERT_EQ(std::remove(journal().c_str()), 0);
    std::string ledger = read_file(rig.board.ledger());
    ASSERT_EQ(ledger, encode_all({{2, "Bob Jones", 150}, {5, "BOB SMITH", 7}}));

    // Bob collects on node 2: the 150 would hold 100 that Alice was never charged.
    rig.board.write_drop_file(moves::plain_caller("Bob Jones", 2, 2));
    auto bob_collects = [&]() {
        PtyOptions o = door_options(rig.board, 2, {"2", "60", "withdraw"});
        o.use_pty = false;
        PtyProcess p;
        EXPECT_TRUE(p.start(o));
        p.send("    ");
        p.close_input();
        EXPECT_TRUE(p.wait_exit(20000));
        EXPECT_EQ(p.exit_code(), 0);
        return p.out;
    };
    std::string out = bob_collects();
    EXPECT_THAT(out, HasSubstr("The bank waits for the sysop to settle an interrupted move."));
    EXPECT_FALSE(file_present(rig.board.node_dir(2) + "MODUSER.DAT")) << "node 2 paid out";
    EXPECT_EQ(read_file(rig.board.ledger()), ledger);
    EXPECT_FALSE(file_present(journal())) << "the journal was made again";
    std::string line = last_move_line(log());
    EXPECT_THAT(line, HasSubstr("node1/FW"));
    EXPECT_THAT(line, HasSubstr("belongs to no pending move"));
    printf("  node 2: %s\n", line.c_str());

    // The settle command lists node 1's files, and only --discard settles them.
    int code = 0;
    std::string shown = settle(rig.board.door_dir(), nullptr, &code);
    EXPECT_EQ(code, 0) << shown;
    EXPECT_THAT(shown, HasSubstr("move files are left that no journal explains"));
    EXPECT_THAT(shown, HasSubstr("--discard\n  removes these files"));
    shown = settle(rig.board.door_dir(), "--undo", &code);
    EXPECT_EQ(code, 3) << shown;
    shown = settle(rig.board.door_dir(), "--discard", &code);
    EXPECT_EQ(code, 0) << shown;
    EXPECT_TRUE(move_files(rig.board.node_dir(1)).empty());
    EXPECT_EQ(read_file(rig.board.ledger()), ledger) << "--discard changed the ledger";

    // Settled: the bank runs again, the journal is made, and Bob's record pays as it stands.
    out = bob_collects();
    EXPECT_THAT(out, Not(HasSubstr("The bank waits")));
    EXPECT_EQ(rig.host_applies(2, "after --discard"), 150);
    EXPECT_TRUE(file_present(journal()));
}

// The settle command: it shows the pending move and what each choice does, changes nothing
// without a choice, and with one settles the move and logs it.
TEST_F(SysopActions, TheSettleCommandShowsThenSettlesOnTheSysopsWord) {
    const Scenario& deposit = SCENARIOS[0];
    rig.reset(deposit);
    int code = 0;
    std::string shown = settle(rig.board.door_dir(), nullptr, &code);
    EXPECT_EQ(code, 0);
    EXPECT_THAT(shown, HasSubstr("Nothing is pending"));

    rig.run_traced(deposit, {"-qq", "-o", "/dev/null", "-e",
                             std::string("inject=") + kill_at(Stop::BEFORE_RENAME)});
    std::string pending = read_file(journal());
    std::string ledger = read_file(rig.board.ledger());
    shown = settle(rig.board.door_dir(), nullptr, &code);
    EXPECT_EQ(code, 0) << shown;
    EXPECT_THAT(shown, HasSubstr("Pending: a deposit of 100 credits from user #1 on node 1 to "
                                 "#2 Bob Jones."));
    EXPECT_THAT(shown, HasSubstr("before #2 Bob Jones, 50 credits; after #2 Bob Jones, 150"));
    EXPECT_THAT(shown, HasSubstr("The next door undoes it"));
    EXPECT_THAT(shown, HasSubstr("--undo\n  the ledger record goes back to #2 Bob Jones, 50"));
    // Stopped before its rename: --finish is disproved (the host never charged Alice).
    EXPECT_THAT(shown, HasSubstr("--finish\n  refused: the journal holds no commit mark"));
    EXPECT_EQ(read_file(journal()), pending) << "showing changed the journal";
    EXPECT_EQ(read_file(rig.board.ledger()), ledger);

    // One choice at a time.
    PtyOptions o;
    o.program = FENWOLD_ADMIN_TOOL;
    o.args = {"settle", rig.board.door_dir(), "--undo", "--finish"};
    o.use_pty = false;
    PtyProcess both;
    ASSERT_TRUE(both.start(o));
    both.close_input();
    ASSERT_TRUE(both.wait_exit(20000));
    EXPECT_EQ(both.exit_code(), 2);

    shown = settle(rig.board.door_dir(), "--finish", &code);
    EXPECT_EQ(code, 3) << shown;
    EXPECT_THAT(shown, HasSubstr("--finish refused: the journal holds no commit mark"));
    EXPECT_EQ(read_file(journal()), pending) << "a refused word changed the journal";
    EXPECT_EQ(read_file(rig.board.ledger()), ledger);

    shown = settle(rig.board.door_dir(), "--undo", &code);
    EXPECT_EQ(code, 0) << shown;
    EXPECT_EQ(read_file(journal()), "");
    EXPECT_EQ(read_file(rig.board.ledger()),
              encode_all({{2, "Bob Jones", 50}, {5, "BOB SMITH", 7}}));
    EXPECT_TRUE(move_files(rig.board.node_dir(1)).empty());
    EXPECT_THAT(log(), HasSubstr("sysop: the stopped deposit of 100 credits on node 1 (ledger "
                                 "offset 0) undone by the sysop's word"));
    shown = settle(rig.board.door_dir(), "--undo", &code);
    EXPECT_EQ(code, 0);
    EXPECT_THAT(shown, HasSubstr("Nothing is pending"));
}

} // namespace
