// quenx's analysis: the observed fit and K permutation fits by either
// method, then standard errors, identifiability, p-values and warnings.
// Works on data that the reader has loaded; prints nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/data_set.h"
#include "exact/batched_solver.h"
#include "exact/bounded_least_squares.h"
#include "analysis/settings.h"
#include "analysis/trial_design.h"
#include "analysis/warnings.h"
#include "permutation/fit_loop.h"

// Writes the phenotypes that permutation f (f >= 1) of this seed fits: on
// the legacy stream the shuffle of the data's phenotypes that quen makes
// after its fit f - 1; on philox permutation f of the seed.
void permutation_for_fit(const DataSet& data, std::uint32_t seed, int fit,
                         PhenotypeVector& phenotypes, Rng rng = Rng::legacy);

// Hears how many permutations are done of how many, in calls from one
// thread at a time: a run's, or a table's over all its traits.
using PermutationProgress = std::function<void(int done, int total)>;

// Permutations first..last of a seed's sequence (1-based, inclusive): the
// whole run's, or one job's share of them.
struct FitRange {
    int first = 1;
    int last = 0;
    int count() const { return last - first + 1; }
};

// Job `chunk` of `chunks` (1 <= chunk <= chunks <= K) takes permutations
// floor((chunk - 1) K / chunks) + 1 .. floor(chunk K / chunks): contiguous,
// each at least one, together 1..K once each.
FitRange chunk_range(int chunk, int chunks, int permutations);

// A run of consecutive fits: fit first + i has parameter p at
// estimates[p * count + i] and R squared at r_squared[i].
struct FitBlock {
    int first = 0;
    int count = 0;
    const double* estimates = nullptr;
    const double* r_squared = nullptr;
};

// Takes the fits as they are made, block by block in fit order, from one
// thread (the caller's): its storage need not outlive the call.
using FitSink = std::function<void(const FitBlock&)>;
// What the exact permutation fits of one run share, read only.
struct ExactPermutationRun {
    const ExactProblem& problem;
    const BatchedExact& batched;  // of problem
    const DataSet& data;
    std::uint32_t seed;
    const ExactSolution& start;  // fit 0's optimum, the warm start
    Rng rng = Rng::legacy;       // the permutations' stream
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

// R squared of a fit of a centred problem (ExactProblem::centred), whose
// prediction about the mean is A p: |A p|^2 over the phenotypes' sum of
// squares about the problem's mean, as quen defines R squared.
double centred_r_squared(const ExactProblem& problem, const double* parameters,
                         const PhenotypeVector& phenotypes);

struct ExactFits {
    ExactSolution observed;  // fit 0's
    int uncertified_permutations = 0;
};

// The exact method's fits of one run: the problem they solve, the data
// whose phenotypes they permute, the seed and stream of the permutations,
// and the threads that solve them.
struct ExactFitJob {
    const ExactProblem& problem;
    const DataSet& data;
    std::uint32_t seed;
    int threads = 1;
    Rng rng = Rng::legacy;
};

// Fit 0 on the observed phenotypes (a cold solve), then permutations
// 1..K in blocks (solve_permutation_fits), those that leave the box
// warm-started from fit 0's solution, so that no answer depends on which
// thread solved what before it. Parameter p of fit f goes to
// estimates[p * (K + 1) + f], its R squared to r_squared[f].
ExactFits run_exact_fits(const ExactFitJob& job, int permutations, double* estimates,
                         double* r_squared_by_fit, const PermutationProgress& progress = {});

// The same fits streamed: fit 0 (a cold solve) to the sink as a block of
// one, then permutations range.first..range.last in blocks of consecutive
// fits, each warm-started from fit 0's solution. Holds the estimates of a
// few hundred fits per thread at a time, whatever the range.
ExactFits stream_exact_fits(const ExactFitJob& job, FitRange range, const FitSink& sink,
                            const PermutationProgress& progress = {});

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
    // Its value in the observed fit is its value in every permutation fit:
    // its p-value says that nothing varied.
    bool constant = false;
    // Why se is not a number, for the JSON; empty when it is one.
    std::string se_reason = {};
};

