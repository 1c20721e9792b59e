// The ledger as the host and the other nodes see it: the files left behind, the mailbox of
// user 1, what the caller is shown and how the door ends.
#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "app_fixture.h"
#include "journal.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// --- record layout and number conversion -----------------------------------------------------

TEST(BankRecordLayout, FieldsArePackedLittleEndian) {
    BankRecord r{};
    r.unum = -2; // 0xFFFE
    std::snprintf(r.uname, sizeof r.uname, "%s", "Bob");
    r.credits = 0x01020304;
    uint8_t b[BANK_RECORD_SIZE];
    std::memset(b, 0xAA, sizeof b);
    bank_record_encode(r, b);
    std::string expected = std::string("\xFE\xFF"
                                       "Bob",
                                       5) +
                           std::string(23, '\0') + std::string("\x04\x03\x02\x01", 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), sizeof b), expected);

    BankRecord back;
    bank_record_decode(b, &back);
    EXPECT_EQ(back.unum, -2);
    EXPECT_STREQ(back.uname, "Bob");
    EXPECT_EQ(back.credits, 0x01020304);
}

TEST(BankRecordLayout, UnterminatedNameIsCutTo25) {
    uint8_t b[BANK_RECORD_SIZE];
    std::memset(b, 'x', sizeof b);
    BankRecord r;
    bank_record_decode(b, &r);
    EXPECT_EQ(std::strlen(r.uname), 25u);
}

TEST(NumberConversion, BehavesAsA32BitStrtol) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"5", 5},
        {"  42xyz", 42},
        {"\t+7", 7},
        {"-3", -3},
        {"-", 0},
        {"12 34", 12},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"65537", 65537},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_to_long32(c.text), c.value) << c.text;
}

TEST(UserNames, SameUserIgnoresAsciiCaseOnly) {
    EXPECT_TRUE(same_user_name("Bob Jones", "BOB JONES"));
    EXPECT_TRUE(same_user_name("", ""));
    EXPECT_FALSE(same_user_name("Bob Jones", "Bob Jones "));
    EXPECT_FALSE(same_user_name("Bob", "Bobby"));
    EXPECT_FALSE(same_user_name("\xC4ke", "\xE4ke")); // PC letters outside ASCII stay exact
}

// --- withdraw --------------------------------------------------------------------------------

TEST_F(BankTest, WithdrawWithoutLedgerFailsAndTellsUserOne) {
    line.keys(" ");
    EXPECT_FALSE(bank_withdraw()); // the door ends after the pause, exit code 0
    std::string out = line.output();
    EXPECT_THAT(out, HasSubstr("Couldn't open FENWOLD.DAT.\r\r\n"));
    EXPECT_THAT(out, HasSubstr("[Hit a key]"));
    EXPECT_EQ(read_file(board.user_mailbox(1)),
              "Couldn't open FENWOLD.DAT while Bob Jones was on!\n");
    EXPECT_FALSE(file_present(board.ledger()));
    EXPECT_FALSE(moduser_present());
}

TEST_F(BankTest, WithdrawWithoutRecordIsSilent) {
    std::vector<Rec> recs = {{3, "Carol White", 70}, {1, "Alice Smith", 5}};
    set_ledger(recs);
    bank_withdraw();
    EXPECT_EQ(line.output(), "");
    EXPECT_EQ(decode_all(ledger()), recs);
    EXPECT_FALSE(moduser_present());
}

TEST_F(BankTest, WithdrawPaysOutAndEmptiesTheRecord) {
    set_ledger({{3, "Carol White", 70}, {2, "Bob Jones", 250}});
    bank_withdraw();
    EXPECT_EQ(line.output(), "\r\nYou withdrew 250 credits!!!\r\n\r\n");
    EXPECT_EQ(moduser(), "250");
    EXPECT_EQ(decode_all(ledger()),
              (std::vector<Rec>{{3, "Carol White", 70}, {2, "Bob Jones", 0}}));

    // The emptied record stays and pays 0 the next time.
    host_collects();
    bank_withdraw();
    EXPECT_EQ(line.output(), "\r\nYou withdrew 0 credits!!!\r\n\r\n");
    EXPECT_EQ(moduser(), "0");
    EXPECT_EQ(ledger().size(), 64u);
}

