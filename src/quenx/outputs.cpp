/*
 * Turns an AnalysisResult into quenx's four texts: a fixed-width table in quen's layout, a
 * tab-separated table, an indented JSON document with the settings and the fit, and a short
 * summary for standard output. Each walks result.parameter in index order, the alleles first and
 * then the pairs, and writes doubles through shortest. In the TSV and JSON, a parameter the
 * crosses do not determine gets NA or null in place of its values. write_output_files with a write
 * call stages the text, TSV and JSON as PREFIX.*.quenx-new files, then renames them into place in
 * that order.
 */
#include "quenx/outputs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <unistd.h>

#include "diagnostics/diagnostics.h"

namespace {

// printf-style formatting onto the end of a string, however wide the result.
__attribute__((format(printf, 2, 3))) void append(std::string& out, const char* format, ...) {
    // The first vsnprintf, with a null buffer, only measures and uses up args, so a copy is kept
    // for the second pass that writes.
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A length of zero, or a negative one from a formatting error, appends nothing.
    if (length > 0) {
        // The extra byte takes the NUL that vsnprintf always writes; the resize below drops it
        // again.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(length));
        out += text;
    }
    va_end(again);
}

// A free parameter gets an empty name, which the TSV writes as an empty column and the JSON
// replaces with null.
const char* bound_name(BoundState state) {
    switch (state) {
        case BoundState::lower: return "lower";
        case BoundState::upper: return "upper";
        case BoundState::free: break;
    }
    return "";
}

// What a parameter without an estimate has instead, for the JSON.
std::string undetermined_reason(const AnalysisResult& result) {
    // For example, rank 18 of 21 parameters gives "the crosses do not determine it (the design has
    // rank 18 of 21)".
    return "the crosses do not determine it (the design has rank " + std::to_string(result.rank) +
           " of " + std::to_string(result.parameters) + ")";
}

// The simplex method prints every estimate it reached in the text table; the exact method prints
// NA for parameters the crosses do not determine.
bool shows_estimate(const AnalysisResult& result, const ParameterResult& p) {
    return p.estimable || result.method == Method::simplex;
}

// A double for the JSON: a number, or its name as a string when it has no
// JSON number.
nlohmann::json number(double value) {
    // nlohmann::json writes a non-finite double as null, so NaN and the infinities go as the
    // strings "NaN", "Inf" and "-Inf" instead.
    if (std::isfinite(value)) return value;
    return shortest(value);
}

nlohmann::json number_or_null(bool present, double value) {
    if (!present) return nullptr;
    return number(value);
}

std::string tsv_value(bool present, double value) { return present ? shortest(value) : "NA"; }

}  // namespace

// std::to_chars without a format gives the shortest text that reads back as the same double, so
// 0.1 is "0.1", not "0.10000000000000001"; 32 characters hold any double.
std::string shortest(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string text_report(const AnalysisResult& result) {
    // The table is quen's layout: R squared and its legacy p, then the phenotype mean, then one
    // line per allele labelled 1 to n, then one per pair a < b.
    const int n = result.alleles;
    const int m = result.parameters;
    std::string out;
    append(out, "%18.4f%12.3f\n%18.4f\n", result.r_squared, result.r_squared_p_legacy,
           result.phenotype_mean);
    const auto value_columns = [&](const ParameterResult& p) {
        if (shows_estimate(result, p)) {
            append(out, "%12.4f%12.3f\n", p.estimate, p.p_legacy);
        } else {
            append(out, "%12s%12s\n", "NA", "NA");
        }
    };
    for (int a = 0; a < n; ++a) {
        append(out, "%6d", a + 1);
        value_columns(result.parameter[static_cast<std::size_t>(a)]);
    }
    int c = n;
    // Pairs follow the alleles in parameter order: with n = 3, (1,2), (1,3) and (2,3) are
    // parameters 3, 4 and 5; c < m stops the labels if there are fewer parameters than pairs.
    for (int a = 0; a < n - 1; ++a) {
        for (int b = a + 1; b < n && c < m; ++b) {
            append(out, "%3d%3d", a + 1, b + 1);
            value_columns(result.parameter[static_cast<std::size_t>(c)]);
            ++c;
        }
    }
    return out;
}

std::string tsv_report(const AnalysisResult& result) {
    // Every row has these nine columns; a value that is absent, or an se or permutation p-value
    // that is NaN, is written NA.
    std::string out = "parameter\tkind\testimate\tse\tbound\testimable\tp_legacy\tp_two_sided\tp_max_t\n";
    for (int j = 0; j < result.parameters; ++j) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        const bool e = p.estimable;
        out += parameter_name(j, result.alleles) + '\t' + (j < result.alleles ? "allele" : "pair") +
               '\t' + tsv_value(e, p.estimate) + '\t' + tsv_value(e && !std::isnan(p.se), p.se) +
               '\t' + (e ? bound_name(p.bound) : "") + '\t' + (e ? "true" : "false") + '\t' +
               tsv_value(e, p.p_legacy) + '\t' + tsv_value(e && !std::isnan(p.p_two_sided), p.p_two_sided) +
               '\t' + tsv_value(e && !std::isnan(p.p_max_t), p.p_max_t) + '\n';
    }
    return out;
}