// A nuisance term's estimate in a field trial's model, with the genetic
// effects free beside it (not permuted, not tested).
struct NuisanceResult {
    std::string term;  // as TrialDesign names it
    std::string kind;  // "environment", "block" or "covariate"
    double estimate = std::numeric_limits<double>::quiet_NaN();
    double se = std::numeric_limits<double>::quiet_NaN();
    double t = std::numeric_limits<double>::quiet_NaN();
    bool estimable = false;
};

// What share of the total sum of squares a factor or covariate explains
// given every other term: the full model's RSS without its columns less
// the full model's, over tss.
struct SourceShare {
    std::string source;
    double share = std::numeric_limits<double>::quiet_NaN();
};

// An allele's effect in one environment, in the allele-by-environment
// model: the alleles' effects are the environment's own, everything else is
// common (not permuted, not tested one by one).
struct EnvironmentEffect {
    std::string term;         // "S3@north"
    int allele = 0;           // 0-based
    std::string environment;  // the level
    double estimate = std::numeric_limits<double>::quiet_NaN();
    double se = std::numeric_limits<double>::quiet_NaN();
    double t = std::numeric_limits<double>::quiet_NaN();
    bool estimable = false;
    bool fixed = false;  // the reference allele's: 0 by the coding
};

// The test whether allele effects differ between environments: the
// allele-by-environment columns given every other term, by Freedman and
// Lane with F = ((RSS_common - RSS) / df) / (RSS / residual_df).
struct GxeResult {
    double f = std::numeric_limits<double>::quiet_NaN();
    int df = 0;
    int residual_df = 0;
    double p = std::numeric_limits<double>::quiet_NaN();  // from the permutations' count
    std::vector<EnvironmentEffect> effects;  // environments in turn, alleles within each
};

// A field trial's part of a result (src/analysis/README.md, Field trials).
// The sums of squares, R squared and the effects' statistics are those of
// weighted least squares when there are weights; R squared's p-value is
// the global test's.
struct TrialResult {
    std::vector<NuisanceResult> terms;  // beside the intercept
    std::vector<SourceShare> shares;
    // 1 - RSS / RSS0: the share of what the nuisance terms leave that the
    // genetic effects explain.
    double genetic_partial_r_squared = std::numeric_limits<double>::quiet_NaN();
    double nuisance_rss = std::numeric_limits<double>::quiet_NaN();
    // The global test of every genetic effect given the nuisance terms:
    // F = ((RSS0 - RSS) / genetic_df) / (RSS / residual_df), by Freedman
    // and Lane on the nuisance model's residuals; its p-value is
    // AnalysisResult::r_squared_p_two_sided.
    double global_f = std::numeric_limits<double>::quiet_NaN();
    int genetic_df = 0;
    int residual_df = 0;
    std::string weight;  // the weight column's name, "" unweighted
    std::string permuted_within;  // the groups' column, "" across every cross
    bool maternal = false;        // the genetic effects end with the maternal ones
    std::optional<GxeResult> gxe;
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
    // Exact method: permutation solves that could not be certified; simplex:
    // permutation optima, which its fits are checked against, that could not
    // be (those fits are not checked).
    int uncertified_permutations = 0;
    int spent_budgets = 0;        // simplex method: minimisations that ran out of budget
    int spent_budgets_fit_0 = 0;  // of the observed fit's two
    int short_permutation_fits = 0;  // simplex method: above their own optimum
    // Simplex method: the printed legacy p-values that those fits' optima
    // would change (parameters the crosses determine, R squared last).
    std::vector<PValueChange> short_fit_changes;
    EffectChoices choices;
    bool has_intercept = false;  // sum-to-zero and reference
    ParameterResult intercept{};  // estimate, se and t; no p-values
    // A bound is active in the observed fit: no per-effect permutation test.
    bool effect_tests_withheld = false;
    bool effect_tests_refitted = false;  // a bound is active: bounded refits, conditional on the box
    std::vector<ParameterResult> parameter;
    std::vector<Warning> warnings;  // in the order they are printed
    // R squared of permutations 1..K, for the report's histogram; empty
    // unless asked for (K doubles).
    std::vector<double> permutation_r_squared;
    // A field trial's model: its nuisance terms, weights and global test.
    std::optional<TrialResult> trial = std::nullopt;
};

