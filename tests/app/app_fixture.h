// A fixture board with the door's working directory as the current directory, the caller's line
// in the test process, and helpers for the ledger's records.
#pragma once

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "support.h"

// The ledger record as a test writes and expects it.
struct Rec {
    int16_t unum;
    std::string name;
    int32_t credits;
    bool operator==(const Rec&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rec& r) {
    return os << "(" << r.unum << ", \"" << r.name << "\", " << r.credits << ")";
}

inline std::string encode(const Rec& r) {
    BankRecord b{};
    b.unum = r.unum;
    std::snprintf(b.uname, sizeof b.uname, "%s", r.name.c_str());
    b.credits = r.credits;
    uint8_t bytes[BANK_RECORD_SIZE];
    bank_record_encode(b, bytes);
    return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

inline std::string encode_all(const std::vector<Rec>& recs) {
    std::string s;
    for (const Rec& r : recs)
        s += encode(r);
    return s;
}

// The whole records of a ledger file's bytes.
inline std::vector<Rec> decode_all(const std::string& bytes) {
    std::vector<Rec> out;
    for (size_t at = 0; at + BANK_RECORD_SIZE <= bytes.size(); at += BANK_RECORD_SIZE) {
        BankRecord b;
        bank_record_decode(reinterpret_cast<const uint8_t*>(bytes.data() + at), &b);
        out.push_back({b.unum, b.uname, b.credits});
    }
    return out;
}

// Users of every app test board: 1 Alice Smith, 2 Bob Jones, 3 Carol White, 4 deleted,
// 5 BOB SMITH.
inline void standard_users(FixtureBoard& board) {
    board.set_users({{"Alice Smith"}, {"Bob Jones"}, {"Carol White"}, {""}, {"BOB SMITH"}});
}

// In-process ledger tests: the caller is Bob Jones (user 2) on node 1 with a plain terminal, so
// attribute codes vanish from the output and the notices to user 1 go to somebody else's mailbox.
class BankTest : public ::testing::Test {
  protected:
    FixtureBoard board;
    FixtureCaller caller;
    TestLine line;
    std::string old_cwd;

    void SetUp() override {
        standard_users(board);
        caller.user_name = "Bob Jones";
        caller.user_number = 2;
        caller.term = 'N';
        setup_door_context(board, caller);
        debug_mode = false;
        withdraw_mode = false;
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(board.door_dir().c_str()), 0);
    }
    void TearDown() override {
        debug_mode = false;
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
    }

    std::string ledger() const { return read_file(board.ledger()); }
    void set_ledger(const std::vector<Rec>& recs) { write_file(board.ledger(), encode_all(recs)); }
    std::string moduser(int node = 1) const {
        return read_file(board.node_dir(node) + "MODUSER.DAT");
    }
    bool moduser_present(int node = 1) const {
        return file_present(board.node_dir(node) + "MODUSER.DAT");
    }
    // The host's part after a call: it applies MODUSER.DAT and removes it.
    void host_collects(int node = 1) const {
        std::remove((board.node_dir(node) + "MODUSER.DAT").c_str());
    }

    bool deposit(int16_t unum, const char* name, int32_t amount) {
        return bank_deposit(unum, name, amount);
    }
};
