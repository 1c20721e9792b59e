// The clock, the timer tick and the host's memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform.h"
#include "support.h"

using namespace dkit;

namespace {

// plat_time() is the system time plus the offset set in the process plus the number in the clock
// file, so "500" with 100 gives 600. A missing, empty or unreadable number adds 0.
TEST(Clock, OffsetsFromTheProcessAndTheClockFileAdd) {
    TempDir dir;
    std::string file = dir / "clock";
    setenv("FENWOLD_CLOCK_FILE", file.c_str(), 1);
    plat_reload_settings();
    struct Case {
        const char* content; // nullptr: no file
        int32_t offset;
        int32_t expect;
    };
    const Case cases[] = {
        {nullptr, 0, 0},   {"3600\n", 0, 3600},   {"-86400", 0, -86400},
        {"500", 100, 600}, {"rubbish", 100, 100}, {"", -5, -5},
    };
    // The settings are not reloaded between cases, so a change to the file's content must take
    // effect without it.
    for (const Case& c : cases) {
        if (c.content)
            write_file(file, c.content);
        else
            unlink(file.c_str());
        plat_clock_set_offset(c.offset);
        // Read before plat_time(), so the result cannot be lower; the two seconds above allow for
        // the clock moving on between the calls.
        int32_t want = (int32_t)time(nullptr) + c.expect;
        int32_t got = plat_time();
        EXPECT_GE(got, want) << (c.content ? c.content : "(none)");
        EXPECT_LE(got, want + 2) << (c.content ? c.content : "(none)");
    }
    // The offset and the environment belong to the whole process, so they are put back for the
    // tests that follow; the reload makes the removal count.
    plat_clock_set_offset(0);
    unsetenv("FENWOLD_CLOCK_FILE");
    plat_reload_settings();
}

TEST(Clock, TicksRunAtTheTimerRate) {
    auto start = std::chrono::steady_clock::now();
    uint32_t t0 = plat_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    uint32_t t1 = plat_ticks();
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Both readings are whole ticks, so their difference can be off by nearly one from the
    // measured time; the rest of the 1.5 is slack.
    EXPECT_NEAR((double)(t1 - t0), elapsed * PLAT_TICKS_PER_SECOND, 1.5);

    // Waiting for the next tick ends on a boundary, within one tick.
    uint32_t before = plat_ticks();
    start = std::chrono::steady_clock::now();
    plat_sleep_until_next_tick();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(plat_ticks(), before);
    EXPECT_LT(elapsed, 0.5);
}

// The file stands in for memory from address 0. Segment 1 offset 3 and segment 0 offset 0x13 both
// mean byte 0x13, while 0xFFFF:0x000F is 0xFFFFF, far beyond the 64 bytes. Wherever there is no
// byte to read, the answer is 0x80.
TEST(HostMemory, ReadsTheByteAtSegmentTimesSixteenPlusOffset) {
    TempDir dir;
    std::string memory(64, '\0');
    memory[0x12] = 0x00;       // 0001:0002 -> off line
    memory[0x13] = (char)0x81; // 0001:0003
    write_file(dir / "mem", memory);
    setenv("FENWOLD_HOST_MEMORY", (dir / "mem").c_str(), 1);
    plat_reload_settings();
    EXPECT_EQ(plat_peek_host(0x0001, 0x0002), 0x00);
    EXPECT_EQ(plat_peek_host(0x0000, 0x0013), 0x81);
    EXPECT_EQ(plat_peek_host(0x0001, 0x0003), 0x81);
    EXPECT_EQ(plat_peek_host(0xFFFF, 0x000F), 0x80); // past the end of the file
    // A path that names no file, and then no setting at all, must give the same 0x80 as an address
    // past the end.
    setenv("FENWOLD_HOST_MEMORY", (dir / "none").c_str(), 1);
    plat_reload_settings();
    EXPECT_EQ(plat_peek_host(0x0001, 0x0002), 0x80);
    unsetenv("FENWOLD_HOST_MEMORY");
    plat_reload_settings();
    EXPECT_EQ(plat_peek_host(0x0001, 0x0002), 0x80);
}

} // namespace
