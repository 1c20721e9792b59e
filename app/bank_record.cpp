// The ledger's record layout and the rule for when two names are the same user.
#include <cstring>

#include <dkit/dkit.h>

#include "app.h"

// Offsets of the fields inside the 32 bytes.
constexpr int UNUM_AT = 0;
constexpr int UNAME_AT = 2;
constexpr int UNAME_SIZE = 26;
constexpr int CREDITS_AT = 28;

void bank_record_decode(const uint8_t bytes[BANK_RECORD_SIZE], BankRecord* rec) {
    rec->unum = (int16_t)(uint16_t)(bytes[UNUM_AT] | bytes[UNUM_AT + 1] << 8);
    memcpy(rec->uname, bytes + UNAME_AT, UNAME_SIZE);
    // Another program may have filled all 26 bytes; a name is never more than 25 characters.
    rec->uname[UNAME_SIZE - 1] = 0;
    uint32_t c = (uint32_t)bytes[CREDITS_AT] | (uint32_t)bytes[CREDITS_AT + 1] << 8 |
                 (uint32_t)bytes[CREDITS_AT + 2] << 16 | (uint32_t)bytes[CREDITS_AT + 3] << 24;
    rec->credits = (int32_t)c;
}

void bank_record_encode(const BankRecord& rec, uint8_t bytes[BANK_RECORD_SIZE]) {
    uint16_t u = (uint16_t)rec.unum;
    bytes[UNUM_AT] = (uint8_t)u;
    bytes[UNUM_AT + 1] = (uint8_t)(u >> 8);
    // Bytes after the terminator are not significant; zeros keep the file free of stale names.
    size_t len = strnlen(rec.uname, UNAME_SIZE - 1);
    memset(bytes + UNAME_AT, 0, UNAME_SIZE);
    memcpy(bytes + UNAME_AT, rec.uname, len);
    uint32_t c = (uint32_t)rec.credits;
    for (int i = 0; i < 4; i++)
        bytes[CREDITS_AT + i] = (uint8_t)(c >> (8 * i));
}

// The user directory's lookup ignores letter case and the line editor capitalises what is typed,
// so one user reaches the ledger under several spellings; they must never count as two users.
bool same_user_name(const char* a, const char* b) {
    return dkit::same_text_blind(a, b);
}
