/*
 * Runs quen from start to end: reads the cross data under quen's limits, then fits by the simplex
 * with a countdown after each fit and writes the console report and results file. A file that
 * cannot be opened, data that are refused or memory that runs out ends the run with status 1. The
 * missing-data message goes to standard output; every other message goes to standard error.
 */
#include "programs/quen/run_analysis.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "data/cross_data.h"
#include "output/results_lines.h"
#include "permutation/fit_loop.h"
#include "platform/cpu_count.h"
#include "programs/quen/console.h"

namespace {

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
}

// The run after its data are read: the simplex's fits with their countdown,
// then the report and the warnings around it.
int analyse_and_report(const DataSet& data, std::uint32_t seed) {
    AnalysisOptions options;
    options.method = Method::simplex;
    options.seed = seed;
    options.permutations = PERMUTATION_COUNT;
    options.threads = available_cpus();
    // Called as each fit finishes, to print its budget messages and its step of the countdown.
    options.each_fit = [](int fit, const FitOutcome& outcome) {
        print_fit_progress(stdout, fit, outcome.budget_messages);
    };
    AnalysisResult result;
    try {
        result = analyse(data, options);
    } catch (const std::bad_alloc&) {
        std::fputs("Error: not enough memory for the fits\n", stderr);
        return 1;
    }
    // Warnings that belong before the report go out first. Those after it, which take the seed,
    // are printed only once the report and the results file have both been written.
    print_lines(warnings_before_report(result));
    const std::string error = write_reports(result, stdout, RESULTS_FILE_NAME);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    print_lines(warnings_after_report(result, seed));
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
