// FENWOLD.DAT as other nodes, other versions or a damaged disk leave it: any length, partial
// records, records of the caller under another name, duplicate and negative user numbers, credits
// near the 32-bit limits. One withdrawal or one deposit runs against it, and the credits that left
// or entered the ledger must be exactly those in MODUSER.DAT.
//
// Input: byte 0 flags (bit 0 deposit, bit 1 debug lines, bit 2 the caller is Bob, bit 3 no
// ledger at all), bytes 1-2 the recipient's user number, 3-6 the amount (both little-endian;
// the amount is taken modulo 10^9, as the dialogue allows nine digits),
// byte 7 the recipient's name; the rest is the ledger.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app.h"
#include "fuzz_support.h"

namespace {

const char* const RECIPIENTS[] = {
    "Alice Smith", "Bob Jones", "Carol White", "Dave Black", "BOB JONES", "Nobody Here", ""};

struct Ledger {
    std::vector<BankRecord> records; // whole records
    int64_t total = 0;
};

Ledger parse(const std::string& bytes) {
    Ledger l;
    for (size_t at = 0; at + BANK_RECORD_SIZE <= bytes.size(); at += BANK_RECORD_SIZE) {
        BankRecord r;
        bank_record_decode(reinterpret_cast<const uint8_t*>(bytes.data() + at), &r);
        l.records.push_back(r);
        l.total += r.credits;
    }
    return l;
}

// What MODUSER.DAT asks the host to add to the caller: 0 when there is none.
int64_t moduser_change(const std::string& path, bool* present) {
    std::string text = read_bytes(path);
    *present = exists(path);
    if (text.empty()) return 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (*end != 0) fuzz_fail("MODUSER.DAT holds \"%s\"", text.c_str());
    return v;
}

// Everything but one record (at a record boundary) is as it was, and the ledger did not shrink.
void check_one_record_changed(const std::string& before, const std::string& after) {
    if (after.size() < before.size()) fuzz_fail("the ledger shrank");
    size_t first = 0;
    while (first < before.size() && before[first] == after[first])
        first++;
    if (first == before.size() && after.size() == before.size()) return;
    size_t start = first / BANK_RECORD_SIZE * BANK_RECORD_SIZE;
    if (after.size() > before.size() && after.size() > start + BANK_RECORD_SIZE)
        fuzz_fail("the ledger grew by more than a record");
    for (size_t i = start + BANK_RECORD_SIZE; i < before.size(); i++)
        if (before[i] != after[i]) fuzz_fail("more than one record changed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    bool deposit = data[0] & 1;
    bool no_ledger = data[0] & 8;
    FuzzCaller caller;
    if (data[0] & 4) {
        caller.name = "Bob Jones";
        caller.number = 2;
    }
    fuzz_door_setup(caller);
    debug_mode = data[0] & 2;
    int16_t target_user = (int16_t)(uint16_t)(data[1] | data[2] << 8);
    // The dialogue's amounts: nine digits at most.
    int32_t transfer_amount = (int32_t)(((uint32_t)data[3] | (uint32_t)data[4] << 8 |
                                         (uint32_t)data[5] << 16 | (uint32_t)data[6] << 24) %
                                        1000000000u);
    char recipient_name[26];
    snprintf(recipient_name, sizeof recipient_name, "%s",
             RECIPIENTS[data[7] % (sizeof RECIPIENTS / sizeof RECIPIENTS[0])]);

    std::string ledger_path = board_file("door/FENWOLD.DAT");
    std::string moduser_path = board_file("node1/MODUSER.DAT");
    remove(moduser_path.c_str());
    std::string before;
    if (no_ledger) {
        remove(ledger_path.c_str());
    } else {
        before.assign(reinterpret_cast<const char*>(data + 8), size - 8);
        write_bytes(ledger_path, before.data(), before.size());
    }
    Ledger old = parse(before);
    int32_t amount = transfer_amount;
    int16_t target = target_user;

    fuzz_patient_keys();
    bool moved_all = false; // a deposit returned true: the credits moved
    fuzz_run([&] {
        if (deposit)
            moved_all = bank_deposit(target_user, recipient_name, transfer_amount);
        else
            bank_withdraw();
    });

    std::string after = read_bytes(ledger_path);
    bool ledger_now = exists(ledger_path);
    Ledger now = parse(after);
    bool moduser_present;
    int64_t change = moduser_change(moduser_path, &moduser_present);
    if (no_ledger && !deposit && ledger_now) fuzz_fail("a withdrawal created the ledger");
    if (ledger_now) check_one_record_changed(before, after);

    // What left the bank went to the caller; what the caller gave went into the bank.
    int64_t moved = now.total - old.total;
    if (!deposit) {
        if (moved != -change)
            fuzz_fail("withdrawal: the ledger lost %" PRId64 ", MODUSER.DAT pays %" PRId64, -moved,
                      change);
        return 0;
    }
    if (!moved_all) {
        if (moved != 0 || change != 0) fuzz_fail("a failed deposit changed the credits");
        return 0;
    }
    if (!moduser_present || change != -(int64_t)amount)
        fuzz_fail("deposit of %d: MODUSER.DAT asks for %" PRId64, amount, change);
    // The one loss the design allows: a user number given to somebody else takes its old credits.
    int64_t discarded = 0;
    for (const BankRecord& r : old.records) {
        if (r.unum != target) continue;
        if (!same_user_name(r.uname, recipient_name)) discarded = r.credits;
        break;
    }
    if (moved != (int64_t)amount - discarded)
        fuzz_fail("deposit of %d: the ledger gained %" PRId64, amount, moved);
    return 0;
}