TEST_F(BankTest, WithdrawLeavesAnotherUsersRecordAlone) {
    std::vector<Rec> recs = {{2, "Former Owner", 400}};
    set_ledger(recs);
    bank_withdraw();
    EXPECT_EQ(line.output(), "");
    EXPECT_EQ(decode_all(ledger()), recs);
    EXPECT_FALSE(moduser_present());
}

TEST_F(BankTest, WithdrawMatchesTheNameWithoutRegardToCase) {
    set_ledger({{2, "BOB JONES", 120}});
    bank_withdraw();
    EXPECT_EQ(moduser(), "120");
    EXPECT_EQ(decode_all(ledger()), (std::vector<Rec>{{2, "BOB JONES", 0}}));
}

TEST_F(BankTest, WithdrawUsesTheDirectorysNumberNotTheDropFiles) {
    door.current_user = 3; // the drop file's number is not what the ledger is searched for
    set_ledger({{3, "Bob Jones", 10}, {2, "Bob Jones", 20}});
    bank_withdraw();
    EXPECT_EQ(moduser(), "20");
}

TEST_F(BankTest, WithdrawByCallerMissingFromDirectory) {
    std::snprintf(door.user_name, sizeof door.user_name, "%s", "Nobody Known");
    std::vector<Rec> recs = {{2, "Bob Jones", 250}};
    set_ledger(recs);
    line.keys(" ");
    EXPECT_FALSE(bank_withdraw()); // the door ends after the pause, exit code 0
    EXPECT_THAT(line.output(), HasSubstr("\r\n\rSorry, you don't exist in the user log!\r\r\n"));
    EXPECT_EQ(decode_all(ledger()), recs);
    EXPECT_FALSE(moduser_present());
    EXPECT_FALSE(file_present(board.user_mailbox(1)));
}

TEST_F(BankTest, WithdrawWhoseChangeCannotBeWrittenKeepsTheCredits) {
    // The node directory is gone: the change file cannot be made.
    std::string gone = board.root() + "/gone/";
    std::snprintf(door.node_path, sizeof door.node_path, "%s", gone.c_str());
    std::vector<Rec> recs = {{2, "Bob Jones", 250}};
    set_ledger(recs);
    bank_withdraw();
    std::string out = line.output();
    EXPECT_THAT(out, MatchesRegex(".*Error opening " + gone + "FW[0-9A-F]{6}\\.NEW\r\r\n.*"));
    EXPECT_THAT(out, HasSubstr("Your credits stay in the bank"));
    EXPECT_THAT(out, Not(HasSubstr("You withdrew")));
    EXPECT_EQ(decode_all(ledger()), recs);
    EXPECT_EQ(read_file(board.door_dir() + "/FENWOLD.JNL"), "");
    // A failed move always tells user 1, naming the file.
    EXPECT_THAT(
        read_file(board.user_mailbox(1)),
        MatchesRegex("Couldn't write " + gone + "FW[0-9A-F]{6}\\.NEW while Bob Jones was on!\n"));
}

