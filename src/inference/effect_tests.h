// Per-effect permutation tests of the genotype-value model by Freedman and
// Lane: for each effect, the model without it (the rest of the design and, in
// the codings that have one, the free intercept) is fitted, its residuals are
// permuted and added back to its fitted values, the full model is refitted,
// and the studentized statistic t* = estimate* / SE* is compared with the
// observed t. The same permutations serve every effect, which gives the
// single-step max-T family-wise p-value too.
//
// Works on the legacy design A (N x m, alleles then pairs, as the exact fit
// builds it: y - mean = A p, 2 p_k for the kk homozygote, p_a + p_b + p_ab for
// the heterozygote ab). The full model is factored once; each effect's reduced
// fit is a rank-one update of the full one, and the permutations are handled
// in blocks with level-3 products. Pure: reads no global state.
#pragma once

#include <Eigen/Dense>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "inference/coding.h"

// A coding as the tests take it: the kind (inference/coding.h), and for
// reference the allele (0-based) whose effect is 0.
struct EffectCoding {
    Coding kind = Coding::sum_to_zero;
    int reference = 0;
    // sum_to_zero: the alleles whose effects sum to zero, 1 for each (n
    // entries); empty: sum_to_zero_alleles of the design. An allele left out
    // is measured from the others' mean, which the crosses then do not tie it to.
    std::vector<char> summed = {};
    // Maternal allele effects: the design has n more columns after the
    // pairs, the mother's (first parent's) count of each allele, coded as
    // the alleles are: in sum-to-zero over maternal_summed (empty:
    // sum_to_zero_alleles of that block), in reference coding with the same
    // reference allele. Not in legacy.
    bool maternal = false;
    std::vector<char> maternal_summed = {};
};

// The alleles that sum-to-zero coding sums over: the largest set of alleles
// every two of whose effects differ by an amount the crosses determine (in
// the model with a free intercept, [1, A]), the first in allele order among
// sets of one size; every allele when no two alleles' difference is
// determined. One allele that no cross carries, or that only one cross
// carries beside a free pair effect, then leaves the others' effects
// estimable instead of taking every allele effect with it.
// first: the column of A where the alleles' block starts (the maternal
// effects' block has the same form).
std::vector<char> sum_to_zero_alleles(const Eigen::MatrixXd& a, int alleles, int first = 0);

// The permutations to test with. write(f, order) fills order[0..N-1] with
// permutation f (0..count-1) of 0..N-1: row i of permuted data f takes the
// reduced model's residual of row order[i]. Called from several threads at
// once, each f once; must depend on f alone.
struct PermutationSource {
    int count = 0;
    std::function<void(int f, int* order)> write;
};

// A source that hands out the given list; each entry must have N elements.
PermutationSource permutations_from_list(std::vector<std::vector<int>> list);

// The permutations of `whole` kept within groups (exchangeability blocks):
// group[i] (0 <= group[i] < groups) is row i's, and a row only takes a
// residual of its own group. Permutation f's rows of group g, in the order
// in which whole's permutation f lists them, go to g's rows in row order:
// a uniform permutation of each group, independent across groups, when
// whole's are uniform. group has one entry per row.
PermutationSource permutations_within(PermutationSource whole, std::vector<int> group);

// A field trial's part of the model beside the genetic effects: free terms
// (the environments', blocks' and covariates' columns, N x p, not the
// intercept, which the coding has) and weights (N, positive; empty: every
// row 1). The fit is weighted least squares, made as ordinary least squares
// of the rows times sqrt(w) (the whitened space), where the permutations
// exchange the whitened residuals. Each column belongs to a group (an
// environment's columns are one term), whose sum of squares is reported: a
// group nested in another (blocks within environments) is taken out with
// it, so that what each explains does not depend on how the nested one's
// levels are labelled.
struct NuisanceTerms {
    Eigen::MatrixXd columns;
    std::vector<int> group;  // per column, 0 .. groups - 1
    std::vector<int> nested_in = {};  // per group, the group it is nested in, or -1; empty: none
    Eigen::VectorXd weights;
    bool any() const { return columns.cols() > 0 || weights.size() > 0; }
};