// What the p-values need from a range of permutations, in the coding's
// effects: counts, which jobs add up, and the values that a statistic needs
// one by one, which they join in fit order.
struct PermutationPartial {
    FitRange range;
    // Per parameter: permutations whose value is >= the observed one (a NaN on
    // either side is not), for the legacy tail; whose |value| is not below the
    // observed |value|, for the two-sided test; and whether every one equals
    // the observed value.
    std::vector<std::int64_t> at_least;
    std::vector<std::int64_t> as_extreme;
    std::vector<char> same;
    std::int64_t r_squared_at_least = 0;  // as at_least
    std::int64_t r_squared_not_below = 0;  // !(value < observed): NaN values count
    int uncertified = 0;                   // exact permutation solves
    // The per-effect test, per parameter: |t*| >= |t| and max |t*| >= |t|.
    std::vector<std::int64_t> effect_exceedances;
    std::vector<std::int64_t> effect_max_t_exceedances;
    // A field trial's global test: permutations with F* >= F.
    std::int64_t global_at_least = 0;
    // The allele-by-environment test: permutations with F* >= F.
    std::int64_t gxe_at_least = 0;
    // Every permutation's estimates, parameter p of the range's fit i at
    // [p * count + i]: the raw test's max-T scales each parameter by its
    // spread over all permutations, and the simplex's check of short fits
    // recounts them; empty otherwise.
    std::vector<double> estimates;
    // Every permutation's R squared, for the report page or the simplex's
    // check; empty otherwise.
    std::vector<double> r_squared;
    // The simplex method's permutation fits: minimisations out of budget, the
    // smallest best error among them, fits short of their optimum and, per
    // parameter and R squared last, the net permutations their optima move
    // to at least the observed value.
    int spent_budgets = 0;
    double smallest_spent_error = std::numeric_limits<double>::infinity();
    int short_fits = 0;
    std::vector<int> short_fit_gains;
};

// Everything of a result that no permutation changes, and what turns counts
// into p-values: the same in every job of one run, to the bit.
struct ObservedAnalysis {
    AnalysisResult result;  // p-values, uncertified permutations and warnings not yet set
    std::vector<double> observed;  // fit 0's estimates in the coding
    std::vector<char> raw_tested;  // in the raw max-T and the constant check
    std::vector<char> effect_tested;  // in the per-effect tests
    bool per_effect = false;
    bool keep_estimates = false;  // the partials carry every permutation's estimates
    bool keep_r_squared = false;  // the partials carry every permutation's R squared
    bool report_r_squared = false;  // the result keeps them, for the report page
    std::uint32_t seed = 0;
    // The alleles' labels, for a table (empty: "1" to "n"), as warnings name them.
    std::vector<std::string> labels;
    // Simplex: the observed fit's minimisations out of budget (of its 2), its
    // smallest spent best error, the data's budget, and which parameters the
    // short-fit check judges.
    int spent_budgets_fit_0 = 0;
    double smallest_spent_error_fit_0 = std::numeric_limits<double>::infinity();
    int budget = 0;
    std::vector<char> judged;
    // Warnings around those that the permutations decide, in report order.
    std::vector<Warning> warnings_before, warnings_between, warnings_after;
};

