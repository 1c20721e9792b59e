// The transfer dialogue end to end: the built door on a pseudo-terminal, keys typed by the
// caller, and the mailboxes, ledger and MODUSER.DAT it leaves for the host and the other nodes.
#include "door_run.h"
#include "platform.h"

using namespace dkit;

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::vector<std::string> ARGS = {"1", "60"};

// Nothing a refused or declined transfer may leave behind.
void expect_no_transfer(const DoorBoard& b) {
    EXPECT_FALSE(file_present(b.board.ledger()));
    EXPECT_FALSE(b.moduser_present());
    for (int u = 1; u <= 5; u++)
        EXPECT_FALSE(file_present(b.board.user_mailbox(u))) << u;
}

} // namespace

TEST(TransferDialogue, WholeTransferThenTheRecipientCollects) {
    DoorBoard b;
    NodeRecord bob_node{};
    bob_node.status = STATUS_IN_USE;
    bob_node.node_user = 2;
    b.board.set_node(2, bob_node);

    PtyProcess p;
    PtyOptions o = door_options(b.board, 1, ARGS);
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(p.wait_for("You have 1000 credits!\r\r\n")) << printable(p.out);
    ASSERT_TRUE(p.wait_for("(Q)uit? "));
    p.send("D");
    ASSERT_TRUE(p.wait_for("Enter User Name or Number to transfer credits to: "));
    p.send_slowly("bob jones\r", 10);
    ASSERT_TRUE(p.wait_for("How many credits will you transfer: "));
    p.send("250\r");
    ASSERT_TRUE(p.wait_for("You will transfer 250 credits to Bob Jones? Yes/no (Y/n) ? "))
        << printable(p.out);
    p.send("\r");
    ASSERT_TRUE(p.wait_for("[Hit a key] "));
    p.send(" ");
    ASSERT_TRUE(p.wait_exit());
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_THAT(p.out, HasSubstr("Bob Jones")); // the echo, capitalised while typed
    EXPECT_THAT(p.out, Not(HasSubstr("bob jones")));

    EXPECT_EQ(read_file(b.board.user_mailbox(2)), transfer_notices("Alice Smith", 250));
    EXPECT_EQ(b.ledger(), (std::vector<Rec>{{2, "Bob Jones", 250}}));
    EXPECT_EQ(b.moduser(1), "-250");
    EXPECT_TRUE(b.board.node(2).flags & FLAG_USER_MSG_WAITING);
    EXPECT_FALSE(b.board.node(1).flags & FLAG_USER_MSG_WAITING);

    // Bob collects in withdraw mode on his node.
    FixtureCaller bob;
    bob.user_name = "Bob Jones";
    bob.user_number = 2;
    bob.node_number = 2;
    bob.term = 'N';
    b.board.write_drop_file(bob);
    PtyProcess w;
    run_door(w, b, 2, {"1", "60", "withdraw"}, " ");
    EXPECT_EQ(w.exit_code(), 0);
    EXPECT_THAT(w.out, HasSubstr("You withdrew 250 credits!!!"));
    EXPECT_EQ(b.moduser(2), "250");
    EXPECT_EQ(b.ledger(), (std::vector<Rec>{{2, "Bob Jones", 0}}));

    // Collecting again through the menu pays 0.
    PtyProcess m;
    run_door(m, b, 2, ARGS, "W ");
    EXPECT_EQ(m.exit_code(), 0);
    EXPECT_THAT(m.out, HasSubstr("You withdrew 0 credits!!!"));
    EXPECT_EQ(b.moduser(2), "0");
}

TEST(TransferDialogue, QuitEndsAtOnceAndTheBalanceIsUnsigned) {
    DoorBoard b;
    b.caller.credits = -5; // a host's unsigned count above 2^31
    b.rewrite_drop_file();
    PtyProcess p;
    run_door(p, b, 1, ARGS, "Q");
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_THAT(p.out, HasSubstr("You have 4294967291 credits!\r\r\n"));
    EXPECT_THAT(p.out, HasSubstr("(W)ithdraw, (D)eposit, or (Q)uit? Q\r\n"));
    EXPECT_THAT(p.out, Not(HasSubstr("[Hit a key]")));
    expect_no_transfer(b);
}

