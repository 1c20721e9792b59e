// Time.
//
// DOS gave the calendar time in seconds and the BIOS tick counter at 0040:006C, advanced 18.2065
// times a second by the timer interrupt. Here the calendar is time() plus what the tests add, and
// the tick count is derived from CLOCK_MONOTONIC so that it never jumps with the wall clock.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "plat_state.h"
#include "platform.h"

namespace dkit {

namespace {

// Seconds held in the file named by <prefix>CLOCK_FILE, read afresh so that a test can move the
// clock of a running door. Missing or unparsable counts as 0. Without the setting nothing is
// looked at: the name was taken once at start-up.
int64_t file_offset() {
    const PlatSettings& s = plat_settings();
    if (!s.clock_file_set) return 0;
    PlatFile f(open(s.clock_file, O_RDONLY | O_CLOEXEC));
    if (!f.is_open()) return 0;
    char text[32];
    size_t n = plat_read_full(f.fd, text, sizeof text - 1);
    text[n] = 0;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (end == text || errno != 0) return 0;
    return (int64_t)v;
}

// Sleeps until the absolute monotonic time t; a signal ends the sleep early, as the break or a
// hang-up must wake the door.
void sleep_until(double t) {
    struct timespec ts;
    ts.tv_sec = (time_t)t;
    ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

} // namespace

double plat_monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int32_t plat_time() {
    int64_t t = (int64_t)time(nullptr) + plat_state().clock_offset.load() + file_offset();
    return (int32_t)(uint32_t)(uint64_t)t;
}

void plat_clock_set_offset(int32_t seconds) {
    plat_state().offset_used.store(true);
    plat_state().clock_offset.store(seconds);
}

bool plat_clock_driven() {
    return plat_state().offset_used.load() || plat_settings().clock_file_set;
}

int plat_ms_until(int32_t when) {
    // plat_time counts whole seconds of the real clock, so the wait ends just after the real
    // second boundary where the count reaches when: 10 ms after it, as time() may lag the
    // clock by a scheduler tick and a waiter woken before would sleep a whole second more.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t seconds = (int64_t)(int32_t)((uint32_t)when - (uint32_t)plat_time());
    if (seconds <= 0) return 0;
    int64_t ms = seconds * 1000 - now.tv_nsec / 1000000 + 10;
    if (ms < 1) ms = 1;
    return ms > INT32_MAX ? INT32_MAX : (int)ms;
}

uint32_t plat_ticks() {
    // The BIOS counter is 32 bits; the wrap is kept.
    return (uint32_t)(uint64_t)floor(plat_monotonic_seconds() * PLAT_TICKS_PER_SECOND);
}

void plat_sleep_until_next_tick() {
    plat_out_flush();
    double next =
        (floor(plat_monotonic_seconds() * PLAT_TICKS_PER_SECOND) + 1) / PLAT_TICKS_PER_SECOND;
    // A microsecond past the boundary, so the count has surely moved on waking.
    sleep_until(next + 1e-6);
}

void plat_sleep_ms(int ms) {
    plat_out_flush();
    if (ms <= 0) return;
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

} // namespace dkit
