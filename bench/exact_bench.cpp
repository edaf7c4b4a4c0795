// What the exact check adds to a quen run: the factorization of the crosses'
// matrix, fit 0's optimum and the 1000 permutation optima (warm-started),
// beside the 1001 simplex fits themselves, on generated data.
//
// Run: build/bench/quen_exact_bench
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "data/cross_data.h"
#include "analysis/analysis.h"
#include "exact/bounded_least_squares.h"
#include "permutation/fit_loop.h"
#include "platform/cpu_count.h"

namespace {

// Describes one generated data set: its allele count, its cross count, and the budget written as
// the last field of the data's header line.
struct Size {
    const char* name;
    int alleles;
    int crosses;
    int budget;
};

// Every size is run in turn, and each name is printed as the heading of its block of results.
const Size SIZES[] = {
    {"8 alleles, 200 crosses, budget 20000", 8, 200, 20000},
    {"24 alleles, 1000 crosses (full capacity), budget 200", 24, 1000, 200},
};

// Random parents; allele effects and pair effects drawn once, plus noise.
std::string generate_data(const Size& size) {
    // The fixed seed makes a given size produce the same text on every run, so timings from
    // different runs are of the same data.
    std::mt19937 random(777);
    std::uniform_int_distribution<int> allele(1, size.alleles);
    std::normal_distribution<double> effect(0.0, 1.5), noise(0.0, 1.0);
    // Effects form an alleles × alleles table indexed as (first − 1) × alleles + (second − 1),
    // with every entry drawn before any cross.
    std::vector<double> effects(static_cast<std::size_t>(size.alleles * size.alleles));
    for (double& e : effects) e = effect(random);
    std::ostringstream text;
    text << size.alleles << ' ' << size.crosses << " -10 10 " << size.budget << '\n';
    for (int i = 0; i < size.crosses; ++i) {
        int a[4];
        for (int& x : a) x = allele(random);
        double phenotype = 20.0 + noise(random);
        // Each of the four pairings of a first-parent allele (a[0], a[1]) with a second-parent
        // allele (a[2], a[3]) adds a quarter of its effect. For example, with 8 alleles, alleles 3
        // and 5 read effects[2 × 8 + 4] = effects[20].
        for (int p = 0; p < 2; ++p) {
            for (int q = 2; q < 4; ++q) {
                phenotype += 0.25 * effects[static_cast<std::size_t>((a[p] - 1) * size.alleles + a[q] - 1)];
            }
        }
        // The phenotype is written with three decimals, so the parsed values are the rounded ones.
        char value[32];
        std::snprintf(value, sizeof value, "%.3f", phenotype);
        text << a[0] << ' ' << a[1] << ' ' << a[2] << ' ' << a[3] << ' ' << value << '\n';
    }
    return text.str();
}

// This is elapsed time, not processor time, so the runs on all workers are timed as a user waits
// for them.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const int all = available_cpus();
    for (const Size& size : SIZES) {
        std::istringstream in(generate_data(size));
        DataSet data;
        Estimates estimates;
        FitRSquared fit_r_squared;
        // Default read limits are used. A refused data set ends the benchmark with status 1.
        if (parse_cross_data(in, "generated", data).status != DataStatus::ok) {
            std::fprintf(stderr, "generated data refused\n");
            return 1;
        }
        std::printf("%s\n", size.name);

        // Only the factorization is timed here. The problem is kept just to print its rank and
        // parameter count.
        auto start = std::chrono::steady_clock::now();
        const auto problem = make_exact_problem(data.design, data.crosses, data.alleles,
                                                data.lower, data.upper, data.mean);
        const double factor = seconds_since(start);

        FitRun run;
        run.random_state = 20261212u;
        run.settings = {Evaluation::sparse, all};
        // The starting state is saved before the fits, and both analyses below are seeded with it.
        const std::uint32_t first_state = run.random_state;
        start = std::chrono::steady_clock::now();
        run_permutation_fits(data, run, estimates, fit_r_squared, {});
        const double fits = seconds_since(start);

        // quen's whole run: the same fits, then the check of each against
        // its exact optimum, on one worker and on all.
        double whole[2] = {0.0, 0.0};
        // Declared outside the loop, so after the loop it holds the result of the run on all
        // workers, which the last line reports.
        AnalysisResult result;
        const int workers[2] = {1, all};
        for (int w = 0; w < 2; ++w) {
            AnalysisOptions options;
            options.method = Method::simplex;
            options.seed = first_state;
            options.threads = workers[w];
            start = std::chrono::steady_clock::now();
            result = analyse(data, options);
            whole[w] = seconds_since(start);
        }
        std::printf("  factorization            %8.4f s (rank %d of %d)\n", factor, problem->rank,
                    problem->parameters);
        std::printf("  1001 simplex fits        %8.3f s on %d workers\n", fits, all);
        std::printf("  whole run, 1 worker      %8.4f s\n", whole[0]);
        // The check's share is (whole run on all workers − fits) / fits. For example, fits at 2.0
        // s and a whole run at 2.3 s print 15.0%.
        std::printf("  whole run, %d workers     %8.4f s: the check %.1f%% of the fits' time\n",
                    all, whole[1], 100.0 * (whole[1] - fits) / fits);
        std::printf("  permutation fits short of their optimum: %d of 1000\n",
                    result.short_permutation_fits);
    }
    return 0;
}
