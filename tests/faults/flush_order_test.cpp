// Power cuts: the disk keeps what was flushed and may lose anything else, in any order. So every
// write of a credit move must be flushed before the step that depends on it. strace records the
// file calls of a deposit and a withdrawal (with the path of every descriptor), and the test
// finds the steps of the move in that record, each after the one before:
//
//   the journal written and flushed            (a pending move is on the disk before...)
//   the change file written and flushed, its marker made, the directory flushed
//   the ledger written and flushed             (...the ledger changes, and the ledger before...)
//   the commit mark written and flushed        (...the rename may happen, and that before...)
//   the change file renamed to MODUSER.DAT, the directory flushed   (...the commit, before...)
//   the journal emptied and flushed            (...the move is forgotten; then the marker goes)
//
// and, where the move created the ledger or the journal, the door directory flushed before the
// journal is written.
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "app.h"
#include "move_rig.h"
#include "pty.h"
#include "support.h"

namespace {

using moves::TRACED_ENV;

struct Call {
    std::string name;
    std::string fd_path; // the path strace shows for the first descriptor argument
    std::string text;    // the whole line
};

std::vector<Call> parse(const std::string& log) {
    std::vector<Call> calls;
    for (const std::string& line : lines_of(log)) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || line[0] == '+' || line[0] == '-') continue;
        Call c;
        c.name = line.substr(0, paren);
        c.text = line;
        // A descriptor as the first argument: its number, then <path>.
        size_t lt = paren + 1;
        while (lt < line.size() && line[lt] >= '0' && line[lt] <= '9')
            lt++;
        size_t gt = line.find('>', lt);
        if (lt > paren + 1 && lt < line.size() && line[lt] == '<' && gt != std::string::npos)
            c.fd_path = line.substr(lt + 1, gt - lt - 1);
        calls.push_back(c);
    }
    return calls;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The move's change file: FW, six hex digits of the move's number, .NEW.
bool is_change_file(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    return name.size() == 12 && name.compare(0, 2, "FW") == 0 && ends_with(name, ".NEW");
}

// Walks the record step by step; each step must come after the last one found.
struct Steps {
    const std::vector<Call>& calls;
    size_t pos = 0;
    bool ok = true;
    std::string trail;

    void next(const char* what, const std::function<bool(const Call&)>& match) {
        if (!ok) return;
        for (size_t i = pos; i < calls.size(); i++)
            if (match(calls[i])) {
                pos = i + 1;
                trail += std::string("  ") + what + ": " + calls[i].text + "\n";
                return;
            }
        ok = false;
        ADD_FAILURE() << "not found after the steps before it: " << what << "\n" << trail;
    }
};

auto call_on(const char* name, const std::string& path_tail) {
    return [=](const Call& c) { return c.name == name && ends_with(c.fd_path, path_tail); };
}

class FlushOrder : public ::testing::Test {
  protected:
    FixtureBoard board;
    void SetUp() override {
        if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
        board.set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}});
    }

    std::vector<Call> record(const FixtureCaller& caller, std::vector<std::string> options,
                             const std::string& keys) {
        board.write_drop_file(caller);
        std::string log = board.root() + "/calls.log";
        PtyOptions o = door_options(board, 1);
        o.program = "/usr/bin/strace";
        o.env.push_back(TRACED_ENV);
        o.args = {"-qq",
                  "-y",
                  "-o",
                  log,
                  "-e",
                  "trace=openat,write,pwrite64,ftruncate,fsync,fdatasync,rename,renameat,"
                  "renameat2,unlink,unlinkat,link,linkat",
                  FENWOLD_DOOR,
                  std::to_string(caller.user_number),
                  "60"};
        for (const std::string& w : options)
            o.args.push_back(w);
        o.use_pty = false;
        PtyProcess p;
        EXPECT_TRUE(p.start(o));
        p.send(keys);
        p.close_input();
        EXPECT_TRUE(p.wait_exit(20000));
        EXPECT_EQ(p.exit_code(), 0) << printable(p.out);
        return parse(read_file(log));
    }

    void expect_move_in_order(const std::vector<Call>& calls, bool creates_ledger,
                              bool creates_journal) {
        std::string node = board.node_dir(1);
        node.pop_back(); // strace shows a directory without its closing slash
        std::string door = board.door_dir();
        Steps s{calls};
        if (creates_journal) {
            s.next("journal created", [](const Call& c) {
                return c.name == "openat" && c.text.find("FENWOLD.JNL") != std::string::npos &&
                       c.text.find("O_CREAT") != std::string::npos;
            });
        }
        if (creates_journal || creates_ledger)
            s.next("door directory flushed", call_on("fsync", door));
        s.next("journal written", call_on("pwrite64", "/FENWOLD.JNL"));
        s.next("journal flushed", call_on("fsync", "/FENWOLD.JNL"));
        s.next("change file written",
               [](const Call& c) { return c.name == "write" && is_change_file(c.fd_path); });
        s.next("change file flushed",
               [](const Call& c) { return c.name == "fsync" && is_change_file(c.fd_path); });
        s.next("marker made", [](const Call& c) {
            return c.name.compare(0, 4, "link") == 0 && c.text.find(".MRK\"") != std::string::npos;
        });
        s.next("node directory flushed", call_on("fsync", node));
        s.next("ledger written", call_on("pwrite64", "/FENWOLD.DAT"));
        s.next("ledger flushed", call_on("fsync", "/FENWOLD.DAT"));
        s.next("commit mark written", call_on("pwrite64", "/FENWOLD.JNL"));
        s.next("commit mark flushed", call_on("fdatasync", "/FENWOLD.JNL"));
        s.next("change file renamed to MODUSER.DAT", [](const Call& c) {
            return c.name.compare(0, 6, "rename") == 0 &&
                   c.text.find(".NEW\"") != std::string::npos &&
                   c.text.find("MODUSER.DAT\"") != std::string::npos;
        });
        s.next("node directory flushed", call_on("fsync", node));
        s.next("journal emptied", [](const Call& c) {
            return c.name == "ftruncate" && ends_with(c.fd_path, "/FENWOLD.JNL") &&
                   c.text.find(", 0)") != std::string::npos;
        });
        s.next("journal flushed", call_on("fsync", "/FENWOLD.JNL"));
        s.next("marker removed", [](const Call& c) {
            return c.name.compare(0, 6, "unlink") == 0 &&
                   c.text.find(".MRK\"") != std::string::npos;
        });
        // Nothing of the move is written after its end.
        for (size_t i = s.pos; i < calls.size(); i++) {
            const Call& c = calls[i];
            bool move_file = ends_with(c.fd_path, "/FENWOLD.DAT") ||
                             ends_with(c.fd_path, "/FENWOLD.JNL") || is_change_file(c.fd_path) ||
                             c.text.find("MODUSER") != std::string::npos ||
                             c.text.find(".MRK") != std::string::npos;
            EXPECT_FALSE(move_file && c.name != "fsync") << "after the move: " << c.text;
        }
    }
};

