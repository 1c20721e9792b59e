// The host stand-in as the door and the sysop see it: the files each subcommand leaves behind,
// read back through the kit's own readers, and the credit change it applies after a run.
#include "tool_fixture.h"

using namespace tool_test;

// The node file is 45 zero bytes for three nodes, 15 bytes to a record.
TEST(HostCreate, LaysOutTheBoard) {
    HostBoard b(3);
    EXPECT_EQ(read_file(b.root + "/ctrl/NODE.DAB"), std::string(45, '\0'));
    EXPECT_TRUE(file_present(b.root + "/data/USER/NAME.DAT"));
    EXPECT_EQ(read_file(b.root + "/data/USER/NAME.DAT"), "");
    for (const char* d : {"/data/MSGS", "/door", "/node1", "/node2", "/node3"})
        EXPECT_TRUE(file_present(b.root + d)) << d;
    EXPECT_FALSE(file_present(b.root + "/node4"));

    // A second create on the same root must fail before it writes: asked for one node, it would
    // otherwise leave a 15-byte node file in place of the 45 bytes checked below.
    ToolRun again = host_tool({"create", b.root, "--nodes", "1"});
    EXPECT_NE(again.code, 0);
    EXPECT_EQ(read_file(b.root + "/ctrl/NODE.DAB").size(), 45u); // untouched
}

// Bad arguments end with code 2 and nothing laid out. The cases share one target directory, so a
// board made by one of them would also show in the checks after it.
TEST(HostCreate, RefusesBadValues) {
    TempDir dir;
    // In order: a count of zero, a count too large for one byte, a number with text after it, a
    // 41-character name, a control character in the sysop's name, an unknown option, and no node
    // count.
    const std::vector<std::vector<std::string>> cases = {
        {"--nodes", "0"},
        {"--nodes", "256"},
        {"--nodes", "2x"},
        {"--nodes", "2", "--name", std::string(41, 'n')},
        {"--nodes", "2", "--sysop", "Bad\tName"},
        {"--nodes", "2", "--colour", "red"},
        {},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"create", dir.path + "/b"};
        args.insert(args.end(), c.begin(), c.end());
        ToolRun r = host_tool(args);
        EXPECT_EQ(r.code, 2) << testing::PrintToString(c);
        EXPECT_FALSE(file_present(dir.path + "/b/ctrl/NODE.DAB")) << testing::PrintToString(c);
    }
    EXPECT_EQ(host_tool({"create", "--help"}).code, 0);
}

// A name record is 27 bytes: 25 for the name, filled up with byte 3, then CR LF. User n starts at
// (n - 1) * 27, so user 2 is at 27 and user 3 at 54.
TEST(HostAddUser, WritesNameRecordsTheDoorFinds) {
    HostBoard b;
    b.add("Ada Sysop", 5000, 99);
    b.add("Alice Smith", 1000, 50);
    b.add(std::string(25, 'Z'), 0, 10);
    std::string names = read_file(b.root + "/data/USER/NAME.DAT");
    ASSERT_EQ(names.size(), 3u * 27);
    // Alice Smith has 11 characters, so 14 fill bytes bring the name to 25. The 25 Zs in the next
    // record leave no room for fill.
    EXPECT_EQ(names.substr(27, 27), "Alice Smith" + std::string(14, '\3') + "\r\n");
    EXPECT_EQ(names.substr(54, 27), std::string(25, 'Z') + "\r\n");

    // The 26-character name is one over the field, and the control character tried is the fill
    // byte itself. 2147483648 is one more than a signed 32-bit number holds.
    const std::vector<std::vector<std::string>> refused = {
        {"alice SMITH"}, // the door matches names without regard to case
        {std::string(26, 'L')},
        {"Ctrl\003Name"},
        {" Leading"},
        {"Trailing "},
        {""},
        {"Carl", "--credits", "-1"},
        {"Carl", "--credits", "2147483648"},
        {"Carl", "--access", "100"},
        {"Carl", "--rows", "0"},
        {"Carl", "--term", "vt100"},
    };
    for (const auto& c : refused) {
        std::vector<std::string> args = {"adduser", b.root};
        args.insert(args.end(), c.begin(), c.end());
        EXPECT_NE(host_tool(args).code, 0) << testing::PrintToString(c);
    }
    // Comparing the whole file shows that no refused call added, cut or changed a record, not even
    // in part.
    EXPECT_EQ(read_file(b.root + "/data/USER/NAME.DAT"), names);

    // The kit's user directory reads the stand-in's records.
    ASSERT_EQ(b.run({"--node", "1", "--user", "2"}).code, 0);
    // The run above had to come first, as it leaves the drop file in node 1's directory that the
    // kit loads here.
    TestLine line;
    load_as_door(b.node_dir(1));
    EXPECT_EQ(door.name_length, 25);
    EXPECT_STREQ(name_of(2), "Alice Smith");
    EXPECT_STREQ(name_of(3), std::string(25, 'Z').c_str());
    EXPECT_EQ(number_of("ada sysop"), 1);
    // User numbers start at 1, which leaves 0 free to mean that no such name exists.
    EXPECT_EQ(number_of("Nobody"), 0);
    ::close(door.node_file);
}

