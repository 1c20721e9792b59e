// The yes/no questions, the hot-key choice with numbers, and the bounded number.
#include <string>
#include <vector>

#include "terminal_fixture.h"

namespace {

using PromptsTest = TerminalTest;

// With colour on, the expected bytes fix the order of the codes: blue and bold before the
// question, then white for the answer alone.
TEST_F(PromptsTest, AskYesShowsTheQuestionAndEchoes) {
    use_terminal(ANSI_COLOUR_TERM);
    line.keys("y");
    EXPECT_TRUE(ask_yes("Yes/no"));
    EXPECT_EQ(line.output(), "\x1b[34m\x1b[1mYes/no (Y/n) ? \x1b[37mYes\r\r\n");

    // The same codes go through the emulator without the answer. SGR 34 is blue, which ANSI
    // numbers 4, but the cell holds 1: the screen's colours are numbered in PC attribute order.
    Screen s = render_screen("\x1b[34m\x1b[1mYes/no (Y/n) ? \x1b[37m");
    EXPECT_EQ(s.cell(0, 0).fg, 1);
    EXPECT_TRUE(s.cell(0, 0).bold);
}

TEST_F(PromptsTest, YesNoAnswers) {
    use_terminal(PLAIN_TERM);
    struct Case {
        bool default_yes;
        std::string keys;
        // True means the default answer was given, so ask_no returns true for No. Ctrl-C counts as
        // No in both: false from ask_yes, true from ask_no.
        bool result;
        const char* echo;
    };
    // Keys that are no answer are passed over without an echo: "x1 n" writes only the No.
    const std::vector<Case> cases = {
        {true, "Y", true, "Yes\r\r\n"},    {true, "\r", true, "Yes\r\r\n"},
        {true, "n", false, "No\r\r\n"},    {true, "x1 n", false, "No\r\r\n"},
        {true, "\x03", false, ""}, // Ctrl-C: nothing written
        {false, "\r", true, "No\r\r\n"},   {false, "N", true, "No\r\r\n"},
        {false, "qy", false, "Yes\r\r\n"}, {false, "\x03", true, ""},
    };
    for (const Case& c : cases) {
        line.keys(c.keys);
        bool r = c.default_yes ? ask_yes("Go") : ask_no("Go");
        EXPECT_EQ(r, c.result) << c.default_yes << " " << c.keys;
        std::string question = c.default_yes ? "Go (Y/n) ? " : "Go (y/N) ? ";
        // output() gives what was written since its last call, so each case has to read it before
        // the next one starts.
        EXPECT_EQ(line.output(), question + c.echo) << c.default_yes << " " << c.keys;
        // Holds for the Ctrl-C cases too; in ask_number the same key sets the flag.
        EXPECT_FALSE(abort_flag);
    }
}

TEST_F(PromptsTest, ChooseKey) {
    use_terminal(PLAIN_TERM);
    struct Case {
        const char* keys;
        int16_t max;
        std::string typed;
        // A key gives its upper-case letter, a number gives 0x8000 plus its value, and Enter with
        // nothing typed gives 0 when max allows numbers. With max 0, digits and Enter are ignored.
        uint16_t result;
        const char* echo;
    };
    // A number ends by itself once no further digit could fit. With max 12, "1" waits, since 10 to
    // 12 are possible, "12" ends at once, and the 5 of "15" is dropped. A leading 0 is dropped
    // too.
    const std::vector<Case> cases = {
        {"wdq", 0,
         "\r5x\x80"
         "d",
         'D', "D\r\n"},
        {"WDQ", 0, "q", 'Q', "Q\r\n"},
        {"QA", 5, "3", 0x8003, "3\r\n"}, // 30 would exceed 5
        {"QA", 5, "\r", 0, "\r\n"},
        {"QA", 5, "a", 'A', "A\r\n"},
        {"QA", 5,
         "06\xe1"
         "5",
         0x8005, "5\r\n"},
        {"QA", 12, "1\r", 0x8001, "1\r\n"},
        {"QA", 12, "12", 0x800C, "12\r\n"},
        {"QA", 12, "15\r", 0x8001, "1\r\n"},
        {"QA", 12, "1\b3", 0x8003, "1\b \b3\r\n"},
        {"QA", 12,
         "1\x7f"
         "3",
         0x8003, "1\b \b3\r\n"},                   // DEL sent for Backspace
        {"QA", 30, "1\x1b[3~3", 0x800D, "13\r\n"}, // the Delete key erases nothing
        {"QA", 12, "\b1a\r", 0x8001, "1\r\n"},     // no key letters once a digit is typed
        {"2Q", 30, "2", '2', "2\r\n"},             // a digit of the set is a key at first
        {"2Q", 30, "12", 0x800C, "12\r\n"},        // and a digit after a digit
        {"QA", 3276, "3276", 0x8000 + 3276, "3276\r\n"},
    };
    for (const Case& c : cases) {
        // Room for seven keys and the terminator; snprintf would cut a longer set short.
        char keys[8];
        snprintf(keys, sizeof keys, "%s", c.keys);
        line.keys(c.typed);
        // Compared as unsigned: 0x8003 held in a signed 16-bit value would be -32765.
        EXPECT_EQ((uint16_t)choose_key(keys, c.max), c.result) << c.keys << " " << c.typed;
        EXPECT_EQ(line.output(), c.echo) << c.keys << " " << c.typed;
    }
    // Keys in lower case are taken in upper case, and left as they were: a literal will do.
    line.keys("w");
    EXPECT_EQ(choose_key("wdq", 0), 'W');
    EXPECT_EQ(line.output(), "W\r\n");
}

TEST_F(PromptsTest, ChooseKeyEndsInTheNormalAttribute) {
    use_terminal(ANSI_COLOUR_TERM);
    current_attr = 0x0F;
    char keys[] = "QA";
    line.keys("q");
    EXPECT_EQ(choose_key(keys, 4), 'Q');
    // The reset goes out after the echoed key and before the line end.
    EXPECT_EQ(line.output(), "Q\x1b[0m\r\n");
}

TEST_F(PromptsTest, AskNumber) {
    struct Case {
        int16_t max;
        std::string typed;
        // Q gives -1 even after a digit, where choose_key would ignore a letter. Enter with
        // nothing typed gives 0.
        int16_t result;
        const char* echo;
    };
    const std::vector<Case> cases = {
        {0, "05\r", 0, "\r\n"}, // no digit fits
        {0, "q", -1, "Q\r\n"},
        {500, "42\r", 42, "42\r\n"}, // 420 still fits
        {100, "100", 100, "100\r\n"},
        {100, "1\b\b7\xb7\r", 7, "1\b \b7\r\n"},
        {100, "x9Q", -1, "9Q\r\n"},
        {500,
         "12\x7f\x7f"
         "5\r",
         5, "12\b \b\b \b5\r\n"}, // DEL sent for Backspace
    };
    for (const Case& c : cases) {
        line.keys(c.typed);
        EXPECT_EQ(ask_number(c.max), c.result) << c.max << " " << c.typed;
        EXPECT_EQ(line.output(), c.echo) << c.max << " " << c.typed;
    }
}

TEST_F(PromptsTest, AskNumberAfterCtrlCLeavesTheAbort) {
    line.keys("4\x03");
    // Ctrl-C returns the same -1 as Q, so only abort_flag tells them apart. The line is still
    // ended before later output is suppressed.
    EXPECT_EQ(ask_number(100), -1);
    EXPECT_TRUE(abort_flag);
    put_text("hidden");
    put_format("%s", "hidden");
    EXPECT_EQ(line.output(), "4\r\n");
}

} // namespace
