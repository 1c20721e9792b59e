// Fifty doors at once on one disk: fifty nodes, each caller collecting their own parked credits
// in the same round, so that every door but one finds the ledger held when it asks. Each round
// starts all fifty at once and waits for the last; the ledger and the change files are put back
// between rounds, untimed. The same rounds of the floor (fenwold-crowd-floor: the same locks and
// flushes, a held ledger waited for with a blocking flock) give the figures to beat.
//
// FENWOLD_BENCH_DOOR names another door program for these rows (an older build, to compare).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "app.h"
#include "bench.h"
#include "support.h"

namespace {

constexpr int DOORS = 50;
constexpr int ROUNDS = 7;
constexpr int32_t CREDITS = 100;

std::string user_name(int n) {
    return "Crowd Caller " + std::to_string(n);
}

struct CrowdBoard {
    FixtureBoard board{DOORS};
    std::string ledger;

    CrowdBoard() {
        std::vector<FixtureUser> users;
        for (int n = 1; n <= DOORS; n++)
            users.push_back({user_name(n)});
        board.set_users(users);
        for (int n = 1; n <= DOORS; n++) {
            FixtureCaller caller;
            caller.user_name = user_name(n);
            caller.user_number = n;
            caller.node_number = n;
            board.write_drop_file(caller);
        }
        uint8_t rec[BANK_RECORD_SIZE];
        for (int n = 1; n <= DOORS; n++) {
            BankRecord r{};
            r.unum = (int16_t)n;
            snprintf(r.uname, sizeof r.uname, "%s", user_name(n).c_str());
            r.credits = CREDITS;
            bank_record_encode(r, rec);
            ledger.append(reinterpret_cast<const char*>(rec), sizeof rec);
        }
    }

    RunPlan plan(const std::string& program, int node) const {
        RunPlan s;
        s.program = program;
        s.args = {std::to_string(node), "60", "WITHDRAW"};
        s.extra_env = {"SBBSNODE=" + board.node_dir(node)};
        s.cwd = board.door_dir();
        s.keys = " ";
        s.host_removes = board.node_dir(node) + "MODUSER.DAT";
        return s;
    }
};

struct CrowdResult {
    bool ran = false;
    int moves = 0, refused = 0, collisions = 0;
    double seconds = 0;
    std::vector<double> run_ms;
};

// How often the log says a door waited long (the collision words) or gave up.
int log_lines_with(const std::string& log, const char* words) {
    int n = 0;
    for (size_t at = log.find(words); at != std::string::npos; at = log.find(words, at + 1))
        n++;
    return n;
}

// One round of program on its own board: all fifty started at once, the last one reaped. false
// when a run could not be started or did not end by itself.
bool run_round(const CrowdBoard& crowd, const std::string& program, bool timed, CrowdResult* res) {
    write_file(crowd.board.ledger(), crowd.ledger);
    std::vector<RunPlan> plans;
    for (int n = 1; n <= DOORS; n++) {
        plans.push_back(crowd.plan(program, n));
        unlink(plans.back().host_removes.c_str());
    }
    std::vector<int> pids(DOORS, -1);
    std::vector<double> started(DOORS);
    double t0 = monotonic_ms();
    for (int i = 0; i < DOORS; i++) {
        started[i] = monotonic_ms();
        if (!spawn_run(plans[i], &pids[i])) return false;
    }
    std::vector<RunResult> ends(DOORS);
    for (int i = 0; i < DOORS; i++)
        ends[i] = reap_run(pids[i], started[i]);
    double wall = monotonic_ms() - t0;
    for (int i = 0; i < DOORS; i++)
        if (!ends[i].started || !WIFEXITED(ends[i].status)) return false;
    if (!timed) return true;
    res->seconds += wall / 1e3;
    for (int i = 0; i < DOORS; i++) {
        // A move made leaves the caller's credits for the host; a refused one leaves none.
        if (read_file(plans[i].host_removes) == std::to_string(CREDITS))
            res->moves++;
        else
            res->refused++;
        res->run_ms.push_back(ends[i].wall_ms);
    }
    return true;
}

// The floor's rounds and the door's take turns, so that a change in the machine's load (the
// disk's flushes above all) falls on both alike.
void run_crowds(const std::string& floor, const std::string& door, CrowdResult* floor_res,
                CrowdResult* door_res) {
    CrowdBoard floor_board, door_board;
    for (int round = 0; round < ROUNDS + 1; round++) {
        bool timed = round > 0; // the first round warms up
        if (!run_round(floor_board, floor, timed, floor_res) ||
            !run_round(door_board, door, timed, door_res))
            return;
        if (!timed) unlink((door_board.board.door_dir() + "/FENWOLD.LOG").c_str());
    }
    std::string log = read_file(door_board.board.door_dir() + "/FENWOLD.LOG");
    door_res->collisions = log_lines_with(log, "was held by another program: opened after");
    floor_res->ran = door_res->ran = true;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t at = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

} // namespace

void measure_crowd() {
    const char* other = getenv("FENWOLD_BENCH_DOOR");
    std::string door = other && *other ? other : FENWOLD_DOOR;
    std::string which = other && *other ? " (FENWOLD_BENCH_DOOR)" : "";
    CrowdResult floor, doors;
    run_crowds(FENWOLD_CROWD_FLOOR, door, &floor, &doors);
    bool have =
        floor.ran && doors.ran && floor.seconds > 0 && doors.seconds > 0 && floor.refused == 0;
    double floor_rate = have ? floor.moves / floor.seconds : 0;
    double door_rate = have ? doors.moves / doors.seconds : 0;
    double floor_p99 = percentile(floor.run_ms, 0.99), door_p99 = percentile(doors.run_ms, 0.99);
    std::string prefix = format_text("%d doors at once%s: ", DOORS, which.c_str());
    add_figure({prefix + "moves refused",
                have ? format_text("%d of %d (collision words in %d)", doors.refused,
                                   doors.moves + doors.refused, doors.collisions)
                     : "runs failed",
                "0", have && doors.refused == 0});
    add_figure({prefix + "moves a second",
                have ? format_text("%.0f (floor %.0f): %.2fx", door_rate, floor_rate,
                                   door_rate / floor_rate)
                     : "runs failed",
                ">= 0.5x the floor", have && door_rate >= 0.5 * floor_rate});
    add_figure({prefix + "p99 of a run",
                have ? format_text("%.1f ms (floor %.1f ms): %.1fx", door_p99, floor_p99,
                                   door_p99 / floor_p99)
                     : "runs failed",
                "<= 10x the floor", have && door_p99 <= 10 * floor_p99});
}
