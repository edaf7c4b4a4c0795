// Whole runs (the 1001 fits, the p-values and both reports) on generated data
// of three sizes, for each way of making the fits: one fit at a time (dense
// or sparse evaluation) and fits side by side in vector lanes, on one worker
// and on all. Prints seconds per run, fit-error evaluations per second, time
// stamp counter cycles per cross per evaluation on each worker, and the
// ratios that matter: lanes over one at a time, and all workers over one.
// Every way must give the same results; the benchmark checks that.
//
// Run: build/bench/quen_run_bench [medium] [8x200] [large] [nodense] [lanes] [repeats=N]
// (default: every size; nodense leaves out the slow dense reference, lanes
// times only the two ways in lanes, repeats=N times N runs of each way
// instead of 3). Besides the fastest run, the medians of the time passed and
// of the processor time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "fit/lanes.h"
#include "data/cross_data.h"
#include "permutation/fit_loop.h"
#include "inference/permutation_p_values.h"
#include "platform/cpu_count.h"
#include "programs/quen/console.h"

#include "generated_crosses.h"

namespace {

struct Size {
    const char* name;
    int alleles;
    int crosses;
    int budget;
    int repeats;  // runs timed; the fastest is reported
    bool dense;   // whether to time the dense reference too, once (minutes at 8x200)
};

const Size SIZES[] = {
    {"medium", 6, 100, 5000, 3, true},
    {"8x200", 8, 200, 20000, 3, false},
    {"large", 24, 1000, 200, 3, true},
};

struct Way {
    const char* name;
    FitSettings settings;
};

// Worker counts of 0 are filled in from the processors available. The first
// way timed is the reference that the others must match; times are compared
// with sparse evaluation one fit at a time on one worker.
Way WAYS[] = {
    {"sparse, 1 worker", {Evaluation::sparse, 1, 1}},
    {"dense, 1 worker", {Evaluation::dense, 1, 1}},
    {"sparse, all workers", {Evaluation::sparse, 0, 1}},
    {"lanes, 1 worker", {Evaluation::sparse, 1, 0}},
    {"lanes, all workers", {Evaluation::sparse, 0, 0}},
};
constexpr std::size_t SPARSE_ONE = 0, DENSE = 1, LANES_ONE = 3, LANES_ALL = 4;

// Time stamp counter ticks, a stand-in for core cycles; 0 where there is none.
std::uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return 0;
#endif
}

// Processor time of the whole process: unlike the time passed, it leaves out
// the time that other work on a busy machine takes, and it grows when
// workers slow each other down.
double processor_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string generate_data(const Size& size) {
    return additive_cross_data(size.alleles, size.crosses, size.budget);
}

struct Timing {
    double seconds;
    double processor_seconds;  // of every thread of the process, fits to reports
    std::uint64_t ticks;
    std::int64_t evaluations;
    std::string results;  // the results file's content, to compare the ways
};

// What one run holds besides its data set.
struct RunStorage {
    DataSet data;
    Estimates estimates;
    FitRSquared fit_r_squared;
    PValues p_values;
};

Timing time_run(const std::string& data, const Way& way, RunStorage& s, std::FILE* console) {
    std::istringstream in(data);
    if (parse_cross_data(in, "generated", s.data).status != DataStatus::ok) {
        std::fprintf(stderr, "generated data refused\n");
        std::exit(1);
    }
    FitRun run;
    run.random_state = 20261211u;
    run.settings = way.settings;
    const FitProgress countdown = [console](int fit, const FitOutcome& outcome) {
        print_fit_progress(console, fit, outcome.budget_messages);
    };
    const auto start = std::chrono::steady_clock::now();
    const double start_processor = processor_seconds();
    const std::uint64_t start_ticks = ticks();
    const std::int64_t evaluations =
        run_permutation_fits(s.data, run, s.estimates, s.fit_r_squared, countdown);
    const std::uint64_t fit_ticks = ticks() - start_ticks;
    // Fit 0's estimates and quen's p-values, to the last bit, as the ways
    // must agree on them.
    std::string results;
    char line[96];
    for (std::size_t j = 0; j < s.estimates.rows(); ++j) {
        std::snprintf(line, sizeof line, "%a %a\n", s.estimates[j][0],
                      legacy_parameter_p(s.estimates[j], PERMUTATION_COUNT));
        results += line;
    }
    std::snprintf(line, sizeof line, "%a\n",
                  legacy_r_squared_p(s.fit_r_squared.data(), PERMUTATION_COUNT));
    results += line;
    const std::string console_text = results;
    const double processor = processor_seconds() - start_processor;
    const auto end = std::chrono::steady_clock::now();
    std::fputs(console_text.c_str(), console);
    return {std::chrono::duration<double>(end - start).count(), processor, fit_ticks, evaluations,
            results};
}

}  // namespace

