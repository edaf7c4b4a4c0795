// A table's analyses as tidy outputs: one row per trait and term, the model
// lines, the JSON, the text report and the lines for the console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/table_analysis.h"

// The settings that the table outputs show besides the analyses.
struct TableRunInfo {
    std::string data_file;  // as valid UTF-8
    std::uint32_t seed = 0;
    Rng rng = Rng::legacy;  // the permutations' stream
    Method method = Method::exact;
    int permutations = 0;
    int threads = 1;
    std::string coding;  // "sum-to-zero", "reference=S3", "legacy"
    TableModel model;
};

// A table field: the text as it is, tabs and line ends (which a label or a
// trait name from a quoted field may hold) as spaces, so that no row breaks.
std::string tsv_text(std::string text);

// The columns of PREFIX.tsv, and one trait's rows of it as fields.
const std::vector<std::string>& table_term_columns();
std::vector<std::vector<std::string>> table_term_rows(const TraitAnalysis& trait,
                                                      const std::vector<std::string>& labels);

// One row per trait and term: trait, term, kind, allele_1, allele_2,
// estimate, se, bound, estimable, p_legacy, p_two_sided, p_max_t, t, fixed.
std::string table_tsv(const std::vector<TraitAnalysis>& traits,
                      const std::vector<std::string>& labels);
// One row per trait: the model line and how many crosses it used.
std::string table_model_tsv(const std::vector<TraitAnalysis>& traits);
// All of it, keys in the order of the TSV columns, and each trait's warnings.
// Of merged_chunks parts (quenx merge): "threads" is null and
// "merged_chunks" says how many, as for the numeric format.
std::string table_json(const std::vector<TraitAnalysis>& traits,
                       const std::vector<std::string>& labels,
                       const std::vector<std::string>& left_out, const TableRunInfo& info,
                       int merged_chunks = 0);
// Each trait's text report in turn, a comment line naming it before.
std::string table_text(const std::vector<TraitAnalysis>& traits,
                       const std::vector<std::string>& labels);
// Each trait's warnings for standard error, each saying which trait it is
// about: "Warning: trait \"yield\": ...".
std::vector<std::string> table_warning_lines(const std::vector<TraitAnalysis>& traits);
// The lines for standard output.
std::string table_summary(const std::vector<TraitAnalysis>& traits,
                          const std::vector<std::string>& labels, const TableRunInfo& info,
                          const std::string& prefix, bool report);
