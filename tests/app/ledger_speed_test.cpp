// A large ledger must not make a run much slower: the ledger is read in big blocks.
#include <chrono>

#include "door_run.h"

using ::testing::HasSubstr;

namespace {

// Best of several withdraw runs of the built door, in seconds.
double best_withdraw_run(const DoorBoard& b, int runs) {
    double best = 1e9;
    for (int i = 0; i < runs; i++) {
        auto start = std::chrono::steady_clock::now();
        PtyProcess p;
        run_door(p, b, 1, {"1", "60", "withdraw"}, " ", false);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_THAT(p.out, HasSubstr("You withdrew"));
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace

TEST(LedgerSpeed, SixtyFiveThousandRecordsCostLittleMoreThanOne) {
    DoorBoard small, large;
    write_file(small.board.ledger(), encode({1, "Alice Smith", 5}));
    std::string bytes;
    bytes.reserve(65536 * 32);
    for (int i = 0; i < 65535; i++)
        bytes += encode({(int16_t)(1000 + i % 30000), "Someone Else", i});
    bytes += encode({1, "Alice Smith", 5}); // the caller's record last: the whole file is read
    write_file(large.board.ledger(), bytes);

    double one = best_withdraw_run(small, 5);
    double many = best_withdraw_run(large, 5);
    EXPECT_LE(many, 3 * one) << "one record " << one << " s, 65536 records " << many << " s";
    EXPECT_EQ(large.ledger().back(), (Rec{1, "Alice Smith", 0}));
}
