// SIGKILL cannot be caught. A transfer writes the recipient's credits into the ledger and then
// the caller's change into MODUSER.DAT; a SIGKILL between the two leaves credits in the bank that
// nobody paid. Here transfers are killed at random moments and each run's files are classified.
#include <algorithm>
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

namespace {

enum class Outcome { UNTOUCHED, WHOLE, CREATED, LOST, OTHER };

struct Trial {
    double delay_ms;
    Outcome outcome;
};

} // namespace

void measure_kill_window() {
    constexpr int SURVEY_TRIALS = 500; // spread over the whole run
    constexpr int FOCUS_TRIALS = 1500; // where the transfer is written
    constexpr int16_t RECIPIENT = 2;   // Bob Jones on the fixture board
    FixtureBoard board;
    FixtureCaller caller; // Alice Smith, user 1, 1000 credits, node 1
    board.write_drop_file(caller);
    std::string moduser = board.node_dir(1) + "MODUSER.DAT";
    RunSpec job;
    job.program = FENWOLD_DOOR;
    job.extra_env = {"SBBSNODE=" + board.node_dir(1)};
    job.cwd = board.door_dir();
    job.keys = "DBob Jones\r1\r\r ";

    // How long an undisturbed transfer takes, to spread the first kills over it.
    std::vector<double> whole;
    for (int i = 0; i < 20; i++)
        whole.push_back(run_once(job).wall_ms);
    double run_ms = median(whole);

    int runs = 0;
    auto trial = [&](double delay_ms) {
        std::remove(moduser.c_str());
        if (runs++ % 200 == 0) write_file(board.user_mailbox(RECIPIENT), "");
        long before = ledger_credits(board.ledger(), RECIPIENT);
        double t0 = monotonic_ms();
        int pid;
        if (!spawn_run(job, &pid)) return Trial{delay_ms, Outcome::OTHER};
        sleep_us((long)(delay_ms * 1e3));
        kill(pid, SIGKILL);
        reap_run(pid, t0);
        long gained = ledger_credits(board.ledger(), RECIPIENT) - before;
        std::string change = read_file(moduser);
        bool paid = change == "-1";
        bool unpaid = change.empty() || change == "0";
        Outcome o = gained == 0 && unpaid   ? Outcome::UNTOUCHED
                    : gained == 1 && paid   ? Outcome::WHOLE
                    : gained == 1 && unpaid ? Outcome::CREATED
                    : gained == 0 && paid   ? Outcome::LOST
                                            : Outcome::OTHER;
        return Trial{delay_ms, o};
    };

    // First over the whole run, to find when the transfer is written: between the latest kill
    // that found nothing written and the earliest that found it all. Then the kills go there, and
    // the window is the share of them that hit it, times the width of that stretch.
    std::mt19937 rng(20261223);
    std::vector<Trial> survey;
    std::uniform_real_distribution<double> anywhere(0, run_ms * 1.1);
    for (int i = 0; i < SURVEY_TRIALS; i++)
        survey.push_back(trial(anywhere(rng)));
    // Scheduling moves that moment from run to run; the outer 2% of each side are left out.
    std::vector<double> written, not_written;
    for (const Trial& t : survey)
        (t.outcome == Outcome::UNTOUCHED ? not_written : written).push_back(t.delay_ms);
    std::sort(written.begin(), written.end());
    std::sort(not_written.begin(), not_written.end());
    double lo = written.empty() ? 0 : written[written.size() / 50];
    double hi = not_written.empty() ? run_ms : not_written[not_written.size() * 49 / 50];
    if (lo > hi) std::swap(lo, hi);
    double margin = run_ms * 0.05;
    lo = std::max(0.0, lo - margin);
    hi = std::min(run_ms * 1.1, hi + margin);
    std::vector<Trial> focus;
    std::uniform_real_distribution<double> near(lo, hi);
    for (int i = 0; i < FOCUS_TRIALS; i++)
        focus.push_back(trial(near(rng)));

    auto count = [](const std::vector<Trial>& ts, Outcome o) {
        return (int)std::count_if(ts.begin(), ts.end(),
                                  [o](const Trial& t) { return t.outcome == o; });
    };
    int created = count(survey, Outcome::CREATED) + count(focus, Outcome::CREATED);
    int bad = count(survey, Outcome::LOST) + count(focus, Outcome::LOST) +
              count(survey, Outcome::OTHER) + count(focus, Outcome::OTHER);
    double window_us = (double)count(focus, Outcome::CREATED) / FOCUS_TRIALS * (hi - lo) * 1e3;
    add_figure(
        {"SIGKILL during a transfer: ledger credited, MODUSER.DAT not",
         format_text("%d of %d runs (%d of %d over the whole run)", created,
                     SURVEY_TRIALS + FOCUS_TRIALS, count(survey, Outcome::CREATED), SURVEY_TRIALS),
         "reported", true, false});
    add_figure({"  window between the ledger write and the MODUSER.DAT write",
                format_text("~%.1f us (kills aimed at %.2f-%.2f ms of a %.2f ms run)", window_us,
                            lo, hi, run_ms),
                "reported", true, false});
    add_figure({"  runs that left MODUSER.DAT paid without the ledger, or worse",
                format_text("%d", bad), "0", bad == 0});
}
