// Several names of the user directory from one hold of it, for the list of nodes: a name on each
// of its lines, where a lookup each would open, lock and read the directory again (on a network
// mount each of those is a round trip to the server).
#pragma once

#include <cstdint>

namespace dkit {

constexpr int USER_NAMES_MOST = 255; // a board has at most 255 nodes, one name each
constexpr int USER_NAME_TEXT = 26;   // 25 characters and the terminator, as username gives

struct UserNames {
    int count = 0;
    bool opened = false; // the directory could be opened
    int16_t numbers[USER_NAMES_MOST];
    // The bytes of each name field that were there (0 to 25; -1: the read failed, with its
    // errno), and those bytes.
    int8_t got[USER_NAMES_MOST];
    int read_errno[USER_NAMES_MOST];
    char fields[USER_NAMES_MOST][USER_NAME_TEXT - 1];
};

// Reads the names of these users (numbers other than 0; repeats are read once) with one open of
// the directory, deny-write as username opens it, and one read for each run of their records
// that fits in a block: one for the users of a small board. nopen's own messages go out here;
// everything username says of a name is said by name_in.
void read_user_names(const int16_t* numbers, int count, UserNames* names);

// What username(number) gives, with the same messages and error, from names read by
// read_user_names; a number that was not asked for there is looked up by username itself.
const char* name_in(const UserNames& names, int16_t number);
// username's text for a number, for the kit's own lines (its messages told the caller of a
// failure).
const char* name_text(int16_t number);

} // namespace dkit
