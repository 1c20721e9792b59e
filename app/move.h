// A credit move under the ledger's hold: the hold itself (step 0 and the lost hold), the steps
// that change the ledger and MODUSER.DAT all or nothing, and what a refused move reports. The
// protocol is explained at the top of move.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "journal.h"
#include "ledger.h"
#include <dkit/dkit.h>

// Why an operation changed nothing.
enum class Refusal {
    NONE,
    FAILED,      // a file could not be read or written
    PENDING,     // a stopped move waits for the sysop
    UNCOLLECTED, // the host has not applied an earlier MODUSER.DAT
    UNKNOWN,     // this move's outcome cannot be told
};

// What went wrong, for the caller (shown), the log (why) and user 1's notice (file).
struct Failure {
    Refusal refusal = Refusal::NONE;
    char shown[200] = "";
    char file[64] = "";
    char why[400] = "";
    const char* reason = nullptr; // why the file could not be used, when the system told
};

// "credit" for 1 and -1, else "credits".
inline const char* credits_word(long n) {
    return n == 1 || n == -1 ? "credit" : "credits";
}

// Fills *f and returns false, for "return failed(...)".
bool failed(Failure* f, Refusal r, const char* file, const char* format, ...) DKIT_PRINTF(4, 5);

// The ledger, and the journal beside it, held for one operation.
struct LedgerHold {
    dkit::File ledger;
    dkit::File journal;
    dkit::FileIdentity id;       // of the ledger
    bool ledger_created = false; // by this operation
    bool journal_torn = false;   // holds a torn record: cut before it is written again
    // The node directory, opened for step 0's listing and kept for the move's flushes of it, and
    // what the listing found of MODUSER.DAT there.
    dkit::File node_dir;
    NodeDirLook node_look;
    // The hold may be gone (a network mount's servers dropped this machine's locks): nothing
    // more is done through either descriptor.
    bool lost() const { return dkit::file_lost(ledger.fd) || dkit::file_lost(journal.fd); }
    void close();
};

// Step 0 with the ledger open in h.ledger: takes the journal and settles what it holds, and then
// this node's stray move files. false, with *f, when the bank cannot move credits now.
bool begin_hold(LedgerHold& h, Failure* f);

enum class MoveEnd {
    MOVED,     // both files changed
    NOT_MOVED, // neither changed
    PENDING,   // the ledger may hold the change and the host pays nothing: the next door undoes it
    UNKNOWN,   // whether the host finds MODUSER.DAT cannot be told: the sysop settles it
};

// The move that puts rec where the search s found its place, with change for the host.
Move move_for(const LedgerHold& h, uint8_t kind, const LedgerSearch& s, const BankRecord& rec,
              Credits change);
// Steps 1 to 7. Anything but MOVED leaves *f saying why.
MoveEnd run_move(LedgerHold& h, const Move& m, Failure* f);