struct AnalysisPart {
    ObservedAnalysis observed;
    PermutationPartial partial;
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

// Fits as the outputs code them, block by block in fit order: fit first + i has effect p at estimates[p * count + i], its R
// squared at r_squared[i] and, in a coding with one, its intercept at
// intercept[i] (intercept is null otherwise). Fit 0, the observed one, comes
// first as a block of one. For users who want the null distribution itself.
struct CodedFits {
    int first = 0;
    int count = 0;
    const double* estimates = nullptr;
    const double* r_squared = nullptr;
    const double* intercept = nullptr;
};
using CodedFitSink = std::function<void(const CodedFits&)>;

// The raw test's estimates that a whole run keeps at most: beyond them
// (estimate_storage_bytes) the run makes its fits three times over and
// keeps none (StreamedMaxT), the same bits at three times the fitting.
inline constexpr double KEPT_ESTIMATES_BYTES = 64e6;

// What one analysis is asked beyond its data; analyse's arguments below.
struct AnalysisOptions {
    Method method = Method::exact;
    std::uint32_t seed = 0;
    int permutations = 1000;
    int threads = 1;
    PermutationProgress progress = {};
    EffectChoices choices = {};
    bool keep_permutation_r_squared = false;
    CodedFitSink fits = {};
    // The simplex method's fits one at a time in fit order, fit 0 first,
    // each with its minimisations that ran out of budget: quen's countdown.
    FitProgress each_fit = {};
    // The raw test's estimates kept at most (see KEPT_ESTIMATES_BYTES).
    double kept_estimates_bytes = KEPT_ESTIMATES_BYTES;
    // A field trial's terms beside the genotype (trial_analysis.h): the
    // exact method's per-effect tests in sum-to-zero or reference coding,
    // unbounded, keep them in every model.
    std::optional<TrialDesign> trial = std::nullopt;
};

// The analysis of one data set, as read: finish_analysis of analyse_part
// over permutations 1..K. The per-effect test (the exact method's default)
// counts the fits as they stream past and keeps no permutation's estimates;
// the simplex keeps (K + 1) x m doubles, and so does the raw test up to
// kept_estimates_bytes (beyond, it fits three times and keeps none), taken
// (with the R squared values for the report, when asked for) before any fit starts, so
// that a shortage of them stops the run at once; the solvers' working
// storage is bounded per thread and taken in the first fits.
// AnalysisOutOfMemory, naming what could not be had, when memory runs out.
// choices: the coding and the test (exact method only); the default is
// the legacy coding with the raw test. keep_permutation_r_squared: fill
// permutation_r_squared. fits, when given, hears every fit: the exact
// method's as they stream past, the simplex's (legacy coding) once all are
// made.
AnalysisResult analyse(const DataSet& data, const AnalysisOptions& options);

// The observed fit and permutations range.first..range.last of the seed's
// run of K; as analyse, which is finish_analysis of the part over 1..K.
// keep_raw_estimates false: the raw test's partial keeps no permutation's
// estimates (a chunk streams them to its part's estimates file through
// `fits`), and its max-T is the caller's, given to finish_analysis.
AnalysisPart analyse_part(const DataSet& data, const AnalysisOptions& options, FitRange range,
                          bool keep_raw_estimates = true);

// The result of the observed analysis and partials whose ranges, in the
// order given, are 1..K once each: the same bits whatever the split. Throws
// std::invalid_argument when the ranges or sizes do not fit together.
AnalysisResult finish_analysis(const ObservedAnalysis& observed,
                               const std::vector<PermutationPartial>& partials);

// The same for partials that keep no estimates (the raw test's, without
// keep_raw_estimates), with the max-T p-values made from them elsewhere
// (StreamedMaxT), one per parameter.
AnalysisResult finish_analysis(const ObservedAnalysis& observed,
                               const std::vector<PermutationPartial>& partials,
                               const std::vector<double>& max_t);

// Bytes of the estimates an analysis holds, for a message when they cannot be had.
double estimate_storage_bytes(int permutations, int parameters);
