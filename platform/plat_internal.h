// Links between the platform's own files; nothing above platform/ includes this.
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/types.h>

// Repeats step(done) - one read or write of the bytes from done on - until count bytes have gone,
// the file ends or an error comes. A signal never cuts a file operation short: EINTR goes on.
template <typename Step> size_t plat_transfer_all(size_t count, Step step) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = step(done);
        if (n > 0)
            done += (size_t)n;
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    return done;
}

// Seconds of CLOCK_MONOTONIC (clock.cpp).
double plat_monotonic_seconds();

// Installs a handler without SA_RESTART, so that a wait or a write it interrupts returns
// (signals.cpp).
void plat_install_handler(int sig, void (*handler)(int));

// Forgets an earlier SIGHUP or SIGTERM, so a newly attached line starts on line (tests).
void plat_signals_clear_hangup();
// The line is gone as if SIGHUP had come: a door started without its standard descriptors.
void plat_signals_mark_hangup();
