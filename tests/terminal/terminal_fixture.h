// A caller on node 1 of a four-node board, with the line captured, for the terminal tests.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform.h"
#include "screen.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

constexpr uint8_t ANSI_COLOUR_TERM = TERM_ANSI | TERM_COLOR;
constexpr uint8_t ANSI_MONO_TERM = TERM_ANSI;
constexpr uint8_t PLAIN_TERM = 0;

struct TerminalTest : ::testing::Test {
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;

    void SetUp() override {
        plat_clock_set_offset(0);
        setup_door_context(board, caller);
        line.output();
    }
    void TearDown() override {
        plat_clock_set_offset(0);
        abort_flag = 0;
    }
    // Switches the caller's terminal; the terminal is taken to show the normal attribute.
    void use_terminal(uint8_t term) {
        door.user_term = term;
        current_attr = 7;
    }
};

inline void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Inside a death test: a child that should have ended by now fails instead of hanging.
inline void start_watchdog(int ms = 5000) {
    std::thread([ms] {
        sleep_ms(ms);
        _exit(99);
    }).detach();
}

inline size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}
