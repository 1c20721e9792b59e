// The process as the host hands it over.
//
// A host may start the door with some of the standard descriptors closed (a daemon that closed
// its own, a shell's `>&-`). The kernel gives every new open the lowest free number, so the first
// board file opened would become descriptor 0 or 1: the screen would be written into it, or it
// would be read as keys. Every closed one is opened on /dev/null before anything else is.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "plat_internal.h"
#include "platform.h"

namespace dkit {

namespace {

char env_prefix[32] = "DKIT_";
char program_name[32] = "dkit";

} // namespace

void plat_configure(const char* prefix, const char* name) {
    snprintf(env_prefix, sizeof env_prefix, "%s", prefix ? prefix : "");
    snprintf(program_name, sizeof program_name, "%s", name ? name : "");
}

const char* plat_getenv(const char* name) {
    char full[96];
    int n = snprintf(full, sizeof full, "%s%s", env_prefix, name);
    if (n < 0 || (size_t)n >= sizeof full) return nullptr;
    return getenv(full);
}

const char* plat_program_name() {
    return program_name;
}

namespace {

bool line_missing = false;

bool started = false;

} // namespace

bool plat_process_started() {
    return started;
}

void plat_process_start() {
    started = true;
    // Before any write: a log past `ulimit -f` must give EFBIG, not end the door.
    signal(SIGXFSZ, SIG_IGN);
    // One look at all three: poll reports a closed descriptor as POLLNVAL and waits for nothing.
    struct pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    bool missing[3] = {false, false, false};
    int r = plat_retry([&] { return poll(fds, 3, 0); });
    for (int fd = 0; fd < 3; fd++)
        missing[fd] = r >= 0 && (fds[fd].revents & POLLNVAL) != 0;
    // Opened in order: the lowest free number is the first closed one. Without /dev/null the
    // numbers are taken by a descriptor of nothing in particular: the pipe's read end.
    for (int fd = 0; fd < 3; fd++) {
        if (!missing[fd]) continue;
        int got = plat_retry([&] { return open("/dev/null", O_RDWR | O_NOCTTY); });
        if (got < 0) {
            int p[2];
            if (pipe(p) == 0) {
                if (p[0] != fd && p[1] != fd) dup2(p[0], fd);
                if (p[0] != fd) close(p[0]);
                if (p[1] != fd) close(p[1]);
            }
        } else if (got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
    if (missing[0] || missing[1]) {
        line_missing = true;
        plat_signals_mark_hangup();
    }
}

bool plat_line_missing() {
    return line_missing;
}

} // namespace dkit
