#include <cstdio>
#include <cstring>

#include "app.h"
#include "fenwold_version.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// For the sysop at a shell, not for a caller: plain text, nothing waited for, nothing logged.
constexpr const char HELP_TEXT[] =
    "usage: fenwold <user#> <time left> [withdraw] [debug]\n"
    "       fenwold --version | --help\n"
    "\n"
    "A door for multinode bulletin boards: the host starts it for one caller on one node.\n"
    "  <user#> <time left>  placeholders the host passes; the door reads neither (option\n"
    "                       words count from the third argument on)\n"
    "  withdraw             pay out the caller's parked credits at once, without the menu\n"
    "  debug                show the door's workings on the caller's screen\n"
    "\n"
    "What the host provides before it starts the door:\n"
    "  SBBSNODE             the node directory, which holds the drop file XTRN.DAT (at most\n"
    "                       44 characters with the closing backslash the door adds)\n"
    "  XTRN.DAT             the caller, the board and the node, one value a line; lines 5\n"
    "                       and 6 name the control directory (NODE.DAB) and the data\n"
    "                       directory (USER/NAME.DAT, MSGS/)\n"
    "  working directory    the board's one ledger FENWOLD.DAT: the same on every node\n"
    "  standard input and   the caller's line: raw bytes in code page 437, no telnet\n"
    "  output\n"
    "\n"
    "The sysop's log is FENWOLD.LOG in the working directory. Exit code 0 ends every call, 1\n"
    "a failed start-up. The host's side in full: fenwold(1) and host-interface.md among the\n"
    "package's documents.\n";

// A usage text: a caller's line that does not take it has nothing else to be told.
void put_plain_text(const char* text) {
    (void)write_full(1, text, strlen(text));
}

} // namespace

int main(int argc, char** argv) {
    // Before anything is opened or written: SIGXFSZ ignored, descriptors 0, 1 and 2 open.
    configure(fenwold_settings());
    process_start();
    // A host passes a user number first, never these words; the sysop asks for them by hand.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
                      strcmp(argv[1], "-?") == 0)) {
        put_plain_text(HELP_TEXT);
        door_exit(0);
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        char text[64];
        int n =
            snprintf(text, sizeof text, "fenwold %s (DKIT %s)\n", FENWOLD_RELEASE, DKIT_VERSION);
        if (n > 0) put_plain_text(text); // snprintf cut it to fit
        door_exit(0);
    }
    // The door's one end: every path of the run returns its exit code here.
    door_exit(door_main(argc, argv));
}
