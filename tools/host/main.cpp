// fenwold-host: one subcommand a word, each in its own file, all through the one prologue of
// run_program.
#include <cstdio>
#include <cstring>

#include "host.h"

namespace {

// Fenwold's own commands, which this tool had before it served any door: each only says where
// it went (whatever words follow), so that a sysop's script stops at once with the new name.
const Command CMD_LEDGER = {"ledger", "moved: see fenwold-admin ledger", ""};
const Command CMD_SETTLE = {"settle", "moved: see fenwold-admin settle", ""};
const Command CMD_LOG = {"log", "moved: see fenwold-admin log", ""};

const Command* const COMMANDS[] = {
    &CMD_CREATE, &CMD_ADDUSER, &CMD_USERS,  &CMD_DELUSER, &CMD_NODE, &CMD_RUN,
    &CMD_MAIL,   &CMD_LEDGER,  &CMD_SETTLE, &CMD_HANGUP,  &CMD_LOG,
};

const char EXIT_CODES[] =
    "Exit codes: 0 done; 2 a usage error (an unknown option, a bad value, no such user, a\n"
    "name another user has); 3 a failure (a file that cannot be read or written, or that\n"
    "another program holds; a node in use). run passes on the door's own code (0, or 1\n"
    "when its start-up failed), or 128+N when the door was killed by signal N.\n";

} // namespace

int main(int argc, char** argv) {
    // The kit's files are opened with its defaults: this tool serves any door.
    dkit::Settings settings;
    settings.program_name = "fenwold-host";
    dkit::configure(settings);
    const Program program = {"fenwold-host", HOST_RELEASE, COMMANDS,
                             sizeof COMMANDS / sizeof COMMANDS[0], EXIT_CODES};
    for (const Command* moved : {&CMD_LEDGER, &CMD_SETTLE, &CMD_LOG})
        if (argc >= 2 && strcmp(argv[1], moved->name) == 0) {
            fprintf(stderr,
                    "fenwold-host: %s is fenwold-admin's now: run fenwold-admin %s with "
                    "the same words\n",
                    moved->name, moved->name);
            return EXIT_USAGE;
        }
    return run_program(program, argc, argv);
}
