// Credits are money to the board's users: however many doors run at once, and however they are
// ended, the credits the host keeps for its users plus those parked in the bank never change.
//
// A board of 8 nodes and 20 users is run by the host stand-in, one caller per node, 8 at once, in
// rounds. Each caller transfers credits through the dialogue or withdraws what was parked for
// them; the stand-in applies each door's MODUSER.DAT when the door ends, however it ended. After
// every round one more call (a withdrawal, which first settles any move a stopped door left
// pending) and then the sum is checked. The second half sends SIGHUP, SIGTERM, SIGKILL, SIGQUIT
// or SIGUSR1 to some doors at random moments.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app.h"
#include "host_board.h"
#include "pty.h"
#include "support.h"

#ifdef FENWOLD_HOST_TOOL

namespace {

using Clock = std::chrono::steady_clock;

constexpr int NODES = 8;
constexpr int START_CREDITS = 1000;

const char* const USER_NAMES[] = {
    "Ann Archer", "Ben Brook", "Cal Crane", "Dee Dale", "Eve Elm",   "Fay Ford", "Gus Gray",
    "Hal Hill",   "Ivy Irons", "Jon Judd",  "Kit Kerr", "Lou Lane",  "Max Moor", "Ned Nash",
    "Oli Oak",    "Pam Pike",  "Quin Quay", "Ray Rush", "Sue Stone", "Tom Tate",
};
constexpr int USERS = sizeof USER_NAMES / sizeof USER_NAMES[0];

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

enum class Action { TRANSFER_BY_NAME, TRANSFER_BY_NUMBER, WITHDRAW_MENU, WITHDRAW_MODE };

struct Call {
    int node = 0;
    int user = 0;
    Action action = Action::TRANSFER_BY_NAME;
    int recipient = 0;
    int amount = 0;
    std::string keys;
    int signal = 0; // sent to the door at signal_at_ms after it appeared; 0: none
    double signal_at_ms = 0;
    bool signal_done = false; // sent, or no longer possible
    bool signalled = false;   // sent
    pid_t door = 0;
    Clock::time_point door_seen;
    std::unique_ptr<PtyProcess> host;
};

struct Figures {
    int rounds = 0, doors = 0;
    int transfers_attempted = 0, transfers_completed = 0;
    int withdrawals = 0, withdrawals_paid = 0;
    long long credits_moved = 0, credits_withdrawn = 0;
    int signalled = 0, ended_by_signal = 0;
    long long created_or_lost = 0;
};

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

class Conservation : public ::testing::Test {
  protected:
    TempDir dir;
    std::string board;
    std::mt19937 rng;
    long long total = 0;
    int sysop_finished = 0; // moves the settling call left to the sysop, finished by settle

    void SetUp() override {
        // Doors that die of SIGQUIT must not leave core files behind.
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        unsigned seed = 20261223;
        if (const char* s = getenv("FENWOLD_LOAD_SEED")) seed = static_cast<unsigned>(atol(s));
        printf("seed %u (FENWOLD_LOAD_SEED)\n", seed);
        rng.seed(seed);
        board = dir / "board";
        ASSERT_EQ(
            host_tool({"create", board, "--nodes", std::to_string(NODES), "--name", "Load Board"}),
            0);
        for (const char* name : USER_NAMES)
            ASSERT_EQ(host_tool({"adduser", board, name, "--credits", std::to_string(START_CREDITS),
                                 "--term", "plain", "--rows", "127"}),
                      0);
        total = sum_now();
        ASSERT_EQ(total, (long long)USERS * START_CREDITS);
    }

