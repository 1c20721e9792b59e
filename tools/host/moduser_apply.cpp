// The end of a call: the door's credit change added to the user once, the node given back, the
// run's record removed; by the run itself, or by a later run or `node N free` when the run
// ended (was killed, lost the board's mount) before it could.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>

#include "host.h"
#include "platform.h"

using namespace dkit;

namespace {

// MODUSER.DAT holds one "%ld" and nothing else (a text-mode line end or Ctrl-Z is tolerated).
bool parse_moduser(const std::string& text, int64_t* delta) {
    std::string t = text;
    while (!t.empty() &&
           (t.back() == '\r' || t.back() == '\n' || t.back() == ' ' || t.back() == '\x1a'))
        t.pop_back();
    if (t.empty() || t.size() > 20) return false;
    size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size()) return false;
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return false;
    errno = 0;
    long long v = strtoll(t.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *delta = v;
    return true;
}

// What the sysop is told when a step fails: what stays, and what will finish it.
std::string way_out(const Board& board, int node) {
    return "node " + std::to_string(node) + " stays in use; the next run of node " +
           std::to_string(node) + ", or `fenwold-host node " + board.root + " " +
           std::to_string(node) + " free`, finishes this";
}

// Adds the door's change to the user, exactly once. The change belongs to the run that started
// the door: its token (in host/nodeN.run) names it, and no other run of the node can start while
// that record exists. The order of writes:
//   1. MODUSER.DAT is read; it stays where the door put it.
//   2. users.txt is changed (whole, through its copy: see board.cpp) to a text in which the
//      user's credits hold the change and the line "#applied N TOKEN" says that node N's
//      change of this run is in them (this line replaces the node's earlier one: that run's
//      record, and every MODUSER.DAT of it, were gone before this run could begin).
//   3. MODUSER.DAT is removed.
//   4. (finish_run) the node is given back, then host/nodeN.run is removed.
// A stop or a lost mount before the change of 2 is whole leaves MODUSER.DAT and no line for the
// token: whoever finishes the run adds it. After it, the line is there: whoever finishes the run
// only removes the file. A write that reported a failure may still have taken on the server;
// the line tells which, at the next look. So the change is added once, or left with words.
bool apply_change(const Board& board, const RunRecord& run, bool recovering) {
    const int node = run.node;
    std::string path = board.node_dir(node) + "MODUSER.DAT";
    int there = plat_name_exists(path.c_str());
    if (there < 0) {
        fail("node %d: cannot tell whether the door left a MODUSER.DAT in %s (%s); %s", node,
             board.node_dir(node).c_str(), strerror(errno), way_out(board, node).c_str());
        return false;
    }
    if (there == 0) {
        if (recovering) note("fenwold-host: node %d: its door left no MODUSER.DAT", node);
        return true;
    }
    std::string text;
    {
        int fd = open_shared(path, O_RDONLY, false);
        if (fd < 0) {
            fail("node %d: %s could not be read; %s", node, path.c_str(),
                 way_out(board, node).c_str());
            return false;
        }
        PlatFile file(fd);
        if (!read_whole(fd, &text)) {
            fail("node %d: cannot read %s: %s; %s", node, path.c_str(), strerror(errno),
                 way_out(board, node).c_str());
            return false;
        }
    }
    int64_t delta = 0;
    if (!parse_moduser(text, &delta)) {
        fail("node %d: %s does not hold a number; it is left in place and %s", node, path.c_str(),
             way_out(board, node).c_str());
        return false;
    }
    int64_t before = 0, after = 0;
    std::string name;
    bool already = false, refused = false;
    bool stored =
        users_update_with(board, [&](std::vector<HostUser>& users, AppliedChanges& applied) {
            for (const auto& [n, token] : applied)
                if (n == node && token == run.token) {
                    already = true;
                    return false; // nothing to write
                }
            for (HostUser& u : users) {
                if (u.number != run.user) continue;
                before = u.credits;
                after = before + delta;
                if (after > MAX_CREDITS || after < INT32_MIN) {
                    refused = true;
                    fail("node %d: %s: %lld credits for %s would be out of range; it is left in "
                         "place and %s",
                         node, path.c_str(), static_cast<long long>(after), u.name.c_str(),
                         way_out(board, node).c_str());
                    return false;
                }
                u.credits = after;
                name = u.name;
                std::erase_if(applied, [&](const auto& a) { return a.first == node; });
                applied.push_back({node, run.token});
                return true;
            }
            refused = true;
            fail("node %d: user #%d is gone; %s (%lld) is left in place and %s", node, run.user,
                 path.c_str(), static_cast<long long>(delta), way_out(board, node).c_str());
            return false;
        });
    if (!stored && !already) {
        if (!refused)
            fail("node %d: storing the change %+lld (MODUSER.DAT) for user #%d in %s failed; "
                 "MODUSER.DAT is left in place, and %s",
                 node, static_cast<long long>(delta), run.user, board.users_file().c_str(),
                 way_out(board, node).c_str());
        return false;
    }
    if (already)
        note("fenwold-host: node %d: MODUSER.DAT (%lld) was added to user #%d's credits "
             "already; only the file is removed now",
             node, static_cast<long long>(delta), run.user);
    else
        note("fenwold-host: %s's credits %lld -> %lld (MODUSER.DAT %lld)", name.c_str(),
             static_cast<long long>(before), static_cast<long long>(after),
             static_cast<long long>(delta));
    if (plat_remove(path.c_str()) != 0 && plat_name_exists(path.c_str()) != 0) {
        fail("node %d: cannot delete %s: %s (its change is in the credits already, and is not "
             "added again); %s",
             node, path.c_str(), strerror(errno), way_out(board, node).c_str());
        return false;
    }
    return true;
}

bool shows_the_call(const HostNodeRecord& rec, const RunRecord& run) {
    return (rec.status == NODE_IN_USE || rec.status == NODE_QUIET) && rec.node_user == run.user &&
           rec.action == ACTION_EXTERNAL_PROGRAM && rec.detail == 1;
}

// The call is over: the node waits for the next one, or the user is back at the board's menu.
// The user number stays, as hosts leave it.
bool release_node(const Board& board, const RunRecord& run, bool recovering) {
    bool changed_since = false;
    bool ok = node_update(board, run.node, [&](HostNodeRecord& rec) {
        if (recovering && !shows_the_call(rec, run)) {
            changed_since = true;
            return false;
        }
        rec.status = static_cast<uint8_t>(run.before_status >= 0 ? run.before_status
                                                                 : int{NODE_WAITING_FOR_CALL});
        rec.action = static_cast<uint8_t>(run.before_action >= 0 ? run.before_action
                                                                 : int{ACTION_AT_MAIN_MENU});
        rec.detail = run.before_detail >= 0 ? static_cast<uint16_t>(run.before_detail) : 0;
        return true;
    });
    if (changed_since) {
        note("fenwold-host: node %d's record no longer shows that call; it is left as it is",
             run.node);
        return true;
    }
    if (!ok)
        fail("node %d: the node could not be given back; %s", run.node,
             way_out(board, run.node).c_str());
    return ok;
}

} // namespace

