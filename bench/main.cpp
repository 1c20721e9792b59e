// make bench: runs every measurement and prints the figures beside their goals. The exit status
// is 1 when a gated figure misses its goal.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"

namespace {

// Collects the figures of the whole run and turns them into a table and an exit status. Each
// measurement reports through add_figure, which prints the figure at once and keeps it here; main
// reads the list only after the last measurement.
std::vector<Figure> figures;

} // namespace

void add_figure(Figure f) {
    std::printf("  %-66s %s\n", f.name.c_str(), f.measured.c_str());
    // Shows progress at once even when stdout is a pipe or a file, which is otherwise buffered.
    std::fflush(stdout);
    figures.push_back(std::move(f));
}

// Text beyond 511 characters is cut off, and a formatting error gives an empty string.
std::string format_text(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(buf);
}

int main(int argc, char** argv) {
    std::printf("Measuring (this takes about a minute)...\n");
    // FENWOLD_BENCH_ONLY=crowd: only the rows of many doors at once; =keys: only the cost of keys.
    const char* only = getenv("FENWOLD_BENCH_ONLY");
    if (only && strcmp(only, "keys") == 0) {
        measure_key_cost();
        measure_key_latency();
        measure_prompt_time();
    } else if (!only || strcmp(only, "crowd") != 0) {
        measure_idle_cpu();
        measure_idle_wakeups();
        measure_run_times();
        measure_write_calls();
        measure_list_calls();
        measure_key_cost();
        measure_key_latency();
        measure_prompt_time();
        measure_peak_memory();
        measure_nopen_give_up(argc, argv);
        measure_kill_window();
    }
    if (!only || strcmp(only, "keys") != 0) measure_crowd();

    std::printf("\n%-66s %-40s %-21s %s\n", "Figure", "Measured", "Goal", "Result");
    std::printf("%s\n", std::string(136, '-').c_str());
    bool all_pass = true;
    for (const Figure& f : figures) {
        const char* result = !f.gate ? "REPORT" : f.pass ? "PASS" : "FAIL";
        if (f.gate && !f.pass) all_pass = false;
        std::printf("%-66s %-40s %-21s %s\n", f.name.c_str(), f.measured.c_str(), f.goal.c_str(),
                    result);
    }
    std::printf("\n%s\n", all_pass ? "All budgets met." : "Some budgets were missed.");
    return all_pass ? 0 : 1;
}
