// The output held while the ledger is, and the ends of a refused or failed ledger operation.
#include "operation.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "app.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// The caller's output waits for the ledger's close; so do the sysop's log lines, which the kit
// holds from begin_output_hold to end_hold (the log is a shared file too).
std::string held_output;

// Shows what was gathered while the ledger was held; called once it is closed.
void release_output() {
    std::string text;
    text.swap(held_output);
    if (!text.empty()) put_text(text.c_str());
}

} // namespace

void begin_output_hold() {
    hold_ending_signals();
    sysop_log_hold();
}

void hold_format(const char* format, ...) {
    char buf[OUTPUT_BUFFER_SIZE];
    va_list ap;
    va_start(ap, format);
    if (vsnprintf(buf, sizeof buf, format, ap) > 0) held_output += buf;
    va_end(ap);
}

// The log goes first: a signal held back through the move may end the door the moment it is
// taken, and the move's line must be in the log by then.
void end_hold(LedgerHold& h) {
    h.close();
    sysop_log_release();
    // Signals are taken from here on: what follows is no part of the move, and it may show
    // messages, which must never wait for the caller with signals held.
    release_ending_signals();
    release_output();
}

// The ledger is already closed, so no other node waits on it through the pause.
bool ledger_failed(const char* notice) {
    (void)send_user_message(ERROR_NOTICE_USER, notice); // it is in the sysop's log as well
    pause_prompt();
    return false;
}

// A ledger that simply is not there yet is said by the design's words on their own.
bool ledger_not_opened(const char* verb) {
    char notice[200];
    if (nopen_failure() == NOPEN_MISSING || nopen_failure() == NOPEN_OPENED)
        snprintf(notice, sizeof notice, "Couldn't %s %s while %s was on!\n", verb, BANK_FILE,
                 door.user_name);
    else
        snprintf(notice, sizeof notice, "Couldn't %s %s while %s was on: %s!\n", verb, BANK_FILE,
                 door.user_name, nopen_failure_text());
    return ledger_failed(notice);
}

bool ledger_unreadable(LedgerHold& h, const LedgerSearch& s, const char* tail) {
    end_hold(h);
    if (s.too_large)
        put_format("%s is larger than the bank can hold.%s\r\n", BANK_FILE, tail);
    else
        put_format("Couldn't read %s.%s\r\n", BANK_FILE, tail);
    char notice[200];
    snprintf(notice, sizeof notice, "Couldn't read %s while %s was on!\n", BANK_FILE,
             door.user_name);
    return ledger_failed(notice);
}

void describe_refusal(const Failure& f, MoveEnd end, char* log, size_t log_size, char* notice,
                      size_t notice_size) {
    switch (f.refusal) {
    case Refusal::PENDING:
        snprintf(log, log_size, "refused: %s; settle it with fenwold-admin settle", f.why);
        snprintf(notice, notice_size,
                 "A stopped credit move waits for fenwold-admin settle (%s was on)!\n",
                 door.user_name);
        return;
    case Refusal::UNCOLLECTED:
        snprintf(log, log_size, "refused: %s", f.why[0] ? f.why : f.file);
        snprintf(notice, notice_size,
                 "The host did not apply MODUSER.DAT on node %u (%s was on)!\n",
                 (unsigned)door.node_number, door.user_name);
        return;
    case Refusal::UNKNOWN:
        snprintf(log, log_size, "outcome unknown (%s); fenwold-admin settle shows it",
                 f.why[0] ? f.why : f.file);
        snprintf(notice, notice_size,
                 "A credit move's outcome is unknown: run fenwold-admin settle (%s was on)!\n",
                 door.user_name);
        return;
    case Refusal::NONE:
    case Refusal::FAILED:
        break;
    }
    snprintf(log, log_size, "%s (%s)",
             end == MoveEnd::PENDING ? "failed, left for the next door to undo"
                                     : "failed, nothing moved",
             f.why[0] ? f.why : f.file);
    if (f.reason)
        snprintf(notice, notice_size, "Couldn't open %s while %s was on: %s!\n", f.file,
                 door.user_name, f.reason);
    else
        snprintf(notice, notice_size, "Couldn't write %s while %s was on!\n", f.file,
                 door.user_name);
}

// An outcome that cannot be told is never called a failure.
void show_refusal(const Failure& f, const char* nothing_moved) {
    put_text(f.shown);
    if (f.refusal == Refusal::UNKNOWN)
        put_format("Whether the credits moved cannot be told; the sysop has been told.\r\n");
    else
        put_text(nothing_moved);
}
