// adduser: a new user number, its name in the board's user directory, its credits in ours.
#include <cstdio>

#include "host.h"

namespace {

// Adds one user to both the door's directory and the board's own list. cmd_adduser checks every
// typed value before it opens the board, so a mistake in the words changes nothing. add_user then
// works inside users_update: it appends the directory record, which yields the number, and puts
// the user in the list under that number. create calls add_user too, once for each user of a
// description.
const char HELP[] =
    "usage: fenwold-host adduser BOARD NAME [--credits C] [--access A] [--term T] [--rows R]\n"
    "Adds a user under the next free user number.\n"
    "  NAME          1 to 25 characters, no control characters and no ?, unlike every other\n"
    "                user's name regardless of letter case\n"
    "  --credits C   starting credits, 0 to 2147483647 (default 0)\n"
    "  --access A    security level, 0 to 99; 90 and above is a sysop (default 10)\n"
    "  --term T      ansi, mono or plain (default ansi)\n"
    "  --rows R      screen rows, 1 to 127 (default 24)\n";

} // namespace

// The directory is appended to while users.txt is held, so two adds through here cannot
// interleave. taken, when given, is set only for a name already in use, in either the list or the
// directory.
bool add_user(const Board& board, const HostUser& user, int* number, bool* taken) {
    return users_update(board, [&](std::vector<HostUser>& users) {
        for (const HostUser& u : users)
            if (same_name(u.name, user.name)) {
                fail("user #%d is already called %s", u.number, u.name.c_str());
                if (taken) *taken = true;
                return false;
            }
        int count = name_file_count(board);
        if (count < 0) return false;
        // The last user has the highest number, since users are added in rising order. If that
        // were #7 and the directory held 6 records, the append would give out 7 a second time.
        // More records than listed users is accepted.
        if (!users.empty() && users.back().number > count) {
            fail("%s has fewer records than the user list; leaving both alone",
                 board.name_file().c_str());
            return false;
        }
        if (!name_file_append(board, user.name, number, taken)) return false;
        HostUser added = user;
        added.number = *number;
        users.push_back(added);
        return true;
    });
}

int cmd_adduser(const Args& args) {
    HostUser user;
    user.name = args.positional[1];
    int64_t v;
    if (!valid_user_name(user.name)) return EXIT_USAGE;
    if (const std::string* s = args.value("credits")) {
        if (!parse_number(*s, 0, MAX_CREDITS, "--credits", &v)) return EXIT_USAGE;
        user.credits = v;
    }
    if (const std::string* s = args.value("access")) {
        if (!parse_number(*s, 0, 99, "--access", &v)) return EXIT_USAGE;
        user.access = static_cast<int>(v);
    }
    if (const std::string* s = args.value("rows")) {
        if (!parse_number(*s, 1, 127, "--rows", &v)) return EXIT_USAGE;
        user.rows = static_cast<int>(v);
    }
    if (const std::string* s = args.value("term")) {
        if (*s != "ansi" && *s != "mono" && *s != "plain") {
            fail("--term must be ansi, mono or plain");
            return EXIT_USAGE;
        }
        user.term = *s;
    }
    Board board;
    if (!board_open(args.positional[0], &board)) return EXIT_FAILED;
    int number = 0;
    bool taken = false;
    // A name in use is a mistake in what was typed, so it ends with the usage code; other failures
    // here come from the files.
    if (!add_user(board, user, &number, &taken)) return taken ? EXIT_USAGE : EXIT_FAILED;
    printf("User #%d %s added with %lld credits, access %d.\n", number, user.name.c_str(),
           static_cast<long long>(user.credits), user.access);
    return 0;
}

// cmd_adduser reads positional[0] and positional[1] without looking at the size, so both words
// must be there when it is called.
const Command CMD_ADDUSER = {"adduser",
                             "add a user with credits and an access level",
                             HELP,
                             {{"credits", true}, {"access", true}, {"term", true}, {"rows", true}},
                             2,
                             {},
                             "adduser takes a board directory and a name (see --help)",
                             cmd_adduser};
