// deluser: a user leaves the board. Their record in the user directory is emptied as a host
// empties it, so their number is never handed to anybody else.
#include <cstdio>

#include "host.h"

namespace {

const char HELP[] =
    "usage: fenwold-host deluser BOARD USER\n"
    "Deletes user USER (a number or a name): the name field of their record in\n"
    "data/USER/NAME.DAT is filled with ETX bytes (0x03), as a host does, and they leave the\n"
    "stand-in's user list with their credits. The record stays, so the number is not given to\n"
    "a new user. Refused while the user is on line on a node. What a door keeps for them in\n"
    "its own files stays there (for Fenwold's ledger, see fenwold-admin ledger).\n";

} // namespace

int cmd_deluser(const Args& args, const Board& board) {

    HostUser gone;
    bool done = users_update(board, [&](std::vector<HostUser>& users) {
        const HostUser* found = find_user(users, args.positional[1]);
        if (!found) {
            fail("no user %s on this board", args.positional[1].c_str());
            return false;
        }
        gone = *found;
        // A door on line would leave a credit change for a user who is no longer there.
        for (int n = 1; n <= board.config.nodes; ++n) {
            HostNodeRecord rec;
            if (node_read(board, n, &rec) &&
                (rec.status == NODE_IN_USE || rec.status == NODE_QUIET) &&
                rec.node_user == gone.number) {
                fail("%s is on line on node %d", gone.name.c_str(), n);
                return false;
            }
        }
        if (!name_file_delete(board, gone.number)) return false;
        std::erase_if(users, [&](const HostUser& u) { return u.number == gone.number; });
        return true;
    });
    if (!done) return EXIT_FAILED;
    printf("User #%d %s deleted, with their %lld credits.\n", gone.number, gone.name.c_str(),
           static_cast<long long>(gone.credits));
    return 0;
}

const Command CMD_DELUSER = {"deluser",
                             "delete a user; their number is not given again",
                             HELP,
                             {},
                             2,
                             {},
                             "deluser takes a board directory and a user (see --help)",
                             on_board<cmd_deluser>};
