// The caller's line as the host sees it: bytes on the output descriptor, keys from the input.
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
#include "platform.h"
#include "support.h"

using namespace dkit;

namespace {

using Line = ConsolePipes;

TEST(Output, LfLeavesAsCrLfOnlyWhenFlushed) {
    Line line;
    plat_out_write("one\ntwo\n", 8);
    plat_out_byte('!');
    EXPECT_FALSE(line.output_waiting());
    plat_out_flush();
    EXPECT_EQ(line.take(), "one\r\ntwo\r\n!");
}

TEST(Output, EveryWaitFlushesFirst) {
    struct Waiter {
        const char* name;
        void (*wait)();
    };
    const Waiter waiters[] = {
        {"line_wait",
         [] {
             unsigned char buf[16];
             plat_line_wait(buf, sizeof buf, 1);
         }},
        {"sleep_ms", [] { plat_sleep_ms(1); }},
        {"sleep_until_next_tick", [] { plat_sleep_until_next_tick(); }},
        {"console_close", [] { plat_console_close(); }},
    };
    Line line;
    for (const Waiter& w : waiters) {
        plat_out_write("x\n", 2);
        EXPECT_FALSE(line.output_waiting()) << w.name;
        w.wait();
        EXPECT_EQ(line.take(), "x\r\n") << w.name;
    }
    // (A blocking key read flushes before it blocks: tests/terminal/key_input_test.cpp.)
}

TEST(Output, ALongBurstLeavesInAFewLargeWrites) {
    // A packet socket keeps the boundary of every write call.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    plat_console_attach(keys[0], sv[0]);
    std::string sent;
    for (int i = 0; i < 10000; i++)
        sent += (i % 80 == 79) ? '\n' : (char)('a' + i % 26);
    std::string got;
    int writes = 0;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = recv(sv[1], buf, sizeof buf, 0)) > 0) {
            got.append(buf, (size_t)n);
            writes++;
        }
    });
    for (char c : sent)
        plat_out_byte(c);
    plat_out_flush();
    shutdown(sv[0], SHUT_WR);
    reader.join();
    plat_console_attach(-1, -1);
    for (int fd : {sv[0], sv[1], keys[0], keys[1]})
        close(fd);

    std::string want;
    for (char c : sent) {
        if (c == '\n') want += '\r';
        want += c;
    }
    EXPECT_EQ(got, want);
    EXPECT_LE(writes, 4);
}