int main(int argc, char** argv) {
    auto storage = std::make_unique<RunStorage>();
    const int cpus = available_cpus();
    for (Way& way : WAYS) {
        if (way.settings.workers == 0) way.settings.workers = cpus;
    }
    std::printf("%d processors available; %d lanes (%s)\n", cpus, widest_lane_count(),
                widest_lane_count() == 8   ? "AVX-512"
                : widest_lane_count() == 4 ? "AVX2"
                                           : "SSE2");
    std::FILE* console = std::fopen("/dev/null", "w");
    std::printf("%-7s %-20s %10s %10s %10s %14s %18s %8s %s\n", "size", "way", "s per run",
                "median", "cpu median", "evaluations/s", "ticks/cross/eval", "vs sparse", "same results");
    bool dense_wanted = true;
    bool lanes_only = false;
    int repeats = 0;  // 0: each size's own
    bool any_size = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "nodense") == 0) {
            dense_wanted = false;
        } else if (std::strcmp(argv[i], "lanes") == 0) {
            lanes_only = true;
        } else if (std::strncmp(argv[i], "repeats=", 8) == 0) {
            repeats = std::max(std::atoi(argv[i] + 8), 1);
        } else {
            any_size = true;
        }
    }
    for (const Size& size : SIZES) {
        bool wanted = !any_size;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], size.name) == 0;
        if (!wanted) continue;
        const std::string data = generate_data(size);
        // The ways take turns, run by run, so that a slow spell of a shared
        // machine falls on all of them rather than on one.
        std::vector<Timing> timings[std::size(WAYS)];
        const int runs = repeats > 0 ? repeats : size.repeats;
        for (int r = 0; r < runs; ++r) {
            for (std::size_t w = 0; w < std::size(WAYS); ++w) {
                if (w == DENSE && (!size.dense || !dense_wanted || r > 0)) continue;
                if (lanes_only && w != LANES_ONE && w != LANES_ALL) continue;
                timings[w].push_back(time_run(data, WAYS[w], *storage, console));
            }
        }
        double seconds_of[std::size(WAYS)] = {};
        std::string reference_results;
        for (std::size_t w = 0; w < std::size(WAYS); ++w) {
            if (timings[w].empty()) continue;
            const Way& way = WAYS[w];
            std::sort(timings[w].begin(), timings[w].end(),
                      [](const Timing& a, const Timing& b) { return a.seconds < b.seconds; });
            // The fastest run: on a shared machine the others carry time
            // taken by other work.
            const Timing& fastest = timings[w].front();
            seconds_of[w] = fastest.seconds;
            const double median = timings[w][timings[w].size() / 2].seconds;
            std::vector<double> processor;
            for (const Timing& t : timings[w]) processor.push_back(t.processor_seconds);
            std::sort(processor.begin(), processor.end());
            const double median_processor = processor[processor.size() / 2];
            if (reference_results.empty()) reference_results = fastest.results;
            // Ticks of the whole run times the workers, shared out over every
            // cross of every evaluation: the cost on one worker.
            const double per_cross = static_cast<double>(fastest.ticks) * way.settings.workers /
                                     (static_cast<double>(fastest.evaluations) * size.crosses);
            std::printf("%-7s %-20s %10.3f %10.3f %10.3f %14.3e %18.2f %7.1fx %s\n", size.name,
                        way.name, fastest.seconds, median, median_processor,
                        fastest.evaluations / fastest.seconds, per_cross,
                        seconds_of[SPARSE_ONE] / fastest.seconds,
                        fastest.results == reference_results ? "yes" : "NO");
            std::fflush(stdout);
        }
        std::printf("%-7s lanes over sparse on 1 worker: %.2fx; lanes on %d workers over 1: %.2fx\n",
                    size.name, seconds_of[SPARSE_ONE] / seconds_of[LANES_ONE], cpus,
                    seconds_of[LANES_ONE] / seconds_of[LANES_ALL]);
    }
    std::fclose(console);
    return 0;
}
