// Placeholder until this part is written.
#include "app.h"
int32_t transfer_amount; int16_t target_user; char recipient_name[26];
void bank_record_decode(const uint8_t*, BankRecord* r) { *r = BankRecord{}; }
void bank_record_encode(const BankRecord&, uint8_t*) {}
void bank_withdraw() {}
void bank_deposit() {}
void write_moduser() {}
