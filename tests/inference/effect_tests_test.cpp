/*
 * Checks the effect-testing engine (run_effect_tests, merge_effect_tests, permutations_within,
 * sum_to_zero_alleles) against fits the test builds on its own. ols_model writes out each coding's
 * design and contrasts, ols_statistic fits them by Eigen's QR to get estimates, standard errors
 * and t, and brute_force redoes the Freedman–Lane permutations by refitting every permuted
 * response to recount exceedances. Data come from the simulated helpers through make_problem and
 * make_trial, and run wraps the engine's options. The tests cover agreement with least squares,
 * exact p-value counts, ties, codings that must agree, bit-identical results at any thread count,
 * non-estimable and rank-deficient models, bounds, merging split runs, refused inputs, zero
 * residual degrees of freedom, weighted nuisance terms with a global F test, and permutations
 * within groups.
 */
#include "inference/effect_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "validation/simulated_crosses.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Permutations = std::vector<std::vector<int>>;

// Reinterprets the double's 64 bits so that ASSERT_EQ demands bit-for-bit equality; unlike ==,
// this tells 0.0 from -0.0.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The model of a coding written out column by column, with each effect's
// contrast: the test's own construction, fitted by Eigen's solvers.
struct Ols {
    // Legacy uses the design itself. Other codings put an intercept column first, then one column
    // per kept allele, then the pair columns.
    MatrixXd x;
    // Legacy uses y centred on its mean, because its design has no intercept column; the other
    // codings use y as given.
    VectorXd response;
    std::vector<VectorXd> contrasts;  // per effect; empty for a fixed one
};

// Builds the design column by column from the dosage matrix a (N crosses by m parameters, the
// first n columns alleles). Every effect gets a contrast vector over the new columns. Example: n =
// 4, m = 10, sum_to_zero gives q = 1 + 3 + 6 = 10 columns; allele 3 has no column, so its contrast
// is -1 on columns 1..3.
Ols ols_model(const MatrixXd& a, int n, const EffectCoding& coding, const VectorXd& y) {
    const int N = static_cast<int>(a.rows());
    const int m = static_cast<int>(a.cols());
    Ols o;
    o.contrasts.resize(static_cast<std::size_t>(m));
    if (coding.kind == Coding::legacy) {
        o.x = a;
        o.response = y.array() - y.mean();
        for (int j = 0; j < m; ++j) o.contrasts[static_cast<std::size_t>(j)] = VectorXd::Unit(m, j);
        return o;
    }
    o.response = y;
    std::vector<VectorXd> cols{VectorXd::Ones(N)};
    // Maps allele k to its column in the new design, or to -1 if the coding drops that allele.
    std::vector<int> allele_column(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < n; ++k) {
        // Sum-to-zero drops the last allele, reference coding drops the reference allele, and
        // legacy never reaches this loop.
        if (coding.kind == Coding::sum_to_zero && k == n - 1) continue;
        if (coding.kind == Coding::reference && k == coding.reference) continue;
        allele_column[static_cast<std::size_t>(k)] = static_cast<int>(cols.size());
        // Under sum-to-zero, beta_{n-1} = -sum of the others, so each kept allele's column becomes
        // a_k - a_{n-1}. Reference coding keeps the raw column.
        cols.push_back(coding.kind == Coding::sum_to_zero ? VectorXd(a.col(k) - a.col(n - 1))
                                                              : VectorXd(a.col(k)));
    }
    // Pair columns t = n..m-1 are appended unchanged, so they are the last m - n columns in every
    // non-legacy coding.
    for (int t = n; t < m; ++t) cols.push_back(a.col(t));
    const int q = static_cast<int>(cols.size());
    o.x.resize(N, q);
    for (int c = 0; c < q; ++c) o.x.col(c) = cols[static_cast<std::size_t>(c)];
    for (int k = 0; k < n; ++k) {
        const int c = allele_column[static_cast<std::size_t>(k)];
        if (c >= 0) {
            o.contrasts[static_cast<std::size_t>(k)] = VectorXd::Unit(q, c);
        } else if (coding.kind == Coding::sum_to_zero) {
            VectorXd minus_sum = VectorXd::Zero(q);
            // Every l < n - 1 has a column, because only allele n - 1 was dropped.
            for (int l = 0; l < n - 1; ++l) minus_sum(allele_column[static_cast<std::size_t>(l)]) = -1.0;
            o.contrasts[static_cast<std::size_t>(k)] = minus_sum;
        }
    }
    // Pair t sits m - t columns from the end. With q = 10 and m = 10, pair t = 4 lands on column 4
    // and t = 9 on column 9.
    for (int t = n; t < m; ++t) o.contrasts[static_cast<std::size_t>(t)] = VectorXd::Unit(q, q - (m - t));
    return o;
}

// The contrast c^T b, its standard error, and t = estimate / se.
struct OlsStatistic {
    double estimate, se, t;
};

// b by Householder QR, its covariance from the inverse of X^T X.
OlsStatistic ols_statistic(const MatrixXd& x, const VectorXd& v, const VectorXd& c) {
    const VectorXd b = x.householderQr().solve(v);
    const VectorXd residual = v - x * b;
    // The residual variance divides by rows minus columns, and the inverse of X^T X below needs
    // full column rank. The caller must therefore pass a full-rank x with more rows than columns.
    const double variance = residual.squaredNorm() / static_cast<double>(x.rows() - x.cols());
    const MatrixXd inverse = (x.transpose() * x).inverse();
    const double estimate = c.dot(b);
    const double se = std::sqrt(variance * c.dot(inverse * c));
    return {estimate, se, estimate / se};
}

// Freedman and Lane from the definition, for a model of full column rank:
// the reduced design X K (K spans the contrasts' null space), its fit by a
// fresh QR, then for every permutation y* built and the full model refitted
// by a fresh QR.
struct BruteForce {
    // Observed t of each contrast, computed on the unpermuted response.
    std::vector<double> t;          // per contrast
    // For each contrast, the number of permutations with |t*| >= |t| (1 - TIE_TOLERANCE).
    std::vector<long> exceedances;  // per contrast
    // For each contrast, the number of permutations whose largest |t*| over all contrasts reaches
    // that same threshold.
    std::vector<long> max_t_exceedances;
    MatrixXd t_star;  // contrasts x permutations
};

