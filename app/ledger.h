// The bank ledger FENWOLD.DAT: its record, and every read and write of the file. The operations
// and the settling of a stopped move reach the ledger only through these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "credits.h"

constexpr const char* BANK_FILE = "FENWOLD.DAT";
constexpr int BANK_RECORD_SIZE = 32;

// One record of the ledger. In the file: 32 bytes, packed, little-endian, in this order.
struct BankRecord {
    int16_t unum;    // the user number the record belongs to
    char uname[26];  // that user's name, zero-terminated, at most 25 characters
    Credits credits; // parked for this user and not yet withdrawn
};

// decode always leaves uname terminated; encode zero-fills uname after its terminator.
void bank_record_decode(const uint8_t bytes[BANK_RECORD_SIZE], BankRecord* rec);
void bank_record_encode(const BankRecord& rec, uint8_t bytes[BANK_RECORD_SIZE]);

// Same user name? Letters compared without regard to ASCII case, other bytes exactly.
bool same_user_name(const char* a, const char* b);

// What a search of the held ledger found for one user number.
struct LedgerSearch {
    bool failed = false;    // the ledger could not be read to its end
    bool too_large = false; // past the 2 GiB a record offset can have
    bool found = false;
    int64_t offset = 0; // of the matching record, or where a new one goes
    int32_t size = 0;   // of the ledger when it was searched
    BankRecord rec{};
    uint8_t old_bytes[BANK_RECORD_SIZE]{}; // what lies at offset now
    size_t old_length = 0;                 // how many of them the file holds
};
// Called for every whole record the search reads, up to the match.
using RecordSeen = void (*)(const BankRecord& rec, void* context);

// Takes the first whole record that belongs to unum in the ledger of size bytes. A partial record
// at the end is never a record: a new one goes on the last record boundary, over that tail only.
// seen, when given, is shown every record read up to the match.
LedgerSearch search_ledger(int fd, int64_t size, int16_t unum, RecordSeen seen = nullptr,
                           void* context = nullptr);

// The ledger's size, and the (up to) 32 bytes at offset: *got of them, which is what the file
// holds there. false when either cannot be read.
bool ledger_read_at(int fd, int64_t offset, int64_t* size, uint8_t at[BANK_RECORD_SIZE],
                    size_t* got);
// Writes count bytes at offset, flushed.
bool ledger_put(int fd, int64_t offset, const uint8_t* bytes, size_t count);
// Puts back the old_length bytes that lay at offset, restartably: a shorter tail than a record
// (an append's) is put back by cutting the ledger to offset first, then writing the tail; a stop
// between the two leaves the ledger at the record boundary. Flushed.
bool ledger_put_back(int fd, int64_t offset, const uint8_t* old_bytes, size_t old_length);
