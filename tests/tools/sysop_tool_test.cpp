// The stand-in as a sysop's tool: deleting users, setting node records, reading mailboxes and
// the ledger, and the local relay of `run --utf8`. Each is checked in the files it leaves (read
// back through the kit's own readers) and in what reaches the sysop's terminal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "app.h"
#include "tool_fixture.h"

using namespace tool_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

// Newline is the one control byte let through; a CR or a tab counts as a leak. The cast matters
// where char is signed: a UTF-8 byte such as 0xE2 would compare as a negative number and be taken
// for a control byte.
bool holds_control_bytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\n') || u == 0x7F;
    });
}

// A tool run in the background, for what it does while the test holds a file or a lock.
struct Background {
    PtyProcess p;
    explicit Background(const std::vector<std::string>& args,
                        const char* program = FENWOLD_HOST_TOOL) {
        PtyOptions o;
        o.program = program;
        o.args = args;
        o.use_pty = false;
        EXPECT_TRUE(p.start(o));
        p.close_input();
    }
    // True when the tool has not ended (its output still open) after ms milliseconds.
    bool still_running(int ms) {
        for (int slice = 0; slice < ms; slice += 50)
            if (!p.pump(50)) return false;
        return true;
    }
};

} // namespace

TEST(HostDelUser, EmptiesTheRecordAndNeverReusesTheNumber) {
    HostBoard b;
    b.add("Ada Sysop", 5000, 99);
    b.add("Alice Smith", 1000, 50);
    b.add("Bob Jones", 300, 20);
    write_file(b.root + "/door/FENWOLD.DAT", ledger_record(3, "Bob Jones", 250));
    std::string names = read_file(b.root + "/data/USER/NAME.DAT");

    ToolRun r = host_tool({"deluser", b.root, "bob jones"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("User #3 Bob Jones deleted, with their 300 credits."), std::string::npos)
        << r.out;
    // The stand-in knows nothing of the door's ledger: Fenwold's own tool points the credits out.
    EXPECT_EQ(r.out.find("parked"), std::string::npos) << r.out;
    r = admin_tool({"ledger", b.root});
    EXPECT_NE(r.out.find("user #3 has been deleted; nobody can collect this"), std::string::npos)
        << r.out;
    std::string after = read_file(b.root + "/data/USER/NAME.DAT");
    ASSERT_EQ(after.size(), names.size());
    EXPECT_EQ(after.substr(0, 54), names.substr(0, 54));
    EXPECT_EQ(after.substr(54), std::string(25, '\3') + "\r\n");
    EXPECT_EQ(host_tool({"users", b.root}).out.find("Bob Jones"), std::string::npos);

    // The next user gets a new number; the old name is free again.
    b.add("Carol White", 0, 10);
    b.add("Bob Jones", 7, 10);
    EXPECT_EQ(read_file(b.root + "/data/USER/NAME.DAT").size(), 5u * 27);
    EXPECT_EQ(b.credits(5), 7);

    // The door's lookups see user 3 as deleted.
    ASSERT_EQ(b.run({"--node", "1", "--user", "1"}).code, 0);
    TestLine line;
    load_as_door(b.node_dir(1));
    EXPECT_STREQ(name_of(3), "DELETED USER");
    EXPECT_STREQ(name_of(4), "Carol White");
    EXPECT_EQ(number_of("Bob Jones"), 5);
    ::close(door.node_file);

    // Refused: nobody of that name or number, and a user who is on line.
    NodeRecord on_line{};
    on_line.status = STATUS_IN_USE;
    on_line.node_user = 2;
    b.set_node(2, on_line);
    std::string before = read_file(b.root + "/data/USER/NAME.DAT");
    for (const char* who : {"Nobody", "3", "9", "Alice Smith"})
        EXPECT_EQ(host_tool({"deluser", b.root, who}).code, 3) << who;
    EXPECT_EQ(read_file(b.root + "/data/USER/NAME.DAT"), before);
    EXPECT_EQ(b.credits(2), 1000);
    EXPECT_EQ(b.run({"--node", "1", "--user", "3"}).code, 2) << "a deleted user does not call";
}

// The node is given values in fields the command does not name, so a tool that rebuilt the record
// from its options alone would lose them and fail here.
TEST(HostNode, ChangesOnlyTheFieldsNamed) {
    HostBoard b(3);
    b.add("Alice Smith", 1000, 50);
    b.add("Bob Jones", 300, 20);
    NodeRecord pre{};
    pre.error_count = 3;
    pre.detail = 7;
    // Both of these bits must vanish: the command below gives its flags without signs, and such a
    // list replaces the word.
    pre.flags = 0x1000 | FLAG_NODE_MSG_WAITING;
    pre.extra = 0xCAFEF00D;
    b.set_node(2, pre);

    ToolRun r =
        host_tool({"node", b.root, "2", "--status", "in_use", "--user", "bob jones", "--action",
                   "at_main_menu", "--flags", "paging_off,anonymous", "--rate", "2400"});
    ASSERT_EQ(r.code, 0) << r.err;
    NodeRecord n = b.node(2);
    EXPECT_EQ(n.status, STATUS_IN_USE);
    EXPECT_EQ(n.node_user, 2);
    EXPECT_EQ(n.action, ACTION_AT_MAIN_MENU);
    EXPECT_EQ(n.flags, FLAG_PAGING_OFF | FLAG_ANONYMOUS) << "a list is the whole flag word";
    EXPECT_EQ(n.connect_rate, 2400);
    EXPECT_EQ(n.detail, 7);
    EXPECT_EQ(n.error_count, 3);
    EXPECT_EQ(n.extra, 0xCAFEF00Du);
    EXPECT_NE(r.out.find("in_use            #2 Bob Jones"), std::string::npos) << r.out;

    // The order of the cases matters, as each starts from the flags the one before left. Signed
    // names edit the word: from paging_off and anonymous, the first case ends with anonymous and
    // interrupt. A number, a plain list or none replaces it whole, so 0x1810 keeps nothing of the
    // earlier bits.
    const std::vector<std::pair<std::string, uint16_t>> flag_cases = {
        {"+interrupt,-paging_off", FLAG_ANONYMOUS | FLAG_INTERRUPT},
        {"+I,+node_msg", FLAG_ANONYMOUS | FLAG_INTERRUPT | FLAG_NODE_MSG_WAITING},
        {"0x1810", 0x1810},
        {"none", 0},
        {"user_msg,P,L", FLAG_USER_MSG_WAITING | FLAG_PAGING_OFF | FLAG_MARK_L},
    };
    for (const auto& [flags, want] : flag_cases) {
        ASSERT_EQ(host_tool({"node", b.root, "2", "--flags", flags}).code, 0) << flags;
        NodeRecord now = b.node(2);
        EXPECT_EQ(now.flags, want) << flags;
        EXPECT_EQ(now.status, STATUS_IN_USE) << flags;
        EXPECT_EQ(now.extra, 0xCAFEF00Du) << flags;
    }
    // Records are 15 bytes, so offset 30 is node 3. It must still be all zero after the writes to
    // node 2, and the file must not have grown past 45 bytes.
    EXPECT_EQ(read_file(b.root + "/ctrl/NODE.DAB").substr(30), std::string(15, '\0'));

    // The door reads what the sysop set.
    ASSERT_EQ(b.run({"--node", "1", "--user", "1"}).code, 0);
    TestLine line;
    load_as_door(b.node_dir(1));
    NodeRecord seen{};
    ASSERT_TRUE(read_node(2, &seen, false));
    EXPECT_EQ(seen.node_user, 2);
    EXPECT_EQ(seen.flags, FLAG_USER_MSG_WAITING | FLAG_PAGING_OFF | FLAG_MARK_L);
    ::close(door.node_file);

    // Refused before anything is written.
    std::string nodes = read_file(b.root + "/ctrl/NODE.DAB");
    // The numbers 256, 65536 and 0x10000 are each one more than 8 or 16 bits can hold, and must be
    // refused, not cut down to 0. Signed and plain flags cannot be mixed in one list, node 4 is
    // past the end of this three-node board, and a change needs a node number.
    const std::vector<std::vector<std::string>> refused = {
        {"2", "--status", "busy"},   {"2", "--status", "256"},
        {"2", "--action", "-1"},     {"2", "--flags", "A"}, // anonymous or mark_a?
        {"2", "--flags", "M"},       {"2", "--flags", "+interrupt,paging_off"},
        {"2", "--flags", "0x10000"}, {"2", "--flags", "bogus"},
        {"2", "--rate", "65536"},    {"2", "--user", "Nobody"},
        {"4", "--status", "in_use"}, {"0"},
        {"--status", "in_use"},      {"2", "--colour", "red"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"node", b.root};
        args.insert(args.end(), c.begin(), c.end());
        EXPECT_EQ(host_tool(args).code, 2) << testing::PrintToString(c);
    }
    EXPECT_EQ(read_file(b.root + "/ctrl/NODE.DAB"), nodes);

    ToolRun list = host_tool({"node", b.root});
    ASSERT_EQ(list.code, 0);
    EXPECT_EQ(lines_of(list.out).size(), 4u) << list.out;
}

TEST(HostNode, ChangesARecordOnlyUnderItsLock) {
    HostBoard b;
    // Opened deny-none so that the tool can open the file too; what it meets is then the region
    // locks alone.
    PlatFile held(plat_open((b.root + "/ctrl/NODE.DAB").c_str(), O_RDWR, PLAT_DENY_NONE, nullptr));
    ASSERT_TRUE(held.is_open());
    // Another node's lock is no obstacle.
    ASSERT_TRUE(plat_lock_region(held.fd, 0, NODE_RECORD_SIZE));
    EXPECT_EQ(host_tool({"node", b.root, "2", "--flags", "+interrupt"}).code, 0);
    EXPECT_EQ(b.node(2).flags, FLAG_INTERRUPT);

    // A door holding node 2's record for its read-modify-write: the change waits for it.
    ASSERT_TRUE(plat_lock_region(held.fd, NODE_RECORD_SIZE, NODE_RECORD_SIZE));
    // Run in the background because this test holds the lock itself: a call that waited for the
    // tool to end would never reach the unlock below.
    Background change({"node", b.root, "2", "--flags", "+user_msg"});
    EXPECT_TRUE(change.still_running(500));
    EXPECT_EQ(b.node(2).flags, FLAG_INTERRUPT);
    ASSERT_TRUE(plat_unlock_region(held.fd, NODE_RECORD_SIZE, NODE_RECORD_SIZE));
    ASSERT_TRUE(change.p.wait_exit(10000));
    EXPECT_EQ(change.p.exit_code(), 0) << change.p.err;
    // The interrupt flag set earlier is still there beside the new one, so the signed change was
    // applied to the record's present flags.
    EXPECT_EQ(b.node(2).flags, FLAG_INTERRUPT | FLAG_USER_MSG_WAITING);
}

TEST(HostLedger, ListsRecordsTheTotalAndWhatTheDoorWouldNotPayOut) {
    HostBoard b;
    for (const char* name : {"Ada Sysop", "Alice Smith", "Bob Jones", "Carol White", "Dave Brown"})
        b.add(name, 0, 10);
    ASSERT_EQ(host_tool({"deluser", b.root, "Dave Brown"}).code, 0);
    EXPECT_NE(admin_tool({"ledger", b.root}).out.find("No ledger yet"), std::string::npos);

    std::string ledger = ledger_record(3, "Bob Jones", 250) +        // 1: fine
                         ledger_record(2, "alice smith", 100) +      // 2: fine, letter case aside
                         ledger_record(4, "Carl White", 70) +        // 3: the number changed hands
                         ledger_record(9, "Nobody", 5) +             // 4: no such user
                         ledger_record(3, "Bob Jones", 1) +          // 5: never used
                         ledger_record(5, "Dave Brown", 40) +        // 6: deleted
                         ledger_record(1, "Esc\x1b[2J\x07\xb0", 0) + // 7: bytes to show safely
                         std::string("\x03\x00\x41\x42\x43\x00\x00", 7); // a partial record
    write_file(b.root + "/door/FENWOLD.DAT", ledger);

    ToolRun r = admin_tool({"ledger", b.root});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    const std::vector<std::string> want = {
        "record   user  name                          credits",
        "     1      3  Bob Jones                         250",
        "     2      2  alice smith                       100",
        "     3      4  Carl White                         70",
        "       warning: user #4 is now Carol White: the door will not pay this out, and a deposit "
        "to them discards it",
        "     4      9  Nobody                              5",
        "       warning: user #9 is not in the user directory",
        "     5      3  Bob Jones                           1",
        "       warning: record 1 already belongs to user #3; the door never uses this one",
        "     6      5  Dave Brown                         40",
        "       warning: user #5 has been deleted; nobody can collect this",
        "     7      1  Esc^[[2J^G\xe2\x96\x91" + std::string(25, ' ') + "0",
        "       warning: user #1 is now Ada Sysop: the door will not pay this out, and a deposit "
        "to them discards it",
        "Total: 466 credits in 7 records.",
        "warning: the last 7 bytes (from offset 224) are a partial record; the door",
        "         ignores them and writes its next new record over them.",
        "6 warnings.",
    };
    EXPECT_EQ(lines, want) << r.out;
    EXPECT_FALSE(holds_control_bytes(r.out));
    EXPECT_EQ(read_file(b.root + "/door/FENWOLD.DAT"), ledger);
}

TEST(HostLedger, ReadsOnlyWhileNoDoorWrites) {
    HostBoard b;
    b.add("Alice Smith", 0, 10);
    std::string path = b.root + "/door/FENWOLD.DAT";
    write_file(path, ledger_record(1, "Alice Smith", 42));
    {
        // Another reader does not keep the sysop out.
        PlatFile reader(plat_open(path.c_str(), O_RDONLY, PLAT_DENY_WRITE, nullptr));
        ASSERT_TRUE(reader.is_open());
        ToolRun r = admin_tool({"ledger", b.root});
        EXPECT_NE(r.out.find("Total: 42 credits in 1 record."), std::string::npos) << r.out;
    }
    // A door's deposit holds the ledger deny-all: the listing waits for the whole record.
    PlatFile door_hold(plat_open(path.c_str(), O_RDWR, PLAT_DENY_ALL, nullptr));
    ASSERT_TRUE(door_hold.is_open());
    Background list({"ledger", b.root}, FENWOLD_ADMIN_TOOL);
    EXPECT_TRUE(list.still_running(500));
    std::string two = ledger_record(1, "Alice Smith", 50);
    ASSERT_EQ(plat_write_at(door_hold.fd, 0, two.data(), two.size()), two.size());
    door_hold.close();
    ASSERT_TRUE(list.p.wait_exit(10000));
    EXPECT_NE(list.p.out.find("Total: 50 credits in 1 record."), std::string::npos)
        << list.p.out << list.p.err;
}

// A big or damaged ledger: bounded memory, at most a hundred warnings shown (the rest counted),
// and a ledger the door refuses (2 GiB or more) refused here too, at once. The ledgers are
// sparse files of zero bytes: every record is user #0's, so every one warns.
TEST(HostLedger, ABigLedgerInBoundedMemoryAndWhatTheDoorRefusesRefused) {
    HostBoard b;
    b.add("Alice Smith", 0, 10);
    std::string path = b.root + "/door/FENWOLD.DAT";
    struct Case {
        int64_t size;
        int code;
        std::string last; // the last line out, or the error
    };
    const Case cases[] = {
        {101 * 32, 0, "101 warnings; only the first 100 are shown, 1 left out."},
        {100 * 32, 0, "100 warnings."},
        {64LL << 20, 0, "2097152 warnings; only the first 100 are shown, 2097052 left out."},
        {INT32_MAX, 3,
         "fenwold-admin: " + path +
             " is 2147483647 bytes, larger than the bank can hold (2147483646 bytes): every "
             "door refuses to deposit or withdraw until it is put right; it is not listed\n"},
        {3LL << 30, 3, "is 3221225472 bytes, larger than the bank can hold"},
    };
    for (const Case& c : cases) {
        write_file(path, "");
        ASSERT_EQ(truncate(path.c_str(), c.size), 0);
        PtyOptions o;
        o.program = FENWOLD_ADMIN_TOOL;
        o.args = {"ledger", b.root};
        o.use_pty = false;
        PtyProcess p;
        // How long, at most, a door that wanted the ledger deny-all was kept out in one stretch.
        std::atomic<bool> done{false};
        double longest_refusal = 0;
        std::thread door_side([&] {
            using clock = std::chrono::steady_clock;
            std::optional<clock::time_point> refused;
            while (!done) {
                PlatFile f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
                bool got = flock(f.fd, LOCK_EX | LOCK_NB) == 0;
                if (got) flock(f.fd, LOCK_UN);
                clock::time_point now = clock::now();
                if (!got && !refused) refused = now;
                if (got && refused) {
                    longest_refusal = std::max(
                        longest_refusal, std::chrono::duration<double>(now - *refused).count());
                    refused.reset();
                }
                usleep(1000);
            }
        });
        ASSERT_TRUE(p.start(o));
        p.close_input();
        bool ended = p.wait_exit(60000);
        done = true;
        door_side.join();
        ASSERT_TRUE(ended) << c.size;
        // Main's reader held it over the whole read: 0.35 s for this one, half a minute for 3 GiB.
        EXPECT_LT(longest_refusal, 0.15) << "seconds a door was kept out, ledger of " << c.size;
        EXPECT_EQ(p.exit_code(), c.code) << c.size << p.err;
        if (c.code != 0) {
            EXPECT_NE(p.err.find(c.last), std::string::npos) << p.err;
            EXPECT_EQ(p.out, "") << "nothing of it is listed";
            continue;
        }
        std::vector<std::string> lines = lines_of(p.out);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), c.last);
        int64_t records = c.size / 32;
        EXPECT_EQ(lines[lines.size() - 2],
                  "Total: 0 credits in " + std::to_string(records) + " records.");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("warning:") == 7; }),
                  std::min<int64_t>(records, 100));
        EXPECT_EQ(static_cast<int64_t>(lines.size()),
                  1 + records + std::min<int64_t>(records, 100) + 2);
        // Main's reader kept the whole file and every record in memory: about 150 MiB here.
        // (The sanitizers keep freed memory aside by the hundred megabytes: no figure there.)
        if (c.size == (64LL << 20) && !SANITIZED_BUILD) {
            EXPECT_LT(p.usage.ru_maxrss, 16 * 1024L) << "KiB at most, for a 64 MiB ledger";
        }
    }
}

