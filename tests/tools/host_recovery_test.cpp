// The stand-in's end of a call when its machine loses the board: a mount that goes away shows as
// a process stopped between two writes, or a write refused with ENOTCONN. strace runs the
// stand-in (not its door) and kills it, or fails the call, at the chosen system call on the
// chosen file. Whatever happened, the door's change is added exactly once by the next run of the
// node (or `node N free`), nothing is left in use without words, and the words say what was not
// done.
#include <climits>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "tool_fixture.h"

using namespace tool_test;

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string real(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? buf : path;
}

// The fixture's board with Alice Smith (1000 credits) and Bob Jones, the fake door leaving
// MODUSER.DAT -250 for Alice on node 1.
struct Board : HostBoard {
    std::string at = real(root);
    Board() {
        add("Alice Smith", 1000, 50);
        add("Bob Jones", 300, 20);
    }
    std::string run_file(int n) const { return at + "/host/node" + std::to_string(n) + ".run"; }
    std::string moduser(int n) const { return at + "/node" + std::to_string(n) + "/MODUSER.DAT"; }
    // run on node 1 for Alice under strace: inject applies to the calls on path.
    ToolRun faulty_run(const std::string& path, const std::string& inject) {
        PtyOptions o;
        o.program = "/usr/bin/strace";
        o.args = {"-qq",    "-o", "/dev/null",        "-P",
                  path,     "-e", "inject=" + inject, FENWOLD_HOST_TOOL,
                  "run",    at,   "--door",           fake_door,
                  "--node", "1",  "--user",           "1"};
        // The leak checker cannot work under ptrace.
        o.env = {"FAKE_LOG=" + log, "FAKE_MODUSER=-250", "ASAN_OPTIONS=detect_leaks=0"};
        o.use_pty = false;
        return run_to_end(o);
    }
};

} // namespace