TEST(HostRun, DropFileAsTheDoorReadsIt) {
    HostBoard b;
    b.add("Ada Sysop", 5000, 99);
    b.add("Alice Smith", 1234, 50);
    ToolRun r = b.run({"--node", "2", "--user", "alice smith", "--term", "mono", "--rows", "40",
                       "--time", "900", "--", "withdraw", "debug"});
    ASSERT_EQ(r.code, 0) << r.err;

    // The text is split at LF, so the CR of each DOS line end stays on its line and the expected
    // values below carry it. Indexes count from 0: lines[4] is the fifth line of the file.
    std::vector<std::string> lines = lines_of(read_file(b.node_dir(2) + "XTRN.DAT"));
    ASSERT_EQ(lines.size(), 45u);
    for (const std::string& l : lines)
        EXPECT_TRUE(!l.empty() && l.back() == '\r') << "DOS line ends";
    EXPECT_EQ(lines[4], b.root + "/ctrl/\r");
    EXPECT_EQ(lines[5], b.root + "/data/\r");
    EXPECT_EQ(lines[9], "M\r");

    TestLine line;
    load_as_door(b.node_dir(2));
    EXPECT_STREQ(door.user_name, "Alice Smith");
    EXPECT_STREQ(door.system_name, "Fen Test Board");
    EXPECT_STREQ(door.operator_name, "Ada Sysop");
    EXPECT_EQ(std::string(door.control_path), b.root + "/ctrl/");
    EXPECT_EQ(std::string(door.data_path), b.root + "/data/");
    EXPECT_EQ(door.node_total, 2);
    EXPECT_EQ(door.node_number, 2);
    EXPECT_EQ(door.time_allowed, 900);
    // The mono terminal is written as M in the drop file, and the kit still reads that as an ANSI
    // terminal.
    EXPECT_EQ(door.user_term, TERM_ANSI);
    EXPECT_EQ(door.screen_rows, 40);
    EXPECT_EQ(door.user_credits, 1234);
    EXPECT_EQ(door.user_access, 50);
    EXPECT_EQ(door.current_user, 2);
    EXPECT_EQ(door.online_mode, 0);
    ASSERT_EQ(door.external_count, 1);
    EXPECT_STREQ(door.external_names[0], "fake-door"); // no name given: the door's file name
    EXPECT_EQ(door.multitasker_mode, 0);
    ::close(door.node_file);

    // The door starts in the door directory with the node directory and its arguments.
    std::string log = read_file(b.log);
    EXPECT_NE(log.find("cwd=" + b.root + "/door\n"), std::string::npos) << log;
    EXPECT_NE(log.find("node=" + b.root + "/node2\n"), std::string::npos) << log;
    // Without --watch the door is given no line memory, so the logged value is empty.
    EXPECT_NE(log.find("mem=\n"), std::string::npos) << log;
    // The node number and the seconds allowed come first, then the words after -- in their order.
    EXPECT_NE(log.find("args=2 900 withdraw debug\n"), std::string::npos) << log;
}

