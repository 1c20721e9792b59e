// How often a door waiting at the menu wakes: context switches over 5 s, with the host's online
// indicator not watched (nothing can change before the idle warning) and watched (a short tick).
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench.h"
#include "pty.h"
#include "support.h"

namespace {

// Counts how often the kernel switches an idle door in and out, by reading its /proc status before
// and after the wait and taking the difference. The two kinds of switch are summed, and a missing
// field gives -1. measure starts the door on a terminal, waits for its menu and records one figure
// per online mode.
long context_switches(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    long total = 0;
    // The leading newline ties the match to a line start, as "voluntary_ctxt_switches:" is also
    // the tail of the nonvoluntary name.
    for (const char* field : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
        size_t at = status.find(field);
        if (at == std::string::npos) return -1;
        total += std::strtol(status.c_str() + at + std::strlen(field), nullptr, 10);
    }
    return total;
}

void measure(int online_mode, long goal) {
    FixtureBoard board;
    FixtureCaller caller;
    caller.term = 'N';
    caller.online_mode = online_mode;
    board.write_drop_file(caller);
    Figure f{format_text("Wake-ups of a door at the menu for 5 s, line %s",
                         online_mode ? "watched" : "not watched"),
             "", format_text("<= %ld context switches", goal)};
    PtyProcess proc;
    if (!proc.start(door_options(board, 1)) ||
        !proc.wait_for("(W)ithdraw, (D)eposit, or (Q)uit? ", 10000)) {
        f.measured = "the menu prompt never came";
        add_figure(f);
        return;
    }
    // Lets the menu's output die down first, so that drawing it is not counted as waking.
    proc.settle(200, 2000);
    long before = context_switches(proc.pid);
    usleep(5000 * 1000);
    long after = context_switches(proc.pid);
    f.measured = before < 0 || after < 0 ? std::string("cannot read /proc")
                                         : format_text("%ld context switches", after - before);
    // Two failed readings would differ by 0 and meet the goal, so each is checked by itself.
    f.pass = before >= 0 && after >= 0 && after - before <= goal;
    add_figure(f);
    proc.send("Q");
    proc.wait_exit(5000);
}

} // namespace

void measure_idle_wakeups() {
    measure(0, 1);
    // 25 switches in 5 s allows five a second.
    measure(1, 25);
}
