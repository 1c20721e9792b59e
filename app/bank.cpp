// The bank ledger shared by every node, and the credit change left for the host.
//
// Each operation holds the ledger deny-all from open to close, so its search and its rewrite see
// one consistent file. Signals only set flags, so once an operation has begun it runs to its end;
// a hang-up is noticed at the next key wait or line check.
//
// "\0011" in the debug lines is the attribute code 1 (red background): 0x01, then the digit.
#include <cstdio>
#include <cstring>

#include "app.h"
#include "dkit.h"
#include "platform.h"

int32_t transfer_amount;
int16_t target_user;
char recipient_name[26];

namespace {

// The ledger is read in blocks of whole records; a large ledger costs a few reads, not one per
// record.
constexpr size_t BLOCK_RECORDS = 2048;
uint8_t block[BLOCK_RECORDS * BANK_RECORD_SIZE];

struct LedgerSearch {
    bool failed = false; // the ledger could not be read to its end
    bool found = false;
    int64_t offset = 0; // of the matching record, or where a new one goes
    BankRecord rec{};
    uint8_t old_bytes[BANK_RECORD_SIZE]{}; // what lies at offset now
    size_t old_length = 0;                 // how many of them the file holds
};

enum class Search { WITHDRAW, DEPOSIT };

// Takes the first whole record that belongs to unum. A partial record at the end (another
// program cut the file short or wrote past a record) is never a record: it is neither matched nor
// rewritten, and a new record goes on the last record boundary, over that tail only.
LedgerSearch search_ledger(int fd, int16_t unum, Search kind) {
    LedgerSearch s;
    int32_t size = plat_file_size(fd);
    if (size < 0) {
        s.failed = true;
        return s;
    }
    int64_t whole = (int64_t)size / BANK_RECORD_SIZE * BANK_RECORD_SIZE;
    int64_t pos = 0;
    while (pos < whole) {
        size_t want = (size_t)(whole - pos) < sizeof block ? (size_t)(whole - pos) : sizeof block;
        if (plat_read_at(fd, pos, block, want) != want) {
            s.failed = true;
            return s;
        }
        for (size_t at = 0; at < want; at += BANK_RECORD_SIZE) {
            const uint8_t* bytes = block + at;
            int16_t rec_unum = (int16_t)(uint16_t)(bytes[0] | bytes[1] << 8);
            if (!debug_mode && rec_unum != unum) continue;
            BankRecord rec;
            bank_record_decode(bytes, &rec);
            if (debug_mode) {
                if (kind == Search::WITHDRAW)
                    put_format("\0011\1KUser Num: %d. User Name: %s. Credits: %ld.\n\1N", rec.unum,
                               rec.uname, (long)rec.credits);
                else
                    put_format("\0011\1KUser Num: %d. User Name: %s. Credits: %ld.\1N\n", rec.unum,
                               rec.uname, (long)rec.credits);
            }
            if (rec.unum != unum) continue;
            s.found = true;
            s.offset = pos + (int64_t)at;
            s.rec = rec;
            memcpy(s.old_bytes, bytes, BANK_RECORD_SIZE);
            s.old_length = BANK_RECORD_SIZE;
            return s;
        }
        pos += (int64_t)want;
    }
    s.offset = whole;
    s.old_length = (size_t)(size - whole);
    if (s.old_length > 0 && plat_read_at(fd, whole, s.old_bytes, s.old_length) != s.old_length)
        s.failed = true;
    return s;
}

bool write_record(int fd, int64_t offset, const BankRecord& rec) {
    uint8_t bytes[BANK_RECORD_SIZE];
    bank_record_encode(rec, bytes);
    return plat_write_at(fd, offset, bytes, sizeof bytes) == sizeof bytes;
}

// Puts back what a deposit replaced, so that a deposit whose credit change could not be left for
// the host leaves the ledger as it found it.
void undo_record(int fd, const LedgerSearch& s, int32_t size_before) {
    if (s.old_length > 0) plat_write_at(fd, s.offset, s.old_bytes, s.old_length);
    if (!s.found) plat_truncate(fd, size_before);
}

// The failure end of a ledger operation: user 1 is told, the caller sees the pause, exit 0. The
// ledger is already closed, so no other node waits on it through the pause.
[[noreturn]] void ledger_failed(const char* notice) {
    send_user_message(ERROR_NOTICE_USER, notice);
    pause_prompt();
    door_exit(0);
}

void moduser_path(char* path, size_t size) {
    snprintf(path, size, "%sMODUSER.DAT", door.node_path);
}

// MODUSER.DAT belongs to this node alone; it is created or emptied for each change.
PlatFile moduser_open() {
    char path[64];
    moduser_path(path, sizeof path);
    PlatFile f(plat_open(path, O_WRONLY | O_CREAT | O_TRUNC, PLAT_DENY_ALL, nullptr));
    if (!f.is_open()) put_format("Error opening %s for write\r\n", path);
    return f;
}

// The host adds this number to the caller's credits after the door has ended.
bool moduser_put(int fd, int32_t change) {
    if (debug_mode) put_format("\n\0011\1KCredits written to MODUSER.DAT: %ld.\1N\n", (long)change);
    char text[16];
    int n = snprintf(text, sizeof text, "%ld", (long)change);
    return n > 0 && plat_text_write(fd, text, (size_t)n);
}

// Negation that wraps at 32 bits, as the host's credit arithmetic does, without overflow.
int32_t negate32(int32_t v) {
    return (int32_t)(0u - (uint32_t)v);
}

} // namespace

