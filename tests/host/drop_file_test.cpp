// Loading XTRN.DAT and INTRSBBS.DAT into the door context, the line watch and the small text and
// file routines.
#include <cstdlib>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_helpers.h"
#include "platform.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// An LF ends a line rather than parting two, so "a\n\nb\n" gives "a", "" and "b" with no empty
// fourth line, while a last line without its LF is still taken. The line count checked in the
// tests relies on this.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The end goes after the last line as well, so with the default end a text that closes with LF
// comes back unchanged from split_lines and join_lines.
std::string join_lines(const std::vector<std::string>& lines, const char* end = "\n") {
    std::string text;
    for (const std::string& l : lines)
        text += l + end;
    return text;
}

// A board, a caller and a line made anew for each test. The door context, though, is global and
// outlives the test, so what a load put into it is given back by release before the next load and
// at tear-down.
class DropFileTest : public ::testing::Test {
  protected:
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;

    std::string xtrn_path() const { return board.node_dir(1) + "XTRN.DAT"; }
    std::vector<std::string> base_lines() const {
        return split_lines(board.drop_file_text(caller));
    }

    // Loads the door context from this drop file, as the door's start-up does.
    void load(const std::string& text) {
        write_file(xtrn_path(), text);
        // Must come before the context is reset: the reset would overwrite the descriptor and the
        // name pointers that release needs, and both would leak.
        release();
        door = DoorContext{};
        // load_drop_file finds its file through the node path, which the reset above has just
        // thrown away.
        snprintf(door.node_path, sizeof door.node_path, "%s", board.node_dir(1).c_str());
        (void)load_drop_file();
    }

    void release() {
        // Only a descriptor above 0 is closed, so a context whose node_file is 0 does not cost the
        // test its standard input.
        if (door.node_file > 0) close(door.node_file);
        door.node_file = -1;
        // The pointer is tested first, so a load that made no name array is passed over whatever
        // the count says.
        for (uint16_t i = 0; door.external_names && i < door.external_count; i++)
            free(door.external_names[i]);
        free(door.external_names);
        // With the pointer null and node_file at -1, a second release does nothing. That happens
        // when a test releases by hand and TearDown follows.
        door.external_names = nullptr;
    }

    void TearDown() override { release(); }
};

// One line of the drop file to replace, and the check to run on the global door context after the
// load.
struct LineCase {
    int line; // 1-based, as the host numbers them (N = 0)
    std::string text;
    std::function<void()> check;
};

