// fenwold-host: one subcommand a word, each in its own file.
#include <cstdio>
#include <cstring>

#include "app.h"
#include "fenwold_version.h"
#include "host.h"

namespace {

// A row joins the word matched against argv[1], the function that takes over, and the line usage()
// prints for it, so a new subcommand needs only a new row.
struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

// The order here is the order of the help text. A name longer than 8 characters still works but
// pushes its summary out of the %-8s column.
const Command COMMANDS[] = {
    {"create", cmd_create, "make a new board: control, data, node and door directories"},
    {"adduser", cmd_adduser, "add a user with credits and an access level"},
    {"users", cmd_users, "list the users with their credits"},
    {"deluser", cmd_deluser, "delete a user; their number is not given again"},
    {"node", cmd_node, "show the nodes, or set a node's status, action, user, rate and flags"},
    {"run", cmd_run, "run the door for a user on a node, on this terminal"},
    {"mail", cmd_mail, "show what waits in a user's or a node's mailbox"},
    {"ledger", cmd_ledger, "list the bank ledger: who has credits parked, and the total"},
    {"settle", cmd_settle, "settle a stopped credit move the doors leave to the sysop"},
    {"hangup", cmd_hangup, "drop the online indicator of a node run with --watch"},
    {"log", cmd_log, "show the sysop's log the doors keep, newest last"},
};

// The caller picks the stream: stdout when help was asked for, stderr when it accompanies an
// error.
void usage(FILE* to) {
    fprintf(to, "usage: fenwold-host COMMAND [options]   (COMMAND --help for its options)\n\n");
    for (const Command& c : COMMANDS)
        fprintf(to, "  %-8s %s\n", c.name, c.summary);
    fprintf(
        to,
        "\nExit codes: 0 done; %d a usage error (an unknown option, a bad value, no such user, a\n"
        "name another user has); %d a failure (a file that cannot be read or written, or that\n"
        "another program holds; a node in use). run passes on the door's own code (0, or 1\n"
        "when its start-up failed), or 128+N when the door was killed by signal N.\n",
        EXIT_USAGE, EXIT_FAILED);
}

} // namespace

int main(int argc, char** argv) {
    // The board's names: FENWOLD_ variables, the system log's tag.
    dkit::configure(fenwold_settings());
    if (argc < 2) {
        usage(stderr);
        return EXIT_USAGE;
    }
    // These words are tested before the table, so a row named "help" could never be reached.
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
        strcmp(argv[1], "help") == 0) {
        usage(stdout);
        return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("fenwold-host %s\n", FENWOLD_RELEASE);
        return 0;
    }
    // The handler gets only what follows its own name: for "fenwold-host node 3" it sees argc 1
    // and argv[0] "3", not a program name. Its return value becomes the exit code.
    for (const Command& c : COMMANDS)
        if (strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
    fail("unknown command \"%s\"", argv[1]);
    usage(stderr);
    return EXIT_USAGE;
}
