// quen's own lines, made from the analysis's result (the simplex with the
// legacy coding and the raw test): the console report and the warnings
// around it. Its results file is text_report's (outputs.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analysis.h"

// R squared and its p-value, the phenotype mean, then one line per parameter
// (estimate, p-value) in parameter order, unnumbered. Starts without a line
// break: it continues the countdown's line.
std::string console_report(const AnalysisResult& result);

// The warnings printed before the report: the crosses' rank.
std::vector<std::string> warnings_before_report(const AnalysisResult& result);

// The warnings printed after it, in order: the observed fit against its
// optimum, the permutation fits against theirs (with the seed that repeats
// the run), parameters that no permutation moves, R squared, an exact fit,
// and parameters on the lower bound whose printed p-value says nothing.
std::vector<std::string> warnings_after_report(const AnalysisResult& result, std::uint32_t seed);
