// A board of four nodes with the caller Alice Smith (user 1) on node 1, for the multinode tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support.h"

// What a text looks like on the caller's line: every LF leaves as CR LF.
inline std::string wire(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

inline NodeRecord on_line(uint16_t user, uint8_t status = STATUS_IN_USE, uint16_t flags = 0,
                          uint8_t action = ACTION_AT_MAIN_MENU, uint16_t rate = 2400) {
    NodeRecord rec{};
    rec.status = status;
    rec.node_user = user;
    rec.flags = flags;
    rec.action = action;
    rec.connect_rate = rate;
    return rec;
}

class MultinodeTest : public ::testing::Test {
  protected:
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;

    explicit MultinodeTest(int nodes = 4) : board(nodes) { caller.term = 'N'; }

    // Loads the door context for caller; call after changing caller.
    void start() { setup_door_context(board, caller); }
    std::string node_file() const { return read_file(board.control_dir() + "NODE.DAB"); }
    // The mailbox path the kit names in its messages: as it opens it, with '/' throughout.
    std::string dos_user_mailbox(const char* name) const {
        return board.data_dir() + "MSGS/" + name;
    }
};