    long long sum_now() {
        long long sum = 0;
        for (const auto& [number, c] : host_credits(board))
            sum += c;
        size_t length = 0;
        sum += ledger_credits(board + "/door/FENWOLD.DAT", &length);
        EXPECT_EQ(length % BANK_RECORD_SIZE, 0u) << "the ledger holds a partial record";
        return sum;
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    std::vector<Call> plan_round(bool with_signals) {
        std::vector<int> users(USERS);
        for (int i = 0; i < USERS; i++)
            users[i] = i + 1;
        std::shuffle(users.begin(), users.end(), rng);
        std::vector<Call> calls(NODES);
        for (int n = 0; n < NODES; n++) {
            Call& c = calls[n];
            c.node = n + 1;
            c.user = users[n];
            int roll = pick(0, 99);
            c.action = roll < 50   ? Action::TRANSFER_BY_NAME
                       : roll < 70 ? Action::TRANSFER_BY_NUMBER
                       : roll < 85 ? Action::WITHDRAW_MENU
                                   : Action::WITHDRAW_MODE;
            switch (c.action) {
            case Action::TRANSFER_BY_NAME:
            case Action::TRANSFER_BY_NUMBER:
                do
                    c.recipient = pick(1, USERS);
                while (c.recipient == c.user);
                c.amount = pick(1, 60);
                c.keys = "D";
                c.keys += c.action == Action::TRANSFER_BY_NAME ? lower(USER_NAMES[c.recipient - 1])
                                                               : std::to_string(c.recipient);
                c.keys += "\r" + std::to_string(c.amount) + "\r\r ";
                break;
            case Action::WITHDRAW_MENU:
                c.keys = "W ";
                break;
            case Action::WITHDRAW_MODE:
                c.keys = " ";
                break;
            }
            c.keys += "   "; // a paging pause on the way takes one
            if (with_signals && pick(0, 1) == 1) {
                const int signals[] = {SIGHUP, SIGTERM, SIGKILL, SIGQUIT, SIGUSR1};
                c.signal = signals[pick(0, 4)];
                c.signal_at_ms = pick(0, 20 * static_cast<int>(c.keys.size()));
            }
        }
        return calls;
    }

    void start(Call& c, const std::string& door = FENWOLD_DOOR) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {
            "run",    board, "--node", std::to_string(c.node), "--user", std::to_string(c.user),
            "--door", door};
        if (c.action == Action::WITHDRAW_MODE) {
            o.args.push_back("--");
            o.args.push_back("withdraw");
        }
        c.host = std::make_unique<PtyProcess>();
        ASSERT_TRUE(c.host->start(o));
    }

    // The board's next call: user 1 withdraws on node 1, which first settles what a stopped door
    // left pending. It has a live line with its keys typed ahead: a door whose line is gone when
    // it starts ends before it opens the ledger, and would leave a stopped move's ledger change
    // in the sum.
    void settling_call() {
        Call c;
        c.node = 1;
        c.user = 1;
        c.action = Action::WITHDRAW_MODE;
        start(c);
        if (HasFatalFailure()) return;
        c.host->send("    ");
        ASSERT_TRUE(c.host->wait_exit(30000)) << "the settling call";
        EXPECT_EQ(c.host->exit_code(), 0) << "the settling call:\n" << printable(c.host->out);
        // A door killed after its rename, before it emptied its journal: the stand-in applied
        // MODUSER.DAT and removed it, so the move's marker stands alone, which the files cannot
        // tell from a change file somebody removed before the rename. The door leaves it to the
        // sysop, who knows here that the host applied every change (each round checks that no
        // MODUSER.DAT stays) and finishes it.
        std::string log = read_file(board + "/door/FENWOLD.LOG");
        size_t refused = log.rfind("refused: ");
        if (!read_file(board + "/door/FENWOLD.JNL").empty() && refused != std::string::npos &&
            log.find("its marker stands alone", refused) != std::string::npos) {
            EXPECT_EQ(admin_tool({"settle", board + "/door", "--finish"}), 0);
            sysop_finished++;
        }
        EXPECT_EQ(read_file(board + "/door/FENWOLD.JNL"), "")
            << "the settling call left a move pending:\n"
            << printable(c.host->out);
    }

