/*
 * Builds the plain values the HTML report page is drawn from, and assembles a run's output files.
 * page_header fills the settings list both page builders share, and trait_plots copies each
 * allele's and pair's estimates out of an AnalysisResult, adding a field trial's section through
 * add_trial. fill_table then turns TSV-style rows into cells that each carry a sort key,
 * shortening numbers through sort_key and shown_cell. html_input does this for one trait from
 * tsv_report's text, table_html_input once per trait from table_term_rows, and run_files builds
 * the JSON last because its manifest takes the other files' text.
 */
#include "output/html_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "data/escape.h"
#include "output/output_set.h"
#include "output/outputs.h"

namespace {

// Always returns at least one part: empty text gives one empty part, and a trailing separator
// gives an empty last part, so "a\tb\n" split on '\n' is {"a\tb", ""}. When find returns npos,
// substr's count is huge and it takes the rest of the text.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// What a TSV cell sorts by: its number; the words in an order that reads
// well (intercept, alleles, pairs; lower bound, free, upper bound; FALSE
// before TRUE); NaN, sorted last, for NA and anything else.
double sort_key(const std::string& cell) {
    // The words are checked before any number parsing, so "TRUE" sorts as exactly 1 and "lower" as
    // -1.
    static const std::pair<const char*, double> WORDS[] = {
        {"FALSE", 0}, {"TRUE", 1},  {"intercept", 0}, {"allele", 1},
        {"pair", 2},  {"lower", -1}, {"free", 0},     {"upper", 1},
    };
    for (const auto& [word, key] : WORDS) {
        if (cell == word) return key;
    }
    // Empty is tested first because strtod on "" leaves end at the string's start, which equals
    // its end, and the cell would otherwise sort as 0.
    if (cell.empty() || cell == "NA") return std::nan("");
    char* end = nullptr;
    const double value = std::strtod(cell.c_str(), &end);
    // The whole cell must be consumed, so "1.5x" sorts as NaN rather than 1.5.
    return end == cell.c_str() + cell.size() ? value : std::nan("");
}

// A TSV cell as the page shows it: numbers to the digits a reader compares
// (estimates 6 significant, standard errors and t 4, p-values 3); the
// full value stays the cell's sort key, and the TSV has it.
std::string shown_cell(const std::string& column, const std::string& cell, double key) {
    // TRUE and FALSE have finite keys from the word table, so they are excluded by name; the
    // "parameter" column is returned unchanged even when numeric.
    if (!std::isfinite(key) || cell == "TRUE" || cell == "FALSE" || column == "parameter") {
        return cell;
    }
    char* end = nullptr;
    std::strtod(cell.c_str(), &end);
    // Words with finite keys, such as "allele" or "upper", fail to parse here and keep their text.
    if (end != cell.c_str() + cell.size()) return cell;  // a word
    // Columns starting "p_" get 3 digits, "estimate" 6, all others 4: 0.0123456 in p_two_sided
    // shows as "0.0123", and 1.23456789 as a standard error shows as "1.235".
    const int digits = column.rfind("p_", 0) == 0 ? 3 : column == "estimate" ? 6 : 4;
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, key);
    return text;
}

}  // namespace

// The whole file is read into memory before hashing, so the hash covers every byte fread returned.
std::string file_sha256(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // The path is escaped to valid UTF-8 before it goes into the message.
    const auto failure = [&path](int error) {
        return std::runtime_error(escape_bytes(path, Keep::utf8) +
                                  ": cannot read it for the report's checksum: " +
                                  std::strerror(error));
    };
    // errno from the failed fopen carries the system's reason.
    if (file == nullptr) throw failure(errno);
    std::string bytes;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    // errno is read before fclose can change it; when ferror is set but errno is 0, EIO stands in
    // so that the check below still throws.
    const int error = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    // The file is closed before any throw, so a read error does not leak the handle.
    std::fclose(file);
    if (error != 0) throw failure(error);
    return sha256_hex(bytes);
}

