// The ledger's record layout, the rule for when two names are the same user, and every read and
// write of FENWOLD.DAT. The file is held by the caller of each (the operation or the settle).
#include "ledger.h"

#include <climits>
#include <cstring>

#include <dkit/dkit.h>

using namespace dkit;

namespace {

// Offsets of the fields inside the 32 bytes.
constexpr int UNUM_AT = 0;
constexpr int UNAME_AT = 2;
constexpr int UNAME_SIZE = 26;
constexpr int CREDITS_AT = 28;

int16_t unum_of(const uint8_t bytes[BANK_RECORD_SIZE]) {
    return (int16_t)(uint16_t)(bytes[UNUM_AT] | bytes[UNUM_AT + 1] << 8);
}

// The ledger is read in blocks of whole records; a large ledger costs a few reads, not one per
// record.
constexpr size_t BLOCK_RECORDS = 2048;
uint8_t block[BLOCK_RECORDS * BANK_RECORD_SIZE];

// Looks through want bytes of whole records read at pos; true once one belongs to unum.
bool search_block(LedgerSearch* s, int64_t pos, size_t want, int16_t unum, RecordSeen seen,
                  void* context) {
    for (size_t at = 0; at < want; at += BANK_RECORD_SIZE) {
        const uint8_t* bytes = block + at;
        if (!seen && unum_of(bytes) != unum) continue;
        BankRecord rec;
        bank_record_decode(bytes, &rec);
        if (seen) seen(rec, context);
        if (rec.unum != unum) continue;
        s->found = true;
        s->offset = pos + (int64_t)at;
        s->rec = rec;
        memcpy(s->old_bytes, bytes, BANK_RECORD_SIZE);
        s->old_length = BANK_RECORD_SIZE;
        return true;
    }
    return false;
}

} // namespace

void bank_record_decode(const uint8_t bytes[BANK_RECORD_SIZE], BankRecord* rec) {
    rec->unum = unum_of(bytes);
    memcpy(rec->uname, bytes + UNAME_AT, UNAME_SIZE);
    // Another program may have filled all 26 bytes; a name is never more than 25 characters.
    rec->uname[UNAME_SIZE - 1] = 0;
    rec->credits = Credits::get(bytes + CREDITS_AT);
}

void bank_record_encode(const BankRecord& rec, uint8_t bytes[BANK_RECORD_SIZE]) {
    uint16_t u = (uint16_t)rec.unum;
    bytes[UNUM_AT] = (uint8_t)u;
    bytes[UNUM_AT + 1] = (uint8_t)(u >> 8);
    // Bytes after the terminator are not significant; zeros keep the file free of stale names.
    size_t len = strnlen(rec.uname, UNAME_SIZE - 1);
    memset(bytes + UNAME_AT, 0, UNAME_SIZE);
    memcpy(bytes + UNAME_AT, rec.uname, len);
    rec.credits.put(bytes + CREDITS_AT);
}

// The user directory's lookup ignores letter case and the line editor capitalises what is typed,
// so one user reaches the ledger under several spellings; they must never count as two users.
bool same_user_name(const char* a, const char* b) {
    return dkit::same_text_blind(a, b);
}

LedgerSearch search_ledger(int fd, int64_t file_size, int16_t unum, RecordSeen seen,
                           void* context) {
    LedgerSearch s;
    // A ledger past 2 GiB (damaged, or sparse) is never searched or written inside: its records
    // could not all be seen, and a new one would land among them.
    if (file_size >= INT32_MAX) {
        s.failed = s.too_large = true;
        return s;
    }
    int32_t size = (int32_t)file_size;
    s.size = size;
    int64_t whole = (int64_t)size / BANK_RECORD_SIZE * BANK_RECORD_SIZE;
    for (int64_t pos = 0; pos < whole;) {
        size_t want = (size_t)(whole - pos) < sizeof block ? (size_t)(whole - pos) : sizeof block;
        size_t got = 0;
        if (!read_at(fd, pos, block, want, &got) || got != want) {
            s.failed = true;
            return s;
        }
        if (search_block(&s, pos, want, unum, seen, context)) return s;
        pos += (int64_t)want;
    }
    s.offset = whole;
    s.old_length = (size_t)(size - whole);
    size_t got = 0;
    if (s.old_length > 0 &&
        (!read_at(fd, whole, s.old_bytes, s.old_length, &got) || got != s.old_length))
        s.failed = true;
    return s;
}

bool ledger_read_at(int fd, int64_t offset, int64_t* size, uint8_t at[BANK_RECORD_SIZE],
                    size_t* got) {
    FileIdentity id;
    if (!file_identity(fd, &id)) return false;
    *size = id.size;
    *got = 0;
    if (offset >= id.size) return true;
    size_t want =
        id.size - offset < BANK_RECORD_SIZE ? (size_t)(id.size - offset) : (size_t)BANK_RECORD_SIZE;
    return read_at(fd, offset, at, want, got).ok() && *got == want;
}

bool ledger_put(int fd, int64_t offset, const uint8_t* bytes, size_t count) {
    return write_at(fd, offset, bytes, count).ok() && sync_file(fd).ok();
}

bool ledger_put_back(int fd, int64_t offset, const uint8_t* old_bytes, size_t old_length) {
    if (old_length < BANK_RECORD_SIZE) {
        if (!truncate_file(fd, offset)) return false;
        if (old_length > 0 && !write_at(fd, offset, old_bytes, old_length)) return false;
        return sync_file(fd).ok();
    }
    return ledger_put(fd, offset, old_bytes, BANK_RECORD_SIZE);
}