    // Runs one round: 8 doors at once. Keys are typed ahead in one piece, or, in rounds with
    // signals, one key every 20 ms so that the signals land in every part of the dialogue.
    void run_round(std::vector<Call>& calls, bool with_signals, Figures& fig) {
        // FENWOLD_LOAD_KEEP=DIR: the board as it was before the round is kept beside it, and a
        // round whose sum is off leaves both (and what every call showed) in a new directory
        // under DIR.
        const char* keep = getenv("FENWOLD_LOAD_KEEP");
        if (keep)
            shell_output("rm -rf '" + board + ".before' && cp -a '" + board + "' '" + board +
                         ".before'");
        std::map<int, long long> before = host_credits(board);
        for (Call& c : calls)
            start(c);
        if (!with_signals) {
            for (Call& c : calls)
                c.host->send(c.keys);
        } else {
            std::vector<size_t> sent(calls.size(), 0);
            auto began = Clock::now();
            bool busy = true;
            while (busy && ms_since(began) < 20000) {
                busy = false;
                for (size_t i = 0; i < calls.size(); i++) {
                    Call& c = calls[i];
                    c.host->pump(0);
                    if (sent[i] < c.keys.size() && ms_since(began) >= 20.0 * (double)sent[i]) {
                        c.host->send(c.keys.substr(sent[i], 1));
                        sent[i]++;
                    }
                    if (sent[i] < c.keys.size()) busy = true;
                    if (c.signal && !c.signal_done) {
                        busy = true;
                        if (c.door == 0) {
                            c.door = door_of(c.host->pid);
                            if (c.door) c.door_seen = Clock::now();
                            // A door that was over before it was seen gets no signal.
                            else if (c.host->line_ended || ms_since(began) > 10000)
                                c.signal_done = true;
                        }
                        if (c.door && ms_since(c.door_seen) >= c.signal_at_ms) {
                            // Only while it is still the stand-in's child: its number is not
                            // reused then.
                            if (door_of(c.host->pid) == c.door && kill(c.door, c.signal) == 0) {
                                c.signalled = true;
                                fig.signalled++;
                            }
                            c.signal_done = true;
                        }
                    }
                }
                struct timespec ts = {0, 2000000};
                nanosleep(&ts, nullptr);
            }
        }
        for (Call& c : calls) {
            ASSERT_TRUE(c.host->wait_exit(30000)) << "node " << c.node;
            int code = c.host->exit_code();
            // A door dies of SIGKILL, SIGQUIT and SIGUSR1 (after any credit move under way has
            // ended), and of SIGHUP or SIGTERM before its handlers are in place; the stand-in
            // passes that on as 128 + the signal.
            bool killed_early = c.signalled && code == 128 + c.signal;
            if (killed_early) fig.ended_by_signal++;
            EXPECT_TRUE(code == 0 || killed_early) << "node " << c.node << " exit " << code << ":\n"
                                                   << printable(c.host->out);
            EXPECT_FALSE(file_present(board + "/node" + std::to_string(c.node) + "/MODUSER.DAT"))
                << "node " << c.node << " left a credit change unapplied";
        }

        std::map<int, long long> after = host_credits(board);
        for (Call& c : calls) {
            long long delta = after[c.user] - before[c.user];
            bool transfer =
                c.action == Action::TRANSFER_BY_NAME || c.action == Action::TRANSFER_BY_NUMBER;
            if (transfer) {
                fig.transfers_attempted++;
                if (delta < 0) {
                    fig.transfers_completed++;
                    fig.credits_moved -= delta;
                }
                EXPECT_TRUE(delta == 0 || delta == -c.amount)
                    << "node " << c.node << " gave " << -delta << " of " << c.amount;
                // Unless a door killed after its rename left its move to the sysop: the bank
                // then waits for the settle command (the settling call below).
                bool bank_stopped =
                    c.host->out.find("The bank waits for the sysop") != std::string::npos;
                if (!c.signal && before[c.user] >= c.amount && !bank_stopped) {
                    EXPECT_EQ(delta, -c.amount) << "node " << c.node << ":\n"
                                                << printable(c.host->out);
                }
            } else {
                fig.withdrawals++;
                EXPECT_GE(delta, 0) << "node " << c.node;
                if (delta > 0) {
                    fig.withdrawals_paid++;
                    fig.credits_withdrawn += delta;
                }
            }
        }
        fig.rounds++;
        fig.doors += static_cast<int>(calls.size());
        settling_call();
        long long now = sum_now();
        fig.created_or_lost = now - total;
        if (now != total) {
            // What the doors said of it: the end of the sysop's log, and any move left pending.
            std::string log = read_file(board + "/door/FENWOLD.LOG");
            size_t from = log.size() > 3000 ? log.find('\n', log.size() - 3000) + 1 : 0;
            printf("journal: %zu bytes; the log's end:\n%s\n",
                   read_file(board + "/door/FENWOLD.JNL").size(), log.substr(from).c_str());
            for (Call& c : calls) {
                const char* actions[] = {"transfer by name", "transfer by number",
                                         "withdraw (menu)", "withdraw (mode)"};
                printf("node %d user %d: %s, to %d, %d credits; signal %d at %.0f ms%s; exit %d; "
                       "credits %lld -> %lld\n",
                       c.node, c.user, actions[static_cast<int>(c.action)], c.recipient, c.amount,
                       c.signal, c.signal_at_ms, c.signalled ? " (sent)" : "", c.host->exit_code(),
                       before[c.user], after[c.user]);
            }
            if (keep) {
                std::string kept = shell_output("mktemp -d '" + std::string(keep) +
                                                "/conservation-XXXXXX' | tr -d '\\n'");
                shell_output("cp -a '" + board + "' '" + board + ".before' '" + kept + "/'");
                for (Call& c : calls)
                    write_file(kept + "/node" + std::to_string(c.node) + ".out", c.host->out);
                printf("the board is kept in %s\n", kept.c_str());
            }
        }
        ASSERT_EQ(now, total) << "credits created (+) or lost (-) in round " << fig.rounds;
    }

