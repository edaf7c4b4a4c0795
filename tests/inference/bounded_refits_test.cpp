// The per-effect tests of a bounded fit, against a brute-force bounded
// least-squares solve (every assignment of bound states tried) for the
// observed fit, each reduced fit and every permuted refit.
#include "inference/effect_tests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "validation/simulated_crosses.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Permutations = std::vector<std::vector<int>>;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// min |v - free_part b0 - x b| over b in [lower, upper]^p, free_part's
// coefficients unbounded, by trying every assignment of the boxed variables
// to lower, upper or free: the least-squares solve of the free ones with
// the others on their bounds, kept when it lies in the box. x of full column
// rank (with free_part), so each candidate is unique. Returns b and the rss.
struct Brute {
    VectorXd b;
    double rss;
};

Brute brute_bounded(const MatrixXd& free_part, const MatrixXd& x, const VectorXd& v, double lower,
                    double upper) {
    const int p = static_cast<int>(x.cols());
    long combinations = 1;
    for (int j = 0; j < p; ++j) combinations *= 3;
    Brute best{VectorXd::Zero(p), INFINITY};
    for (long code = 0; code < combinations; ++code) {
        std::vector<int> state(static_cast<std::size_t>(p));  // 0 free, 1 lower, 2 upper
        long rest = code;
        for (int j = 0; j < p; ++j, rest /= 3) state[static_cast<std::size_t>(j)] = static_cast<int>(rest % 3);
        VectorXd b = VectorXd::Zero(p);
        VectorXd target = v;
        std::vector<int> free_columns;
        for (int j = 0; j < p; ++j) {
            const int s = state[static_cast<std::size_t>(j)];
            if (s == 0) {
                free_columns.push_back(j);
                continue;
            }
            b(j) = s == 1 ? lower : upper;
            target -= b(j) * x.col(j);
        }
        MatrixXd columns(x.rows(), free_part.cols() + static_cast<Eigen::Index>(free_columns.size()));
        columns << free_part, x(Eigen::all, free_columns);
        if (columns.cols() > 0) {
            const VectorXd solved = columns.householderQr().solve(target);
            bool inside = true;
            for (std::size_t t = 0; t < free_columns.size(); ++t) {
                const double value = solved(free_part.cols() + static_cast<Eigen::Index>(t));
                inside = inside && value >= lower && value <= upper;
                b(free_columns[t]) = value;
            }
            if (!inside) continue;
            target -= columns * solved;
        }
        const double rss = target.squaredNorm();
        if (rss < best.rss) best = {b, rss};
    }
    return best;
}

struct Expected {
    std::vector<double> t;
    std::vector<long> exceedances, max_t_exceedances;
};

// Freedman and Lane with bounded refits from the definition, for legacy
// (no intercept, response y - mean) and reference (a free intercept column).
Expected brute_force(const MatrixXd& a, int n, const VectorXd& y, const EffectCoding& coding,
                     const Permutations& permutations, double lower, double upper) {
    const int N = static_cast<int>(a.rows());
    const int m = static_cast<int>(a.cols());
    const int K = static_cast<int>(permutations.size());
    const bool intercept = coding.kind == Coding::reference;
    std::vector<int> effects;
    for (int j = 0; j < m; ++j) {
        if (!(intercept && j == coding.reference)) effects.push_back(j);
    }
    const MatrixXd x = a(Eigen::all, effects);
    const MatrixXd ones = intercept ? MatrixXd::Ones(N, 1) : MatrixXd(N, 0);
    const VectorXd v = intercept ? y : VectorXd(y.array() - y.mean());
    const int p = static_cast<int>(x.cols());
    const int df = N - p - (intercept ? 1 : 0);
    // The unbounded standard-error factor: sqrt of the diagonal of (X^T X)^-1
    // of the whole model, intercept included.
    MatrixXd whole(N, ones.cols() + p);
    whole << ones, x;
    const MatrixXd inverse = (whole.transpose() * whole).inverse();
    const auto factor = [&](int w) { return std::sqrt(inverse(ones.cols() + w, ones.cols() + w)); };

    const Brute observed = brute_bounded(ones, x, v, lower, upper);
    Expected out;
    MatrixXd t_star(p, K);
    for (int w = 0; w < p; ++w) {
        out.t.push_back(observed.b(w) / (std::sqrt(observed.rss / df) * factor(w)));
        std::vector<int> rest;
        for (int u = 0; u < p; ++u) {
            if (u != w) rest.push_back(u);
        }
        const MatrixXd z = x(Eigen::all, rest);
        const Brute reduced = brute_bounded(ones, z, v, lower, upper);
        VectorXd fitted = z * reduced.b;
        if (intercept) fitted.array() += (v - fitted).mean();
        const VectorXd residual = v - fitted;
        for (int f = 0; f < K; ++f) {
            VectorXd v_star(N);
            for (int i = 0; i < N; ++i) {
                v_star(i) = fitted(i) + residual(permutations[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)]);
            }
            const Brute refit = brute_bounded(ones, x, v_star, lower, upper);
            t_star(w, f) = refit.b(w) / (std::sqrt(refit.rss / df) * factor(w));
        }
    }
    for (int w = 0; w < p; ++w) {
        const double threshold = std::abs(out.t[static_cast<std::size_t>(w)]) * (1.0 - TIE_TOLERANCE);
        long count = 0, max_count = 0;
        for (int f = 0; f < K; ++f) {
            count += std::abs(t_star(w, f)) >= threshold;
            max_count += t_star.col(f).cwiseAbs().maxCoeff() >= threshold;
        }
        out.exceedances.push_back(count);
        out.max_t_exceedances.push_back(max_count);
    }
    (void)n;
    return out;
}

