// What the terminal's files share among themselves and do not offer to doors.
#pragma once

#include <dkit/dkit.h>

namespace dkit {

// Writes the last words of a door that is being ended (idle timeout, time limit) with put_text,
// but never pauses for a key on the way: the caller would be asked for a key only to be cut off,
// and on a short screen the pause's own wait could time out into the same message again.
void put_farewell(const char* text);

// True when the key read_key returned last came from an extended key (Delete's 127, say) rather
// than a byte of the caller's line (a DEL that the caller's Backspace sends).
inline bool& key_was_extended = session.key_was_extended;

// The key of a character the caller's line could not carry into the PC set (a UTF-8 character
// it lacks, a broken sequence): the stand-in '?' with key_was_extended set, which no extended key
// gives. Anything but the line editor takes it for a typed '?'.
constexpr uint8_t KEY_LOST = '?';

// The key wait_key(mode) gives for the byte b received as a key of its own when it gives it at
// once and does nothing else on the way (no hot key, no break, no NUL, not passed over by mode);
// -1 otherwise.
int plain_key_of(uint8_t b, uint16_t mode);
// Takes as read, in one step, the keys received as plain bytes from the next on while pass[byte]
// holds: keys that wait_key would give one by one and the caller would only pass over (a paste
// at a menu). Nothing while pushed keys wait or a break is pending.
void pass_over_received(const bool pass[256]);

// The rows the door's output pages in: door.screen_rows, less the status line's row while one
// is shown (screen.cpp).
int8_t door_screen_rows();
// The status line drawn again (after a clear of the screen), and taken away with the bottom row
// cleared and the whole screen scrolling again (status_line(""), door_exit). Both write nothing
// while no status line is shown.
void status_line_draw();
void status_line_end();

// One key wait's clocks (keys.cpp). wait_key starts its idle clock when it starts to wait;
// wait_key_for carries one across its calls (idle_given), and adds a deadline on the monotonic
// clock and an event that it looks for between keys.
struct KeyWait {
    bool idle_given = false;   // idle_start and warned hold the clock carried on
    int32_t idle_start = 0;    // plat_time() when the caller's last key was taken
    bool warned = false;       // the idle warning has rung
    double deadline = -1;      // plat_monotonic_seconds() at which the wait gives up; <0: none
    bool (*event)() = nullptr; // looked at between keys; true ends the wait with WAIT_AT_EVENT
};
// What key_wait gives besides a key (1 to 255) or 0 (the session is over).
constexpr int WAIT_AT_DEADLINE = -1;
constexpr int WAIT_AT_EVENT = -2;
// The longest sleep of a wait that looks for an event: how late it may see one.
constexpr int KEY_WAIT_EVENT_MS = 500;
// wait_key's whole wait: line_count 0, abort_flag cleared, then a key under the limits.
int key_wait(uint16_t mode, KeyWait& w);

} // namespace dkit
