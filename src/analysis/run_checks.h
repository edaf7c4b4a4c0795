// The checks of a finished quen run against the exact least-squares optimum
// and against what its figures can mean: the warnings to print after the
// report, in order. Computing only; the driver prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/data_set.h"
#include "analysis/warnings.h"
#include "exact/bounded_least_squares.h"

struct RunChecks {
    std::vector<std::string> warnings;
    int short_permutation_fits = 0;  // stopped short of their own optimum
    int uncertified_solves = 0;      // permutation optima that could not be certified
    // Printed p-values that the short fits' optima would change.
    std::vector<PValueChange> p_value_changes;
};

// first_state is the random state at the start of fit 0, from which every
// permutation is made again; smallest_spent_error is the lowest best-vertex
// error of any minimisation that spent its budget (+infinity when none did).
// The permutation optima are found on `workers` threads; the result does not
// depend on their number.
// The estimates hold the data's parameters by row, one column per fit of
// quen's 1001.
RunChecks check_run(const ExactProblem& problem, const DataSet& data, const Estimates& estimates,
                    const FitRSquared& fit_r_squared, std::uint32_t first_state,
                    double smallest_spent_error, int workers);