    static void print(const char* title, const Figures& f) {
        printf("%s: %d rounds, %d doors\n"
               "  transfers attempted %d, completed %d (%lld credits)\n"
               "  withdrawals %d, paying %d (%lld credits)\n"
               "  doors signalled %d (%d died of it)\n"
               "  credits created or lost: %lld\n",
               title, f.rounds, f.doors, f.transfers_attempted, f.transfers_completed,
               f.credits_moved, f.withdrawals, f.withdrawals_paid, f.credits_withdrawn, f.signalled,
               f.ended_by_signal, f.created_or_lost);
        fflush(stdout);
    }
};

TEST_F(Conservation, EightDoorsAtOnceNeitherCreateNorLoseCredits) {
    Figures fig;
    for (int round = 0; round < 30; round++) {
        std::vector<Call> calls = plan_round(false);
        run_round(calls, false, fig);
        if (HasFatalFailure()) break;
    }
    print("Concurrent doors", fig);
    EXPECT_GT(fig.transfers_completed, 0);
    EXPECT_GT(fig.withdrawals_paid, 0);
}

// A deposit stopped between its commit mark and its rename leaves the recipient's record holding
// the credits while the caller still has them: the sum is off until the next door to take the
// ledger undoes the move. The rounds' settling call has to be that door.
TEST_F(Conservation, ADepositStoppedBeforeItsRenameIsUndoneByTheSettlingCall) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    // Killed at its first rename, the one that would give the host MODUSER.DAT.
    std::string door = dir / "stopped-door";
    write_file(door, std::string("#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec /usr/bin/strace -qq "
                                 "-o /dev/null -e inject=renameat2:signal=KILL '") +
                         FENWOLD_DOOR + "' \"$@\"\n");
    ASSERT_EQ(chmod(door.c_str(), 0755), 0);
    Call c;
    c.node = 2;
    c.user = 2;
    start(c, door);
    ASSERT_FALSE(HasFatalFailure());
    c.host->send("Dcal crane\r55\r\r    ");
    ASSERT_TRUE(c.host->wait_exit(30000));
    ASSERT_NE(read_file(board + "/door/FENWOLD.JNL"), "") << printable(c.host->out);
    ASSERT_EQ(sum_now(), total + 55) << "not stopped between the ledger's change and the rename";

    settling_call();
    EXPECT_EQ(sum_now(), total);
    EXPECT_EQ(host_credits(board)[2], START_CREDITS);
    std::map<int, long long> parked;
    ledger_credits(board + "/door/FENWOLD.DAT", nullptr, &parked);
    EXPECT_EQ(parked[3], 0);
}

TEST_F(Conservation, SignalsAtRandomMomentsNeitherCreateNorLoseCredits) {
    Figures fig;
    for (int round = 0; round < 40; round++) {
        std::vector<Call> calls = plan_round(true);
        run_round(calls, true, fig);
        if (HasFatalFailure()) break;
    }
    print("Doors sent SIGHUP, SIGTERM, SIGKILL, SIGQUIT or SIGUSR1", fig);
    printf("  moves left to the sysop (killed after the rename), finished by settle: %d\n",
           sysop_finished);
    EXPECT_GT(fig.signalled, 0);
    EXPECT_GT(fig.transfers_completed, 0);
}

} // namespace

#endif
