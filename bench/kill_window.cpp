// SIGKILL cannot be caught. A transfer writes the recipient's credits into the ledger and then
// the caller's change into MODUSER.DAT; a SIGKILL between the two leaves credits in the bank that
// nobody paid. Here transfers are killed at random moments and each run's files are classified.
#include <csignal>
#include <cstdio>
#include <random>
#include <sys/wait.h>
#include <time.h>

#include "app.h"
#include "bench.h"
#include "support.h"

namespace {

// Credits parked for unum in the ledger (whole records only).
long ledger_credits(const std::string& path, int16_t unum) {
    std::string bytes = read_file(path);
    long sum = 0;
    for (size_t at = 0; at + BANK_RECORD_SIZE <= bytes.size(); at += BANK_RECORD_SIZE) {
        BankRecord r;
        bank_record_decode(reinterpret_cast<const uint8_t*>(bytes.data() + at), &r);
        if (r.unum == unum) sum += r.credits;
    }
    return sum;
}

void sleep_us(long us) {
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

} // namespace

void measure_kill_window() {
    constexpr int TRIALS = 2000;
    constexpr int16_t RECIPIENT = 2; // Bob Jones on the fixture board
    FixtureBoard board;
    FixtureCaller caller; // Alice Smith, user 1, 1000 credits, node 1
    board.write_drop_file(caller);
    std::string moduser = board.node_dir(1) + "MODUSER.DAT";
    RunSpec spec;
    spec.program = FENWOLD_DOOR;
    spec.extra_env = {"SBBSNODE=" + board.node_dir(1)};
    spec.cwd = board.door_dir();
    spec.keys = "DBob Jones\r1\r\r ";

    // How long an undisturbed transfer takes, to spread the kills over it.
    std::vector<double> whole;
    for (int i = 0; i < 20; i++) whole.push_back(run_once(spec).wall_ms);
    double run_ms = median(whole);

    std::mt19937 rng(20261223);
    std::uniform_real_distribution<double> when(0, run_ms * 1.1);
    int nothing = 0, complete = 0, created = 0, lost = 0, other = 0;
    for (int i = 0; i < TRIALS; i++) {
        std::remove(moduser.c_str());
        if (i % 200 == 0) write_file(board.user_mailbox(RECIPIENT), "");
        long before = ledger_credits(board.ledger(), RECIPIENT);
        double t0 = monotonic_ms();
        int pid;
        if (!spawn_run(spec, &pid)) break;
        sleep_us((long)(when(rng) * 1e3));
        kill(pid, SIGKILL);
        reap_run(pid, t0);
        long gained = ledger_credits(board.ledger(), RECIPIENT) - before;
        std::string change = read_file(moduser);
        bool paid = change == "-1";
        bool unpaid = change.empty() || change == "0";
        if (gained == 0 && unpaid) nothing++;
        else if (gained == 1 && paid) complete++;
        else if (gained == 1 && unpaid) created++;
        else if (gained == 0 && paid) lost++;
        else other++;
    }
    int trials = nothing + complete + created + lost + other;
    double window_us = trials ? (double)created / trials * run_ms * 1.1 * 1e3 : 0;
    add_figure({"SIGKILL at random moments in a transfer: ledger ahead of MODUSER",
                format_text("%d of %d runs (%d whole, %d untouched)", created, trials, complete,
                            nothing),
                "reported", true, false});
    add_figure({"  estimated window between ledger and MODUSER.DAT writes",
                format_text("%.1f us of a %.2f ms run", window_us, run_ms), "reported", true,
                false});
    add_figure({"  runs that left MODUSER.DAT paid without the ledger, or worse",
                format_text("%d", lost + other), "0", lost + other == 0});
}
