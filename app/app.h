// The bank door's own values and operations, shared by start-up, the ledger and the dialogue.
#pragma once

#include <cstdint>

constexpr const char* FENWOLD_VERSION = "Version 1.20 22/Sept/1994";
constexpr const char* BANK_FILE = "FENWOLD.DAT";
// Failure notices of the ledger go to this user's mailbox.
constexpr uint16_t ERROR_NOTICE_USER = 1;

constexpr int BANK_RECORD_SIZE = 32;

// One record of the ledger. In the file: 32 bytes, packed, little-endian, in this order.
struct BankRecord {
    int16_t unum;    // the user number the record belongs to
    char uname[26];  // that user's name, zero-terminated, at most 25 characters
    int32_t credits; // parked for this user and not yet withdrawn
};

void bank_record_decode(const uint8_t bytes[BANK_RECORD_SIZE], BankRecord* rec);
void bank_record_encode(const BankRecord& rec, uint8_t bytes[BANK_RECORD_SIZE]);

extern bool debug_mode;
extern bool withdraw_mode;
extern int32_t transfer_amount; // credits the caller gives away; write_moduser writes its negation
extern int16_t target_user;     // whose record the ledger operation seeks
extern char recipient_name[26]; // the recipient as the dialogue settled it

// Start-up: the whole run; never returns.
[[noreturn]] void door_main(int argc, char** argv);
void read_option_word(const char* word);

void bank_withdraw();
void bank_deposit();
void write_moduser();

[[noreturn]] void transfer_dialogue();