// Works contrast by contrast. The reduced model's fit and residual are computed once, then for
// each permutation f the response is y*_i = fitted_i + residual_{perm_f[i]}, the full model is
// refitted, and t* is recorded. The loop also tracks each permutation's largest |t*| for max-T.
BruteForce brute_force(const MatrixXd& x, const VectorXd& v, const std::vector<VectorXd>& contrasts,
                       const Permutations& permutations) {
    const int N = static_cast<int>(x.rows());
    const int J = static_cast<int>(contrasts.size());
    const int K = static_cast<int>(permutations.size());
    BruteForce out;
    out.t_star.resize(J, K);
    // largest[f] holds permutation f's maximum |t*| over the contrasts done so far. It starts at 0
    // because every |t*| is at least that.
    std::vector<double> largest(static_cast<std::size_t>(K), 0.0);
    for (int j = 0; j < J; ++j) {
        const VectorXd& c = contrasts[static_cast<std::size_t>(j)];
        out.t.push_back(ols_statistic(x, v, c).t);
        // The kernel of the 1 x q row c^T is a q x (q - 1) basis orthogonal to c. For c = e_2, it
        // spans the other coordinates, so X K is X without column 2.
        const MatrixXd kernel = Eigen::FullPivLU<MatrixXd>(c.transpose()).kernel();
        const MatrixXd z = x * kernel;
        // Column pivoting lets this fit go through even if X K came out with dependent columns.
        const VectorXd fitted = z * z.colPivHouseholderQr().solve(v);
        const VectorXd residual = v - fitted;
        for (int f = 0; f < K; ++f) {
            VectorXd y_star(N);
            for (int i = 0; i < N; ++i) {
                // Permutation f sends row i the reduced model's residual from row perm_f[i]; the
                // fitted part stays in place.
                y_star(i) = fitted(i) + residual(permutations[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)]);
            }
            const Eigen::ColPivHouseholderQR<MatrixXd> fresh(x);
            const VectorXd b = fresh.solve(y_star);
            const double variance = (y_star - x * b).squaredNorm() / (N - x.cols());
            const MatrixXd inverse = (x.transpose() * x).inverse();
            out.t_star(j, f) = c.dot(b) / std::sqrt(variance * c.dot(inverse * c));
            largest[static_cast<std::size_t>(f)] = std::max(largest[static_cast<std::size_t>(f)], std::abs(out.t_star(j, f)));
        }
    }
    for (int j = 0; j < J; ++j) {
        // Shrinking |t| by the tolerance lets a t* that equals t up to rounding count as an
        // exceedance. With |t| = 2, any |t*| >= 2(1 - TIE_TOLERANCE) counts.
        const double threshold = std::abs(out.t[static_cast<std::size_t>(j)]) * (1.0 - TIE_TOLERANCE);
        long count = 0, max_count = 0;
        for (int f = 0; f < K; ++f) {
            count += std::abs(out.t_star(j, f)) >= threshold;
            // The threshold is the same and largest[f] >= |t*(j, f)|, so each contrast's max-T
            // count is never below its own count.
            max_count += largest[static_cast<std::size_t>(f)] >= threshold;
        }
        out.exceedances.push_back(count);
        out.max_t_exceedances.push_back(max_count);
    }
    return out;
}

// A simulated data set: the allele count, the cross-by-parameter dosage matrix, and the
// phenotypes.
struct Problem {
    int alleles;
    MatrixXd a;
    VectorXd y;
};

// Alleles with effects 1, -0.5, 0.25, ... and one pair effect, noise SD 1.
Problem make_problem(int alleles, int crosses, std::uint64_t seed) {
    simulated::Random random(seed);
    Problem p{alleles, simulated::random_design(alleles, crosses, random), {}};
    VectorXd effects = VectorXd::Zero(p.a.cols());
    // Integer division makes the divisor 1, 1, 2, 2, ..., so k = 0..3 give effects 1, -0.5, 0.5,
    // -0.25.
    for (int k = 0; k < alleles; ++k) effects(k) = (k % 2 == 0 ? 1.0 : -0.5) / (1 + k / 2);
    // Column `alleles` is the first pair column. It is only set when there is more than one
    // allele.
    if (alleles > 1) effects(alleles) = 1.5;
    p.y = simulated::phenotypes(p.a, effects, 10.0, 1.0, random);
    return p;
}

// Defaults to one thread and keeps the permuted t matrix; the explicit list becomes the engine's
// permutation source.
EffectTests run(const Problem& p, const EffectCoding& coding, const Permutations& permutations,
                int threads = 1, bool keep = true) {
    EffectTestOptions options;
    options.coding = coding;
    options.threads = threads;
    options.keep_permuted_t = keep;
    return run_effect_tests(p.a, p.alleles, p.y, permutations_from_list(permutations), options);
}

// One legacy, one sum-to-zero, and two reference codings, with the reference at allele 0 and at
// allele 2.
const EffectCoding CODINGS[] = {
    {Coding::legacy, 0},
    {Coding::sum_to_zero, 0},
    {Coding::reference, 0},
    {Coding::reference, 2},
};

TEST(EffectTests, EstimatesStandardErrorsAndTAgreeWithOrdinaryLeastSquares) {
    const Problem p = make_problem(4, 40, 11);
    for (const EffectCoding& coding : CODINGS) {
        // Combines kind and reference into one integer so that a failure names the coding it came
        // from.
        SCOPED_TRACE(static_cast<int>(coding.kind) * 10 + coding.reference);
        const EffectTests result = run(p, coding, {});
        const Ols o = ols_model(p.a, p.alleles, coding, p.y);
        // The engine's rank must equal the independent model's column count, which confirms that
        // model has full rank.
        ASSERT_EQ(result.rank, o.x.cols());
        EXPECT_EQ(result.residual_df, 40 - o.x.cols());
        for (std::size_t j = 0; j < result.effects.size(); ++j) {
            const EffectResult& e = result.effects[j];
            // An empty contrast belongs to the reference allele: it must be reported fixed, with
            // an estimate of exactly 0 and a NaN p-value.
            if (o.contrasts[j].size() == 0) {
                EXPECT_TRUE(e.fixed);
                EXPECT_EQ(e.estimate, 0.0);
                EXPECT_TRUE(std::isnan(e.p_two_sided));
                continue;
            }
            const OlsStatistic s = ols_statistic(o.x, o.response, o.contrasts[j]);
            // Relative 1e-9: two QR routes on a well-conditioned 40 x 10 problem.
            EXPECT_NEAR(e.estimate, s.estimate, 1e-9 * std::max(1.0, std::abs(s.estimate)));
            EXPECT_NEAR(e.se, s.se, 1e-9 * s.se);
            EXPECT_NEAR(e.t, s.t, 1e-9 * std::max(1.0, std::abs(s.t)));
        }
        // Legacy fits no intercept, so the intercept is reported as NaN.
        if (coding.kind == Coding::legacy) {
            EXPECT_FALSE(result.has_intercept);
            EXPECT_TRUE(std::isnan(result.intercept.estimate));
        } else {
            // The intercept is column 0 of the coded model and is checked like any other contrast.
            const OlsStatistic s = ols_statistic(o.x, o.response, VectorXd::Unit(o.x.cols(), 0));
            EXPECT_NEAR(result.intercept.estimate, s.estimate, 1e-9 * std::abs(s.estimate));
            EXPECT_NEAR(result.intercept.se, s.se, 1e-9 * s.se);
        }
    }
}