struct Problem {
    MatrixXd a;
    VectorXd y;
};

// 3 alleles (6 effects), allele effects 1, -0.5, 0.5, pair (0,1) 1.5, noise SD 1.
Problem make_problem(int crosses, std::uint64_t seed) {
    simulated::Random random(seed);
    Problem p{simulated::random_design(3, crosses, random), {}};
    VectorXd effects(6);
    effects << 1.0, -0.5, 0.5, 1.5, 0.0, 0.0;
    p.y = simulated::phenotypes(p.a, effects, 10.0, 1.0, random);
    return p;
}

// With nuisance terms, the global test's fits are kept too.
EffectTests run(const Problem& p, const EffectCoding& coding, const Permutations& permutations,
                double lower, double upper, int threads = 1, const NuisanceTerms& nuisance = {}) {
    EffectTestOptions options;
    options.coding = coding;
    options.threads = threads;
    options.lower = lower;
    options.upper = upper;
    options.bounded_refits = true;
    options.keep_permuted_t = true;
    options.nuisance = nuisance;
    options.keep_global_fits = nuisance.any();
    return run_effect_tests(p.a, 3, p.y, permutations_from_list(permutations), options);
}

TEST(BoundedRefits, CountsEqualThoseOfABruteForceBoundedRefitPerPermutation) {
    struct Case {
        EffectCoding coding;
        double lower, upper;
        std::uint64_t seed;
    };
    const Case cases[] = {
        {{Coding::legacy, 0}, -0.4, 0.8, 1},
        {{Coding::legacy, 0}, 0.1, 5.0, 2},  // 0 outside the box
        {{Coding::reference, 0}, -0.6, 0.6, 3},
        {{Coding::reference, 2}, -1.0, 1.0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const Problem p = make_problem(40, c.seed);
        simulated::Random random(c.seed + 100);
        Permutations permutations = simulated::random_permutations(40, 17, random);
        permutations.push_back(std::vector<int>(40));
        for (int i = 0; i < 40; ++i) permutations.back()[static_cast<std::size_t>(i)] = i;  // the identity
        const EffectTests result = run(p, c.coding, permutations, c.lower, c.upper);
        ASSERT_EQ(result.bounds, BoundCheck::refitted) << result.warning;
        EXPECT_EQ(result.uncertified_refits, 0);
        const Expected expected = brute_force(p.a, 3, p.y, c.coding, permutations, c.lower, c.upper);
        int w = 0;
        int on_bound = 0;
        for (int j = 0; j < 6; ++j) {
            const EffectResult& e = result.effects[static_cast<std::size_t>(j)];
            if (e.fixed) continue;
            ASSERT_TRUE(e.tested) << j;
            EXPECT_TRUE(std::isnan(e.se));
            on_bound += e.estimate == c.lower || e.estimate == c.upper;
            // Relative 1e-8: the active-set solver against explicit solves of
            // each candidate, both to rounding on a 40 x 6 problem.
            const double t = expected.t[static_cast<std::size_t>(w)];
            EXPECT_NEAR(e.t, t, 1e-8 * std::max(1.0, std::abs(t))) << j;
            EXPECT_EQ(e.exceedances, expected.exceedances[static_cast<std::size_t>(w)]) << j;
            EXPECT_EQ(e.max_t_exceedances, expected.max_t_exceedances[static_cast<std::size_t>(w)]) << j;
            // The identity permutation reproduces the observed data: a tie.
            EXPECT_GE(e.exceedances, 1) << j;
            ++w;
        }
        EXPECT_GT(on_bound, 0);  // the case does exercise the box
    }
}

// Sum-to-zero: the box on all n allele effects (the last one minus the sum
// of the others) and the pairs, with a free intercept. By enumeration of
// every effect free or on a bound, least squares on each face under its
// equalities, the sum-to-zero one and, for a reduced model, effect `zero`
// held at 0, through a basis of their null space; the best face whose free
// effects lie in the box. Columns of x: the ones, then every effect.
Brute brute_sum_to_zero(const MatrixXd& x, int n, const VectorXd& v, double lower, double upper,
                        int zero) {
    const int m = static_cast<int>(x.cols()) - 1;
    long faces = 1;
    for (int j = 0; j < m; ++j) faces *= 3;
    Brute best{VectorXd::Zero(m + 1), INFINITY};
    for (long face = 0; face < faces; ++face) {
        MatrixXd eq = MatrixXd::Zero(1, m + 1);
        eq.block(0, 1, 1, n).setOnes();
        VectorXd rhs = VectorXd::Zero(1);
        // 0 free, 1 lower, 2 upper, 3 held at 0 (effect `zero`, whose faces
        // other than "free" are skipped, so it is counted once).
        std::vector<int> state(static_cast<std::size_t>(m));
        long code = face;
        bool skip = false;
        for (int j = 0; j < m; ++j, code /= 3) {
            int s = static_cast<int>(code % 3);
            if (j == zero) {
                skip = skip || s != 0;
                s = 3;
            }
            state[static_cast<std::size_t>(j)] = s;
            if (s == 0) continue;
            eq.conservativeResize(eq.rows() + 1, Eigen::NoChange);
            eq.row(eq.rows() - 1).setZero();
            eq(eq.rows() - 1, j + 1) = 1.0;
            rhs.conservativeResize(rhs.size() + 1);
            rhs(rhs.size() - 1) = s == 1 ? lower : s == 2 ? upper : 0.0;
        }
        if (skip) continue;
        const Eigen::JacobiSVD<MatrixXd> svd(eq, Eigen::ComputeFullU | Eigen::ComputeFullV);
        const VectorXd b0 = svd.solve(rhs);
        if ((eq * b0 - rhs).norm() > 1e-12) continue;
        Eigen::Index rank = 0;
        for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) rank += svd.singularValues()(i) > 1e-12;
        const MatrixXd basis = svd.matrixV().rightCols(m + 1 - rank);
        VectorXd b = b0;
        if (basis.cols() > 0) b += basis * (x * basis).colPivHouseholderQr().solve(v - x * b0);
        bool inside = true;
        for (int j = 0; j < m; ++j) {
            if (state[static_cast<std::size_t>(j)] == 0) inside = inside && b(j + 1) >= lower && b(j + 1) <= upper;
        }
        if (!inside) continue;
        const double rss = (v - x * b).squaredNorm();
        if (rss < best.rss) best = {b, rss};
    }
    return best;
}

