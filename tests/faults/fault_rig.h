// The board, the scenarios and the host's part shared by the fault tests: a credit move run
// under strace, stopped or failed at a chosen call, then counted.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "app.h"
#include "move_rig.h"
#include "pty.h"
#include "support.h"

namespace faults {

// The ledger helpers and the sanitizer flag are the sweeps' (move_rig.h).
using moves::encode_all;
using moves::LEDGER;
using moves::ledger_sum;
using moves::parse_change;
using moves::Rec;
using moves::SANITIZED;
using moves::TRACED_ENV;

struct Scenario {
    const char* label;
    const char* caller;
    int caller_number;
    std::vector<std::string> options; // after the two host arguments
    std::string keys;
    bool with_ledger;
    int recipient; // user whose mailbox gets the notices, 0 for a withdrawal
};

// Users: 1 Alice Smith, 2 Bob Jones, 3 Carol White, 4 deleted, 5 BOB SMITH; LEDGER as the sweeps'.

const Scenario SCENARIOS[] = {
    {"deposit to an existing record", "Alice Smith", 1, {}, "Dbob jones\r100\r\r    ", true, 2},
    {"deposit to a new record", "Alice Smith", 1, {}, "Dcarol white\r100\r\r    ", true, 3},
    {"deposit with no ledger yet", "Alice Smith", 1, {}, "Dcarol white\r100\r\r    ", false, 3},
    {"withdrawal by the option word", "Bob Jones", 2, {"withdraw"}, "    ", true, 0},
    {"withdrawal at the menu", "Bob Jones", 2, {}, "W    ", true, 0},
};

// The system calls that read or write files, and those of them that write.
const char* const IO_CALLS[] = {
    "openat",    "read",      "write",      "pread64",  "pwrite64",  "close",      "fsync",
    "fdatasync", "ftruncate", "rename",     "renameat", "renameat2", "unlink",     "unlinkat",
    "flock",     "fstat",     "newfstatat", "statx",    "lstat",     "getdents64", "lseek"};
const char* const WRITE_CALLS[] = {"openat",    "write",     "pwrite64", "fsync",
                                   "fdatasync", "ftruncate", "rename",   "renameat",
                                   "renameat2", "unlink",    "unlinkat", "close"};

inline bool in(const char* const* list, size_t n, const std::string& name) {
    for (size_t i = 0; i < n; i++)
        if (name == list[i]) return true;
    return false;
}

struct Outcome {
    long long caller_change = 0; // what the host added to the caller
    std::string output;
    std::string notices; // the recipient's mailbox
    std::string user1;   // user 1's mailbox after the run
};

// MODUSER.DAT and every change file or marker of a move (FWnnnnnn.NEW, FWnnnnnn.MRK).
inline void remove_move_files(const std::string& dir) {
    std::remove((dir + "MODUSER.DAT").c_str());
    for (const std::string& name : move_files(dir))
        std::remove((dir + name).c_str());
}

// One board and the runs on it; each worker thread has its own.
struct Rig {
    FixtureBoard board;
    std::string strace_log;
    std::vector<std::string> env; // more environment for the traced door

    Rig() {
        board.set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}, {""}, {"BOB SMITH"}});
        strace_log = board.root() + "/strace.log";
    }

    void reset(const Scenario& s) {
        for (int n = 1; n <= 2; n++)
            remove_move_files(board.node_dir(n));
        std::remove((board.door_dir() + "/FENWOLD.JNL").c_str());
        for (int u = 1; u <= 5; u++)
            std::remove(board.user_mailbox(u).c_str());
        if (s.with_ledger)
            write_file(board.ledger(), encode_all(LEDGER));
        else
            std::remove(board.ledger().c_str());
        moves::write_move_drop_files(board, s.caller, s.caller_number);
    }

    // Runs the scenario's door under strace with these strace options; returns its output.
    std::string run_traced(const Scenario& s, const std::vector<std::string>& strace_args) {
        PtyOptions o = door_options(board, 1);
        o.program = "/usr/bin/strace";
        o.env.push_back(TRACED_ENV);
        for (const std::string& e : env)
            o.env.push_back(e);
        o.args = strace_args;
        o.args.push_back(FENWOLD_DOOR);
        o.args.push_back(std::to_string(s.caller_number));
        o.args.push_back("60");
        for (const std::string& w : s.options)
            o.args.push_back(w);
        o.use_pty = false;
        PtyProcess p;
        if (!p.start(o)) return "";
        p.send(s.keys);
        p.close_input();
        EXPECT_TRUE(p.wait_exit(20000)) << printable(p.out);
        return p.out;
    }

    // The host's part for node: MODUSER.DAT must be a number; it is applied and removed.
    long long host_applies(int node, const std::string& what) {
        std::string path = board.node_dir(node) + "MODUSER.DAT";
        if (!file_present(path)) return 0;
        std::string text = read_file(path);
        long long v = 0;
        EXPECT_TRUE(parse_change(text, &v))
            << what << ": MODUSER.DAT on node " << node << " holds \"" << printable(text) << "\"";
        std::remove(path.c_str());
        return v;
    }

    // The board's next call: BOB SMITH withdraws on node 2. Returns what the host paid him.
    long long next_call(const std::string& what) {
        PtyOptions o = door_options(board, 2, {"5", "60", "withdraw"});
        o.use_pty = false;
        PtyProcess p;
        if (!p.start(o)) return 0;
        p.send("    ");
        p.close_input();
        EXPECT_TRUE(p.wait_exit(20000)) << what;
        EXPECT_EQ(p.exit_code(), 0) << what << "\n" << printable(p.out);
        return host_applies(2, what);
    }

    // One faulty run and everything after it; checks that no credit was created or lost.
    Outcome run_and_count(const Scenario& s, const std::string& inject) {
        reset(s);
        long long before = ledger_sum(read_file(board.ledger()));
        std::string what = std::string(s.label) + ", " + inject;
        Outcome out;
        out.output = run_traced(s, {"-qq", "-o", "/dev/null", "-e", "inject=" + inject});
        out.caller_change = host_applies(1, what);
        out.notices = s.recipient ? read_file(board.user_mailbox(s.recipient)) : "";
        out.user1 = read_file(board.user_mailbox(1));
        long long paid_next = next_call(what);
        std::string ledger = read_file(board.ledger());
        EXPECT_EQ(ledger.size() % BANK_RECORD_SIZE, 0u) << what << ": a partial ledger record";
        long long after = ledger_sum(ledger);
        EXPECT_EQ(after + out.caller_change + paid_next, before)
            << what << ": credits created (+) or lost (-)\n"
            << printable(out.output);
        // The next call settled whatever was pending.
        EXPECT_EQ(read_file(board.door_dir() + "/FENWOLD.JNL"), "") << what;
        // No notice of credits that never came.
        if (!out.notices.empty()) {
            EXPECT_EQ(out.caller_change, -100) << what;
        }
        return out;
    }

    // The baseline: how often the scenario's door calls each system call.
    std::map<std::string, int> count_calls(const Scenario& s) {
        reset(s);
        run_traced(s, {"-qq", "-o", strace_log});
        std::map<std::string, int> counts;
        for (const std::string& line : lines_of(read_file(strace_log))) {
            size_t paren = line.find('(');
            if (paren == std::string::npos || line.compare(0, 3, "+++") == 0 ||
                line.compare(0, 3, "---") == 0)
                continue;
            counts[line.substr(0, paren)]++;
        }
        return counts;
    }
};

} // namespace faults