TEST_F(DropFileTest, LineConversions) {
    // Numbers are cut to the width of their field: 300 becomes 300 - 256 = 44, 70000 becomes 4464,
    // 4294967297 (2^32 + 1) becomes 1, and 200 in a signed byte reads as 200 - 256 = -56. Text is
    // cut to the field's length. Some texts also lose their trailing blanks, "last  " giving
    // "last", while others keep the line end when there is room: "ab" gives "ab\n", but
    // "12/23/2026" fills its eight characters and has none.
    const std::vector<LineCase> cases = {
        {1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd",
         [] { EXPECT_STREQ(door.user_name, "ABCDEFGHIJKLMNOPQRSTUVWXY"); }},
        {1, "Bob Smith\tsecond field", [] { EXPECT_STREQ(door.user_name, "Bob Smith"); }},
        {1, "  Ann Lee \t ", [] { EXPECT_STREQ(door.user_name, "  Ann Lee"); }},
        {1, "Caf\xE9 \xB0 \x02", [] { EXPECT_STREQ(door.user_name, "Caf\xE9 \xB0"); }},
        {2, std::string(45, 'S'),
         [] { EXPECT_EQ(std::string(door.system_name), std::string(40, 'S')); }},
        // A node, a time or a screen the door cannot work with is refused (the start-up tests).
        {7, "300", [] { EXPECT_EQ(door.node_total, 44); }},
        {8, "  3 nodes", [] { EXPECT_EQ(door.node_number, 3); }},
        {9, "70000", [] { EXPECT_EQ(door.time_allowed, 70000 % 65536); }},
        {10, "Y", [] { EXPECT_EQ(door.user_term, TERM_ANSI | TERM_COLOR); }},
        {10, "M", [] { EXPECT_EQ(door.user_term, TERM_ANSI); }},
        {10, "y", [] { EXPECT_EQ(door.user_term, 0); }},
        {10, "m", [] { EXPECT_EQ(door.user_term, 0); }},
        {10, "", [] { EXPECT_EQ(door.user_term, 0); }},
        {12, "-2147483648", [] { EXPECT_EQ(door.user_credits, INT32_MIN); }},
        {12, "4294967297", [] { EXPECT_EQ(door.user_credits, 1); }},
        {12, "+12 credits", [] { EXPECT_EQ(door.user_credits, 12); }},
        {12, "99999999999999999999999", [] { EXPECT_EQ(door.user_credits, -1); }},
        {13, "200", [] { EXPECT_EQ(door.user_access, -56); }},
        {13, "-100", [] { EXPECT_EQ(door.user_access, -100); }},
        {15, "12/23/2026", [] { EXPECT_STREQ(door.host_text8, "12/23/20"); }},
        {15, "ab", [] { EXPECT_STREQ(door.host_text8, "ab\n"); }},
        {16, "Xyz", [] { EXPECT_EQ(door.host_char, 'X'); }},
        {17, "40000", [] { EXPECT_EQ(door.current_user, 40000 - 65536); }},
        {18, "555 1234", [] { EXPECT_STREQ(door.host_text12, "555 1234\n"); }},
        {19, "256", [] { EXPECT_EQ(door.online_mode, 0); }},
        {20, "65537", [] { EXPECT_EQ(door.host_word, 1); }},
        {21, " 3f8 \t", [] { EXPECT_EQ(door.host_hex_word, 0); }}, // stops at the leading blank
        {21, "3f8  ", [] { EXPECT_EQ(door.host_hex_word, 0x3F8); }},
        {21, "12345", [] { EXPECT_EQ(door.host_hex_word, 0x2345); }},
        {22, "-7", [] { EXPECT_EQ(door.host_long, -7); }},
        {23, "y", [] { EXPECT_EQ(door.host_yes_flags, 1); }},
        {24, "y", [] { EXPECT_EQ(door.host_yes_flags, 1 | 2); }},
        {23, "N", [] { EXPECT_EQ(door.host_yes_flags, 0); }},
        {25, std::string(41, 'a') + "b",
         [] { EXPECT_EQ(std::string(door.host_texts40[0]), std::string(40, 'a')); }},
        {30, "last  ", [] { EXPECT_STREQ(door.host_texts40[5], "last"); }},
        {31, "3221225472", [] { EXPECT_EQ(door.online_flag_address, 0xC0000000u); }},
        {33, "Twenty-six letters and more",
         [] { EXPECT_STREQ(door.host_text26_1, "Twenty-six letters and mor"); }},
        {36, "four", [] { EXPECT_STREQ(door.host_text26_4, "four\n"); }},
        {37, "fFfFfFfF1", [] { EXPECT_EQ(door.host_hex_long, 0xFFFFFFF1u); }},
        {38, "thirty\tx", [] { EXPECT_STREQ(door.host_text30_1, "thirty"); }},
        {40, "0123456789AB", [] { EXPECT_STREQ(door.host_text10, "0123456789"); }},
        {41, "five", [] { EXPECT_STREQ(door.host_text26_5, "five\n"); }},
        {43, "3",
         [] { EXPECT_EQ(door.multitasker_mode, MULTITASK_IDLE_CALL | MULTITASK_RELEASE_SLICE); }},
        {44, "  twenty-five characters, and more  ",
         [] { EXPECT_STREQ(door.host_text25, "  twenty-five characters,"); }},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE("line " + std::to_string(c.line) + ": \"" + c.text + "\"");
        // Taken afresh for each case, so that a line replaced by one case does not reach the next.
        std::vector<std::string> lines = base_lines();
        // The numbering in the table holds only for a file without external names, since each name
        // would push the later lines down by one. The assertion also guards the index below.
        ASSERT_EQ(lines.size(), 44u);
        lines[static_cast<size_t>(c.line - 1)] = c.text;
        load(join_lines(lines));
        c.check();
    }
}