TEST(Output, ABurstIntoAPipeASlowReaderEmptiesArrivesWholeAndInOrder) {
    // The pipe takes a few pages at a time: the writes that do not wait fill it, and the flush
    // waits for room and goes on where the last one stopped.
    Line line;
    fcntl(line.out[1], F_SETPIPE_SZ, 4096);
    std::string sent;
    for (int i = 0; i < 60000; i++)
        sent += (char)('a' + i % 26);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        ssize_t n;
        while ((n = read(line.out[0], buf, sizeof buf)) > 0) {
            got.append(buf, (size_t)n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    plat_out_write(sent.data(), sent.size());
    plat_out_flush();
    close(line.out[1]);
    line.out[1] = -1;
    reader.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

TEST(Output, AWriteToAClosedLineDoesNotEndTheDoor) {
    EXPECT_EXIT(
        {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0); // no terminal to touch in this child
            plat_console_open();
            int p[2];
            if (pipe(p) != 0) _exit(2);
            plat_console_attach(0, p[1]);
            close(p[0]);
            plat_out_write("lost\n", 5);
            plat_out_flush();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The caller stops reading: the output pipe is full, and stays so.
struct StalledLine : Line {
    int flags_before = 0;
    StalledLine() {
        flags_before = fcntl(out[1], F_GETFL);
        fcntl(out[1], F_SETPIPE_SZ, 4096);
        // Filled through the test's own non-blocking descriptor, not the door's.
        int filler =
            open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(filler, 0);
        char block[4096] = {};
        while (write(filler, block, sizeof block) > 0) {
        }
        close(filler);
    }
};

TEST(Output, ALineThatTakesNothingForTheLimitIsGone) {
    setenv("FENWOLD_OUTPUT_LIMIT", "1", 1);
    plat_reload_settings();
    StalledLine line;
    plat_out_write("lost\n", 5);
    auto start = Clock::now();
    plat_out_flush();
    double waited = seconds_since(start);
    unsetenv("FENWOLD_OUTPUT_LIMIT");
    plat_reload_settings();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(plat_output_stalled());
    EXPECT_TRUE(plat_line_gone());
    // The host's descriptor keeps its flags.
    EXPECT_EQ(fcntl(line.out[1], F_GETFL), line.flags_before);
    // Once gone, nothing more is written, even when there is room again.
    line.take();
    plat_out_write("more", 4);
    start = Clock::now();
    plat_out_flush();
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(line.take(), "");
    // A key wait that flushes into a stalled line does not sleep on.
    plat_out_write("prompt", 6);
    start = Clock::now();
    unsigned char buf[16];
    plat_line_wait(buf, sizeof buf, 10000);
    EXPECT_LT(seconds_since(start), 0.5);
    // A fresh line is on line again.
    plat_console_attach(line.keys[0], line.out[1]);
    EXPECT_FALSE(plat_line_gone());
}

TEST(Output, AKeyWaitWhoseOutputStallsEndsAtTheLimit) {
    setenv("FENWOLD_OUTPUT_LIMIT", "1", 1);
    plat_reload_settings();
    StalledLine line;
    plat_out_write("prompt", 6);
    auto start = Clock::now();
    unsigned char buf[16];
    plat_line_wait(buf, sizeof buf, 20000);
    double waited = seconds_since(start);
    unsetenv("FENWOLD_OUTPUT_LIMIT");
    plat_reload_settings();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(plat_line_gone());
}

TEST(Output, AHangUpEndsAWriteThatWaitsForRoom) {
    plat_signals_install([] {});
    for (int sig : {SIGHUP, SIGTERM}) {
        StalledLine line;
        pthread_t self = pthread_self();
        pid_t self_tid = gettid();
        std::thread host([=] {
            // Once this thread is blocked in the write (or in the wait for room before it).
            wait_until_sleeping(self_tid);
            pthread_kill(self, sig);
        });
        plat_out_write("lost", 4);
        auto start = Clock::now();
        plat_out_flush(); // the output limit is 60 s here
        double waited = seconds_since(start);
        host.join();
        EXPECT_LT(waited, 1.2) << sig;
        EXPECT_TRUE(plat_line_gone()) << sig;
        EXPECT_EQ(fcntl(line.out[1], F_GETFL), line.flags_before);
    }
}

// After SIGHUP or SIGTERM the door's output is dropped, but its last bytes at the end (the
// attribute reset) still go to a line that takes them, and never hold the end up.
TEST(Output, TheLastBytesLeaveAfterAHangUpWithoutWaiting) {
    plat_signals_install([] {});
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        {
            Line line;
            pthread_kill(pthread_self(), sig);
            ASSERT_TRUE(plat_hangup_seen());
            plat_out_write("dropped", 7);
            plat_out_flush();
            EXPECT_EQ(line.take(), "");
            EXPECT_TRUE(plat_output_dropped());
            plat_out_write("\x1b[0m", 4);
            plat_console_close();
            EXPECT_EQ(line.take(), "\x1b[0m");
            EXPECT_FALSE(plat_output_dropped());
        }
        StalledLine line;
        pthread_kill(pthread_self(), sig);
        plat_out_write("\x1b[0m", 4);
        auto start = Clock::now();
        plat_console_close();
        EXPECT_LT(seconds_since(start), 0.5);
        EXPECT_TRUE(plat_output_dropped());
    }
}

// The interval timer that cuts a blocked write short runs only for the write: none is left
// armed, and SIGALRM keeps its disposition (a sanitizer's exit-time check or a host's own
// SIGALRM must not meet the door's ticks).
TEST(Output, TheWriteTimerRunsOnlyForTheWrite) {
    struct sigaction before;
    sigaction(SIGALRM, nullptr, &before);
    Line line;
    std::string text(3000, 'x');
    for (int i = 0; i < 3; i++) {
        plat_out_write(text.data(), text.size());
        plat_out_flush();
        line.take();
    }
    struct itimerval t;
    ASSERT_EQ(getitimer(ITIMER_REAL, &t), 0);
    EXPECT_EQ(t.it_value.tv_sec + t.it_value.tv_usec, 0);
    EXPECT_EQ(t.it_interval.tv_sec + t.it_interval.tv_usec, 0);
    struct sigaction after;
    sigaction(SIGALRM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // A tick held back by a credit move is taken before SIGALRM is itself again, so it cannot
    // end the door afterwards with the default action: a write that blocks for longer than a
    // tick inside a move, into a full terminal that a slow reader empties.
    EXPECT_EXIT(
        {
            signal(SIGALRM, SIG_DFL);
            int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
            int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
            struct termios modes;
            if (slave < 0 || tcgetattr(slave, &modes) != 0) _exit(2);
            cfmakeraw(&modes);
            tcsetattr(slave, TCSANOW, &modes);
            int filler = open(ptsname(master), O_WRONLY | O_NOCTTY | O_NONBLOCK);
            char block[512] = {};
            while (write(filler, block, sizeof block) > 0) {
            }
            close(filler);
            int keys[2];
            if (pipe(keys) != 0) _exit(2);
            plat_console_attach(keys[0], slave);
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
            std::string burst(4000, 'm');
            auto start = Clock::now();
            plat_hold_ending_signals();
            // Started inside the move, the reader holds the signals back too: the door has one
            // thread, and the tick must find no other to take it.
            std::atomic<bool> done{false};
            std::thread reader([&] {
                // About 3 KB a second: the burst takes over a second to drain, well past a
                // tick however the machine is loaded.
                char buf[128];
                while (!done) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(40));
                    if (read(master, buf, sizeof buf) < 0 && errno != EAGAIN) break;
                }
            });
            plat_out_write(burst.data(), burst.size());
            plat_out_flush();
            plat_release_ending_signals();
            done = true;
            reader.join();
            _exit(seconds_since(start) > 0.3 ? 0 : 3); // the write did block past a tick
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Console, ATerminalIsRawWhileOpenAndRestoredAtExit) {
    int master = -1, slave = -1;
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios cooked;
    ASSERT_EQ(tcgetattr(slave, &cooked), 0);
    ASSERT_NE(cooked.c_lflag & ECHO, 0u);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(slave, 0);
        plat_console_open();
        struct termios raw;
        if (tcgetattr(0, &raw) != 0) _exit(2);
        bool ok = !(raw.c_lflag & (ECHO | ICANON | ISIG)) &&
                  !(raw.c_iflag & (IXON | ICRNL | INLCR)) && !(raw.c_oflag & OPOST) &&
                  raw.c_cc[VMIN] == 1 && raw.c_cc[VTIME] == 0;
        exit(ok ? 0 : 1); // no explicit close: the exit hook restores the terminal
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, cooked.c_lflag);
    EXPECT_EQ(after.c_iflag, cooked.c_iflag);
    EXPECT_EQ(after.c_oflag, cooked.c_oflag);
    close(master);
    close(slave);
}

} // namespace