TEST_F(FlushOrder, DepositWithNoLedgerYet) {
    FixtureCaller alice;
    alice.term = 'N';
    expect_move_in_order(record(alice, {}, "Dbob jones\r10\r\r    "), true, true);
}

TEST_F(FlushOrder, DepositToAnExistingRecord) {
    BankRecord r{2, "Bob Jones", 5};
    uint8_t bytes[BANK_RECORD_SIZE];
    bank_record_encode(r, bytes);
    write_file(board.ledger(), std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    write_file(board.door_dir() + "/FENWOLD.JNL", "");
    FixtureCaller alice;
    alice.term = 'N';
    expect_move_in_order(record(alice, {}, "Dbob jones\r10\r\r    "), false, false);
}

TEST_F(FlushOrder, Withdrawal) {
    BankRecord r{2, "Bob Jones", 5};
    uint8_t bytes[BANK_RECORD_SIZE];
    bank_record_encode(r, bytes);
    write_file(board.ledger(), std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    FixtureCaller bob;
    bob.user_name = "Bob Jones";
    bob.user_number = 2;
    bob.term = 'N';
    expect_move_in_order(record(bob, {"withdraw"}, "    "), false, true);
}

// On a network mount every open of a directory is a round trip or more: under the ledger's hold
// the move opens its node directory once, for the listing that looks for stray move files and
// MODUSER.DAT and for both of its flushes.
TEST_F(FlushOrder, WithdrawalOpensItsNodeDirectoryOnceUnderTheHold) {
    BankRecord r{2, "Bob Jones", 5};
    uint8_t bytes[BANK_RECORD_SIZE];
    bank_record_encode(r, bytes);
    write_file(board.ledger(), std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
    write_file(board.door_dir() + "/FENWOLD.JNL", "");
    FixtureCaller bob;
    bob.user_name = "Bob Jones";
    bob.user_number = 2;
    bob.term = 'N';
    std::vector<Call> calls = record(bob, {"withdraw"}, "    ");
    expect_move_in_order(calls, false, false);
    EXPECT_EQ(read_file(board.node_dir(1) + "MODUSER.DAT"), "5");
    std::string node = board.node_dir(1);
    node.pop_back();
    std::vector<std::string> opens;
    bool held = false;
    for (const Call& c : calls) {
        if (c.name == "openat" && c.text.find("FENWOLD.JNL") != std::string::npos) held = true;
        if (held && c.name == "openat" && c.text.find("O_DIRECTORY") != std::string::npos &&
            ends_with(c.text, "<" + node + ">"))
            opens.push_back(c.text);
        if (c.name.compare(0, 6, "unlink") == 0 && c.text.find(".MRK\"") != std::string::npos)
            break;
    }
    ASSERT_FALSE(opens.empty()) << "the node directory was never opened under the hold";
    std::string all;
    for (const std::string& o : opens)
        all += "  " + o + "\n";
    EXPECT_EQ(opens.size(), 1u) << "the node directory opened under the hold:\n" << all;
}

} // namespace
