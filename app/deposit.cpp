// The deposit: the amount parked in the recipient's record and its negation left in MODUSER.DAT
// for the caller, both or neither (move.cpp), then the recipient's notices.
#include <cstdio>

#include "app.h"
#include "operation.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// One deposit: who gives what to whom, and the log's words for it.
struct Deposit {
    int16_t target_user;
    const char* recipient_name;
    Credits amount;
    char what[160];
};

void show_record(const BankRecord& rec, void*) {
    hold_format("\0011\1KUser Num: %d. User Name: %s. Credits: %ld.\1N\n", rec.unum, rec.uname,
                rec.credits.as_signed());
}

// The ledger opened read/write, or created when it is missing (never emptied: O_CREAT without
// O_TRUNC opens a ledger that another node just made).
bool open_or_create_ledger(LedgerHold& h) {
    h.ledger = File();
    Status opened = nopen(BANK_FILE, OPEN_READ_WRITE, &h.ledger.fd);
    if (!opened && opened != ERROR_MISSING) {
        // Held by another node, not ours to open, or no plain file: never "Creating".
        if (opened == ERROR_HELD)
            put_format("%s is held by another node; nothing was transferred, try again "
                       "later.\r\n",
                       BANK_FILE);
        else
            put_format("Couldn't open %s.  Aborting.\r\n", BANK_FILE);
        return ledger_not_opened("open");
    }
    if (opened) return true;
    put_format("Creating %s\r\n", BANK_FILE);
    if (!nopen(BANK_FILE, OPEN_READ_WRITE | OPEN_CREATE, &h.ledger.fd)) {
        put_format("Can't create %s.  Aborting.\r\n", BANK_FILE);
        return ledger_not_opened("create");
    }
    h.ledger_created = true;
    return true;
}

// The hold could not be taken, or a stopped move stops the bank: nothing was tried.
bool not_settled(LedgerHold& h, const Deposit& d, const Failure& f) {
    end_hold(h);
    show_refusal(f, "Nothing was transferred.\r\n");
    char log[480], notice[200];
    describe_refusal(f, MoveEnd::NOT_MOVED, log, sizeof log, notice, sizeof notice);
    sysop_log("%s: %s", d.what, log);
    return ledger_failed(notice);
}

// A move that did not happen: logged, then the caller and user 1 told; false.
bool refused(LedgerHold& h, const Deposit& d, const Failure& f, MoveEnd end) {
    char log[480], notice[200];
    describe_refusal(f, end, log, sizeof log, notice, sizeof notice);
    // Logged while the hold lasts, so the line is written before any held signal is taken.
    sysop_log("%s: %s", d.what, log);
    end_hold(h);
    show_refusal(f, "Nothing was transferred.\r\n");
    return ledger_failed(notice);
}

// The recipient's record after the deposit, from what the search found; *dropped gets what the
// old owner of a reassigned number had parked, into *out. false when the record cannot hold it.
bool new_record(LedgerHold& h, const Deposit& d, const LedgerSearch& s, BankRecord* dropped,
                BankRecord* out) {
    BankRecord bank = s.rec;
    if (s.found) {
        // The number was given to somebody else since: the old owner's credits go with it.
        if (!same_user_name(bank.uname, d.recipient_name)) {
            *dropped = bank;
            bank.credits = 0;
        }
    } else {
        if (debug_mode) hold_format("\n\0011\1KNew entry: %s.\1N\n", d.recipient_name);
        bank = BankRecord{};
    }
    // Wrapping would turn the recipient's credits negative: refuse before anything is written.
    Credits sum;
    if (!bank.credits.plus(d.amount, &sum)) {
        end_hold(h);
        put_format("The bank can't hold %ld more credits for %s.  Aborting.\r\n",
                   d.amount.as_signed(), d.recipient_name);
        sysop_log("%s: refused, the record would overflow", d.what);
        char notice[200];
        snprintf(notice, sizeof notice, "Couldn't deposit %ld credits for %s while %s was on!\n",
                 d.amount.as_signed(), d.recipient_name, door.user_name);
        return ledger_failed(notice);
    }
    bank.unum = d.target_user;
    snprintf(bank.uname, sizeof bank.uname, "%s", d.recipient_name);
    bank.credits = sum;
    *out = bank;
    return true;
}

// Under the hold: the record found or appended, and the move made. true once the credits moved,
// false after every failure's messages.
bool park_credits(LedgerHold& h, const Deposit& d, BankRecord* dropped) {
    Failure f;
    if (!begin_hold(h, &f)) return not_settled(h, d, f);
    if (debug_mode)
        hold_format("\1N\0011\1KEntering DEPOSIT function while loop to read FENWOLD.DAT.\1N\n");
    LedgerSearch s =
        search_ledger(h.ledger.fd, h.id.size, d.target_user, debug_mode ? show_record : nullptr);
    if (s.failed) return ledger_unreadable(h, s, "  Aborting.");
    if (debug_mode) hold_format("\n\0011\1KWe found %s.\1N\n", d.recipient_name);
    BankRecord bank;
    if (!new_record(h, d, s, dropped, &bank)) return false;
    Credits change = d.amount.negated();
    if (debug_mode) {
        hold_format("\0011\1KTo: (%d) %s.\nCredits: %ld.\1N\n", bank.unum, bank.uname,
                    bank.credits.as_signed());
        hold_format("\n\0011\1KCredits written to MODUSER.DAT: %ld.\1N\n", change.as_signed());
    }
    MoveEnd end = run_move(h, move_for(h, MOVE_DEPOSIT, s, bank, change), &f);
    if (end != MoveEnd::MOVED) return refused(h, d, f, end);
    sysop_log("%s: done", d.what);
    if (h.ledger_created) note_ledger_created();
    end_hold(h);
    return true;
}

// The credits are parked: only now is the recipient told. Credits do not vanish unseen: user 1
// learns what a reassigned number had parked.
void send_notices(const Deposit& d, const BankRecord& dropped) {
    char notice[200];
    snprintf(notice, sizeof notice, "\1Y\1H%s transfered you %lu credits!\1N\r\n", door.user_name,
             d.amount.as_unsigned());
    const char* notices[] = {notice, "\1Y\1HGo to the User Fenwold to Withdraw them!\1N\r\n"};
    // A notice that did not go in was told to the caller and logged.
    (void)send_user_messages((uint16_t)d.target_user, notices, 2);
    if (dropped.credits == 0) return;
    snprintf(notice, sizeof notice,
             "Discarded %ld credits parked for %s: user #%d is now %s. %s was on.\n",
             dropped.credits.as_signed(), dropped.uname, dropped.unum, d.recipient_name,
             door.user_name);
    (void)send_user_message(ERROR_NOTICE_USER, notice);
}

} // namespace

bool bank_deposit(int16_t target_user, const char* recipient_name, Credits amount) {
    Deposit d{target_user, recipient_name, amount, ""};
    snprintf(d.what, sizeof d.what, "deposit from %s (#%d) to %s (#%d): %ld %s", door.user_name,
             door.current_user, recipient_name, target_user, amount.as_signed(),
             credits_word(amount));
    LedgerHold h;
    if (!open_or_create_ledger(h)) return false;
    begin_output_hold();
    BankRecord dropped{};
    if (!park_credits(h, d, &dropped)) return false;
    send_notices(d, dropped);
    return true;
}
