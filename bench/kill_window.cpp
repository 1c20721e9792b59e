// SIGKILL cannot be caught or held back. Transfers are killed at random moments, most of them
// aimed at the stretch where the credits move; after each kill the host's part is done (the
// caller's MODUSER.DAT applied, or found unreadable) and then the board's next call (another
// user's withdrawal on another node, which settles a move the killed door left pending). Then
// the credits are counted: none may be created or lost.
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

// Credits parked in the ledger, whole records only.
long ledger_total(const std::string& path) {
    std::string bytes = read_file(path);
    long sum = 0;
    for (size_t at = 0; at + BANK_RECORD_SIZE <= bytes.size(); at += BANK_RECORD_SIZE) {
        BankRecord r;
        bank_record_decode(reinterpret_cast<const uint8_t*>(bytes.data() + at), &r);
        sum += r.credits;
    }
    return sum;
}

void sleep_us(long us) {
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The host's part: MODUSER.DAT read as one number, then removed. false when it is no number.
bool host_applies(const std::string& path, long* change) {
    *change = 0;
    if (!file_present(path)) return true;
    std::string text = read_file(path);
    std::remove(path.c_str());
    size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
    if (i == text.size() || text.size() > 11) return false;
    for (size_t k = i; k < text.size(); k++)
        if (text[k] < '0' || text[k] > '9') return false;
    *change = std::stol(text);
    return true;
}

enum class Outcome { UNTOUCHED, WHOLE, CREATED, LOST, UNREADABLE };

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
    caller.term = 'N';
    board.write_drop_file(caller);
    FixtureCaller next; // Carol White withdraws on node 2
    next.user_name = "Carol White";
    next.user_number = 3;
    next.node_number = 2;
    next.term = 'N';
    board.write_drop_file(next);
    std::string moduser = board.node_dir(1) + "MODUSER.DAT";
    std::string next_moduser = board.node_dir(2) + "MODUSER.DAT";
    RunPlan job;
    job.program = FENWOLD_DOOR;
    job.extra_env = {"SBBSNODE=" + board.node_dir(1)};
    job.cwd = board.door_dir();
    job.keys = "DBob Jones\r1\r\r ";
    RunPlan quit = job;
    quit.keys = "Q";
    RunPlan next_call;
    next_call.program = FENWOLD_DOOR;
    next_call.args = {"3", "60", "withdraw"};
    next_call.extra_env = {"SBBSNODE=" + board.node_dir(2)};
    next_call.cwd = board.door_dir();
    next_call.keys = " ";

    // How long an undisturbed transfer takes, to spread the first kills over it; and the same
    // door quitting at the menu, so that the difference is what the transfer itself costs.
    std::vector<double> whole, quitting;
    for (int i = 0; i < 40; i++) {
        std::remove(moduser.c_str());
        whole.push_back(run_once(job).wall_ms);
        quitting.push_back(run_once(quit).wall_ms);
    }
    std::remove(moduser.c_str());
    double run_ms = median(whole);
    double move_ms = run_ms - median(quitting);

    int runs = 0;
    auto trial = [&](double delay_ms) {
        if (runs++ % 200 == 0) write_file(board.user_mailbox(RECIPIENT), "");
        long before = ledger_total(board.ledger());
        double t0 = monotonic_ms();
        int pid;
        if (!spawn_run(job, &pid)) return Trial{delay_ms, Outcome::UNREADABLE};
        sleep_us((long)(delay_ms * 1e3));
        kill(pid, SIGKILL);
        reap_run(pid, t0);
        long paid = 0, paid_next = 0;
        bool readable = host_applies(moduser, &paid);
        run_once(next_call);
        readable = host_applies(next_moduser, &paid_next) && readable;
        long delta = ledger_total(board.ledger()) + paid + paid_next - before;
        Outcome o = !readable    ? Outcome::UNREADABLE
                    : delta > 0  ? Outcome::CREATED
                    : delta < 0  ? Outcome::LOST
                    : paid == -1 ? Outcome::WHOLE
                                 : Outcome::UNTOUCHED;
        return Trial{delay_ms, o};
    };

    // First over the whole run, to find when the transfer is written: between the latest kill
    // that found nothing written and the earliest that found it all. Then most kills go there.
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

    auto count = [&](Outcome o) {
        auto is = [o](const Trial& t) { return t.outcome == o; };
        return (int)(std::count_if(survey.begin(), survey.end(), is) +
                     std::count_if(focus.begin(), focus.end(), is));
    };
    int bad = count(Outcome::CREATED) + count(Outcome::LOST);
    add_figure({"SIGKILL during a transfer, then the host and the next call",
                format_text("%d whole, %d untouched of %d runs", count(Outcome::WHOLE),
                            count(Outcome::UNTOUCHED), SURVEY_TRIALS + FOCUS_TRIALS),
                "reported", true, false});
    add_figure({"  runs that created or lost credits",
                format_text("%d (%d created, %d lost)", bad, count(Outcome::CREATED),
                            count(Outcome::LOST)),
                "0", bad == 0});
    add_figure({"  runs that left a MODUSER.DAT the host cannot read",
                format_text("%d", count(Outcome::UNREADABLE)), "0",
                count(Outcome::UNREADABLE) == 0});
    add_figure({"  cost of the transfer (run to the end minus quitting at the menu)",
                format_text("%.2f ms (kills aimed at %.2f-%.2f ms of a %.2f ms run)", move_ms, lo,
                            hi, run_ms),
                "a few ms", true, false});
}
