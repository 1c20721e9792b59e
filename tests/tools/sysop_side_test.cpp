// The stand-in as a sysop meets it when something goes wrong: every failure says what and why,
// a board is made whole or not at all, names in UTF-8 reach the board's files in the PC
// character set, and nothing is left behind.
#include <chrono>
#include <csignal>
#include <sys/file.h>
#include <unistd.h>

#include "tool_fixture.h"

using namespace tool_test;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

} // namespace

TEST(HostFailures, RunSaysWhatFailedAndWhy) {
    HostBoard b;
    b.add("Alice Smith", 1000, 50);

    // A door that cannot be executed: its interpreter is missing.
    std::string broken = b.dir.path + "/broken-door";
    write_file(broken, "#!/nonexistent/interpreter\n");
    chmod(broken.c_str(), 0755);
    ToolRun r = host_tool({"run", b.root, "--door", broken, "--node", "1", "--user", "1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "the door " + broken +
                               " could not be started: No such file or "
                               "directory; give the door program with --door PATH"))
        << r.err;
    EXPECT_EQ(b.node(1).status, 0) << "the node is free again";

    // A door killed by a signal.
    std::string killed = b.dir.path + "/killed-door";
    write_file(killed, "#!/bin/sh\nkill -KILL $$\n");
    chmod(killed.c_str(), 0755);
    r = host_tool({"run", b.root, "--door", killed, "--node", "1", "--user", "1"});
    EXPECT_EQ(r.code, 128 + SIGKILL);
    EXPECT_TRUE(has(r.err, "the door was killed by SIGKILL")) << r.err;

    // The board's door directory is gone.
    ASSERT_EQ(rmdir((b.root + "/door").c_str()), 0);
    r = b.run({"--node", "1", "--user", "1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "the board's door directory " + b.root +
                               "/door/ cannot be used (No such file or directory)"))
        << r.err;
    EXPECT_FALSE(file_present(b.log)) << "the door was not started";
}

