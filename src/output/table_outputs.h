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

// What a run's outputs show besides the traits' analyses, whichever format
// the data came in: a whole run and a merge fill it, the library too.
struct RunRecord {
    SourceFormat format = SourceFormat::table;
    TableRunInfo info;
    std::vector<std::string> labels;    // a table's alleles
    std::vector<std::string> left_out;  // a table's columns neither allele nor trait
    // The numeric reader's warnings that concern the run, first in the JSON.
    std::vector<std::string> data_warnings;
    bool bounds_given = false;  // --bounds, which a table's page shows
    int merged_chunks = 0;      // the parts a merge joined; 0 for a whole run
};

// The settings as the numeric layout's JSON, summary and page show them.
QuenxSettings shown_settings(const RunRecord& record, const std::string& prefix = "",
                             bool report = false);

// The run's files in the layout of its format: a numeric file's (one trait,
// the results file's layout, its JSON with the reader's warnings first) or
// a table's (one row per trait and term). traits holds one trait for the
// numeric format.
std::string run_text(const std::vector<TraitAnalysis>& traits, const RunRecord& record);
std::string run_tsv(const std::vector<TraitAnalysis>& traits, const RunRecord& record);
std::string run_json(const std::vector<TraitAnalysis>& traits, const RunRecord& record);
// A numeric run's one result with every warning of the run, the reader's
// first, and bytes that are not UTF-8 escaped, as its JSON and page show them.
AnalysisResult numeric_run_result(const std::vector<TraitAnalysis>& traits,
                                  const RunRecord& record);
// The analyses' warnings for standard error (the reader's are printed when read).
std::vector<std::string> run_warning_lines(const std::vector<TraitAnalysis>& traits,
                                           const RunRecord& record);
// The lines for standard output, the files named by prefix as shown.
std::string run_summary(const std::vector<TraitAnalysis>& traits, const RunRecord& record,
                        const std::string& prefix, bool report);