// Each step of the end of a call, stopped (SIGKILL) or refused (ENOTCONN), then the next run of
// the node: Alice's -250 is in her credits once, MODUSER.DAT and the run's record are gone, the
// node waits for a call, and the words of both runs say what happened.
TEST(HostRecovery, AStopOrALostMountAtEachStepIsFinishedOnceByTheNextRun) {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    struct Case {
        const char* what;
        std::string file; // under the board
        std::string inject;
        long credits_after_fault;
        bool moduser_after_fault;
        std::string said;      // by the run that failed ("" for a killed one)
        std::string recovered; // by the next run
    };
    const Case cases[] = {
        {"killed before its change to users.txt is whole", "/host/users.txt.new",
         "write:signal=SIGKILL", 1000, true, "",
         "Alice Smith's credits 1000 -> 750 (MODUSER.DAT -250)"},
        {"killed while users.txt is rewritten from the copy", "/host/users.txt",
         "ftruncate:signal=SIGKILL", 750, true, "",
         "MODUSER.DAT (-250) was added to user #1's credits already; only the file is removed now"},
        {"killed before MODUSER.DAT is removed", "/node1/MODUSER.DAT", "unlink:signal=SIGKILL", 750,
         true, "",
         "MODUSER.DAT (-250) was added to user #1's credits already; only the file is "
         "removed now"},
        {"killed before the node is given back", "/ctrl/NODE.DAB", "pwrite64:signal=SIGKILL:when=2",
         750, false, "", "its door left no MODUSER.DAT"},
        {"killed before its record is removed", "/host/node1.run", "unlink:signal=SIGKILL", 750,
         false, "", "node 1's record no longer shows that call; it is left as it is"},
        {"users.txt cannot be opened", "/host/users.txt", "openat:error=ENOTCONN:when=2", 1000,
         true, "node 1: storing the change -250 (MODUSER.DAT) for user #1 in ",
         "Alice Smith's credits 1000 -> 750 (MODUSER.DAT -250)"},
        {"the copy cannot be written", "/host/users.txt.new", "write:error=ENOTCONN", 1000, true,
         "users.txt.new: Transport endpoint is not connected",
         "Alice Smith's credits 1000 -> 750 (MODUSER.DAT -250)"},
        {"users.txt cannot be rewritten", "/host/users.txt", "write:error=ENOTCONN", 750, true,
         "write failed: Transport endpoint is not connected",
         "MODUSER.DAT (-250) was added to user #1's credits already; only the file is removed now"},
        {"MODUSER.DAT cannot be removed", "/node1/MODUSER.DAT", "unlink:error=ENOTCONN", 750, true,
         "(its change is in the credits already, and is not added again)",
         "was added to user #1's credits already; only the file is removed now"},
        {"the node cannot be given back", "/ctrl/NODE.DAB", "pwrite64:error=ENOTCONN:when=2", 750,
         false, "node 1: the node could not be given back; node 1 stays in use",
         "its door left no MODUSER.DAT"},
        {"its record cannot be removed", "/host/node1.run", "unlink:error=ENOTCONN", 750, false,
         "the call is over, but its record could not be removed",
         "node 1's record no longer shows that call; it is left as it is"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board b;
        ToolRun r = b.faulty_run(b.at + c.file, c.inject);
        EXPECT_EQ(b.credits(1), c.credits_after_fault) << r.err;
        EXPECT_EQ(file_present(b.moduser(1)), c.moduser_after_fault);
        EXPECT_TRUE(file_present(b.run_file(1))) << "the call is not over yet";
        if (!c.said.empty()) {
            EXPECT_EQ(r.code, 3) << r.err;
            EXPECT_TRUE(has(r.err, c.said)) << r.err;
            EXPECT_TRUE(has(r.err, "finishes this")) << r.err;
        }
        // Alice again on node 1, her door leaving no change this time: the old call first.
        r = b.run({"--node", "1", "--user", "1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "node 1 was left in use by fenwold-host run pid ")) << r.err;
        EXPECT_TRUE(has(r.err, "which has ended without giving it back; finishing that call"))
            << r.err;
        EXPECT_TRUE(has(r.err, c.recovered)) << r.err;
        EXPECT_TRUE(has(r.err, "node 1 is free again")) << r.err;
        EXPECT_EQ(b.credits(1), 750) << r.err;
        EXPECT_TRUE(has(read_file(b.log), "args=1 3600")) << "this call's door ran";
        EXPECT_FALSE(file_present(b.moduser(1)));
        EXPECT_FALSE(file_present(b.run_file(1)));
        EXPECT_EQ(b.node(1).status, STATUS_WAITING_FOR_CALL);
        // And nothing is left for a third run.
        r = b.run({"--node", "1", "--user", "1"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(has(r.err, "left in use")) << r.err;
        EXPECT_EQ(b.credits(1), 750);
    }
}

// Which run holds a node, and the ways out: a run (or only its door) still running here is
// never touched; a run of another machine is finished only on the sysop's word (`free`); a
// node in use with no run of the stand-in is freed by the same word.
TEST(HostRecovery, ANodeInUseIsFreedOnlyWhenItsRunHasEndedOrOnTheSysopsWord) {
    Board b;
    // A run still going: its door sleeps with its change already made.
    PtyOptions o;
    o.program = FENWOLD_HOST_TOOL;
    o.args = {"run", b.at, "--door", b.fake_door, "--node", "1", "--user", "1"};
    o.env = {"FAKE_LOG=" + b.log, "FAKE_MODUSER=-250", "FAKE_SLEEP=3"};
    o.use_pty = false;
    PtyProcess first;
    ASSERT_TRUE(first.start(o));
    first.close_input();
    for (int i = 0; i < 100 && !file_present(b.moduser(1)); ++i)
        usleep(20000);
    ASSERT_TRUE(file_present(b.moduser(1)));
    ToolRun r = b.run({"--node", "1", "--user", "2"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "node 1 is in use: fenwold-host run pid " + std::to_string(first.pid) +
                               " (its door pid "))
        << r.err;
    EXPECT_TRUE(has(r.err, "is still running")) << r.err;
    r = host_tool({"node", b.at, "1", "free"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "is still running; end that call first")) << r.err;

    // The stand-in killed, its door still running: still in use.
    kill(first.pid, SIGKILL);
    first.wait_exit(5000);
    r = b.run({"--node", "1", "--user", "2"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "is still running")) << r.err;
    EXPECT_EQ(b.credits(1), 1000);
    // The door ends: the next run of any node finishes the call, the change added once.
    for (int i = 0; i < 250; ++i) {
        r = b.run({"--node", "2", "--user", "2"});
        if (has(r.err, "node 1 is free again")) break;
        usleep(20000);
    }
    EXPECT_TRUE(has(r.err, "Alice Smith's credits 1000 -> 750 (MODUSER.DAT -250)")) << r.err;
    EXPECT_EQ(b.credits(1), 750);
    EXPECT_EQ(b.node(1).status, STATUS_WAITING_FOR_CALL);

    // A run recorded by another machine, which has ended without giving node 1 back.
    r = b.faulty_run(b.at + "/ctrl/NODE.DAB", "pwrite64:signal=SIGKILL:when=2");
    std::string record = read_file(b.run_file(1));
    size_t machine = record.find("machine=");
    ASSERT_NE(machine, std::string::npos);
    record.insert(machine + 8, "elsewhere-");
    write_file(b.run_file(1), record);
    r = b.run({"--node", "1", "--user", "1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "which cannot be checked from this machine; if that run has ended "
                           "(its machine stopped or lost the board's mount), free the node with "
                           "`fenwold-host node " +
                               b.at + " 1 free`"))
        << r.err;
    EXPECT_EQ(b.credits(1), 500) << "its change was applied before the stop";
    r = host_tool({"node", b.at, "1", "free"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "on machine elsewhere-")) << r.err;
    EXPECT_TRUE(has(r.err, "finishing its call on your word")) << r.err;
    EXPECT_TRUE(has(r.out, "waiting_for_call")) << r.out;
    EXPECT_EQ(b.credits(1), 500);
    EXPECT_FALSE(file_present(b.run_file(1)));

    // In use with no run of the stand-in (the sysop set it, or another host did).
    ASSERT_EQ(host_tool({"node", b.at, "2", "--status", "in_use", "--user", "2"}).code, 0);
    r = b.run({"--node", "2", "--user", "1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(has(r.err, "node 2 is in use (user #2, set by the sysop or another host); if "
                           "nobody is on it, free it with `fenwold-host node " +
                               b.at + " 2 free`"))
        << r.err;
    r = host_tool({"node", b.at, "2", "free"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "node 2 was in use by user #2 with no run of this tool on it; it "
                           "waits for a call now"))
        << r.err;
    EXPECT_EQ(b.node(2).status, STATUS_WAITING_FOR_CALL);
    EXPECT_EQ(host_tool({"node", b.at, "2", "free"}).out,
              "Node 2 is not in use; nothing to free.\n");
}