TEST(HostRun, MarksTheNodeOnlyInTheHostsFields) {
    HostBoard b;
    b.add("Alice Smith", 100, 50);
    // Flags, error count and the uninterpreted field belong to others and must survive.
    std::string nodes = read_file(b.root + "/ctrl/NODE.DAB");
    // Only node 1 is prepared: its record is the first in the file, so it is encoded at the start
    // of the buffer. The values are nonzero so that a run which cleared these fields would be
    // noticed.
    NodeRecord pre{};
    pre.error_count = 2;
    pre.flags = 0x0408 | 0x0800;
    pre.extra = 0xDEADBEEF;
    node_record_encode(pre, reinterpret_cast<uint8_t*>(nodes.data()));
    write_file(b.root + "/ctrl/NODE.DAB", nodes);

    ASSERT_EQ(b.run({"--node", "1", "--user", "1"}).code, 0);
    // This state comes from the file beside the door's log, because by now the run has given the
    // node back and NODE.DAB no longer shows it in use.
    NodeRecord during = b.node(1, b.log + ".nodes");
    EXPECT_EQ(during.status, STATUS_IN_USE);
    EXPECT_EQ(during.action, ACTION_EXTERNAL_PROGRAM);
    EXPECT_EQ(during.detail, 1);
    EXPECT_EQ(during.node_user, 1);
    EXPECT_EQ(during.flags, pre.flags);
    EXPECT_EQ(during.extra, pre.extra);
    EXPECT_EQ(during.error_count, 2);
    NodeRecord after = b.node(1);
    EXPECT_EQ(after.status, STATUS_WAITING_FOR_CALL);
    EXPECT_EQ(after.flags, pre.flags);
    EXPECT_EQ(after.extra, pre.extra);
    EXPECT_EQ(b.node(2).status, STATUS_WAITING_FOR_CALL);

    // A node that another user is on is not started for this one.
    NodeRecord busy = after;
    busy.status = STATUS_IN_USE;
    busy.node_user = 7;
    // The buffer still holds node 2's bytes as first read, so writing it back changes node 1's
    // record and leaves node 2 waiting.
    node_record_encode(busy, reinterpret_cast<uint8_t*>(nodes.data()));
    write_file(b.root + "/ctrl/NODE.DAB", nodes);
    std::remove(b.log.c_str());
    // Code 3 is a refusal because of the board's state, where bad arguments give 2. The log was
    // removed just before, so its absence proves that the door never started.
    EXPECT_EQ(b.run({"--node", "1", "--user", "1"}).code, 3);
    EXPECT_FALSE(file_present(b.log));
}

