// The line editor as the caller sees it: keys in, the finished line, the carried word, and the
// bytes and screen the caller is left with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "line_codec.h"
#include "screen.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// Key codes as the editor receives them.
const std::string HOME = "\x02", END = "\x05", RIGHT = "\x06", LEFT = "\x1d";
const std::string NEXT_WORD = "\x0e", PREV_WORD = "\x1c", INSERT = "\x1f";
const std::string DEL = "\x7f", BS = "\b", CTRL_D = "\x04", CTRL_W = "\x17", CTRL_X = "\x18";
const std::string CTRL_Y = "\x19", CTRL_R = "\x12", CTRL_V = "\x16", CTRL_A = "\x01";

std::string times(const std::string& s, int count) {
    std::string out;
    for (int i = 0; i < count; i++)
        out += s;
    return out;
}

Screen render(const std::string& bytes) {
    return render_screen(bytes);
}

struct Edited {
    int16_t n;
    std::string buf; // the caller's buffer, up to its terminator
    std::string out; // bytes on the wire
};

class LineEditor : public ::testing::Test {
  protected:
    FixtureBoard board{1};
    TestLine line;

    void SetUp() override { terminal('Y'); }

    // 'Y' ANSI colour, 'M' ANSI mono, 'N' plain
    void terminal(char term) {
        FixtureCaller caller;
        caller.term = term;
        setup_door_context(board, caller);
    }

    // Runs one edit_line on a buffer of exactly max + 1 bytes (max clamped as the editor does),
    // so that any write past it is seen by the sanitizer.
    Edited edit(const std::string& keys, int16_t max, uint16_t mode,
                const std::string& prefill = "") {
        size_t size = static_cast<size_t>(std::clamp<int>(max, 0, 81)) + 1;
        std::vector<char> buf(size, 0);
        std::memcpy(buf.data(), prefill.data(), std::min(prefill.size(), size - 1));
        line.keys(keys);
        int16_t n = edit_line(buf.data(), max, mode);
        return {n, std::string(buf.data(), strnlen(buf.data(), size)), line.output()};
    }

    // The first screen row after the bytes, as the caller's terminal shows it.
    static std::string shown(const std::string& out) { return render(out).row(0); }
    static std::string trimmed(std::string s) {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }
};

// ---------------------------------------------------------------------------------------------
// Plain terminals

TEST_F(LineEditor, PlainTerminalIgnoresEveryAnsiKey) {
    terminal('N');
    std::string ansi_keys = HOME + END + RIGHT + LEFT + NEXT_WORD + PREV_WORD + CTRL_Y + INSERT;
    Edited e = edit("ab" + ansi_keys + "c\r", 20, INPUT_COLOUR_FIELD);
    EXPECT_EQ(e.n, 3);
    EXPECT_EQ(e.buf, "abc");
    // No field, no escape sequence, the line ends with CR and a line feed (CR LF on the wire).
    EXPECT_EQ(e.out, "abc\r\r\n");
}

TEST_F(LineEditor, PlainTerminalTypesWhatFollowsEsc) {
    terminal('N');
    Edited e = edit("a\x1bxz\r", 20, 0);
    EXPECT_EQ(e.buf, "axz");
    EXPECT_EQ(e.out.find('\x1b'), std::string::npos);
    // A cursor key is one key, which does nothing here: none of its bytes is typed.
    e = edit("a\x1b[Dz\x1bOQ\r", 20, 0);
    EXPECT_EQ(e.buf, "az");
    EXPECT_EQ(e.out.find('\x1b'), std::string::npos);
}

