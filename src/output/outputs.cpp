/*
 * Turns one AnalysisResult into the run's readable outputs: a fixed-width text report in quen's
 * layout, a tab-separated table, a JSON document and a short summary for standard output. Every
 * writer walks the parameters in the same order: the alleles, then each pair a<b in turn, then any
 * that remain (a field trial's maternal effects). Shared helpers decide when a value counts as
 * present, so that a parameter that is not estimable, or a NaN standard error, t or p-value,
 * becomes NA in the text and TSV and null in the JSON. reported_r_squared and test_description
 * feed several writers, so the files and the summary agree on the R squared shown and on the test
 * named.
 */
#include "output/outputs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <unistd.h>

#include "analysis/warnings.h"
#include "data/escape.h"
#include "inference/permutation_p_values.h"
#include "analysis/table_analysis.h"
#include "output/append.h"

namespace {

using report_text::append;

// Gives the word for a bound in the TSV and JSON; free, and any value the switch does not list,
// falls through to "free".
const char* bound_name(BoundState state) {
    switch (state) {
        case BoundState::lower: return "lower";
        case BoundState::upper: return "upper";
        case BoundState::free: break;
    }
    return "free";
}

// What a parameter without an estimate has instead, for the JSON.
std::string undetermined_reason(const AnalysisResult& result) {
    // Used wherever a parameter or the intercept has no estimate; with rank 8 and 10 parameters it
    // reads "the crosses do not determine it (the design has rank 8 of 10)".
    return "the crosses do not determine it (the design has rank " + std::to_string(result.rank) +
           " of " + std::to_string(result.parameters) + ")";
}

// The simplex prints whatever it reached for every parameter, even one the crosses do not
// determine; the exact method prints estimates only for estimable parameters and NA otherwise.
bool shows_estimate(const AnalysisResult& result, const ParameterResult& p) {
    return p.estimable || result.method == Method::simplex;
}

// A double for the JSON: a number, or its name as a string when it has no
// JSON number.
nlohmann::json number(double value) {
    // JSON has no number for NaN or the infinities, so those become strings ("NaN", "Inf", "-Inf")
    // and every finite value stays a number.
    if (std::isfinite(value)) return value;
    return shortest(value);
}

nlohmann::json number_or_null(bool present, double value) {
    // An absent value is null whatever it holds, so a stale estimate of a non-estimable parameter
    // never reaches the JSON.
    if (!present) return nullptr;
    return number(value);
}

// Missing values are the word NA, so that every TSV column keeps a token.
std::string tsv_value(bool present, double value) { return present ? shortest(value) : "NA"; }

// A printf conversion of one double, `width` wide; with `spelled`, a value
// that is not finite is "NaN", "Inf" or "-Inf" in that width instead of
// printf's "-nan" or "inf".
__attribute__((format(printf, 2, 0))) void append_number(std::string& out, const char* format,
                                                          int width, double value, bool spelled) {
    // Non-finite values are right-aligned in the same width as a number would take: width 12 and
    // NaN give nine spaces then "NaN"; width 0, as the summary uses, adds no padding. Without
    // spelled, printf's own text is kept.
    if (spelled && !std::isfinite(value)) {
        append(out, "%*s", width, shortest(value).c_str());
        return;
    }
    append(out, format, value);
}

}  // namespace

// The cases are tried in order: a field trial first, then the exact method's per-effect test;
// everything else, the simplex and the raw test included, is the whole-phenotype shuffle.
const char* test_description(const AnalysisResult& result) {
    if (result.trial) {
        return "per-effect Freedman-Lane permutation test of the studentized t, the trial's "
               "terms in every model";
    }
    if (result.method == Method::exact && result.choices.test == TestKind::effect) {
        return "per-effect Freedman-Lane permutation test of the studentized t";
    }
    return "whole-phenotype shuffle (tests no association at all, not this effect)";
}