// A MODUSER.DAT the host has not applied yet is never overwritten: the move is refused, the file
// stays as it is, and the caller, the log and user 1 are told.
TEST_F(BankTest, AnUncollectedChangeIsNeverOverwritten) {
    std::string change = board.node_dir(1) + "MODUSER.DAT";
    std::vector<Rec> recs = {{2, "Bob Jones", 250}, {3, "Carol White", 30}};
    set_ledger(recs);
    write_file(change, "-100");
    bank_withdraw();
    EXPECT_THAT(line.output(),
                HasSubstr("The host has not yet applied the last change in " + change +
                          ".\r\r\n\r\nYour credits stay in the bank; try again later."));
    line.keys(" ");
    EXPECT_FALSE(deposit(3, "Carol White", 70)); // the door ends after the pause, exit code 0
    EXPECT_THAT(line.output(), HasSubstr("Nothing was transferred."));
    EXPECT_EQ(read_file(change), "-100");
    EXPECT_EQ(decode_all(ledger()), recs);
    EXPECT_FALSE(file_present(board.user_mailbox(3)));
    std::string log = read_file(board.door_dir() + "/FENWOLD.LOG");
    EXPECT_THAT(log, HasSubstr("withdrawal by Bob Jones (#2): 250 credits: refused: " + change +
                               " from an earlier call is still there (the host has not "
                               "applied it)"));
    EXPECT_THAT(log, HasSubstr("deposit from Bob Jones (#2) to Carol White (#3): 70 credits: "
                               "refused: " +
                               change + " from an earlier call"));
    EXPECT_EQ(read_file(board.user_mailbox(1)),
              "The host did not apply MODUSER.DAT on node 1 (Bob Jones was on)!\n"
              "The host did not apply MODUSER.DAT on node 1 (Bob Jones was on)!\n");
}

TEST_F(BankTest, WithdrawNeverReadsAPartialTail) {
    // The last 20 bytes start a record for the caller, but it is not a whole record.
    std::string bytes =
        encode({3, "Carol White", 70}) + encode({2, "Bob Jones", 999}).substr(0, 20);
    write_file(board.ledger(), bytes);
    bank_withdraw();
    EXPECT_EQ(ledger(), bytes);
    EXPECT_FALSE(moduser_present());
}

TEST_F(BankTest, WithdrawDebugLines) {
    debug_mode = true;
    set_ledger({{3, "Carol White", 70}, {2, "Bob Jones", 250}});
    bank_withdraw();
    EXPECT_EQ(line.output(), "Entering WITHDRAW function to read FENWOLD.DAT file.\r\n"
                             "User Num: 3. User Name: Carol White. Credits: 70.\r\n"
                             "User Num: 2. User Name: Bob Jones. Credits: 250.\r\n"
                             "We found bank.uname = Bob Jones.   user_name = Bob Jones.\r\n"
                             "\r\nCredits written to MODUSER.DAT: 250.\r\n"
                             "\r\nYou withdrew 250 credits!!!\r\n\r\n"
                             "To: (2) Bob Jones.\r\nCredits: 0.\r\n");
}

// --- deposit ---------------------------------------------------------------------------------

TEST_F(BankTest, FirstDepositCreatesTheLedger) {
    deposit(3, "Carol White", 250);
    EXPECT_EQ(line.output(), "Creating FENWOLD.DAT\r\r\n");
    EXPECT_EQ(decode_all(ledger()), (std::vector<Rec>{{3, "Carol White", 250}}));
    EXPECT_EQ(ledger().size(), 32u);
    EXPECT_EQ(moduser(), "-250");
}

TEST_F(BankTest, DepositsAddUpAndNewRecipientsAreAppended) {
    deposit(3, "Carol White", 100);
    host_collects();
    deposit(3, "Carol White", 150);
    host_collects();
    deposit(1, "Alice Smith", 7);
    EXPECT_EQ(decode_all(ledger()),
              (std::vector<Rec>{{3, "Carol White", 250}, {1, "Alice Smith", 7}}));
    EXPECT_EQ(moduser(), "-7");
}

TEST_F(BankTest, DepositOverAnotherNameDiscardsTheOldCredits) {
    set_ledger({{1, "Alice Smith", 5}, {3, "Old Owner", 500}});
    deposit(3, "Carol White", 70);
    EXPECT_EQ(decode_all(ledger()),
              (std::vector<Rec>{{1, "Alice Smith", 5}, {3, "Carol White", 70}}));
    // The sysop is told what went with the old owner.
    EXPECT_EQ(read_file(board.user_mailbox(1)),
              "Discarded 500 credits parked for Old Owner: user #3 is now Carol White. "
              "Bob Jones was on.\n");
}

