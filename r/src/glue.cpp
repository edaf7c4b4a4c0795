// The R package's bridge to the core: a table's text in, quenx's output
// texts out, and the readers that turn those texts into R values. Nothing
// here prints; errors become R conditions.
#include <Rcpp.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/cross_table.h"
#include "analysis/analysis.h"
#include "analysis/settings.h"
#include "analysis/table_analysis.h"
#include "output/table_outputs.h"
#include "platform/cpu_count.h"

namespace {

// The name that the reader's messages give the data frame's text.
constexpr const char* FRAME_NAME = "data";

// The reader names places by line: the header is line 1 and row i of the
// data frame line i + 1 (the text has one line per row). Messages speak of
// rows and column names instead.
std::string frame_message(const std::string& error) {
    const std::string lead = std::string(FRAME_NAME) + ": line ";
    if (error.rfind(lead, 0) != 0) {
        return error.rfind(std::string(FRAME_NAME) + ": ", 0) == 0
                   ? error.substr(std::string(FRAME_NAME).size() + 2)
                   : error;
    }
    std::size_t end = lead.size();
    long long line = 0;
    while (end < error.size() && error[end] >= '0' && error[end] <= '9') {
        line = line * 10 + (error[end] - '0');
        ++end;
    }
    const std::string place = line <= 1 ? "column names" : "row " + std::to_string(line - 1);
    return place + error.substr(end);
}

// How a trait uses the rows, as quenx says it of a file's lines:
//   trait "yield": 46 crosses used, 2 dropped (1 missing an allele, 1 missing the value) at rows 3, 9
std::string describe_use(const TableTrait& trait) {
    std::string out = "trait " + quote_text(trait.name) + ": " + std::to_string(trait.used_count) +
                      " crosses used, " + std::to_string(trait.dropped_count) + " dropped";
    if (trait.dropped_count == 0) return out;
    out += " (" + std::to_string(trait.dropped_missing_allele) + " missing an allele, " +
           std::to_string(trait.dropped_missing_value) + " missing the value)";
    const auto& lines = trait.first_dropped_lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += (i == 0 ? (trait.dropped_count == 1 ? " at row " : " at rows ") : ", ") +
               std::to_string(lines[i] - 1);
    }
    if (trait.dropped_count > static_cast<std::int64_t>(lines.size())) out += ", ...";
    return out;
}

Rcpp::RObject json_to_r(const nlohmann::json& value) {
    using nlohmann::json;
    switch (value.type()) {
        case json::value_t::null: return R_NilValue;
        case json::value_t::boolean: return Rcpp::wrap(value.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return Rcpp::wrap(value.get<double>());
        case json::value_t::string: return Rcpp::wrap(value.get<std::string>());
        case json::value_t::array: {
            Rcpp::List list(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) list[i] = json_to_r(value[i]);
            return list;
        }
        case json::value_t::object: {
            Rcpp::List list(value.size());
            Rcpp::CharacterVector names(value.size());
            std::size_t i = 0;
            for (const auto& [key, item] : value.items()) {
                list[i] = json_to_r(item);
                names[i] = key;
                ++i;
            }
            list.attr("names") = names;
            return list;
        }
        default: return R_NilValue;
    }
}

bool is_logical_column(const std::string& name) { return name == "estimable" || name == "fixed"; }
bool is_text_column(const std::string& name) {
    return name == "trait" || name == "term" || name == "kind" || name == "allele_1" ||
           name == "allele_2" || name == "bound" || name == "parameter";
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) return parts;
        begin = end + 1;
    }
}

}  // namespace

// The columns of a PREFIX.tsv text, typed as its columns are: estimable and
// fixed logical, parameter, kind, bound (and trait) text, the others numbers
// read to the double that the text stands for. NA is a missing value; NaN,
// Inf and -Inf are those values. name names the text in errors.
// [[Rcpp::export]]
Rcpp::List quen_parse_tsv(std::string text, std::string name) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) Rcpp::stop(name + ": empty");
    const std::vector<std::string_view> lines = split(text, '\n');
    const std::vector<std::string_view> header = split(lines[0], '\t');
    const std::size_t rows = lines.size() - 1;
    const std::size_t columns = header.size();
    std::vector<Rcpp::RObject> values(columns);
    std::vector<std::string> names(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        names[c] = std::string(header[c]);
        if (is_logical_column(names[c])) {
            values[c] = Rcpp::LogicalVector(rows);
        } else if (is_text_column(names[c])) {
            values[c] = Rcpp::CharacterVector(rows);
        } else {
            values[c] = Rcpp::NumericVector(rows);
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::vector<std::string_view> fields = split(lines[r + 1], '\t');
        const std::string place = name + ": line " + std::to_string(r + 2);
        if (fields.size() != columns) {
            Rcpp::stop(place + ": " + std::to_string(fields.size()) + " fields, but the header has " +
                       std::to_string(columns));
        }
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string_view field = fields[c];
            const bool missing = field == "NA";
            if (is_logical_column(names[c])) {
                Rcpp::LogicalVector column(values[c]);
                if (missing) {
                    column[r] = NA_LOGICAL;
                } else if (field == "TRUE" || field == "FALSE") {
                    column[r] = field == "TRUE";
                } else {
                    Rcpp::stop(place + ", column " + names[c] + ": \"" + std::string(field) +
                               "\" is not TRUE, FALSE or NA");
                }
            } else if (is_text_column(names[c])) {
                Rcpp::CharacterVector column(values[c]);
                column[r] = missing ? Rcpp::String(NA_STRING) : Rcpp::String(std::string(field));
            } else {
                Rcpp::NumericVector column(values[c]);
                double value = 0.0;
                if (missing) {
                    value = NA_REAL;
                } else if (field == "NaN") {
                    value = R_NaN;
                } else if (field == "Inf") {
                    value = R_PosInf;
                } else if (field == "-Inf") {
                    value = R_NegInf;
                } else {
                    // from_chars rounds correctly: the double that the
                    // shortest text was written for, bit for bit.
                    const char* end = field.data() + field.size();
                    const auto read = std::from_chars(field.data(), end, value);
                    if (read.ec != std::errc() || read.ptr != end) {
                        Rcpp::stop(place + ", column " + names[c] + ": \"" + std::string(field) +
                                   "\" is not a number");
                    }
                }
                column[r] = value;
            }
        }
    }
    Rcpp::List out(columns);
    for (std::size_t c = 0; c < columns; ++c) out[c] = values[c];
    out.attr("names") = Rcpp::wrap(names);
    return out;
}

