/*
 * Sets a board to a known state, runs the door and the settle command on it as child processes,
 * and counts the credits that result. A sweep calls reset, then run_move or run_next, then
 * host_collects, which takes the MODUSER.DAT files left on the nodes; ledger_sum gives the other
 * part of the total. The map host_collects fills by move number goes to sysop_settles, which
 * consults it when settle offers both finishing and undoing. These steps share their state through
 * the board's files on disk, so their order matters.
 */
#include "move_rig.h"

#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "pty.h"

namespace moves {

std::string encode_all(const std::vector<Rec>& recs) {
    std::string s;
    for (const Rec& r : recs) {
        BankRecord b{};
        b.unum = r.unum;
        // A name too long for the field is cut to fit, with its terminating zero kept.
        snprintf(b.uname, sizeof b.uname, "%s", r.name);
        b.credits = r.credits;
        uint8_t bytes[BANK_RECORD_SIZE];
        bank_record_encode(b, bytes);
        s.append(reinterpret_cast<char*>(bytes), sizeof bytes);
    }
    return s;
}

long long ledger_sum(const std::string& bytes) {
    long long sum = 0;
    // The bound admits whole records only: a tail shorter than BANK_RECORD_SIZE ends the loop
    // uncounted, and an empty ledger sums to 0.
    for (size_t at = 0; at + BANK_RECORD_SIZE <= bytes.size(); at += BANK_RECORD_SIZE) {
        BankRecord r;
        bank_record_decode(reinterpret_cast<const uint8_t*>(bytes.data() + at), &r);
        sum += r.credits;
    }
    return sum;
}

bool parse_change(const std::string& text, long long* value) {
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    // Refuses the empty text and a lone "-". Eleven characters hold the longest 32-bit value,
    // "-2147483648", and keep stoll below from overflowing. A plus sign, a space or a line end
    // fails the digit check, and *value is left alone on each refusal.
    if (i == text.size() || text.size() > 11) return false;
    for (size_t k = i; k < text.size(); k++)
        if (text[k] < '0' || text[k] > '9') return false;
    *value = std::stoll(text);
    return true;
}

Settled run_settle(const std::string& door_dir, const std::vector<std::string>& words) {
    PtyOptions o;
    o.program = FENWOLD_ADMIN_TOOL;
    o.args = {"settle", door_dir};
    o.args.insert(o.args.end(), words.begin(), words.end());
    o.use_pty = false;
    Settled s;
    PtyProcess p;
    // A tool that did not start leaves code at -1, which settle_once reports as a failure.
    if (!p.start(o)) return s;
    p.close_input();
    EXPECT_TRUE(p.wait_exit(20000));
    s.code = p.exit_code();
    s.output = p.out + p.err;
    return s;
}

namespace {

// One round: settle shown, then given the word it leaves; *word is "" when nothing was pending.
bool settle_once(const std::string& door_dir, const std::map<int, long long>& applied,
                 std::string* word, std::string* problem) {
    word->clear();
    Settled shown = run_settle(door_dir);
    if (shown.code != 0) {
        *problem = "settle cannot show it: " + shown.output;
        return false;
    }
    if (shown.output.find("Nothing is pending") != std::string::npos) return true;
    // Each word on a line of its own, followed by what it does or "refused: ...".
    auto offered = [&](const std::string& w) {
        // The leading space and the line end make the word match only at the end of a line, not
        // inside a sentence about it.
        size_t at = shown.output.find(" " + w + "\n");
        if (at == std::string::npos) return false;
        // Skips the space, the word and the line end to reach the next line, whose first 11
        // characters are compared with "  refused: ". A word that ends the output has nothing
        // after it and counts as offered.
        size_t next = at + w.size() + 2;
        return shown.output.compare(next, 11, "  refused: ") != 0;
    };
    bool undo = offered("--undo"), finish = offered("--finish"), discard = offered("--discard");
    // Discarding is chosen only when neither other word is open; beside one of them it is passed
    // over.
    if (discard && !undo && !finish) {
        *word = "--discard";
    } else if (undo && !finish) {
        *word = "--undo";
    } else if (finish && !undo) {
        *word = "--finish";
    } else if (undo && finish) {
        // The host's record: whether it applied the pending move's change.
        std::string journal = read_file(door_dir + "/FENWOLD.JNL");
        // Bytes 8 to 10 hold the move number, low byte first: 01 02 00 gives 1 + 2 * 256 = 513. A
        // journal under 12 bytes gives -2, which is neither a number read from those bytes nor the
        // -1 of an unmatched payment.
        int number = journal.size() >= 12 ? (uint8_t)journal[8] | (uint8_t)journal[9] << 8 |
                                                (uint8_t)journal[10] << 16
                                          : -2;
        auto a = applied.find(number);
        // Key 0 is the caller's answer for whatever move is pending. With no entry at all, or one
        // that adds up to 0, the host has applied nothing and the move is undone.
        if (a == applied.end()) a = applied.find(0);
        *word = a != applied.end() && a->second != 0 ? "--finish" : "--undo";
    } else {
        *problem = "settle offers no word:\n" + shown.output;
        return false;
    }
    Settled done = run_settle(door_dir, {*word});
    if (done.code != 0) {
        *problem = "settle " + *word + " failed:\n" + done.output;
        return false;
    }
    return true;
}

} // namespace

bool sysop_settles(const std::string& door_dir, const std::map<int, long long>& applied,
                   std::string* word, std::string* problem) {
    word->clear();
    if (!file_present(door_dir + "/FENWOLD.DAT")) return true; // no ledger: no move was made
    // A board may wait for more than one thing (a move on one node, files no journal explains
    // on another): one word at a time, as settle shows them.
    for (int round = 0; round < 4; round++) {
        // Success needs a round that finds nothing pending, so four rounds leave room for three
        // words.
        std::string one;
        if (!settle_once(door_dir, applied, &one, problem)) return false;
        if (one.empty()) return true;
        *word += (word->empty() ? "" : " ") + one;
    }
    *problem = "still pending after " + *word;
    return false;
}

FixtureCaller plain_caller(const char* name, int number, int node) {
    FixtureCaller c;
    c.user_name = name;
    c.user_number = number;
    c.node_number = node;
    c.term = 'N';
    c.screen_rows = 127;
    return c;
}

void write_move_drop_files(const FixtureBoard& board, const char* caller, int number) {
    board.write_drop_file(plain_caller(caller, number));
    board.write_drop_file(plain_caller("BOB SMITH", 5, 2));
}

std::string test_name(const char* label) {
    std::string name;
    // GoogleTest does not take spaces in a parameter's name: "withdrawal at the menu" becomes
    // "withdrawalatthemenu". Labels must still differ once stripped.
    for (const char* c = label; *c; c++)
        if (isalnum(static_cast<unsigned char>(*c))) name += *c;
    return name;
}

std::vector<std::string> strace_options(const std::string& log, std::vector<std::string> extra) {
    std::vector<std::string> o = {"-qq", "-o", log.empty() ? "/dev/null" : log};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
}

MoveBoard::MoveBoard() {
    board.set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}, {""}, {"BOB SMITH"}});
    scratch = board.root() + "/scratch";
    make_dirs(scratch);
}