namespace {

// A field trial's terms below the effects: each nuisance estimate with its
// standard error, each source's share, the genetic effects' partial R
// squared and the global test's F.
std::string trial_text(const TrialResult& trial) {
    // Each line begins with "# " so that the trial's terms stand apart from the effect rows above
    // them, as the header announces.
    std::string out = "# trial terms: estimate and se (not tested)\n";
    for (const NuisanceResult& term : trial.terms) {
        out.append("# ").append(shown_utf8(term.term)).append("\t");
        out.append(shortest(term.estimate)).append("\t").append(shortest(term.se)).append("\n");
    }
    // The shares line is written only when there are shares; each source is followed by its share
    // and a semicolon.
    if (!trial.shares.empty()) {
        out += "# share of the total sum of squares that each term explains given the others (an "
               "environment's with the blocks in it):";
        for (const SourceShare& share : trial.shares) {
            out.append(" ").append(shown_utf8(share.source)).append(" ");
            out.append(shortest(share.share)).append(";");
        }
        out += "\n";
    }
    out += "# the genetic effects' partial R squared " +
           shortest(trial.genetic_partial_r_squared) + "\n";
    // An empty permuted_within means permutations across every cross; the weight clause appears
    // only when a weight is named.
    out += "# global test: F " + shortest(trial.global_f) + " on " +
           std::to_string(trial.genetic_df) + " and " + std::to_string(trial.residual_df) +
           " degrees of freedom; permutations " +
           (trial.permuted_within.empty() ? std::string("across every cross")
                                          : "within each level of " + trial.permuted_within) +
           (trial.weight.empty() ? std::string() : "; weighted by " + trial.weight) + "\n";
    // The allele by environment block is present only when the trial carries a GxE result; its
    // per-environment effects are printed without tests.
    if (trial.gxe) {
        const GxeResult& gxe = *trial.gxe;
        out += "# allele by environment test: F " + shortest(gxe.f) + " on " +
               std::to_string(gxe.df) + " and " + std::to_string(gxe.residual_df) +
               " degrees of freedom, p " + shortest(gxe.p) +
               "\n# allele effects per environment: estimate and se (not tested)\n";
        for (const EnvironmentEffect& e : gxe.effects) {
            out.append("# ").append(shown_utf8(e.term)).append("\t");
            out.append(shortest(e.estimate)).append("\t").append(shortest(e.se)).append("\n");
        }
    }
    return out;
}

std::string text_report_header(const AnalysisResult& result) {
    const std::string global =
        result.trial ? "the global F test of the genetic effects given the trial's terms "
                       "(Freedman-Lane)"
                     : "the whole-phenotype shuffle (the global test)";
    // Written only for the exact method outside the legacy raw run; it names the coding, what each
    // line holds, the effect test and whether it was withheld or refitted because a bound is
    // active.
    return std::string("# quenx exact, coding ") +
           coding_name(result.choices) +
           ". Line 1: R squared and p_two_sided of " + global + ". Line 2: " +
           (result.has_intercept ? "the intercept" : "the phenotype mean") +
           (result.trial && result.trial->maternal
                ? ". Then allele, pair and maternal effects: estimate and p_two_sided, "
                : ". Then allele and pair effects: estimate and p_two_sided, ") +
           test_description(result) + (result.effect_tests_withheld ? " (withheld: a bound is active)" : "") +
           (result.effect_tests_refitted ? " (bounded refits: a bound is active)" : "") +
           (result.trial ? ". The trial's terms follow, # marked."
                         : ". quen's p_legacy is in the TSV and JSON.") +
           "\n";
}

}  // namespace

// The R squared is clamped to [0, 1] only for a certified exact optimum with no parameter on a
// bound; then -1e-12 is reported as 0 and 1.0000000002 as 1. In every other case, NaN included,
// the computed value is shown as it is.
double reported_r_squared(const AnalysisResult& result) {
    bool on_a_bound = false;
    for (const auto& p : result.parameter) on_a_bound = on_a_bound || p.bound != BoundState::free;
    if (result.method != Method::exact || !result.optimum_certified || on_a_bound ||
        std::isnan(result.r_squared)) {
        return result.r_squared;
    }
    return std::clamp(result.r_squared, 0.0, 1.0);
}

std::string text_report(const AnalysisResult& result) { return text_report(result, {}); }