// Every way the dialogue refuses, with its message, its pause and its exit code.
TEST(TransferDialogue, Refusals) {
    struct Case {
        const char* label;
        std::string keys;
        std::string message;
        int code;
        bool pause;
        int access = 50;
    } cases[] = {
        {"empty recipient", "D\r", "", 1, false},
        {"name not in the log", "Dnobody here\r",
         "\r\n\rNobody Here is not in the user log on Fen Test Board!\r\r\n", 0, true},
        {"number past the end", "D99\r",
         "\r\n\rUser #99 is not an active user on Fen Test Board!\r\r\n", 0, true},
        {"deleted user", "D4\r",
         "\r\n\rDELETED USER is not in the user log on Fen Test Board!\r\r\n", 0, true},
        {"zero", "D0\r", "\r\n\r0 is not in the user log", 0, true},
        {"negative", "D-2\r", "\r\n\r-2 is not in the user log", 0, true},
        // Saturates at the 32-bit limit, whose low 16 bits are negative: taken as a name.
        {"long digit run", "D99999999999999\r", "\r\n\r99999999999999 is not in the user log", 0,
         true},
        {"trailing space", "Dbob jones \r", "\r\n\rBob Jones  is not in the user log", 0, true},
        {"oneself below 90", "Dalice smith\r",
         "\r\nSorry, you can't transfer credits to yourself!!\r\n", 0, true, 89},
        {"oneself by number", "D1\r", "Sorry, you can't transfer credits to yourself!!", 0, true},
        {"amount above the balance", "Dbob jones\r1001\r",
         "\r\n\rYou don't have 1001 credits to transfer!!!", 0, false},
    };
    for (const Case& c : cases) {
        DoorBoard b;
        b.caller.access = c.access;
        b.rewrite_drop_file();
        PtyProcess p;
        run_door(p, b, 1, ARGS, c.keys + " ");
        EXPECT_EQ(p.exit_code(), c.code) << c.label;
        size_t at = p.out.find(c.message);
        EXPECT_NE(at, std::string::npos) << c.label << "\n" << printable(p.out);
        if (at == std::string::npos) continue;
        std::string after = p.out.substr(at + c.message.size());
        if (c.pause)
            EXPECT_THAT(after, HasSubstr("[Hit a key] ")) << c.label;
        else
            EXPECT_THAT(after, Not(HasSubstr("[Hit a key]"))) << c.label;
        EXPECT_THAT(p.out, Not(HasSubstr("You will transfer"))) << c.label;
        expect_no_transfer(b);
    }
}

TEST(TransferDialogue, AcceptedEdges) {
    struct Case {
        const char* label;
        std::string keys;
        std::string question;
        Rec record;
        int access = 50;
    } cases[] = {
        {"amount equal to the balance",
         "Dbob jones\r1000\r\r",
         "You will transfer 1000 credits to Bob Jones? ",
         {2, "Bob Jones", 1000}},
        {"by number",
         "D5\r10\ry",
         "You will transfer 10 credits to BOB SMITH? ",
         {5, "BOB SMITH", 10}},
        // Only the low 16 bits of the entry count: 65538 is user 2.
        {"number past 16 bits",
         "D65538\r3\ry",
         "You will transfer 3 credits to Bob Jones? ",
         {2, "Bob Jones", 3}},
        {"sysop names themself",
         "Dalice smith\r100\r\r",
         "You will transfer 100 credits to Alice Smith? ",
         {1, "Alice Smith", 100},
         90},
    };
    for (const Case& c : cases) {
        DoorBoard b;
        b.caller.access = c.access;
        b.rewrite_drop_file();
        PtyProcess p;
        run_door(p, b, 1, ARGS, c.keys + " ");
        EXPECT_EQ(p.exit_code(), 0) << c.label;
        EXPECT_THAT(p.out, HasSubstr(c.question)) << c.label << "\n" << printable(p.out);
        EXPECT_EQ(b.ledger(), std::vector<Rec>{c.record}) << c.label;
        EXPECT_EQ(b.moduser(), c.record.credits == 0 ? "0" : "-" + std::to_string(c.record.credits))
            << c.label;
        std::string notices = transfer_notices("Alice Smith", (unsigned long)c.record.credits);
        if (c.record.unum == b.caller.user_number) {
            // The caller's own mailbox is shown and emptied by the closing steps.
            EXPECT_EQ(read_file(b.board.user_mailbox(c.record.unum)), "") << c.label;
            EXPECT_THAT(p.out, HasSubstr("Alice Smith transfered you 100 credits!\r\r\n"));
        } else {
            EXPECT_EQ(read_file(b.board.user_mailbox(c.record.unum)), notices) << c.label;
        }
        EXPECT_THAT(p.out.substr(p.out.find(c.question)), HasSubstr("[Hit a key] ")) << c.label;
    }
}

