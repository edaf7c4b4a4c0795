// Fuzz target for the data file reader and what follows it: any bytes either
// give a data set within quen's limits or one refusal line naming the
// file; never a crash, an overflow or a half-read data set. Small accepted
// data sets go on through the 1001 fits (with a budget of a few evaluations),
// the p-values, the exact optimum and the warnings about the fit, whose
// invariants are checked.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "analysis/warnings.h"
#include "exact/bounded_least_squares.h"
#include "inference/permutation_p_values.h"
#include "permutation/fit_loop.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool is_one_line(const std::string& text, const char* start) {
    return text.rfind(start, 0) == 0 && text.find('\n') == std::string::npos;
}

// The whole run after the reader, kept small enough for many runs a second.
void run_pipeline(DataSet& data) {
    if (data.budget > 3) data.budget = 3;
    const int m = data.parameters;
    const int cross_count = data.crosses;
    const double lower_bound = data.lower;
    const double upper_bound = data.upper;
    FitRun run;
    run.random_state = static_cast<std::uint32_t>(data.crosses * 7919 + data.alleles);
    Estimates estimates;
    FitRSquared fit_r_squared;
    run_permutation_fits(data, run, estimates, fit_r_squared, {});
    // Every estimate was clamped into the bounds (onto the lower one when
    // the bounds cross), and the last permutation holds the observed values.
    for (int p = 0; p < m; ++p) {
        for (int f = 0; f < FIT_COUNT; ++f) {
            const double e = estimates[p][f];
            require(e == lower_bound || (e >= lower_bound && e <= upper_bound));
        }
    }
    std::vector<double> permuted(run.phenotypes.begin(), run.phenotypes.begin() + cross_count);
    std::vector<double> observed(data.phenotypes.begin(), data.phenotypes.begin() + cross_count);
    std::sort(permuted.begin(), permuted.end());
    std::sort(observed.begin(), observed.end());
    require(permuted == observed);
    for (int j = 0; j <= m; ++j) {
        const double p = j < m ? legacy_parameter_p(estimates[j], PERMUTATION_COUNT)
                               : legacy_r_squared_p(fit_r_squared.data(), PERMUTATION_COUNT);
        require(p >= 0.0 && p <= 1.0 && !std::signbit(p));
        if (j < m) require(p <= 0.5);
    }

    // The exact optimum is inside the box and no worse than fit 0's point;
    // the warnings about the fit speak in single lines.
    auto problem = make_exact_problem(data.design, data.crosses, data.alleles, data.lower,
                                      data.upper, data.mean);
    ExactWorkspace workspace;
    const ExactSolution optimum = solve_exact(*problem, data.phenotypes.data(), workspace);
    for (const double x : optimum.parameters) require(x >= problem->lower && x <= problem->upper);
    ExactSolution at_fit0 = optimum;
    at_fit0.parameters.clear();
    for (int p = 0; p < m; ++p) at_fit0.parameters.push_back(estimates[p][0]);
    certify_solution(*problem, data.phenotypes.data(), at_fit0);
    if (optimum.certified && std::isfinite(at_fit0.rss)) {
        require(optimum.rss <= at_fit0.rss * (1 + 1e-9) + 1e-9 * optimum.tss + 1e-300);
    }
    const std::vector<double> fit0(at_fit0.parameters);
    for (const std::string& line :
         {rank_warning(*problem), optimum_warning(*problem, optimum, fit0.data(), at_fit0.rss),
          r_squared_warning(fit_r_squared[0],
                            phenotypes_do_not_vary(data.phenotypes.data(), cross_count))}) {
        require(line.empty() || is_one_line(line, "Warning: "));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DataSet set;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const DataOutcome outcome = parse_cross_data(in, "quendata.txt", set, QUEN_LIMITS);
    if (outcome.status != DataStatus::ok) {
        require(outcome.status == DataStatus::refused);
        require(is_one_line(outcome.error, "Error: quendata.txt: "));
        require(outcome.warnings.empty());
        return 0;
    }
    for (const std::string& warning : outcome.warnings) {
        require(is_one_line(warning, "Warning: quendata.txt: "));
    }
    const int n = set.alleles;
    require(n >= 1 && n <= QUEN_MAX_ALLELES);
    require(set.crosses >= 1 && set.crosses <= QUEN_MAX_CROSSES);
    require(set.parameters == n + n * (n - 1) / 2);
    require(set.design.rows() == static_cast<std::size_t>(set.crosses));
    require(set.design.columns() == static_cast<std::size_t>(set.parameters));
    require(set.phenotypes.size() == static_cast<std::size_t>(set.crosses));
    require(std::isfinite(set.lower) && std::isfinite(set.upper));
    require(std::isfinite(set.mean));
    for (int i = 0; i < set.crosses; ++i) {
        require(std::isfinite(set.phenotypes[i]));
        double sum = 0.0;
        for (int j = 0; j < set.parameters; ++j) {
            const double cell = set.design[i][j];
            require(cell >= 0.0 && cell <= 1.0 && std::floor(cell * 4) == cell * 4);
            sum += cell;
        }
        require(sum <= 1.0);
    }
    if (n <= 3 && set.crosses <= 8) {
        run_pipeline(set);
    }
    return 0;
}