std::string text_report(const AnalysisResult& result, const std::vector<std::string>& labels) {
    const bool labelled = !labels.empty();
    // Six columns match the "%6d" numbering of unlabelled rows; with labels the column widens to
    // the longest parameter name.
    int name_width = 6;
    if (labelled) {
        for (int j = 0; j < result.parameters; ++j) {
            name_width = std::max(name_width, static_cast<int>(parameter_name(j, labels).size()));
        }
    }
    const int n = result.alleles;
    const int m = result.parameters;
    // The simplex's file is quen's, byte for byte: printf's own spelling.
    const bool spelled = result.method == Method::exact;
    // The exact method's file shows the recommended p-values where quen shows
    // its own, and says which they are.
    // The exact method's legacy raw run keeps quen's layout and p_legacy.
    const bool exact = result.method == Method::exact &&
                       !(result.choices.test == TestKind::raw &&
                         result.choices.coding == Coding::legacy);
    std::string out;
    if (exact) out += text_report_header(result);
    append_number(out, "%18.4f", 18, reported_r_squared(result), spelled);
    append_number(out, "%12.3f", 12,
                  exact ? result.r_squared_p_two_sided : result.r_squared_p_legacy, spelled);
    out += '\n';
    if (result.has_intercept && !result.intercept.estimable) {
        append(out, "%18s", "NA");
    } else {
        append_number(out, "%18.4f", 18,
                      result.has_intercept ? result.intercept.estimate : result.phenotype_mean,
                      spelled);
    }
    out += '\n';
    // One row's estimate and p-value columns. In the exact layout a fixed parameter shows "fixed"
    // and a NaN p-value shows "NA"; the legacy layout always prints the legacy p-value.
    const auto value_columns = [&](const ParameterResult& p) {
        if (shows_estimate(result, p)) {
            append_number(out, "%12.4f", 12, p.estimate, spelled);
            if (exact && (p.fixed || std::isnan(p.p_two_sided))) {
                append(out, "%12s", p.fixed ? "fixed" : "NA");
            } else {
                append_number(out, "%12.3f", 12, exact ? p.p_two_sided : p.p_legacy, spelled);
            }
            out += '\n';
        } else {
            append(out, "%12s%12s\n", "NA", "NA");
        }
    };
    // Allele rows come first, numbered from 1 when there are no labels.
    for (int a = 0; a < n; ++a) {
        if (labelled) {
            append(out, "%*s", name_width, parameter_name(a, labels).c_str());
        } else {
            append(out, "%6d", a + 1);
        }
        value_columns(result.parameter[static_cast<std::size_t>(a)]);
    }
    int c = n;
    // Pairs follow in the order (1,2), (1,3), ..., (2,3), ...; with three alleles, parameters 3, 4
    // and 5 are the pairs 1-2, 1-3 and 2-3. The test c < m stops early when the model holds fewer
    // parameters than alleles plus all pairs.
    for (int a = 0; a < n - 1; ++a) {
        for (int b = a + 1; b < n && c < m; ++b) {
            if (labelled) {
                append(out, "%*s", name_width, parameter_name(c, labels).c_str());
            } else {
                append(out, "%3d%3d", a + 1, b + 1);
            }
            value_columns(result.parameter[static_cast<std::size_t>(c)]);
            ++c;
        }
    }
    // A field trial's maternal effects, after the pairs.
    for (; c < m; ++c) {
        // Names the parameters after the pairs through the allele count; unlabelled, the width
        // stays 6.
        append(out, "%*s", name_width, parameter_name(c, n, labels).c_str());
        value_columns(result.parameter[static_cast<std::size_t>(c)]);
    }
    if (result.trial) out += trial_text(*result.trial);
    return out;
}

std::vector<std::string> tsv_fields(const AnalysisResult& result, int j) {
    // A negative j asks for the intercept row. It has no bound, legacy p or tests, so those fields
    // are NA and fixed is FALSE; the bound is "free" when it is estimable.
    if (j < 0) {
        const ParameterResult& i = result.intercept;
        if (!i.estimable) {
            return {"intercept", "intercept", "NA", "NA", "NA", "FALSE", "NA", "NA", "NA", "NA",
                    "FALSE"};
        }
        return {"intercept", "intercept", shortest(i.estimate),
                tsv_value(!std::isnan(i.se), i.se), "free", "TRUE", "NA", "NA", "NA",
                tsv_value(!std::isnan(i.t), i.t), "FALSE"};
    }
    const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
    const bool e = p.estimable;
    // TRUE/FALSE and NA as R and pandas read logicals and missing values;
    // every field has a word, so that no reader shifts columns.
    return {
        parameter_name(j, result.alleles),
        parameter_kind(j, result.alleles),
        tsv_value(e, p.estimate),
        tsv_value(e && !std::isnan(p.se), p.se),
        e ? bound_name(p.bound) : "NA",
        e ? "TRUE" : "FALSE",
        tsv_value(e && !p.fixed && !std::isnan(p.p_legacy),
                  legacy_p_without_rounding(p.p_legacy, result.permutations)),
        tsv_value(e && !std::isnan(p.p_two_sided), p.p_two_sided),
        tsv_value(e && !std::isnan(p.p_max_t), p.p_max_t),
        tsv_value(e && !std::isnan(p.t), p.t),
        p.fixed ? "TRUE" : "FALSE",
    };
}

