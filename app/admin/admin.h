// fenwold-admin: Fenwold's own sysop tool. The bank ledger listed, a stopped credit move settled
// on the sysop's word, the sysop's log shown: on any board, given as the door directory where
// FENWOLD.DAT lives (or as a board made by fenwold-host create).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app.h"
#include "cli.h"
#include "journal.h"

// Where a board keeps what this tool reads: the door directory, the node directories that may
// hold a move's files, and the user directory that the ledger's names are checked against.
struct BoardDirs {
    std::string door_dir;           // ends in '/'
    std::vector<std::string> nodes; // node directories, each ending in '/'
    std::string name_file;          // USER/NAME.DAT; "" when no drop file names it
};

// The words a command was given: a stand-in's board (host/board.txt under it: door/, node1..N/,
// data/), or a door directory holding one of the files needs names, whose node directories are
// its sibling directories that hold a drop file, and those named by --node. false after a
// message; name_missing: a path that is not there at all is told as such.
bool board_dirs(const Args& args, const std::vector<const char*>& needs, BoardDirs* dirs,
                bool name_missing = true);

// The ledger read in blocks of LEDGER_BLOCK_RECORDS records, each block under a hold of its own
// (deny-write sharing, taken and given back around one read), so that a door never waits on the
// sysop's reading longer than on another door's search. Nothing is printed while the ledger is
// held: each block is handed to each after its hold has ended (cmd_ledger.cpp).
constexpr size_t LEDGER_BLOCK_RECORDS = 2048;
struct LedgerScan {
    bool exists = false;
    int64_t size = 0;       // the ledger's length when its first block was read
    size_t records = 0;     // whole records handed to each
    size_t tail_bytes = 0;  // a partial record at the end
    bool changed = false;   // a door wrote the ledger between two blocks
    bool too_large = false; // past the 2 GiB the door can hold: refused, nothing read
};
// each receives the records of one block and the index of its first; returning false ends the
// scan there (no failure). false after a message when the ledger cannot be read, and for a
// ledger the door refuses as larger than the bank can hold (scan->too_large).
bool ledger_scan(const std::string& door_dir,
                 const std::function<bool(const std::vector<BankRecord>&, size_t)>& each,
                 LedgerScan* scan);

// A pending credit move in the board's journal, as ledger shows it (cmd_settle.cpp).
void show_journal(const std::string& door_dir);

// The sysop's log the doors keep beside the ledger.
inline const char* sysop_log_file() {
    return fenwold_settings().log_file;
}

// The commands (one file each), with their prologue's words (run_program).
extern const Command CMD_LEDGER, CMD_SETTLE, CMD_LOG;
