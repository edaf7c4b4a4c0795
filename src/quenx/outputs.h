// What quenx writes: the three result files and the summary, built as text
// from an analysis. quenx/output_set.h puts the files in place.
#pragma once

#include <string>

#include "quenx/analysis.h"
#include "quenx/options.h"
#include "quenx/output_set.h"

// The layout of quen's results file (R squared, mean, allele lines, pair
// lines) with p_legacy. A parameter without an estimate shows NA in both
// columns; a simplex run shows every estimate, as quen does.
std::string text_report(const AnalysisResult& result);

// The shortest decimal that reads back as the same double; "NaN", "Inf" and
// "-Inf" for the others.
std::string shortest(double value);

// Header line, then one row per parameter, tab-separated; NA where there is
// no value.
std::string tsv_report(const AnalysisResult& result);

std::string json_report(const AnalysisResult& result, const QuenxSettings& settings);

// The few lines for standard output: what was fitted, the seed, the files,
// and the parameters with the smallest family-wise p-values.
std::string summary(const AnalysisResult& result, const QuenxSettings& settings);
