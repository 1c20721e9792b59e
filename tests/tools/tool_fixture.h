// The host stand-in under test: running its subcommands, a board made with it, a door stand-in
// that records what the host handed it, and the kit's view of a node's drop file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "app.h"
#include "platform.h"
#include "pty.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace tool_test {

using ToolRun = PipedRun;

inline ToolRun tool_run(const char* program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
    PtyOptions o;
    o.program = program;
    o.args = args;
    o.env = env;
    o.use_pty = false;
    return run_to_end(o);
}

inline ToolRun host_tool(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
    return tool_run(FENWOLD_HOST_TOOL, args, env);
}

// Fenwold's own sysop tool: ledger, settle, log.
inline ToolRun admin_tool(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    return tool_run(FENWOLD_ADMIN_TOOL, args, env);
}

// A door stand-in that records what the host handed it and leaves a credit change.
inline const char FAKE_DOOR[] = R"sh(#!/bin/sh
{ echo "cwd=$(pwd)"; echo "node=$SBBSNODE"; echo "mem=${FENWOLD_HOST_MEMORY-}"; echo "args=$*"; } > "$FAKE_LOG"
cp ../ctrl/NODE.DAB "$FAKE_LOG.nodes"
[ -n "$FAKE_MODUSER" ] && printf '%s' "$FAKE_MODUSER" > "$SBBSNODE/MODUSER.DAT"
[ -n "$FAKE_SLEEP" ] && sleep "$FAKE_SLEEP"
exit ${FAKE_EXIT:-0}
)sh";

struct HostBoard {
    TempDir dir;
    std::string root = dir.path + "/bbs";
    std::string fake_door = dir.path + "/fake-door";
    std::string log = dir.path + "/door.log";

    HostBoard(int nodes = 2) {
        ToolRun r = host_tool({"create", root, "--nodes", std::to_string(nodes), "--name",
                               "Fen Test Board", "--sysop", "Ada Sysop"});
        EXPECT_EQ(r.code, 0) << r.err;
        write_file(fake_door, FAKE_DOOR);
        chmod(fake_door.c_str(), 0755);
    }
    void add(const std::string& name, long credits, int access) {
        ToolRun r = host_tool({"adduser", root, name, "--credits", std::to_string(credits),
                               "--access", std::to_string(access)});
        EXPECT_EQ(r.code, 0) << r.err;
    }
    ToolRun run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        std::vector<std::string> all = {"run", root, "--door", fake_door};
        all.insert(all.end(), args.begin(), args.end());
        env.push_back("FAKE_LOG=" + log);
        return host_tool(all, env);
    }
    std::string node_dir(int n) const { return root + "/node" + std::to_string(n) + "/"; }
    NodeRecord node(int n, const std::string& file = "") const {
        std::string all = read_file(file.empty() ? root + "/ctrl/NODE.DAB" : file);
        NodeRecord rec{};
        size_t at = static_cast<size_t>(n - 1) * NODE_RECORD_SIZE;
        if (all.size() >= at + NODE_RECORD_SIZE)
            node_record_decode(reinterpret_cast<const uint8_t*>(all.data() + at), &rec);
        return rec;
    }
    void set_node(int n, const NodeRecord& rec) const {
        std::string all = read_file(root + "/ctrl/NODE.DAB");
        size_t at = static_cast<size_t>(n - 1) * NODE_RECORD_SIZE;
        node_record_encode(rec, reinterpret_cast<uint8_t*>(all.data() + at));
        write_file(root + "/ctrl/NODE.DAB", all);
    }
    // Credits as `users` lists them.
    long credits(int number) {
        ToolRun r = host_tool({"users", root});
        for (size_t at = 0; at < r.out.size();) {
            size_t end = r.out.find('\n', at);
            int num;
            long c;
            if (sscanf(r.out.c_str() + at, "%d %ld", &num, &c) == 2 && num == number) return c;
            at = end == std::string::npos ? r.out.size() : end + 1;
        }
        ADD_FAILURE() << "no user " << number << " in\n" << r.out;
        return -1;
    }
};

// One record of the door's ledger, as FENWOLD.DAT holds it.
inline std::string ledger_record(int16_t unum, const char* name, int32_t credits) {
    BankRecord rec{};
    rec.unum = unum;
    snprintf(rec.uname, sizeof rec.uname, "%s", name);
    rec.credits = credits;
    uint8_t bytes[BANK_RECORD_SIZE];
    bank_record_encode(rec, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Loads the node's drop file exactly as the door's start-up does.
inline void load_as_door(const std::string& node_dir) {
    // The list of names lives to the end of a door's run; a test loads more than once.
    if (door.external_names) {
        for (uint16_t i = 0; i < door.external_count; ++i)
            free(door.external_names[i]);
        free(door.external_names);
    }
    std::memset(&door, 0, sizeof door);
    std::snprintf(door.node_path, sizeof door.node_path, "%s\\", node_dir.c_str());
    (void)load_drop_file();
}

} // namespace tool_test
