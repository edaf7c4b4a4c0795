/*
 * Re-expresses allele estimates from the legacy parameters in the chosen coding (sum-to-zero or
 * reference), builds a bounded problem on the coded effects when the box can go there, and runs
 * the engine's per-effect tests on permutations drawn from quenx's own streams. code_effects is
 * the entry for the observed fit: it recodes the estimates unless the box already sits on the
 * coded effects, collects estimable parameters on a bound, runs the coded tests, builds the
 * intercept and gathers the warnings in reading order. set_effect_result and set_coded_summary
 * then copy that CodedEffects into an AnalysisResult. coded_design and expand_coded_fits are a
 * pair: the first makes a problem whose columns are the coded effects, and the second maps that
 * problem's fits back to one slot per legacy parameter plus an intercept.
 */
#include "analysis/effect_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <span>

#include "analysis/warnings.h"
#include "exact/linear_bound.h"

#include "analysis/analysis.h"
#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "platform/run_stop.h"
#include "random/philox_permutation.h"

// The user's reference_label is 1-based and the engine's reference 0-based. The summed mask is
// passed only for sum-to-zero, so other codings leave the engine's default.
EffectCoding engine_coding(const EffectChoices& choices) {
    EffectCoding coding;
    coding.kind = choices.coding;
    if (choices.coding == Coding::sum_to_zero) coding.summed = choices.summed;
    if (choices.coding == Coding::reference) coding.reference = choices.reference_label - 1;
    return coding;
}

// An empty mask means every allele is summed; otherwise allele must index inside summed.
bool in_sum(const EffectChoices& choices, int allele) {
    return choices.summed.empty() || choices.summed[static_cast<std::size_t>(allele)] != 0;
}

// Works in place on column-major fits, parameter k of fit f at estimates[k * stride + f], so one
// routine serves a single fit (stride 1) and a block. Legacy coding leaves the estimates alone and
// intercept empty. Example, sum-to-zero over two alleles with effects 1 and 3: shift is 2, the
// effects become -1 and 1, and the intercept is phenotype_mean + 4.
void recode_fits(double* estimates, std::size_t stride, int fits, int alleles,
                 double phenotype_mean, const EffectChoices& choices,
                 std::vector<double>& intercept) {
    intercept.clear();
    if (choices.coding == Coding::legacy) return;
    intercept.resize(static_cast<std::size_t>(fits));
    const std::size_t reference = static_cast<std::size_t>(choices.reference_label - 1);
    for (int f = 0; f < fits; ++f) {
        const std::size_t at = static_cast<std::size_t>(f);
        double shift = 0.0;
        if (choices.coding == Coding::sum_to_zero) {
            // Summed in allele order over the summed alleles, then divided once.
            int summed = 0;
            for (int k = 0; k < alleles; ++k) {
                if (!in_sum(choices, k)) continue;
                shift += estimates[static_cast<std::size_t>(k) * stride + at];
                ++summed;
            }
            shift /= summed;
        } else {
            // Reference coding shifts every allele by the reference's own effect, so the reference
            // ends at zero.
            shift = estimates[reference * stride + at];
        }
        for (int k = 0; k < alleles; ++k) estimates[static_cast<std::size_t>(k) * stride + at] -= shift;
        // Written as 0 outright, since the coding fixes the reference there.
        if (choices.coding == Coding::reference) estimates[reference * stride + at] = 0.0;
        intercept[at] = phenotype_mean + 2.0 * shift;
    }
}

