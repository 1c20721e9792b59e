// Key input: the door's only source of keys. read_key looks once (pushed keys first, then the
// caller's line, whose bytes key_input.cpp makes keys of) and serves the door's hot keys;
// wait_key waits for one key under the idle limits, the time limit and the line check.
#include "key_input.h"
#include "kit_errors.h"
#include "kit_state.h"
#include "platform.h"
#include "terminal_internal.h"
#include <dkit/dkit.h>

namespace dkit {

namespace {

// The key queue, the lines kept across hot keys and the dialogue's mark live in the session
// (kit_state.h).
KitState& ks() {
    return kit_state();
}

constexpr uint8_t KEY_CTRL_C = 3;

// What key is to the door's hot keys.
HotKeyUse hot_key_use(uint8_t key) {
    HotKeyUse (*hot_key)(uint8_t) = settings().hot_key;
    return hot_key ? hot_key(key) : HotKeyUse::none;
}

bool ring_empty() {
    return ks().key_ring_head == ks().key_ring_tail;
}

// Keeps the line being written so that it can be shown again after a hot key's output. The
// stack has four slots; when they are all taken (Ctrl-U at pauses of nested node lists) the hot
// key is refused instead of overrunning them.
bool save_line() {
    if (ks().saved_line_depth < 0 || ks().saved_line_depth >= (int)SAVED_LINE_SLOTS) return false;
    char* slot = ks().saved_lines[ks().saved_line_depth];
    int16_t len = current_line_length;
    if (len < 0) len = 0;
    if (len > (int16_t)sizeof current_line) len = (int16_t)sizeof current_line;
    int16_t n = 0;
    while (n < len && current_line[n] != 0) {
        slot[n] = current_line[n];
        n++;
    }
    slot[n] = 0;
    ks().saved_line_attrs[ks().saved_line_depth] = current_line_attr;
    ks().saved_line_depth++;
    return true;
}

void restore_line() {
    ks().saved_line_depth--;
    set_attribute(ks().saved_line_attrs[ks().saved_line_depth]);
    put_text(ks().saved_lines[ks().saved_line_depth]);
}

// A hot key's function runs in the middle of any prompt: the interrupted line is kept, the
// function's output starts on a line of its own, and the line is written again after. The key
// counts as open (hot_key_open) until then.
void serve_hotkey(uint8_t key) {
    if (!save_line()) return;
    KitState& k = ks();
    bool noted = k.hot_keys_open_depth < SAVED_LINE_SLOTS;
    if (noted) k.hot_keys_open[k.hot_keys_open_depth++] = key;
    put_char('\n');
    if (void (*serve)(uint8_t) = settings().serve_hot_key) serve(key);
    put_char('\n');
    restore_line();
    line_count = 0;
    if (noted) k.hot_keys_open_depth--;
}

bool is_printable(uint8_t c) {
    return c >= 32 && c <= 126;
}
bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}
bool is_letter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool discarded(uint8_t key, uint16_t mode) {
    if ((mode & INPUT_DIGITS_ONLY) && is_printable(key) && !is_digit(key)) return true;
    if ((mode & INPUT_LETTERS_ONLY) && is_printable(key) && !is_letter(key)) return true;
    return key == '\n';
}

// Seconds from start to now as a signed 32-bit number; a clock set back gives a negative value.
int32_t seconds_since(int32_t start) {
    return (int32_t)((uint32_t)plat_time() - (uint32_t)start);
}

// How long the key wait may sleep. While the host's indicator is watched, or a test drives the
// clock, it looks a few times a second; otherwise nothing can change before the next deadline
// (the warning, the idle limit, the time limit), and a key, the end of the line or a signal
// wakes the wait anyway.
int wait_ms(int32_t start, bool warned) {
    constexpr int TICK_MS = 250;
    if (door.legacy.online_mode != 0 || plat_clock_driven()) return TICK_MS;
    int ms = plat_ms_until((int32_t)((uint32_t)start + door.idle_timeout_secs));
    if (!warned) {
        int warn = plat_ms_until((int32_t)((uint32_t)start + door.idle_warn_secs));
        if (warn < ms) ms = warn;
    }
    if (door.user_access < SYSOP_LEVEL) {
        // check_time_left ends the door once more than time_allowed seconds have passed.
        int limit =
            plat_ms_until((int32_t)((uint32_t)door.door_start_time + door.time_allowed + 1));
        if (limit < ms) ms = limit;
    }
    // A clock set back: the deadlines lie far ahead, and the wait sleeps until a key or signal.
    return ms;
}

} // namespace