bool finish_run(const Board& board, const RunRecord& run, bool recovering) {
    // Under the node's run lock, and only while the record is still this run's: two programs
    // that both found the run ended finish it once, and never a later run's call.
    PlatFile lock(run_lock(board, run.node));
    if (!lock.is_open()) {
        fail("%s", way_out(board, run.node).c_str());
        return false;
    }
    RunRecord now;
    bool exists = false;
    if (!run_read(board, run.node, &now, &exists)) return false;
    if (!exists || now.token != run.token) {
        note("fenwold-host: node %d: that call was finished by another program meanwhile",
             run.node);
        return true;
    }
    if (!apply_change(board, run, recovering) || !release_node(board, run, recovering))
        return false;
    if (!run_remove(board, run.node)) {
        fail("node %d: the call is over, but its record could not be removed; %s", run.node,
             way_out(board, run.node).c_str());
        return false;
    }
    if (recovering) note("fenwold-host: node %d is free again", run.node);
    return true;
}

bool finish_ended_runs(const Board& board) {
    bool all = true;
    for (int node = 1; node <= board.config.nodes; ++node) {
        RunRecord run;
        bool exists = false;
        if (!run_read(board, node, &run, &exists)) {
            all = false;
            continue;
        }
        if (!exists || run_life(run) != RunLife::ENDED) continue;
        note("fenwold-host: node %d was left in use by %s, which has ended without giving it "
             "back; finishing that call",
             node, run_text(run).c_str());
        if (!finish_run(board, run, true)) all = false;
    }
    return all;
}