TEST_F(BankTest, DepositMatchesTheNameWithoutRegardToCase) {
    set_ledger({{5, "BOB SMITH", 40}});
    deposit(5, "Bob Smith", 10);
    EXPECT_EQ(decode_all(ledger()), (std::vector<Rec>{{5, "Bob Smith", 50}}));
}

TEST_F(BankTest, DepositOfZeroStillWritesBothFiles) {
    deposit(3, "Carol White", 0);
    EXPECT_EQ(decode_all(ledger()), (std::vector<Rec>{{3, "Carol White", 0}}));
    EXPECT_EQ(moduser(), "0");
}

TEST_F(BankTest, DepositAppendsOnTheLastRecordBoundary) {
    // A partial tail that starts like a record of the recipient: not matched, and replaced by
    // the new record; the whole record before it is untouched.
    std::string head = encode({1, "Alice Smith", 5});
    write_file(board.ledger(), head + encode({3, "Carol White", 999}).substr(0, 20));
    deposit(3, "Carol White", 70);
    std::string after = ledger();
    EXPECT_EQ(after.size(), 64u);
    EXPECT_EQ(after.substr(0, 32), head);
    EXPECT_EQ(decode_all(after), (std::vector<Rec>{{1, "Alice Smith", 5}, {3, "Carol White", 70}}));
}

TEST_F(BankTest, DepositDebugLinesForANewRecord) {
    debug_mode = true;
    set_ledger({{5, "Other", 10}});
    deposit(3, "Carol White", 70);
    EXPECT_EQ(line.output(), "Entering DEPOSIT function while loop to read FENWOLD.DAT.\r\n"
                             "User Num: 5. User Name: Other. Credits: 10.\r\n"
                             "\r\nWe found Carol White.\r\n"
                             "\r\nNew entry: Carol White.\r\n"
                             "To: (3) Carol White.\r\nCredits: 70.\r\n"
                             "\r\nCredits written to MODUSER.DAT: -70.\r\n");
}

TEST_F(BankTest, DebugLinesCarryTheirAttributeCodes) {
    // With colour the code "1" (0x01 then the digit) is a red background, not a tab.
    caller.term = 'Y';
    setup_door_context(board, caller);
    debug_mode = true;
    deposit(3, "Carol White", 1);
    std::string out = line.output();
    EXPECT_THAT(out, HasSubstr("\x1b[41m"));
    EXPECT_THAT(out, HasSubstr("\x1b[30m"));
    EXPECT_THAT(out, Not(HasSubstr("\t")));
}

TEST_F(BankTest, DepositThatWouldOverflowIsRefused) {
    std::vector<Rec> recs = {{3, "Carol White", INT32_MAX - 10}};
    set_ledger(recs);
    line.keys(" ");
    EXPECT_FALSE(deposit(3, "Carol White", 11)); // the door ends after the pause, exit code 0
    EXPECT_THAT(line.output(), HasSubstr("[Hit a key]"));
    EXPECT_EQ(decode_all(ledger()), recs);
    EXPECT_FALSE(moduser_present());
    EXPECT_EQ(read_file(board.user_mailbox(1)),
              "Couldn't deposit 11 credits for Carol White while Bob Jones was on!\n");

    // Up to the limit exactly is fine.
    deposit(3, "Carol White", 10);
    EXPECT_EQ(decode_all(ledger()), (std::vector<Rec>{{3, "Carol White", INT32_MAX}}));
}

// A ledger that is no plain file is neither opened nor made again: the caller and user 1 are
// told which it is, never "Creating".
TEST_F(BankTest, DepositWhenTheLedgerIsNoPlainFile) {
    make_dirs(board.ledger()); // a directory by that name
    line.keys(" ");
    EXPECT_FALSE(deposit(3, "Carol White", 70)); // the door ends after the pause, exit code 0
    std::string out = line.output();
    EXPECT_THAT(out, HasSubstr("NOPEN: not a regular file: FENWOLD.DAT\r\r\n"));
    EXPECT_THAT(out, HasSubstr("Couldn't open FENWOLD.DAT.  Aborting.\r\r\n"));
    EXPECT_THAT(out, Not(HasSubstr("Creating")));
    EXPECT_EQ(read_file(board.user_mailbox(1)),
              "Couldn't open FENWOLD.DAT while Bob Jones was on: not a regular file!\n");
    EXPECT_FALSE(moduser_present());
}