TEST_F(DropFileTest, FullFileFillsTheContext) {
    // The first name is cut at the tab and then loses the blanks before it, giving "Game One". The
    // second keeps its leading blanks: only the end is trimmed.
    caller.external_names = {"Game One  \t(door 1)", "  Trade Wars"};
    caller.multitasker_mode = 2;
    caller.online_address = 0x12340010;
    load(board.drop_file_text(caller));
    EXPECT_STREQ(door.user_name, "Alice Smith");
    EXPECT_STREQ(door.system_name, "Fen Test Board");
    EXPECT_STREQ(door.control_path, board.control_dir().c_str());
    EXPECT_STREQ(door.data_path, board.data_dir().c_str());
    EXPECT_EQ(door.node_total, 4);
    EXPECT_EQ(door.time_allowed, 3600);
    EXPECT_EQ(door.user_credits, 1000);
    EXPECT_EQ(door.online_flag_address, 0x12340010u);
    // An assertion, because the two checks below index the array.
    ASSERT_EQ(door.external_count, 2);
    EXPECT_STREQ(door.external_names[0], "Game One");
    EXPECT_STREQ(door.external_names[1], "  Trade Wars");
    // The line after the names is the first of the 26-character texts.
    EXPECT_STREQ(door.host_text26_1, "TEXT26-1\n");
    EXPECT_EQ(door.host_hex_long, 0x1Fu);
    EXPECT_EQ(door.multitasker_mode, 2);
    // This text comes without its line end, unlike host_text26_1 above, which is shorter than its
    // field and keeps the LF.
    EXPECT_STREQ(door.host_text25, "TEXT25");
    // The start-up state of the terminal and the run.
    EXPECT_EQ(hotkey_attr, 15);
    EXPECT_EQ(prompt_text_attr, 2);
    EXPECT_EQ(door.idle_warn_secs, 180);
    EXPECT_EQ(door.idle_timeout_secs, 300);
    EXPECT_EQ(door.desqview_version, 0);
    EXPECT_EQ(door.name_length, 25);
    EXPECT_GE(door.node_file, 0);
    // The clock may pass into another second between the load and this check, so a small
    // difference is allowed.
    EXPECT_LE(std::abs(door.door_start_time - plat_time()), 2);
    EXPECT_TRUE(file_present(xtrn_path())); // the drop file stays for the host
}

TEST_F(DropFileTest, RelativeDirectoriesFollowTheNodeDirectory) {
    std::vector<std::string> lines = base_lines();
    lines[4] = "..\\ctrl\\  ";
    lines[5] = "..\\data\\\t(data)";
    load(join_lines(lines));
    EXPECT_EQ(std::string(door.control_path), board.node_dir(1) + "..\\ctrl\\");
    EXPECT_EQ(std::string(door.data_path), board.node_dir(1) + "..\\data\\");
}

TEST_F(DropFileTest, AbsoluteDirectoryKeepsItsFirstFortyCharacters) {
    // "/tmp/fenwold-test-XXXXXX/ctrl/" is 30 characters; five "./" make 40.
    std::string dir = board.control_dir() + "./././././";
    // The length has to be exact, so that the words added below begin at character 41 and are all
    // cut off. A temporary directory with a longer path would spoil the case. The "./" pairs fill
    // the field while the path still names the real directory.
    ASSERT_EQ(dir.size(), 40u);
    std::vector<std::string> lines = base_lines();
    lines[4] = dir + "NOT PART OF IT";
    load(join_lines(lines));
    EXPECT_EQ(std::string(door.control_path), dir);
}

TEST_F(DropFileTest, DosLineEndsAndEarlyEnd) {
    // A host that writes CR LF and ends the file with Ctrl-Z after line 31.
    std::vector<std::string> lines = base_lines();
    lines.resize(31);
    lines[30] = "12345";
    // The "2" after Ctrl-Z stands where the count of external names would be. If the load read
    // past the mark, it would take two names from what follows.
    load(join_lines(lines, "\r\n") + "\x1A" + "2\r\nnever read\r\n");
    EXPECT_STREQ(door.user_name, "Alice Smith");
    // Exactly twelve characters, so the field is full and has no room for the line end that a
    // shorter text keeps.
    EXPECT_STREQ(door.host_text12, "PHONE NUMBER");
    EXPECT_EQ(door.online_flag_address, 12345u);
    EXPECT_EQ(door.external_count, 0);
    EXPECT_EQ(door.multitasker_mode, 0);
    // Lines past the end repeat the buffer; two reads start from an empty one.
    EXPECT_STREQ(door.host_text26_1, "12345\n");
    EXPECT_STREQ(door.host_text26_4, "12345\n");
    EXPECT_EQ(door.host_hex_long, 0x12345u);
    // From here on the buffer that repeats is the empty one, so the remaining texts are empty too.
    EXPECT_STREQ(door.host_text30_1, "");
    EXPECT_STREQ(door.host_text10, "");
    EXPECT_STREQ(door.host_text26_6, "");
    EXPECT_STREQ(door.host_text25, "");
}

