// A stopped credit move, and what somebody may leave under its file names, tell the settle
// command, or do to its journal. A deposit (Alice gives Bob 100; Bob has 50) or a withdrawal
// (Bob collects his 50) is stopped at a step of the move protocol, the host does its part, and
// the board's next calls follow; where the doors leave the move to the sysop, the settle command
// alone settles it. In every row no credit is created or lost; each row prints its words.
#include <cctype>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fault_rig.h"
#include "journal.h"

using ::testing::HasSubstr;
using ::testing::Not;
using namespace faults;

namespace {

// The steps a move is stopped after, by the kill that stops it there (counted on a board with no
// journal: fsync 5 is the ledger's, after the change file and its marker were made).
struct Step {
    const char* name;
    const char* inject;
};
const Step STEPS[] = {
    {"files made", "fsync:signal=SIGKILL:when=5"},
    {"commit mark written", "renameat2:signal=SIGKILL:when=1"},
    {"renamed", "ftruncate:signal=SIGKILL:when=1"},
    {"journal emptied", "unlink:signal=SIGKILL:when=1"},
};

// The log's last line about a move (not a notice to user 1), without its time.
std::string last_move_line(const std::string& log) {
    std::string found;
    for (const std::string& line : lines_of(log))
        if (line.find("notice to user") == std::string::npos && line.size() > 20) found = line;
    return found.substr(found.size() > 20 ? 20 : 0);
}

// Everything but the drop file goes: what a row left in the node directory.
void clear_node(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n != "XTRN.DAT") names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names)
        std::remove((dir + n).c_str());
}

std::string lower(std::string s) {
    for (char& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// The move's number as its files carry it, from whichever of them is there.
std::string move_stem(const std::string& node) {
    std::vector<std::string> left = move_files(node);
    return left.empty() ? "" : left[0].substr(0, 9);
}

enum class Put { AS_LEFT, MISSING, OTHER_INODE, HARD_LINK, SYMLINK, DIRECTORY, FIFO, OTHER_CASE };
const Put PUTS[] = {Put::AS_LEFT, Put::MISSING,   Put::OTHER_INODE, Put::HARD_LINK,
                    Put::SYMLINK, Put::DIRECTORY, Put::FIFO,        Put::OTHER_CASE};

const char* put_name(Put p) {
    switch (p) {
    case Put::AS_LEFT:
        return "as the door left it";
    case Put::MISSING:
        return "missing";
    case Put::OTHER_INODE:
        return "a regular file, another inode";
    case Put::HARD_LINK:
        return "a hard link of the other name";
    case Put::SYMLINK:
        return "a symbolic link";
    case Put::DIRECTORY:
        return "a directory";
    case Put::FIFO:
        return "a FIFO";
    case Put::OTHER_CASE:
        return "in another letter case";
    }
    return "";
}

// Puts p under node + name; other is the move's other file (or MODUSER.DAT after the rename).
void put(Put p, const std::string& node, const std::string& name, const std::string& other) {
    std::string path = node + name;
    bool there = access(path.c_str(), F_OK) == 0;
    std::string bytes = there ? read_file(path) : "-100";
    switch (p) {
    case Put::AS_LEFT:
        return;
    case Put::MISSING:
        std::remove(path.c_str());
        return;
    case Put::OTHER_INODE:
        std::remove(path.c_str());
        write_file(path, bytes);
        return;
    case Put::HARD_LINK:
        std::remove(path.c_str());
        EXPECT_EQ(link((node + other).c_str(), path.c_str()), 0) << path;
        return;
    case Put::SYMLINK:
        std::remove(path.c_str());
        EXPECT_EQ(symlink(other.c_str(), path.c_str()), 0) << path;
        return;
    case Put::DIRECTORY:
        std::remove(path.c_str());
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        return;
    case Put::FIFO:
        std::remove(path.c_str());
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
        return;
    case Put::OTHER_CASE:
        if (there) {
            EXPECT_EQ(rename(path.c_str(), (node + lower(name)).c_str()), 0) << path;
        } else {
            write_file(node + lower(name), bytes);
        }
        return;
    }
}

class MoveFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    }
    Rig rig;
    std::string journal() const { return rig.board.door_dir() + "/FENWOLD.JNL"; }
    std::string log() const { return read_file(rig.board.door_dir() + "/FENWOLD.LOG"); }

    // The scenario stopped after step; returns the ledger's credits before it.
    long long stop(const Scenario& s, const Step& step) {
        rig.reset(s);
        clear_node(rig.board.node_dir(1));
        std::remove((rig.board.door_dir() + "/FENWOLD.LOG").c_str());
        long long before = ledger_sum(read_file(rig.board.ledger()));
        rig.run_traced(s, {"-qq", "-o", "/dev/null", "-e", std::string("inject=") + step.inject});
        return before;
    }

    // The board's next call, and the sysop's settle where it is left to him; what the host paid.
    // *words gets the next call's log line, and the word settle was given.
    long long next_calls(long long host, std::string* words) {
        long long paid = rig.next_call("next call");
        *words = last_move_line(log());
        std::string word, problem;
        EXPECT_TRUE(moves::sysop_settles(rig.board.door_dir(), {{0, host}}, &word, &problem))
            << problem;
        if (!word.empty()) {
            *words = "[settle " + word + "] " + *words;
            paid += rig.next_call("after settle");
            EXPECT_EQ(read_file(journal()), "") << "still pending after settle " << word;
            EXPECT_THAT(last_move_line(log()), Not(HasSubstr("refused"))) << *words;
        }
        return paid;
    }
};

