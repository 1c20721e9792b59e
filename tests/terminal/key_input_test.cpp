// Keys from the caller's line: the bytes the platform hands up, made keys by the kit's pipeline
// (escape sequences whole, however their bytes arrive), and the waits for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console_pipes.h"
#include "key_input.h"
#include "platform.h"
#include "support.h"

using namespace dkit;

namespace {

using Line = ConsolePipes;

TEST(Input, KeysBeforeTheEndAreAllReadBeforeTheLineIsGone) {
    Line line;
    std::string keys;
    for (int i = 0; i < 3000; i++)
        keys += (char)('A' + i % 26); // more than one read's worth
    line.send(keys);
    line.hang_up();
    std::string got;
    while (!line_gone()) {
        ASSERT_TRUE(line_key_waiting());
        got += (char)line_key();
    }
    EXPECT_EQ(got, keys);
    EXPECT_FALSE(line_key_waiting());
    EXPECT_EQ(line_key(), -1);
    EXPECT_EQ(line_key_blocking(), -1);
}

TEST(Input, BlockingReadGivesKeysThenEnd) {
    Line line;
    line.send("\x03y");
    line.hang_up();
    EXPECT_EQ(line_key_blocking(), 3);
    EXPECT_EQ(line_key_blocking(), 'y');
    EXPECT_EQ(line_key_blocking(), -1);
    EXPECT_TRUE(line_gone());
}

TEST(Input, AnEscapeSequenceIsOneKeyWhereverTheReadsSplitIt) {
    Line line;
    // The sequence straddles the end of the first read of the platform's key buffer.
    std::string keys(1023, 'a');
    line.send(keys + "\x1b[3~" + "\x1bOH" + "z");
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_EQ(line_key(), 'a') << i;
    EXPECT_EQ(line_key(), LINE_KEY_EXTENDED | 127);
    EXPECT_EQ(line_key(), LINE_KEY_EXTENDED | 2);
    EXPECT_EQ(line_key(), 'z');
}

TEST(Input, AnEscWithNothingAfterItIsEscAfterAShortWait) {
    Line line;
    line.send("\x1b");
    auto start = Clock::now();
    EXPECT_EQ(line_key(), 27);
    EXPECT_LT(seconds_since(start), 1.0);
    // Whatever else comes after it is keys of its own.
    line.send("x\x1b");
    EXPECT_EQ(line_key(), 'x');
    EXPECT_EQ(line_key(), 27);
    // A sequence cut off by the end of the line is no key, and none of its bytes is one.
    line.send("\x1b[1");
    line.hang_up();
    EXPECT_EQ(line_key(), -1);
    EXPECT_TRUE(line_gone());
    EXPECT_EQ(line_key_blocking(), -1);
}

// The keys the door reads from pieces of input that arrive gap_ms apart, up to the 'z' that
// ends every case: read as the key wait reads, waiting whenever no key is whole.
std::vector<int> keys_from(const std::vector<std::string>& pieces, int gap_ms) {
    Line line;
    std::thread sender([&] {
        for (size_t i = 0; i < pieces.size(); i++) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            line.send(pieces[i]);
        }
    });
    std::vector<int> keys;
    auto start = Clock::now();
    while (seconds_since(start) < 5) {
        int key = line_key();
        if (key < 0) {
            line_key_wait(1000);
            continue;
        }
        keys.push_back(key);
        if (key == 'z') break;
    }
    sender.join();
    return keys;
}

std::string shown(const std::vector<int>& keys) {
    std::string s;
    for (int k : keys)
        s += k >= 0x100 ? "<" + std::to_string(k & 0xFF) + ">"
             : k == 27  ? std::string("<esc>")
             : k == 0   ? std::string("<none>")
             : k < 32   ? "^" + std::string(1, (char)(k + 64))
                        : std::string(1, (char)k);
    return s;
}