TEST_F(DropFileTest, LongLineIsReadAsTwo) {
    std::vector<std::string> lines = base_lines();
    // A hundred characters are read as a piece of 80 and a piece of 20. The first field keeps 40
    // of the 80 A's, the second gets the B's, and each later line arrives one place further on, so
    // "TEXT2" lands at index 2 instead of 1.
    lines[24] = std::string(80, 'A') + std::string(20, 'B');
    load(join_lines(lines));
    EXPECT_EQ(std::string(door.host_texts40[0]), std::string(40, 'A'));
    EXPECT_EQ(std::string(door.host_texts40[1]), std::string(20, 'B'));
    EXPECT_STREQ(door.host_texts40[2], "TEXT2");
    EXPECT_EQ(door.online_flag_address, 0u); // "TEXT6" arrives as line 31
}

TEST_F(DropFileTest, IntrsbbsReplacesLineThirtyOneAndGoes) {
    caller.online_address = 1111;
    std::string intr = board.node_dir(1) + "intrsbbs.dat";
    write_file(intr, "2415919105\r\n");
    load(board.drop_file_text(caller));
    EXPECT_EQ(door.online_flag_address, 2415919105u);
    EXPECT_FALSE(file_present(intr));

    // Without the file, line 31 stands; an empty one names nothing and goes as well.
    load(board.drop_file_text(caller));
    EXPECT_EQ(door.online_flag_address, 1111u);
    write_file(intr, "");
    load(board.drop_file_text(caller));
    EXPECT_EQ(door.online_flag_address, 1111u);
    EXPECT_FALSE(file_present(intr));
}

TEST_F(DropFileTest, NameLengthProbe) {
    load(board.drop_file_text(caller));
    EXPECT_EQ(door.name_length, 25);

    FixtureBoard wide(4, 30);
    wide.write_drop_file(caller);
    // load() writes to the first board's node directory, so its steps are done by hand for this
    // one, in the same order: release, reset, then node path.
    release();
    door = DoorContext{};
    snprintf(door.node_path, sizeof door.node_path, "%s", wide.node_dir(1).c_str());
    (void)load_drop_file();
    EXPECT_EQ(door.name_length, 30);

    // With no users there is no stored name to measure. The result is then 30, not the 25 this
    // same board gave above.
    board.set_users({});
    load(board.drop_file_text(caller));
    EXPECT_EQ(door.name_length, 30);
}

// Each failed start ends the session with ERROR_START_FAILED and exit code 1, the caller told
// what failed; the next session starts clean.
TEST_F(DropFileTest, StartUpFailuresEndWithCodeOne) {
    std::string node = board.node_dir(1);
    // A failed start ends its session, so each attempt needs a new one, with the node path set
    // again before the load.
    auto fresh = [&] {
        next_session(line);
        snprintf(door.node_path, sizeof door.node_path, "%s", node.c_str());
    };
    auto expect_failed = [] {
        EXPECT_TRUE(session_over());
        EXPECT_EQ(session_end(), ERROR_START_FAILED);
        EXPECT_EQ(session_end_code(), 1);
    };
    fresh();
    EXPECT_EQ(load_drop_file(), ERROR_START_FAILED);
    expect_failed();
    // No drop file has been written yet, so this is the first thing to fail, and the message is
    // all the caller gets.
    EXPECT_EQ(line.output(), wire("Can't open " + node + "XTRN.DAT\n"));

    // With the drop file in place the start gets past the first failure and reaches the board's
    // own files.
    board.write_drop_file(caller);
    ASSERT_EQ(unlink((board.data_dir() + "USER/NAME.DAT").c_str()), 0);
    fresh();
    EXPECT_EQ(load_drop_file(), ERROR_START_FAILED);
    expect_failed();
    // wire puts a CR before each LF even where one stands already, so the "\r\n" in this text is
    // looked for as "\r\r\n".
    EXPECT_NE(
        line.output().find(wire("\r\n\aError opening " + board.data_dir() + "USER/NAME.DAT\r\n")),
        std::string::npos);

    // NAME.DAT is still gone at this point, yet the start must report NODE.DAB.
    ASSERT_EQ(unlink((board.control_dir() + "NODE.DAB").c_str()), 0);
    fresh();
    EXPECT_EQ(load_drop_file(), ERROR_START_FAILED);
    expect_failed();
    EXPECT_NE(
        line.output().find(wire("\r\n\aError opening " + board.control_dir() + "NODE.DAB\r\n")),
        std::string::npos);
}