// Returns a design with no problem whenever the box has to stay on the legacy parameters; callers
// test design.problem. Sum-to-zero drops the last allele and writes each earlier allele's column
// as a_j - a_last, since that effect is minus the sum of the others. Parameters past the last
// allele keep their columns. Example with three alleles: the columns are a0 - a2 and a1 - a2.
CodedDesign coded_design(const ExactProblem& legacy, const EffectChoices& choices) {
    CodedDesign design;
    const int n = legacy.alleles;
    const int m = legacy.parameters;
    const int last = n - 1;
    const bool sum_to_zero = choices.coding == Coding::sum_to_zero;
    // One allele: the intercept is the whole model and no effect is boxed.
    // Sum-to-zero over some of the alleles: the others' effects are not
    // determined, and the box is left on the legacy parameters.
    if (m == 1) return design;
    if (sum_to_zero && std::any_of(choices.summed.begin(), choices.summed.end(),
                                   [](char in) { return in == 0; })) {
        return design;
    }
    Eigen::MatrixXd columns;
    if (sum_to_zero) {
        design.derived = last;
        columns.resize(legacy.crosses, m - 1);
        for (int j = 0, v = 0; j < m; ++j) {
            if (j == last) continue;
            design.effect_of.push_back(j);
            columns.col(v) = legacy.a.col(j);
            if (j < last) columns.col(v) -= legacy.a.col(last);
            ++v;
        }
    } else {
        // Reference coding simply drops the reference allele's column, and effect_of maps each
        // remaining column to its legacy parameter.
        for (int j = 0; j < m; ++j) {
            if (j != choices.reference_label - 1) design.effect_of.push_back(j);
        }
        columns = legacy.a(Eigen::all, design.effect_of);
    }
    design.problem =
        make_centred_problem(columns, legacy.lower, legacy.upper, legacy.phenotype_mean);
    design.problem->alleles = n;
    design.problem->labels = legacy.labels;
    if (sum_to_zero) {
        // The derived last effect is -1 times the sum of the other allele effects; the linear
        // bound holds it to the same box as the free effects.
        Eigen::VectorXd s = Eigen::VectorXd::Zero(m - 1);
        s.head(last).setConstant(-1.0);
        design.problem->linear_bound = make_linear_bound(*design.problem, s);
        // The crosses leave the last allele's effect open, or no effects
        // that sum to zero fit in a box that excludes 0.
        if (!design.problem->linear_bound || !(legacy.lower <= 0.0 && legacy.upper >= 0.0)) {
            design.problem.reset();
        }
    }
    return design;
}

// Strictly inside, at every coded effect and at the derived one when there is one. A value on a
// bound or a NaN counts as outside. The estimates are indexed by legacy parameter with the given
// stride.
bool inside_coded_box(const CodedDesign& design, const double* estimates, std::size_t stride,
                      double lower, double upper) {
    const auto inside = [&](int p) {
        const double v = estimates[static_cast<std::size_t>(p) * stride];
        return v > lower && v < upper;
    };
    for (const int p : design.effect_of) {
        if (!inside(p)) return false;
    }
    return design.derived < 0 || inside(design.derived);
}

