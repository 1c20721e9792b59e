// users: the list a sysop reads, one user a line.
#include <cstdio>

#include "host.h"

namespace {

const char HELP[] = "usage: fenwold-host users BOARD\n"
                    "Lists every user: number, credits, access level, terminal, rows, name.\n";

} // namespace

// The Args go unused because on_board has already opened the board from the first positional word.
int cmd_users(const Args&, const Board& board) {
    std::vector<HostUser> users;
    if (!users_read(board, &users)) return EXIT_FAILED;
    // These widths repeat those of the row format below, so change both together. Credits get 11
    // columns: MAX_CREDITS, 2147483647, takes ten, leaving one for a minus sign.
    printf("%5s %11s %6s %-5s %4s  %s\n", "#", "credits", "access", "term", "rows", "name");
    // A board with no users prints the heading alone and still succeeds.
    for (const HostUser& u : users)
        printf("%5d %11lld %6d %-5s %4d  %s\n", u.number, static_cast<long long>(u.credits),
               u.access, u.term.c_str(), u.rows, u.name.c_str());
    return 0;
}

const Command CMD_USERS = {"users",
                           "list the users with their credits",
                           HELP,
                           {},
                           1,
                           {},
                           "users takes one board directory (see --help)",
                           on_board<cmd_users>};