// Whatever is under a move file's name after a stop at any step: the move is decided only from
// the door's own files exactly as it left them, or left to the sysop, whose settle word the
// files bear out.
TEST_F(MoveFiles, WhatIsUnderAMoveFilesNameNeverCreatesOrLosesCredits) {
    for (const Scenario* s : {&SCENARIOS[0], &SCENARIOS[3]})
        for (const Step& step : STEPS)
            for (const char* which : {"NEW", "MRK"})
                for (Put p : PUTS) {
                    std::string what = std::string(s->label) + ", stopped " + step.name + ", " +
                                       which + " " + put_name(p);
                    SCOPED_TRACE(what);
                    long long before = stop(*s, step);
                    std::string node = rig.board.node_dir(1);
                    std::string stem = move_stem(node);
                    ASSERT_FALSE(stem.empty()) << "the stop left no move file";
                    std::string name = stem + which;
                    std::string other = std::string(which) == "NEW" ? stem + "MRK" : stem + "NEW";
                    if (access((node + other).c_str(), F_OK) != 0) other = "MODUSER.DAT";
                    long long host = rig.host_applies(1, what);
                    // After the host: MODUSER.DAT is gone, and a link to it with it.
                    if (access((node + other).c_str(), F_OK) != 0)
                        other = std::string(which) == "NEW" ? stem + "MRK" : stem + "NEW";
                    if (p == Put::HARD_LINK && access((node + other).c_str(), F_OK) != 0) continue;
                    put(p, node, name, other);
                    std::string words;
                    long long paid = next_calls(host, &words);
                    long long after = ledger_sum(read_file(rig.board.ledger()));
                    EXPECT_EQ(after + host + paid, before) << "credits created (+) or lost (-)";
                    printf("  %-74s %s\n", what.c_str(), words.c_str());
                    clear_node(node);
                }
}

// The settle command told each word against a move stopped at each step, with and without its
// MODUSER.DAT waiting for the host: a word the files disprove is refused with the reason and
// changes nothing; a word they bear out settles it, and no credit is created or lost.
TEST_F(MoveFiles, SettleRefusesEveryWordTheFilesDisprove) {
    struct Row {
        const Step& step;
        bool host_waits; // the host has not applied MODUSER.DAT yet
    };
    const Row rows[] = {{STEPS[0], false}, {STEPS[1], false}, {STEPS[2], true}, {STEPS[2], false}};
    for (const Scenario* s : {&SCENARIOS[0], &SCENARIOS[3]})
        for (const Row& row : rows)
            for (const char* word : {"--undo", "--finish"}) {
                std::string what = std::string(s->label) + ", stopped " + row.step.name +
                                   (row.host_waits ? ", MODUSER.DAT waiting" : "") + ", " + word;
                SCOPED_TRACE(what);
                long long before = stop(*s, row.step);
                long long host = row.host_waits ? 0 : rig.host_applies(1, what);
                std::string pending = read_file(journal()), ledger = read_file(rig.board.ledger());
                moves::Settled shown = moves::run_settle(rig.board.door_dir());
                EXPECT_EQ(shown.code, 0) << shown.output;
                if (row.host_waits) {
                    EXPECT_THAT(shown.output, HasSubstr("MODUSER.DAT waits for the host"));
                }
                bool refused =
                    shown.output.find(std::string(word) + "\n  refused: ") != std::string::npos;
                moves::Settled done = moves::run_settle(rig.board.door_dir(), {word});
                // What the files prove: before the rename the host never got the change; with
                // MODUSER.DAT waiting it will apply it.
                bool renamed = row.step.inject == STEPS[2].inject;
                bool disproved = std::string(word) == "--finish" ? !renamed : row.host_waits;
                bool told = !renamed || row.host_waits; // the files tell which
                if (told) {
                    EXPECT_EQ(refused, disproved) << shown.output;
                }
                std::string said =
                    done.output.substr(done.output.rfind('\n', done.output.size() - 2) + 1);
                if (refused) {
                    EXPECT_EQ(done.code, 3) << done.output;
                    EXPECT_THAT(done.output, HasSubstr(std::string(word) + " refused: "));
                    EXPECT_EQ(read_file(journal()), pending) << "a refused word changed it";
                    EXPECT_EQ(read_file(rig.board.ledger()), ledger);
                } else {
                    EXPECT_EQ(done.code, 0) << done.output;
                    EXPECT_EQ(read_file(journal()), "");
                }
                // Where the files cannot tell, the words say whose credits to put right by hand;
                // the sysop does as they say.
                long long by_hand = 0;
                if (!told && !refused && std::string(word) == "--undo") {
                    EXPECT_THAT(shown.output, HasSubstr("give that back by hand"));
                    by_hand = -host;
                }
                if (row.host_waits) host += rig.host_applies(1, what);
                std::string words;
                long long paid = next_calls(host, &words);
                long long after = ledger_sum(read_file(rig.board.ledger()));
                EXPECT_EQ(after + host + by_hand + paid, before)
                    << "credits created (+) or lost (-)\n"
                    << shown.output << done.output;
                printf("  %-70s %s\n", what.c_str(), refused ? said.c_str() : "obeyed");
                clear_node(rig.board.node_dir(1));
            }
}