bool write_moduser() {
    PlatFile f = moduser_open();
    if (!f.is_open()) return false;
    if (moduser_put(f.fd, negate32(transfer_amount))) return true;
    char path[64];
    moduser_path(path, sizeof path);
    put_format("Error writing %s\r\n", path);
    return false;
}

void bank_withdraw() {
    char notice[128];
    PlatFile ledger(nopen(BANK_FILE, O_RDWR));
    if (!ledger.is_open()) {
        put_format("Couldn't open %s.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't open %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        ledger_failed(notice);
    }
    // The directory's number for the caller's name, not the drop file's number.
    target_user = usernumber(door.user_name);
    if (target_user == 0) {
        put_format("\n\r\1GSorry, you don't exist in the user log!\1N\r\n");
        ledger.close();
        pause_prompt();
        door_exit(0);
    }
    if (debug_mode) put_format("\0011\1KEntering WITHDRAW function to read FENWOLD.DAT file.\1N\n");

    LedgerSearch s = search_ledger(ledger.fd, target_user, Search::WITHDRAW);
    if (s.failed) {
        ledger.close();
        put_format("Couldn't read %s.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't read %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        ledger_failed(notice);
    }
    if (!s.found) return;
    BankRecord& bank = s.rec;
    if (debug_mode)
        put_format("\0011\1KWe found bank.uname = %s.   user_name = %s.\1N\n", bank.uname,
                   door.user_name);
    // The number now belongs to somebody else: what is parked there is not the caller's.
    if (!same_user_name(bank.uname, door.user_name)) return;

    int32_t payout = bank.credits;
    transfer_amount = negate32(payout);
    if (!write_moduser()) {
        // Nothing reaches the caller, so nothing leaves the bank.
        transfer_amount = 0;
        put_format("\n\1R\1HYour credits stay in the bank; try again later.\1N\n\n");
        return;
    }
    bank.credits = 0;
    if (!write_record(ledger.fd, s.offset, bank)) {
        // The record still holds the credits: take back the change left for the host.
        transfer_amount = 0;
        write_moduser();
        put_format("\n\1R\1HYour credits stay in the bank; try again later.\1N\n\n");
        return;
    }
    put_format("\n\1R\1HYou withdrew \1Y\1H%ld\1R\1H credits!!!\1N\n\n", (long)payout);
    if (debug_mode)
        put_format("\0011\1KTo: (%d) %s.\nCredits: %ld.\0011\1K\n", bank.unum, bank.uname,
                   (long)bank.credits);
}

void bank_deposit() {
    char notice[160];
    PlatFile ledger(nopen(BANK_FILE, O_RDWR));
    if (!ledger.is_open()) {
        put_format("Creating %s\r\n", BANK_FILE);
        // O_CREAT without O_TRUNC: a ledger that another node just made is opened, not emptied.
        ledger = PlatFile(nopen(BANK_FILE, O_RDWR | O_CREAT));
        if (!ledger.is_open()) {
            put_format("Can't create %s.  Aborting.\r\n", BANK_FILE);
            snprintf(notice, sizeof notice, "Couldn't create %s while %s was on!\n", BANK_FILE,
                     door.user_name);
            ledger_failed(notice);
        }
    }
    if (debug_mode)
        put_format("\1N\0011\1KEntering DEPOSIT function while loop to read FENWOLD.DAT.\1N\n");

    int32_t size_before = plat_file_size(ledger.fd);
    LedgerSearch s = search_ledger(ledger.fd, target_user, Search::DEPOSIT);
    if (s.failed) {
        ledger.close();
        put_format("Couldn't read %s.  Aborting.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't read %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        ledger_failed(notice);
    }
    if (debug_mode) put_format("\n\0011\1KWe found %s.\1N\n", recipient_name);

    BankRecord bank = s.rec;
    BankRecord dropped{}; // what the old owner of a reassigned number had parked
    if (s.found) {
        // The number was given to somebody else since: the old owner's credits go with it.
        if (!same_user_name(bank.uname, recipient_name)) {
            dropped = bank;
            bank.credits = 0;
        }
    } else {
        if (debug_mode) put_format("\n\0011\1KNew entry: %s.\1N\n", recipient_name);
        bank = BankRecord{};
    }

    // Wrapping would turn the recipient's credits negative: refuse before anything is written.
    int64_t sum = (int64_t)bank.credits + transfer_amount;
    if (sum > INT32_MAX || sum < INT32_MIN) {
        ledger.close();
        put_format("The bank can't hold %ld more credits for %s.  Aborting.\r\n",
                   (long)transfer_amount, recipient_name);
        snprintf(notice, sizeof notice, "Couldn't deposit %ld credits for %s while %s was on!\n",
                 (long)transfer_amount, recipient_name, door.user_name);
        ledger_failed(notice);
    }

    // The caller's change must be sure of its file before the ledger takes the credits;
    // otherwise the recipient would gain what the caller never lost.
    PlatFile moduser = moduser_open();
    if (!moduser.is_open()) {
        ledger.close();
        put_format("Nothing was transferred.\r\n");
        snprintf(notice, sizeof notice, "Couldn't write MODUSER.DAT on node %u while %s was on!\n",
                 (unsigned)door.node_number, door.user_name);
        ledger_failed(notice);
    }

    bank.unum = target_user;
    snprintf(bank.uname, sizeof bank.uname, "%s", recipient_name);
    bank.credits = (int32_t)sum;
    if (debug_mode)
        put_format("\0011\1KTo: (%d) %s.\nCredits: %ld.\1N\n", bank.unum, bank.uname,
                   (long)bank.credits);

    bool ok = write_record(ledger.fd, s.offset, bank);
    // Written right after the ledger and under its hold: the two files change together.
    ok = ok && moduser_put(moduser.fd, negate32(transfer_amount));
    if (!ok) {
        undo_record(ledger.fd, s, size_before);
        ledger.close();
        // Whatever part of the number got out is replaced: the caller's credits do not change.
        plat_truncate(moduser.fd, 0);
        plat_write_at(moduser.fd, 0, "0", 1);
        moduser.close();
        put_format("Couldn't write %s.  Aborting.\r\n", BANK_FILE);
        snprintf(notice, sizeof notice, "Couldn't write %s while %s was on!\n", BANK_FILE,
                 door.user_name);
        ledger_failed(notice);
    }
    ledger.close();
    moduser.close();
    // Credits do not vanish unseen: user 1 learns what the reassigned number had parked.
    if (dropped.credits != 0) {
        snprintf(notice, sizeof notice,
                 "Discarded %ld credits parked for %s: user #%d is now %s. %s was on.\n",
                 (long)dropped.credits, dropped.uname, dropped.unum, recipient_name, door.user_name);
        send_user_message(ERROR_NOTICE_USER, notice);
    }
}
