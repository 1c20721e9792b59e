// The withdrawal: the caller's parked credits paid out, the record emptied and the payout left
// in MODUSER.DAT, both or neither (move.cpp).
#include <cstdio>

#include "app.h"
#include "operation.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// What the withdrawal found and did, for its log line and the caller's messages.
struct Withdrawal {
    int16_t user = 0;     // the caller's number in the user directory
    bool settled = false; // the hold was taken and nothing pending stops the bank
    bool pay = false;     // the caller's record was found under the caller's name
    BankRecord bank{};
    Credits payout;
    MoveEnd end = MoveEnd::NOT_MOVED;
    Failure f;
    bool refused() const { return !settled || (pay && end != MoveEnd::MOVED); }
};

void show_record(const BankRecord& rec, void*) {
    hold_format("\0011\1KUser Num: %d. User Name: %s. Credits: %ld.\n\1N", rec.unum, rec.uname,
                rec.credits.as_signed());
}

// The ledger opened read/write: a missing one is a failure here, nothing is created (false).
bool open_ledger(LedgerHold& h) {
    h.ledger = File();
    if (nopen(BANK_FILE, OPEN_READ_WRITE, &h.ledger.fd)) return true;
    put_format("Couldn't open %s.\r\n", BANK_FILE);
    return ledger_not_opened("open");
}

// Under the hold: the caller's record searched and, when it is theirs, paid out. false when the
// ledger could not be read (the hold ended, everybody told).
bool pay_out(LedgerHold& h, Withdrawal* w) {
    w->settled = begin_hold(h, &w->f);
    if (debug_mode)
        hold_format("\0011\1KEntering WITHDRAW function to read FENWOLD.DAT file.\1N\n");
    LedgerSearch s;
    if (w->settled)
        s = search_ledger(h.ledger.fd, h.id.size, w->user, debug_mode ? show_record : nullptr);
    if (w->settled && s.failed) return ledger_unreadable(h, s, "");
    w->bank = s.rec;
    w->pay = w->settled && s.found;
    if (w->pay && debug_mode)
        hold_format("\0011\1KWe found bank.uname = %s.   user_name = %s.\1N\n", w->bank.uname,
                    door.user_name);
    // The number now belongs to somebody else: what is parked there is not the caller's.
    if (w->pay && !same_user_name(w->bank.uname, door.user_name)) w->pay = false;
    w->payout = w->bank.credits;
    if (!w->pay) return true;
    if (debug_mode)
        hold_format("\n\0011\1KCredits written to MODUSER.DAT: %ld.\1N\n", w->payout.as_signed());
    BankRecord emptied = w->bank;
    emptied.credits = 0;
    w->end = run_move(h, move_for(h, MOVE_WITHDRAWAL, s, emptied, w->payout), &w->f);
    w->bank.credits = 0;
    return true;
}

// Logged while the hold lasts, so the line is written before any held signal is taken.
void log_withdrawal(const Withdrawal& w, char* notice, size_t notice_size) {
    if (w.refused()) {
        char log[480];
        describe_refusal(w.f, w.end, log, sizeof log, notice, notice_size);
        if (w.pay)
            sysop_log("withdrawal by %s (#%d): %ld %s: %s", door.user_name, w.user,
                      w.payout.as_signed(), credits_word(w.payout), log);
        else
            sysop_log("withdrawal by %s (#%d): %s", door.user_name, w.user, log);
    } else if (w.pay) {
        sysop_log("withdrawal by %s (#%d): %ld %s: done", door.user_name, w.user,
                  w.payout.as_signed(), credits_word(w.payout));
    }
}

} // namespace

bool bank_withdraw() {
    Withdrawal w;
    // The directory's number for the caller's name, not the drop file's number. Looked up before
    // the ledger is taken, so that the ledger is never held with the user directory or while a
    // message waits for the caller.
    if (!usernumber(door.user_name, &w.user)) {
        put_format("\n\r\1GSorry, you don't exist in the user log!\1N\r\n");
        pause_prompt();
        return false;
    }
    LedgerHold h;
    if (!open_ledger(h)) return false;
    begin_output_hold();
    if (!pay_out(h, &w)) return false;
    char notice[200];
    log_withdrawal(w, notice, sizeof notice);
    end_hold(h);
    if (w.refused()) {
        // Nothing reaches the caller, so nothing leaves the bank.
        show_refusal(w.f, "\n\1R\1HYour credits stay in the bank; try again later.\1N\n\n");
        (void)send_user_message(ERROR_NOTICE_USER, notice); // logged as well
        return true;
    }
    if (!w.pay) return true;
    put_format("\n\1R\1HYou withdrew \1Y\1H%ld\1R\1H credits!!!\1N\n\n", w.payout.as_signed());
    if (debug_mode)
        put_format("\0011\1KTo: (%d) %s.\nCredits: %ld.\0011\1K\n", w.bank.unum, w.bank.uname,
                   w.bank.credits.as_signed());
    return true;
}