TEST(EffectTests, PValuesEqualTheirDefinitionRecomputedByBruteForce) {
    const Problem p = make_problem(3, 24, 5);
    // One permutation, two, and seventeen: the smallest cases as well as a moderate one.
    for (const int K : {1, 2, 17}) {
        // The seed depends on K, so each K draws its own permutations.
        simulated::Random random(100 + K);
        const Permutations permutations = simulated::random_permutations(24, K, random);
        for (const EffectCoding& coding : CODINGS) {
            SCOPED_TRACE(::testing::Message() << "K " << K << " coding " << static_cast<int>(coding.kind)
                                              << " reference " << coding.reference);
            const EffectTests result = run(p, coding, permutations);
            const Ols o = ols_model(p.a, p.alleles, coding, p.y);
            std::vector<VectorXd> contrasts;
            std::vector<int> effect;
            // Keeps only contrasts with content; `effect` maps each one back to its index among
            // the engine's effects.
            for (std::size_t j = 0; j < o.contrasts.size(); ++j) {
                if (o.contrasts[j].size() == 0) continue;
                contrasts.push_back(o.contrasts[j]);
                effect.push_back(static_cast<int>(j));
            }
            const BruteForce expected = brute_force(o.x, o.response, contrasts, permutations);
            for (std::size_t c = 0; c < effect.size(); ++c) {
                const EffectResult& e = result.effects[static_cast<std::size_t>(effect[c])];
                ASSERT_TRUE(e.tested);
                EXPECT_EQ(e.exceedances, expected.exceedances[c]);
                EXPECT_EQ(e.max_t_exceedances, expected.max_t_exceedances[c]);
                // Compared exactly, so the engine must form (1 + count) / (K + 1) from the same
                // integers. For K = 17 with 3 exceedances, p is 4/18.
                EXPECT_EQ(e.p_two_sided, (1.0 + expected.exceedances[c]) / (K + 1.0));
                EXPECT_EQ(e.p_max_t, (1.0 + expected.max_t_exceedances[c]) / (K + 1.0));
                for (int f = 0; f < K; ++f) {
                    // permuted_t has one row per effect and one column per permutation;
                    // brute_force's t_star has one row per kept contrast, hence effect[c].
                    const double want = expected.t_star(static_cast<Eigen::Index>(c), f);
                    EXPECT_NEAR(result.permuted_t(effect[c], f), want, 1e-9 * std::max(1.0, std::abs(want)));
                }
            }
        }
    }
}

// Rows 10..19 mirror rows 0..9 with alleles 0 and 1 swapped, phenotypes
// alike: the two alleles' |t| are the same statistic.
TEST(EffectTests, MaxTCountsTiesAsExceedances) {
    simulated::Random random(7);
    // Ten crosses of three alleles: columns 0..2 are alleles and 3..5 are pairs.
    const MatrixXd half = simulated::random_design(3, 10, random);
    MatrixXd a(20, 6);
    a.topRows(10) = half;
    a.bottomRows(10) = half;
    // Swapping the allele columns also needs the pairs of each with allele 2 swapped. The pair
    // (0,1) column stays as it is.
    a.bottomRows(10).col(0) = half.col(1);
    a.bottomRows(10).col(1) = half.col(0);
    a.bottomRows(10).col(4) = half.col(5);  // pairs (0,2) and (1,2)
    a.bottomRows(10).col(5) = half.col(4);
    VectorXd y(20);
    // Each mirrored row gets the same phenotype, and that phenotype depends only on allele 2,
    // which the swap leaves alone.
    for (int i = 0; i < 10; ++i) y(i) = y(i + 10) = random.normal() + (half(i, 2) > 0 ? 1.0 : 0.0);
    const Problem p{3, a, y};

    Permutations permutations = simulated::random_permutations(20, 30, random);
    std::vector<int> identity(20);
    std::iota(identity.begin(), identity.end(), 0);
    // Permutations 30 and 31 are the identity; they are checked at the end.
    permutations.push_back(identity);
    permutations.push_back(identity);
    const EffectTests result = run(p, {Coding::sum_to_zero, 0}, permutations);
    const EffectResult& a0 = result.effects[0];
    const EffectResult& a1 = result.effects[1];
    EXPECT_NEAR(std::abs(a0.t), std::abs(a1.t), 1e-12 * std::abs(a0.t));
    // max-T counts compare each effect's threshold against the same per-permutation maxima, so
    // equal |t| must give equal counts.
    EXPECT_EQ(a0.max_t_exceedances, a1.max_t_exceedances);
    EXPECT_EQ(a0.p_max_t, a1.p_max_t);
    for (const EffectResult& e : result.effects) {
        if (!e.tested) continue;
        // The identity twice reproduces every observed statistic.
        EXPECT_GE(e.exceedances, 2);
        // A permutation's maximum |t*| is at least each effect's |t*|, so max-T exceedances cannot
        // fall below the effect's own.
        EXPECT_GE(e.max_t_exceedances, e.exceedances);
    }
    // The two identity permutations must reproduce each observed t within 1e-10 relative.
    for (int f = 30; f < 32; ++f) {
        for (std::size_t j = 0; j < result.effects.size(); ++j) {
            if (!result.effects[j].tested) continue;
            EXPECT_NEAR(result.permuted_t(static_cast<Eigen::Index>(j), f), result.effects[j].t,
                        1e-10 * std::abs(result.effects[j].t));
        }
    }
}

// Permutations that all leave the data as they are: every tested effect
// ties with its observed t in every one of them, whatever the last bits of
// the two routes to t and t*, and ties count: K exceedances each, for the
// effect and for max-T, and p-values of exactly 1. Blocks of several
// permutations (K = 300 is two of them) and every coding.
TEST(EffectTests, IdentityPermutationsTieInEveryPermutation) {
    const Problem p = make_problem(5, 60, 17);
    const int K = 300;
    std::vector<int> identity(60);
    std::iota(identity.begin(), identity.end(), 0);
    // K copies of the identity, so every y* equals y.
    const Permutations permutations(static_cast<std::size_t>(K), identity);
    for (const EffectCoding& coding : CODINGS) {
        SCOPED_TRACE(static_cast<int>(coding.kind) * 10 + coding.reference);
        // Two threads, with the permuted t not kept.
        const EffectTests result = run(p, coding, permutations, 2, false);
        int tested = 0;
        for (const EffectResult& e : result.effects) {
            if (!e.tested) continue;
            ++tested;
            EXPECT_EQ(e.exceedances, K);
            EXPECT_EQ(e.max_t_exceedances, K);
            EXPECT_EQ(e.p_two_sided, 1.0);
            EXPECT_EQ(e.p_max_t, 1.0);
        }
        // Five alleles and ten pairs make 15 effects; reference coding fixes one allele, leaving
        // 14 to test.
        EXPECT_EQ(tested, coding.kind == Coding::reference ? 14 : 15);
    }
}

