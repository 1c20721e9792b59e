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
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "plat_internal.h"
#include "plat_state.h"
#include "platform.h"

namespace dkit {

namespace {

// What the program and its environment tell the platform for the whole run, in one place: read
// when the program configures the platform, so that nothing on the way of a key (the clock, the
// look at the host's indicator, a stalled write) scans the environment.
PlatRun& run() {
    return plat_state().run;
}

// Copies <prefix>name's value into out: false when it is unset or empty. A value too long for
// out is kept as one no file has (an empty path), so that it is refused as such a path was.
bool take_path(const char* name, char* out, size_t size) {
    out[0] = 0;
    const char* value = plat_getenv(name);
    if (!value || !*value) return false;
    size_t len = strlen(value);
    if (len < size) memcpy(out, value, len + 1);
    return true;
}

constexpr int OUTPUT_LIMIT_SECS = 60;

int take_output_limit() {
    const char* text = plat_getenv("OUTPUT_LIMIT");
    if (!text || !*text) return OUTPUT_LIMIT_SECS;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != 0 || v <= 0 || v > 86400) return OUTPUT_LIMIT_SECS;
    return (int)v;
}

} // namespace

void plat_configure(const char* prefix, const char* name) {
    snprintf(run().env_prefix, sizeof run().env_prefix, "%s", prefix ? prefix : "");
    snprintf(run().program_name, sizeof run().program_name, "%s", name ? name : "");
    plat_reload_settings();
}

void plat_reload_settings() {
    run().read = true;
    PlatSettings& s = run().settings;
    s.clock_file_set = take_path("CLOCK_FILE", s.clock_file, sizeof s.clock_file);
    s.host_memory_set = take_path("HOST_MEMORY", s.host_memory, sizeof s.host_memory);
    s.output_limit_secs = take_output_limit();
}

const PlatSettings& plat_settings() {
    if (!run().read) plat_reload_settings();
    return run().settings;
}

const char* plat_getenv(const char* name) {
    char full[96];
    int n = snprintf(full, sizeof full, "%s%s", run().env_prefix, name);
    if (n < 0 || (size_t)n >= sizeof full) return nullptr;
    return getenv(full);
}

const char* plat_program_name() {
    return run().program_name;
}

bool plat_process_started() {
    return plat_process.started;
}

void plat_process_start() {
    plat_process.started = true;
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
        plat_process.line_missing = true;
        plat_signals_mark_hangup();
    }
}

bool plat_line_missing() {
    return plat_process.line_missing;
}

} // namespace dkit
