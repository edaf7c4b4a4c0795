/*
 * Runs one whole analysis from a seed and returns the process status: 0 on success, 1 when it
 * stops on an error. It seeds the random source, reads the crosses into the static RunStorage and
 * builds the exact least-squares problem when memory allows. It then runs the fits with a progress
 * callback, turns the estimates into p-values and writes the reports. Only after that, and only if
 * the exact problem was built, are the fits checked against it. Warnings go to standard error; the
 * missing-data message goes to standard output.
 */
#include "run/run_analysis.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "capacities.h"
#include "data/cross_data.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/run_checks.h"
#include "exact/bounded_least_squares.h"
#include "permutation/fit_loop.h"
#include "permutation/p_values.h"
#include "report/reports.h"
#include "run/cpu_count.h"
#include "run/random_source.h"
#include "run_settings.h"
#include "run_storage.h"

namespace {

// Several megabytes at full capacity: static rather than on the stack.
RunStorage run;

// Printed both when the exact problem cannot be built and when the later check runs out of memory;
// the run still returns 0.
constexpr const char* UNCHECKED_WARNING =
    "Warning: not enough memory to check the fits against the exact least-squares optimum";

void print_warning(const std::string& line) {
    // An empty line means there is nothing to warn of and prints nothing, so a check's result can
    // be passed in directly.
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

int run_analysis(std::uint32_t seed) {
    // Seeded first. first_state below is read from random_state after this and handed to
    // check_run.
    seed_random(seed);

    const DataOutcome data = read_cross_data(run.design, run.observed_phenotypes, run.phenotypes);
    // The message goes to standard output and is flushed before any reason goes to standard error,
    // so the two appear in that order on a shared terminal.
    if (data.status == DataStatus::cannot_open) {
        std::fputs(MISSING_DATA_MESSAGE, stdout);
        std::fflush(stdout);
        if (!data.reason.empty()) std::fprintf(stderr, "%s\n", data.reason.c_str());
        return 1;
    }
    // Refused data stops the run with its error. The data's warnings are printed only for data
    // that was accepted.
    if (data.status == DataStatus::refused) {
        std::fprintf(stderr, "%s\n", data.error.c_str());
        return 1;
    }
    for (const auto& warning : data.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    // The exact least-squares problem of these crosses, to judge the fits by;
    // without the memory for it the run goes on unchecked.
    std::unique_ptr<ExactProblem> exact;
    // A failed allocation leaves exact null. That skips check_run later, and the fits still run.
    try {
        exact = make_exact_problem(run.design, cross_count, allele_count, lower_bound,
                                   upper_bound, phenotype_mean);
        print_warning(rank_warning(*exact));
    } catch (const std::bad_alloc&) {
        print_warning(UNCHECKED_WARNING);
    }

    FitSettings fits;
    fits.workers = available_cpus();
    // The state as the fits begin, kept so that check_run receives it after the fits have moved
    // random_state on.
    const std::uint32_t first_state = random_state;
    double smallest_spent_error = std::numeric_limits<double>::infinity();
    // Called for each fit: prints its progress and keeps the smallest spent_best_error seen.
    // Starting from infinity means the first outcome always sets it.
    const FitProgress countdown = [&](int fit, const FitOutcome& outcome) {
        print_fit_progress(stdout, fit, outcome.budget_messages);
        if (outcome.spent_best_error < smallest_spent_error) {
            smallest_spent_error = outcome.spent_best_error;
        }
    };
    // The records point into the static storage, so run_fits writes estimates and R squared in
    // place for the p-values and reports below.
    const FitRecords records{&run.estimates[0][0], FIT_COUNT, run.fit_r_squared};
    // Only running out of memory stops the run here.
    if (run_fits(run.design, run.observed_phenotypes, run.phenotypes, run.simplex,
                 run.vertex_errors, FIT_COUNT, records, countdown, fits) == FITS_OUT_OF_MEMORY) {
        std::fputs("Error: not enough memory for the fits\n", stderr);
        return 1;
    }
    permutation_p_values(run.p_values, run.estimates, run.fit_r_squared);
    // The reports are written before the checks, so a check's warning or memory failure cannot
    // keep the results from being written.
    const std::string error = write_reports(run.estimates, run.fit_r_squared, run.p_values,
                                            stdout, RESULTS_FILE_NAME);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // With no exact problem there is nothing to check against, and UNCHECKED_WARNING has already
    // been printed.
    if (exact) {
        try {
            const RunChecks checks =
                check_run(*exact, run.design, run.observed_phenotypes, run.estimates,
                          run.fit_r_squared, first_state, smallest_spent_error, fits.workers);
            for (const auto& warning : checks.warnings) print_warning(warning);
        } catch (const std::bad_alloc&) {
            print_warning(UNCHECKED_WARNING);
        }
    }
    // Printed after every other warning; an empty result prints nothing.
    print_warning(lower_bound_p_warning(&run.estimates[0][0], FIT_COUNT, FIT_COUNT,
                                        parameter_count, allele_count, lower_bound));
    return 0;
}