// A listing whose reader stops reading (a pager, a stalled terminal) holds the ledger no
// longer than a door would: a door's open deny-all gets it within the door's own wait, and what
// the door wrote between two of the listing's blocks is pointed out.
TEST(HostLedger, AStalledListingHoldsNothingAndSaysWhenTheLedgerChanged) {
    HostBoard b;
    b.add("Alice Smith", 0, 10);
    std::string path = b.root + "/door/FENWOLD.DAT";
    std::string ledger;
    for (int i = 0; i < 4 * 2048; ++i)
        ledger += ledger_record(1, "Alice Smith", 1);
    write_file(path, ledger);
    PtyOptions o;
    o.program = FENWOLD_ADMIN_TOOL;
    o.args = {"ledger", b.root};
    o.use_pty = false;
    PtyProcess list;
    ASSERT_TRUE(list.start(o));
    list.close_input();
    usleep(500 * 1000); // the pipe is full long before the last block: the tool waits on it
    PlatFile door_hold;
    for (int tries = 0; tries < 40 && !door_hold.is_open(); ++tries) { // the door's ~2 s
        door_hold = PlatFile(plat_open(path.c_str(), O_RDWR, PLAT_DENY_ALL, nullptr));
        if (!door_hold.is_open()) usleep(55 * 1000);
    }
    ASSERT_TRUE(door_hold.is_open()) << "the stalled listing keeps the door out";
    std::string more = ledger_record(1, "Alice Smith", 7);
    ASSERT_EQ(
        plat_write_at(door_hold.fd, static_cast<int64_t>(ledger.size()), more.data(), more.size()),
        more.size());
    door_hold.close();
    ASSERT_TRUE(list.wait_exit(20000));
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    EXPECT_NE(list.out.find("warning: a door changed the ledger while it was listed: the "
                            "records and the\n         total may mix what it held before and "
                            "after; list it again.\n"),
              std::string::npos)
        << list.out.substr(list.out.size() - 400);
}

