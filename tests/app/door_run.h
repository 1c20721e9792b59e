// Runs the built door for one caller of a fixture board and keeps what it wrote and left behind.
#pragma once

#include <dirent.h>
#include <map>

#include "app_fixture.h"
#include "pty.h"

// The board the door tests share: users as in standard_users, the caller Alice Smith (user 1) on
// node 1 with 1000 credits and a plain terminal.
struct DoorBoard {
    FixtureBoard board;
    FixtureCaller caller;

    DoorBoard() {
        standard_users(board);
        caller.term = 'N';
        board.write_drop_file(caller);
    }
    void rewrite_drop_file() { board.write_drop_file(caller); }

    std::string moduser(int node = 1) const {
        return read_file(board.node_dir(node) + "MODUSER.DAT");
    }
    bool moduser_present(int node = 1) const {
        return file_present(board.node_dir(node) + "MODUSER.DAT");
    }
    std::vector<Rec> ledger() const { return decode_all(read_file(board.ledger())); }

    // Every file of the board with its contents, for comparing before and after a run.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        collect(board.root(), all);
        return all;
    }

  private:
    static void collect(const std::string& dir, std::map<std::string, std::string>& all) {
        DIR* d = opendir(dir.c_str());
        if (!d) return;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The sysop's log records the run but holds nothing of the board's; its own test
            // reads it.
            if (name == "." || name == ".." || name == "FENWOLD.LOG") continue;
            std::string path = dir + "/" + name;
            if (e->d_type == DT_DIR)
                collect(path, all);
            else
                all[path] = read_file(path);
        }
        closedir(d);
    }
};

// Starts the door on node with args, types keys, and waits for it to end. A host applies and
// removes the MODUSER.DAT of the node's last call before it starts the next one; so does this.
inline void run_door(PtyProcess& p, const DoorBoard& b, int node, std::vector<std::string> args,
                     std::string_view keys, bool use_pty = true) {
    std::remove((b.board.node_dir(node) + "MODUSER.DAT").c_str());
    PtyOptions o = door_options(b.board, node, std::move(args));
    o.use_pty = use_pty;
    ASSERT_TRUE(p.start(o));
    p.send(keys);
    if (!use_pty) p.close_input();
    EXPECT_TRUE(p.wait_exit(10000)) << printable(p.out);
}

// The two notices a recipient's mailbox holds after a transfer.
inline std::string transfer_notices(const std::string& from, unsigned long amount) {
    return "\1Y\1H" + from + " transfered you " + std::to_string(amount) +
           " credits!\1N\r\n\1Y\1HGo to the User Fenwold to Withdraw them!\1N\r\n";
}
