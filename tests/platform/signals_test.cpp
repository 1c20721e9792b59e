// Break, hang-up and termination signals as the door sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "platform.h"

using namespace dkit;

namespace {

using Clock = std::chrono::steady_clock;

// Handed to plat_signals_install through on_break and not reset between tests, so a test takes its
// value first and compares the difference.
std::atomic<int> breaks_seen{0};
void on_break() {
    breaks_seen++;
}

struct Signals : ::testing::Test {
    int keys[2] = {-1, -1};
    int out[2] = {-1, -1};
    void SetUp() override {
        plat_signals_install(on_break);
        ASSERT_EQ(pipe(keys), 0);
        ASSERT_EQ(pipe(out), 0);
        // The console gets the reading end of keys and the writing end of out. keys[1] stays open
        // here, so a wait on the empty pipe meets no end of file.
        plat_console_attach(keys[0], out[1]);
    }
    void TearDown() override {
        // Detached before the close, so the console isn't left with descriptor numbers that a
        // later pipe could be given again.
        plat_console_attach(-1, -1);
        for (int fd : {keys[0], keys[1], out[0], out[1]})
            close(fd);
    }
    // Sends sig to the test's own thread after ms, from another thread.
    std::thread later(int sig, int ms) {
        // Taken before the thread starts: inside the lambda pthread_self() would name the new
        // thread, and the signal would miss the waiting one.
        pthread_t self = pthread_self();
        return std::thread([=] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            pthread_kill(self, sig);
        });
    }
};

TEST_F(Signals, BreakCallsTheHandlerAndCounts) {
    int before = breaks_seen;
    uint32_t count = plat_break_count();
    // raise returns only after the signal's handler has, so the two don't merge into one and the
    // counts can be compared without a wait.
    raise(SIGINT);
    raise(SIGINT);
    EXPECT_EQ(breaks_seen - before, 2);
    EXPECT_EQ(plat_break_count() - count, 2u);
    EXPECT_FALSE(plat_line_gone());
}

TEST_F(Signals, HangUpAndTerminationMakeTheLineGone) {
    for (int sig : {SIGHUP, SIGTERM}) {
        // Attached anew in each round, since the SIGHUP round ends with the line gone and SIGTERM
        // must start from a live one.
        plat_console_attach(keys[0], out[1]);
        EXPECT_FALSE(plat_line_gone());
        raise(sig);
        EXPECT_TRUE(plat_hangup_seen()) << sig;
        EXPECT_TRUE(plat_line_gone()) << sig;
    }
}

TEST_F(Signals, ASignalWakesAWaitAndASleep) {
    std::thread t = later(SIGINT, 150);
    auto start = Clock::now();
    unsigned char buf[16];
    plat_line_wait(buf, sizeof buf, 10000);
    // Joined before t is assigned again below; assigning to a thread still joinable ends the
    // program.
    t.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);

    t = later(SIGINT, 150);
    start = Clock::now();
    plat_sleep_ms(10000);
    t.join();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
}

// The signal comes at about 100 ms, while the pipe is still empty, and the four bytes at about 200
// ms, so the read has to carry on after the interruption to return 4.
TEST_F(Signals, NeverCutAFileReadShort) {
    int data[2];
    ASSERT_EQ(pipe(data), 0);
    std::thread t([&, self = pthread_self()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(self, SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(data[1], "abcd", 4), 4);
    });
    char buf[4];
    size_t n = plat_read_full(data[0], buf, sizeof buf);
    t.join();
    EXPECT_EQ(n, 4u);
    close(data[0]);
    close(data[1]);
}

} // namespace
