// A board for the credit-move sweeps that stop the door more than once: the scenarios, the door
// run (traced or killed by strace), the host's part and the count of credits. Only the door's
// behaviour as a host sees it is used here: its files, its exit, MODUSER.DAT.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace moves {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// The leak checker cannot run in a traced process: under the sanitizers it would fail the run.
inline constexpr const char* TRACED_ENV = "ASAN_OPTIONS=detect_leaks=0";

struct Rec {
    int16_t unum;
    const char* name;
    int32_t credits;
};
std::string encode_all(const std::vector<Rec>& recs);
// The credits in the whole records of a ledger.
long long ledger_sum(const std::string& bytes);
// One "%ld" and nothing else, as the host reads it.
bool parse_change(const std::string& text, long long* value);

// One credit move and the board it starts from.
struct Scenario {
    const char* label;
    const char* caller;
    int caller_number;
    std::vector<std::string> options; // after the two host arguments
    std::string keys;
    bool with_ledger;
    std::vector<Rec> ledger;
    std::string ledger_tail; // bytes after the whole records (a partial record)
    // A deposit stopped before its rename left its files in the node directory, and the
    // journal and the ledger were put back: a stray change from before.
    bool stray_change = false;
};

// Users: 1 Alice Smith, 2 Bob Jones, 3 Carol White, 4 deleted, 5 BOB SMITH. These are inline so
// that they are built before a test file's own table of scenarios copies them.
inline const std::vector<Rec> LEDGER = {{2, "Bob Jones", 50}, {5, "BOB SMITH", 7}};

// The moves the sweeps share, each from LEDGER.
inline const Scenario DEPOSIT_TO_AN_EXISTING_RECORD = {.label = "deposit to an existing record",
                                                       .caller = "Alice Smith",
                                                       .caller_number = 1,
                                                       .keys = "Dbob jones\r100\r\r    ",
                                                       .with_ledger = true,
                                                       .ledger = LEDGER};
inline const Scenario DEPOSIT_TO_A_NEW_RECORD = {.label = "deposit to a new record",
                                                 .caller = "Alice Smith",
                                                 .caller_number = 1,
                                                 .keys = "Dcarol white\r100\r\r    ",
                                                 .with_ledger = true,
                                                 .ledger = LEDGER};
inline const Scenario WITHDRAWAL_BY_THE_OPTION_WORD = {.label = "withdrawal by the option word",
                                                       .caller = "Bob Jones",
                                                       .caller_number = 2,
                                                       .options = {"withdraw"},
                                                       .keys = "    ",
                                                       .with_ledger = true,
                                                       .ledger = LEDGER};
inline const Scenario WITHDRAWAL_AT_THE_MENU = {.label = "withdrawal at the menu",
                                                .caller = "Bob Jones",
                                                .caller_number = 2,
                                                .keys = "W    ",
                                                .with_ledger = true,
                                                .ledger = LEDGER};

// A parameter's test name: the letters and digits of its label.
std::string test_name(const char* label);

// One door run's end as a host sees it.
struct Run {
    bool exited = false;
    int exit_code = -1;
    int signal = 0;
    std::string output;
};

struct MoveBoard {
    FixtureBoard board;
    std::string scratch; // outside the board's directories: logs and the like

    MoveBoard();
    // The directories whose files the door owns: its working directory and the node directories.
    std::vector<std::string> owned_dirs() const;
    std::string journal() const { return board.door_dir() + "/FENWOLD.JNL"; }

    // The board as the scenario starts: users, drop files on nodes 1 and 2, the ledger, nothing
    // else in the door's directories.
    void reset(const Scenario& s);
    // The scenario's door on node 1, under strace with these options when any are given.
    Run run_move(const Scenario& s, const std::vector<std::string>& strace_args = {});
    // The board's next call: BOB SMITH withdraws on node 2.
    Run run_next(const std::vector<std::string>& strace_args = {});
    // The host's part on every node: each MODUSER.DAT read, added up into *paid and removed.
    // false (with *problem set) when one is not a whole number.
    // *by_move, when given, adds what was applied for each move, by its number (the marker that
    // shares MODUSER.DAT's file; -1 when none does).
    bool host_collects(long long* paid, std::string* problem,
                       std::map<int, long long>* by_move = nullptr);
};

// The stand-in's settle command on a door directory, with these words; its output and code.
struct Settled {
    int code = -1;
    std::string output;
};
Settled run_settle(const std::string& door_dir, const std::vector<std::string>& words = {});

// A sysop settling what the doors left pending, by the settle command alone: it is run to show
// the move, and then with the one word it does not refuse, or, where the files cannot tell, the
// word the host's own record supports (applied: what the host applied for each move by its
// number, as host_collects tells; the key 0 stands for whatever move is pending). Returns false,
// with *problem, when no offered word settles it. *word receives the words used ("" when nothing
// was pending).
bool sysop_settles(const std::string& door_dir, const std::map<int, long long>& applied,
                   std::string* word, std::string* problem);

// A caller on a plain terminal of 127 rows.
FixtureCaller plain_caller(const char* name, int number, int node = 1);
// The drop files a move starts from: this caller on node 1, BOB SMITH (the next call) on node 2.
void write_move_drop_files(const FixtureBoard& board, const char* caller, int number);

// strace's options for a run: quiet, into log (or nowhere), with the extra words.
std::vector<std::string> strace_options(const std::string& log, std::vector<std::string> extra);

} // namespace moves
