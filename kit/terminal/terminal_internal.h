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

} // namespace dkit