TEST(HostRun, AppliesTheCreditChange) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    b.add("Bob Jones", 10, 20);
    // The change file holds a signed difference, not a new balance: 1000 - 250 = 750 here, and 10
    // + 250 = 260 for Bob below.
    ToolRun r = b.run({"--node", "1", "--user", "1"}, {"FAKE_MODUSER=-250", "FAKE_EXIT=0"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(b.credits(1), 750);
    EXPECT_FALSE(file_present(b.node_dir(1) + "MODUSER.DAT"));
    // A door that ends with a failure code still has its change applied; the code is only handed
    // on to the caller.
    r = b.run({"--node", "2", "--user", "Bob Jones"}, {"FAKE_MODUSER=250", "FAKE_EXIT=1"});
    EXPECT_EQ(r.code, 1) << "the door's exit code is passed on";
    EXPECT_EQ(b.credits(2), 260);
    EXPECT_EQ(b.credits(1), 750);
    // No change file, no change.
    EXPECT_EQ(b.run({"--node", "1", "--user", "1"}).code, 0);
    EXPECT_EQ(b.credits(1), 750);
}

TEST(HostRun, KeepsACreditChangeItCannotApply) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    // Text after the digits, a doubled sign, and a number beyond 32 bits. None may be applied in
    // part: reading 12abc as 12 would show as 1012 credits.
    for (const char* bad : {"12abc", "--5", "99999999999"}) {
        ToolRun r = b.run({"--node", "1", "--user", "1"}, {std::string("FAKE_MODUSER=") + bad});
        EXPECT_EQ(r.code, 3) << bad;
        EXPECT_EQ(b.credits(1), 1000) << bad;
        // The file stays byte for byte as the door left it, so the sysop can still see what was
        // meant.
        EXPECT_EQ(read_file(b.node_dir(1) + "MODUSER.DAT"), bad);
        EXPECT_NE(r.err.find("node 1 stays in use; the next run of node 1, or `fenwold-host "
                             "node " +
                             b.root + " 1 free`, finishes this"),
                  std::string::npos)
            << r.err;
        // Left for the sysop, and the caller stays on the node: no call on this node starts
        // over it, and no call of this caller elsewhere starts from credits without it.
        std::remove(b.log.c_str());
        // Had this door started, its own change of 5 would have replaced the unread one.
        r = b.run({"--node", "1", "--user", "1"}, {"FAKE_MODUSER=5"});
        EXPECT_EQ(r.code, 3);
        EXPECT_NE(r.err.find("node 1 was left in use by fenwold-host run pid "), std::string::npos)
            << r.err;
        // Node 2 is free, but Alice still counts as on line on node 1, so she is refused there
        // too.
        EXPECT_EQ(b.run({"--node", "2", "--user", "1"}).code, 3);
        EXPECT_FALSE(file_present(b.log));
        EXPECT_EQ(b.node(1).status, STATUS_IN_USE);
        // The sysop removes it; free gives the node back.
        std::remove((b.node_dir(1) + "MODUSER.DAT").c_str());
        // With the file gone there is no change left to settle, so free can end the call. The next
        // bad value needs node 1 free again.
        r = host_tool({"node", b.root, "1", "free"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("its door left no MODUSER.DAT"), std::string::npos) << r.err;
        EXPECT_EQ(b.node(1).status, STATUS_WAITING_FOR_CALL);
    }
    EXPECT_EQ(b.credits(1), 1000);
}

// Both runs store their change in the same user file. If one wrote back a copy read before the
// other's change, that change would be lost.
TEST(HostRun, TwoNodesAtOnceLoseNoChange) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    b.add("Bob Jones", 1000, 50);
    std::vector<std::unique_ptr<PtyProcess>> runs;
    for (int n = 1; n <= 2; ++n) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run",    b.root,           "--door", b.fake_door, "--node", std::to_string(n),
                  "--user", std::to_string(n)};
        // Each door gets its own log, and the sleep keeps both calls open together. The changes
        // differ, -100 and -200, so credits given to the wrong user would show.
        o.env = {"FAKE_LOG=" + b.log + std::to_string(n), "FAKE_SLEEP=0.3",
                 "FAKE_MODUSER=" + std::to_string(-100 * n)};
        o.use_pty = false;
        runs.push_back(std::make_unique<PtyProcess>());
        ASSERT_TRUE(runs.back()->start(o));
    }
    // The waiting is a loop of its own because waiting inside the first one would run the calls
    // one after the other.
    for (auto& p : runs) {
        p->close_input();
        ASSERT_TRUE(p->wait_exit(15000));
        EXPECT_EQ(p->exit_code(), 0) << p->err;
    }
    EXPECT_EQ(b.credits(1), 900);
    EXPECT_EQ(b.credits(2), 800);
}

