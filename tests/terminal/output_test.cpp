// Output as the caller's line receives it: colour sequences, attribute codes, paging, prompts.
#include <string>
#include <vector>

#include "terminal_fixture.h"

namespace {

using OutputTest = TerminalTest;

// These bytes hold only when the prompt starts from attribute 0x07; from 0x1E a reset comes first,
// as PauseKeepsTheAttribute shows. The visible part is 12 characters, counting the last space, and
// erase_pause depends on that length.
const std::string PAUSE_SHOWN = "\x1b[31m\x1b[1m[Hit a key] ";

// Each round steps back, writes a blank over the character and steps back again, so 12 rounds
// leave the cursor where the prompt began.
std::string erase_pause() {
    std::string s;
    for (int i = 0; i < 12; i++)
        s += "\b \b";
    return s;
}

std::string repeat(int n, const std::string& piece) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += piece;
    return s;
}

// "L01" to "Lnn", each followed by end.
std::string numbered_lines(int n, const std::string& end) {
    std::string s;
    for (int i = 1; i <= n; i++) {
        char buf[16];
        snprintf(buf, sizeof buf, "L%02d", i);
        s += buf + end;
    }
    return s;
}

// Attributes are PC bytes: bits 0-2 foreground, 0x08 bright, bits 4-6 background, 0x80 blink. PC
// and ANSI number the colours differently, so 0x14, red on blue, goes out as 31 and 44.
struct AttributeCase {
    uint8_t term;
    uint8_t from;
    uint8_t to;
    const char* sent;
    uint8_t after; // current_attr afterwards
};

// Bright, blink or a background is dropped by a full reset, after which everything still wanted is
// sent again: 0x8C to 0x0C gives reset, bold, red. On the mono terminal 0x1F becomes 0x78, bright
// black on white. The plain terminal sends nothing and current_attr stays at 0x07.
TEST_F(OutputTest, SetAttributeSendsTheShortestSequences) {
    const std::vector<AttributeCase> cases = {
        {ANSI_MONO_TERM, 0x07, 0x1F, "\x1b[1m\x1b[30m\x1b[47m", 0x78},
        {ANSI_MONO_TERM, 0x07, 0x02, "", 0x07}, // green shows as the normal white
        {ANSI_COLOUR_TERM, 0x07, 0x0E, "\x1b[1m\x1b[33m", 0x0E},
        {ANSI_COLOUR_TERM, 0x0E, 0x07, "\x1b[0m", 0x07},
        {ANSI_COLOUR_TERM, 0x0C, 0x8C, "\x1b[5m", 0x8C},
        {ANSI_COLOUR_TERM, 0x8C, 0x0C, "\x1b[0m\x1b[1m\x1b[31m", 0x0C},
        {ANSI_COLOUR_TERM, 0x1F, 0x1F, "", 0x1F},
        {ANSI_COLOUR_TERM, 0x07, 0x14, "\x1b[31m\x1b[44m", 0x14},
        {ANSI_COLOUR_TERM, 0x07, 0x8B, "\x1b[5m\x1b[1m\x1b[36m", 0x8B},
        {ANSI_COLOUR_TERM, 0x1F, 0x02, "\x1b[0m\x1b[32m", 0x02},
        {PLAIN_TERM, 0x07, 0x1F, "", 0x07},
        {PLAIN_TERM, 0x07, 0x07, "", 0x07},
    };
    for (const AttributeCase& c : cases) {
        use_terminal(c.term);
        // Set directly, so the starting attribute sends no bytes of its own and does not depend on
        // the row before.
        current_attr = c.from;
        set_attribute(c.to);
        EXPECT_EQ(line.output(), c.sent)
            << std::hex << "from " << int(c.from) << " to " << int(c.to) << " term " << int(c.term);
        EXPECT_EQ(current_attr, c.after)
            << std::hex << "from " << int(c.from) << " to " << int(c.to);
    }
}