// A JSON text as R values: objects as named lists, arrays as lists, null as
// NULL, numbers as doubles.
// [[Rcpp::export]]
Rcpp::RObject quen_parse_json(std::string text, std::string name) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        Rcpp::stop(name + ": not JSON: " + std::string(e.what()));
    }
    return json_to_r(value);
}

// Threads when none are asked for, as quenx counts them: Slurm's allotment
// within the affinity mask, or the mask. The warning, if any, is an attribute.
// [[Rcpp::export]]
int quen_default_threads() {
    std::string warning;
    return default_threads(std::getenv("SLURM_CPUS_PER_TASK"), available_cpus(), warning);
}

// Reads the table text and analyses each trait as quenx analyses a table
// (the library's table layer, keeping each permutation's R squared for the
// plot), returning quenx's output texts: PREFIX.tsv, PREFIX.model.tsv,
// PREFIX.json (without the file manifest) and PREFIX.txt. A refused table or
// setting gives list(error = ...). coding: "legacy", "sum-to-zero" or
// "reference"; reference: the allele's label when coding is "reference".
// [[Rcpp::export]]
Rcpp::List quen_analyse_table(std::string text, std::vector<std::string> alleles,
                              std::vector<std::string> traits, std::string method,
                              int permutations, double seed, double lower, double upper,
                              int budget, int threads, std::string coding,
                              std::string reference, std::string test) {
    const auto refused = [](const std::string& message) {
        return Rcpp::List::create(Rcpp::Named("error") = message);
    };
    TableOptions options;
    options.alleles = alleles;
    options.traits = traits;
    const TableOutcome outcome = read_cross_table(std::string_view(text), FRAME_NAME, options);
    if (!outcome.table) return refused(frame_message(outcome.error));
    const CrossTable& table = *outcome.table;

    const Method chosen = method == "simplex" ? Method::simplex : Method::exact;
    EffectChoices choices;
    choices.coding = coding == "legacy"        ? Coding::legacy
                     : coding == "reference" ? Coding::reference
                                             : Coding::sum_to_zero;
    choices.test = test == "raw" ? TestKind::raw : TestKind::effect;
    if (choices.coding == Coding::reference) {
        choices.reference_name = reference;
        choices.reference_label = label_number(table.labels, reference);
    }
    TableModel model;
    model.lower = lower;
    model.upper = upper;
    model.budget = budget;
    const std::string problem = table_run_problem(table, FRAME_NAME, chosen, model, choices);
    if (!problem.empty()) return refused(frame_message(problem));

    std::vector<TraitAnalysis> analyses;
    try {
        analyses = analyse_table(table, model, chosen, static_cast<std::uint32_t>(seed),
                                 permutations, threads, {}, choices, true);
    } catch (const std::bad_alloc& shortage) {
        Rcpp::stop(dynamic_cast<const AnalysisOutOfMemory*>(&shortage) != nullptr
                       ? std::string(shortage.what())
                       : std::string("not enough memory for the analysis"));
    }
    TableRunInfo info;
    info.data_file = "data frame";
    info.seed = static_cast<std::uint32_t>(seed);
    info.method = chosen;
    info.permutations = permutations;
    info.threads = threads;
    info.coding = coding_name(choices);
    info.model = model;

    Rcpp::List permutation_r_squared(analyses.size());
    Rcpp::CharacterVector usage(analyses.size());
    Rcpp::NumericVector dropped(analyses.size());
    for (std::size_t t = 0; t < analyses.size(); ++t) {
        permutation_r_squared[t] = Rcpp::wrap(analyses[t].result.permutation_r_squared);
        usage[t] = describe_use(table.traits[t]);
        dropped[t] = static_cast<double>(table.traits[t].dropped_count);
    }
    return Rcpp::List::create(
        Rcpp::Named("tsv") = table_tsv(analyses, table.labels),
        Rcpp::Named("model_tsv") = table_model_tsv(analyses),
        Rcpp::Named("json") = table_json(analyses, table.labels, table.left_out, info),
        Rcpp::Named("text") = table_text(analyses, table.labels),
        Rcpp::Named("usage") = usage, Rcpp::Named("dropped") = dropped,
        Rcpp::Named("left_out") = Rcpp::wrap(table.left_out),
        Rcpp::Named("permutation_r_squared") = permutation_r_squared);
}
