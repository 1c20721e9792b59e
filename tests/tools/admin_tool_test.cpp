// fenwold-admin on a board no stand-in made, laid out as a real host lays one out, and the
// stand-in as the tool of any door: its old Fenwold commands only name the new tool, and the
// name a door shows in the list of programs comes from the sysop.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tool_fixture.h"

using namespace tool_test;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string name_record(const std::string& name) {
    std::string field = name + std::string(25 - name.size(), '\3');
    return field + "\r\n";
}

// A host's board: the door in xtrn/fenwold/, the nodes in xtrn/node1/ and xtrn/node2/ with drop
// files that name the data directory relative to the node directory, and no host/ of the
// stand-in's anywhere.
struct HostsBoard {
    TempDir dir;
    std::string root = dir.path + "/sbbs";
    std::string door = root + "/xtrn/fenwold/";
    HostsBoard() {
        for (const char* d : {"", "/xtrn", "/xtrn/fenwold", "/xtrn/node1", "/xtrn/node2", "/data",
                              "/data/USER", "/ctrl"})
            mkdir((root + d).c_str(), 0755);
        for (const char* node : {"node1", "node2"})
            write_file(root + "/xtrn/" + node + "/XTRN.DAT",
                       "Alice Smith\r\nA Board\r\nSysop\r\nGuru\r\n../../ctrl/\r\n"
                       "../../data/\r\n2\r\n1\r\n");
        write_file(root + "/data/USER/NAME.DAT", name_record("Ada Sysop") +
                                                     name_record("Alice Smith") +
                                                     std::string(25, '\3') + "\r\n");
        write_file(door + "FENWOLD.DAT",
                   ledger_record(2, "ALICE SMITH", 300) + ledger_record(3, "Carl Gone", 40));
        write_file(door + "FENWOLD.LOG", "one\ntwo\n");
    }
};

} // namespace

TEST(AdminTool, ReadsARealHostsDoorDirectory) {
    HostsBoard b;
    ToolRun r = admin_tool({"ledger", b.door});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "     1      2  ALICE SMITH                       300")) << r.out;
    // The names are checked against the user directory the nodes' drop files name.
    EXPECT_TRUE(has(r.out, "warning: user #3 has been deleted; nobody can collect this")) << r.out;
    EXPECT_TRUE(has(r.out, "Total: 340 credits in 2 records.\n1 warning.\n")) << r.out;

    r = admin_tool({"log", b.door, "--lines", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "two\n");

    // Given relative to the working directory, as a sysop types it in the board's directory:
    // settle enters the door directory and still opens the ledger there.
    PtyOptions o;
    o.program = FENWOLD_ADMIN_TOOL;
    o.args = {"settle", "xtrn/fenwold", "--undo"};
    o.cwd = b.root;
    o.use_pty = false;
    r = run_to_end(o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "Nothing is pending")) << r.out;

    // Without a node directory the user directory is unknown: the records are listed, unchecked.
    ASSERT_EQ(unlink((b.root + "/xtrn/node1/XTRN.DAT").c_str()), 0);
    ASSERT_EQ(unlink((b.root + "/xtrn/node2/XTRN.DAT").c_str()), 0);
    r = admin_tool({"ledger", b.door});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has(r.out, "warning:")) << r.out;
    EXPECT_TRUE(has(r.out, "the names were not checked")) << r.out;
    r = admin_tool({"ledger", b.door, "--node", b.root + "/xtrn/node9"});
    EXPECT_TRUE(has(r.out, "the names were not checked")) << r.out;

    r = admin_tool({"ledger", b.root});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "fenwold-admin: " + b.root +
                               " is neither a board made by fenwold-host create nor a door "
                               "directory with FENWOLD.DAT"))
        << r.err;
}

TEST(AdminTool, StandInNamesTheNewToolForFenwoldsCommands) {
    HostBoard b;
    for (const char* command : {"ledger", "settle", "log"}) {
        ToolRun r = host_tool({command, b.root, "--lines", "3"});
        EXPECT_EQ(r.code, 2) << command;
        EXPECT_EQ(r.err, std::string("fenwold-host: ") + command +
                             " is fenwold-admin's now: run fenwold-admin " + command +
                             " with the same words\n");
        EXPECT_EQ(r.out, "");
    }
    ToolRun r = admin_tool({"--version"});
    EXPECT_EQ(r.out, "fenwold-admin " FENWOLD_RELEASE "\n");
    r = admin_tool({"ledger", "--help"});
    EXPECT_TRUE(has(r.out, "usage: fenwold-admin ledger BOARD")) << r.out;
    r = admin_tool({"settle", b.root, "--undo", "--finish"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "fenwold-admin: settle takes one of --undo, --finish and --discard\n");
}

// The program's name in the drop file: run --program, else the board's (create --program), else
// the door's file name. Other nodes' doors show it in their list of who is on line.
TEST(AdminTool, TheDoorsNameComesFromTheSysop) {
    HostBoard b;
    b.add("Alice Smith", 10, 10);
    ASSERT_EQ(b.run({"--node", "1", "--user", "1", "--program", "Dice Game"}).code, 0);
    TestLine line;
    load_as_door(b.node_dir(1));
    EXPECT_STREQ(door.legacy.external_names[0], "Dice Game");
    ::close(door.node_file);

    HostBoard named;
    ASSERT_EQ(
        host_tool({"create", named.root + "2", "--nodes", "1", "--program", "Fenwold Bank"}).code,
        0);
    ASSERT_EQ(host_tool({"adduser", named.root + "2", "Bob Jones"}).code, 0);
    ToolRun r = host_tool(
        {"run", named.root + "2", "--door", named.fake_door, "--node", "1", "--user", "1"},
        {"FAKE_LOG=" + named.log});
    ASSERT_EQ(r.code, 0) << r.err;
    load_as_door(named.root + "2/node1/");
    EXPECT_STREQ(door.legacy.external_names[0], "Fenwold Bank");
    ::close(door.node_file);

    r = b.run({"--node", "1", "--user", "1", "--program", std::string(41, 'x')});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(has(r.err, "the program name must be 1 to 40 characters long")) << r.err;
}

// A door of another prefix finds the host's memory file of --watch under its own variable.
TEST(AdminTool, WatchedLineUnderTheDoorsOwnPrefix) {
    HostBoard b;
    b.add("Alice Smith", 10, 10);
    std::string door_path = b.dir.path + "/env-door";
    write_file(door_path, "#!/bin/sh\nenv | grep HOST_MEMORY= | sort > \"$FAKE_LOG\"\n");
    chmod(door_path.c_str(), 0755);
    ToolRun r = host_tool({"run", b.root, "--door", door_path, "--node", "1", "--user", "1",
                           "--watch", "--env-prefix", "WHOSHERE_"},
                          {"FAKE_LOG=" + b.log});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(b.log), "WHOSHERE_HOST_MEMORY=" + b.root + "/host/node1.mem\n");
}