namespace {

HtmlReportInput page_header(const AnalysisResult& result, const QuenxSettings& settings,
                            const std::string& data_checksum, const std::string& run_id) {
    HtmlReportInput in;
    in.title = "quenx: " + settings.data_file;
    // Only the exact method reports its chosen test; every other method is shown as the raw test.
    const TestKind test = result.method == Method::exact ? result.choices.test : TestKind::raw;
    // The order is fixed: table_html_input inserts "bounds" at index 4, which places it just
    // before "test".
    in.settings = {
        {"program", std::string("quenx ") + QUEN_VERSION},
        {"data file", settings.data_file},
        {"method", method_name(result.method)},
        {"coding", coding_name(result.choices)},
        {"test", std::string(test_name(test)) + ": " + test_description(result) +
                     (result.effect_tests_withheld ? "; withheld: a bound is active" : "")},
        {"permutations", std::to_string(result.permutations)},
        {"random stream", std::string(rng_name(result.choices.rng)) + " (" +
                              rng_stream(result.choices.rng) + ")"},
        {"threads", std::to_string(settings.threads)},
        {"run id", run_id},
    };
    in.seed = settings.seed;
    in.data_checksum = data_checksum;
    return in;
}

// NaN and infinities print as "NA"; the default of 4 significant digits turns 0.123456 into
// "0.1235".
std::string shown_number(double value, int digits = 4) {
    if (!std::isfinite(value)) return "NA";
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// A field trial's section: its tests and shares, and each environment's
// allele effects.
void add_trial(HtmlTrait& trait, const TrialResult& t, double global_p,
               const std::vector<std::string>& labels) {
    // The p-value shown is the caller's global_p, printed to 3 digits.
    trait.trial.push_back({"global F test of the genetic effects given the trial's terms",
                           "F " + shown_number(t.global_f) + " on " + std::to_string(t.genetic_df) +
                               " and " + std::to_string(t.residual_df) + " degrees of freedom, p " +
                               shown_number(global_p, 3)});
    trait.trial.push_back({"partial R squared of the genetic effects", shown_number(t.genetic_partial_r_squared)});
    for (const SourceShare& share : t.shares) {
        trait.trial.push_back({"share of the sum of squares: " + shown_utf8(share.source),
                               shown_number(share.share)});
    }
    trait.trial.push_back({"permutations", t.permuted_within.empty()
                                               ? std::string("across every cross")
                                               : "within each level of " + shown_utf8(t.permuted_within)});
    if (!t.weight.empty()) trait.trial.push_back({"weights", shown_utf8(t.weight)});
    if (t.maternal) trait.trial.push_back({"maternal effects", "the first parent's alleles"});
    // Without an allele-by-environment result, the section ends after the trial's tests and
    // shares.
    if (!t.gxe) return;
    const GxeResult& g = *t.gxe;
    trait.trial.push_back({"allele by environment F test",
                           "F " + shown_number(g.f) + " on " + std::to_string(g.df) + " and " +
                               std::to_string(g.residual_df) + " degrees of freedom, p " +
                               shown_number(g.p, 3)});
    for (const EnvironmentEffect& e : g.effects) {
        // Effects are grouped by consecutive runs of the same environment name, so effects for A,
        // A, B, A make three groups: A, B, A.
        if (trait.environments.empty() || trait.environments.back().name != e.environment) {
            trait.environments.push_back({e.environment, {}});
        }
        // e.allele indexes labels directly and must lie within them; environment effects have no
        // p-values, so both are NaN.
        trait.environments.back().alleles.push_back(
            {labels[static_cast<std::size_t>(e.allele)], e.estimate, e.se, std::nan(""), std::nan(""),
             e.estimable});
    }
}

// The plots' part of one trait: labels[k] names allele k.
HtmlTrait trait_plots(const AnalysisResult& result, const std::string& name,
                      const std::vector<std::string>& labels) {
    HtmlTrait trait;
    trait.name = name;
    trait.r_squared = reported_r_squared(result);
    trait.r_squared_p = result.r_squared_p_two_sided;
    trait.crosses = result.crosses;
    trait.rank = result.rank;
    trait.parameters = result.parameters;
    const int n = result.alleles;
    for (int a = 0; a < n; ++a) {
        // The first n entries of result.parameter are the alleles' own effects.
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(a)];
        trait.alleles.push_back({labels[static_cast<std::size_t>(a)], p.estimate, p.se,
                                 p.p_two_sided, p.p_max_t, p.estimable});
    }
    // Pairs in the parameters' order: (1, 2), (1, 3), ..., (n - 1, n).
    std::size_t c = static_cast<std::size_t>(n);
    // c starts at n, so for n = 3 the pairs (0,1), (0,2) and (1,2) read parameters 3, 4 and 5; the
    // loop stops early if parameter runs out.
    for (int a = 0; a < n - 1; ++a) {
        for (int b = a + 1; b < n && c < result.parameter.size(); ++b, ++c) {
            const ParameterResult& p = result.parameter[c];
            trait.pairs.push_back({a, b, p.estimate, p.se, p.p_two_sided, p.p_max_t, p.estimable});
        }
    }
    trait.permutation_r_squared = result.permutation_r_squared;
    // The trial's global p is the run's two-sided R squared p-value.
    if (result.trial) add_trial(trait, *result.trial, result.r_squared_p_two_sided, labels);
    return trait;
}

// The effects table's rows from TSV lines; `text_columns` of them hold
// labels, shown as they are and sorted by `label_rank` (the first by the row).
void fill_table(HtmlTrait& trait, const std::vector<std::string>& columns,
                const std::vector<std::vector<std::string>>& rows, std::size_t text_columns,
                const std::vector<std::string>& labels) {
    trait.table_columns = columns;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        HtmlTableRow row;
        row.cells = rows[r];
        for (std::size_t k = 0; k < row.cells.size(); ++k) {
            // Every cell gets exactly one sort key, so sort_keys stays index-aligned with cells.
            if (k == 0) {
                // The first column sorts in the files' order.
                row.sort_keys.push_back(static_cast<double>(r + 1));
            } else if (k < text_columns) {
                // A label sorts by its position in labels, and text not found there sorts as NaN.
                const auto at = std::find(labels.begin(), labels.end(), row.cells[k]);
                row.sort_keys.push_back(at == labels.end() ? std::nan("")
                                                           : static_cast<double>(at - labels.begin()));
            } else {
                row.sort_keys.push_back(sort_key(row.cells[k]));
                // A cell beyond the header's columns still gets a key, but keeps its raw text
                // because no column name picks its digits.
                if (k < trait.table_columns.size()) {
                    row.cells[k] =
                        shown_cell(trait.table_columns[k], row.cells[k], row.sort_keys[k]);
                }
            }
        }
        trait.table_rows.push_back(std::move(row));
    }
}

}  // namespace