// Stands a file in for the host's memory, so that a test can set the indicator byte which
// check_line reads. The path reaches the platform through an environment variable.
class CheckLineTest : public ::testing::Test {
  protected:
    TempDir dir;
    TestLine line;
    // Declared after dir because members are initialised in order and this path is built from it.
    std::string memory = dir / "host-memory";

    // The host's memory with the indicator byte at linear address at.
    void set_indicator(size_t at, uint8_t value) {
        // 0x20000 bytes reach just to the end of segment 1000, linear 0x10000 to 0x1FFFF. The
        // whole file is written anew, so the byte set by an earlier call is zero again.
        std::string bytes(0x20000, '\0');
        bytes[at] = static_cast<char>(value);
        write_file(memory, bytes);
    }

    void SetUp() override {
        setenv("FENWOLD_HOST_MEMORY", memory.c_str(), 1);
        // The variable counts only once the settings are reloaded, so the reload follows the
        // change, here and in TearDown, where it keeps the file from reaching later tests.
        plat_reload_settings();
        door = DoorContext{};
        door.online_flag_address = 0x10000010; // 1000:0010, the byte read is at 1000:0011
    }
    void TearDown() override {
        unsetenv("FENWOLD_HOST_MEMORY");
        plat_reload_settings();
    }
};

// check_line in a new session watching the indicator at address.
ErrorCode check_in_new_session(TestLine& line, uint8_t mode, uint32_t address) {
    // A lost line ends the session and later checks go on answering ERROR_LINE_GONE, so without a
    // new session one case would decide the next. The door fields are set after it.
    next_session(line);
    door.online_mode = mode;
    door.online_flag_address = address;
    ErrorCode got = check_line().code();
    // Both sides must agree: the session goes on exactly when the check finds nothing wrong.
    EXPECT_EQ(got == ERROR_NONE, !session_over());
    // A caller who has gone is an ordinary end with exit code 0, where a failed start gives 1.
    if (got != ERROR_NONE) {
        EXPECT_EQ(session_end_code(), 0);
    }
    return got;
}

TEST_F(CheckLineTest, WatchesTheIndicatorOnlyWhenAsked) {
    // Segment 0x1000 times 16 plus offset 0x0010 is linear 0x10010; the byte read is the next one,
    // hence 0x10011 in the calls below.
    constexpr uint32_t AT = 0x10000010;
    set_indicator(0x10011, 0x00);
    // not watched: goes on whatever the indicator holds
    EXPECT_EQ(check_in_new_session(line, 0, AT), ERROR_NONE);

    set_indicator(0x10011, 0x80);
    EXPECT_EQ(check_in_new_session(line, 1, AT), ERROR_NONE);
    set_indicator(0x10010, 0x80); // the byte at the address itself does not count
    EXPECT_EQ(check_in_new_session(line, 1, AT), ERROR_LINE_GONE);
    // 0x7F has all bits set but the top one, and 0x80 only that one, so the two cases together
    // show that the top bit alone decides.
    set_indicator(0x10011, 0x7F);
    EXPECT_EQ(check_in_new_session(line, 1, AT), ERROR_LINE_GONE);
    EXPECT_EQ(line.output(), "");

    // The offset wraps within its segment.
    set_indicator(0x10000, 0x80);
    // One past offset FFFF is offset 0000 of the same segment, linear 0x10000. Carrying into the
    // next segment would give 0x20000, past the end of the memory file.
    EXPECT_EQ(check_in_new_session(line, 1, 0x1000FFFF), ERROR_NONE);
    // 0x1FFFF is the byte at the address itself, which must not count here either.
    set_indicator(0x20000 - 1, 0x80);
    EXPECT_EQ(check_in_new_session(line, 1, 0x1000FFFF), ERROR_LINE_GONE);
}

