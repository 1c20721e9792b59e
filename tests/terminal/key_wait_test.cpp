// The key wait with a deadline: its deadline, and the idle warning, idle time-out and time limit
// it keeps as wait_key does, across rounds of short waits.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "terminal_fixture.h"

namespace {

using KeyWaitTest = TerminalTest;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

long cpu_micros() {
    struct rusage r;
    getrusage(RUSAGE_THREAD, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
}

// What reached the line so far, read without flushing it (TestLine::output flushes).
std::string written_so_far(const TestLine& line) {
    std::string out(4096, '\0');
    ssize_t n = pread(line.out_fd, out.data(), out.size(), (off_t)line.out_taken);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

TEST_F(KeyWaitTest, TheDeadlineKeysAndALook) {
    // Nothing typed: the deadline, asleep all the way, with the prompt flushed before the sleep.
    put_text("prompt");
    std::string seen_during;
    std::thread peek([&] {
        sleep_ms(150);
        seen_during = written_so_far(line);
    });
    double t0 = now_ms();
    long cpu0 = cpu_micros();
    EXPECT_EQ(wait_key_for(400), KEY_DEADLINE);
    double waited = now_ms() - t0;
    long cpu = cpu_micros() - cpu0;
    peek.join();
    EXPECT_GE(waited, 400);
    EXPECT_LT(waited, 1000);
    EXPECT_LT(cpu, 10000L);
    EXPECT_EQ(seen_during, "prompt");
    EXPECT_EQ(line.output(), "prompt");

    // A key before the deadline ends the wait at once; mode applies as in wait_key.
    std::thread typist([this] {
        sleep_ms(100);
        line.keys("q");
    });
    t0 = now_ms();
    EXPECT_EQ(wait_key_for(5000, INPUT_UPPER_CASE), 'Q');
    EXPECT_LT(now_ms() - t0, 2000);
    typist.join();

    // 0 (or less): one look. A typed-ahead key comes; none gives the deadline at once.
    line.keys("ab");
    EXPECT_EQ(wait_key_for(0), 'a');
    EXPECT_EQ(wait_key_for(-5), 'b');
    t0 = now_ms();
    EXPECT_EQ(wait_key_for(0), KEY_DEADLINE);
    EXPECT_LT(now_ms() - t0, 50);
    // Discarded keys do not end it.
    line.keys("x");
    EXPECT_EQ(wait_key_for(100, INPUT_DIGITS_ONLY), KEY_DEADLINE);
    EXPECT_EQ(line.output(), "");
}

// A door that waits in rounds of 100 ms: the bells ring once at the warning, and the caller is
// ended at the idle limit, as one wait_key would. Rounds until something but the deadline.
int rounds_until_not_deadline(int most) {
    for (int i = 0; i < most; i++) {
        int got = wait_key_for(100);
        if (got != KEY_DEADLINE) return got;
    }
    return KEY_DEADLINE;
}

TEST_F(KeyWaitTest, IdleWarningAndTimeOutAcrossRounds) {
    EXPECT_EQ(rounds_until_not_deadline(3), KEY_DEADLINE);
    plat_clock_set_offset(181);
    EXPECT_EQ(rounds_until_not_deadline(5), KEY_DEADLINE);
    EXPECT_EQ(line.output(), "\a\a\a\a\a"); // once, not in every round
    plat_clock_set_offset(301);
    EXPECT_EQ(rounds_until_not_deadline(5), KEY_SESSION_OVER);
    EXPECT_EQ(session_end(), ERROR_IDLE);
    EXPECT_EQ(last_error().code, ERROR_IDLE);
    EXPECT_EQ(session_end_code(), 0);
    EXPECT_EQ(line.output(), "\r\r\nInactive too long.\r\r\n");
    EXPECT_EQ(wait_key_for(1000), KEY_SESSION_OVER); // at once
    EXPECT_EQ(line.output(), "");
}

TEST_F(KeyWaitTest, AKeyTakenByAnyCallStartsTheIdleClockAfresh) {
    struct Case {
        const char* name;
        void (*take)(TestLine&);
    } cases[] = {
        {"wait_key_for",
         [](TestLine& l) {
             l.keys("k");
             EXPECT_EQ(wait_key_for(100), 'k');
         }},
        {"wait_key",
         [](TestLine& l) {
             l.keys("k");
             EXPECT_EQ(wait_key(0), 'k');
         }},
        {"read_key",
         [](TestLine& l) {
             l.keys("k");
             EXPECT_EQ(read_key(), 'k');
         }},
    };
    int32_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wait_key_for(50), KEY_DEADLINE); // the clock runs from here
        offset += 200;
        plat_clock_set_offset(offset);
        c.take(line);
        // 200 s after the first round, 0 after the key: neither warning nor end.
        EXPECT_EQ(wait_key_for(50), KEY_DEADLINE);
        offset += 170;
        plat_clock_set_offset(offset);
        EXPECT_EQ(wait_key_for(50), KEY_DEADLINE);
        EXPECT_EQ(line.output(), "");
        EXPECT_FALSE(session_over());
    }
}

TEST_F(KeyWaitTest, TheTimeLimitAndTheLineEndTheRounds) {
    door.time_allowed = 600;
    door.door_start_time = plat_time() - 601;
    EXPECT_EQ(wait_key_for(100), KEY_SESSION_OVER);
    EXPECT_EQ(session_end(), ERROR_TIME_UP);
    EXPECT_EQ(line.output(), "\r\n\x1b[31m\x1b[1mTime's up.\r\n");

    next_session(line);
    setup_door_context(board, caller);
    line.output();
    line.keys("z");
    line.hang_up();
    EXPECT_EQ(wait_key_for(100), 'z'); // keys before the hang-up are still keys
    EXPECT_EQ(wait_key_for(5000), KEY_SESSION_OVER);
    EXPECT_EQ(session_end(), ERROR_LINE_GONE);
}

} // namespace