// A journal that names another board's node directory and ledger (copied in, or an rsync copy
// of the board): settle touches nothing outside the board it is given, whatever the word.
TEST_F(MoveFiles, SettleTouchesNothingOutsideTheBoard) {
    Rig other; // the board the journal was made on
    for (const Step& step : {STEPS[0], STEPS[1]})
        for (const char* word : {"", "--undo", "--finish"}) {
            std::string what = std::string("stopped ") + step.name + " on another board, settle " +
                               (*word ? word : "shown");
            SCOPED_TRACE(what);
            other.reset(SCENARIOS[0]);
            clear_node(other.board.node_dir(1));
            other.run_traced(SCENARIOS[0], {"-qq", "-o", "/dev/null", "-e",
                                            std::string("inject=") + step.inject});
            std::string their_journal = read_file(other.board.door_dir() + "/FENWOLD.JNL");
            ASSERT_FALSE(their_journal.empty());
            std::map<std::string, std::string> theirs;
            for (const std::string& n : move_files(other.board.node_dir(1)))
                theirs[n] = read_file(other.board.node_dir(1) + n);
            std::string their_ledger = read_file(other.board.ledger());
            rig.reset(SCENARIOS[0]);
            write_file(journal(), their_journal);
            std::string ours = read_file(rig.board.ledger());
            std::vector<std::string> words;
            if (*word) words.push_back(word);
            moves::Settled done = moves::run_settle(rig.board.door_dir(), words);
            std::map<std::string, std::string> now;
            for (const std::string& n : move_files(other.board.node_dir(1)))
                now[n] = read_file(other.board.node_dir(1) + n);
            EXPECT_EQ(now, theirs) << "the other board's move files changed\n" << done.output;
            EXPECT_EQ(read_file(other.board.ledger()), their_ledger);
            EXPECT_EQ(read_file(other.board.door_dir() + "/FENWOLD.JNL"), their_journal);
            EXPECT_THAT(done.output, HasSubstr("is not one of this board's node directories"));
            if (std::string(word) == "--finish") {
                EXPECT_EQ(done.code, 3) << done.output;
            }
            if (std::string(word) == "--undo") {
                EXPECT_EQ(done.code, 0) << done.output;
                EXPECT_EQ(read_file(rig.board.ledger()), ours);
            }
            printf("  %-60s exit %d\n", what.c_str(), done.code);
            std::remove(journal().c_str());
        }
}

// Two settles at once with different words: each holds the ledger as a door does, so one
// settles the move and the other finds nothing pending (or refuses): no credit is created.
TEST_F(MoveFiles, TwoSettlesAtOnceCreateNothing) {
    for (int round = 0; round < 6; round++) {
        long long before = stop(SCENARIOS[0], STEPS[2]); // renamed; the host applies it
        long long host = rig.host_applies(1, "round");
        moves::Settled a, b;
        std::thread t1([&] { a = moves::run_settle(rig.board.door_dir(), {"--undo"}); });
        std::thread t2([&] { b = moves::run_settle(rig.board.door_dir(), {"--finish"}); });
        t1.join();
        t2.join();
        bool undone = a.output.find("Done:") != std::string::npos;
        bool finished = b.output.find("Done:") != std::string::npos;
        EXPECT_NE(undone, finished) << a.output << b.output;
        long long after = ledger_sum(read_file(rig.board.ledger()));
        // The undo's words tell the sysop to take back what the host applied.
        long long by_hand = undone ? -host : 0;
        EXPECT_EQ(after + host + by_hand, before) << a.output << b.output;
    }
}

