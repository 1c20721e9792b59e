// The Ctrl-U list of 20 nodes: the calls it makes on the user directory and the node file.
#include <unistd.h>

#include "bench.h"
#include "call_trace.h"
#include "support.h"

// Runs the door on a pty under strace, presses Ctrl-U once at the menu, and counts the calls the
// trace shows after that key. Every early exit still adds the figure.
void measure_list_calls() {
    constexpr int NODES = 20;
    Figure f{"Ctrl-U list of 20 nodes: calls on NAME.DAT and NODE.DAB (strace)", "",
             "2 reads, NAME.DAT opened once"};
    if (access("/usr/bin/strace", X_OK) != 0) {
        f.measured = "strace is not installed";
        add_figure(f);
        return;
    }
    FixtureBoard board(NODES);
    busy_nodes(board, NODES);
    FixtureCaller caller;
    caller.user_name = "Busy Caller 01";
    caller.screen_rows = 60; // no paging pause inside the list
    board.write_drop_file(caller);

    TempDir dir;
    std::string trace = dir / "list.trace";
    PtyOptions o = traced_door_options(board, 1, trace);
    o.rows = 60;
    PtyProcess proc;
    if (!proc.start(o) || !proc.wait_for("uit? ", 10000)) {
        f.measured = "the menu prompt never came";
        add_figure(f);
        return;
    }
    proc.settle(200, 2000);
    // Marked after the first prompt has settled, so the wait below can match only the prompt
    // written after the list.
    size_t from = proc.mark();
    proc.send("\x15");
    bool listed = proc.wait_for("uit? ", 10000, from);
    proc.settle(200, 2000);
    proc.send("Q");
    proc.wait_exit(10000);
    // strace prints the control byte in octal: Ctrl-U is 0x15, decimal 21, octal 25.
    FileCalls c = calls_after_key(read_file(trace), "\\25", {"NAME.DAT", "NODE.DAB"});
    f.measured =
        format_text("%ld calls, %ld reads, %ld opens (floor: 2 reads)", c.calls, c.reads, c.opens);
    // An empty trace has no reads or opens and would meet both limits, hence the test for calls.
    f.pass = listed && c.calls > 0 && c.reads <= 2 && c.opens <= 1;
    add_figure(f);
}
