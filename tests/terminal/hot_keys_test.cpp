// The door's own hot keys: a key the door names is served at any prompt, the caller's line kept
// and written again after it; a door that names none has no hot key at all.
#include "terminal_fixture.h"

namespace {

constexpr uint8_t KEY_CTRL_F = 6;
bool open_while_served = false;

HotKeyUse door_hot_key(uint8_t key) {
    if (key != KEY_CTRL_F) return HotKeyUse::none;
    return hot_key_open(KEY_CTRL_F) ? HotKeyUse::ignore : HotKeyUse::serve;
}

void door_serve(uint8_t key) {
    open_while_served = hot_key_open(key);
    put_text("[served]");
    // Its own key, typed inside it, is no key: the wait inside takes the next one.
    EXPECT_EQ(wait_key(0), 'k');
}

struct HotKeysTest : TerminalTest {
    Settings before = settings();
    void use(HotKeyUse (*hot_key)(uint8_t), void (*serve)(uint8_t)) {
        Settings s = before;
        s.hot_key = hot_key;
        s.serve_hot_key = serve;
        configure(s);
    }
    void TearDown() override {
        configure(before);
        TerminalTest::TearDown();
    }
};

TEST_F(HotKeysTest, ADoorsOwnKeyIsServedAndTheLineWrittenAgain) {
    use(door_hot_key, door_serve);
    use_terminal(PLAIN_TERM);
    put_text("Name: Al");
    line.keys("\x06\x06kx");
    EXPECT_EQ(wait_key(0), 'x');
    EXPECT_TRUE(open_while_served);
    EXPECT_FALSE(hot_key_open(KEY_CTRL_F));
    Screen s = render_screen(line.output());
    int served = s.find_row("[served]");
    ASSERT_GT(served, 0) << s.text();
    EXPECT_EQ(s.row(s.cursor_row), "Name: Al") << s.text();
    EXPECT_GT(s.cursor_row, served);
}

TEST_F(HotKeysTest, WithoutTheDoorsHooksNoKeyIsHot) {
    use(nullptr, nullptr);
    line.keys("\x15\x10\x1e\x06");
    for (uint8_t key : {21, 16, 30, 6})
        EXPECT_EQ(wait_key(0), key);
    EXPECT_EQ(line.output(), "");
}

} // namespace