TEST(EffectTests, FittedValuesResidualsAndRSquaredAreTheSameInEveryCoding) {
    const Problem p = make_problem(5, 60, 21);
    simulated::Random random(3);
    const Permutations permutations = simulated::random_permutations(60, 99, random);
    // Legacy is the baseline; every coding, legacy included, must match it.
    const EffectTests base = run(p, CODINGS[0], permutations);
    for (const EffectCoding& coding : CODINGS) {
        const EffectTests other = run(p, coding, permutations);
        EXPECT_LT((other.fitted - base.fitted).cwiseAbs().maxCoeff(), 1e-10);
        EXPECT_LT((other.residuals - base.residuals).cwiseAbs().maxCoeff(), 1e-10);
        EXPECT_NEAR(other.r_squared, base.r_squared, 1e-12);
        EXPECT_EQ(other.rank + (other.has_intercept ? 0 : 0), base.rank);
        // Pair effects are the same contrast in every coding, and so are their tests.
        for (std::size_t t = 5; t < base.effects.size(); ++t) {
            EXPECT_NEAR(other.effects[t].estimate, base.effects[t].estimate, 1e-10);
            EXPECT_NEAR(other.effects[t].t, base.effects[t].t, 1e-9);
            EXPECT_EQ(other.effects[t].exceedances, base.effects[t].exceedances);
        }
    }
    // Differences of allele effects agree between sum-to-zero and reference.
    const EffectTests sum = run(p, CODINGS[1], {});
    const EffectTests ref = run(p, CODINGS[3], {});
    for (int k = 1; k < 5; ++k) {
        EXPECT_NEAR(sum.effects[k].estimate - sum.effects[0].estimate,
                    ref.effects[k].estimate - ref.effects[0].estimate, 1e-10);
    }
    double total = 0.0;
    // Sum-to-zero estimates over all five alleles add up to zero.
    for (int k = 0; k < 5; ++k) total += sum.effects[k].estimate;
    EXPECT_NEAR(total, 0.0, 1e-12);
}

TEST(EffectTests, ResultsAreTheSameBitForBitAtAnyThreadCount) {
    const Problem p = make_problem(6, 80, 31);
    simulated::Random random(9);
    // 21 tested effects: 186 permutations per block, so 700 make four blocks.
    const Permutations permutations = simulated::random_permutations(80, 700, random);
    // The single-threaded run is the reference that every thread count must match bit for bit.
    const EffectTests one = run(p, {Coding::sum_to_zero, 0}, permutations, 1);
    for (const int threads : {2, 3, 8}) {
        const EffectTests many = run(p, {Coding::sum_to_zero, 0}, permutations, threads);
        ASSERT_EQ(many.max_abs_t.size(), one.max_abs_t.size());
        for (std::size_t f = 0; f < one.max_abs_t.size(); ++f) {
            ASSERT_EQ(bits(many.max_abs_t[f]), bits(one.max_abs_t[f])) << f;
        }
        // Walks the raw storage, so every entry is compared whatever the layout.
        for (Eigen::Index i = 0; i < one.permuted_t.size(); ++i) {
            ASSERT_EQ(bits(many.permuted_t.data()[i]), bits(one.permuted_t.data()[i])) << i;
        }
        for (std::size_t j = 0; j < one.effects.size(); ++j) {
            EXPECT_EQ(bits(many.effects[j].p_two_sided), bits(one.effects[j].p_two_sided));
            EXPECT_EQ(bits(many.effects[j].p_max_t), bits(one.effects[j].p_max_t));
        }
    }
}

// Pair (2, 3) never occurs: its effect is not estimable, and the others are
// tested as in the model without its column.
TEST(EffectTests, AnAlleleNoCrossCarriesLeavesTheOthersSumToZeroTestsAsWithoutIt) {
    // Three alleles' crosses, then the same crosses in a design of four whose
    // fourth allele no cross carries: summed over the alleles the crosses
    // determine, the first three effects, their standard errors and tests
    // are those of the three-allele model, and the fourth is not estimable.
    const Problem three = make_problem(3, 30, 9);
    // Thirty crosses in a four-allele layout: 4 allele columns and 6 pair columns, all zero until
    // filled below.
    MatrixXd a = MatrixXd::Zero(30, 10);
    const int from[] = {0, 1, 2, 3, 4, 5};  // 1, 2, 3, 1-2, 1-3, 2-3
    // Each three-allele column's position in the four-allele layout. Allele 3 and its pairs stay
    // zero.
    const int to[] = {0, 1, 2, simulated::pair_column(4, 0, 1), simulated::pair_column(4, 0, 2),
                      simulated::pair_column(4, 1, 2)};
    for (int c = 0; c < 6; ++c) a.col(to[c]) = three.a.col(from[c]);
    const Problem four{4, a, three.y};
    // Allele 3 appears in no cross, so it is left out of the sum; all three alleles of the small
    // design are summed.
    EXPECT_EQ(sum_to_zero_alleles(four.a, 4), (std::vector<char>{1, 1, 1, 0}));
    EXPECT_EQ(sum_to_zero_alleles(three.a, 3), (std::vector<char>{1, 1, 1}));
    simulated::Random random(12);
    const Permutations permutations = simulated::random_permutations(30, 19, random);
    const EffectCoding sum_to_zero{Coding::sum_to_zero, 0};
    const EffectTests with = run(four, sum_to_zero, permutations);
    const EffectTests without = run(three, sum_to_zero, permutations);
    for (int c = 0; c < 6; ++c) {
        const EffectResult& e = with.effects[static_cast<std::size_t>(to[c])];
        const EffectResult& f = without.effects[static_cast<std::size_t>(from[c])];
        SCOPED_TRACE(::testing::Message() << "effect " << from[c]);
        // Every effect carried over must be estimable and must match the three-allele model's
        // estimate, standard error and count.
        ASSERT_TRUE(e.estimable);
        EXPECT_NEAR(e.estimate, f.estimate, 1e-10);
        EXPECT_NEAR(e.se, f.se, 1e-10);
        EXPECT_EQ(e.exceedances, f.exceedances);
    }
    // Allele 3 has no data, so its effect cannot be estimated; the intercept still can.
    EXPECT_FALSE(with.effects[3].estimable);
    EXPECT_TRUE(with.intercept.estimable);
    EXPECT_NEAR(with.intercept.estimate, without.intercept.estimate, 1e-10);
}

