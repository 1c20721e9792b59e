// nopen against a file that another process holds for the whole retry period: it must give up
// after its 40 pauses of one timer tick (about 2.2 s) and sleep, not spin, meanwhile.
#include <benchmark/benchmark.h>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "platform.h"
#include "support.h"
#include <dkit/dkit.h>

using namespace dkit;

namespace {

// One entry per iteration, filled by the benchmark function and judged in measure_nopen_give_up
// once the benchmarks have run.
struct GiveUp {
    std::vector<double> wall_s;
    std::vector<double> cpu_pct;
    int opened = 0; // attempts that did not give up
};

GiveUp give_up;
std::string held_path;

// User plus system time of this process alone; the lock holder is a separate process and is not
// counted.
double process_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_nopen_gives_up(benchmark::State& state) {
    for (auto _ : state) {
        double cpu0 = process_cpu_seconds(), t0 = monotonic_ms();
        // The descriptor, not the return value, decides whether an attempt got through, so it
        // starts at -1.
        int fd = -1;
        (void)nopen(held_path.c_str(), O_RDWR, &fd);
        double wall = (monotonic_ms() - t0) / 1e3;
        double cpu = process_cpu_seconds() - cpu0;
        if (fd >= 0) {
            give_up.opened++;
            close(fd);
        }
        state.SetIterationTime(wall);
        give_up.wall_s.push_back(wall);
        // CPU as a share of elapsed time: 0.022 s of CPU over a 2.2 s wait is 1%.
        give_up.cpu_pct.push_back(100.0 * cpu / wall);
    }
    state.counters["cpu_pct"] = give_up.cpu_pct.empty() ? 0 : give_up.cpu_pct.back();
}

// Another node: takes the file deny-all (the platform's flock rule) and keeps it until killed.
pid_t start_holder(const std::string& path) {
    // The child writes one byte once it holds the lock, so the caller never starts timing against
    // a file that is still free.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        // pause returns after a handled signal, so it is repeated; the lock lasts as long as the
        // descriptor stays open.
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that exits early gives end of file here instead
    // of a read that blocks forever.
    close(ready[1]);
    char c;
    bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

} // namespace

void measure_nopen_give_up(int argc, char** argv) {
    TempDir dir;
    // Set before the benchmark runs, since the registered function receives only its state and
    // finds the path here.
    held_path = dir / "FENWOLD.DAT";
    Figure time_fig{"nopen giving up on a file held throughout, median", "", "2.2 s +- 15%"};
    Figure cpu_fig{"CPU of nopen while it retries, worst run", "", "<= 5% of one core"};
    pid_t holder = start_holder(held_path);
    if (holder < 0) {
        time_fig.measured = cpu_fig.measured = "could not hold the file";
        add_figure(time_fig);
        add_figure(cpu_fig);
        return;
    }
    // nopen reports on the caller's line; here that line leads nowhere.
    int null_in = open("/dev/null", O_RDONLY), null_out = open("/dev/null", O_WRONLY);
    plat_console_attach(null_in, null_out);
    door.multitasker_mode = 0;

    benchmark::Initialize(&argc, argv);
    // Three iterations of about 2.2 s take some 6.6 s; manual time makes the library report the
    // wall time set in the loop.
    benchmark::RegisterBenchmark("nopen/held_throughout", BM_nopen_gives_up)
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The holder must outlive the last attempt, because its death releases the lock.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(null_in);
    close(null_out);

    double wall = median(give_up.wall_s);
    double worst_cpu = 0;
    for (double c : give_up.cpu_pct)
        worst_cpu = std::max(worst_cpu, c);
    time_fig.measured = format_text("%.3f s over %zu runs%s", wall, give_up.wall_s.size(),
                                    give_up.opened ? ", but it opened the file" : "");
    // The bounds come to 1.87 s and 2.53 s. With no samples the median is 0, which misses the
    // lower one.
    time_fig.pass = give_up.opened == 0 && wall >= 2.2 * 0.85 && wall <= 2.2 * 1.15;
    cpu_fig.measured = format_text("%.2f%%", worst_cpu);
    // Without samples the worst value would stay 0 and pass, so at least one is required.
    cpu_fig.pass = !give_up.cpu_pct.empty() && worst_cpu <= 5.0;
    add_figure(time_fig);
    add_figure(cpu_fig);
}
