// The console report and the results file, both of fit 0 only.
#pragma once

#include <string>

#include "data/data_set.h"


// R squared and its p-value, the phenotype mean, then one line per parameter
// (estimate, p-value) in parameter order, unnumbered. Starts without a line
// break: it continues the countdown's line.
std::string console_report(const DataSet& data, const Estimates& estimates,
                           const FitRSquared& fit_r_squared, const PValues& p_values);

// The same figures with 1-based allele numbers: R squared, mean, one line per
// allele, then one per allele pair. Values end at column 18, p-values at 30.
std::string results_report(const DataSet& data, const Estimates& estimates,
                           const FitRSquared& fit_r_squared, const PValues& p_values);