TEST(EffectTests, NonEstimableEffectsGetNoValuesAndTheRestAreTestedWithoutThem) {
    simulated::Random random(41);
    const MatrixXd full = simulated::random_design(4, 80, random);
    const int pair23 = simulated::pair_column(4, 2, 3);
    std::vector<int> keep;
    // Keeps only the crosses without pair (2, 3), which leaves that pair's column all zero.
    for (int i = 0; i < full.rows(); ++i) {
        if (full(i, pair23) == 0.0) keep.push_back(i);
    }
    const MatrixXd a = full(keep, Eigen::all);
    // Only allele 0 has a nonzero effect.
    VectorXd effects = VectorXd::Zero(10);
    effects(0) = 1.0;
    const Problem p{4, a, simulated::phenotypes(a, effects, 0.0, 1.0, random)};
    const int N = static_cast<int>(a.rows());
    const Permutations permutations = simulated::random_permutations(N, 17, random);

    const EffectTests result = run(p, {Coding::sum_to_zero, 0}, permutations);
    const EffectResult& missing = result.effects[static_cast<std::size_t>(pair23)];
    EXPECT_FALSE(missing.estimable);
    EXPECT_FALSE(missing.tested);
    EXPECT_TRUE(std::isnan(missing.estimate) && std::isnan(missing.se) && std::isnan(missing.p_two_sided) &&
                std::isnan(missing.p_max_t));
    // Ten sum-to-zero columns (intercept, 3 alleles, 6 pairs) minus the zero pair column give rank
    // 9.
    EXPECT_EQ(result.rank, 9);

    Ols o = ols_model(a, 4, {Coding::sum_to_zero, 0}, p.y);
    // Drops the last column, the pair (2, 3), and keeps the first nine.
    const int dropped = static_cast<int>(o.x.cols()) - 1;  // the last pair is (2, 3)
    ASSERT_EQ(pair23, 9);
    o.x = o.x.leftCols(dropped).eval();
    std::vector<VectorXd> contrasts;
    // Truncates each contrast to the nine kept columns. Allele 3's contrast (-1 on columns 1..3)
    // fits inside them, and the pair (2, 3), at j = 9, is left out.
    for (int j = 0; j < 9; ++j) contrasts.push_back(o.contrasts[static_cast<std::size_t>(j)].head(dropped));
    const BruteForce expected = brute_force(o.x, o.response, contrasts, permutations);
    for (int j = 0; j < 9; ++j) {
        const EffectResult& e = result.effects[static_cast<std::size_t>(j)];
        ASSERT_TRUE(e.tested) << j;
        EXPECT_NEAR(e.t, expected.t[static_cast<std::size_t>(j)], 1e-9 * std::max(1.0, std::abs(e.t)));
        EXPECT_EQ(e.exceedances, expected.exceedances[static_cast<std::size_t>(j)]) << j;
        EXPECT_EQ(e.max_t_exceedances, expected.max_t_exceedances[static_cast<std::size_t>(j)]) << j;
    }
}

// Fewer crosses than parameters (43 of 78): four alleles crossed among
// themselves forty times, three crosses of the other eight. The rank is at
// most the crosses, and each effect is checked against the minimum-norm
// least-squares solution of Eigen's complete orthogonal decomposition: an
// estimable contrast takes the same value at every solution, and its
// standard error is sigma |(X^+)^T c|.
TEST(EffectTests, FewerCrossesThanParametersAgreeWithTheMinimumNormSolution) {
    simulated::Random random(61);
    const int n = 12;
    const MatrixXd core = simulated::random_design(4, 40, random);
    const MatrixXd rest = simulated::random_design(n, 3, random);
    MatrixXd a = MatrixXd::Zero(43, simulated::parameter_count(n));
    // The last three rows are crosses among all twelve alleles.
    a.bottomRows(3) = rest;
    // The first forty rows copy the four-allele crosses into alleles 0..3 and their pair columns
    // in the twelve-allele layout.
    for (int i = 0; i < 40; ++i) {
        for (int k = 0; k < 4; ++k) a(i, k) = core(i, k);
        for (int x = 0; x < 4; ++x) {
            for (int y = x + 1; y < 4; ++y) {
                a(i, simulated::pair_column(n, x, y)) = core(i, simulated::pair_column(4, x, y));
            }
        }
    }
    VectorXd effects = VectorXd::Zero(a.cols());
    effects(0) = 1.0;
    effects(2) = -0.5;
    effects(simulated::pair_column(n, 0, 1)) = 1.5;
    const Problem p{n, a, simulated::phenotypes(a, effects, 10.0, 1.0, random)};
    const Permutations permutations = simulated::random_permutations(43, 5, random);

    for (EffectCoding coding : CODINGS) {
        // Sum to zero over every allele, as the independent model does: which
        // alleles the engine would sum on its own is tested elsewhere.
        if (coding.kind == Coding::sum_to_zero) coding.summed.assign(n, 1);
        const EffectTests result = run(p, coding, permutations);
        const Ols o = ols_model(a, n, coding, p.y);
        const Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod(o.x);
        const VectorXd b = cod.solve(o.response);
        const MatrixXd pseudo_inverse = cod.pseudoInverse();
        // X^+ X projects onto X's row space. A contrast c is estimable exactly when this
        // projection leaves it unchanged.
        const MatrixXd row_space = pseudo_inverse * o.x;
        const double sigma =
            std::sqrt((o.response - o.x * b).squaredNorm() / static_cast<double>(43 - cod.rank()));
        ASSERT_EQ(result.rank, cod.rank());
        int estimable = 0, not_estimable = 0;
        for (std::size_t j = 0; j < result.effects.size(); ++j) {
            const VectorXd& c = o.contrasts[j];
            const EffectResult& e = result.effects[j];
            if (c.size() == 0) continue;  // the reference allele
            // The relative distance from c to the row space is near 0 for estimable contrasts.
            const double miss = (c - row_space * c).norm() / c.norm();
            // Requires a clear gap between the two cases so the classification below cannot flip
            // on rounding.
            ASSERT_TRUE(miss < 1e-10 || miss > 1e-4) << "effect " << j << " is on the edge: " << miss;
            ASSERT_EQ(e.estimable, miss < 1e-10) << "effect " << j;
            if (!e.estimable) {
                ++not_estimable;
                continue;
            }
            ++estimable;
            const double expected = c.dot(b);
            const double se = sigma * (pseudo_inverse.transpose() * c).norm();
            EXPECT_NEAR(e.estimate, expected, 1e-9 * std::max(1.0, std::abs(expected))) << j;
            EXPECT_NEAR(e.se, se, 1e-9 * se) << j;
        }
        // Both kinds must occur, or the comparison above would have checked only one branch.
        EXPECT_GT(estimable, 0);
        EXPECT_GT(not_estimable, 0);
    }
}

TEST(EffectTests, BoundsInsideTheFitChangeNothingAndActiveBoundsStopTheTestsWithAWarning) {
    const Problem p = make_problem(3, 30, 51);
    simulated::Random random(2);
    const Permutations permutations = simulated::random_permutations(30, 19, random);
    const EffectTests free = run(p, {Coding::sum_to_zero, 0}, permutations);
    // Without bounds, no bound check is made.
    EXPECT_EQ(free.bounds, BoundCheck::none);

    EffectTestOptions options;
    // Bounds of ±50 that the fit stays inside: the check reports them inactive, and the p-values
    // come out bit-identical to the unbounded run.
    options.lower = -50.0;
    options.upper = 50.0;
    const EffectTests wide = run_effect_tests(p.a, 3, p.y, permutations_from_list(permutations), options);
    EXPECT_EQ(wide.bounds, BoundCheck::inactive);
    EXPECT_TRUE(wide.warning.empty());
    for (std::size_t j = 0; j < free.effects.size(); ++j) {
        EXPECT_EQ(bits(wide.effects[j].p_two_sided), bits(free.effects[j].p_two_sided));
    }

    // Tight bounds of ±0.1 that the fit meets: the estimates stay the same bits, but no effect is
    // tested and no max-T is kept.
    options.lower = -0.1;
    options.upper = 0.1;
    const EffectTests tight = run_effect_tests(p.a, 3, p.y, permutations_from_list(permutations), options);
    EXPECT_EQ(tight.bounds, BoundCheck::active);
    EXPECT_NE(tight.warning.find("no per-effect permutation test"), std::string::npos);
    for (std::size_t j = 0; j < free.effects.size(); ++j) {
        EXPECT_EQ(bits(tight.effects[j].estimate), bits(free.effects[j].estimate));
        EXPECT_TRUE(std::isnan(tight.effects[j].p_two_sided));
        EXPECT_TRUE(std::isnan(tight.effects[j].p_max_t));
        EXPECT_FALSE(tight.effects[j].tested);
    }
    EXPECT_TRUE(tight.max_abs_t.empty());
}