struct EffectTestOptions {
    EffectCoding coding;
    int threads = 1;
    // The box of the bounded fit, applied to the effects in the chosen coding
    // (the intercept is free). Infinite: no bounds.
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    // Keep every permuted t (effects x permutations), for checks and plots.
    bool keep_permuted_t = false;
    // With a bound active in the observed fit: refit the bounded model for
    // every effect and permutation (see README.md, Bounds) instead of
    // withholding the tests. In sum-to-zero the last allele's effect is
    // under the box too (a linear bound), and a box that excludes 0 is
    // withheld: no effects that sum to zero lie in it.
    bool bounded_refits = false;
    // Bounded refits allowed (effects x permutations); more withholds the
    // tests with a warning that gives the count. 0: no limit.
    long max_bounded_refits = 0;
    // Estimated work of the refits (subproblem solves x rows x columns of
    // the solver's factor, the solves per refit taken from the first
    // permutations) allowed; more withholds the tests. 0: no limit.
    double max_refit_work = 0.0;
    // Tests only: the refits of (effect j, permutation f) for which this
    // returns true are taken as not certified, as a failed solve leaves them
    // (no design makes the solver fail at will). Must depend on j and f alone.
    std::function<bool(int effect, int permutation)> refit_fails = nullptr;
    // Free nuisance terms and weights (not in legacy, whose mean is a fixed
    // offset; not with bounded refits). With any, every reduced model keeps
    // them, and the global test of the genetic effects is made.
    NuisanceTerms nuisance = {};
    // With the global test: keep the fit of each of its permuted data sets
    // (EffectTests::global_fits).
    bool keep_global_fits = false;
    // The global test of the genetic effects even without nuisance columns
    // or weights (against the intercept alone), as a trial's run makes it
    // whatever its terms. Not in legacy.
    bool global_test = false;
};

// |t*| within this relative distance below |t| counts as a tie, and ties
// count as exceedances: the identity permutation, and any other that leaves
// the data unchanged, must count whatever the rounding of the two routes.
inline constexpr double TIE_TOLERANCE = 1e-8;

struct EffectResult {
    double estimate = std::numeric_limits<double>::quiet_NaN();
    double se = std::numeric_limits<double>::quiet_NaN();
    double t = std::numeric_limits<double>::quiet_NaN();
    double p_two_sided = std::numeric_limits<double>::quiet_NaN();
    double p_max_t = std::numeric_limits<double>::quiet_NaN();
    bool fixed = false;      // set to 0 by the coding (the reference allele)
    bool estimable = false;  // determined by the crosses
    bool tested = false;     // took part in the permutation tests and in max-T
    // Bounded refits only: the statistic's divisor, sigma of the bounded fit
    // times the effect's unbounded standard-error factor |u| (t = estimate /
    // scale); se is NaN there, since a bounded estimate has no such error.
    double scale = std::numeric_limits<double>::quiet_NaN();
    // Bounded refits only: the bound the estimate rests on, -1 the lower,
    // 1 the upper, 0 none.
    int bound = 0;
    // Permutations with |t*| >= |t| (ties included), and with the largest
    // |t*| of the tested effects >= |t|: what a merge across jobs adds up.
    long exceedances = 0;
    long max_t_exceedances = 0;
};

// The fits of the global test's permuted data sets, y* = the nuisance
// model's fit plus its residuals permuted (column f: permutation f): each
// effect's estimate in the coding (the reference allele 0, NaN where not
// estimable), the intercept and R squared. What a whole-phenotype shuffle's
// fits are to a run without nuisance terms: the fits of data in which the
// genetic effects are null.
struct GlobalFits {
    Eigen::MatrixXd estimates;  // m x K
    Eigen::VectorXd intercept;  // K
    Eigen::VectorXd r_squared;  // K
};

