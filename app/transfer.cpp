// The dialogue: balance, Withdraw / Deposit / Quit, recipient, amount, confirmation. Runs once,
// top to bottom, and returns the door's exit code; main ends the door with it. Where the kit ends
// the session (the caller hung up, stayed idle or ran out of time, the host interrupted the node)
// the dialogue returns the exit code the kit gives, right after the call that reported it.
#include <cstdio>
#include <cstring>

#include "app.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// No exit code yet: the dialogue goes on.
constexpr int GO_ON = -1;

// The pause's key wait may end the session: its exit code is 0 too.
int pause_and_end() {
    pause_prompt();
    put_text("\1N");
    return 0;
}

// The dialogue's recipient: the name as the caller typed it and the dialogue settled it, and
// that user's number.
char recipient_name[26];
int16_t target_user;

// Settles recipient_name and target_user from what the caller typed: GO_ON, or the exit code when
// there is nobody to give to.
int settle_recipient() {
    put_format("\n\r\1GEnter User Name or Number to transfer credits to: ");
    edit_line(recipient_name, 25, INPUT_COLOUR_FIELD | INPUT_CAPITALISE_WORDS);
    if (session_over()) return session_end_code();
    if (recipient_name[0] == 0) return 1;
    // A name the caller's line could not carry whole (its '?' stands for what was lost) names
    // nobody, whoever's name or number is left of it.
    if (line_incomplete) {
        put_format("\n\r\1R\1H%s is not in the user log on %s!\r\n", recipient_name,
                   door.system_name);
        return pause_and_end();
    }

    // A positive number in the low 16 bits names a user by number; anything else is a name.
    int32_t entry_number = text_to_long32(recipient_name);
    int16_t candidate = (int16_t)(uint16_t)(uint32_t)entry_number;
    // The lookups below share one hold of the user directory.
    UserDirectory users;
    if (candidate > 0) {
        // A number that names nobody gives "UNKNOWN USER", which the lookup below finds nowhere.
        const char* name = nullptr;
        (void)username_in(users, candidate, &name);
        snprintf(recipient_name, sizeof recipient_name, "%s", name);
    }
    if (!check_line()) return session_end_code();

    if (debug_mode) put_format("\n\0011\1KSearching for: %s.\1N", recipient_name);
    if (!usernumber_in(users, recipient_name, &target_user)) {
        users.close();
        if (debug_mode) put_format("\nUser: %s.\n", recipient_name);
        if (strcmp(recipient_name, "UNKNOWN USER") != 0)
            put_format("\n\r\1R\1H%s is not in the user log on %s!\r\n", recipient_name,
                       door.system_name);
        else
            put_format("\n\r\1R\1HUser #%ld is not an active user on %s!\r\n", (long)entry_number,
                       door.system_name);
        return pause_and_end();
    }
    // From here on the recipient is named as the user directory spells them, not as typed, and
    // trimmed as the directory's lookup trims them.
    char listed[26];
    const char* name = nullptr;
    (void)username_in(users, target_user, &name); // "UNKNOWN USER" on failure, passed by below
    snprintf(listed, sizeof listed, "%s", name);
    users.close();
    trim_field(listed);
    if (listed[0] && strcmp(listed, "UNKNOWN USER") != 0 && strcmp(listed, "DELETED USER") != 0)
        snprintf(recipient_name, sizeof recipient_name, "%s", listed);
    if (target_user == door.current_user && door.user_access < SYSOP_LEVEL) {
        put_format("\n\1R\1HSorry, you can't transfer credits to yourself!!\n");
        return pause_and_end();
    }
    return GO_ON;
}

} // namespace

int transfer_dialogue() {
    // Credits are unsigned to the host: a value above 2^31 arrives negative in the drop file.
    Credits balance = door.user_credits;
    if (!sync_node()) return session_end_code();
    put_format("\n\r\1R\1HYou have \1Y\1H%lu\1N\1R\1H credits!\r\n", balance.as_unsigned());
    put_hotkey_prompt("\r\n~Withdraw, ~Deposit, or ~Quit? ");
    char keys[] = "WDQ";
    int16_t choice = choose_key(keys, 0);
    if (session_over()) return session_end_code();
    if (choice == 'W') return bank_withdraw() ? pause_and_end() : 0;
    if (choice != 'D') return 0;

    if (int code = settle_recipient(); code != GO_ON) return code;

    put_format("\n\r\1GHow many credits will you transfer: ");
    char amount_text[10] = "";
    edit_line(amount_text, 9, INPUT_COLOUR_FIELD | INPUT_DIGITS_ONLY);
    if (session_over()) return session_end_code();
    if (!sync_node() || !check_line()) return session_end_code();
    Credits amount = Credits::typed(amount_text);
    if (amount.exceeds(balance)) {
        put_format("\n\r\1R\1HYou don't have %lu credits to transfer!!!", amount.as_unsigned());
        put_text("\1N");
        return 0;
    }

    // Nothing to give, nothing to confirm: no notices, no ledger record, no MODUSER.DAT. The
    // dialogue closes as after a declined transfer.
    if (amount != 0) {
        put_format("\r\n\1GYou will transfer %lu credits to %s? ", amount.as_unsigned(),
                   recipient_name);
        if (!sync_node() || !check_line()) return session_end_code();
        // Parks the credits, leaves the caller's change in MODUSER.DAT and tells the recipient,
        // all or nothing; on a failure the door ends after its messages and pause.
        bool confirmed = ask_yes("Yes/no");
        if (session_over()) return session_end_code();
        if (confirmed && !bank_deposit(target_user, recipient_name, amount)) return 0;
    }

    if (!check_line() || !sync_node()) return session_end_code();
    (void)show_user_messages((uint16_t)door.current_user); // its message told the caller
    return pause_and_end();
}