std::string json_report(const AnalysisResult& result, const QuenxSettings& settings) {
    using nlohmann::json;
    json root;
    root["version"] = QUEN_VERSION;
    root["data_file"] = settings.data_file;
    root["seed"] = settings.seed;
    root["method"] = method_name(settings.method);
    root["permutations"] = settings.permutations;
    root["threads"] = settings.threads;
    json fit;
    fit["rss"] = number(result.rss);
    fit["optimum_rss"] = number(result.optimum_rss);
    fit["optimum_certified"] = result.optimum_certified;
    // The exact method reports its uncertified solves; the simplex method reports its
    // minimisations that ran out of budget and its permutation fits that stayed above their
    // optimum.
    if (result.method == Method::exact) {
        fit["uncertified_permutations"] = result.uncertified_permutations;
    } else {
        fit["minimisations_out_of_budget"] = result.spent_budgets;
        fit["minimisations_out_of_budget_observed"] = result.spent_budgets_fit_0;
        fit["permutation_fits_short_of_optimum"] = result.short_permutation_fits;
    }
    fit["r_squared"] = number(result.r_squared);
    fit["r_squared_p_legacy"] = number(result.r_squared_p_legacy);
    fit["r_squared_p_two_sided"] = number(result.r_squared_p_two_sided);
    fit["rank"] = result.rank;
    fit["parameter_count"] = result.parameters;
    fit["alleles"] = result.alleles;
    fit["crosses"] = result.crosses;
    fit["tss"] = number(result.tss);
    fit["phenotype_mean"] = number(result.phenotype_mean);
    root["fit"] = fit;
    json parameters = json::array();
    for (int j = 0; j < result.parameters; ++j) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        const bool e = p.estimable;
        json row;
        row["parameter"] = parameter_name(j, result.alleles);
        row["kind"] = j < result.alleles ? "allele" : "pair";
        row["estimate"] = number_or_null(e, p.estimate);
        row["se"] = number_or_null(e && !std::isnan(p.se), p.se);
        // se_reason is written only when the analysis gave one, so a row with a numeric se has no
        // such key.
        if (!p.se_reason.empty()) row["se_reason"] = p.se_reason;
        row["bound"] = e && p.bound != BoundState::free ? json(bound_name(p.bound)) : json(nullptr);
        row["estimable"] = e;
        row["p_legacy"] = number_or_null(e, p.p_legacy);
        row["p_two_sided"] = number_or_null(e && !std::isnan(p.p_two_sided), p.p_two_sided);
        row["p_max_t"] = number_or_null(e && !std::isnan(p.p_max_t), p.p_max_t);
        // Only rows without an estimate carry a reason, which quotes the design's rank.
        if (!e) row["reason"] = undetermined_reason(result);
        parameters.push_back(row);
    }
    root["parameters"] = parameters;
    root["warnings"] = result.warnings;
    // Indented by two spaces, with a final newline so the file ends in one.
    return root.dump(2) + "\n";
}