std::vector<std::string> MoveBoard::owned_dirs() const {
    std::vector<std::string> dirs = {board.door_dir()};
    for (int n = 1; n <= board.nodes; n++) {
        std::string d = board.node_dir(n);
        // node_dir ends in a slash, which is dropped here because users of this list add their
        // own.
        d.pop_back();
        dirs.push_back(d);
    }
    return dirs;
}

namespace {

void empty_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    // Names are gathered before the first unlink, so the directory does not change while it is
    // being read. A missing directory counts as empty, and a subdirectory stays, since unlink does
    // not remove it.
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    for (const std::string& n : names)
        unlink((dir + "/" + n).c_str());
}

Run run_door(const FixtureBoard& board, int node, std::vector<std::string> door_args,
             const std::string& keys, const std::vector<std::string>& strace_args) {
    PtyOptions o = door_options(board, node, door_args);
    if (!strace_args.empty()) {
        o.program = "/usr/bin/strace";
        o.env.push_back(TRACED_ENV);
        // strace becomes the program, so its own options come first, then the door's path, then
        // the door's arguments.
        o.args = strace_args;
        o.args.push_back(FENWOLD_DOOR);
        o.args.insert(o.args.end(), door_args.begin(), door_args.end());
    }
    o.use_pty = false;
    Run r;
    PtyProcess p;
    if (!p.start(o)) return r;
    // A door killed before it took its keys closes its end of the line: the write must then fail
    // here, not end the test with SIGPIPE. Blocked in this thread only, after the fork.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    p.send(keys);
    p.close_input();
    struct timespec now = {0, 0};
    // Takes a pending SIGPIPE without waiting. One still pending when the old mask returns would
    // be delivered then and end the test.
    while (sigtimedwait(&pipe_signal, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    r.exited = p.wait_exit(20000);
    EXPECT_TRUE(r.exited) << printable(p.out);
    r.exit_code = p.exit_code();
    r.signal = p.term_signal();
    r.output = p.out;
    return r;
}

} // namespace

void MoveBoard::reset(const Scenario& s) {
    for (const std::string& d : owned_dirs())
        empty_dir(d);
    for (int u = 1; u <= 5; u++)
        std::remove(board.user_mailbox(u).c_str());
    std::string ledger = encode_all(s.ledger) + s.ledger_tail;
    if (s.with_ledger) write_file(board.ledger(), ledger);
    write_move_drop_files(board, s.caller, s.caller_number);
    if (!s.stray_change) return;
    // Alice's deposit to Bob, stopped just before it commits: its change file (or files) stay.
    Scenario deposit = DEPOSIT_TO_AN_EXISTING_RECORD;
    deposit.ledger = s.ledger;
    board.write_drop_file(plain_caller("Alice Smith", 1));
    // strace kills the door on entering its first rename call, so that rename does not happen. No
    // keys or arguments differ from the shared deposit.
    run_move(deposit, strace_options("", {"-e", "inject=rename,renameat,renameat2:signal=SIGKILL:"
                                                "when=1"}));
    // The deposit needed Alice on node 1; the scenario's own caller goes back there before its
    // move runs.
    board.write_drop_file(plain_caller(s.caller, s.caller_number));
    // Put back in place, so that the files keep their identity.
    write_file(board.ledger(), ledger);
    if (file_present(journal())) {
        // Emptied rather than removed, so the journal keeps its inode.
        EXPECT_EQ(truncate(journal().c_str(), 0), 0);
    }
    // A MODUSER.DAT here would mean the deposit got past the point where it should stop, and its
    // amount would be counted as part of the scenario.
    EXPECT_FALSE(file_present(board.node_dir(1) + "MODUSER.DAT"));
    std::remove((board.door_dir() + "/FENWOLD.LOG").c_str());
    std::remove(board.user_mailbox(1).c_str());
}

Run MoveBoard::run_move(const Scenario& s, const std::vector<std::string>& strace_args) {
    std::vector<std::string> args = {std::to_string(s.caller_number), "60"};
    args.insert(args.end(), s.options.begin(), s.options.end());
    return run_door(board, 1, args, s.keys, strace_args);
}

Run MoveBoard::run_next(const std::vector<std::string>& strace_args) {
    return run_door(board, 2, {"5", "60", "withdraw"}, "    ", strace_args);
}

namespace {

// The number of the move whose marker shares this MODUSER.DAT's file, -1 when none does.
int move_of(const std::string& node_dir) {
    struct stat host;
    if (stat((node_dir + "MODUSER.DAT").c_str(), &host) != 0) return -1;
    for (const std::string& name : move_files(node_dir)) {
        struct stat st;
        // A hard link shares its target's inode, which ties the marker to the host's file. The
        // number is six hex digits from the third character on: 00001F gives 31. Names must have
        // at least nine characters, or compare throws.
        if (name.compare(9, 3, "MRK") == 0 && stat((node_dir + name).c_str(), &st) == 0 &&
            st.st_ino == host.st_ino)
            return (int)strtol(name.substr(2, 6).c_str(), nullptr, 16);
    }
    return -1;
}

} // namespace

// Amounts are added to *paid and *by_move, not stored over them, so one total can run across
// several calls; the caller sets the start value. A bad file does not stop the loop, and the other
// nodes are still collected.
bool MoveBoard::host_collects(long long* paid, std::string* problem,
                              std::map<int, long long>* by_move) {
    bool ok = true;
    for (int n = 1; n <= board.nodes; n++) {
        std::string path = board.node_dir(n) + "MODUSER.DAT";
        if (!file_present(path)) continue;
        std::string text = read_file(path);
        long long v = 0;
        // Looked up while MODUSER.DAT still exists, since its inode is what identifies the move.
        int move = by_move ? move_of(board.node_dir(n)) : -1;
        if (parse_change(text, &v)) {
            *paid += v;
            if (by_move) (*by_move)[move] += v;
        } else {
            ok = false;
            *problem +=
                "MODUSER.DAT on node " + std::to_string(n) + " holds \"" + printable(text) + "\" ";
        }
        // Removed even when unreadable, so a later call neither pays it twice nor reports it
        // again.
        std::remove(path.c_str());
    }
    return ok;
}

} // namespace moves