// Forged and damaged journals, and move files without one: each leads to a settle that works,
// with its words, and then to a board whose next call moves credits again.
TEST_F(MoveFiles, ForgedAndDamagedJournalsAreSettled) {
    struct Case {
        const char* what;
        const Step& step;
        void (*damage)(std::string& journal, Move& m); // the bytes, or the record's fields
        bool fields;                                   // the record is forged, with its checksum
        bool remove_journal;
    };
    const Case cases[] = {
        {"a checksum that fails beside a commit mark", STEPS[1],
         [](std::string& j, Move&) { j[30] ^= 1; }, false, false},
        {"a checksum that fails in the old record's bytes", STEPS[1],
         [](std::string& j, Move&) { j[100] ^= 1; }, false, false},
        {"the old record magic beside a commit mark", STEPS[1],
         [](std::string& j, Move&) { j[3] = '1'; }, false, false},
        {"a commit mark kept as zeros", STEPS[1],
         [](std::string& j, Move&) {
             for (size_t i = JOURNAL_RECORD_SIZE; i < j.size(); i++)
                 j[i] = 0;
         },
         false, false},
        {"a commit mark cut short", STEPS[1],
         [](std::string& j, Move&) { j.resize(JOURNAL_RECORD_SIZE + 5); }, false, false},
        {"a commit mark of another move", STEPS[1],
         [](std::string& j, Move&) { j[JOURNAL_RECORD_SIZE + 4] ^= 1; }, false, false},
        {"bytes after the commit mark", STEPS[1], [](std::string& j, Move&) { j += "xyz"; }, false,
         false},
        {"a forged kind", STEPS[0], [](std::string&, Move& m) { m.kind = 0x7F; }, true, false},
        {"forged credits", STEPS[0], [](std::string&, Move& m) { m.change = -1; }, true, false},
        {"a forged offset", STEPS[0], [](std::string&, Move& m) { m.offset = 5; }, true, false},
        {"a forged node path", STEPS[0],
         [](std::string&, Move& m) { std::snprintf(m.node_path, 45, "/tmp/\nx/"); }, true, false},
        {"another ledger's identity", STEPS[1], [](std::string&, Move& m) { m.ledger_ino ^= 1; },
         true, false},
        {"the journal removed, the move's files left", STEPS[0], nullptr, false, true},
        {"the journal emptied, the move's files left", STEPS[1],
         [](std::string& j, Move&) { j.clear(); }, false, false},
        {"the journal emptied, a lone marker left", STEPS[3], nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long long before = stop(SCENARIOS[0], c.step);
        std::string j = read_file(journal());
        Move m;
        const char* problem = nullptr;
        if (j.size() >= JOURNAL_RECORD_SIZE) {
            journal_parse(reinterpret_cast<const uint8_t*>(j.data()), j.size(), &m, &problem);
            Move forged = m;
            if (c.damage) c.damage(j, forged);
            if (c.fields) {
                uint8_t bytes[JOURNAL_RECORD_SIZE];
                journal_encode(forged, bytes);
                j.replace(0, JOURNAL_RECORD_SIZE, reinterpret_cast<char*>(bytes), sizeof bytes);
            }
        }
        if (c.remove_journal)
            std::remove(journal().c_str());
        else
            write_file(journal(), j);
        long long host = rig.host_applies(1, c.what);
        std::string shown = moves::run_settle(rig.board.door_dir()).output;
        std::string words;
        long long paid = next_calls(host, &words);
        // Node 1's next move, whose door settles what its node directory holds.
        rig.run_traced(SCENARIOS[0], {"-qq", "-o", "/dev/null"});
        paid += rig.host_applies(1, c.what);
        // The board moves credits again.
        EXPECT_EQ(read_file(journal()), "");
        EXPECT_TRUE(move_files(rig.board.node_dir(1)).empty())
            << testing::PrintToString(move_files(rig.board.node_dir(1)));
        long long after = ledger_sum(read_file(rig.board.ledger()));
        printf("  %-46s %s (%+lld)\n", c.what, words.c_str(), after + host + paid - before);
        std::string offered;
        for (const std::string& line : lines_of(shown))
            if (line.compare(0, 2, "  ") == 0 && line.find("refused") == std::string::npos &&
                line.find("nobody") != std::string::npos)
                offered = line;
        if (!offered.empty()) printf("  %-46s %s\n", "", offered.c_str());
        clear_node(rig.board.node_dir(1));
    }
}

} // namespace