// A transfer of nothing is no transfer: it is not even asked about, and it cannot be used to
// fill somebody's mailbox, even by a caller who has nothing.
TEST(TransferDialogue, NothingToTransferSendsNothing) {
    for (std::string amount : {"", "0", "000"}) {
        DoorBoard b;
        b.caller.credits = 0;
        b.rewrite_drop_file();
        write_file(b.board.user_mailbox(1), "A note for Alice.\r\n");
        PtyProcess p;
        for (int run = 0; run < 3; run++) {
            PtyProcess again;
            run_door(again, b, 1, ARGS, "Dbob jones\r" + amount + "\r\r   ");
            EXPECT_EQ(again.exit_code(), 0) << amount;
            EXPECT_THAT(again.out, Not(HasSubstr("You will transfer"))) << amount;
            if (run == 0) {
                // The closing steps of a declined transfer: the caller's mail, the pause.
                EXPECT_THAT(again.out, HasSubstr("A note for Alice."));
                EXPECT_THAT(again.out, HasSubstr("[Hit a key] "));
            }
        }
        EXPECT_FALSE(file_present(b.board.user_mailbox(2))) << amount;
        EXPECT_FALSE(file_present(b.board.ledger()));
        EXPECT_FALSE(b.moduser_present());
    }
}

// The line editor capitalises each word as it is typed; once the user is found, the directory's
// own spelling is what the caller confirms and what the ledger and the debug lines carry.
TEST(TransferDialogue, TheRecipientIsNamedAsTheDirectorySpellsThem) {
    DoorBoard b;
    b.board.set_users({{"Alice Smith"}, {"McDonald O'Neil"}});
    PtyProcess p;
    run_door(p, b, 1, {"1", "60", "debug"}, "Dmcdonald o'neil\r25\r\r     ");
    EXPECT_THAT(p.out, HasSubstr("Searching for: Mcdonald O'neil."));
    EXPECT_THAT(p.out, HasSubstr("You will transfer 25 credits to McDonald O'Neil? "));
    EXPECT_THAT(p.out, HasSubstr("We found McDonald O'Neil."));
    EXPECT_THAT(p.out, HasSubstr("To: (2) McDonald O'Neil."));
    EXPECT_EQ(b.ledger(), (std::vector<Rec>{{2, "McDonald O'Neil", 25}}));
    EXPECT_EQ(b.moduser(), "-25");
}

TEST(TransferDialogue, DeclinedTransferStillRunsTheClosingSteps) {
    for (std::string answer : {"n", "N", "\x03"}) {
        DoorBoard b;
        // The caller's own mailbox is shown by the closing steps.
        write_file(b.board.user_mailbox(1), "A note for Alice.\r\n");
        PtyProcess p;
        run_door(p, b, 1, ARGS, "Dbob jones\r100\r" + answer + " ");
        EXPECT_EQ(p.exit_code(), 0);
        size_t q = p.out.find("You will transfer 100 credits to Bob Jones? ");
        ASSERT_NE(q, std::string::npos) << printable(p.out);
        std::string after = p.out.substr(q);
        EXPECT_THAT(after, HasSubstr("A note for Alice."));
        EXPECT_THAT(after, HasSubstr("[Hit a key] "));
        EXPECT_EQ(read_file(b.board.user_mailbox(1)), "");
        EXPECT_FALSE(file_present(b.board.ledger()));
        EXPECT_FALSE(b.moduser_present());
        EXPECT_FALSE(file_present(b.board.user_mailbox(2)));
    }
}