TEST(BoundedRefits, SumToZeroCountsEqualThoseOfABruteForceRefit) {
    const int n = 3, m = 6, N = 40;
    for (const std::uint64_t seed : {11u, 12u}) {
        SCOPED_TRACE(seed);
        const Problem p = make_problem(N, seed);
        const double lower = -0.6, upper = 0.6;
        simulated::Random random(seed + 100);
        Permutations permutations = simulated::random_permutations(N, 9, random);
        permutations.push_back(std::vector<int>(N));
        for (int i = 0; i < N; ++i) permutations.back()[static_cast<std::size_t>(i)] = i;
        const int K = static_cast<int>(permutations.size());
        const EffectTests result = run(p, {Coding::sum_to_zero, 0}, permutations, lower, upper);
        ASSERT_EQ(result.bounds, BoundCheck::refitted) << result.warning;
        EXPECT_EQ(result.uncertified_refits, 0);

        MatrixXd x(N, m + 1);
        x.col(0).setOnes();
        x.rightCols(m) = p.a;
        // The unbounded standard-error factors of the sum-to-zero model
        // [1, A_k - A_last, pairs]: each effect's contrast c, sqrt(c' (M'M)^-1 c).
        MatrixXd model(N, m);
        model.col(0).setOnes();
        for (int k = 0; k < n - 1; ++k) model.col(1 + k) = p.a.col(k) - p.a.col(n - 1);
        model.rightCols(m - n) = p.a.rightCols(m - n);
        const MatrixXd inverse = (model.transpose() * model).inverse();
        const auto factor = [&](int j) {
            VectorXd c = VectorXd::Zero(m);
            if (j < n - 1) c(1 + j) = 1.0;
            else if (j == n - 1) c.segment(1, n - 1).setConstant(-1.0);
            else c(j) = 1.0;
            return std::sqrt(c.dot(inverse * c));
        };
        const int df = N - m;
        const Brute observed = brute_sum_to_zero(x, n, p.y, lower, upper, -1);
        MatrixXd t_star(m, K);
        std::vector<double> t(m);
        int on_bound = 0;
        for (int j = 0; j < m; ++j) {
            t[static_cast<std::size_t>(j)] = observed.b(j + 1) / (std::sqrt(observed.rss / df) * factor(j));
            on_bound += observed.b(j + 1) == lower || observed.b(j + 1) == upper;
            const Brute reduced = brute_sum_to_zero(x, n, p.y, lower, upper, j);
            const VectorXd fitted = x * reduced.b;
            const VectorXd residual = p.y - fitted;
            for (int f = 0; f < K; ++f) {
                VectorXd v_star(N);
                for (int i = 0; i < N; ++i) {
                    v_star(i) = fitted(i) + residual(permutations[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)]);
                }
                const Brute refit = brute_sum_to_zero(x, n, v_star, lower, upper, -1);
                t_star(j, f) = refit.b(j + 1) / (std::sqrt(refit.rss / df) * factor(j));
            }
        }
        EXPECT_GT(on_bound, 0);
        for (int j = 0; j < m; ++j) {
            SCOPED_TRACE(j);
            const EffectResult& e = result.effects[static_cast<std::size_t>(j)];
            ASSERT_TRUE(e.tested);
            EXPECT_NEAR(e.estimate, observed.b(j + 1), 1e-9);
            EXPECT_NEAR(e.t, t[static_cast<std::size_t>(j)], 1e-8 * std::max(1.0, std::abs(t[static_cast<std::size_t>(j)])));
            const double threshold = std::abs(t[static_cast<std::size_t>(j)]) * (1.0 - TIE_TOLERANCE);
            long count = 0, max_count = 0;
            for (int f = 0; f < K; ++f) {
                count += std::abs(t_star(j, f)) >= threshold;
                max_count += t_star.col(f).cwiseAbs().maxCoeff() >= threshold;
            }
            EXPECT_EQ(e.exceedances, count);
            EXPECT_EQ(e.max_t_exceedances, max_count);
        }
    }
}