TEST(HostMail, ShowsCodesReadablyAndSendsNoControlByte) {
    HostBoard b;
    b.add("Alice Smith", 0, 10);
    b.add("Bob Jones", 0, 10);
    std::string mailbox = b.root + "/data/MSGS/0002.MSG";
    // The text mixes the board's Ctrl-A codes, terminal escapes, PC block characters, a line end
    // in the reversed order LF CR, and a last line with no line end. The listing must turn each
    // control byte into caret form, each block into UTF-8 and either line end into a single
    // newline, and must finish the last line itself.
    std::string text = "\1Y\1HAlice Smith transfered you 250 credits!\1N\r\n"
                       "\x1b[2J\x1b]0;owned\x07\xb0\xb1\xdb box\n\r"
                       "\1\x1b\1";
    write_file(mailbox, text);

    for (const char* who : {"2", "bob jones"}) {
        ToolRun r = host_tool({"mail", b.root, "--user", who});
        ASSERT_EQ(r.code, 0) << r.err;
        // The size shown is that of the file as stored, not of the longer text printed: caret
        // forms and UTF-8 add bytes.
        EXPECT_EQ(r.out, "Mail for user #2 Bob Jones (data/MSGS/0002.MSG, " +
                             std::to_string(text.size()) +
                             " bytes):\n"
                             "^AY^AHAlice Smith transfered you 250 credits!^AN\n"
                             "^[[2J^[]0;owned^G\xe2\x96\x91\xe2\x96\x92\xe2\x96\x88 box\n"
                             "^A^[^A\n")
            << who;
        EXPECT_FALSE(holds_control_bytes(r.out));
    }
    EXPECT_EQ(read_file(mailbox), text) << "the sysop's look leaves the mail waiting";

    write_file(b.root + "/data/MSGS/N002.MSG", "From node 1: hello\r\n");
    // The 20 bytes are 18 of text and the CR LF, of which the listing shows just a newline.
    EXPECT_EQ(host_tool({"mail", b.root, "--node", "2"}).out,
              "Mail for node 2 (data/MSGS/N002.MSG, 20 bytes):\nFrom node 1: hello\n");
    EXPECT_EQ(host_tool({"mail", b.root, "--user", "1"}).out,
              "No mail waits for user #1 Alice Smith.\n");

    // A deleted user's mail can still be read by number.
    ASSERT_EQ(host_tool({"deluser", b.root, "2"}).code, 0);
    EXPECT_NE(host_tool({"mail", b.root, "--user", "2"}).out.find("user #2 (deleted)"),
              std::string::npos);
    // Refused as usage errors: no mailbox named, two named at once, a node the board does not
    // have, and Bob by name, which finds nobody now that his record is emptied, although his
    // number still works.
    for (const auto& c : std::vector<std::vector<std::string>>{
             {}, {"--user", "1", "--node", "1"}, {"--node", "3"}, {"--user", "Bob Jones"}}) {
        std::vector<std::string> args = {"mail", b.root};
        args.insert(args.end(), c.begin(), c.end());
        EXPECT_EQ(host_tool(args).code, 2) << testing::PrintToString(c);
    }
}