// An abort holds back the bytes only; current_attr still moves to the new value.
TEST_F(OutputTest, SetAttributeWhileAbortedSendsNothingButKeepsTrack) {
    use_terminal(ANSI_COLOUR_TERM);
    abort_flag = 1;
    set_attribute(0x0E);
    EXPECT_EQ(line.output(), "");
    EXPECT_EQ(current_attr, 0x0E);
}

struct CodeCase {
    uint8_t from;
    const char* text;
    uint8_t after;
};

// A colour letter replaces bits 0-2 alone: 0x1F with red gives 0x18 + 4 = 0x1C. "\1-" takes 0x0F
// back to 0x07 but leaves 0x02, while "\1_" leaves 0x0F and resets 0x17 and 0x87. The unknown
// codes in the last row change nothing.
TEST_F(OutputTest, AttributeCodesChangeTheAttribute) {
    use_terminal(ANSI_COLOUR_TERM);
    // Digits stand in a literal of their own because "\10" would be read as one octal escape.
    const std::vector<CodeCase> cases = {
        {0x07, "\1K", 0x00},
        {0x07, "\1B", 0x01},
        {0x07, "\1G", 0x02},
        {0x07, "\1R", 0x04},
        {0x07, "\1C", 0x03},
        {0x07, "\1M", 0x05},
        {0x07, "\1Y", 0x06},
        {0x00, "\1W", 0x07},
        {0x1F, "\1r", 0x1C}, // foreground only; background and intensity stay
        {0x07,
         "\1"
         "0",
         0x07},
        {0x07,
         "\1"
         "1",
         0x47},
        {0x07,
         "\1"
         "2",
         0x27},
        {0x07,
         "\1"
         "3",
         0x67},
        {0x07,
         "\1"
         "4",
         0x17},
        {0x07,
         "\1"
         "5",
         0x57},
        {0x07,
         "\1"
         "6",
         0x37},
        {0x8F,
         "\1"
         "7",
         0xFF},
        {0x07, "\1h", 0x0F},
        {0x07, "\1i", 0x87},
        {0x1E, "\1n", 0x07},
        {0x07, "\1h\1-", 0x07},
        {0x07, "\1h\1_", 0x0F},
        {0x02, "\1-", 0x02},
        {0x17, "\1_", 0x07},
        {0x87, "\1_", 0x07},
        {0x04, "\1_", 0x04},
        {0x0E, "\1E\1O\1z\1!", 0x0E},
    };
    for (const CodeCase& c : cases) {
        current_attr = c.from;
        put_text(c.text);
        EXPECT_EQ(current_attr, c.after)
            << std::hex << "from " << int(c.from) << " text " << c.text + 1;
    }
    // Takes the loop's colour sequences off the line without comparing them; only current_attr
    // counts here.
    line.output();
}

// "done" is written after the clear and top_of_screen is still set: text without a line feed does
// not end the top-of-screen state.
TEST_F(OutputTest, PlainCallersSeeNoCodesAndTheClearIsAFormFeed) {
    use_terminal(PLAIN_TERM);
    put_text("\1r\1hRed\1n \1"
             "4on blue\1L\1-done");
    EXPECT_EQ(line.output(), "Red on blue\fdone");
    EXPECT_TRUE(top_of_screen);
}

TEST_F(OutputTest, ClearScreen) {
    use_terminal(ANSI_COLOUR_TERM);
    put_text("a\nb\n");
    clear_screen();
    std::string out = line.output();
    // The erase sequence does not move the cursor, so the home sequence has to follow it.
    EXPECT_EQ(out, "a\r\nb\r\n\x1b[2J\x1b[H");
    // The next text starts at the top, as after the PC's clear.
    Screen s = render_screen(out + "top");
    EXPECT_EQ(s.row(0), "top");
    EXPECT_TRUE(top_of_screen);
    EXPECT_EQ(line_count, 0);
    put_char('\n');
    EXPECT_FALSE(top_of_screen);
}