TEST(EffectTests, CountsOfSeveralJobsMergeIntoTheCountsOfOne) {
    const Problem p = make_problem(4, 50, 61);
    simulated::Random random(4);
    const Permutations all = simulated::random_permutations(50, 60, random);
    // A split at 35: the two jobs together cover exactly the 60 permutations of the whole run.
    const Permutations first(all.begin(), all.begin() + 35);
    const Permutations second(all.begin() + 35, all.end());
    const EffectTests whole = run(p, {Coding::sum_to_zero, 0}, all);
    EffectTests merged = run(p, {Coding::sum_to_zero, 0}, first);
    // Merges the second job into `merged` in place: counts add up, and p-values are recomputed
    // from them.
    merge_effect_tests(merged, run(p, {Coding::sum_to_zero, 0}, second));
    EXPECT_EQ(merged.permutations, 60);
    for (std::size_t j = 0; j < whole.effects.size(); ++j) {
        EXPECT_EQ(merged.effects[j].exceedances, whole.effects[j].exceedances);
        EXPECT_EQ(merged.effects[j].max_t_exceedances, whole.effects[j].max_t_exceedances);
        EXPECT_EQ(bits(merged.effects[j].p_two_sided), bits(whole.effects[j].p_two_sided));
        EXPECT_EQ(bits(merged.effects[j].p_max_t), bits(whole.effects[j].p_max_t));
    }
    // The per-permutation maxima of both jobs are concatenated.
    EXPECT_EQ(merged.max_abs_t.size(), 60u);
    // Results from different data must not merge.
    const Problem other = make_problem(4, 50, 62);
    EXPECT_THROW(merge_effect_tests(merged, run(other, {Coding::sum_to_zero, 0}, second)),
                 std::invalid_argument);
}

TEST(EffectTests, InputsThatDoNotFitTogetherAreRefused) {
    const Problem p = make_problem(3, 12, 71);
    // Every row maps to row 0, so this is not a permutation.
    Permutations twice_zero(1, std::vector<int>(12, 0));
    Permutations short_one(1, std::vector<int>(12));
    std::iota(short_one[0].begin(), short_one[0].end(), 1);  // 1..12: 12 is out of range
    EXPECT_THROW(run(p, {Coding::sum_to_zero, 0}, twice_zero), std::invalid_argument);
    EXPECT_THROW(run(p, {Coding::sum_to_zero, 0}, short_one), std::invalid_argument);
    // Three alleles are numbered 0..2, so reference 3 is out of range.
    EXPECT_THROW(run(p, {Coding::reference, 3}, {}), std::invalid_argument);
    EffectTestOptions options;
    // The allele count disagrees with a design built for three alleles.
    EXPECT_THROW(run_effect_tests(p.a, 4, p.y, {}, options), std::invalid_argument);
    // The phenotype vector is one cross short.
    EXPECT_THROW(run_effect_tests(p.a, 3, p.y.head(11), {}, options), std::invalid_argument);
    VectorXd bad = p.y;
    // A NaN phenotype is refused.
    bad(3) = std::nan("");
    EXPECT_THROW(run_effect_tests(p.a, 3, bad, {}, options), std::invalid_argument);
}

}  // namespace

namespace {

// As many crosses as the model has columns: every residual is 0, so no
// standard error, t or test exists; and no permutations give no p-values.
TEST(EffectTests, NoResidualDegreesOfFreedomAndNoPermutationsGiveNoPValues) {
    // The three homozygous crosses and the three crosses between them.
    MatrixXd a(6, 6);
    // The first three rows are homozygous (dosage 2). The last three are heterozygous, with their
    // pair column set.
    a << 2, 0, 0, 0, 0, 0,
         0, 2, 0, 0, 0, 0,
         0, 0, 2, 0, 0, 0,
         1, 1, 0, 1, 0, 0,
         1, 0, 1, 0, 1, 0,
         0, 1, 1, 0, 0, 1;
    VectorXd y(6);
    y << 1.0, 2.5, -0.5, 3.0, 0.25, 1.75;
    const std::vector<int> identity{0, 1, 2, 3, 4, 5};
    // Sum-to-zero with three alleles gives 1 + 2 + 3 = 6 columns for 6 crosses. Even with two
    // permutations, no p-value can exist.
    const EffectTests square = run({3, a, y}, {Coding::sum_to_zero, 0}, {identity, identity});
    ASSERT_EQ(square.rank, 6);
    EXPECT_EQ(square.residual_df, 0);
    for (const EffectResult& e : square.effects) {
        EXPECT_TRUE(std::isfinite(e.estimate));
        EXPECT_TRUE(std::isnan(e.se) && std::isnan(e.t) && std::isnan(e.p_two_sided));
        EXPECT_FALSE(e.tested);
    }
    // With no permutations, t still exists, but no p-value does.
    const EffectTests none = run(make_problem(3, 40, 81), {Coding::sum_to_zero, 0}, {});
    for (const EffectResult& e : none.effects) {
        EXPECT_TRUE(std::isfinite(e.t));
        EXPECT_TRUE(std::isnan(e.p_two_sided) && std::isnan(e.p_max_t));
    }
    EXPECT_TRUE(none.max_abs_t.empty());
}

}  // namespace

namespace {

// A field trial beside the crosses: three environments (two columns), two
// blocks within each (three columns), a covariate; weights 1 to 4.
struct Trial {
    // Six nuisance columns, their groups, nesting and weights.
    NuisanceTerms terms;
    // The environment of each cross: 0, 1, 2 repeating.
    std::vector<int> environment;
};

Trial make_trial(int crosses, std::uint64_t seed) {
    simulated::Random random(seed);
    Trial trial;
    MatrixXd z = MatrixXd::Zero(crosses, 6);
    for (int i = 0; i < crosses; ++i) {
        // Environments cycle every row. Blocks switch every three rows: rows 0..2 are block 0 and
        // rows 3..5 are block 1.
        const int env = i % 3;
        const int block = (i / 3) % 2;
        trial.environment.push_back(env);
        // Environment 0 is the baseline; columns 0 and 1 mark environments 1 and 2.
        if (env > 0) z(i, env - 1) = 1.0;
        // Columns 2..4 mark block 1 within environments 0, 1 and 2.
        if (block == 1) z(i, 2 + env) = 1.0;
        z(i, 5) = random.normal();
    }
    trial.terms.columns = z;
    // Columns 0..1 form group 0 (environments), 2..4 group 1 (blocks), and 5 group 2 (the
    // covariate).
    trial.terms.group = {0, 0, 1, 1, 1, 2};
    trial.terms.nested_in = {-1, 0, -1};  // the blocks in their environments
    trial.terms.weights.resize(crosses);
    // Rows 0..3 get weights 1, 4, 3, 2; the pattern then repeats every four rows.
    for (int i = 0; i < crosses; ++i) trial.terms.weights(i) = 1.0 + (i * 7) % 4;
    return trial;
}

// The residual sum of squares of v on x's columns, by a fresh QR.
double fresh_rss(const MatrixXd& x, const VectorXd& v) {
    // Column pivoting lets x lose columns, as the reduced models below do.
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(x);
    return (v - x * qr.solve(v)).squaredNorm();
}

// The floor on the divisor keeps a zero reference value from dividing by zero.
double relative(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-300); }