std::string summary(const AnalysisResult& result, const QuenxSettings& settings) {
    std::string out;
    append(out, "quenx %s: %d alleles (%d parameters), %d crosses, %d permutations, seed %u\n",
           settings.method == Method::exact ? "exact bounded least squares"
                                            : "two-pass simplex as quen",
           result.alleles, result.parameters, result.crosses, result.permutations, settings.seed);
    append(out, "R squared %.4f (p_two_sided %.4g), residual sum of squares %.6g",
           result.r_squared, result.r_squared_p_two_sided, result.rss);
    // Only the simplex method can stop short of the optimum, so only it shows the optimum's RSS
    // beside its own.
    if (settings.method == Method::simplex) append(out, " (optimum %.6g)", result.optimum_rss);
    out += "\n";
    if (settings.method == Method::exact && !result.optimum_certified) {
        out += "The observed fit could not be certified as the least-squares optimum: the "
               "estimates may not be exact (see the warnings)\n";
    }
    if (result.uncertified_permutations > 0) {
        append(out, "%d permutation solves could not be certified as optimal\n",
               result.uncertified_permutations);
    }
    int missing = 0;
    for (const auto& p : result.parameter) missing += p.estimable ? 0 : 1;
    if (missing > 0) {
        append(out, "%d of %d parameters are not determined by the crosses (rank %d)\n", missing,
               result.parameters, result.rank);
    }
    out += "Results in " + settings.prefix + ".txt, " + settings.prefix + ".tsv, " +
           settings.prefix + ".json\n";

    // The smallest family-wise p-values, ties in parameter order.
    std::vector<int> order;
    for (int j = 0; j < result.parameters; ++j) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        // Parameters with a NaN p_max_t would break the ordering, so only estimable ones with a
        // number take part.
        if (p.estimable && !std::isnan(p.p_max_t)) order.push_back(j);
    }
    // stable_sort keeps parameters with equal p-values in index order, so the table is the same on
    // every run.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return result.parameter[static_cast<std::size_t>(a)].p_max_t <
               result.parameter[static_cast<std::size_t>(b)].p_max_t;
    });
    constexpr std::size_t SHOWN = 5;
    if (order.size() > SHOWN) order.resize(SHOWN);
    // With no candidates the table and its heading are left out.
    if (order.empty()) return out;
    out += "Smallest family-wise p-values:\n";
    append(out, "%-10s%14s%12s%12s\n", "parameter", "estimate", "p_max_t", "p_two_sided");
    for (const int j : order) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        append(out, "%-10s%14.4f%12.4g%12.4g\n", parameter_name(j, result.alleles).c_str(),
               p.estimate, p.p_max_t, p.p_two_sided);
    }
    return out;
}

std::string write_output_files(const std::string& prefix, const OutputFiles& files,
                               WriteCall write_call) {
    // The three paths are renamed in this order, so PREFIX.json is the last to change.
    const std::string paths[3] = {prefix + ".txt", prefix + ".tsv", prefix + ".json"};
    const std::string* contents[3] = {&files.text, &files.tsv, &files.json};
    // Whole temporaries first: replace_file writes and syncs each through a
    // file of its own, so a temporary is never seen half-written either.
    std::string staged[3];
    const auto remove_staged = [&](int count) {
        for (int i = 0; i < count; ++i) ::unlink(staged[i].c_str());
    };
    for (int i = 0; i < 3; ++i) {
        // The temporary sits beside its target, so the rename below stays within one file system.
        staged[i] = paths[i] + ".quenx-new";
        std::string error = replace_file(staged[i], *contents[i], write_call);
        if (!error.empty()) {
            remove_staged(i);
            // Name the file the user asked for, not the temporary.
            const std::string temporary = "Error: " + staged[i] + ":";
            // rfind with position 0 tests for the prefix, so only an error line that begins by
            // naming the temporary is rewritten.
            if (error.rfind(temporary, 0) == 0) {
                error = "Error: " + paths[i] + ":" + error.substr(temporary.size());
            }
            return error;
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Each rename replaces its target in one step; a failure here leaves the earlier files
        // already replaced.
        if (std::rename(staged[i].c_str(), paths[i].c_str()) != 0) {
            const int error = errno;
            // The ones before are already in place; the rest are dropped.
            for (int r = i; r < 3; ++r) ::unlink(staged[r].c_str());
            return "Error: " + paths[i] + ": cannot replace it: " + std::strerror(error);
        }
    }
    return "";
}
