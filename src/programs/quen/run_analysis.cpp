#include "programs/quen/run_analysis.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "data/cross_data.h"
#include "analysis/warnings.h"
#include "analysis/run_checks.h"
#include "exact/bounded_least_squares.h"
#include "permutation/fit_loop.h"
#include "permutation/p_values.h"
#include "programs/quen/console.h"
#include "platform/cpu_count.h"

namespace {

constexpr const char* UNCHECKED_WARNING =
    "Warning: not enough memory to check the fits against the exact least-squares optimum";

void print_warning(const std::string& line) {
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

// The run after its data are read: the fits with their countdown, the
// report, the checks. All of its storage is its own.
int analyse_and_report(const DataSet& data, std::uint32_t seed) {
    // The exact least-squares problem of these crosses, to judge the fits by;
    // without the memory for it the run goes on unchecked, and says so once
    // the fits have been made (a run refused for want of memory for the fits
    // says only that).
    std::unique_ptr<ExactProblem> exact;
    bool unchecked = false;
    try {
        exact = make_exact_problem(data.design, data.crosses, data.alleles, data.lower,
                                   data.upper, data.mean);
        print_warning(rank_warning(*exact));
    } catch (const std::bad_alloc&) {
        unchecked = true;
    }

    FitRun run;
    run.random_state = seed;
    run.settings.workers = available_cpus();
    const std::uint32_t first_state = run.random_state;
    double smallest_spent_error = std::numeric_limits<double>::infinity();
    const FitProgress countdown = [&](int fit, const FitOutcome& outcome) {
        print_fit_progress(stdout, fit, outcome.budget_messages);
        if (outcome.spent_best_error < smallest_spent_error) {
            smallest_spent_error = outcome.spent_best_error;
        }
    };
    Estimates estimates;
    FitRSquared fit_r_squared;
    PValues p_values;
    try {
        // Everything the report needs, before the first fit prints.
        p_values.assign(static_cast<std::size_t>(data.parameters) + 1, 0.0);
    } catch (const std::bad_alloc&) {
        std::fputs("Error: not enough memory for the fits\n", stderr);
        return 1;
    }
    if (run_permutation_fits(data, run, estimates, fit_r_squared, countdown) ==
        FITS_OUT_OF_MEMORY) {
        std::fputs("Error: not enough memory for the fits\n", stderr);
        return 1;
    }
    if (unchecked) print_warning(UNCHECKED_WARNING);
    permutation_p_values(p_values, estimates, fit_r_squared);
    const std::string error =
        write_reports(data, estimates, fit_r_squared, p_values, stdout, RESULTS_FILE_NAME);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (exact) {
        try {
            const RunChecks checks = check_run(*exact, data, estimates, fit_r_squared,
                                               first_state, smallest_spent_error, run.settings.workers);
            for (const auto& warning : checks.warnings) print_warning(warning);
        } catch (const std::bad_alloc&) {
            print_warning(UNCHECKED_WARNING);
        }
    }
    print_warning(lower_bound_p_warning(estimates.data(), FIT_COUNT, FIT_COUNT, data.parameters,
                                        data.alleles, data.lower));
    return 0;
}

}  // namespace

int run_analysis(std::uint32_t seed) {
    DataSet data;
    DataOutcome outcome;
    try {
        // quen's own limits, 24 alleles and 1000 crosses, are checked here.
        outcome = read_cross_data(DATA_FILE_NAME, data, QUEN_LIMITS);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: %s: not enough memory to read it\n", DATA_FILE_NAME);
        return 1;
    }
    if (outcome.status == DataStatus::cannot_open) {
        std::fputs(MISSING_DATA_MESSAGE, stdout);
        std::fflush(stdout);
        if (!outcome.reason.empty()) std::fprintf(stderr, "%s\n", outcome.reason.c_str());
        return 1;
    }
    if (outcome.status == DataStatus::refused) {
        std::fprintf(stderr, "%s\n", outcome.error.c_str());
        return 1;
    }
    for (const auto& warning : every_warning(outcome)) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    return analyse_and_report(data, seed);
}
