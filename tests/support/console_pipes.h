// The caller's line as two pipes attached to the console: what a test writes to `keys` the door
// reads as typed, and what the door writes waits in `out`.
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform.h"

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct ConsolePipes {
    int keys[2] = {-1, -1};
    int out[2] = {-1, -1};
    ConsolePipes() {
        EXPECT_EQ(pipe(keys), 0);
        EXPECT_EQ(pipe(out), 0);
        dkit::plat_console_attach(keys[0], out[1]);
    }
    ~ConsolePipes() {
        dkit::plat_console_attach(-1, -1);
        for (int fd : {keys[0], keys[1], out[0], out[1]})
            if (fd >= 0) close(fd);
    }
    ConsolePipes(const ConsolePipes&) = delete;
    ConsolePipes& operator=(const ConsolePipes&) = delete;
    void send(const std::string& s) {
        ASSERT_EQ(write(keys[1], s.data(), s.size()), (ssize_t)s.size());
    }
    void hang_up() {
        close(keys[1]);
        keys[1] = -1;
    }
    bool output_waiting() {
        struct pollfd p = {out[0], POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    std::string take() {
        std::string s;
        while (output_waiting()) {
            char buf[65536];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, (size_t)n);
        }
        return s;
    }
};
