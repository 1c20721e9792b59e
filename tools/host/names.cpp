// The names a sysop types for the board, checked before they reach a file the door reads.
#include "host.h"

// The length is counted in PC bytes, not UTF-8 bytes: "é" takes two bytes in name but counts as
// one toward max_len.
bool valid_name(const std::string& name, size_t max_len, const char* what) {
    std::string pc;
    if (!pc_from_utf8(name, &pc)) {
        fail("%s \"%s\" holds a character that the PC character set (code page 437) lacks", what,
             name.c_str());
        return false;
    }
    if (pc.empty() || pc.size() > max_len) {
        fail("%s must be 1 to %zu characters long", what, max_len);
        return false;
    }
    // Testing single bytes of UTF-8 works here: each byte of a multi-byte character is 0x80 or
    // above, so only real control characters match.
    for (char ch : name) {
        auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7F) {
            fail("%s must not hold control characters", what);
            return false;
        }
    }
    // front() and back() need a non-empty name, which the length check above has ensured.
    if (name.front() == ' ' || name.back() == ' ') {
        fail("%s must not begin or end with a blank", what);
        return false;
    }
    return true;
}

bool valid_user_name(const std::string& name) {
    if (!valid_name(name, USER_NAME_LENGTH, "the user name")) return false;
    if (name.find(static_cast<char>(DOOR_KEY_UNKNOWN)) != std::string::npos) {
        fail("the user name must not hold %c: a UTF-8 caller's character the PC set lacks "
             "reaches the door as %c, and must never find a user",
             DOOR_KEY_UNKNOWN, DOOR_KEY_UNKNOWN);
        return false;
    }
    return true;
}