// The block is in coded column order: column v goes to legacy slot effect_of[v]. The dropped
// reference stays 0 from the assign. design.problem must be set, because the intercept reads its
// column means.
void expand_coded_fits(const CodedDesign& design, int parameters, const FitBlock& block,
                       double phenotype_mean, std::vector<double>& estimates,
                       std::vector<double>& intercept) {
    const auto count = static_cast<std::size_t>(block.count);
    estimates.assign(static_cast<std::size_t>(parameters) * count, 0.0);
    intercept.assign(count, 0.0);
    for (std::size_t v = 0; v < design.effect_of.size(); ++v) {
        const double* from = block.estimates + v * count;
        std::copy(from, from + count,
                  estimates.begin() + static_cast<std::ptrdiff_t>(
                                          static_cast<std::size_t>(design.effect_of[v]) * count));
    }
    if (design.derived >= 0) {
        // Minus the sum of the other allele effects, in allele order, as the
        // linear bound sums them.
        double* derived = estimates.data() + static_cast<std::size_t>(design.derived) * count;
        // With derived equal to the last allele, coded columns 0..derived-1 are alleles
        // 0..derived-1, so this sums exactly the other allele effects.
        for (std::size_t i = 0; i < count; ++i) {
            double sum = 0.0;
            for (int k = 0; k < design.derived; ++k) sum += -block.estimates[static_cast<std::size_t>(k) * count + i];
            derived[i] = sum;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Summed in column order, as the refits of the per-effect tests do.
        double shift = 0.0;
        for (std::size_t v = 0; v < design.effect_of.size(); ++v) {
            shift += design.problem->column_mean[v] * block.estimates[v * count + i];
        }
        // The coded problem is centred about the phenotype mean, so the intercept takes back each
        // column mean times its estimate.
        intercept[i] = phenotype_mean - shift;
    }
}

namespace {

// A whole phenotype vector per thread: the shuffle writes into one.
struct RowNumbers {
    // Shared by pointer into the legacy stream's writer, so every copy of the source reads the
    // same identity order.
    PhenotypeVector values;
};

}  // namespace

// Needs only the problem's numbers of crosses and parameters.
PermutationSource quenx_permutations(const ExactProblem& problem, std::uint32_t seed,
                                     int permutations, int first_fit, Rng rng) {
    return quenx_permutations(problem.crosses, problem.parameters, seed, permutations, first_fit,
                              rng);
}

// Writes the row order of permutation f of the source, which is fit first_fit + f of the seed's
// run, so a job covering part of the range reproduces the whole run's permutations.
PermutationSource quenx_permutations(int crosses, int parameters, std::uint32_t seed,
                                     int permutations, int first_fit, Rng rng) {
    auto rows = std::make_shared<RowNumbers>();
    rows->values.resize(static_cast<std::size_t>(crosses));
    // The identity order 0..crosses-1: shuffling it yields the permutation itself rather than
    // permuted phenotypes.
    for (int i = 0; i < crosses; ++i) rows->values[i] = i;
    PermutationSource source;
    source.count = permutations;
    // The tests' threads ask the run's stop before each permutation.
    const RunStop* stop = current_run_stop();
    if (rng == Rng::philox) {
        // On philox the fit index goes straight to the generator, with no state carried from
        // earlier fits.
        source.write = [seed, crosses, first_fit, stop](int f, int* order) {
            check_run_stop(stop);
            philox_permutation(seed, static_cast<std::uint64_t>(first_fit + f),
                               std::span<int>(order, static_cast<std::size_t>(crosses)));
        };
        return source;
    }
    source.write = [seed, rows, crosses, parameters, first_fit, stop](int f, int* order) {
        check_run_stop(stop);
        // Each call its own storage: calls come from several threads.
        PhenotypeVector shuffled(static_cast<std::size_t>(crosses));
        // The legacy stream rebuilds the state quen would hold before this fit's shuffle, so fits
        // can be made in any order on any thread.
        std::uint32_t state = state_before_shuffle_for_fit(seed, first_fit + f, parameters, crosses);
        shuffle_phenotypes(shuffled, rows->values, state);
        for (int i = 0; i < crosses; ++i) order[i] = static_cast<int>(shuffled[i]);
    };
    return source;
}

// Copies the observed phenotypes into the engine's vector type. With permutations 0 the engine
// still returns its observed-fit results, which run_coded_tests uses for the coding's standard
// errors alone.
EffectTests per_effect_tests(const ExactProblem& problem, const PhenotypeVector& observed,
                             std::uint32_t seed, int permutations, int threads,
                             const EffectChoices& choices, int first_fit, bool bounded_refits) {
    Eigen::VectorXd y(problem.crosses);
    for (int i = 0; i < problem.crosses; ++i) y[i] = observed[i];
    EffectTestOptions options;
    options.coding = engine_coding(choices);
    options.threads = threads;
    // The data file's box is on the legacy parameters: the engine refits it
    // in coding legacy only. Elsewhere no box, and the caller withholds the
    // tests when a bound is active.
    if (bounded_refits) {
        options.lower = problem.lower;
        options.upper = problem.upper;
        options.bounded_refits = true;
        options.max_refit_work = MAX_REFIT_WORK;
    }
    return run_effect_tests(problem.a, problem.alleles, y,
                            quenx_permutations(problem, seed, permutations, first_fit, choices.rng),
                            options);
}

// Returns an empty string when no parameter is on a bound. Example, names {"a", "b"} with legacy
// true gives "Warning: a, b sit on a bound …". The prefix "the legacy parameters " is added when
// the bounded fit was made on the legacy parameters but is reported in another coding.
std::string on_bound_warning(const std::vector<std::string>& names, bool legacy) {
    if (names.empty()) return "";
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
    return "Warning: " + std::string(legacy ? "" : "the legacy parameters ") + list + (names.size() == 1 ? " sits" : " sit") +
           " on a bound in the observed fit: p-values and standard errors of parameters on a "
           "bound are not tests of the effect";
}

// Fires only for a bounded fit whose rss exceeds tss; a NaN on either side fails the comparison
// and gives no warning.
std::string worse_than_mean_warning(bool bounded, double rss, double tss) {
    if (!bounded || !(rss > tss)) return "";
    char text[160];
    std::snprintf(text, sizeof text, "%.6g is above the total sum of squares %.6g", rss, tss);
    return std::string("Warning: the bounded fit's residual sum of squares ") + text +
           ": the fit is worse than the phenotype mean alone, R squared is not a proportion of "
           "variance explained here, and its p-value tests no such proportion";
}

namespace {

// The per-effect tests (or, in a coding other than legacy, the engine's
// standard errors alone) of the observed fit, and what they settle in it:
// the fixed reference allele, the coding's estimability and standard
// errors. Returns the engine's reason when it withheld bounded refits.
std::string run_coded_tests(const CodingJob& job, const ObservedCoding& fit, bool bounded,
                            CodedEffects& coded) {
    const EffectChoices& choices = job.choices;
    const bool legacy = choices.coding == Coding::legacy;
    const bool coded_fit = fit.coded_intercept != nullptr;
    // Refits run only when a bound is active, the box lies on the coding being tested (legacy, or
    // coded effects with their own fit), and the per-effect test is chosen.
    const bool refit = bounded && (legacy || coded_fit) && choices.test == TestKind::effect;
    // Permutations are drawn only if the per-effect test can be made: unbounded, or bounded with
    // refits.
    const bool test = choices.test == TestKind::effect && (!bounded || refit);
    coded.tests = per_effect_tests(job.problem, job.observed, job.seed,
                                   test ? job.range.count() : 0, job.threads, choices,
                                   job.range.first, refit);
    coded.per_effect = choices.test == TestKind::effect;
    coded.refitted = coded.tests.bounds == BoundCheck::refitted;
    // Withheld means the user asked for per-effect tests, a bound is active and the engine did not
    // refit.
    coded.withheld = coded.per_effect && bounded && !coded.refitted;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int j = 0; j < job.problem.parameters; ++j) {
        const std::size_t u = static_cast<std::size_t>(j);
        const EffectResult& e = coded.tests.effects[u];
        coded.fixed[u] = e.fixed ? 1 : 0;
        // In legacy coding the observed fit's estimability and standard errors stand as they are.
        if (legacy) continue;
        // Estimability is the coding's: an allele effect that the crosses
        // leave open in one coding can be a determined contrast in another.
        fit.estimable[u] = (e.estimable || e.fixed) ? 1 : 0;
        // A bounded coded fit keeps its own standard errors of the
        // effects off the bounds, as legacy's are.
        if (e.fixed) fit.se[u] = nan;
        else if (!coded_fit || !bounded) fit.se[u] = bounded ? nan : e.se;
    }
    // A non-empty reason appears only when refits were asked for and the engine declined them.
    return refit && !coded.refitted ? coded.tests.warning : "";
}

// The coding's intercept (sum-to-zero and reference), from the observed
// fit's.
ParameterResult coded_intercept(const CodingJob& job, double estimate, bool bounded,
                                const CodedEffects& coded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ParameterResult i{};
    i.estimate = estimate;
    // Only the exact method's unbounded fit has an engine standard error for the intercept.
    i.se = job.method == Method::exact && !bounded ? coded.tests.intercept.se : nan;
    i.bound = BoundState::free;
    // The crosses may leave the level open (an allele carried only in
    // crosses of its own): no number is reported then.
    i.estimable = job.method != Method::exact || coded.tests.intercept.estimable;
    if (!i.estimable) {
        i.se = nan;
        i.se_reason = "not estimable: the crosses do not determine it";
    }
    // t is NaN whenever se is NaN.
    i.t = i.estimate / i.se;
    i.p_legacy = i.p_two_sided = i.p_max_t = nan;
    return i;
}

// The warnings of the coding and its tests, in the order a reader needs them.
void add_coded_warnings(const CodingJob& job, const ObservedCoding& fit,
                        const std::vector<std::string>& on_bound,
                        const std::string& withheld_because, CodedEffects& coded) {
    const EffectChoices& choices = job.choices;
    const bool legacy = choices.coding == Coding::legacy;
    const bool coded_fit = fit.coded_intercept != nullptr;
    // Warnings are added in a fixed order: on a bound, withheld or refitted tests, uncertified
    // refits, then the box left on the legacy parameters.
    add_warning(coded.warnings, WarningKind::on_bound, on_bound_warning(on_bound, legacy || coded_fit));
    // Without a reason from the engine, the general explanation is given; otherwise the engine's
    // reason leads the warning.
    if (coded.withheld && withheld_because.empty()) {
        add_warning(
            coded.warnings, WarningKind::tests_withheld,
            "Warning: a bound is active in the observed fit, so no per-effect permutation test "
            "is made (p_two_sided and p_max_t are NA): a test of the unbounded model would not "
            "test the bounded estimates, and tests of the bounded fit would be conditional on "
            "the box; --coding legacy or reference refits the bounded fit per permutation, and --test raw "
            "gives the whole-phenotype shuffle's p-values, conditional on the box as well");
    } else if (coded.withheld) {
        add_warning(
            coded.warnings, WarningKind::tests_withheld,
            "Warning: " + withheld_because +
            " (p_two_sided and p_max_t are NA); --test raw gives the whole-phenotype shuffle's "
            "p-values, conditional on the box");
    }
    if (coded.refitted) {
        add_warning(
            coded.warnings, WarningKind::tests_refitted,
            "Warning: a bound is active in the observed fit, so the per-effect tests refit the "
            "bounded model for every permutation and are conditional on the box; their t is the "
            "bounded estimate over the bounded fit's residual standard deviation times the "
            "unbounded standard-error factor, not the estimate over its standard error, and an "
            "effect on a bound is capped by it and seldom found");
        if (coded.tests.uncertified_refits > 0) {
            add_warning(
                coded.warnings, WarningKind::refits_uncertified,
                "Warning: " + std::to_string(coded.tests.uncertified_refits) +
                " bounded refits of the per-effect tests could not be certified; they count as "
                "exceeding the observed t, which makes those p-values conservative");
        }
    }
    if (!on_bound.empty() && !legacy && !coded_fit && job.method == Method::exact) {
        // Only sum-to-zero comes here: coded_design could not box its effects.
        const ExactProblem& problem = job.problem;
        const bool some_summed = std::any_of(choices.summed.begin(), choices.summed.end(),
                                             [](char in) { return in == 0; });
        // The reasons are checked in the same order as in coded_design: the box excluding 0 first,
        // then a partial sum, then the last allele left open.
        const std::string why = !(problem.lower <= 0.0 && problem.upper >= 0.0)
                                    ? "the box excludes 0, so no allele effects that sum to zero "
                                      "lie in it"
                                : some_summed ? "the crosses do not determine every allele's "
                                                "effect, which the box would bound"
                                              : "the crosses do not determine the last allele's "
                                                "effect, which the box would bound";
        add_warning(
            coded.warnings, WarningKind::box_on_legacy,
            "Warning: the box cannot be put on the " + coding_name(choices) + " effects here (" +
            why +
            "), so the bounded fit is made on the legacy parameters and re-expressed: its "
            "estimates have no standard errors; --coding legacy or reference gives a bounded fit "
            "with its own, the box on that coding's effects");
    }
}

}  // namespace