// Weighted least squares with free nuisance terms, written out: the
// coding's columns and the nuisance columns, rows times sqrt(w); and the
// Freedman-Lane t* and the global F* of every permutation, each by fresh
// fits of y* (brute_force and its own loop here).
TEST(EffectTests, NuisanceTermsAndWeightsGiveWeightedLeastSquaresAndTheirFreedmanLaneTests) {
    const Problem p = make_problem(4, 60, 91);
    Trial trial = make_trial(60, 5);
    // Strong environment and block effects, as a field gives them.
    VectorXd y = p.y;
    // Adds an effect to column 0 (environment 1) and to column 3 (block 1 within environment 1).
    for (int i = 0; i < 60; ++i) y(i) += 5.0 * trial.terms.columns(i, 0) - 3.0 * trial.terms.columns(i, 3);
    simulated::Random random(6);
    const Permutations permutations = simulated::random_permutations(60, 25, random);
    // Weighted least squares equals ordinary least squares on rows scaled by sqrt(w), which is how
    // x and v are built below.
    const VectorXd root = trial.terms.weights.cwiseSqrt();
    // Legacy is left out because it refuses nuisance terms, as tested further down.
    for (const EffectCoding& coding : {CODINGS[1], CODINGS[2], CODINGS[3]}) {
        SCOPED_TRACE(static_cast<int>(coding.kind) * 10 + coding.reference);
        EffectTestOptions options;
        options.coding = coding;
        options.keep_permuted_t = true;
        options.keep_global_fits = true;
        options.nuisance = trial.terms;
        const EffectTests got = run_effect_tests(p.a, 4, y, permutations_from_list(permutations), options);

        Ols o = ols_model(p.a, 4, coding, y);
        const int q = static_cast<int>(o.x.cols());
        // The coded columns first, then the six nuisance columns, so nuisance column c sits at q +
        // c.
        MatrixXd x(60, q + 6);
        x << o.x, trial.terms.columns;
        x = root.asDiagonal() * x;
        const VectorXd v = root.cwiseProduct(y);
        std::vector<VectorXd> contrasts;
        std::vector<int> effect_of;
        for (std::size_t j = 0; j < o.contrasts.size(); ++j) {
            if (o.contrasts[j].size() == 0) continue;
            // Contrasts are padded with zeros over the nuisance columns.
            VectorXd c = VectorXd::Zero(q + 6);
            c.head(q) = o.contrasts[j];
            contrasts.push_back(c);
            effect_of.push_back(static_cast<int>(j));
        }
        const BruteForce expected = brute_force(x, v, contrasts, permutations);
        for (std::size_t jj = 0; jj < contrasts.size(); ++jj) {
            const EffectResult& e = got.effects[static_cast<std::size_t>(effect_of[jj])];
            const OlsStatistic s = ols_statistic(x, v, contrasts[jj]);
            EXPECT_LT(relative(e.estimate, s.estimate), 1e-9);
            EXPECT_LT(relative(e.se, s.se), 1e-9);
            EXPECT_LT(relative(e.t, s.t), 1e-9);
            for (int f = 0; f < 25; ++f) {
                EXPECT_LT(relative(got.permuted_t(effect_of[jj], f), expected.t_star(static_cast<Eigen::Index>(jj), f)), 1e-8);
            }
            EXPECT_EQ(e.exceedances, expected.exceedances[jj]);
            EXPECT_EQ(e.max_t_exceedances, expected.max_t_exceedances[jj]);
        }
        for (int c = 0; c < 6; ++c) {
            const OlsStatistic s = ols_statistic(x, v, VectorXd::Unit(q + 6, q + c));
            EXPECT_LT(relative(got.nuisance[static_cast<std::size_t>(c)].estimate, s.estimate), 1e-9);
            EXPECT_LT(relative(got.nuisance[static_cast<std::size_t>(c)].se, s.se), 1e-9);
        }
        // The weighted sums of squares and R squared.
        const double mean = trial.terms.weights.dot(y) / trial.terms.weights.sum();
        const double tss = (trial.terms.weights.array() * (y.array() - mean).square()).sum();
        EXPECT_LT(relative(got.tss, tss), 1e-10);
        EXPECT_LT(relative(got.rss, fresh_rss(x, v)), 1e-9);
        // The engine reports residuals on the original scale: the scaled residual of row 7 divided
        // by sqrt(w_7).
        EXPECT_LT(relative(got.residuals(7), (v - x * x.colPivHouseholderQr().solve(v))(7) / root(7)), 1e-8);

        // The global F and its permutations: y* = H0 v + Pi e0.
        MatrixXd x0(60, 7);
        x0 << VectorXd::Ones(60), trial.terms.columns;
        x0 = root.asDiagonal() * x0;
        const VectorXd fitted0 = x0 * x0.colPivHouseholderQr().solve(v);
        const VectorXd e0 = v - fitted0;
        // The cross columns beyond the intercept. For four alleles q = 10, so df1 = 9 and df2 = 60
        // - 16 = 44.
        const int df1 = q + 6 - 7;
        const int df2 = 60 - (q + 6);
        const auto f_of = [&](const VectorXd& w) {
            const double rss = fresh_rss(x, w);
            // F = ((RSS0 - RSS) / df1) / (RSS / df2), with both sums of squares from fresh fits of
            // w.
            return ((fresh_rss(x0, w) - rss) / df1) / (rss / df2);
        };
        const double f = f_of(v);
        EXPECT_EQ(got.global_df, df1);
        EXPECT_LT(relative(got.global_f, f), 1e-9);
        long count = 0;
        ASSERT_EQ(got.global_fits.estimates.cols(), 25);
        for (int k = 0; k < 25; ++k) {
            const auto& order = permutations[static_cast<std::size_t>(k)];
            VectorXd w(60);
            // Permutes the null model's residuals in the scaled space, as brute_force does for t.
            for (int i = 0; i < 60; ++i) w(i) = fitted0(i) + e0(order[static_cast<std::size_t>(i)]);
            count += f_of(w) >= f * (1.0 - TIE_TOLERANCE);
            // The kept fit of this data set: every effect, the intercept
            // (column 0 of the coding's model) and R squared, against a
            // fresh weighted fit of it.
            for (std::size_t jj = 0; jj < contrasts.size(); ++jj) {
                const double expected_estimate = ols_statistic(x, w, contrasts[jj]).estimate;
                EXPECT_NEAR(got.global_fits.estimates(effect_of[jj], k), expected_estimate, 1e-9);
            }
            if (coding.kind == Coding::reference) {
                // In reference coding, the reference allele is fixed at 0 in every kept fit.
                EXPECT_EQ(got.global_fits.estimates(coding.reference, k), 0.0);
            }
            EXPECT_NEAR(got.global_fits.intercept(k), ols_statistic(x, w, VectorXd::Unit(q + 6, 0)).estimate, 1e-9);
            // Undoes the sqrt(w) scaling so the weighted total sum of squares is taken on the
            // original scale.
            const VectorXd y_star = w.cwiseQuotient(root);
            const double mean_star = trial.terms.weights.dot(y_star) / trial.terms.weights.sum();
            const double tss_star = (trial.terms.weights.array() * (y_star.array() - mean_star).square()).sum();
            EXPECT_NEAR(got.global_fits.r_squared(k), 1.0 - fresh_rss(x, w) / tss_star, 1e-10);
        }
        EXPECT_EQ(got.global_exceedances, count);
        // p = (1 + count) / (K + 1), with K = 25.
        EXPECT_EQ(bits(got.p_global), bits((1.0 + count) / 26.0));
        // Each group's sum of squares: the model without it, and without
        // the blocks nested in the environments with them, against the
        // model without those nested alone.
        const auto rss_without = [&](const std::vector<int>& dropped) {
            std::vector<Eigen::Index> kept;
            for (int c = 0; c < q + 6; ++c) {
                if (c < q || std::find(dropped.begin(), dropped.end(), c - q) == dropped.end()) kept.push_back(c);
            }
            return fresh_rss(x(Eigen::all, kept), v);
        };
        const double rss = fresh_rss(x, v);
        // The environments' sum of squares removes their nested blocks as well and is measured
        // against the model without the blocks; the blocks and the covariate are each measured
        // against the full model.
        const double squares[] = {rss_without({0, 1, 2, 3, 4}) - rss_without({2, 3, 4}),
                                   rss_without({2, 3, 4}) - rss, rss_without({5}) - rss};
        ASSERT_EQ(got.group_sum_of_squares.size(), 3u);
        for (std::size_t g = 0; g < 3; ++g) {
            // The tolerance scales with the total sum of squares.
            EXPECT_NEAR(got.group_sum_of_squares[g], squares[g], 1e-9 * tss) << g;
        }
    }
}