namespace {

// next_key's mark of a hot key to serve, above the key's 8 bits.
constexpr int HOT_KEY = 0x100;

// read_key up to the hot keys: the key (0 for none, extended keys as their codes), with HOT_KEY
// added to a hot key to serve, which read_key serves and gives as 0.
int next_key() {
    uint8_t key = 0;
    key_was_extended = false;
    if (!ring_empty()) {
        key = ks().key_ring[ks().key_ring_tail];
        ks().key_ring_tail = (uint16_t)((ks().key_ring_tail + 1) % 256);
    } else {
        int word = line_key();
        if (word > 0 && (word & LINE_KEY_EXTENDED)) {
            // Extended keys open no hot key, are not turned into Ctrl-C and cause no yield.
            key = (uint8_t)word;
            key_was_extended = true;
            ks().keys_taken++;
            return key;
        }
        if (word > 0) key = (uint8_t)word; // a NUL byte carries no key
    }
    if (key != 0) ks().keys_taken++;

    if (key != 0) {
        HotKeyUse use = hot_key_use(key);
        if (use == HotKeyUse::serve) return HOT_KEY | key;
        if (use == HotKeyUse::ignore) return 0;
    }

    // While a break is pending every key reads as Ctrl-C; no key stays no key, so a door that
    // polls goes on to check its line instead of taking a break for a key forever.
    if (key == KEY_CTRL_C) {
        abort_flag = 1;
    } else if (abort_flag && key != 0) {
        key = KEY_CTRL_C;
    }
    if (key == 0 && door.legacy.desqview_version != 0) yield_to_multitasker();
    return key;
}

// next_key inside a key wait: a break (SIGINT, the telnet line's IP or BRK) during the wait is
// the wait's key, as Ctrl-C is: the prompts take it for their answer (the Yes/no question's No).
int next_in_wait() {
    int next = next_key();
    return next == 0 && abort_flag ? KEY_CTRL_C : next;
}

// A key that ends a wait: not a hot key, not none, not discarded.
bool ends_wait(int next, uint16_t mode) {
    return next != 0 && !(next & HOT_KEY) && !discarded((uint8_t)next, mode);
}

uint8_t as_typed(uint8_t key, uint16_t mode) {
    if ((mode & INPUT_UPPER_CASE) && key >= 'a' && key <= 'z') key -= 'a' - 'A';
    return key;
}

// The wait itself, from a first key that did not end it. The idle clock starts now, before
// anything is done with that key (unless the wait carries one on), and neither discarded keys
// nor hot keys restart it. Gives the key, 0 once the session is over, or WAIT_AT_DEADLINE and
// WAIT_AT_EVENT (wait_key_for).
int wait_on(int next, uint16_t mode, KeyWait& w) {
    if (!w.idle_given) {
        w.idle_start = plat_time();
        w.warned = false;
    }
    for (;;) {
        if (ends_wait(next, mode)) return as_typed((uint8_t)next, mode);
        uint8_t key = (uint8_t)next;
        if (next & HOT_KEY) {
            serve_hotkey(key);
            key = 0;
        }
        int32_t elapsed = seconds_since(w.idle_start);
        if (key == 0) {
            if (check_time_left() != ERROR_NONE) return 0;
            if (elapsed >= door.idle_warn_secs && !w.warned) {
                for (int i = 0; i < 5; i++)
                    put_char('\a');
                w.warned = true;
            }
            // A line that took no output for the limit ends the door as a hang-up does, once
            // any credit move under way is over.
            if (plat_output_stalled() && !plat_ending_signals_held()) {
                sysop_log("%s (#%d): caller's line took no output for %d s", door.user_name,
                          door.current_user, plat_output_limit_secs());
                end_session(ERROR_LINE_STALLED, 0, "the caller's line took no output for %d s",
                            plat_output_limit_secs());
                return 0;
            }
            // Also ends the session once the line itself has gone, so a closed line cannot keep
            // this loop awake.
            if (check_line() != ERROR_NONE) return 0;
        } else if (kit_over()) {
            return 0; // a hot key's dialogue ended the session
        }
        if (elapsed >= door.idle_timeout_secs) {
            put_farewell("\r\nInactive too long.\r\n");
            sysop_log("%s (#%d): caller inactive too long", door.user_name, door.current_user);
            end_session(ERROR_IDLE, 0, "the caller typed nothing for %u s",
                        (unsigned)door.idle_timeout_secs);
            return 0;
        }
        if (key == 0 && w.event != nullptr && w.event()) return WAIT_AT_EVENT;
        int ms = wait_ms(w.idle_start, w.warned);
        if (w.deadline >= 0) {
            double left_s = w.deadline - plat_monotonic_seconds();
            if (left_s <= 0) return WAIT_AT_DEADLINE;
            int left = left_s >= 86400.0 ? 86400000 : (int)(left_s * 1e3) + 1;
            if (left < ms || ms < 0) ms = left;
        }
        if (w.event != nullptr && (ms < 0 || ms > KEY_WAIT_EVENT_MS)) ms = KEY_WAIT_EVENT_MS;
        if (key == 0 && ring_empty()) line_key_wait(ms);
        next = next_in_wait();
    }
}

} // namespace

