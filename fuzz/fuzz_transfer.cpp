// Key streams into the whole door dialogue, from the balance to the end: any choice, any
// recipient typed by name or number, any amount, hot keys anywhere, the line ending at any
// point. Whatever happens, the credits that leave the caller (MODUSER.DAT) are exactly those
// that enter the ledger, and a caller never gives more than the balance.
// Input: byte 0 the caller (bit 0 sysop, bits 1-2 terminal, bit 3 debug lines), byte 1 the
// balance; the rest are keys.
#include <cinttypes>
#include <cstdlib>
#include <sanitizer/lsan_interface.h>

#include "app.h"
#include "fuzz_support.h"

namespace {

const int32_t BALANCES[] = {1000, 0, 1, 999999999, INT32_MAX, -1, 250, 5};

int64_t ledger_total(const std::string& bytes) {
    int64_t total = 0;
    for (size_t at = 0; at + BANK_RECORD_SIZE <= bytes.size(); at += BANK_RECORD_SIZE) {
        BankRecord r;
        bank_record_decode(reinterpret_cast<const uint8_t*>(bytes.data() + at), &r);
        total += r.credits;
    }
    return total;
}

std::string starting_ledger() {
    std::string bytes;
    const BankRecord records[] = {
        {2, "Bob Jones", 40}, {1, "Alice Smith", 75}, {5, "Dave Black", 0}};
    for (const BankRecord& r : records) {
        uint8_t rec[BANK_RECORD_SIZE];
        bank_record_encode(r, rec);
        bytes.append(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    FuzzCaller caller;
    caller.access = data[0] & 1 ? 95 : 50;
    caller.term = (data[0] >> 1) & (TERM_ANSI | TERM_COLOR);
    caller.credits = BALANCES[data[1] % (sizeof BALANCES / sizeof BALANCES[0])];
    fuzz_door_setup(caller);
    debug_mode = data[0] & 8;
    reset_node_file();
    for (const char* box :
         {"data/MSGS/0001.MSG", "data/MSGS/0002.MSG", "data/MSGS/0003.MSG", "data/MSGS/0005.MSG",
          "data/MSGS/N001.MSG", "data/MSGS/N002.MSG", "data/MSGS/N003.MSG", "data/MSGS/N004.MSG"})
        remove(board_file(box).c_str());
    std::string ledger_path = board_file("door/FENWOLD.DAT");
    std::string moduser_path = board_file("node1/MODUSER.DAT");
    const std::string before = starting_ledger();
    write_bytes(ledger_path, before.data(), before.size());
    remove(moduser_path.c_str());
    fuzz_keys(data + 2, size - 2);

    // The dialogue returns the door's exit code, and the end of a run does not free what the
    // process would have freed by ending: nothing it leaves is a leak.
    int code = -1;
    __lsan_disable();
    fuzz_run([&] { code = transfer_dialogue(); });
    __lsan_enable();
    if (code != 0 && code != 1) fuzz_fail("the dialogue returned exit code %d", code);

    int64_t moved = ledger_total(read_bytes(ledger_path)) - ledger_total(before);
    std::string text = read_bytes(moduser_path);
    char* end = nullptr;
    long long change = text.empty() ? 0 : strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end != 0) fuzz_fail("MODUSER.DAT holds \"%s\"", text.c_str());
    if (moved != -change)
        fuzz_fail("the ledger moved %" PRId64 " credits, MODUSER.DAT %lld", moved, change);
    if (change < 0 && (uint64_t)-change > (uint32_t)caller.credits)
        fuzz_fail("%lld credits given from a balance of %u", -change, (uint32_t)caller.credits);
    return 0;
}
