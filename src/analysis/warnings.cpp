/*
 * Builds the warning lines an analysis prints. Each builder returns "" when there is nothing to
 * report, so add_warning can drop it. Numbers go through format, and one table maps WarningKind to
 * and from names. optimum_warning relies on short_of_optimum for its threshold, and the same
 * margin appears in the permutation warning's wording.
 */
#include "analysis/warnings.h"

#include <string_view>

#include <cmath>
#include <cstdio>


namespace {

// The 64-character buffer truncates longer output; the pattern must take exactly one double.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

std::string rank_warning(const ExactProblem& problem) {
    const int m = problem.parameters;
    // A box of one point fixes every parameter, whatever the crosses.
    if (problem.rank >= m || !(problem.lower < problem.upper)) return "";
    std::vector<int> undetermined;
    for (int j = 0; j < m; ++j) {
        // Collects the indices that problem.undetermined flags, which join_names then writes out
        // under their allele names or labels.
        if (problem.undetermined[static_cast<std::size_t>(j)]) undetermined.push_back(j);
    }
    return "Warning: the crosses determine the parameters only to rank " +
           std::to_string(problem.rank) + " of " + std::to_string(m) +
           "; the data cannot determine " + join_names(undetermined, problem.alleles, problem.labels) +
           ": their estimates and p-values reflect the random start, not the data";
}

bool short_of_optimum(const ExactSolution& optimum, double fit_rss) {
    // Negating the comparison makes a NaN fit_rss count as short. Example: with a total sum of
    // squares of 100 and the 1e-6 margin, a fit is short once its residual sum of squares exceeds
    // the optimum's by more than 1e-4.
    if (!optimum.certified || !(optimum.tss > 0.0) || !std::isfinite(optimum.tss)) return false;
    return !(fit_rss - optimum.rss <= OPTIMUM_MARGIN * optimum.tss);
}

std::string optimum_warning(const ExactProblem& problem, const ExactSolution& optimum,
                            const double* fit_estimates, double fit_rss) {
    // The total sum of squares is checked first, so a zero or non-finite total silences even the
    // uncertified-optimum message.
    if (!(optimum.tss > 0.0) || !std::isfinite(optimum.tss)) return "";
    if (!optimum.certified) {
        return "Warning: the estimates could not be checked against the least-squares optimum: "
               "the exact solver could not certify its answer (residual sum of squares " +
               format("%.6g", optimum.rss) + ", possibly " + format("%.3g", optimum.gap_bound) +
               " above the optimum)";
    }
    if (!short_of_optimum(optimum, fit_rss)) return "";
    std::string line = "Warning: the simplex stopped short of the least-squares fit: residual "
                       "sum of squares " + format("%.7g", fit_rss);
    // Near an exact fit the optimum's residual sum of squares is almost 0, and a percentage of it
    // would blow up.
    if (optimum.rss <= EXACT_FIT_LEVEL * optimum.tss) {
        // A percentage of (nearly) nothing says nothing.
        line += " where the crosses can be fitted exactly (optimum " +
                format("%.3g", optimum.rss) + ")";
    } else {
        // Example: a fit of 10.5 against an optimum of 10 prints "(5% higher)".
        line += " against the optimum's " + format("%.7g", optimum.rss) + " (" +
                format("%.3g", 100.0 * (fit_rss - optimum.rss) / optimum.rss) + "% higher)";
    }
    // Only at full rank is the optimum unique, so only then is an estimate-by-estimate comparison
    // meaningful; fit_estimates must hold problem.parameters values.
    if (problem.rank == problem.parameters) {
        int farthest = 0;
        // Starting below 0 makes parameter 0 the first candidate; ties keep the earlier parameter.
        double distance = -1.0;
        for (int j = 0; j < problem.parameters; ++j) {
            const double d = std::fabs(fit_estimates[j] - optimum.parameters[static_cast<std::size_t>(j)]);
            if (d > distance) {
                distance = d;
                farthest = j;
            }
        }
        line += "; the estimate of " + parameter_name(farthest, problem.alleles, problem.labels) + " is " +
                format("%.6g", fit_estimates[farthest]) + " where the optimum has " +
                format("%.6g", optimum.parameters[static_cast<std::size_t>(farthest)]) +
                " (off by " + format("%.4g", distance) + ")";
    }
    // A run with labels gets the --budget advice; one without gets the header-field advice.
    if (!problem.labels.empty()) return line + "; raise --budget, or use --method exact";
    return line +
           "; raise the maximum evaluations (the last header field), or use the exact analysis "
           "of quenx";
}

std::string printed_p_value(double p) { return format("%.3f", p); }

std::string permutation_optimum_warning(int short_fits, int permutations,
                                        const std::vector<PValueChange>& changes, int alleles,
                                        std::uint32_t seed, RunOf run,
                                        const std::vector<std::string>& labels) {
    // Nothing is said unless some fit stopped short and at least one printed p-value changes.
    if (short_fits <= 0 || changes.empty()) return "";
    // One short fit switches every possessive and verb in the line to the singular.
    const bool one = short_fits == 1;
    std::string line = "Warning: " + std::to_string(short_fits) + " of the " +
                       std::to_string(permutations) + " permutation fits stopped more than " +
                       format("%g", OPTIMUM_MARGIN) + " of the total sum of squares above " +
                       (one ? "its" : "their") + " own least-squares optimum, and with " +
                       (one ? "its optimum in its" : "their optima in their") + " place " +
                       (changes.size() == 1 ? "this printed p-value would change: "
                                            : "these printed p-values would change: ");
    const char* at = one ? " at the optimum" : " at the optima";
    // At most MAX_NAMES changes are listed; the rest are only counted. A parameter below 0 is R
    // squared.
    for (std::size_t t = 0; t < changes.size() && t < MAX_NAMES; ++t) {
        const PValueChange& c = changes[t];
        if (t > 0) line += "; ";
        line += c.parameter < 0 ? std::string("R squared") : parameter_name(c.parameter, alleles, labels);
        line += ": " + c.printed + " printed, " + c.at_optima + at;
    }
    if (changes.size() > MAX_NAMES) {
        line += "; and " + std::to_string(changes.size() - MAX_NAMES) + " more";
    }
    const std::string s = std::to_string(seed);
    const std::string more =
        permutations == 1000 ? "" : " -p " + std::to_string(permutations);
    // A quen run gets both the simplex command that repeats it and the exact command; other runs
    // get only the exact command.
    if (run == RunOf::quen) {
        return line + "; the seed is " + s + ": quenx -m simplex -s " + s +
               " repeats this run, and quenx -s " + s +
               " analyses the same permutations exactly";
    }
    return line + "; quenx -s " + s + more + " analyses the same permutations exactly";
}

std::string constant_parameters_warning(const std::vector<int>& constant, int alleles) {
    // Empty input gives ""; one parameter takes "has", more take "have".
    if (constant.empty()) return "";
    return "Warning: " + join_names(constant, alleles) +
           (constant.size() == 1 ? " has" : " have") +
           " the same value in the observed fit and in every permutation fit: a p-value of 0 "
           "there says that nothing varied, not that an estimate is significant";
}

std::string lower_bound_p_warning(const std::vector<int>& on_lower, int alleles) {
    if (on_lower.empty()) return "";
    const bool one = on_lower.size() == 1;
    return "Warning: " + join_names(on_lower, alleles) + (one ? " sits" : " sit") +
           " on the lower bound in the observed fit: " + (one ? "its" : "their") +
           " printed p-value 0.000 says nothing about the effect (no permutation estimate can "
           "lie below the bound); p-values and standard errors of parameters on a bound are "
           "not tests of the effect";
}

// Every phenotype is compared with the first, so zero or one cross counts as not varying; the
// negated test makes a NaN after the first count as varying.
bool phenotypes_do_not_vary(const double* phenotypes, int crosses) {
    for (int i = 1; i < crosses; ++i) {
        if (!(phenotypes[i] == phenotypes[0])) return false;
    }
    return true;
}

std::string r_squared_warning(double r_squared, bool no_variation) {
    const std::string nothing = "; its p-value says nothing";
    // The 1e-9 slack keeps a rounded value just above 1 a proportion.
    const bool proportion = r_squared >= 0.0 && r_squared <= 1.0 + 1e-9;  // rounding can lift 1
    if (proportion && !no_variation) return "";
    // NaN and infinity are spelled out because %.4f would print them as nan or inf.
    const std::string value = std::isnan(r_squared)   ? "not a number"
                              : std::isinf(r_squared) ? "infinite"
                                                      : format("%.4f", r_squared);
    if (no_variation) {
        // With equal phenotypes an R squared of exactly 0 is the expected value and gives no
        // warning.
        if (proportion && r_squared == 0.0) return "";
        return "Warning: R squared is " + value +
               ": the phenotypes do not vary (all are equal, or there is one cross), so there "
               "is nothing to explain" + nothing;
    }
    if (std::isnan(r_squared)) {
        return "Warning: R squared is not a number: a sum of squares overflowed or a value is "
               "not a number" + nothing;
    }
    return "Warning: R squared is " + value +
           ", above 1: the fitted values vary more about the mean than the phenotypes do, "
           "which a least-squares fit within wide enough bounds never does, so it is not a "
           "share of explained variance" + nothing;
}

bool spent_on_exact_fit(double spent_best_error, double tss) {
    // Example: with a total sum of squares of 1000, a best error up to 1e-9 counts as an exact
    // fit.
    return spent_best_error <= EXACT_FIT_LEVEL * tss;
}

std::string exact_fit_warning() {
    return "Warning: the data are fitted exactly (a residual sum of squares below " +
           format("%g", EXACT_FIT_LEVEL) +
           " of the total), where the relative convergence test cannot be met: minimisations "
           "that spent their budget had already found the fit, and a larger budget will not "
           "change the result";
}

namespace {

struct KindName {
    WarningKind kind;
    const char* name;
};

// One table serves both lookups, so a kind and its name cannot drift apart. A kind missing from
// the table prints "other", and an unknown name reads back as other.
constexpr KindName KIND_NAMES[] = {
    {WarningKind::data, "data"},
    {WarningKind::rank, "rank"},
    {WarningKind::summed, "summed"},
    {WarningKind::uncertified_fit, "uncertified_fit"},
    {WarningKind::optimum, "optimum"},
    {WarningKind::on_bound, "on_bound"},
    {WarningKind::tests_withheld, "tests_withheld"},
    {WarningKind::tests_refitted, "tests_refitted"},
    {WarningKind::refits_uncertified, "refits_uncertified"},
    {WarningKind::box_on_legacy, "box_on_legacy"},
    {WarningKind::worse_than_mean, "worse_than_mean"},
    {WarningKind::short_fits, "short_fits"},
    {WarningKind::spent_budgets, "spent_budgets"},
    {WarningKind::exact_fit, "exact_fit"},
    {WarningKind::uncertified_permutations, "uncertified_permutations"},
    {WarningKind::constant, "constant"},
    {WarningKind::r_squared, "r_squared"},
    {WarningKind::scaled_sums, "scaled_sums"},
    {WarningKind::permuted_within, "permuted_within"},
    {WarningKind::no_gxe_test, "no_gxe_test"},
    {WarningKind::other, "other"},
};

}  // namespace

const char* warning_kind_name(WarningKind kind) {
    for (const KindName& k : KIND_NAMES) {
        if (k.kind == kind) return k.name;
    }
    return "other";
}

WarningKind warning_kind_named(const std::string& name) {
    for (const KindName& k : KIND_NAMES) {
        if (name == k.name) return k.kind;
    }
    return WarningKind::other;
}

std::string warning_text(const Warning& warning) {
    constexpr std::string_view PREFIX = "Warning: ";
    const std::string& line = warning.line;
    // The prefix is removed only when the line begins with it; any other line comes back whole.
    return line.compare(0, PREFIX.size(), PREFIX) == 0 ? line.substr(PREFIX.size()) : line;
}

std::vector<std::string> warning_lines(const std::vector<Warning>& warnings) {
    std::vector<std::string> lines;
    lines.reserve(warnings.size());
    for (const Warning& warning : warnings) lines.push_back(warning.line);
    return lines;
}

void add_warning(std::vector<Warning>& warnings, WarningKind kind, const std::string& line) {
    // Empty lines are dropped, matching the builders above, which return "" when there is nothing
    // to say.
    if (!line.empty()) warnings.push_back({kind, line});
}

std::vector<Warning> as_warnings(WarningKind kind, const std::vector<std::string>& lines) {
    std::vector<Warning> warnings;
    warnings.reserve(lines.size());
    // Unlike add_warning, every line is kept, empty ones included, each with the same kind.
    for (const std::string& line : lines) warnings.push_back({kind, line});
    return warnings;
}