TEST(BoundedRefits, ResultsAreTheSameToTheBitAtAnyThreadCount) {
    const Problem p = make_problem(60, 7);
    simulated::Random random(8);
    const Permutations permutations = simulated::random_permutations(60, 41, random);
    for (const Coding kind : {Coding::legacy, Coding::sum_to_zero}) {
    const EffectTests one = run(p, {kind, 0}, permutations, -0.4, 0.8, 1);
    ASSERT_EQ(one.bounds, BoundCheck::refitted);
    for (const int threads : {2, 3, 8}) {
        const EffectTests many = run(p, {kind, 0}, permutations, -0.4, 0.8, threads);
        for (std::size_t j = 0; j < one.effects.size(); ++j) {
            EXPECT_EQ(bits(many.effects[j].t), bits(one.effects[j].t));
            EXPECT_EQ(bits(many.effects[j].p_two_sided), bits(one.effects[j].p_two_sided));
            EXPECT_EQ(bits(many.effects[j].p_max_t), bits(one.effects[j].p_max_t));
        }
        ASSERT_EQ(many.max_abs_t.size(), one.max_abs_t.size());
        for (std::size_t f = 0; f < one.max_abs_t.size(); ++f) {
            EXPECT_EQ(bits(many.max_abs_t[f]), bits(one.max_abs_t[f]));
        }
    }
    }
}

