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
#include "data/data_set.h"
#include "data/design_matrix.h"
#include "quenx/analysis.h"
#include "quenx/effect_analysis.h"
#include "quenx/options.h"
#include "quenx/outputs.h"
#include "run/cpu_count.h"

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

// One trait's crosses as the analysis takes them: the used rows in table
// order, the mean summed as rounded quotients in that order, as the file
// reader sums it.
DataSet trait_data(const CrossTable& table, const TableTrait& trait, double lower, double upper,
                   int budget) {
    DataSet set;
    set.alleles = static_cast<std::int32_t>(table.labels.size());
    set.crosses = static_cast<std::int32_t>(trait.used_count);
    set.parameters = static_cast<std::int32_t>(parameters_of(set.alleles));
    set.lower = lower;
    set.upper = upper;
    set.budget = budget;
    set.design.assign(static_cast<std::size_t>(set.crosses), static_cast<std::size_t>(set.parameters));
    set.phenotypes.reserve(static_cast<std::size_t>(set.crosses));
    std::size_t row = 0;
    for (std::size_t i = 0; i < trait.values.size(); ++i) {
        if (!trait.used[i]) continue;
        const double phenotype = trait.values[i];
        set.phenotypes.push_back(phenotype);
        set.mean = phenotype / static_cast<double>(set.crosses) + set.mean;
        const auto& a = table.alleles[i];
        add_design_row(set.design[row], set.alleles, a[0], a[1], a[2], a[3]);
        ++row;
    }
    return set;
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
    return name == "parameter" || name == "kind" || name == "bound" || name == "trait";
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

// Reads the table text and analyses each trait as quenx does, returning for
// each its outputs as quenx writes them (PREFIX.tsv and PREFIX.json) and the
// R squared of every permutation. A refused table gives list(error = ...).
// coding: "legacy", "sum-to-zero" or "reference"; reference: the allele's
// label when coding is "reference".
// [[Rcpp::export]]
Rcpp::List quen_analyse_table(std::string text, std::vector<std::string> alleles,
                              std::vector<std::string> traits, std::string method,
                              int permutations, double seed, double lower, double upper,
                              int budget, int threads, std::string coding,
                              std::string reference, std::string test) {
    TableOptions options;
    options.alleles = alleles;
    options.traits = traits;
    const TableOutcome outcome = read_cross_table(std::string_view(text), FRAME_NAME, options);
    if (!outcome.table) return Rcpp::List::create(Rcpp::Named("error") = frame_message(outcome.error));
    const CrossTable& table = *outcome.table;

    QuenxSettings settings;
    settings.data_file = "data frame";
    settings.method = method == "simplex" ? Method::simplex : Method::exact;
    settings.permutations = permutations;
    settings.seed = static_cast<std::uint32_t>(seed);
    settings.threads = threads;
    settings.coding = coding == "legacy"        ? Coding::legacy
                      : coding == "reference" ? Coding::reference
                                              : Coding::sum_to_zero;
    settings.test = test == "raw" ? TestKind::raw : TestKind::effect;
    settings.reference_label = 0;
    if (settings.coding == Coding::reference) {
        for (std::size_t k = 0; k < table.labels.size(); ++k) {
            if (table.labels[k] == reference) settings.reference_label = static_cast<int>(k) + 1;
        }
        if (settings.reference_label == 0) {
            return Rcpp::List::create(Rcpp::Named("error") =
                                          "coding: reference allele " + quote_text(reference) +
                                          " is not among the alleles of the crosses");
        }
    }

    Rcpp::List results(table.traits.size());
    for (std::size_t t = 0; t < table.traits.size(); ++t) {
        const TableTrait& trait = table.traits[t];
        const DataSet set = trait_data(table, trait, lower, upper, budget);
        AnalysisResult result;
        try {
            result = analyse(set, settings.method, settings.seed, settings.permutations,
                             settings.threads, {},
                             {settings.coding, settings.reference_label, settings.test}, true);
        } catch (const std::bad_alloc& shortage) {
            Rcpp::stop("trait " + quote_text(trait.name) + ": " +
                       (dynamic_cast<const AnalysisOutOfMemory*>(&shortage) != nullptr
                            ? std::string(shortage.what())
                            : std::string("not enough memory for the analysis")));
        }
        std::vector<double> permutation_r_squared = result.permutation_r_squared;
        results[t] = Rcpp::List::create(
            Rcpp::Named("name") = trait.name, Rcpp::Named("tsv") = tsv_report(result),
            Rcpp::Named("json") = json_report(result, settings),
            Rcpp::Named("text") = text_report(result),
            Rcpp::Named("usage") = describe_trait_use(trait),
            Rcpp::Named("dropped") = static_cast<double>(trait.dropped_count),
            Rcpp::Named("permutation_r_squared") = Rcpp::wrap(permutation_r_squared));
    }
    return Rcpp::List::create(Rcpp::Named("labels") = Rcpp::wrap(table.labels),
                              Rcpp::Named("left_out") = Rcpp::wrap(table.left_out),
                              Rcpp::Named("traits") = results);
}