std::string tsv_report(const AnalysisResult& result) {
    std::string out =
        "parameter\tkind\testimate\tse\tbound\testimable\tp_legacy\tp_two_sided\tp_max_t\tt\t"
        "fixed\n";
    // Starting at -1 puts the intercept row first when the model has one.
    for (int j = result.has_intercept ? -1 : 0; j < result.parameters; ++j) {
        for (const std::string& field : tsv_fields(result, j)) out += field + '\t';
        // Each field is followed by a tab; the last tab is replaced by the newline, so a row has
        // exactly the header's eleven columns.
        out.back() = '\n';
    }
    return out;
}

// merged_chunks above zero marks a report merged from chunks, where the thread count of one run is
// not meaningful, so threads is null.
std::string json_report(const AnalysisResult& result, const QuenxSettings& settings,
                        int merged_chunks) {
    using nlohmann::json;
    json root;
    root["version"] = QUEN_VERSION;
    root["data_file"] = settings.data_file;
    root["seed"] = settings.seed;
    root["rng"] = rng_name(result.choices.rng);
    root["rng_stream"] = rng_stream(result.choices.rng);
    root["method"] = method_name(settings.method);
    root["permutations"] = settings.permutations;
    if (merged_chunks > 0) {
        root["threads"] = nullptr;
        root["merged_chunks"] = merged_chunks;
    } else {
        root["threads"] = settings.threads;
    }
    root["coding"] = coding_name(result.choices);
    // The simplex always reports the raw test, whatever test was chosen.
    root["test"] = test_name(result.method == Method::exact ? result.choices.test : TestKind::raw);
    root["p_two_sided_and_p_max_t_from"] = test_description(result);
    root["p_legacy_is"] =
        "quen's p-value: the share of whole-phenotype shuffles whose estimate is at least the "
        "observed one, folded at 0.5; one-tailed, about twice nominal under the null, and 0 for "
        "a parameter on the lower bound: not a test of the effect";
    root["per_effect_tests_withheld"] = result.effect_tests_withheld;
    root["per_effect_tests_refitted"] = result.effect_tests_refitted;
    json fit;
    fit["rss"] = number(result.rss);
    fit["optimum_rss"] = number(result.optimum_rss);
    fit["optimum_certified"] = result.optimum_certified;
    // The exact method counts uncertified permutation solves; the simplex counts the minimisations
    // that ran out of budget and the permutation fits that fell short of the optimum.
    if (result.method == Method::exact) {
        fit["uncertified_permutations"] = result.uncertified_permutations;
    } else {
        fit["minimisations_out_of_budget"] = result.spent_budgets;
        fit["minimisations_out_of_budget_observed"] = result.spent_budgets_fit_0;
        fit["permutation_fits_short_of_optimum"] = result.short_permutation_fits;
    }
    fit["r_squared"] = number(reported_r_squared(result));
    fit["r_squared_p_legacy"] =
        number(legacy_p_without_rounding(result.r_squared_p_legacy, result.permutations));
    fit["r_squared_p_two_sided"] = number(result.r_squared_p_two_sided);
    fit["rank"] = result.rank;
    fit["parameter_count"] = result.parameters;
    fit["alleles"] = result.alleles;
    fit["crosses"] = result.crosses;
    fit["tss"] = number(result.tss);
    fit["phenotype_mean"] = number(result.phenotype_mean);
    if (result.has_intercept) {
        const ParameterResult& i = result.intercept;
        fit["intercept"] = {{"estimate", number_or_null(i.estimable, i.estimate)},
                            {"se", number_or_null(i.estimable && !std::isnan(i.se), i.se)},
                            {"t", number_or_null(i.estimable && !std::isnan(i.t), i.t)}};
        // "estimable" and "reason" are added to the intercept only when it is not estimable.
        if (!i.estimable) {
            fit["intercept"]["estimable"] = false;
            fit["intercept"]["reason"] = undetermined_reason(result);
        }
    }
    root["fit"] = fit;
    json parameters = json::array();
    for (int j = 0; j < result.parameters; ++j) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        const bool e = p.estimable;
        json row;
        row["parameter"] = parameter_name(j, result.alleles);
        row["kind"] = parameter_kind(j, result.alleles);
        row["estimate"] = number_or_null(e, p.estimate);
        row["se"] = number_or_null(e && !std::isnan(p.se), p.se);
        // se_reason appears only when the result gives one, so most rows omit the key.
        if (!p.se_reason.empty()) row["se_reason"] = p.se_reason;
        row["bound"] = e ? json(bound_name(p.bound)) : json(nullptr);
        row["estimable"] = e;
        row["p_legacy"] = number_or_null(
            e && !p.fixed, legacy_p_without_rounding(p.p_legacy, result.permutations));
        row["p_two_sided"] = number_or_null(e && !std::isnan(p.p_two_sided), p.p_two_sided);
        row["p_max_t"] = number_or_null(e && !std::isnan(p.p_max_t), p.p_max_t);
        row["t"] = number_or_null(e && !std::isnan(p.t), p.t);
        row["fixed"] = p.fixed;
        // A non-estimable row carries the rank explanation next to its null values.
        if (!e) row["reason"] = undetermined_reason(result);
        parameters.push_back(row);
    }
    root["parameters"] = parameters;
    root["warnings"] = warning_lines(result.warnings);
    return root.dump(2) + "\n";
}

