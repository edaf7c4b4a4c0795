// What quenx's report page shows, taken from its analysis and settings: the
// page itself is drawn by report/html_report.h from these plain values.
#pragma once

#include <string>

#include "analysis/analysis.h"
#include "analysis/settings.h"
#include "output/output_set.h"
#include "analysis/table_analysis.h"
#include "output/table_outputs.h"
#include "output/html_report.h"

// The SHA-256 of a file's bytes, as sha256sum prints it. Throws
// std::runtime_error naming the file and the system's reason when the file
// cannot be read whole.
std::string file_sha256(const std::string& path);

// The page's input for one run of today's format: one trait, "phenotype",
// with alleles labelled "1" to "n". settings are as the JSON shows them
// (the data file's name as valid UTF-8), and result.warnings hold every
// warning of the run, the reader's first. The permutation R squared values
// are result.permutation_r_squared (empty: the page says there are none).
// The effects table has the TSV's columns and rows, in its row order, with
// numbers shown to fewer digits; each sorts by the TSV's full value.
HtmlReportInput html_input(const AnalysisResult& result, const QuenxSettings& settings,
                           const std::string& data_checksum, const std::string& run_id);

// The page's input for a run on a table: one section per trait, alleles
// named by the table's labels, each trait's warnings in its section and its
// effects table with the rows of PREFIX.tsv for it. traits is not empty.
HtmlReportInput table_html_input(const std::vector<TraitAnalysis>& traits,
                                 const std::vector<std::string>& labels,
                                 const QuenxSettings& settings, const std::string& data_checksum,
                                 const std::string& run_id);

// The page of the run, ready to write as PREFIX.html.
std::string report_page(const AnalysisResult& result, const QuenxSettings& settings,
                        const std::string& data_checksum, const std::string& run_id);

// Every file of a run, as a whole run or a merge writes them, in the layout
// of the data's format: text, TSV, a table's model TSV, the JSON with its
// manifest and, with report, the page.
OutputFiles run_files(const std::vector<TraitAnalysis>& traits, const RunRecord& record,
                      const std::string& data_checksum, bool report);