TEST_F(LineEditor, PlainTerminalEditingKeys) {
    terminal('N');
    struct Case {
        const char* name;
        std::string keys;
        int16_t max;
        std::string buf;
        std::string out;
    } cases[] = {
        {"backspace", "abc" + BS + "d\r", 20, "abd", "abc\b \bd\r\r\n"},
        {"backspace on empty", BS + "a\r", 20, "a", "a\r\r\n"},
        {"ctrl-w", "one two" + CTRL_W + "x\r", 20, "one x",
         "one two" + times("\b \b", 3) + "x\r\r\n"},
        {"ctrl-w over spaces", "ab  " + CTRL_W + "\r", 20, "",
         "ab  " + times("\b \b", 4) + "\r\r\n"},
        {"ctrl-x", "hello" + CTRL_X + "hi\r", 20, "hi", "hello" + times("\b \b", 5) + "hi\r\r\n"},
        {"tab from 0", "\t\r", 20, "    ", "    \r\r\n"},
        {"tab from 5", "abcde\t\r", 20, "abcde   ", "abcde   \r\r\n"},
        {"tab at a full line", "abcdefgh\t\r", 8, "abcdefgh", "abcdefgh\r\r\n"},
        {"tab cut at max", "abcdef\t\r", 7, "abcdef ", "abcdef \r\r\n"},
        {"ctrl-r", "abc" + CTRL_R + "\r", 20, "abc",
         "abc\b\b\babc" + std::string(76, ' ') + std::string(76, '\b') + "\r\r\n"},
        {"typing past max", "abcdef\r", 4, "abcd", "abcd\r\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Edited e = edit(c.keys, c.max, 0);
        EXPECT_EQ(e.buf, c.buf);
        EXPECT_EQ(e.n, static_cast<int16_t>(c.buf.size()));
        EXPECT_EQ(e.out, c.out);
    }
}

// ---------------------------------------------------------------------------------------------
// Cursor movement and deletion inside the text (ANSI): the buffer and what the screen shows
// must agree.

TEST_F(LineEditor, AnsiEditingInsideTheText) {
    struct Case {
        const char* name;
        std::string keys;
        std::string buf;
    } cases[] = {
        {"home", "hello" + HOME + "X", "Xello"},
        {"home end", "hello" + HOME + END + "!", "hello!"},
        {"left", "hello" + LEFT + LEFT + "X", "helXo"},
        {"right", "hello" + HOME + RIGHT + RIGHT + "X", "heXlo"},
        {"right stops at the end", "ab" + RIGHT + RIGHT + "c", "abc"},
        {"left stops at the start", "ab" + LEFT + LEFT + LEFT + "X", "Xb"},
        {"next word", "one two three" + HOME + NEXT_WORD + "X", "one Xwo three"},
        {"next word over spaces", "one   two" + HOME + NEXT_WORD + "X", "one   Xwo"},
        {"previous word", "one two three" + PREV_WORD + "X", "one two Xhree"},
        {"previous word twice", "one two  three" + PREV_WORD + PREV_WORD + "X", "one Xwo  three"},
        {"esc [ D and esc [ C", "hello\x1b[D\x1b[D\x1b[CX", "hellX"},
        {"backspace inside", "hello" + LEFT + LEFT + BS, "helo"},
        {"backspace at the start", "hello" + HOME + BS, "hello"},
        {"delete", "hello" + HOME + DEL, "ello"},
        {"DEL at the end erases as Backspace does", "hello" + DEL + DEL, "hel"},
        {"the Delete key at the end", "hello\x1b[3~", "hello"},
        {"the Delete key inside", "hello" + HOME + "\x1b[3~", "ello"},
        {"ctrl-d", "one two three" + HOME + CTRL_D, "two three"},
        {"ctrl-d last word", "one two" + LEFT + LEFT + CTRL_D, "one t"},
        {"ctrl-w inside", "one two three" + times(LEFT, 5) + CTRL_W, "one three"},
        {"ctrl-w inside over spaces", "one  two" + times(LEFT, 3) + CTRL_W, "two"},
        {"ctrl-y", "hello world" + times(LEFT, 5) + CTRL_Y, "hello "},
        {"ctrl-y then type", "hello world" + times(LEFT, 5) + CTRL_Y + "there", "hello there"},
        {"ctrl-x inside", "hello" + LEFT + LEFT + CTRL_X + "ab", "ab"},
        {"overwrite", "hello" + HOME + "J", "Jello"},
        {"insert", "hello" + HOME + RIGHT + INSERT + "XY", "hXYello"},
        {"insert switched off again", "hello" + HOME + INSERT + INSERT + "J", "Jello"},
        {"insert then end", "abc" + LEFT + INSERT + END + "x", "abcx"},
        {"insert tab", "abcdef" + HOME + RIGHT + INSERT + "\t", "a   bcdef"},
        {"ctrl-r inside", "hello" + HOME + CTRL_R + "J", "Jello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Edited e = edit(c.keys + "\r", 40, 0);
        EXPECT_EQ(e.buf, c.buf);
        EXPECT_EQ(e.n, static_cast<int16_t>(c.buf.size()));
        EXPECT_EQ(shown(e.out), trimmed(c.buf));
    }
}

TEST_F(LineEditor, CursorSequences) {
    // Home from column 5, then End: the cursor moves by the distances, not one column a key.
    Edited e = edit("hello" + HOME + END + "\r", 20, 0);
    EXPECT_NE(e.out.find("hello\x1b[5D\x1b[5C"), std::string::npos) << e.out;
    // Without Enter the cursor stays where the keys left it.
    line.keys("one two" + PREV_WORD + "\r");
    char buf[21] = "";
    edit_line(buf, 20, INPUT_NO_LINE_END);
    Screen s = render(line.output());
    EXPECT_EQ(s.row(0), "one two");
    EXPECT_EQ(s.cursor_col, 4);
}

TEST_F(LineEditor, InsertOnAFullLinePushesTheLastCharacterOut) {
    Edited e = edit("abcde" + HOME + INSERT + "X\r", 5, 0);
    EXPECT_EQ(e.n, 5);
    EXPECT_EQ(e.buf, "Xabcd");
    EXPECT_EQ(shown(e.out), "Xabcd");

    // Tab in insert mode on a full line: the spaces push the end out as well.
    e = edit("abcdefgh" + HOME + INSERT + "\t\r", 8, 0);
    EXPECT_EQ(e.buf, "    abcd");
    EXPECT_EQ(shown(e.out), "    abcd");

    // Inserting at max - 1 fills the line and switches insert mode off (the marker stays).
    e = edit("abcde" + LEFT + INSERT + "XY\r", 5, 0);
    EXPECT_EQ(e.buf, "abcdX");
    EXPECT_EQ(shown(e.out).substr(0, 6), "abcdX ");
}

TEST_F(LineEditor, InsertAtTheEndOfTheLineShowsTheCharacterThere) {
    // Enter redraws the line in insert mode, so look at the screen right after the key.
    Edited e = edit("abc" + LEFT + INSERT + END + "x\r", 20, 0);
    EXPECT_EQ(e.buf, "abcx");
    Screen s = render(e.out.substr(0, e.out.find('x') + 1));
    EXPECT_EQ(s.row(0).substr(0, 5), "abcx ");
    EXPECT_EQ(s.cursor_col, 4);
}

TEST_F(LineEditor, InsertMarkerShowsAndIsWipedOnEnter) {
    Edited e = edit("abc" + HOME + INSERT + "\r", 20, 0);
    size_t marker = e.out.find('\xB0');
    ASSERT_NE(marker, std::string::npos);
    Screen before = render(e.out.substr(0, marker + 1));
    Cell m = before.cell(0, 79);
    EXPECT_EQ(m.ch, '\xB0');
    EXPECT_TRUE(m.blink);
    EXPECT_TRUE(m.bold);
    Screen after = render(e.out);
    EXPECT_EQ(after.row(0), "abc");
}

// ---------------------------------------------------------------------------------------------
// Filters, limits and capitals

TEST_F(LineEditor, DigitsOnlyWithMaxNine) {
    Edited e = edit("12a b3456789012" + BS + "5\r", 9, INPUT_COLOUR_FIELD | INPUT_DIGITS_ONLY);
    EXPECT_EQ(e.n, 9);
    EXPECT_EQ(e.buf, "123456785");
}

TEST_F(LineEditor, NameFieldHoldsTwentyFiveCharactersInABlueField) {
    Edited e = edit(std::string(30, 'x') + "\r", 25, INPUT_COLOUR_FIELD | INPUT_CAPITALISE_WORDS);
    EXPECT_EQ(e.n, 25);
    EXPECT_EQ(e.buf, "X" + std::string(24, 'x'));
    // The field before anything is typed: 25 blue cells, the cursor at its start.
    size_t back = e.out.find("\x1b[25D");
    ASSERT_NE(back, std::string::npos);
    Screen field = render(e.out.substr(0, back + 5));
    EXPECT_EQ(field.cursor_col, 0);
    EXPECT_EQ(field.cell(0, 0).bg, 1);
    EXPECT_EQ(field.cell(0, 24).bg, 1);
    EXPECT_EQ(field.cell(0, 25).bg, 0);
    Screen s = render(e.out);
    EXPECT_EQ(s.cell(0, 3).fg, 7);
    EXPECT_TRUE(s.cell(0, 3).bold);
    EXPECT_EQ(current_attr, 7); // the field colour ends with the line
}

TEST_F(LineEditor, CapitalisesWords) {
    Edited e = edit("jOHN o'brien-smith\r", 25, INPUT_COLOUR_FIELD | INPUT_CAPITALISE_WORDS);
    EXPECT_EQ(e.buf, "John O'brien-Smith");
    e = edit("a.bC_dE 1x\r", 25, INPUT_CAPITALISE_WORDS);
    EXPECT_EQ(e.buf, "A.Bc_De 1x");
}

// ---------------------------------------------------------------------------------------------
// Word wrap

TEST_F(LineEditor, WordWrapCarriesTheLastWord) {
    terminal('N');
    Edited e = edit("the quick brown foxes", 20, INPUT_WORD_WRAP);
    EXPECT_EQ(e.n, 15);
    EXPECT_EQ(e.buf, "the quick brown");
    EXPECT_STREQ(wrap_carry, "foxes");
    EXPECT_EQ(e.out, "the quick brown foxe" + times("\b \b", 5) + "\r\n");

    // The next call, whatever it is for, starts with the carried word on the line.
    e = edit(" jumps\r", 20, INPUT_WORD_WRAP);
    EXPECT_EQ(e.buf, "foxes jumps");
    EXPECT_EQ(e.out, "foxes jumps\r\r\n");
    EXPECT_STREQ(wrap_carry, "");
}

TEST_F(LineEditor, WordWrapCases) {
    struct Case {
        const char* name;
        std::string keys;
        int16_t max;
        int16_t n;
        std::string buf;
        std::string carry;
    } cases[] = {
        {"word too long to move", "abc defghijklmnopqrst", 20, 20, "abc defghijklmnopqrs", "t"},
        {"no space at all", std::string(10, 'a') + "b", 10, 10, std::string(10, 'a'), "b"},
        {"space at a full line", std::string(20, 'a') + " ", 20, 20, std::string(20, 'a'), ""},
        {"space at position 0 does not count", " " + std::string(9, 'a') + "b", 10, 10,
         " " + std::string(9, 'a'), "b"},
        // With max 1 the half-way rule would carry the typed key alone and lose the line.
        {"max 1", "ab", 1, 1, "a", "b"},
        {"max 0", "a", 0, 0, "", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wrap_carry[0] = 0;
        Edited e = edit(c.keys, c.max, INPUT_WORD_WRAP);
        EXPECT_EQ(e.n, c.n);
        EXPECT_EQ(e.buf, c.buf);
        EXPECT_EQ(wrap_carry, c.carry);
    }
    wrap_carry[0] = 0;
}

TEST_F(LineEditor, WordWrapWithCodesAndACarriedWordWithPrefill) {
    // The code lead-in counts as a byte of the line; the line is redrawn in colour.
    Edited e = edit(CTRL_A + "rthe quick brown fox", 20, INPUT_WORD_WRAP | INPUT_ALLOW_CODES);
    EXPECT_EQ(e.n, 17);
    EXPECT_EQ(e.buf, "\x01rthe quick brown");
    EXPECT_STREQ(wrap_carry, "fox");
    Screen s = render(e.out);
    EXPECT_EQ(s.row(0), "the quick brown");
    EXPECT_EQ(s.cell(0, 0).fg, 4);

    // A carried word and a prefill together are cut to max.
    e = edit("\r", 6, INPUT_PREFILL, "jumps");
    EXPECT_EQ(e.n, 6);
    EXPECT_EQ(e.buf, "foxjum");
}

// ---------------------------------------------------------------------------------------------
// Ctrl-V, Esc, codes, prefill, empty lines

// On a UTF-8 line a character the PC set lacks is typed as a '?' that the editor knows for a
// stand-in: it moves with the text, goes when it is rubbed out, and the line counts as
// incomplete while it holds one.
TEST_F(LineEditor, AStandInForACharacterTheLineCouldNotCarry) {
    const std::string EURO = "\xe2\x82\xac";
    struct Case {
        const char* what;
        std::string keys;
        uint16_t mode;
        std::string buf;
        bool incomplete;
    } cases[] = {
        {"typed", "Bob Jones" + EURO + "\r", 0, "Bob Jones?", true},
        {"rubbed out", "Bob Jones" + EURO + BS + "\r", 0, "Bob Jones", false},
        {"a typed ? is no stand-in", "Bob?\r", 0, "Bob?", false},
        {"deleted under the cursor", "B" + EURO + "ob" + HOME + RIGHT + DEL + "\r", 0, "Bob",
         false},
        {"moved by an insert before it", EURO + "ob" + HOME + INSERT + "B\r", 0, "B?ob", true},
        {"moved by a delete before it", "xB" + EURO + HOME + DEL + "\r", 0, "B?", true},
        {"the line erased and typed again", EURO + CTRL_X + "Bob\r", 0, "Bob", false},
        {"the word rubbed out", "Bob J" + EURO + CTRL_W + "Jones\r", 0, "Bob Jones", false},
        {"centred", "Bob" + EURO + CTRL_V, 0, "        Bob?", true},
        {"a decomposed letter the set has", "Jose\xcc\x81\r", 0, "Jos\x82", false},
        {"discarded by a digits-only field", "2" + EURO + "5\r", INPUT_DIGITS_ONLY, "25", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line_codec_use(false, true, false);
        Edited e = edit(c.keys, 20, c.mode);
        EXPECT_EQ(e.buf, c.buf);
        EXPECT_EQ(line_incomplete, c.incomplete);
    }
    // A carried word keeps its stand-in into the next line.
    line_codec_use(false, true, false);
    Edited e = edit("the quick brown f" + EURO + "x" + "es\r", 20, INPUT_WORD_WRAP);
    EXPECT_EQ(e.buf, "the quick brown");
    EXPECT_FALSE(line_incomplete);
    e = edit("\r", 20, INPUT_WORD_WRAP);
    EXPECT_EQ(e.buf, "f?xes");
    EXPECT_TRUE(line_incomplete);
    line_codec_use(false, false, false);
}

TEST_F(LineEditor, CtrlVCentresAndFinishes) {
    terminal('N');
    Edited e = edit("hello" + CTRL_V, 20, 0);
    EXPECT_EQ(e.n, 12);
    EXPECT_EQ(e.buf, "       hello");
    EXPECT_EQ(e.out, "hello\b\b\b\b\b       hello\r\n");

    // Codes take bytes but no columns: the centred text still fits in max bytes.
    terminal('Y');
    e = edit(CTRL_A + "r" + CTRL_A + "hhello" + CTRL_V, 10, INPUT_ALLOW_CODES);
    EXPECT_EQ(e.n, 10);
    EXPECT_EQ(e.buf, " \x01r\x01hhello");
    Screen s = render(e.out);
    EXPECT_EQ(s.row(0), " hello");
    EXPECT_EQ(s.cell(0, 1).fg, 4);
    EXPECT_TRUE(s.cell(0, 1).bold);
}

TEST_F(LineEditor, EscSequences) {
    Edited e = edit("ab\x1bx\r", 20, 0);
    EXPECT_EQ(e.buf, "abx");
    e = edit("ab\x1b[Ac\r", 20, 0);
    EXPECT_EQ(e.buf, "abc");
    e = edit("ab\x1b[1;5Bc\r", 20, 0);
    EXPECT_EQ(e.buf, "abc");
    // The key after a swallowed sequence is processed normally, Enter included.
    e = edit("ab\x1b[A\r", 20, 0);
    EXPECT_EQ(e.buf, "ab");
    EXPECT_EQ(e.n, 2);
}

TEST_F(LineEditor, AttributeCodeTypedWithCtrlA) {
    Edited e = edit(CTRL_A + "rhello\r", 20, INPUT_ALLOW_CODES);
    EXPECT_EQ(e.n, 7);
    EXPECT_EQ(e.buf, "\x01rhello");
    ASSERT_FALSE(e.out.empty());
    EXPECT_EQ(e.out.back(), '\r'); // CR only
    EXPECT_EQ(e.out.find('\n'), std::string::npos);
    Screen s = render(e.out);
    EXPECT_EQ(s.row(0), "hello");
    EXPECT_EQ(s.cell(0, 0).fg, 4);

    // Ctrl-A needs room for the lead-in, the code and one more; Ctrl-G stores a bell.
    e = edit("abc" + CTRL_A + "\x07" + "\r", 5, INPUT_ALLOW_CODES);
    EXPECT_EQ(e.buf, "abc\x07");
    e = edit("ab\x07" + CTRL_A + "c\r", 5, 0);
    EXPECT_EQ(e.buf, "abc");
}

TEST_F(LineEditor, BadCodesInAPrefillAreStrippedButCounted) {
    Edited e = edit("\r", 20, INPUT_PREFILL, "ab\x01Zcd\x01y");
    EXPECT_EQ(e.n, 8);
    EXPECT_EQ(e.buf, "abcd\x01y");
    EXPECT_EQ(render(e.out).row(0), "abcd");
}

TEST_F(LineEditor, PrefillIsShownAndEdited) {
    Edited e = edit(BS + "!\r", 20, INPUT_PREFILL, "hello");
    EXPECT_EQ(e.buf, "hell!");
    EXPECT_EQ(e.out.rfind("hello\x1b[s\x1b[K\x1b[u", 0), 0u) << e.out;
}

TEST_F(LineEditor, EndOnEmptyReturnsAtOnceAndLeavesTheBuffer) {
    Edited e = edit(BS + BS, 20, INPUT_PREFILL | INPUT_END_ON_EMPTY, "ab");
    EXPECT_EQ(e.n, 0);
    EXPECT_EQ(e.buf, "ab");

    size_t size = 21;
    std::vector<char> buf(size, 0);
    std::strcpy(buf.data(), "xyz");
    line.keys(BS);
    EXPECT_EQ(edit_line(buf.data(), 20, INPUT_END_ON_EMPTY), 0);
    EXPECT_STREQ(buf.data(), "xyz");
    line.output();
}

TEST_F(LineEditor, EnterOnAnEmptyLine) {
    terminal('N');
    struct Case {
        uint16_t mode;
        std::string out;
    } cases[] = {
        {0, "\r\r\n"},
        {INPUT_NO_LINE_END, ""},
        {INPUT_ALLOW_CODES, "\r"},
        {INPUT_END_ON_EMPTY, "\r\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Edited e = edit("\r", 20, c.mode, "junk");
        EXPECT_EQ(e.n, 0);
        EXPECT_EQ(e.buf, "");
        EXPECT_EQ(e.out, c.out);
    }
}

TEST_F(LineEditor, MaxIsHeldToItsRange) {
    terminal('N');
    Edited e = edit(std::string(100, 'q') + "\r", 200, 0);
    EXPECT_EQ(e.n, 81);
    EXPECT_EQ(e.buf, std::string(81, 'q'));
    e = edit("abc\r", -3, 0);
    EXPECT_EQ(e.n, 0);
    EXPECT_EQ(e.buf, "");
    // An empty field moves the cursor nowhere ("\e[0D" would still move one column).
    terminal('Y');
    e = edit("\r", 0, INPUT_COLOUR_FIELD);
    EXPECT_EQ(render(e.out).cursor_row, 1);
    EXPECT_EQ(e.out.find("\x1b[0D"), std::string::npos);
}

TEST(StripBadCodes, KeepsOnlyAcceptedCodes) {
    struct Case {
        std::string in, out;
        int count;
    } cases[] = {
        {"plain", "plain", 0},
        {"\x01rred\x01Hhigh", "\x01rred\x01Hhigh", 2},
        {"a\x01"
         "Eb\x01oc",
         "abc", 2},
        {"x\x01\x81y", "xy", 1},
        {"end\x01", "end", 1},
        {"\x01\x01rz", "rz", 1},
        {"\x01-\x01_\x01"
         "0\x01"
         "7\x01"
         "8",
         "\x01-\x01_\x01"
         "0\x01"
         "7",
         5},
    };
    for (const Case& c : cases) {
        char buf[82];
        std::snprintf(buf, sizeof buf, "%s", c.in.c_str());
        EXPECT_EQ(strip_bad_codes(buf), c.count) << c.in;
        EXPECT_EQ(std::string(buf), c.out);
    }
    // Longer than any line: the result is cut to whole codes within the 81-byte area.
    std::string codes;
    for (int i = 0; i < 100; i++)
        codes += "\x01r";
    EXPECT_EQ(strip_bad_codes(codes.data()), 100);
    EXPECT_EQ(std::string(codes.c_str()), codes.substr(0, 80));
}

// ---------------------------------------------------------------------------------------------
// Random key streams never reach past any buffer and always leave a sound line.

TEST_F(LineEditor, RandomKeysStayWithinBounds) {
    std::mt19937 rng(20240611);
    const uint16_t mode_bits[] = {INPUT_UPPER_CASE, INPUT_CAPITALISE_WORDS, INPUT_DIGITS_ONLY,
                                  INPUT_WORD_WRAP,  INPUT_ALLOW_CODES,      INPUT_COLOUR_FIELD,
                                  INPUT_PREFILL,    INPUT_END_ON_EMPTY,     INPUT_NO_LINE_END};
    // Editing keys weighted up; no hot keys (they open the multinode dialogues).
    const std::string editing = "\x01\x02\x04\x05\x06\x07\b\t\x0e\x12\x16\x17\x18\x19\x1b"
                                "\x1c\x1d\x1f\x7f[[CD;1";
    for (int round = 0; round < 300; round++) {
        terminal(round % 3 == 0 ? 'N' : 'Y');
        int16_t max = static_cast<int16_t>(rng() % 84) - 1; // -1..82: the ends of the range too
        uint16_t mode = 0;
        for (uint16_t bit : mode_bits)
            if (rng() % 3 == 0) mode |= bit;
        if (rng() % 2) mode &= ~INPUT_DIGITS_ONLY;

        size_t size = static_cast<size_t>(std::clamp<int>(max, 0, 81)) + 1;
        std::vector<char> buf(size, 0);
        if (mode & INPUT_PREFILL) {
            // Sometimes a prefill that fills the whole buffer without a terminator.
            size_t len = rng() % 4 == 0 ? size : rng() % size;
            for (size_t i = 0; i < len; i++)
                buf[i] = static_cast<char>(rng() % 6 == 0 ? 1 : 'a' + rng() % 26);
            if (len == size && (mode & INPUT_END_ON_EMPTY)) buf[size - 1] = 0;
        }

        std::string keys;
        int count = 20 + static_cast<int>(rng() % 120);
        for (int i = 0; i < count; i++) {
            uint32_t pick = rng() % 10;
            uint8_t k;
            if (pick < 4)
                k = static_cast<uint8_t>(editing[rng() % editing.size()]);
            else if (pick < 6)
                k = static_cast<uint8_t>(rng() % 2 ? ' ' : '0' + rng() % 10);
            else
                k = static_cast<uint8_t>(32 + rng() % 224);
            if (k == 13 || k == 16 || k == 21 || k == 30) k = 'k';
            keys += static_cast<char>(k);
        }
        keys += "\r\r\r\r"; // Esc [ A may take one of them
        line.keys(keys);

        int16_t n = edit_line(buf.data(), max, mode);
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_GE(n, 0);
        EXPECT_LE(n, std::clamp<int>(max, 0, 81));
        bool unwritten = n == 0 && (mode & INPUT_END_ON_EMPTY);
        if (!unwritten) {
            EXPECT_LT(strnlen(buf.data(), size), size);
        }
        EXPECT_LT(strnlen(wrap_carry, sizeof wrap_carry), sizeof wrap_carry);

        // What this call left unread must not reach the next round.
        do {
            abort_flag = 0;
        } while (read_key() != 0);
        abort_flag = 0;
        line.output();
    }
    wrap_carry[0] = 0;
}

} // namespace