TEST(BoundedRefits, WithheldTestsSayWhy) {
    const Problem p = make_problem(40, 1);
    simulated::Random random(5);
    const Permutations permutations = simulated::random_permutations(40, 10, random);
    struct Case {
        const char* name;
        EffectCoding coding;
        long limit;
        double work_limit;
        double scale;  // of the phenotypes
        double upper;
        const char* says;
    };
    const Case cases[] = {
        {"sum_to_zero_without_0", {Coding::sum_to_zero, 0}, 0, 0, 1.0, -0.2,
         "no allele effects that sum to zero lie in a box that excludes 0"},
        {"over_the_limit", {Coding::legacy, 0}, 59, 0, 1.0, 0.8,
         "its tests would need 6 x 10 = 60 bounded refits, above the limit of 59"},
        // Every refit takes at least one subproblem solve of a 6 x 6 factor.
        {"over_the_work_limit", {Coding::legacy, 0}, 0, 60 * 36 - 1, 1.0, 0.8,
         "bounded refits would take about"},
        // Squares overflow: no fit can be certified.
        {"not_certified", {Coding::legacy, 0}, 0, 0, 1e160, 0.8,
         "the bounded fit of the observed data could not be certified"},
        {"one_point", {Coding::legacy, 0}, 0, 0, 1.0, -0.4, "the box is one point"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EffectTestOptions options;
        options.coding = c.coding;
        options.lower = -0.4;
        options.upper = c.upper;
        options.bounded_refits = true;
        options.max_bounded_refits = c.limit;
        options.max_refit_work = c.work_limit;
        const VectorXd y = p.y * c.scale;
        const EffectTests result =
            run_effect_tests(p.a, 3, y, permutations_from_list(permutations), options);
        EXPECT_EQ(result.bounds, BoundCheck::active);
        EXPECT_NE(result.warning.find(c.says), std::string::npos) << result.warning;
        EXPECT_NE(result.warning.find("no per-effect permutation test is made"), std::string::npos);
        // What is left is the unbounded model's, as the warning says.
        const EffectTests unbounded = run_effect_tests(p.a, 3, y, permutations_from_list({}), [&] {
            EffectTestOptions o;
            o.coding = c.coding;
            return o;
        }());
        for (std::size_t j = 0; j < result.effects.size(); ++j) {
            const EffectResult& e = result.effects[j];
            EXPECT_EQ(bits(e.estimate), bits(unbounded.effects[j].estimate));
            EXPECT_FALSE(e.tested);
            EXPECT_TRUE(std::isnan(e.p_two_sided));
            EXPECT_TRUE(std::isnan(e.p_max_t));
        }
        EXPECT_TRUE(result.max_abs_t.empty());
    }
    // At the limit the tests are made, and say what they are conditional on.
    EffectTestOptions options;
    options.lower = -0.4;
    options.upper = 0.8;
    options.coding = {Coding::legacy, 0};
    options.bounded_refits = true;
    options.max_bounded_refits = 60;
    options.max_refit_work = 1e9;
    const EffectTests made = run_effect_tests(p.a, 3, p.y, permutations_from_list(permutations), options);
    EXPECT_EQ(made.bounds, BoundCheck::refitted);
    EXPECT_NE(made.warning.find("refit the bounded model for every permutation and are "
                                "conditional on the box"),
              std::string::npos);
    EXPECT_EQ(made.warning.find("could not be certified"), std::string::npos);
    EXPECT_GE(made.refit_work, 60.0 * 36.0);
}


// Sum-to-zero effects 0.4, 0.4 and -0.8 (pairs 0, noise SD 0.05): the first
// two allele effects lie inside the box [-0.5, 0.5] and the last, minus
// their sum, outside it. The box check must take the last allele too: the
// unbounded fit is not the bounded one, and the refitted fit rests it on
// the lower bound, as an enumeration of the box's faces finds.
TEST(BoundedRefits, ABoxThatOnlyTheLastAlleleLeavesIsActive) {
    const int n = 3, m = 6, N = 40;
    const double lower = -0.5, upper = 0.5;
    simulated::Random random(21);
    const MatrixXd a = simulated::random_design(n, N, random);
    VectorXd effects = VectorXd::Zero(m);
    effects << 0.4, 0.4, -0.8, 0.0, 0.0, 0.0;
    const VectorXd y = simulated::phenotypes(a, effects, 10.0, 0.05, random);
    simulated::Random shuffles(22);
    const PermutationSource permutations = permutations_from_list(simulated::random_permutations(N, 5, shuffles));
    EffectTestOptions options;
    options.coding = {Coding::sum_to_zero, 0};
    const EffectTests unbounded = run_effect_tests(a, n, y, permutations, options);
    for (int k = 0; k < n; ++k) {
        const double estimate = unbounded.effects[static_cast<std::size_t>(k)].estimate;
        EXPECT_EQ(estimate > lower && estimate < upper, k < n - 1) << k << ": " << estimate;
    }
    for (int j = n; j < m; ++j) {
        EXPECT_LT(std::abs(unbounded.effects[static_cast<std::size_t>(j)].estimate), upper) << j;
    }

    options.lower = lower;
    options.upper = upper;
    const EffectTests boxed = run_effect_tests(a, n, y, permutations, options);
    EXPECT_EQ(boxed.bounds, BoundCheck::active) << boxed.warning;
    for (const EffectResult& e : boxed.effects) EXPECT_TRUE(std::isnan(e.p_two_sided));

    options.bounded_refits = true;
    const EffectTests refitted = run_effect_tests(a, n, y, permutations, options);
    ASSERT_EQ(refitted.bounds, BoundCheck::refitted) << refitted.warning;
    MatrixXd x(N, m + 1);
    x.col(0).setOnes();
    x.rightCols(m) = a;
    const Brute optimum = brute_sum_to_zero(x, n, y, lower, upper, -1);
    EXPECT_NEAR(optimum.b(n), lower, 1e-12);  // the last allele rests on the lower bound
    EXPECT_NEAR(refitted.rss, optimum.rss, 1e-10 * refitted.tss);
    for (int j = 0; j < m; ++j) {
        EXPECT_NEAR(refitted.effects[static_cast<std::size_t>(j)].estimate, optimum.b(j + 1), 1e-9) << j;
    }
    EXPECT_NEAR(refitted.intercept.estimate, optimum.b(0), 1e-9);
}

// The box on the last allele's effect needs the crosses to determine it.
// Crosses of genotypes 1/1, 2/2, 1/2 and 1/3 only: allele 3 comes with the
// pair (1,3) alone, so neither its effect nor the sum of all three is
// determined. Summed over all three alleles (given, not found), the box
// cannot be put on it, and the tests are withheld saying why.
TEST(BoundedRefits, WithheldWhereTheCrossesLeaveTheLastAllelesEffectOpen) {
    const int n = 3, m = 6, N = 24;
    MatrixXd a = MatrixXd::Zero(N, m);
    VectorXd y(N);
    simulated::Random random(31);
    for (int i = 0; i < N; ++i) {
        switch (i % 4) {
            case 0: a(i, 0) = 2.0; break;                                     // 1/1
            case 1: a(i, 1) = 2.0; break;                                     // 2/2
            case 2: a(i, 0) = a(i, 1) = a(i, simulated::pair_column(n, 0, 1)) = 1.0; break;  // 1/2
            case 3: a(i, 0) = a(i, 2) = a(i, simulated::pair_column(n, 0, 2)) = 1.0; break;  // 1/3
        }
        y(i) = 5.0 + 0.9 * a(i, 0) - 0.9 * a(i, 1) + 0.1 * random.normal();
    }
    const std::vector<char> every(3, 1);
    ASSERT_NE(sum_to_zero_alleles(a, n), every);  // the design does not tie allele 3 to the others
    simulated::Random shuffles(32);
    EffectTestOptions options;
    options.coding = {Coding::sum_to_zero, 0, every};
    options.lower = -0.5;
    options.upper = 0.5;
    options.bounded_refits = true;
    const EffectTests result =
        run_effect_tests(a, n, y, permutations_from_list(simulated::random_permutations(N, 5, shuffles)), options);
    EXPECT_EQ(result.bounds, BoundCheck::active);
    EXPECT_NE(result.warning.find("the crosses do not determine the last allele's effect, which the "
                                  "box bounds in coding sum-to-zero, so the bounded model is not "
                                  "refitted"),
              std::string::npos)
        << result.warning;
    EXPECT_TRUE(result.max_abs_t.empty());
    for (const EffectResult& e : result.effects) {
        EXPECT_FALSE(e.tested);
        EXPECT_TRUE(std::isnan(e.p_two_sided));
    }
}

// A refit that is not certified has no t*: it counts as exceeding the
// observed t of its effect, and makes its permutation's largest |t*|
// infinite, so that every effect's max-T counts that permutation. The
// failures are put on chosen (effect, permutation) pairs through the
// options' seam; the counts are those of the same run without them, with
// each failed pair counted, recounted from its kept t*.
TEST(BoundedRefits, UncertifiedRefitsCountAsExceedingTheObservedT) {
    const Problem p = make_problem(40, 1);
    simulated::Random random(6);
    const Permutations permutations = simulated::random_permutations(40, 12, random);
    const int K = static_cast<int>(permutations.size());
    const std::vector<std::pair<int, int>> failing = {{0, 2}, {0, 5}, {3, 5}, {2, 11}, {5, 7}};
    const auto fails = [&](int j, int f) {
        return std::find(failing.begin(), failing.end(), std::make_pair(j, f)) != failing.end();
    };
    for (const Coding kind : {Coding::legacy, Coding::sum_to_zero}) {
        SCOPED_TRACE(static_cast<int>(kind));
        EffectTestOptions options;
        options.coding = {kind, 0};
        options.lower = -0.4;
        options.upper = 0.8;
        options.bounded_refits = true;
        options.keep_permuted_t = true;
        const EffectTests clean = run_effect_tests(p.a, 3, p.y, permutations_from_list(permutations), options);
        ASSERT_EQ(clean.bounds, BoundCheck::refitted);
        ASSERT_EQ(clean.uncertified_refits, 0);
        options.refit_fails = fails;
        const EffectTests failed = run_effect_tests(p.a, 3, p.y, permutations_from_list(permutations), options);
        ASSERT_EQ(failed.bounds, BoundCheck::refitted);
        EXPECT_EQ(failed.uncertified_refits, static_cast<long>(failing.size()));
        EXPECT_NE(failed.warning.find("; 5 of 72 bounded refits could not be certified and count as "
                                      "exceeding the observed t, which makes the p-values conservative"),
                  std::string::npos)
            << failed.warning;
        int raised = 0;  // failed pairs that the clean run did not count
        for (int j = 0; j < 6; ++j) {
            SCOPED_TRACE(j);
            const EffectResult& e = failed.effects[static_cast<std::size_t>(j)];
            ASSERT_TRUE(e.tested);
            EXPECT_EQ(bits(e.t), bits(clean.effects[static_cast<std::size_t>(j)].t));
            const double threshold = std::abs(e.t) * (1.0 - TIE_TOLERANCE);
            long count = 0, max_count = 0;
            for (int f = 0; f < K; ++f) {
                const bool over = std::abs(clean.permuted_t(j, f)) >= threshold;
                count += fails(j, f) || over;
                raised += fails(j, f) && !over;
                bool any_failed = false;
                for (int k = 0; k < 6; ++k) any_failed = any_failed || fails(k, f);
                max_count += any_failed || clean.permuted_t.col(f).cwiseAbs().maxCoeff() >= threshold;
                EXPECT_EQ(std::isnan(failed.permuted_t(j, f)), fails(j, f)) << f;
            }
            EXPECT_EQ(e.exceedances, count);
            EXPECT_EQ(e.max_t_exceedances, max_count);
            EXPECT_EQ(e.p_two_sided, (1.0 + static_cast<double>(count)) / (K + 1));
            EXPECT_EQ(e.p_max_t, (1.0 + static_cast<double>(max_count)) / (K + 1));
        }
        EXPECT_GT(raised, 0);  // or the failures change nothing this could see
        for (int f = 0; f < K; ++f) {
            const bool any_failed = fails(0, f) || fails(2, f) || fails(3, f) || fails(5, f);
            EXPECT_EQ(std::isinf(failed.max_abs_t[static_cast<std::size_t>(f)]), any_failed) << f;
        }
    }
}

// Permutations that all leave the data as they are: every refit reproduces
// the observed fit, every tested effect ties in every permutation, and ties
// count, whatever the last bits of the two routes: K exceedances, p = 1.
TEST(BoundedRefits, IdentityPermutationsTieInEveryPermutation) {
    const Problem p = make_problem(40, 2);
    const int K = 6;
    std::vector<int> identity(40);
    for (int i = 0; i < 40; ++i) identity[static_cast<std::size_t>(i)] = i;
    const Permutations permutations(static_cast<std::size_t>(K), identity);
    const EffectCoding codings[] = {{Coding::legacy, 0}, {Coding::sum_to_zero, 0},
                                    {Coding::reference, 1}};
    for (const EffectCoding& coding : codings) {
        SCOPED_TRACE(static_cast<int>(coding.kind));
        const EffectTests result = run(p, coding, permutations, -0.4, 0.8);
        ASSERT_EQ(result.bounds, BoundCheck::refitted) << result.warning;
        int tested = 0;
        for (const EffectResult& e : result.effects) {
            if (e.fixed) continue;
            ASSERT_TRUE(e.tested);
            ++tested;
            EXPECT_EQ(e.exceedances, K);
            EXPECT_EQ(e.max_t_exceedances, K);
            EXPECT_EQ(e.p_two_sided, 1.0);
            EXPECT_EQ(e.p_max_t, 1.0);
        }
        EXPECT_EQ(tested, coding.kind == Coding::reference ? 5 : 6);
    }
}

}  // namespace

