// Small questions on top of wait_key: yes/no with either default, a hot-key choice that also
// takes a number, and a bounded number. Keys are read upper-cased; each echoes its answer.
#include "terminal_internal.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

constexpr uint8_t KEY_CTRL_C = 3;
constexpr uint8_t KEY_BACKSPACE = 8;
constexpr uint8_t KEY_ENTER = 13;

// Backspace, or the DEL that many terminals send for it (not the Delete key, which erased
// nothing here on the PC).
bool is_erase(uint8_t k) {
    return k == KEY_BACKSPACE || (k == 127 && !key_was_extended);
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// The keys compare in upper case, as the key read gives them.
bool in_key_set(const char* keys, uint8_t key) {
    for (const uint8_t* p = (const uint8_t*)keys; *p != 0; p++)
        if ((*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p) == key) return true;
    return false;
}

// A number typed digit by digit, never above max and without a leading zero.
struct NumberEntry {
    int value = 0;
    int digits = 0;

    // Takes digit key k if it fits; echoes it. Returns false when the key is ignored.
    bool add(uint8_t k, int16_t max) {
        int next = value * 10 + (k - '0');
        if (next > max || (next == 0 && digits == 0)) return false;
        value = next;
        digits++;
        put_char(k);
        return true;
    }
    // True when no further digit could fit, so the number is complete.
    bool full(int16_t max) const { return value * 10 > max; }
    void erase() {
        put_text("\b \b");
        value /= 10;
        digits--;
    }
};

} // namespace

bool ask_yes(const char* question) {
    put_format("\1_\1b\1h%s (Y/n) ? \1w", question);
    for (;;) {
        uint8_t k = wait_key(INPUT_UPPER_CASE);
        if (k == 0) return false; // the session has ended
        if (k == 'Y' || k == KEY_ENTER) {
            put_text("Yes\r\n");
            return true;
        }
        if (k == 'N' || abort_flag) {
            // Written while the flag is still set: after Ctrl-C nothing shows.
            put_text("No\r\n");
            abort_flag = 0;
            return false;
        }
    }
}

bool ask_no(const char* question) {
    put_format("\1_\1b\1h%s (y/N) ? \1w", question);
    for (;;) {
        uint8_t k = wait_key(INPUT_UPPER_CASE);
        if (k == 0) return true; // the session has ended
        if (k == 'N' || k == KEY_ENTER || abort_flag) {
            put_text("No\r\n");
            abort_flag = 0;
            return true;
        }
        if (k == 'Y') {
            put_text("Yes\r\n");
            return false;
        }
    }
}

int16_t choose_key(const char* keys, int16_t max) {
    NumberEntry number;
    // Without a number to type, every key but those of the set is passed over: received ones (a
    // paste) are passed over together. A set that holds Ctrl-C takes each key as it comes, for
    // the break a key may turn into.
    bool pass[256] = {};
    bool passing = max == 0 && !in_key_set(keys, KEY_CTRL_C);
    for (int b = 0; b < 256 && passing; b++) {
        int k = plain_key_of((uint8_t)b, INPUT_UPPER_CASE);
        pass[b] = k >= 0 && !in_key_set(keys, (uint8_t)k);
    }
    for (;;) {
        if (passing) pass_over_received(pass);
        uint8_t k = wait_key(INPUT_UPPER_CASE);
        if (k == 0) return 0; // the session has ended
        if (max != 0 && k >= 128) continue;
        if (number.digits == 0 && in_key_set(keys, k)) {
            put_char(k);
            set_attribute(7);
            put_char('\n');
            return k;
        }
        if (k == KEY_ENTER && max != 0) {
            set_attribute(7);
            put_char('\n');
            return number.digits ? (int16_t)(uint16_t)(0x8000 | number.value) : 0;
        }
        if (is_erase(k) && number.digits > 0) {
            number.erase();
            continue;
        }
        if (max == 0 || !is_digit(k) || !number.add(k, max)) continue;
        if (number.full(max)) {
            set_attribute(7);
            put_char('\n');
            return (int16_t)(uint16_t)(0x8000 | number.value);
        }
    }
}

int16_t ask_number(int16_t max) {
    NumberEntry number;
    for (;;) {
        uint8_t k = wait_key(INPUT_UPPER_CASE);
        if (k == 0) return -1; // the session has ended
        if (k >= 128) continue;
        if (k == 'Q') {
            put_char('Q');
            put_char('\n');
            return -1;
        }
        if (k == KEY_CTRL_C) {
            // abort_flag stays set until the next key wait.
            put_char('\n');
            return -1;
        }
        if (k == KEY_ENTER) {
            put_char('\n');
            return (int16_t)number.value;
        }
        if (is_erase(k) && number.digits > 0) {
            number.erase();
            continue;
        }
        if (!is_digit(k) || !number.add(k, max)) continue;
        if (number.full(max)) {
            put_char('\n');
            return (int16_t)number.value;
        }
    }
}

} // namespace dkit
