#include <cstdio>
#include <cstring>

#include "app.h"
#include "dkit.h"
#include "platform.h"

#ifndef FENWOLD_RELEASE
#define FENWOLD_RELEASE "unknown"
#endif

int main(int argc, char** argv) {
    // Before anything is opened or written: SIGXFSZ ignored, descriptors 0, 1 and 2 open.
    plat_process_start();
    // A host passes a user number first, never this word; the sysop asks for it by hand.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        char text[64];
        int n =
            snprintf(text, sizeof text, "fenwold %s (DKIT %s)\n", FENWOLD_RELEASE, DKIT_VERSION);
        if (n > 0) plat_write_full(1, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
        door_exit(0);
    }
    door_main(argc, argv);
}
