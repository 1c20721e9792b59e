// Random key streams fed to the dialogue: the door never crashes, and the board's files end
// either untouched or exactly as one completed transfer (or one failed withdraw run) leaves them.
#include <random>

#include "door_run.h"

using ::testing::HasSubstr;

namespace {

// Pieces a caller might type. Ctrl-P and Ctrl-^ are left out: the node message dialogue they
// open writes node mailboxes, which is its own affair.
const char* const PIECES[] = {
    "D",         "D",  "W",      "Q",    "q",    "x",    "\r", "\r",  "\r",     "bob jones",
    "carol",     "2",  "3",      "5",    "99",   "-1",   "0",  "123", "1000",   "1001",
    "999999999", "\b", "\b\b\b", "\x03", "\x15", "y",    "n",  " ",   "\x1b[D", "\x1b[C",
    "\x1b",      "\t", "\x7f",   "\x04", "\x18", "\x01", "Y",
};

std::string any_piece(std::mt19937& rng) {
    return PIECES[rng() % std::size(PIECES)];
}

// Mostly the shape of a transfer (menu key, recipient, amount, answer), each step now and then
// replaced or followed by random pieces, so that streams reach every stage of the dialogue.
std::string random_keys(std::mt19937& rng) {
    const char* const menu[] = {"D", "d", "W", "Q"};
    const char* const recipient[] = {"bob jones", "2", "3",  "5", "carol white", "alice smith",
                                     "1",         "4", "99", "",  "-1",          "65538"};
    const char* const amount[] = {"250", "0", "", "1000", "1001", "999999999", "12"};
    const char* const answer[] = {"\r", "\r", "y", "Y", "n", "\x03", "q"};
    std::string steps[] = {
        rng() % 8 ? "D" : menu[rng() % std::size(menu)],
        std::string(recipient[rng() % std::size(recipient)]) + "\r",
        std::string(amount[rng() % std::size(amount)]) + "\r",
        answer[rng() % std::size(answer)],
        " ",
    };
    std::string keys;
    for (std::string& step : steps) {
        int r = (int)(rng() % 10);
        if (r == 0) step = any_piece(rng);        // replaced
        if (r == 1) step += any_piece(rng);       // followed by noise
        if (r == 2) step = any_piece(rng) + step; // preceded by noise
        keys += step;
    }
    for (int extra = (int)(rng() % 4); extra > 0; extra--)
        keys += any_piece(rng);
    return keys;
}

} // namespace

TEST(RandomKeys, DialogueLeavesOnlyWholeTransfers) {
    std::mt19937 rng(20260705);
    int transfers = 0;
    for (int run = 0; run < 60; run++) {
        DoorBoard b;
        std::map<std::string, std::string> before = b.files();
        std::string keys = random_keys(rng);
        PtyProcess p;
        // Pipes: the input ends after the keys, and the door must then end by itself.
        run_door(p, b, 1, {"1", "60"}, keys, false);
        SCOPED_TRACE("keys: " + printable(keys) + "\noutput: " + printable(p.out));
        ASSERT_EQ(p.term_signal(), 0);
        EXPECT_TRUE(p.exit_code() == 0 || p.exit_code() == 1);

        std::map<std::string, std::string> after = b.files();
        std::map<std::string, std::string> changed;
        for (const auto& [path, bytes] : after)
            if (!before.count(path) || before.at(path) != bytes) changed[path] = bytes;
        for (const auto& [path, bytes] : before)
            EXPECT_TRUE(after.count(path)) << path;

        std::string ledger = b.board.ledger(), moduser = b.board.node_dir(1) + "MODUSER.DAT";
        // The journal beside the ledger is left empty by every run that ends normally.
        std::string journal = b.board.door_dir() + "/FENWOLD.JNL";
        if (changed.count(journal)) {
            EXPECT_EQ(changed[journal], "");
            changed.erase(journal);
        }
        if (changed.empty()) continue;
        if (!changed.count(ledger)) {
            // Withdraw with no ledger on the board: only the notice to user 1.
            ASSERT_EQ(changed.size(), 1u);
            EXPECT_EQ(changed.begin()->first, b.board.user_mailbox(1));
            EXPECT_EQ(changed.begin()->second,
                      "Couldn't open FENWOLD.DAT while Alice Smith was on!\n");
            continue;
        }
        std::vector<Rec> recs = decode_all(changed[ledger]);
        ASSERT_EQ(recs.size(), 1u);
        ASSERT_EQ(changed[ledger].size(), 32u);
        const Rec& r = recs[0];
        EXPECT_GT(r.credits, 0); // a transfer of nothing leaves nothing
        EXPECT_LE(r.credits, 1000);
        EXPECT_NE(r.unum, 1); // never to oneself below level 90
        EXPECT_EQ(changed[moduser], "-" + std::to_string(r.credits));
        std::string mailbox = b.board.user_mailbox(r.unum);
        EXPECT_EQ(changed[mailbox], transfer_notices("Alice Smith", (unsigned long)r.credits));
        EXPECT_EQ(changed.size(), 3u);
        transfers++;
    }
    // The streams are meant to reach the end of the dialogue now and then.
    EXPECT_GT(transfers, 0);
}
