// The bank door's own values and operations, shared by start-up, the ledger and the dialogue.
#pragma once

#include <cstdint>

#include "credits.h"
#include "fenwold_version.h"
#include "ledger.h"

#include <dkit/dkit.h>

// The banner's "Version 1.20 22/Sept/1994", made by the build from its one version source.
constexpr const char* FENWOLD_VERSION = FENWOLD_VERSION_TEXT;
// Failure notices of the ledger go to this user's mailbox.
constexpr uint16_t ERROR_NOTICE_USER = 1;

extern bool debug_mode;
extern bool withdraw_mode;

// Fenwold's names for the kit (FENWOLD.LOG, the FENWOLD_ variables, notices to user 1).
dkit::Settings fenwold_settings();

// Start-up: the whole run; returns the door's exit code, which main ends the door with.
int door_main(int argc, char** argv);
void read_option_word(const char* word);
// Logs "created the ledger FENWOLD.DAT in DIR" (the working directory): the ledger's first
// deposit calls it once the ledger it created holds the record. The directory tells the sysop
// where the board's ledger lives, and a second ledger made by a node started elsewhere.
void note_ledger_created();

// The standard string-to-long conversion as with a 32-bit long: leading white space, a
// sign, digits up to the first other byte; saturates at the 32-bit limits, 0 without digits.
int32_t text_to_long32(const char* text);

// Pays out the caller's record: the record emptied and the payout in MODUSER.DAT, both or
// neither (move.cpp explains how). true after its messages, for the caller to pause; false when
// it failed and paused itself: the door then ends with exit code 0.
bool bank_withdraw();
// Parks amount credits for the user target_user, named recipient_name as the dialogue settled
// it, and leaves the caller's change (its negation) in MODUSER.DAT, both or neither, then sends
// the recipient's two notices. true when the credits moved; false on every failure, after its
// messages, the notice to user 1 and the pause: the door then ends with exit code 0.
bool bank_deposit(int16_t target_user, const char* recipient_name, Credits amount);

// The dialogue, from the balance to the end: returns the door's exit code.
int transfer_dialogue();