CodedEffects code_effects(const CodingJob& job, const ObservedCoding& fit) {
    const ExactProblem& problem = job.problem;
    const EffectChoices& choices = job.choices;
    const int n = problem.alleles;
    const int m = problem.parameters;
    CodedEffects coded;
    coded.choices = choices;
    coded.fixed.assign(static_cast<std::size_t>(m), 0);
    std::vector<double> intercept;
    // When the box lies on the coded effects, the fit already carries its own intercept and its
    // estimates are already coded.
    if (fit.coded_intercept != nullptr) {  // the box is on the coded effects
        intercept.assign(1, *fit.coded_intercept);
    } else {
        // Recodes the observed fit's estimates in place, as a single fit with stride 1.
        recode_fits(fit.estimates, 1, 1, n, problem.phenotype_mean, choices, intercept);
    }
    std::vector<std::string> on_bound;
    for (int j = 0; j < m; ++j) {
        // Parameters that the crosses leave open say nothing by where they rest.
        if (fit.bound[static_cast<std::size_t>(j)] != BoundState::free &&
            fit.estimable[static_cast<std::size_t>(j)]) {
            on_bound.push_back(parameter_name(j, n, problem.labels));
        }
    }
    const bool bounded = !on_bound.empty();
    const bool legacy = choices.coding == Coding::legacy;
    std::string withheld_because;  // the engine's reason, when it withheld refits
    // The exact method consults the engine for any non-legacy coding (for its standard errors) or
    // for the per-effect test. Otherwise coded.fixed stays all zero and no test results are read.
    if (job.method == Method::exact && (!legacy || choices.test == TestKind::effect)) {
        withheld_because = run_coded_tests(job, fit, bounded, coded);
    }
    if (!legacy) {
        coded.has_intercept = true;
        coded.intercept = coded_intercept(job, intercept[0], bounded, coded);
    }
    coded.raw_tested.assign(static_cast<std::size_t>(m), 0);
    for (int j = 0; j < m; ++j) {
        const std::size_t u = static_cast<std::size_t>(j);
        // The raw test and the constant check cover estimable parameters other than the fixed
        // reference.
        coded.raw_tested[u] = fit.estimable[u] && !coded.fixed[u] ? 1 : 0;
    }
    add_coded_warnings(job, fit, on_bound, withheld_because, coded);
    return coded;
}