TEST(HostFailures, CreateIsAllOrNothing) {
    TempDir dir;
    std::string desc = dir / "board.txt", root = dir / "bbs";
    write_file(desc, "nodes 2\nuser 100 10 Bob Jones\nuser 50 10 bob jones\n");
    ToolRun r = host_tool({"create", root, "--from", desc});
    EXPECT_EQ(r.code, 2) << "a name given twice is a usage error";
    EXPECT_TRUE(has(r.err, "user #1 is already called Bob Jones")) << r.err;
    EXPECT_TRUE(has(r.err, "nothing was made")) << r.err;
    EXPECT_FALSE(file_present(root)) << "a half-made board is left";

    // A directory that was there before stays, and stays as it was.
    make_dirs(root);
    write_file(root + "/notes.txt", "mine");
    r = host_tool({"create", root, "--from", desc});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(read_file(root + "/notes.txt"), "mine");
    EXPECT_FALSE(file_present(root + "/ctrl"));
    EXPECT_FALSE(file_present(root + "/host"));

    // The mended description goes through at once: no "already holds a board".
    write_file(desc, "nodes 2\nuser 100 10 Bob Jones\nuser 50 10 Carol White\n");
    r = host_tool({"create", root, "--from", desc});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(HostFailures, NamesInUtf8AreStoredInThePcCharacterSet) {
    HostBoard b;
    b.add("Zoë Ünicode", 100, 10);
    // ë is 0x89 and Ü 0x9A in code page 437.
    std::string names = read_file(b.root + "/data/USER/NAME.DAT");
    EXPECT_EQ(names.substr(0, 11), "Zo\x89 \x9Anicode");

    ToolRun r = host_tool({"node", b.root, "1", "--status", "in_use", "--user", "Zoë Ünicode"});
    EXPECT_EQ(r.code, 0) << r.err;
    r = host_tool({"node", b.root});
    EXPECT_TRUE(has(r.out, "#1 Zoë Ünicode")) << r.out;
    r = host_tool({"node", b.root, "1", "--status", "waiting_for_call"});
    ASSERT_EQ(r.code, 0) << r.err;

    r = b.run({"--node", "1", "--user", "Zoë Ünicode"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string drop = read_file(b.node_dir(1) + "XTRN.DAT");
    EXPECT_EQ(drop.substr(0, 13), "Zo\x89 \x9Anicode\r\n");

    // Characters the PC set lacks are refused, with the name.
    for (const char* name : {"日本 Smith", "Zoë\xff"}) {
        r = host_tool({"adduser", b.root, name});
        EXPECT_EQ(r.code, 2) << name;
        EXPECT_TRUE(has(r.err, "holds a character that the PC character set (code page 437) "
                               "lacks"))
            << r.err;
    }
    r = host_tool({"users", b.root});
    EXPECT_TRUE(has(r.out, "Zoë Ünicode")) << r.out;
    EXPECT_FALSE(has(r.out, "Smith")) << r.out;
}

TEST(HostFailures, ReadersSayWhenTheyWaitAndMailKnowsItsUsers) {
    HostBoard b;
    b.add("Alice Smith", 100, 10);
    write_file(b.root + "/door/FENWOLD.DAT", std::string(32, '\0'));
    int held = plat_open((b.root + "/door/FENWOLD.DAT").c_str(), O_RDWR, PLAT_DENY_ALL, nullptr);
    ASSERT_GE(held, 0);
    PtyOptions o;
    o.program = FENWOLD_ADMIN_TOOL;
    o.args = {"ledger", b.root};
    o.use_pty = false;
    PtyProcess ledger;
    ASSERT_TRUE(ledger.start(o));
    ledger.close_input();
    // The tool says it waits before the file is let go.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!has(ledger.err, "which another program holds") &&
           std::chrono::steady_clock::now() < deadline)
        ledger.pump(50);
    ::close(held);
    ASSERT_TRUE(ledger.wait_exit(15000));
    EXPECT_EQ(ledger.exit_code(), 0) << ledger.err;
    EXPECT_TRUE(has(ledger.err, "waiting for " + b.root +
                                    "/door/FENWOLD.DAT, which another "
                                    "program holds..."))
        << ledger.err;

    ToolRun r = host_tool({"mail", b.root, "--user", "99"});
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(has(r.err, "there is no user #99 on this board")) << r.err;
    r = host_tool({"mail", b.root, "--user", "1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No mail waits for user #1 Alice Smith.\n");
}

TEST(HostFailures, NodeTableFitsEightyColumns) {
    HostBoard b(3);
    b.add("Alice Smith", 100, 10);
    ASSERT_EQ(
        host_tool({"node", b.root, "2", "--status", "in_use", "--user", "1", "--action",
                   "external_program", "--detail", "1", "--flags", "user_msg", "--rate", "28800"})
            .code,
        0);
    ToolRun r = host_tool({"node", b.root});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& line : lines_of(r.out))
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(has(r.out, "#1 Alice Smith")) << r.out;
    EXPECT_TRUE(has(r.out, "external_program/1")) << r.out;
}

TEST(HostTool, VersionHelpAndLog) {
    ToolRun r = host_tool({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "fenwold-host " FENWOLD_RELEASE "\n");
    r = host_tool({"--help"});
    EXPECT_TRUE(has(r.out, "Exit codes: 0 done; 2 a usage error")) << r.out;
    EXPECT_TRUE(has(r.out, "or 128+N when the door was killed by signal N")) << r.out;

    HostBoard b;
    r = admin_tool({"log", b.root});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No log yet: no door has written " + b.root + "/door/FENWOLD.LOG.\n");
    write_file(b.root + "/door/FENWOLD.LOG", "one\ntwo \x1b[2J\nthree\n");
    r = admin_tool({"log", b.root});
    EXPECT_EQ(r.out, "one\ntwo ^[[2J\nthree\n");
    r = admin_tool({"log", b.root, "--lines", "2"});
    EXPECT_EQ(r.out, "two ^[[2J\nthree\n");
}

namespace {

// The stand-in run as an ordinary user (nobody), where this test runs as root: file modes then
// apply to it. Without root the test's own user is already bound by them.
ToolRun host_tool_unprivileged(const std::vector<std::string>& args,
                               const char* program = FENWOLD_HOST_TOOL) {
    if (geteuid() != 0) return tool_run(program, args, {});
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    all.insert(all.end(), args.begin(), args.end());
    PtyOptions o;
    o.program = "/usr/bin/setpriv";
    o.args = all;
    o.use_pty = false;
    return run_to_end(o);
}

} // namespace

// A file the stand-in may not open is a permission error, said at once with the path and the
// reason; only a file that a door holds is waited for. The exit codes are those of --help.
TEST(HostFailures, PermissionsAreToldFromHeldFiles) {
    if (geteuid() == 0 && !file_present("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv";
    HostBoard b;
    b.add("Alice Smith", 100, 10);
    b.add("Bob Jones", 100, 10);
    // The board readable by everybody, as a sysop's board often is; the files below are not.
    ASSERT_EQ(chmod(b.dir.path.c_str(), 0755), 0);
    write_file(b.root + "/door/FENWOLD.DAT", std::string(32, '\0'));

    struct Case {
        const char* what;
        std::string file;
        mode_t mode;
        std::vector<std::string> args;
        const char* program = FENWOLD_HOST_TOOL;
    };
    const Case cases[] = {
        {"ledger unreadable",
         b.root + "/door/FENWOLD.DAT",
         0600,
         {"ledger", b.root},
         FENWOLD_ADMIN_TOOL},
        {"user list read-only", b.root + "/host/users.txt", 0644, {"adduser", b.root, "Cy Dee"}},
        {"node file unreadable", b.root + "/ctrl/NODE.DAB", 0600, {"node", b.root}},
        {"node file unreadable for run",
         b.root + "/ctrl/NODE.DAB",
         0600,
         {"run", b.root, "--door", b.fake_door, "--node", "1", "--user", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(c.file.c_str(), c.mode), 0);
        auto start = std::chrono::steady_clock::now();
        ToolRun r = host_tool_unprivileged(c.args, c.program);
        auto took = std::chrono::steady_clock::now() - start;
        chmod(c.file.c_str(), 0644);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_TRUE(has(r.err, "cannot open " + c.file + ": Permission denied")) << r.err;
        EXPECT_FALSE(has(r.err, "held by another program")) << r.err;
        EXPECT_FALSE(has(r.err, "waiting for")) << r.err;
        EXPECT_LT(took, std::chrono::seconds(2)) << "no wait for a lock that is not there";
    }
    EXPECT_FALSE(file_present(b.log)) << "the door was not started";

    // A name another user has is the caller's mistake: a usage error, as --help says.
    ToolRun r = host_tool({"adduser", b.root, "bob jones"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "user #2 is already called Bob Jones")) << r.err;
    r = host_tool({"--help"});
    EXPECT_TRUE(has(r.out, "a usage error (an unknown option, a bad value, no such user, a\nname "
                           "another user has)"))
        << r.out;

    // A file held by a door is still what the stand-in waits for, and says so.
    int held = plat_open((b.root + "/door/FENWOLD.DAT").c_str(), O_RDWR, PLAT_DENY_ALL, nullptr);
    ASSERT_GE(held, 0);
    r = admin_tool({"ledger", b.root});
    ::close(held);
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, b.root + "/door/FENWOLD.DAT stays held by another program (a door?)"))
        << r.err;
}
