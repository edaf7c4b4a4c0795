// quenx's analysis: the observed fit and K permutation fits by either
// method, then standard errors, identifiability, p-values and warnings.
// Works on data that the reader has loaded; prints nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "data/data_set.h"
#include "exact/batched_solver.h"
#include "exact/bounded_least_squares.h"
#include "quenx/options.h"

// Writes the phenotypes that permutation f (f >= 1) of this seed fits: the
// shuffle of the data's phenotypes that quen makes after its fit f - 1.
void permutation_for_fit(const DataSet& data, std::uint32_t seed, int fit,
                         PhenotypeVector& phenotypes);

// Hears how many permutations are done, in calls from one thread at a time.
using PermutationProgress = std::function<void(int done, int permutations)>;

// What the exact permutation fits of one run share, read only.
struct ExactPermutationRun {
    const ExactProblem& problem;
    const BatchedExact& batched;  // of problem
    const DataSet& data;
    std::uint32_t seed;
    const ExactSolution& start;  // fit 0's optimum, the warm start
};

// One thread's storage for permutation fits, reused from block to block.
struct ExactFitBlock {
    BatchWorkspace solver;
    std::vector<PhenotypeVector> phenotypes;  // of fit first + t at t
    std::vector<ExactSolution> solutions;     // of fit first + t at t
};

// Permutation fits first..last (1 <= first <= last) of the run, their
// phenotypes and optima into block.phenotypes and block.solutions (t =
// f - first). Fit f is solved in column (f - 1) mod width of block
// (f - 1) / width whatever the range asked for, so its bits depend on f
// alone; ranges of whole blocks waste nothing.
void solve_permutation_fits(const ExactPermutationRun& run, int first, int last,
                            ExactFitBlock& block);

struct ExactFits {
    ExactSolution observed;  // fit 0's
    int uncertified_permutations = 0;
};

// Fit 0 on the observed phenotypes (a cold solve), then permutations
// 1..K in blocks (solve_permutation_fits), those that leave the box
// warm-started from fit 0's solution, so that no answer depends on which
// thread solved what before it. Parameter p of fit f goes to
// estimates[p * (K + 1) + f], its R squared to r_squared[f].
ExactFits run_exact_fits(const ExactProblem& problem, const DataSet& data, std::uint32_t seed,
                         int permutations, int threads, double* estimates, double* r_squared_by_fit,
                         const PermutationProgress& progress);

struct ParameterResult {
    double estimate;
    double se;
    BoundState bound;
    bool estimable;
    double p_legacy;     // quen's folded tail of the whole-phenotype shuffle
    double p_two_sided;  // of the chosen test
    double p_max_t;      // of the chosen test
    double t = std::numeric_limits<double>::quiet_NaN();  // estimate / se
    bool fixed = false;  // the reference allele: 0 by the coding, not tested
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
    EffectChoices choices;
    bool has_intercept = false;  // sum-to-zero and reference
    ParameterResult intercept{};  // estimate, se and t; no p-values
    // A bound is active in the observed fit: no per-effect permutation test.
    bool effect_tests_withheld = false;
    std::vector<ParameterResult> parameter;
    std::vector<std::string> warnings;  // "Warning: " lines
    // R squared of permutations 1..K, for the report's histogram; empty
    // unless asked for (K doubles).
    std::vector<double> permutation_r_squared;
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

// The analysis of one data set, as read. Takes (K + 1) x m
// doubles for the estimates of every fit, held until the p-values are made,
// before any fit starts, so that a shortage of them stops the run at once;
// the solvers' working storage is bounded per thread and taken in the first
// fits. AnalysisOutOfMemory, naming what could not be had, when memory runs out.
// choices: the coding and the test (exact method only); the default is
// the legacy coding with the raw test. keep_permutation_r_squared: fill
// permutation_r_squared.
AnalysisResult analyse(const DataSet& data, Method method, std::uint32_t seed, int permutations,
                       int threads, const PermutationProgress& progress,
                       const EffectChoices& choices = {},
                       bool keep_permutation_r_squared = false);

// Bytes of the estimates an analysis holds, for a message when they cannot be had.
double estimate_storage_bytes(int permutations, int parameters);