HtmlReportInput html_input(const AnalysisResult& result, const QuenxSettings& settings,
                           const std::string& data_checksum, const std::string& run_id) {
    HtmlReportInput in = page_header(result, settings, data_checksum, run_id);
    in.warnings = warning_lines(result.warnings);
    std::vector<std::string> labels;
    // Alleles are labelled from "1", so label k names allele k + 1.
    for (int a = 0; a < result.alleles; ++a) labels.push_back(std::to_string(a + 1));
    HtmlTrait trait = trait_plots(result, "phenotype", labels);

    std::vector<std::string> lines = split(tsv_report(result), '\n');
    // tsv_report's final newline leaves an empty last part, which is dropped so it does not become
    // an empty row.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The first line is the header; every later line becomes a row.
    if (!lines.empty()) {
        std::vector<std::vector<std::string>> rows;
        for (std::size_t r = 1; r < lines.size(); ++r) rows.push_back(split(lines[r], '\t'));
        fill_table(trait, split(lines.front(), '\t'), rows, 1, labels);
    }
    in.traits.push_back(std::move(trait));
    return in;
}

HtmlReportInput table_html_input(const std::vector<TraitAnalysis>& traits,
                                 const std::vector<std::string>& labels,
                                 const QuenxSettings& settings, const std::string& data_checksum,
                                 const std::string& run_id) {
    // The header is taken from the first trait's result, so traits must not be empty.
    HtmlReportInput in = page_header(traits.front().result, settings, data_checksum, run_id);
    in.settings.insert(in.settings.begin() + 4,
                       {"bounds", settings.bounds_given ? shortest(settings.lower) + ", " +
                                                              shortest(settings.upper)
                                                        : std::string("none")});
    std::vector<std::string> columns = table_term_columns();
    // Each row's first cell is removed as well, keeping cells aligned with columns.
    columns.erase(columns.begin());  // the trait: one section each
    for (const TraitAnalysis& analysis : traits) {
        HtmlTrait trait = trait_plots(analysis.result, analysis.use.name, labels);
        trait.warnings = warning_lines(analysis.result.warnings);
        std::vector<std::vector<std::string>> rows = table_term_rows(analysis, labels);
        for (auto& row : rows) row.erase(row.begin());
        // term, kind, allele_1, allele_2: the labels' columns are 2 and 3.
        fill_table(trait, columns, rows, 4, labels);
        in.traits.push_back(std::move(trait));
    }
    return in;
}

std::string report_page(const AnalysisResult& result, const QuenxSettings& settings,
                        const std::string& data_checksum, const std::string& run_id) {
    return html_report(html_input(result, settings, data_checksum, run_id));
}

OutputFiles run_files(const std::vector<TraitAnalysis>& traits, const RunRecord& record,
                      const std::string& data_checksum, bool report) {
    const bool table = record.format == SourceFormat::table;
    // model_tsv is filled only for table data and html only with report, so both stay empty
    // otherwise.
    OutputFiles files{run_text(traits, record), run_tsv(traits, record), ""};
    if (table) files.model_tsv = table_model_tsv(traits);
    // The run id is derived from the run's seed and shared by the page and the JSON manifest.
    const std::string run_id = make_run_id(record.info.seed);
    if (report) {
        const QuenxSettings shown = shown_settings(record, "", true);
        files.html = table ? html_report(table_html_input(traits, record.labels, shown,
                                                          data_checksum, run_id))
                           : report_page(numeric_run_result(traits, record), shown, data_checksum,
                                         run_id);
    }
    // The JSON is built after every other file because with_manifest takes their text, including
    // an empty page when no report is made.
    files.json = with_manifest(run_json(traits, record), run_id, files.text, files.tsv,
                               files.html, files.model_tsv);
    return files;
}