// A door stand-in that writes PC characters and records the first three keys it gets.
const char KEY_DOOR[] = R"sh(#!/bin/sh
printf '\260\333|'
dd bs=1 count=3 2>/dev/null | od -An -tx1 > "$FAKE_LOG.keys"
)sh";

// The door prints bytes 0xB0 and 0xDB (octal 260 and 333), then a bar, and dumps three keys in
// hex. That lets each case compare both directions: what the sysop's side shows and what the door
// receives.
TEST(HostRun, Utf8RelayTranslatesOnlyOnTheLocalSide) {
    HostBoard b;
    b.add("Alice Smith", 0, 10);
    std::string key_door = b.dir.path + "/key-door";
    write_file(key_door, KEY_DOOR);
    chmod(key_door.c_str(), 0755);
    struct Case {
        bool relay, pty;
        std::string keys, shown, received;
    };
    // In a terminal's ordinary line mode DEL would erase the a and CR would become a newline, so
    // 61 7f 0d in the last case also shows that the keys arrive raw. The middle case has no
    // terminal, yet its output is still translated.
    const std::vector<Case> cases = {
        // The local keyboard's Backspace (DEL) reaches the door as BS; PC characters as UTF-8.
        {true, true, "a\x7f\r", "\xe2\x96\x91\xe2\x96\x88|", " 61 08 0d\n"},
        {true, false, "xyz", "\xe2\x96\x91\xe2\x96\x88|", " 78 79 7a\n"},
        // Without the relay the door has the terminal itself: nothing changes.
        {false, true, "a\x7f\r", "\xb0\xdb|", " 61 7f 0d\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "relay " << c.relay << " pty " << c.pty);
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run", b.root, "--door", key_door, "--node", "1", "--user", "1"};
        if (c.relay) o.args.push_back("--utf8");
        // The door adds .keys to this path for its dump and overwrites the file on each run, so no
        // case reads the keys of the one before once its door has finished.
        o.env = {"FAKE_LOG=" + b.log};
        o.use_pty = c.pty;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        // The bar is the door's last output before it reads, so once it is seen the two characters
        // ahead of it have arrived as well.
        ASSERT_TRUE(p.wait_for("|", 10000)) << printable(p.out);
        p.send(c.keys);
        if (!c.pty) p.close_input();
        // The dump is complete only when the door has ended, so the exit is awaited before the
        // file is read.
        ASSERT_TRUE(p.wait_exit(10000));
        EXPECT_EQ(p.exit_code(), 0) << p.err;
        EXPECT_NE(p.out.find(c.shown), std::string::npos) << printable(p.out);
        EXPECT_EQ(read_file(b.log + ".keys"), c.received);
    }
}

// The options --access and --time hold for one call: the door sees level 95, while the user list
// still shows the 50 Alice was added with.
TEST(HostRun, SettingsOfTheCallReachTheDropFile) {
    HostBoard b;
    b.add("Alice Smith", 10, 50);
    ASSERT_EQ(b.run({"--node", "1", "--user", "1", "--access", "95", "--time", "120"}).code, 0);
    TestLine line;
    load_as_door(b.node_dir(1));
    EXPECT_EQ(door.user_access, 95);
    EXPECT_EQ(door.time_allowed, 120);
    ::close(door.node_file);
    EXPECT_NE(b.run({"--node", "1", "--user", "1", "--access", "100"}).code, 0);
    EXPECT_NE(host_tool({"users", b.root}).out.find("     50 ansi"), std::string::npos)
        << "the user's own level stays";
}

TEST(HostRun, AUserOnLineOnTheNodeOpensTheDoorAndGoesBack) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    b.add("Bob Jones", 300, 20);
    NodeRecord at_menu{};
    at_menu.status = STATUS_IN_USE;
    at_menu.node_user = 1;
    at_menu.action = ACTION_AT_MAIN_MENU;
    at_menu.connect_rate = 2400;
    at_menu.flags = FLAG_PAGING_OFF;
    b.set_node(1, at_menu);

    ASSERT_EQ(b.run({"--node", "1", "--user", "Alice Smith"}).code, 0);
    // The second argument names a copy of the node file taken while the door ran; the board's own
    // file has been put back by the time run returns.
    NodeRecord during = b.node(1, b.log + ".nodes");
    EXPECT_EQ(during.status, STATUS_IN_USE);
    EXPECT_EQ(during.action, ACTION_EXTERNAL_PROGRAM);
    EXPECT_EQ(during.detail, 1);
    EXPECT_EQ(during.connect_rate, 2400);
    // Status, action, detail, user and flags are back as they were at the menu, so the node does
    // not look free or stuck in the door while Alice is still on line.
    NodeRecord after = b.node(1);
    EXPECT_EQ(after.status, STATUS_IN_USE);
    EXPECT_EQ(after.action, ACTION_AT_MAIN_MENU);
    EXPECT_EQ(after.detail, 0);
    EXPECT_EQ(after.node_user, 1);
    EXPECT_EQ(after.flags, FLAG_PAGING_OFF);

    // Somebody else's node, or the same user already in the door there: not started.
    std::remove(b.log.c_str());
    // Alice is back at the menu on node 1, so Bob meets a node in use by somebody else. The log of
    // her run was removed first; otherwise the check below that no door started would find it.
    EXPECT_EQ(b.run({"--node", "1", "--user", "Bob Jones"}).code, 3);
    NodeRecord in_door = at_menu;
    in_door.action = ACTION_EXTERNAL_PROGRAM;
    in_door.detail = 1;
    b.set_node(1, in_door);
    EXPECT_EQ(b.run({"--node", "1", "--user", "Alice Smith"}).code, 3);
    EXPECT_FALSE(file_present(b.log));
    // A refused run must leave the record alone: putting it back to the menu or to free would hide
    // a door session that is still shown as active.
    EXPECT_EQ(b.node(1).action, ACTION_EXTERNAL_PROGRAM);
}