// The distance is the code byte less 0x7F: 0x82 moves 3 columns, 0xFF moves 128, and 0x7F sends
// nothing. A plain terminal gets spaces instead. The literals are split because a hex escape would
// swallow the "b" or "c" after it.
TEST_F(OutputTest, CursorRightCodes) {
    use_terminal(ANSI_COLOUR_TERM);
    put_text("a\1\x82"
             "b\1\xff"
             "c");
    EXPECT_EQ(line.output(), "a\x1b[3Cb\x1b[128Cc");
    use_terminal(PLAIN_TERM);
    put_text("a\1\x82"
             "b\1\x7f"
             "c");
    EXPECT_EQ(line.output(), "a   bc");
}

// With no byte after the "\1", put_text has to stop at the terminator and not read past it. To
// put_raw the "\1" is an ordinary byte.
TEST_F(OutputTest, LoneCodeByteEndsTheText) {
    put_text("ab\1");
    EXPECT_EQ(line.output(), "ab");
    put_raw("a\1rb\1");
    EXPECT_EQ(line.output(), "a\1rb\1");
}

// A "\1" and the byte after it count as nothing, so in "\1\1x" the second "\1" is the code and
// only the x counts. A cursor-right code also counts 0, although it moves the cursor.
TEST_F(OutputTest, VisibleLength) {
    struct Case {
        const char* text;
        int16_t length;
    };
    const std::vector<Case> cases = {
        {"", 0},   {"abc", 3},   {"\1rab", 2},   {"ab\1", 2},
        {"\1", 0}, {"\1\1x", 1}, {"\1\x85x", 1}, {"\1_\1r\1h[Hit a key] ", 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(visible_length(c.text), c.length) << c.text;
}

// Every line feed gains a CR whatever stands before it, so "\r\n" leaves as CR CR LF. The prompt
// tests expect the same doubled CR.
TEST_F(OutputTest, LineFeedsLeaveAsCrLf) {
    put_raw("one\ntwo\r\n");
    EXPECT_EQ(line.output(), "one\r\ntwo\r\r\n");
}

// One byte of the buffer goes to the terminator, hence the size less one. put_format acts on codes
// after formatting; put_format_raw passes them through.
TEST_F(OutputTest, FormattedOutputIsCutToTheBuffer) {
    std::string big(3000, 'x');
    put_format("%s", big.c_str());
    EXPECT_EQ(line.output(), std::string(OUTPUT_BUFFER_SIZE - 1, 'x'));
    put_format_raw("%s\1r", "raw");
    EXPECT_EQ(line.output(), "raw\1r");
    put_format("%d%%\1h", 42);
    EXPECT_EQ(line.output(), "42%\x1b[1m");
}

// The abort is honoured by put_text and put_format, while put_raw and put_char still write.
TEST_F(OutputTest, TextStopsWhileAborted) {
    abort_flag = 1;
    put_text("hidden");
    put_format("hidden %d", 1);
    EXPECT_EQ(line.output(), "");
    put_raw("raw");
    put_char('c');
    EXPECT_EQ(line.output(), "rawc");
}

TEST_F(OutputTest, PauseComesRightAfterTheLastLineOfAScreen) {
    use_terminal(ANSI_COLOUR_TERM);
    // Queued beforehand, since the pause reads its key inside put_text.
    line.keys(" ");
    put_text(repeat(22, "x\n").c_str());
    EXPECT_EQ(line.output(), repeat(22, "x\r\n"));
    put_text("x\n");
    EXPECT_EQ(line.output(), "x\r\n" + PAUSE_SHOWN + erase_pause() + "\x1b[0m");
    EXPECT_EQ(current_attr, 7);
    EXPECT_EQ(line_count, 0);
}

// A pause comes after rows - 1 line feeds: with 24 rows, 46 feeds make two full pages of 23 and 45
// make only one. With 0 or 1 rows there is no pause.
TEST_F(OutputTest, PauseFollowsTheScreenRows) {
    struct Case {
        int8_t rows;
        int line_feeds;
        size_t pauses;
    };
    const std::vector<Case> cases = {
        {24, 46, 2},           {24, 45, 1}, {2, 3, 3}, {0, 300, 0}, {1, 300, 0}, // no paging
        {(int8_t)200, 199, 1}, // rows above 127 arrive as negative numbers
        {(int8_t)200, 198, 0},
    };
    for (const Case& c : cases) {
        use_terminal(PLAIN_TERM);
        door.screen_rows = c.rows;
        // Feeds left over from one case would bring the next pause forward; 45 feeds at 24 rows
        // leave 22 counted.
        line_count = 0;
        line.keys(std::string(c.pauses, ' '));
        put_text(repeat(c.line_feeds, "x\n").c_str());
        EXPECT_EQ(count_of(line.output(), "[Hit a key] "), c.pauses)
            << "rows " << int(c.rows) << " lines " << c.line_feeds;
    }
}

// The reset drops the blue background before the prompt is drawn. Afterwards only yellow and blue
// are sent, because bold is still on from the prompt.
TEST_F(OutputTest, PauseKeepsTheAttribute) {
    use_terminal(ANSI_COLOUR_TERM);
    current_attr = 0x1E;
    line.keys("k");
    pause_prompt();
    EXPECT_EQ(line.output(),
              "\x1b[0m\x1b[31m\x1b[1m[Hit a key] " + erase_pause() + "\x1b[33m\x1b[44m");
    EXPECT_EQ(current_attr, 0x1E);
}

TEST_F(OutputTest, CtrlCAtAPauseDropsTheRestOfTheText) {
    use_terminal(ANSI_COLOUR_TERM);
    line.keys("\x03");
    put_text(numbered_lines(40, "\n").c_str());
    EXPECT_EQ(line.output(), numbered_lines(23, "\r\n") + PAUSE_SHOWN);
    EXPECT_TRUE(abort_flag);
}

// Each "~" makes the next character bright white. Going back to green needs a reset first, as bold
// is dropped no other way, and the prompt ends in attribute 7.
TEST_F(OutputTest, HotkeyPromptInColour) {
    use_terminal(ANSI_COLOUR_TERM);
    put_hotkey_prompt("\r\n~Withdraw, ~Deposit, or ~Quit? ");
    const std::string key_on = "\x1b[1m\x1b[37m", key_off = "\x1b[0m\x1b[32m";
    EXPECT_EQ(line.output(), "\x1b[32m\r\r\n" + key_on + "W" + key_off + "ithdraw, " + key_on +
                                 "D" + key_off + "eposit, or " + key_on + "Q" + key_off +
                                 "uit? \x1b[0m");
    EXPECT_EQ(current_attr, 7);
}

// Without colour the key is marked by parentheses, so "~W" becomes "(W)", and no attribute
// sequences are sent.
TEST_F(OutputTest, HotkeyPromptPlain) {
    use_terminal(PLAIN_TERM);
    put_hotkey_prompt("\r\n~Withdraw, ~Deposit, or ~Quit? ");
    EXPECT_EQ(line.output(), "\r\r\n(W)ithdraw, (D)eposit, or (Q)uit? ");
    // A trailing mark shows as itself; codes are not acted on; an abort does not stop it.
    abort_flag = 1;
    put_hotkey_prompt("\1r~Go~");
    EXPECT_EQ(line.output(), "\1r(G)o~");
}

TEST_F(OutputTest, HotkeyPromptOnScreen) {
    use_terminal(ANSI_COLOUR_TERM);
    put_hotkey_prompt("~Withdraw or ~Quit? ");
    Screen s = render_screen(line.output());
    EXPECT_EQ(s.row(0), "Withdraw or Quit?");
    EXPECT_EQ(s.cell(0, 0).fg, 7);
    EXPECT_TRUE(s.cell(0, 0).bold);
    EXPECT_EQ(s.cell(0, 1).fg, 2);
    EXPECT_FALSE(s.cell(0, 1).bold);
    // Column 12 is the Q: the "~" marks take up no column, so "Withdraw or " fills 0 to 11.
    EXPECT_TRUE(s.cell(0, 12).bold);
    EXPECT_EQ(s.cell(0, 13).fg, 2);
}

} // namespace