// What the host reads: "%ld" of the payout, or of the negated amount, with no line end.
TEST_F(BankTest, TheChangeIsTheNumberAndNothingElse) {
    struct Case {
        int32_t parked;
        const char* text;
    } cases[] = {{250, "250"}, {1, "1"}, {INT32_MAX, "2147483647"}, {-40, "-40"}};
    for (const Case& c : cases) {
        set_ledger({{2, "Bob Jones", c.parked}});
        bank_withdraw();
        EXPECT_EQ(moduser(), c.text);
        std::remove((board.node_dir(1) + "MODUSER.DAT").c_str()); // the host's part
    }
    set_ledger({});
    deposit(3, "Carol White", 250);
    EXPECT_EQ(moduser(), "-250");
}

// A journal that is not one whole record with its checksum (a write torn by a power cut, which
// happens before the ledger is touched) is no pending move: the ledger is left as it is.
TEST_F(BankTest, ATornJournalIsNoPendingMove) {
    set_ledger({{2, "Bob Jones", 250}});
    write_file(board.door_dir() + "/FENWOLD.JNL", std::string(168, '\x5a'));
    bank_withdraw();
    EXPECT_EQ(moduser(), "250");
    EXPECT_EQ(decode_all(ledger()), (std::vector<Rec>{{2, "Bob Jones", 0}}));
    EXPECT_EQ(read_file(board.door_dir() + "/FENWOLD.JNL"), "");
}

// Each credit move is one line of the sysop's log: who, to whom, how much, and how it ended.
TEST_F(BankTest, EveryMoveIsInTheSysopsLog) {
    set_ledger({{2, "Bob Jones", 250}});
    deposit(3, "Carol White", 70);
    host_collects();
    bank_withdraw();
    std::string log = read_file(board.door_dir() + "/FENWOLD.LOG");
    EXPECT_THAT(log,
                HasSubstr("deposit from Bob Jones (#2) to Carol White (#3): 70 credits: done"));
    EXPECT_THAT(log, HasSubstr("withdrawal by Bob Jones (#2): 250 credits: done"));

    host_collects();
    std::string gone = board.root() + "/gone/"; // the next move cannot be written
    std::snprintf(door.node_path, sizeof door.node_path, "%s", gone.c_str());
    set_ledger({{2, "Bob Jones", 1}});
    bank_withdraw();
    EXPECT_THAT(read_file(board.door_dir() + "/FENWOLD.LOG"),
                ContainsRegex("withdrawal by Bob Jones \\(#2\\): 1 credit: failed, "
                              "nothing moved \\(" +
                              gone + "FW[0-9A-F]{6}\\.NEW\\)\n"));
}

// The journal is the door's own file: a link or a FIFO in its place is refused, never written
// through or waited on, and nothing moves.
TEST_F(BankTest, AJournalThatIsNotTheDoorsOwnFileIsRefused) {
    std::string jnl = board.door_dir() + "/FENWOLD.JNL";
    std::string outside = board.root() + "/outside.txt";
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a symbolic link", [&] { ASSERT_EQ(symlink(outside.c_str(), jnl.c_str()), 0); }},
        {"a dangling symbolic link",
         [&] { ASSERT_EQ(symlink((outside + ".none").c_str(), jnl.c_str()), 0); }},
        {"a hard link", [&] { ASSERT_EQ(link(outside.c_str(), jnl.c_str()), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(jnl.c_str(), 0666), 0); }},
        {"a directory", [&] { make_dirs(jnl); }},
    };
    std::vector<Rec> recs = {{2, "Bob Jones", 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(jnl);
        write_file(outside, "somebody else's\n");
        c.make();
        set_ledger(recs);
        line.output();
        bank_withdraw();
        std::string out = line.output();
        EXPECT_THAT(out, HasSubstr("Couldn't open FENWOLD.JNL.\r\r\n"));
        EXPECT_THAT(out, HasSubstr("Your credits stay in the bank"));
        EXPECT_EQ(decode_all(ledger()), recs);
        EXPECT_FALSE(moduser_present());
        EXPECT_EQ(read_file(outside), "somebody else's\n");
        EXPECT_FALSE(file_present(outside + ".none"));
        EXPECT_TRUE(move_files(board.node_dir(1)).empty());
    }
    std::filesystem::remove_all(jnl);
}

