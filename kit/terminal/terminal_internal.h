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

} // namespace dkit