TEST(HostRun, WatchedLineAndHangUp) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    std::string memory = b.root + "/host/node1.mem";
    // Not watched before the call: hangup says so and makes nothing.
    ToolRun early = host_tool({"hangup", b.root, "--node", "1"});
    EXPECT_EQ(early.code, 3);
    EXPECT_NE(early.err.find("node 1 is not watched"), std::string::npos) << early.err;
    EXPECT_FALSE(file_present(memory));

    // The door sleeps while the test looks at its line.
    PtyOptions o;
    o.program = FENWOLD_HOST_TOOL;
    o.args = {"run", b.root, "--door", b.fake_door, "--node", "1", "--user", "1", "--watch"};
    o.env = {"FAKE_LOG=" + b.log, "FAKE_SLEEP=30"};
    o.use_pty = false;
    PtyProcess call;
    ASSERT_TRUE(call.start(o));
    // Waits at most 10 seconds (200 times 50 ms) for the door to log its arguments; the checks
    // below need the door to be running.
    for (int i = 0; i < 200 && read_file(b.log).find("args=") == std::string::npos; i++)
        usleep(50000);
    EXPECT_NE(read_file(b.log).find("mem=" + memory + "\n"), std::string::npos);
    // The fake door does not delete INTRSBBS.DAT as the real one does; it holds the address.
    EXPECT_EQ(read_file(b.node_dir(1) + "INTRSBBS.DAT"), "16777216\r\n");

    TestLine line;
    // Points the kit in this process at the memory file of the running call. The settings must be
    // read again for the new value to count.
    setenv("FENWOLD_HOST_MEMORY", memory.c_str(), 1);
    plat_reload_settings();
    load_as_door(b.node_dir(1));
    EXPECT_EQ(door.online_mode, 1);
    EXPECT_EQ(door.online_flag_address, 16777216u);
    // Loading as the door consumes the address file, so its content had to be checked before this.
    EXPECT_FALSE(file_present(b.node_dir(1) + "INTRSBBS.DAT"));
    // The address holds the segment in its high 16 bits and the offset in the low 16: 16777216 is
    // 0x01000000, so segment 0x0100, offset 0. The line's state is bit 0x80 of the byte after that
    // address.
    uint16_t seg = static_cast<uint16_t>(door.online_flag_address >> 16);
    uint16_t off = static_cast<uint16_t>(door.online_flag_address);
    EXPECT_EQ(plat_peek_host(seg, static_cast<uint16_t>(off + 1)) & 0x80, 0x80);
    ToolRun hangup = host_tool({"hangup", b.root, "--node", "1"});
    EXPECT_EQ(hangup.code, 0);
    EXPECT_EQ(hangup.out, "Node 1: the line is dropped; the door ends at its next look at it.\n");
    // Hangup only clears the bit in the shared memory. The sleeping fake door does not react,
    // which is why the call is ended by a signal below.
    EXPECT_EQ(plat_peek_host(seg, static_cast<uint16_t>(off + 1)) & 0x80, 0);
    // The variable belongs to the whole test process, so it is removed and the settings read again
    // before other tests load a door.
    unsetenv("FENWOLD_HOST_MEMORY");
    plat_reload_settings();
    ::close(door.node_file);

    // The host's memory of the line goes with the call.
    call.kill_child(SIGTERM);
    // The limit is shorter than the door's 30-second sleep, so a run that merely waited for its
    // door would fail here.
    ASSERT_TRUE(call.wait_exit(15000));
    EXPECT_FALSE(file_present(memory));

    // Without --watch an old INTRSBBS.DAT is not left for the door to find.
    write_file(b.node_dir(1) + "INTRSBBS.DAT", "16777216\r\n");
    ASSERT_EQ(b.run({"--node", "1", "--user", "1"}).code, 0);
    EXPECT_FALSE(file_present(b.node_dir(1) + "INTRSBBS.DAT"));
}

TEST(HostRun, RefusesBadValues) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    // The board has two nodes and one user, so node 3 and user 2 do not exist. 65536 is one more
    // than 16 bits hold.
    const std::vector<std::vector<std::string>> cases = {
        {"--node", "0", "--user", "1"},
        {"--node", "3", "--user", "1"},
        {"--node", "1", "--user", "2"},
        {"--node", "1", "--user", "Nobody"},
        {"--node", "1"},
        {"--node", "1", "--user", "1", "--time", "0"},
        {"--node", "1", "--user", "1", "--time", "65536"},
        {"--node", "1", "--user", "1", "--rows", "128"},
        {"--node", "1", "--user", "1", "--term", "vt52"},
    };
    for (const auto& c : cases) {
        // Removed before each case, so that a log found afterwards can only come from that case.
        std::remove(b.log.c_str());
        EXPECT_EQ(b.run(c).code, 2) << testing::PrintToString(c);
        EXPECT_FALSE(file_present(b.log)) << testing::PrintToString(c);
    }
    EXPECT_EQ(b.node(1).status, STATUS_WAITING_FOR_CALL);
    EXPECT_EQ(host_tool({"run", "--help"}).code, 0);
    EXPECT_EQ(host_tool({"frobnicate"}).code, 2);
}

