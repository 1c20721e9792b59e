// fenwold-admin: Fenwold's sysop commands, one a word, through the board tools' one prologue.
#include "admin.h"

namespace {

const Command* const COMMANDS[] = {&CMD_LEDGER, &CMD_SETTLE, &CMD_LOG};

const char EXIT_CODES[] =
    "BOARD is a board made by fenwold-host create, or the door directory of any board.\n"
    "Exit codes: 0 done; 2 a usage error (an unknown option, a bad value); 3 a failure (a\n"
    "file that cannot be read or written, or that another program holds; a settling the\n"
    "files refuse).\n";

} // namespace

int main(int argc, char** argv) {
    // The board's names: the FENWOLD_ variables, the system log's tag.
    dkit::configure(fenwold_settings());
    const Program program = {"fenwold-admin", FENWOLD_RELEASE, COMMANDS,
                             sizeof COMMANDS / sizeof COMMANDS[0], EXIT_CODES};
    return run_program(program, argc, argv);
}
