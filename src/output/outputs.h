// What quenx writes: the three result files and the summary, built as text
// from an analysis. quenx/output_set.h puts the files in place.
#pragma once

#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/settings.h"
#include "data/number_text.h"
#include "output/output_set.h"

// R squared as the outputs show it. For an exact, certified fit with no
// estimate on a bound it is the proportion 1 - rss / tss, in [0, 1] by
// definition, and clamped there (rounding can put an exact fit at
// 1.0000000000000004); otherwise (bounds, the simplex) the explained over
// the total sum of squares can lie outside, and is shown as computed.
double reported_r_squared(const AnalysisResult& result);

// The layout of quen's results file (R squared, mean, allele lines, pair
// lines) with p_legacy. A parameter without an estimate shows NA in both
// columns; a simplex run shows every estimate, as quen does, byte for byte
// (a NaN as printf spells it); the exact method spells values that are not
// finite NaN, Inf and -Inf.
std::string text_report(const AnalysisResult& result);
// The same with a table's allele labels: allele and pair lines start with
// the term's name ("S3", "S3:S10") right-aligned in a column as wide as the
// longest name, 6 at least.
std::string text_report(const AnalysisResult& result, const std::vector<std::string>& labels);

// Where p_two_sided and p_max_t come from, in words: the chosen test.
const char* test_description(const AnalysisResult& result);

// Header line, then one row per parameter, tab-separated: estimable TRUE or
// FALSE, bound lower, upper or free, NA where there is no value.
std::string tsv_report(const AnalysisResult& result);
// The fields of one of its rows: parameter j, or the intercept for j = -1.
std::vector<std::string> tsv_fields(const AnalysisResult& result, int j);

// merged_chunks: the result was merged from that many parts (quenx merge):
// "threads" is null, since the jobs had their own, and "merged_chunks" says
// how many there were; the rest is as the whole run writes it.
std::string json_report(const AnalysisResult& result, const QuenxSettings& settings,
                        int merged_chunks = 0);

// The few lines for standard output: what was fitted, the seed, the files,
// and the parameters with the smallest family-wise p-values.
std::string summary(const AnalysisResult& result, const QuenxSettings& settings);
