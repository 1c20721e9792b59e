// Holding signals through a credit move, inside one process: nested moves, and a signal that
// arrives during a move taken as soon as the outermost one ends.
#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform.h"

using namespace dkit;

namespace {

volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) {
    usr1_seen = 1;
}

TEST(SignalHold, ASignalDuringNestedMovesIsTakenAfterTheOutermost) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    usr1_seen = 0;
    EXPECT_FALSE(plat_ending_signals_held());
    plat_hold_ending_signals();
    plat_hold_ending_signals();
    EXPECT_TRUE(plat_ending_signals_held());
    kill(getpid(), SIGUSR1);
    EXPECT_EQ(usr1_seen, 0);
    plat_release_ending_signals();
    EXPECT_EQ(usr1_seen, 0);
    EXPECT_TRUE(plat_ending_signals_held());
    plat_release_ending_signals();
    EXPECT_EQ(usr1_seen, 1);
    EXPECT_FALSE(plat_ending_signals_held());
    plat_release_ending_signals(); // one end too many changes nothing
    EXPECT_FALSE(plat_ending_signals_held());
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(SignalHold, AFileSizeLimitFailsAWriteInsteadOfKilling) {
    plat_hold_ending_signals();
    plat_release_ending_signals();
    struct sigaction now = {};
    sigaction(SIGXFSZ, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

} // namespace