int key_wait(uint16_t mode, KeyWait& w) {
    line_count = 0;
    abort_flag = 0;
    if (kit_over()) return 0;
    // With no key received and unread, the wait is likely: the answer to the caller's last key
    // goes out now, as the wait would send it, and not only after the looks at the line.
    if (ring_empty() && !line_key_buffered()) plat_out_flush();
    // A key that was already received and counts (typed ahead, or one of the thousands of a
    // paste) ends the wait at once, without a look at the clock.
    int next = next_in_wait();
    if (ends_wait(next, mode)) return as_typed((uint8_t)next, mode);
    return wait_on(next, mode, w);
}

uint8_t read_key() {
    if (kit_over()) return 0;
    int next = next_key();
    if (!(next & HOT_KEY)) return (uint8_t)next;
    serve_hotkey((uint8_t)next);
    return 0;
}

bool hot_key_open(uint8_t key) {
    const KitState& k = ks();
    for (size_t i = 0; i < k.hot_keys_open_depth; i++)
        if (k.hot_keys_open[i] == key) return true;
    return false;
}

void push_key(uint8_t key) {
    // A 256th unread key makes the ring look empty; callers push fewer.
    ks().key_ring[ks().key_ring_head] = key;
    ks().key_ring_head = (uint16_t)((ks().key_ring_head + 1) % 256);
}

uint8_t wait_key(uint16_t mode) {
    KeyWait w;
    return (uint8_t)key_wait(mode, w);
}

int plain_key_of(uint8_t b, uint16_t mode) {
    // As next_key and wait_key take a byte: NUL is no key, a hot key is served or ignored,
    // Ctrl-C is a break.
    if (b == 0 || b == KEY_CTRL_C || hot_key_use(b) != HotKeyUse::none) return -1;
    if (discarded(b, mode)) return -1;
    return as_typed(b, mode);
}

void pass_over_received(const bool pass[256]) {
    if (!ring_empty() || abort_flag) return;
    const unsigned char* run;
    size_t n = line_plain_keys(&run);
    size_t i = 0;
    while (i < n && pass[run[i]])
        i++;
    if (i == 0) return;
    line_skip_keys(i);
    ks().keys_taken++;
    key_was_extended = false;
}

Status check_time_left() {
    if (kit_over()) return session_end();
    if (door.user_access >= SYSOP_LEVEL) return ERROR_NONE;
    int32_t elapsed = seconds_since(door.door_start_time);
    if (elapsed < 0 || elapsed <= (int32_t)door.time_allowed) return ERROR_NONE;
    put_farewell("\1_\n\1r\1hTime's up.\n");
    sysop_log("%s (#%d): caller's time is up", door.user_name, door.current_user);
    return end_session(ERROR_TIME_UP, 0, "the caller's %u s in the door are up",
                       (unsigned)door.time_allowed);
}

// DESQview does not exist on Linux (door.legacy.desqview_version is always 0), and the key wait
// already sleeps in the platform, so there is no time slice to give up.
void yield_to_multitasker() {}

} // namespace dkit