// One grammar for every sequence, however its bytes are split and however late they come: each
// is one key or none, and no byte of one is ever typed.
TEST(Input, EverySequenceIsOneKeyOrNoneHoweverItsBytesArrive) {
    // The codes read_key gives Delete, Home and Left.
    const std::string del = "<127>";
    const std::string home = "<2>";
    const std::string left = "<29>";
    std::string params_100;
    for (int i = 0; i < 50; i++)
        params_100 += "1;";
    std::string params_5000(5000, '9');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        int gap_ms;
        std::string keys;
    } cases[] = {
        {"Delete in one piece", {"\x1b[3~z"}, 0, del + "z"},
        {"Delete, its ~ 120 ms late", {"\x1b[3", "~z"}, 120, del + "z"},
        {"Delete, byte by byte 80 ms apart", {"\x1b", "[", "3", "~", "z"}, 80, "<esc>" + del + "z"},
        {"Delete after an Esc given 300 ms before", {"\x1b", "[3~z"}, 300, "<esc>" + del + "z"},
        {"Home as ESC O H, 120 ms apart", {"\x1bO", "Hz"}, 120, home + "z"},
        {"SS3 after an Esc given alone", {"\x1b", "OH", "z"}, 120, "<esc>" + home + "z"},
        {"a CSI of 100 parameter bytes", {"\x1b[" + params_100 + "Hz"}, 0, "<none>z"},
        {"a CSI of 5000 bytes, in three pieces",
         {"\x1b[" + params_5000.substr(0, 2000), params_5000.substr(2000), "~z"},
         60,
         "<none>z"},
        {"a CSI cut short by another", {"\x1b[\x1b[Dz"}, 0, "<none>" + left + "z"},
        {"a CSI cut short, then Down and text", {"\x1b[\x1b[Bob z"}, 0, "<none><none>ob z"},
        {"the same, each part late", {"\x1b[", "\x1b[", "Bob z"}, 120, "<none><none>ob z"},
        {"a CSI cut short by Enter", {"\x1b[12\rz"}, 0, "<none>^Mz"},
        {"a CSI cut short by a PC byte", {"\x1b[1\xe9z"}, 0, "<none>\xe9z"},
        {"the Linux console's F1", {"\x1b[[Az"}, 0, "<none>z"},
        {"Esc then a letter", {"\x1bxz"}, 0, "<esc>xz"},
        {"Esc then a letter, late", {"\x1b", "xz"}, 120, "<esc>xz"},
        {"Esc, Esc, Left", {"\x1b\x1b[Dz"}, 0, "<esc>" + left + "z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(keys_from(c.pieces, c.gap_ms)), c.keys);
    }
}

TEST(Input, AttachStartsAFreshLine) {
    {
        Line old;
        old.send("stale");
        old.hang_up();
        EXPECT_EQ(line_key(), 's');
    }
    Line line;
    EXPECT_FALSE(line_gone());
    EXPECT_FALSE(line_key_waiting());
}

TEST(Wait, SleepsWithoutUsingTheProcessor) {
    Line line;
    struct rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    auto start = Clock::now();
    line_key_wait(1000);
    double elapsed = seconds_since(start);
    getrusage(RUSAGE_THREAD, &after);
    auto usec = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec +
               r.ru_stime.tv_usec;
    };
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(usec(after) - usec(before), 10000); // under 1% of the second
    EXPECT_FALSE(line_key_waiting());
}

TEST(Wait, WakesForAKeyAndReturnsAtOnceWhenTheLineIsGone) {
    Line line;
    pid_t waiter = gettid();
    std::thread typist([&] {
        wait_until_sleeping(waiter); // the key comes while the wait sleeps
        line.send("q");
    });
    auto start = Clock::now();
    line_key_wait(10000);
    EXPECT_LT(seconds_since(start), 5.0);
    typist.join();
    EXPECT_EQ(line_key(), 'q');

    line.hang_up();
    start = Clock::now();
    for (int i = 0; i < 3; i++)
        line_key_wait(10000);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(line_gone());
}

TEST(Wait, ASignalBeforeTheWaitBeginsIsNotSleptThrough) {
    plat_signals_install([] {});
    Line line;
    EXPECT_EQ(line_key(), -1); // the door looks, finds nothing...
    raise(SIGINT);             // ...a break comes before it starts to wait
    auto start = Clock::now();
    line_key_wait(10000);
    EXPECT_LT(seconds_since(start), 1.0);
    raise(SIGHUP);
    start = Clock::now();
    line_key_wait(10000);
    EXPECT_LT(seconds_since(start), 1.0);
}

TEST(Input, ABlockingReadFlushesBeforeItBlocks) {
    Line line;
    line.send("k");
    plat_out_write("prompt", 6);
    EXPECT_EQ(line_key_blocking(), 'k');
    EXPECT_EQ(line.take(), "prompt");
}

} // namespace
