// quenx's exact method beside quen's simplex on the same generated data, at
// 8 alleles / 200 crosses and at full capacity (24 alleles, 1000 crosses),
// 1000 permutations each. Prints seconds per analysis, the solving alone for
// the exact method, and the simplex's time over the exact's.
//
// Run: build/bench/quenx_bench [medium] [full]   (default: both)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "exact/bounded_least_squares.h"
#include "analysis/analysis.h"
#include "platform/cpu_count.h"

#include "generated_crosses.h"

namespace {

// A size is selected by its name on the command line; exact_repeats sets how many times the exact
// timings are repeated.
struct Size {
    const char* name;
    int alleles;
    int crosses;
    int budget;         // of one simplex minimisation
    int exact_repeats;  // the median is reported
};

// The names "medium" and "full" are also the words that select these sizes on the command line.
const Size SIZES[] = {
    {"medium", 8, 200, 5000, 9},
    // The simplex at 300 parameters would take hours with a budget that lets
    // it converge; 200 evaluations keep its time to the order of a minute.
    {"full", 24, 1000, 200, 5},
};

// Each analysis runs fit 0 plus this many permutations, so the result buffers hold PERMUTATIONS +
// 1 fits.
constexpr int PERMUTATIONS = 1000;

std::string generate_data(const Size& size) {
    return additive_cross_data(size.alleles, size.crosses, size.budget);
}

void load(const std::string& data, DataSet& s) {
    std::istringstream in(data);
    if (parse_cross_data(in, "generated", s).status != DataStatus::ok) {
        std::fprintf(stderr, "generated data refused\n");
        std::exit(1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes the values by copy, so sorting leaves the caller's vector alone. With an even count it
// returns the upper middle value, for example index 2 of 4. Both repeat counts here are odd.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // One data set is reused for every size, loaded again from text before each analysis that
    // needs it.
    auto storage = std::make_unique<DataSet>();
    const int workers = available_cpus();
    std::printf("%d processors available, %d permutations\n", workers, PERMUTATIONS);
    std::printf("%-7s %-8s %-22s %12s\n", "size", "m", "what", "seconds");
    for (const Size& size : SIZES) {
        // With no arguments every size runs. Otherwise only sizes whose name appears do, and other
        // words are ignored.
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], size.name) == 0;
        if (!wanted) continue;
        const std::string data = generate_data(size);
        load(data, *storage);
        const int m = storage->parameters;

        // Solving alone: factor once, fit 0 and every permutation.
        std::vector<double> estimates(static_cast<std::size_t>(m) * (PERMUTATIONS + 1));
        // estimates holds m values for each of the PERMUTATIONS + 1 fits, and r_squared holds one
        // per fit.
        std::vector<double> r_squared(PERMUTATIONS + 1);
        std::vector<double> solving[2], whole;
        int uncertified = 0;
        // Each repeat times the solving on one thread, then on all workers, then a whole exact
        // analysis. The solving span includes make_exact_problem, so the factorization counts as
        // solving.
        for (int r = 0; r < size.exact_repeats; ++r) {
            for (int w = 0; w < 2; ++w) {
                const auto start = std::chrono::steady_clock::now();
                const auto problem =
                    make_exact_problem(storage->design, storage->crosses, storage->alleles,
                                       storage->lower, storage->upper, storage->mean);
                const ExactFits fits =
                    run_exact_fits({*problem, *storage, 20261211u, w == 0 ? 1 : workers},
                                   PERMUTATIONS, estimates.data(), r_squared.data());
                solving[w].push_back(seconds_since(start));
                // Uncertified permutation solves plus one if fit 0 was not certified. The value is
                // overwritten on each pass, so the last run on all workers is printed.
                uncertified = fits.uncertified_permutations + (fits.observed.certified ? 0 : 1);
            }
            const auto start = std::chrono::steady_clock::now();
            // Only its time is kept; the result is discarded.
            analyse(*storage, AnalysisOptions{.method = Method::exact,
                                              .seed = 20261211u,
                                              .permutations = PERMUTATIONS,
                                              .threads = workers});
            whole.push_back(seconds_since(start));
        }
        const double exact_seconds = median(whole);
        std::printf("%-7s %-8d %-22s %12.4f\n", size.name, m, "exact, solving, 1 thr", median(solving[0]));
        std::printf("%-7s %-8d %-22s %12.4f\n", size.name, m, "exact, solving, all", median(solving[1]));
        std::printf("%-7s %-8d %-22s %12.4f   (uncertified solves: %d)\n", size.name, m,
                    "exact, whole analysis", exact_seconds, uncertified);
        std::fflush(stdout);

        // The data set is parsed again from the same text, so the simplex analysis starts from
        // freshly loaded data rather than the set the exact runs used.
        load(data, *storage);
        const auto start = std::chrono::steady_clock::now();
        // The simplex analysis runs once, with the exact runs' seed, permutation count and worker
        // count.
        const AnalysisResult simplex =
            analyse(*storage, AnalysisOptions{.method = Method::simplex,
                                              .seed = 20261211u,
                                              .permutations = PERMUTATIONS,
                                              .threads = workers});
        const double simplex_seconds = seconds_since(start);
        std::printf("%-7s %-8d %-22s %12.4f   (budget %d; %d minimisations ran out of it)\n",
                    size.name, m, "simplex, whole", simplex_seconds, size.budget,
                    simplex.spent_budgets);
        // The simplex time over the median exact time: for example, 60 s over 0.5 s prints 120.0x.
        // Both residual sums follow, so the simplex fit can be compared with the exact optimum.
        std::printf("%-7s %-8d %-22s %11.1fx   (simplex rss %.6g, exact optimum %.6g)\n",
                    size.name, m, "simplex / exact", simplex_seconds / exact_seconds, simplex.rss,
                    simplex.optimum_rss);
        std::fflush(stdout);
    }
    return 0;
}