TEST_F(CheckLineTest, GoneCallerEndsTheSessionUnwatched) {
    // With the indicator not watched, it is the hang-up on the line itself that check_line has to
    // notice.
    door.online_mode = 0;
    EXPECT_EQ(check_line(), ERROR_NONE);
    line.hang_up();
    EXPECT_EQ(check_line(), ERROR_LINE_GONE);
    EXPECT_EQ(session_end_code(), 0);
    EXPECT_EQ(check_line(), ERROR_LINE_GONE); // and stays so, without another word
    EXPECT_EQ(line.output(), "");
}

TEST(TrimField, Cases) {
    // The text ends at the first tab, then blanks and control characters are dropped from the end.
    // "\tAB" is therefore empty. The bytes E9 and FF must stay: compared as signed characters they
    // would be negative, fall below the blank and be trimmed as control characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AB\tCD  \r\n", "AB"},
        {"A B \n", "A B"},
        {"   ", ""},
        {"", ""},
        {"\tAB", ""},
        {"name\x03\x03\x03", "name"},
        {"caf\xE9 \xFF", "caf\xE9 \xFF"},
    };
    for (const auto& [in, out] : cases) {
        char text[128];
        // trim_field edits its text in place, so it gets a copy in a buffer that can be written.
        snprintf(text, sizeof text, "%s", in.c_str());
        trim_field(text);
        EXPECT_EQ(std::string(text), out) << '"' << in << '"';
    }
}

TEST(ParseHex, Cases) {
    // Reading stops at a blank, and digits beyond eight push the first ones out. Letters past F
    // still count: G is 16 and x works out as 17, so "0x10" is no prefix but 17, then 17 * 16 + 1
    // = 273, then 273 * 16 = 4368, which is 0x1110.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"1F", 31},      {"1f", 31},        {"", 0},
        {"12 34", 0x12}, {"FFFFFFFF", ~0u}, {"123456789", 0x23456789u},
        {"G", 16},       {"0x10", 0x1110},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(parse_hex(in.c_str()), out) << '"' << in << '"';
}

TEST(FileSearch, WildcardsAndLengths) {
    TempDir dir;
    write_file(dir / "NODE.DAB", std::string(60, '\0'));
    write_file(dir / "empty.msg", "");
    write_file(dir / ".hidden", "x");
    // A directory named like a file, the only thing here that *.DAT could match.
    make_dirs(dir / "SUBDIR.DAT");
    std::string d = dir.path + "/";

    EXPECT_TRUE(file_exists((d + "NODE.DAB").c_str()));
    // Names match without regard to case, so a door finds a file however the host spelled it.
    EXPECT_TRUE(file_exists((d + "node.dab").c_str()));
    EXPECT_TRUE(file_exists((d + "NO?E.*").c_str()));
    EXPECT_TRUE(file_exists((d + "*.MSG").c_str()));
    EXPECT_FALSE(file_exists((d + "*.DAT").c_str()));   // a directory is no file
    EXPECT_FALSE(file_exists((d + "*HIDDEN").c_str())); // nor is a hidden one
    // The pattern must cover the whole name; a beginning is not enough.
    EXPECT_FALSE(file_exists((d + "NODE.DA").c_str()));

    int32_t length = 0;
    EXPECT_TRUE(file_length((d + "NODE.DAB").c_str(), &length).ok());
    EXPECT_EQ(length, 60);
    // An empty file is a success with length 0, kept apart from a missing one, which gives -1 and
    // a reason.
    EXPECT_TRUE(file_length((d + "EMPTY.MSG").c_str(), &length).ok());
    EXPECT_EQ(length, 0);
    EXPECT_EQ(file_length((d + "MISSING.MSG").c_str(), &length), ERROR_MISSING);
    // The value was 0 from the call before, so -1 shows that a failing call writes it too.
    EXPECT_EQ(length, -1);
    EXPECT_EQ(file_length((d + "SUBDIR.DAT").c_str(), &length), ERROR_MISSING);
    EXPECT_EQ(length, -1);
}

} // namespace