// A field trial's bounded fit: the box on the reference-coded effects with
// the intercept, three environments and a covariate free, weighted. Against
// the enumeration of faces on the whitened model with those columns free:
// the estimates and which bound each rests on, the intercept and nuisance
// terms that go with them, t, every effect's Freedman-Lane counts, the
// global F (y* = H0 y + Pi e0, refitted in the box) and each group's sum
// of squares, and the global test's kept fits.
TEST(BoundedRefits, WithNuisanceTermsAndWeightsEverythingEqualsTheBruteForce) {
    const int N = 48, m = 6;
    const Problem p0 = make_problem(N, 31);
    simulated::Random random(32);
    NuisanceTerms nuisance;
    nuisance.columns = MatrixXd::Zero(N, 3);
    nuisance.weights.resize(N);
    VectorXd y = p0.y;
    for (int i = 0; i < N; ++i) {
        const int env = i % 3;
        if (env > 0) nuisance.columns(i, env - 1) = 1.0;
        nuisance.columns(i, 2) = random.normal();
        nuisance.weights(i) = 1.0 + (i * 5) % 4;
        y(i) += 5.0 * env - 2.0 * nuisance.columns(i, 2);
    }
    nuisance.group = {0, 0, 1};
    const Problem p{p0.a, y};
    Permutations permutations = simulated::random_permutations(N, 11, random);
    permutations.push_back(std::vector<int>(N));
    for (int i = 0; i < N; ++i) permutations.back()[static_cast<std::size_t>(i)] = i;
    const int K = static_cast<int>(permutations.size());
    const double lower = -0.6, upper = 0.6;

    const EffectTests got = run(p, {Coding::reference, 2}, permutations, lower, upper, 1, nuisance);
    ASSERT_EQ(got.bounds, BoundCheck::refitted) << got.warning;
    EXPECT_EQ(got.uncertified_refits, 0);

    const VectorXd root = nuisance.weights.cwiseSqrt();
    MatrixXd free_part(N, 4);
    free_part << VectorXd::Ones(N), nuisance.columns;
    free_part = root.asDiagonal() * free_part;
    std::vector<int> effects;  // every effect but the reference allele
    for (int j = 0; j < m; ++j) {
        if (j != 2) effects.push_back(j);
    }
    const MatrixXd x = root.asDiagonal() * p.a(Eigen::all, effects);
    const VectorXd v = root.cwiseProduct(p.y);
    const int q = static_cast<int>(x.cols());
    const int df = N - 4 - q;
    MatrixXd whole(N, 4 + q);
    whole << free_part, x;
    const MatrixXd inverse = (whole.transpose() * whole).inverse();
    const auto factor = [&](int w) { return std::sqrt(inverse(4 + w, 4 + w)); };
    const auto residual_of = [](const MatrixXd& columns, const VectorXd& target) {
        return VectorXd(target - columns * columns.householderQr().solve(target));
    };

    const Brute observed = brute_bounded(free_part, x, v, lower, upper);
    const VectorXd gamma = free_part.householderQr().solve(v - x * observed.b);
    // Standard errors: least squares with the effects on a bound held there,
    // the rest and the free part free, on the model's degrees of freedom.
    std::vector<int> loose;
    for (int w = 0; w < q; ++w) {
        if (observed.b(w) != lower && observed.b(w) != upper) loose.push_back(w);
    }
    MatrixXd kept(N, 4 + static_cast<Eigen::Index>(loose.size()));
    kept << free_part, x(Eigen::all, loose);
    const MatrixXd kept_inverse = (kept.transpose() * kept).inverse();
    const double sigma_b = std::sqrt(observed.rss / df);
    const auto bounded_se = [&](Eigen::Index k) { return sigma_b * std::sqrt(kept_inverse(k, k)); };
    EXPECT_NEAR(got.intercept.se, bounded_se(0), 1e-9 * bounded_se(0));
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(got.nuisance[static_cast<std::size_t>(c)].se, bounded_se(c + 1), 1e-9 * bounded_se(c + 1));
    }
    for (std::size_t t = 0; t < loose.size(); ++t) {
        const double se = bounded_se(4 + static_cast<Eigen::Index>(t));
        EXPECT_NEAR(got.effects[static_cast<std::size_t>(effects[static_cast<std::size_t>(loose[t])])].se, se, 1e-9 * se);
    }
    EXPECT_NEAR(got.intercept.estimate, gamma(0), 1e-9);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.nuisance[static_cast<std::size_t>(c)].estimate, gamma(c + 1), 1e-9);
    EXPECT_NEAR(got.rss, observed.rss, 1e-9 * observed.rss);
    int on_bound = 0;
    for (int w = 0; w < q; ++w) {
        const int j = effects[static_cast<std::size_t>(w)];
        SCOPED_TRACE(j);
        const EffectResult& e = got.effects[static_cast<std::size_t>(j)];
        ASSERT_TRUE(e.tested);
        EXPECT_NEAR(e.estimate, observed.b(w), 1e-9);
        const int side = observed.b(w) == lower ? -1 : observed.b(w) == upper ? 1 : 0;
        EXPECT_EQ(e.bound, side);
        on_bound += side != 0;
        if (side != 0) {
            EXPECT_TRUE(std::isnan(e.se));
        }
        const double t = observed.b(w) / (std::sqrt(observed.rss / df) * factor(w));
        EXPECT_NEAR(e.t, t, 1e-8 * std::max(1.0, std::abs(t)));
        // The reduced bounded model without effect w, its free part free.
        std::vector<int> rest;
        for (int u = 0; u < q; ++u) {
            if (u != w) rest.push_back(u);
        }
        const MatrixXd z = x(Eigen::all, rest);
        const Brute reduced = brute_bounded(free_part, z, v, lower, upper);
        const VectorXd residual = residual_of(free_part, v - z * reduced.b);
        const VectorXd fitted = v - residual;
        long count = 0;
        for (int f = 0; f < K; ++f) {
            VectorXd v_star(N);
            for (int i = 0; i < N; ++i) v_star(i) = fitted(i) + residual(permutations[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)]);
            const Brute refit = brute_bounded(free_part, x, v_star, lower, upper);
            const double t_star = refit.b(w) / (std::sqrt(refit.rss / df) * factor(w));
            EXPECT_NEAR(got.permuted_t(j, f), t_star, 1e-7 * std::max(1.0, std::abs(t_star))) << f;
            count += std::abs(t_star) >= std::abs(t) * (1.0 - TIE_TOLERANCE);
        }
        EXPECT_EQ(e.exceedances, count);
    }
    EXPECT_GT(on_bound, 0);  // the case does exercise the box

    // The global test against the nuisance model, refitted in the box.
    const VectorXd e0 = residual_of(free_part, v);
    const double rss0 = e0.squaredNorm();
    const auto f_of = [&](double nuisance_rss, double rss) { return ((nuisance_rss - rss) / q) / (rss / df); };
    const double f = f_of(rss0, observed.rss);
    EXPECT_NEAR(got.global_f, f, 1e-8 * f);
    long count = 0;
    for (int k = 0; k < K; ++k) {
        VectorXd v_star(N);
        for (int i = 0; i < N; ++i) v_star(i) = v(i) - e0(i) + e0(permutations[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)]);
        const Brute refit = brute_bounded(free_part, x, v_star, lower, upper);
        count += f_of(residual_of(free_part, v_star).squaredNorm(), refit.rss) >= f * (1.0 - TIE_TOLERANCE);
        for (int w = 0; w < q; ++w) {
            EXPECT_NEAR(got.global_fits.estimates(effects[static_cast<std::size_t>(w)], k), refit.b(w), 1e-9);
        }
        EXPECT_EQ(got.global_fits.estimates(2, k), 0.0);
        const VectorXd gamma_star = free_part.householderQr().solve(v_star - x * refit.b);
        EXPECT_NEAR(got.global_fits.intercept(k), gamma_star(0), 1e-9);
        const VectorXd y_star = v_star.cwiseQuotient(root);
        const double mean = nuisance.weights.dot(y_star) / nuisance.weights.sum();
        const double tss = (nuisance.weights.array() * (y_star.array() - mean).square()).sum();
        EXPECT_NEAR(got.global_fits.r_squared(k), 1.0 - refit.rss / tss, 1e-10);
    }
    EXPECT_EQ(got.global_exceedances, count);
    EXPECT_GE(count, 1);  // the identity ties

    // Each group's sum of squares: the bounded fit without its columns.
    const auto rss_without = [&](const std::vector<Eigen::Index>& kept) {
        return brute_bounded(free_part(Eigen::all, kept), x, v, lower, upper).rss;
    };
    ASSERT_EQ(got.group_sum_of_squares.size(), 2u);
    EXPECT_NEAR(got.group_sum_of_squares[0], rss_without({0, 3}) - observed.rss, 1e-9 * rss0);
    EXPECT_NEAR(got.group_sum_of_squares[1], rss_without({0, 1, 2}) - observed.rss, 1e-9 * rss0);
}

// Sum-to-zero maternal effects would need a second sum under the box: the
// refits are withheld, with the reason.
TEST(BoundedRefits, SumToZeroMaternalEffectsAreWithheld) {
    const int N = 40, n = 3;
    const Problem p = make_problem(N, 41);
    MatrixXd a(N, 9);
    a << p.a, p.a.leftCols(n);  // a maternal block of the same form
    for (int i = 0; i < N; ++i) std::swap(a(i, 6), a(i, 8));
    simulated::Random random(42);
    EffectTestOptions options;
    options.coding = {Coding::sum_to_zero, 0};
    options.coding.maternal = true;
    options.lower = -0.3;
    options.upper = 0.3;
    options.bounded_refits = true;
    options.global_test = true;
    const EffectTests got = run_effect_tests(
        a, n, p.y, permutations_from_list(simulated::random_permutations(N, 5, random)), options);
    EXPECT_EQ(got.bounds, BoundCheck::active);
    EXPECT_NE(got.warning.find("maternal"), std::string::npos) << got.warning;
}