// Without weights, the nuisance terms alone change the fit; the counts of
// a split run add up to the whole run's, the global test's too; and the
// threads change no bit.
TEST(EffectTests, NuisanceTermsMergeAndKeepTheirBitsAtAnyThreadCount) {
    const Problem p = make_problem(4, 50, 93);
    Trial trial = make_trial(50, 7);
    // Clears the weights, so only the nuisance columns change the fit.
    trial.terms.weights.resize(0);
    simulated::Random random(8);
    const Permutations all = simulated::random_permutations(50, 40, random);
    EffectTestOptions options;
    options.coding = {Coding::sum_to_zero, 0};
    options.nuisance = trial.terms;
    const EffectTests whole = run_effect_tests(p.a, 4, p.y, permutations_from_list(all), options);
    options.threads = 3;
    const EffectTests threaded = run_effect_tests(p.a, 4, p.y, permutations_from_list(all), options);
    // A split at 17, run with three threads like `threaded`.
    EffectTests merged = run_effect_tests(p.a, 4, p.y, permutations_from_list({all.begin(), all.begin() + 17}), options);
    merge_effect_tests(merged, run_effect_tests(p.a, 4, p.y, permutations_from_list({all.begin() + 17, all.end()}), options));
    EXPECT_EQ(merged.global_exceedances, whole.global_exceedances);
    EXPECT_EQ(bits(merged.p_global), bits(whole.p_global));
    EXPECT_EQ(threaded.global_exceedances, whole.global_exceedances);
    for (std::size_t j = 0; j < whole.effects.size(); ++j) {
        EXPECT_EQ(bits(threaded.effects[j].t), bits(whole.effects[j].t));
        EXPECT_EQ(threaded.effects[j].exceedances, whole.effects[j].exceedances);
        EXPECT_EQ(merged.effects[j].exceedances, whole.effects[j].exceedances);
        EXPECT_EQ(merged.effects[j].max_t_exceedances, whole.effects[j].max_t_exceedances);
    }
    // The global test against the intercept alone: the overall F.
    EffectTestOptions alone;
    alone.coding = {Coding::sum_to_zero, 0};
    alone.global_test = true;
    const EffectTests overall = run_effect_tests(p.a, 4, p.y, permutations_from_list(all), alone);
    // The overall F from the engine's own sums of squares, with rank - 1 numerator degrees of
    // freedom.
    const double f = ((overall.tss - overall.rss) / (overall.rank - 1)) / (overall.rss / overall.residual_df);
    EXPECT_LT(relative(overall.global_f, f), 1e-9);
    EXPECT_EQ(overall.global_df, overall.rank - 1);
    EXPECT_TRUE(std::isfinite(overall.p_global));
    // Legacy has no intercept to keep the terms beside; bounded refits none.
    options.coding = {Coding::legacy, 0};
    // Legacy coding with nuisance terms is refused.
    EXPECT_THROW(run_effect_tests(p.a, 4, p.y, {}, options), std::invalid_argument);
    options.coding = {Coding::sum_to_zero, 0};
    // A zero weight among the crosses is refused.
    options.nuisance.weights = VectorXd::Ones(50);
    options.nuisance.weights(4) = 0.0;
    EXPECT_THROW(run_effect_tests(p.a, 4, p.y, {}, options), std::invalid_argument);
}

// Permutations within groups: every row takes a row of its own group, and
// each group's arrangements come equally often.
TEST(EffectTests, PermutationsWithinGroupsStayInTheirGroupsAndAreUniform) {
    const std::vector<int> group{1, 0, 1, 0, 1, 2};  // 3! x 2! x 1 = 12 arrangements
    simulated::Random random(12);
    // Restricts 2400 random permutations of six rows to the groups above.
    const PermutationSource within =
        permutations_within(permutations_from_list(simulated::random_permutations(6, 2400, random)), group);
    std::map<std::vector<int>, int> seen;
    std::vector<int> order(6);
    for (int f = 0; f < 2400; ++f) {
        // Fills `order` with permutation f's source row for each row.
        within.write(f, order.data());
        // Each row's source row lies in the same group.
        for (int i = 0; i < 6; ++i) ASSERT_EQ(group[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])], group[static_cast<std::size_t>(i)]);
        ++seen[order];
    }
    // Every one of the 12 arrangements appears, and no others do.
    ASSERT_EQ(seen.size(), 12u);
    // 200 expected each; the binomial's SD is 13.8, and 5 SD is far.
    for (const auto& [arrangement, count] : seen) {
        EXPECT_GT(count, 130);
        EXPECT_LT(count, 270);
    }
}

}  // namespace