TEST(TransferDialogue, DebugLinesOfTheRecipientSearch) {
    DoorBoard b;
    PtyProcess p;
    run_door(p, b, 1, {"1", "60", "debug"}, "Dnobody here\r ");
    EXPECT_EQ(p.exit_code(), 0);
    EXPECT_THAT(p.out, HasSubstr("Argv[3] = DEBUG!\r\n"));
    EXPECT_THAT(p.out, HasSubstr("\r\nSearching for: Nobody Here.\r\nUser: Nobody Here.\r\n"
                                 "\r\n\rNobody Here is not in the user log"));
}

// A caller who sits at a paging pause after a withdrawal (debug lines on a 4-row screen) keeps
// nobody out of the ledger: another node's deposit goes through meanwhile.
TEST(TransferDialogue, AnotherNodeDepositsWhileACallerSitsAtAPause) {
    DoorBoard b;
    write_file(b.board.ledger(), encode_all({{3, "Carol White", 5},
                                             {1, "Alice Smith", 8},
                                             {5, "BOB SMITH", 9},
                                             {2, "Bob Jones", 40}}));
    FixtureCaller bob;
    bob.user_name = "Bob Jones";
    bob.user_number = 2;
    bob.node_number = 2;
    bob.term = 'N';
    bob.screen_rows = 4;
    b.board.write_drop_file(bob);
    PtyProcess waiting;
    ASSERT_TRUE(waiting.start(door_options(b.board, 2, {"2", "60", "debug"})));
    // Keys for the menu and for every pause before the withdrawal's first debug line; the
    // first pause after that line is kept waiting (it fell inside the ledger's hold once).
    bool chose = false;
    size_t from = 0;
    for (;;) {
        ASSERT_TRUE(waiting.wait_until([&](const std::string& out) {
            return out.find("[Hit a key] ", from) != std::string::npos ||
                   (!chose && out.find("(Q)uit? ") != std::string::npos);
        })) << printable(waiting.out);
        if (!chose && waiting.out.find("(Q)uit? ") != std::string::npos) {
            waiting.send("W");
            chose = true;
            continue;
        }
        from = waiting.out.rfind("[Hit a key] ") + 1;
        if (chose && waiting.out.find("Entering WITHDRAW") != std::string::npos) break;
        waiting.send(" ");
    }
    EXPECT_TRUE(waiting.settle(300));
    ASSERT_FALSE(waiting.exited);

    PtyProcess other;
    run_door(other, b, 1, ARGS, "Dcarol white\r30\r\r    ");
    EXPECT_EQ(other.exit_code(), 0);
    EXPECT_THAT(other.out, Not(HasSubstr("Aborting"))) << printable(other.out);
    EXPECT_EQ(b.moduser(1), "-30");
    EXPECT_EQ(b.ledger(), (std::vector<Rec>{{3, "Carol White", 35},
                                            {1, "Alice Smith", 8},
                                            {5, "BOB SMITH", 9},
                                            {2, "Bob Jones", 0}}));

    waiting.send(std::string(20, ' '));
    EXPECT_TRUE(waiting.wait_exit(10000));
    EXPECT_EQ(b.moduser(2), "40");
}

// A deposit that cannot take the ledger (another program holds it throughout) moves nothing and
// tells the recipient nothing.
TEST(TransferDialogue, ARefusedDepositSendsNoNotices) {
    DoorBoard b;
    write_file(b.board.ledger(), encode_all({{2, "Bob Jones", 5}}));
    PlatFile held(plat_open(b.board.ledger().c_str(), O_RDWR, PLAT_DENY_ALL, nullptr));
    ASSERT_TRUE(held.is_open());
    PtyProcess p;
    run_door(p, b, 1, ARGS, "Dbob jones\r100\r\r    ");
    EXPECT_EQ(p.exit_code(), 0);
    // Held, not missing: the caller is told so, and never "Creating".
    EXPECT_THAT(p.out, HasSubstr("FENWOLD.DAT is held by another node; nothing was transferred, "
                                 "try again later."));
    EXPECT_THAT(p.out, Not(HasSubstr("Creating")));
    EXPECT_THAT(read_file(b.board.user_mailbox(1)),
                HasSubstr("Couldn't open FENWOLD.DAT while Alice Smith was on: held by another "
                          "program!"));
    EXPECT_FALSE(file_present(b.board.user_mailbox(2)));
    EXPECT_FALSE(b.moduser_present());
    EXPECT_EQ(b.ledger(), (std::vector<Rec>{{2, "Bob Jones", 5}}));
}