enum class BoundCheck {
    none,      // no finite bound given
    inactive,  // the least-squares fit lies strictly inside the box
    active,    // a bound is active (or cannot be ruled out): no permutation tests
    refitted,  // a bound is active and the tests refit the bounded model
};

struct EffectTests {
    EffectCoding coding;
    int crosses = 0;
    int alleles = 0;
    int rank = 0;                // of the full model in this coding
    int residual_df = 0;         // crosses - rank
    bool has_intercept = false;  // sum_to_zero and reference
    // Estimate, SE and t of the intercept (NaN in legacy); not permuted.
    EffectResult intercept;
    std::vector<EffectResult> effects;  // m, alleles then pairs (legacy order), then maternal

    Eigen::VectorXd fitted;     // in phenotype units
    Eigen::VectorXd residuals;  // phenotype - fitted
    double rss = 0.0;
    double tss = 0.0;  // about the phenotype mean
    double r_squared = 0.0;

    int permutations = 0;
    // Per permutation, the largest |t*| over the tested effects (+inf when
    // any of them is not a number): with each effect's |t| this gives the
    // max-T counts of any union of jobs.
    std::vector<double> max_abs_t;
    Eigen::MatrixXd permuted_t;  // m x permutations when kept, NaN where not tested

    BoundCheck bounds = BoundCheck::none;
    // Bounded refits whose solve was not certified (they count as extreme).
    long uncertified_refits = 0;
    long refit_iterations = 0;  // subproblem solves of all refits
    double refit_work = 0.0;    // the estimate that max_refit_work limits
    std::string warning;  // empty, or what the reader must know before using the p-values

    // With nuisance terms: their estimates, standard errors and t, one per
    // column (not permuted), and the global test of every genetic effect
    // given them, by Freedman and Lane on the residuals of the model of the
    // intercept and nuisance terms alone, with the F statistic
    // ((RSS0 - RSS) / df) / (RSS / residual_df). Sums of squares are
    // weighted, tss about the weighted mean.
    std::vector<EffectResult> nuisance;
    int nuisance_rank = 0;   // of the intercept and nuisance terms alone
    double nuisance_rss = std::numeric_limits<double>::quiet_NaN();
    int global_df = 0;       // rank - nuisance_rank
    double global_f = std::numeric_limits<double>::quiet_NaN();
    long global_exceedances = 0;  // permutations with F* >= F (ties included)
    double p_global = std::numeric_limits<double>::quiet_NaN();
    // Per group of nuisance columns, its sum of squares given every other
    // term: the RSS of the full model without the group and the groups
    // nested in it, less the RSS without those nested in it alone.
    std::vector<double> group_sum_of_squares;
    // keep_global_fits: the global test's fits; empty without the test.
    GlobalFits global_fits;
};

// The fit and the tests. Throws std::invalid_argument for inputs that do not
// fit together (sizes, a coding's reference, values that are not finite, an
// order that is not a permutation of 0..N-1).
EffectTests run_effect_tests(const Eigen::MatrixXd& a, int alleles,
                             const Eigen::VectorXd& phenotypes,
                             const PermutationSource& permutations,
                             const EffectTestOptions& options);

// The sum of squares of y about its mean, both weighted by w when w is not
// empty, summed in row order: what a fit's R squared is taken against.
double total_sum_of_squares(const Eigen::VectorXd& y, const Eigen::VectorXd& weights);

// (1 + count) / (K + 1); NaN when K is 0.
double permutation_p(long count, int permutations);

// Adds the counts of `more` (the same data and options, other permutations)
// into `into` and recomputes its p-values. Throws std::invalid_argument when
// the observed statistics differ.
void merge_effect_tests(EffectTests& into, const EffectTests& more);