void set_effect_result(const CodedEffects& coded, int j, ParameterResult& r) {
    const std::size_t u = static_cast<std::size_t>(j);
    r.fixed = coded.fixed[u] != 0;
    // t starts as estimate over se and is NaN for a fixed or non-estimable parameter. The
    // per-effect engine's own t replaces it below when that effect was tested and the tests were
    // not withheld.
    r.t = r.estimable && !r.fixed ? r.estimate / r.se : std::numeric_limits<double>::quiet_NaN();
    if (r.fixed) {
        r.se = r.p_legacy = r.p_two_sided = r.p_max_t = std::numeric_limits<double>::quiet_NaN();
    }
    if (!coded.per_effect) return;
    const EffectResult& e = coded.tests.effects[u];
    if (!coded.withheld && e.tested) r.t = e.t;
    // Withheld tests report NaN p-values instead of the engine's values.
    r.p_two_sided = coded.withheld ? std::numeric_limits<double>::quiet_NaN() : e.p_two_sided;
    r.p_max_t = coded.withheld ? std::numeric_limits<double>::quiet_NaN() : e.p_max_t;
}

void set_coded_summary(const CodedEffects& coded, AnalysisResult& result) {
    // Copies only the coding-wide fields; each parameter's fields come from set_effect_result.
    result.choices = coded.choices;
    result.has_intercept = coded.has_intercept;
    result.intercept = coded.intercept;
    result.effect_tests_withheld = coded.withheld;
    result.effect_tests_refitted = coded.refitted;
}
