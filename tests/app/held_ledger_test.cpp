// A withdrawal that finds the ledger held by another program, as the caller, the host and the
// sysop see it: a short hold is waited out and the move made without a word; a hold longer than
// the wait's budget of about two seconds gives the same words and refusal as ever; a hang-up
// during the wait ends the door at once; the wait itself uses no processor time.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "door_run.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Another program holding the ledger deny-all (the sharing rule every board program follows).
struct LedgerHolder {
    int fd = -1;
    explicit LedgerHolder(const std::string& path) {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
    }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~LedgerHolder() { release(); }
};

// Collects the door's output for ms milliseconds in all (pump returns at the first output).
void pump_for(PtyProcess& p, int ms) {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until && !p.exited) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())
                       .count();
        if (!p.pump(left > 0 ? left : 1)) break;
    }
}

struct HeldCase {
    const char* what;
    int hold_ms;
    bool paid;
};

class HeldLedger : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldLedger, ShortHoldsAreWaitedOutAndLongOnesRefusedAsBefore) {
    const HeldCase& c = GetParam();
    DoorBoard b;
    b.caller.credits = 1000;
    b.rewrite_drop_file();
    write_file(b.board.ledger(), encode_all({{1, "Alice Smith", 250}}));
    LedgerHolder holder(b.board.ledger());
    PtyOptions o = door_options(b.board, 1, {"1", "60", "withdraw"});
    o.use_pty = false;
    PtyProcess p;
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(p.start(o));
    p.send("  ");
    p.close_input();
    // The door is waiting now; the holder lets go after hold_ms.
    pump_for(p, c.hold_ms);
    holder.release();
    ASSERT_TRUE(p.wait_exit(10000)) << printable(p.out);
    double took = seconds_since(start);
    EXPECT_EQ(p.exit_code(), 0);
    std::string log = read_file(b.board.door_dir() + "/FENWOLD.LOG");
    if (c.paid) {
        EXPECT_EQ(b.moduser(), "250");
        EXPECT_EQ(b.ledger(), (std::vector<Rec>{{1, "Alice Smith", 0}}));
        EXPECT_THAT(p.out, Not(HasSubstr("NOPEN")));
        EXPECT_THAT(log, Not(HasSubstr("held by another program")));
        // Granted as the holder let go, not at a later tick.
        EXPECT_LT(took, c.hold_ms / 1000.0 + 0.5) << took;
    } else {
        // The design's budget: forty timer ticks after the first refusal (2.14 to 2.2 s).
        EXPECT_GE(took, 2.1);
        EXPECT_THAT(p.out, HasSubstr("NOPEN: ACCESS DENIED"));
        EXPECT_THAT(p.out, HasSubstr("Couldn't open FENWOLD.DAT."));
        EXPECT_THAT(p.out, Not(HasSubstr("NOPEN COLLISION")));
        EXPECT_THAT(log, HasSubstr("held by another program: refused 51 times"));
        EXPECT_FALSE(b.moduser_present());
        EXPECT_EQ(b.ledger(), (std::vector<Rec>{{1, "Alice Smith", 250}}));
    }
}

std::string case_name(const ::testing::TestParamInfo<HeldCase>& p) {
    return p.param.what;
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldLedger,
                         ::testing::Values(HeldCase{"half_a_second", 500, true},
                                           HeldCase{"three_seconds", 3000, false}),
                         case_name);

// A hang-up or the host's SIGTERM during the wait ends the door at once, and quietly; the wait
// before it took no processor time.
TEST(HeldLedgerWait, HangUpEndsTheWaitAtOnceAndTheWaitUsesNoProcessor) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        DoorBoard b;
        write_file(b.board.ledger(), encode_all({{1, "Alice Smith", 250}}));
        LedgerHolder holder(b.board.ledger());
        PtyOptions o = door_options(b.board, 1, {"1", "60", "withdraw"});
        o.use_pty = false;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        pump_for(p, 300);
        double cpu_waiting = p.cpu_seconds_now();
        pump_for(p, 1000);
        double cpu_after = p.cpu_seconds_now();
        ASSERT_FALSE(p.exited);
        // /proc counts in clock ticks of 10 ms: no tick at all in a second of waiting.
        EXPECT_LT(cpu_after - cpu_waiting, 0.015);
        Clock::time_point sent = Clock::now();
        p.kill_child(sig);
        ASSERT_TRUE(p.wait_exit(3000));
        EXPECT_LT(seconds_since(sent), 0.2);
        EXPECT_EQ(p.exit_code(), 0);
        EXPECT_THAT(p.out, Not(HasSubstr("NOPEN")));
        EXPECT_FALSE(b.moduser_present());
        EXPECT_EQ(b.ledger(), (std::vector<Rec>{{1, "Alice Smith", 250}}));
        EXPECT_THAT(read_file(b.board.door_dir() + "/FENWOLD.LOG"),
                    HasSubstr("the caller's line is gone: hung up"));
    }
}

} // namespace