TEST(HostRun, OneUserIsOnLineOnOneNodeOnly) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    std::string nodes = read_file(b.root + "/ctrl/NODE.DAB");
    NodeRecord on_two{};
    on_two.status = STATUS_IN_USE;
    on_two.node_user = 1;
    // Records follow each other from node 1, so node 2's starts one record size into the file.
    node_record_encode(on_two, reinterpret_cast<uint8_t*>(nodes.data()) + NODE_RECORD_SIZE);
    write_file(b.root + "/ctrl/NODE.DAB", nodes);
    EXPECT_EQ(b.run({"--node", "1", "--user", "1"}).code, 3);
    EXPECT_FALSE(file_present(b.log));
    EXPECT_EQ(b.node(1).status, STATUS_WAITING_FOR_CALL);
    // The refusal comes before anything is written for the call: node 1 is not marked and gets no
    // drop file.
    EXPECT_FALSE(file_present(b.node_dir(1) + "XTRN.DAT"));
}

TEST(HostRun, LongBoardPathsAreGivenRelativeToTheDoor) {
    // The door keeps 40 characters of a directory line and 44 of its node directory.
    TempDir dir;
    // The slash and name alone take 42 characters, over the 40 kept of a directory line. Adding
    // /node1 makes 48, over the 44 kept of the node directory, whatever the temporary path is.
    std::string root = dir.path + "/a-board-directory-with-a-rather-long-name";
    ASSERT_EQ(host_tool({"create", root, "--nodes", "1"}).code, 0);
    ASSERT_EQ(host_tool({"adduser", root, "Alice Smith", "--credits", "7"}).code, 0);
    std::string fake = dir.path + "/fake-door", log = dir.path + "/log";
    write_file(fake, FAKE_DOOR);
    chmod(fake.c_str(), 0755);
    ToolRun r =
        host_tool({"run", root, "--door", fake, "--node", "1", "--user", "1"}, {"FAKE_LOG=" + log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(read_file(log).find("node=../node1\n"), std::string::npos) << read_file(log);
    std::vector<std::string> lines = lines_of(read_file(root + "/node1/XTRN.DAT"));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[4], "../ctrl/\r");
    EXPECT_EQ(lines[5], "../data/\r");

    // Read from the door directory, as the door starts there.
    char here[4096];
    // The working directory is shared by all tests in this process, so it is kept here and
    // restored at the end.
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir((root + "/door").c_str()), 0);
    TestLine line;
    load_as_door("../node1");
    EXPECT_EQ(door.user_credits, 7);
    EXPECT_STREQ(name_of(1), "Alice Smith");
    ::close(door.node_file);
    ASSERT_EQ(chdir(here), 0);
}

TEST(HostRun, AHangUpAtAnyMomentNeverLeavesTheNodeInUse) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);
    // The delays run from the moment of starting to 100 ms, within the door's 300 ms sleep, so the
    // signal can land before, while or after the node is marked. Each round reuses node 1 and so
    // also depends on the one before having given it back.
    for (int delay_us : {0, 500, 1000, 2000, 3000, 5000, 8000, 20000, 100000}) {
        PtyOptions o;
        o.program = FENWOLD_HOST_TOOL;
        o.args = {"run", b.root, "--door", b.fake_door, "--node", "1", "--user", "1"};
        o.env = {"FAKE_LOG=" + b.log, "FAKE_SLEEP=0.3"};
        o.use_pty = false;
        PtyProcess p;
        ASSERT_TRUE(p.start(o));
        usleep(static_cast<useconds_t>(delay_us));
        p.kill_child(SIGHUP);
        // The node is read only once the run has ended, since until then it may rightly be in use.
        // The exit code is not checked, only the state left behind.
        ASSERT_TRUE(p.wait_exit(15000));
        EXPECT_NE(b.node(1).status, STATUS_IN_USE) << "hang-up after " << delay_us << " us";
    }
}
