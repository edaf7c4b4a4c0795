// quenx's analysis: the observed fit and K permutation fits by either
// method, then standard errors, identifiability, p-values and warnings.
// Works on data that the reader has loaded; prints nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "capacities.h"
#include "exact/bounded_least_squares.h"
#include "quenx/options.h"
#include "run_storage.h"

// Writes the phenotypes that permutation f (f >= 1) of this seed fits: the
// shuffle that quen makes after its fit f - 1. Reads cross_count and
// parameter_count; the run's random state is left alone.
void permutation_for_fit(std::uint32_t seed, int fit, PhenotypeVector& phenotypes,
                         const PhenotypeVector& observed_phenotypes);

// Hears how many permutations are done, in calls from one thread at a time.
using PermutationProgress = std::function<void(int done, int permutations)>;

struct ExactFits {
    ExactSolution observed;  // fit 0's
    int uncertified_permutations = 0;
};

// Fit 0 on the observed phenotypes (a cold solve), then permutations
// 1..K, each warm-started from fit 0's solution so that no answer depends on
// which thread solved what before it. Parameter p of fit f goes to
// estimates[p * (K + 1) + f], its R squared to r_squared[f].
ExactFits run_exact_fits(const ExactProblem& problem, const Design& design,
                         const PhenotypeVector& observed_phenotypes, std::uint32_t seed,
                         int permutations, int threads, double* estimates, double* r_squared_by_fit,
                         const PermutationProgress& progress);

// How many of the simplex's permutation fits (parameter p of fit f at
// estimates[p * (K + 1) + f]) stopped short of their own least-squares
// optimum by more than diagnostics' margin; only certified optima count.
int permutation_fits_short_of_optimum(const ExactProblem& problem, const Design& design,
                                      const PhenotypeVector& observed_phenotypes,
                                      std::uint32_t seed, const double* estimates,
                                      int permutations, int threads);

struct ParameterResult {
    double estimate;
    double se;
    BoundState bound;
    bool estimable;
    double p_legacy;
    double p_two_sided;
    double p_max_t;
    // Why se is not a number, for the JSON; empty when it is one.
    std::string se_reason = {};
};

struct AnalysisResult {
    Method method = Method::exact;
    int alleles = 0;
    int crosses = 0;
    int parameters = 0;
    int permutations = 0;
    int rank = 0;
    double rss = 0.0;          // of fit 0's estimates
    double optimum_rss = 0.0;  // of the bounded least-squares optimum
    double tss = 0.0;
    double phenotype_mean = 0.0;
    double r_squared = 0.0;
    double r_squared_p_legacy = 0.0;
    double r_squared_p_two_sided = 0.0;
    bool optimum_certified = false;  // the exact solve of the observed data
    int uncertified_permutations = 0;  // exact method only
    int spent_budgets = 0;        // simplex method: minimisations that ran out of budget
    int spent_budgets_fit_0 = 0;  // of the observed fit's two
    int short_permutation_fits = 0;  // simplex method: above their own optimum
    std::vector<ParameterResult> parameter;
    std::vector<std::string> warnings;  // "Warning: " lines
};

// An allocation the analysis could not make. what() names it for the user:
// which storage, how large, and what would make it smaller.
class AnalysisOutOfMemory : public std::bad_alloc {
public:
    explicit AnalysisOutOfMemory(std::string storage) : storage_(std::move(storage)) {}
    const char* what() const noexcept override { return storage_.c_str(); }

private:
    std::string storage_;
};

// Parameters of quen's fixed layout set by the reader in the run settings;
// storage holds the design and both phenotype vectors. Takes (K + 1) x m
// doubles for the estimates of every fit, held until the p-values are made,
// before any fit starts, so that a shortage of them stops the run at once;
// the solvers' working storage is bounded per thread and taken in the first
// fits. AnalysisOutOfMemory, naming what could not be had, when memory runs out.
AnalysisResult analyse(RunStorage& storage, Method method, std::uint32_t seed, int permutations,
                       int threads, const PermutationProgress& progress);

// Bytes of the estimates an analysis holds, for a message when they cannot be had.
double estimate_storage_bytes(int permutations, int parameters);