// A door that could not tell whether its rename happened leaves an "unknown" mark: the next
// door moves nothing and leaves the move to the sysop.
TEST_F(BankTest, AMoveOfUnknownOutcomeWaitsForTheSysop) {
    std::vector<Rec> recs = {{2, "Bob Jones", 0}};
    set_ledger(recs);
    Move m;
    m.number = 0x123456;
    m.kind = MOVE_WITHDRAWAL;
    m.node = 1;
    m.caller = 2;
    std::snprintf(m.node_path, sizeof m.node_path, "%s", door.node_path);
    m.old_length = BANK_RECORD_SIZE;
    m.old_size = BANK_RECORD_SIZE;
    m.change = 250;
    std::string before = encode({2, "Bob Jones", 250}), after = encode({2, "Bob Jones", 0});
    memcpy(m.old_bytes, before.data(), BANK_RECORD_SIZE);
    memcpy(m.new_bytes, after.data(), BANK_RECORD_SIZE);
    struct stat st;
    ASSERT_EQ(stat(board.ledger().c_str(), &st), 0);
    m.ledger_ino = st.st_ino;
    uint8_t record[JOURNAL_RECORD_SIZE], mark[JOURNAL_MARK_SIZE], unknown[JOURNAL_MARK_SIZE];
    journal_encode(m, record);
    journal_encode_mark(m, mark);
    journal_encode_unknown(m, unknown);
    std::string bytes = std::string(reinterpret_cast<char*>(record), sizeof record) +
                        std::string(reinterpret_cast<char*>(mark), sizeof mark) +
                        std::string(reinterpret_cast<char*>(unknown), sizeof unknown);
    write_file(board.door_dir() + "/FENWOLD.JNL", bytes);
    bank_withdraw();
    EXPECT_THAT(line.output(),
                HasSubstr("The bank waits for the sysop to settle an interrupted move."));
    EXPECT_EQ(decode_all(ledger()), recs);
    EXPECT_EQ(read_file(board.door_dir() + "/FENWOLD.JNL"), bytes);
    EXPECT_THAT(read_file(board.door_dir() + "/FENWOLD.LOG"),
                HasSubstr("could not tell whether its MODUSER.DAT was put in place; settle it "
                          "with fenwold-admin settle"));
}

// A ledger past 2 GiB (sparse here, damaged in life) is refused with its name, never searched
// or written inside.
TEST_F(BankTest, ALedgerPastItsGreatestSizeIsRefused) {
    set_ledger({{2, "Bob Jones", 250}});
    const off_t size = (off_t(1) << 31) + 64;
    ASSERT_EQ(truncate(board.ledger().c_str(), size), 0);
    line.keys(" ");
    EXPECT_FALSE(deposit(3, "Carol White", 70)); // the door ends after the pause, exit code 0
    EXPECT_THAT(line.output(), HasSubstr("FENWOLD.DAT is larger than the bank can hold.  "
                                         "Aborting.\r\r\n"));
    line.keys(" ");
    EXPECT_FALSE(bank_withdraw()); // the door ends after the pause, exit code 0
    EXPECT_THAT(line.output(), HasSubstr("FENWOLD.DAT is larger than the bank can hold.\r\r\n"));
    struct stat st;
    ASSERT_EQ(stat(board.ledger().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LE(st.st_blocks, 64) << "something was written inside the ledger";
    EXPECT_FALSE(moduser_present());
    EXPECT_EQ(read_file(board.user_mailbox(1)).substr(0, 29), "Couldn't read FENWOLD.DAT whi");
}
