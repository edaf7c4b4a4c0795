// quenx's codings and per-effect tests around the exact fit: the fits'
// estimates re-expressed in the chosen coding, the per-effect Freedman-Lane
// tests of src/inference run on quenx's own permutations, and the warnings
// that tell what the p-values of a bounded fit are and are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/data_set.h"
#include "exact/bounded_least_squares.h"
#include "inference/effect_tests.h"
#include "analysis/analysis.h"
#include "analysis/settings.h"

EffectCoding engine_coding(const EffectChoices& choices);

// Whether the allele's effect is in the sum that sum-to-zero sets to zero
// (choices.summed; every allele when it is empty).
bool in_sum(const EffectChoices& choices, int allele);

// Rewrites the legacy estimates of every fit (parameter p of fit f at
// estimates[p * stride + f], y = mean + A p) into the coding's effects, whose
// model is y = intercept + A p': the allele effects shifted by c (the summed
// alleles' mean for sum-to-zero, the reference allele's for reference) and
// the intercept mean + 2 c, since every cross's allele columns add up to 2. The fitted
// values are unchanged. intercept gets each fit's intercept; legacy leaves
// everything as it is and intercept empty.
void recode_fits(double* estimates, std::size_t stride, int fits, int alleles,
                 double phenotype_mean, const EffectChoices& choices,
                 std::vector<double>& intercept);

// The exact fit of a coding whose box is on its own effects, with a free
// intercept: the problem's columns are centred, so that the intercept is
// the mean of what they leave.
//   reference:   the columns of the effects other than the reference allele.
//   sum-to-zero: the columns of alleles 1..n-1 less the last allele's, and
//                the pairs; the last allele's effect, minus the sum of the
//                others, is the problem's linear bound (linear_bound.h).
struct CodedDesign {
    std::unique_ptr<ExactProblem> problem;  // null: the coding cannot box its effects
    std::vector<int> effect_of;  // problem column -> parameter (alleles then pairs)
    int derived = -1;            // sum-to-zero: the last allele, minus the sum of the others
};
CodedDesign coded_design(const ExactProblem& legacy, const EffectChoices& choices);

// Whether one fit's estimates in the coding (parameter p at estimates[p *
// stride]) lie strictly inside the box, for every effect the box bounds
// (the problem's columns and, in sum-to-zero, the last allele's effect).
bool inside_coded_box(const CodedDesign& design, const double* estimates, std::size_t stride,
                      double lower, double upper);

// Fits of the coded problem (its parameter v of fit i at estimates[v *
// count + i]) as the m effects of the coding, the reference allele's 0, into
// `estimates` (p * count + i), and each fit's intercept, the phenotype mean
// less the column means times the effects.
void expand_coded_fits(const CodedDesign& design, int parameters, const FitBlock& block,
                       double phenotype_mean, std::vector<double>& estimates,
                       std::vector<double>& intercept);

// The coded problem's per-parameter values (standard errors, bound states)
// at the m parameters; `absent` at those the problem leaves out.
template <class T>
std::vector<T> expand_coded(const CodedDesign& design, int parameters, const std::vector<T>& values,
                            T absent) {
    std::vector<T> out(static_cast<std::size_t>(parameters), absent);
    for (std::size_t v = 0; v < design.effect_of.size(); ++v) {
        out[static_cast<std::size_t>(design.effect_of[v])] = values[v];
    }
    return out;
}

// quenx's permutation f + 1 of this seed as the engine's permutation f: the
// shuffle that the whole-phenotype test applies to the phenotypes, applied
// to the row numbers, so that permutation numbering is the run's.
// The problem gives the sizes that place each permutation's random state.
// With first_fit, the engine's permutation f is quenx's first_fit + f: a job
// that makes a share of the permutations makes the run's own. On philox the
// engine's permutation f is the stream's permutation first_fit + f.
PermutationSource quenx_permutations(const ExactProblem& problem, std::uint32_t seed,
                                     int permutations, int first_fit = 1,
                                     Rng rng = Rng::legacy);
// The same for data of `crosses` crosses and `parameters` parameters.
PermutationSource quenx_permutations(int crosses, int parameters, std::uint32_t seed,
                                     int permutations, int first_fit, Rng rng);

// Work allowed for the bounded refits of a run (see EffectTestOptions::
// max_refit_work): 24 alleles x 1000 crosses with one bound active and
// K = 1000 estimate 1.7e11 (minutes) and run; a tight box there, 9e12
// (hours), is withheld with a warning that gives the estimate.
inline constexpr double MAX_REFIT_WORK = 5e11;

// The per-effect tests of the observed data on the problem's design, over
// quenx's permutations first_fit .. first_fit + permutations - 1; with
// bounded_refits, the problem's box and refits of the bounded fit.
EffectTests per_effect_tests(const ExactProblem& problem, const PhenotypeVector& observed,
                             std::uint32_t seed, int permutations, int threads,
                             const EffectChoices& choices, int first_fit = 1,
                             bool bounded_refits = false);

// What the coding and the chosen test make of one run.
struct CodedEffects {
    EffectChoices choices;
    // Parameters that the raw test's max-T and the constant check take: the
    // estimable ones, less the reference allele.
    std::vector<char> raw_tested;
    std::vector<char> fixed;
    bool has_intercept = false;
    ParameterResult intercept{};
    bool per_effect = false;  // p_two_sided and p_max_t come from tests
    bool withheld = false;    // per-effect tests asked for, but a bound is active
    bool refitted = false;    // a bound is active and the tests refit the bounded fit
    EffectTests tests;
    std::vector<Warning> warnings;
};

// Re-expresses the observed fit's estimates (m values, fit 0's) in the
// coding (recode_fits) and, for the exact method, runs the engine: its
// standard errors replace the legacy ones in the other codings, its
// estimability replaces the legacy one, and with --test effect its p-values
// replace the raw ones. With a parameter on a bound the per-effect tests
// refit the bounded model (legacy, and a coding that boxes its own effects)
// or are withheld (sum-to-zero's fallback to the legacy box). The tests take
// permutations range.first..range.last of the seed's sequence.
//
// With coded_intercept (a fit made in the coding, coded_design) the
// estimates, bound states and standard errors are already the coding's and
// the box is on them; a bounded fit keeps its own standard errors.
struct CodingJob {
    const ExactProblem& problem;
    const PhenotypeVector& observed;  // the phenotypes in file order
    std::uint32_t seed;
    FitRange range;
    int threads;
    Method method;
    const EffectChoices& choices;
};

// The observed fit as the fits left it, which code_effects settles in the
// coding: its estimates re-expressed in place, its estimability and
// standard errors replaced by the coding's.
struct ObservedCoding {
    const std::vector<BoundState>& bound;
    double* estimates;  // m values, fit 0's
    std::vector<char>& estimable;
    std::vector<double>& se;
    const double* coded_intercept = nullptr;
};

CodedEffects code_effects(const CodingJob& job, const ObservedCoding& fit);

// Parameter j's t, fixed flag and, for the per-effect test, p-values.
void set_effect_result(const CodedEffects& coded, int j, ParameterResult& r);

// The choices, the intercept and whether the tests were withheld.
void set_coded_summary(const CodedEffects& coded, AnalysisResult& result);

// "Warning: " line for parameters on a bound in the observed fit, or "";
// legacy false: they are the legacy parameters of a fit shown in another coding.
std::string on_bound_warning(const std::vector<std::string>& names, bool legacy);

// "Warning: " line when a bounded fit leaves more than the total sum of
// squares unexplained, or "".
std::string worse_than_mean_warning(bool bounded, double rss, double tss);

