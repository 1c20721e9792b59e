// What the two ledger operations (withdraw.cpp, deposit.cpp) share: the caller's output and the
// log held while the ledger is, and the words a refused or failed operation ends with.
//
// Each operation holds the ledger deny-all from open to close, so its search and its rewrite see
// one consistent file. While it is held nothing is shown to the caller: what an operation has to
// say (its debug lines included) is gathered and shown once the ledger is closed, so no paging
// pause or stalled line can keep another node out of the ledger.
//
// "\0011" in the debug lines is the attribute code 1 (red background): 0x01, then the digit.
#pragma once

#include <cstddef>

#include "move.h"
#include <dkit/dkit.h>

// Starts the hold of the caller's output and the log: signals that could end the door are held
// back, the log's lines wait, and hold_format gathers what the caller is to see.
void begin_output_hold();
void hold_format(const char* format, ...) DKIT_PRINTF(1, 2);
// Ends the hold: the files closed, what was logged written, signals taken again, what was
// gathered shown.
void end_hold(LedgerHold& h);

// The failure end of a ledger operation: user 1 is told, the caller sees the pause; false, which
// the operation returns, and the door then ends with exit code 0.
bool ledger_failed(const char* notice);
// The ledger could not be opened (or created, as verb says): user 1 is told why. false.
bool ledger_not_opened(const char* verb);
// The search could not read the ledger: the hold ended, the caller told (the line ending in
// tail), user 1 told; false.
bool ledger_unreadable(LedgerHold& h, const LedgerSearch& s, const char* tail);

// How a move that did not happen ends in the log, and the notice that tells user 1.
void describe_refusal(const Failure& f, MoveEnd end, char* log, size_t log_size, char* notice,
                      size_t notice_size);
// The caller's words for a refusal: what failed, then either "unknown" or the operation's own
// line (nothing_moved).
void show_refusal(const Failure& f, const char* nothing_moved);
