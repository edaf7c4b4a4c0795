// What quenx writes: the three result files and the summary, built as text
// from an analysis, and the whole-or-nothing writing of the files.
#pragma once

#include <string>

#include "quenx/analysis.h"
#include "quenx/options.h"
#include "report/results_file.h"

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

// "" when writing PREFIX.txt, PREFIX.tsv and PREFIX.json cannot touch the data
// file; otherwise the one "Error: --out: " line naming the output that is the
// data file. The same file is found by device and inode, through any
// symbolic or hard links, not by name.
std::string output_replaces_data(const std::string& prefix, const std::string& data_file);

struct OutputFiles {
    std::string text, tsv, json;
};

// Writes PREFIX.txt, PREFIX.tsv and PREFIX.json: each first to a temporary
// file beside it, and only once all three are whole on disk are they renamed
// into place, so a failure leaves all three as they were. Returns "" or the
// one "Error: " line naming the file.
std::string write_output_files(const std::string& prefix, const OutputFiles& files,
                               WriteCall write_call = nullptr);