std::string summary(const AnalysisResult& result, const QuenxSettings& settings) {
    std::string out;
    // The header line names the method, the design's size, the permutation count and the seed.
    append(out, "quenx %s: %d alleles (%d parameters), %d crosses, %d permutations, seed %u\n",
           settings.method == Method::exact ? "exact bounded least squares"
                                            : "two-pass simplex as quen",
           result.alleles, result.parameters, result.crosses, result.permutations, settings.seed);
    out += "R squared ";
    append_number(out, "%.4f", 0, reported_r_squared(result), true);
    out += " (p_two_sided ";
    append_number(out, "%.4g", 0, result.r_squared_p_two_sided, true);
    out += "), residual sum of squares ";
    append_number(out, "%.6g", 0, result.rss, true);
    // Only the simplex shows the optimum's residual sum of squares beside its own, since its fit
    // may fall short of it.
    if (settings.method == Method::simplex) {
        out += " (optimum ";
        append_number(out, "%.6g", 0, result.optimum_rss, true);
        out += ")";
    }
    out += "\n";
    out += "Coding " + coding_name(result.choices) +
           "; p_two_sided and p_max_t: " + test_description(result) +
           (result.effect_tests_withheld ? ", withheld: a bound is active" : "") +
           (result.effect_tests_refitted ? ", bounded refits: a bound is active" : "") + "\n";
    if (result.has_intercept) {
        if (result.intercept.estimable) {
            out += "Intercept ";
            append_number(out, "%.4f", 0, result.intercept.estimate, true);
            out += " (se ";
            append_number(out, "%.4g", 0, result.intercept.se, true);
            out += ")\n";
        } else {
            out += "Intercept not estimable: " + undetermined_reason(result) + "\n";
        }
    }
    // The certification note depends on the method that was asked for, while the uncertified count
    // depends on the method of the result.
    if (settings.method == Method::exact && !result.optimum_certified) {
        out += "The observed fit could not be certified as the least-squares optimum: the "
               "estimates may not be exact (see the warnings)\n";
    }
    if (result.method == Method::exact && result.uncertified_permutations > 0) {
        append(out, "%d permutation solves could not be certified as optimal\n",
               result.uncertified_permutations);
    }
    int missing = 0;
    for (const auto& p : result.parameter) missing += p.estimable ? 0 : 1;
    // The count of undetermined parameters is given with the design's rank so the user sees why
    // they are missing.
    if (missing > 0) {
        append(out, "%d of %d parameters are not determined by the crosses (rank %d)\n", missing,
               result.parameters, result.rank);
    }
    out += "Results in " + settings.prefix + ".txt, " + settings.prefix + ".tsv, " +
           settings.prefix + ".json" + (settings.report ? ", " + settings.prefix + ".html" : "") +
           "\n";

    // The smallest family-wise p-values, ties in parameter order.
    std::vector<int> order;
    // Only estimable parameters with a family-wise p-value take part in the ranking.
    for (int j = 0; j < result.parameters; ++j) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        if (p.estimable && !std::isnan(p.p_max_t)) order.push_back(j);
    }
    // stable_sort keeps equal p-values in parameter order: p_max_t of 0.01, 0.2 and 0.01 for
    // parameters 0, 1 and 2 list 0, 2, then 1.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return result.parameter[static_cast<std::size_t>(a)].p_max_t <
               result.parameter[static_cast<std::size_t>(b)].p_max_t;
    });
    constexpr std::size_t SHOWN = 5;
    if (order.size() > SHOWN) order.resize(SHOWN);
    // With no ranked parameter the table and its heading are left out entirely.
    if (order.empty()) return out;
    out += "Smallest family-wise p-values:\n";
    append(out, "%-10s%14s%12s%12s\n", "parameter", "estimate", "p_max_t", "p_two_sided");
    for (const int j : order) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        append(out, "%-10s", parameter_name(j, result.alleles).c_str());
        append_number(out, "%14.4f", 14, p.estimate, true);
        append_number(out, "%12.4g", 12, p.p_max_t, true);
        append_number(out, "%12.4g", 12, p.p_two_sided, true);
        out += '\n';
    }
    return out;
}
