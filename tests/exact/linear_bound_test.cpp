// The linear bound beside the box, against routes of its own: the optimum by
// enumeration of every face (each parameter and s^T p free or on a bound),
// standard errors by least squares with the bound's equality substituted in,
// and the refusal where the columns do not determine s^T p.
#include "exact/linear_bound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Forty rows, four columns of 0, 1 and 2 (as allele counts), and phenotypes
// of the given effects with noise SD 0.05: a small problem whose bound
// states the effects choose.
struct Fixture {
    MatrixXd columns;
    VectorXd y;
};

Fixture make_fixture(const VectorXd& effects, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> count(0, 2);
    std::normal_distribution<double> noise(0.0, 0.05);
    const int n = 40;
    Fixture f{MatrixXd::Zero(n, 4), VectorXd(n)};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < 4; ++j) f.columns(i, j) = count(random);
    }
    for (int i = 0; i < n; ++i) f.y(i) = 3.0 + f.columns.row(i).dot(effects) + noise(random);
    return f;
}

// s^T p = -(p_0 + p_1): the last allele's effect of three alleles in
// sum-to-zero coding, with two further effects beside them.
VectorXd sum_to_zero_s() {
    VectorXd s = VectorXd::Zero(4);
    s(0) = s(1) = -1.0;
    return s;
}

std::unique_ptr<ExactProblem> bounded_problem(const Fixture& f, const VectorXd& s, double lower,
                                              double upper) {
    auto problem = make_centred_problem(f.columns, lower, upper, f.y.mean());
    problem->linear_bound = make_linear_bound(*problem, s);
    return problem;
}

ExactSolution solve_bounded(const ExactProblem& problem, const VectorXd& y,
                            int narrowing_steps = LINEAR_BOUND_NARROWING_STEPS) {
    ExactWorkspace workspace;
    ExactSolution s = solve_exact(problem, y.data(), workspace);
    impose_linear_bound(problem, y.data(), workspace, s, narrowing_steps);
    return s;
}

double rss_at(const ExactProblem& problem, const VectorXd& y, const std::vector<double>& p) {
    const VectorXd point = Eigen::Map<const VectorXd>(p.data(), static_cast<Eigen::Index>(p.size()));
    return (y.array() - problem.phenotype_mean - (problem.a * point).array()).matrix().squaredNorm();
}

// min |v - a p|^2 over lower <= p <= upper and lower <= s^T p <= upper, by
// every face: each of the m parameters and s^T p free, on its lower or on
// its upper bound (3^(m+1) faces); least squares on the face under its
// equalities, through a basis of their null space; the best face whose free
// constraints hold (to 1e-12, as a point on a face's edge is also the next
// face's).
double enumerated_optimum(const MatrixXd& a, const VectorXd& v, const VectorXd& s, double lower,
                          double upper) {
    const int m = static_cast<int>(a.cols());
    long faces = 3;
    for (int j = 0; j < m; ++j) faces *= 3;
    double best = std::numeric_limits<double>::infinity();
    for (long face = 0; face < faces; ++face) {
        MatrixXd eq(0, m);
        VectorXd rhs(0);
        std::vector<int> state(static_cast<std::size_t>(m) + 1);
        long code = face;
        for (int j = 0; j <= m; ++j, code /= 3) {
            const int side = static_cast<int>(code % 3);
            state[static_cast<std::size_t>(j)] = side;
            if (side == 0) continue;
            eq.conservativeResize(eq.rows() + 1, Eigen::NoChange);
            eq.row(eq.rows() - 1) = (j < m ? VectorXd(VectorXd::Unit(m, j)) : s).transpose();
            rhs.conservativeResize(rhs.size() + 1);
            rhs(rhs.size() - 1) = side == 1 ? lower : upper;
        }
        VectorXd p0 = VectorXd::Zero(m);
        MatrixXd basis = MatrixXd::Identity(m, m);
        if (eq.rows() > 0) {
            const Eigen::JacobiSVD<MatrixXd> svd(eq, Eigen::ComputeFullU | Eigen::ComputeFullV);
            p0 = svd.solve(rhs);
            if ((eq * p0 - rhs).norm() > 1e-12) continue;  // the equalities conflict
            Eigen::Index rank = 0;
            for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) {
                rank += svd.singularValues()(i) > 1e-12;
            }
            basis = svd.matrixV().rightCols(m - rank);
        }
        VectorXd p = p0;
        if (basis.cols() > 0) p += basis * (a * basis).colPivHouseholderQr().solve(v - a * p0);
        bool holds = true;
        for (int j = 0; j <= m; ++j) {
            if (state[static_cast<std::size_t>(j)] != 0) continue;
            const double value = j < m ? p(j) : s.dot(p);
            holds = holds && value >= lower - 1e-12 && value <= upper + 1e-12;
        }
        if (holds) best = std::min(best, (v - a * p).squaredNorm());
    }
    return best;
}

struct Case {
    const char* what;
    VectorXd effects;
    BoundState linear;  // where s^T p rests at the optimum
    // A box bound comes or goes on the way to the multiplier: the search's
    // first guess, where the unbounded fit would meet the bound, falls short.
    bool states_change;
};

// p_0 and p_1 inside the box [-0.5, 0.5] with -(p_0 + p_1) outside it, on
// either side, with and without a further parameter on the box.
std::vector<Case> cases() {
    return {
        {"s'p below, p_3 on the upper bound", Eigen::Vector4d(0.4, 0.4, -0.1, 0.9), BoundState::lower, true},
        {"s'p below, no box bound", Eigen::Vector4d(0.45, 0.35, 0.2, -0.3), BoundState::lower, false},
        {"s'p above, p_2 on the lower bound", Eigen::Vector4d(-0.3, -0.45, -0.8, 0.1), BoundState::upper, true},
    };
}

// The standard errors of an optimum with s^T p held on its bound, by another
// route: the free parameters F less one, k, with p_k = (bound - the rest of
// s^T p) / s_k substituted in, are an ordinary least-squares fit of the
// columns a_j - a_k s_j / s_k; their covariance is sigma^2 (X^T X)^-1 and
// p_k's variance is that of the sum over them of s_j p_j, over s_k^2.
// sigma^2 is the residual sum of squares over N - rank - 1 (the intercept).
TEST(LinearBound, StandardErrorsWithTheBoundActiveAreThoseOfTheConstraintSubstitutedIn) {
    const double lower = -0.5, upper = 0.5;
    const VectorXd s = sum_to_zero_s();
    unsigned seed = 3;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Fixture f = make_fixture(c.effects, seed++);
        const auto problem = bounded_problem(f, s, lower, upper);
        ASSERT_TRUE(problem->linear_bound);
        const ExactSolution solution = solve_bounded(*problem, f.y);
        ASSERT_TRUE(solution.certified);
        ASSERT_EQ(solution.linear_state, c.linear);
        double bound_se = 0.0;
        const std::vector<double> se = linearly_bound_standard_errors(*problem, solution, &bound_se);
        EXPECT_TRUE(std::isnan(bound_se));  // s^T p is on its bound

        std::vector<int> free;
        for (int j = 0; j < 4; ++j) {
            if (solution.state[static_cast<std::size_t>(j)] == BoundState::free) free.push_back(j);
            else EXPECT_TRUE(std::isnan(se[static_cast<std::size_t>(j)])) << j;
        }
        // k: the first free parameter in s.
        int k = -1;
        for (const int j : free) {
            if (s(j) != 0.0 && k < 0) k = j;
        }
        ASSERT_GE(k, 0);
        std::vector<int> rest;
        for (const int j : free) {
            if (j != k) rest.push_back(j);
        }
        const MatrixXd& a = problem->a;
        MatrixXd x(a.rows(), static_cast<Eigen::Index>(rest.size()));
        VectorXd s_rest(static_cast<Eigen::Index>(rest.size()));
        for (std::size_t t = 0; t < rest.size(); ++t) {
            const auto col = static_cast<Eigen::Index>(t);
            x.col(col) = a.col(rest[t]) - a.col(k) * (s(rest[t]) / s(k));
            s_rest(col) = s(rest[t]);
        }
        const int n = static_cast<int>(a.rows());
        const double sigma2 = rss_at(*problem, f.y, solution.parameters) / (n - problem->rank - 1);
        const MatrixXd covariance = sigma2 * (x.transpose() * x).inverse();
        for (std::size_t t = 0; t < rest.size(); ++t) {
            const auto col = static_cast<Eigen::Index>(t);
            EXPECT_NEAR(se[static_cast<std::size_t>(rest[t])], std::sqrt(covariance(col, col)),
                        1e-9 * std::sqrt(covariance(col, col)))
                << rest[t];
        }
        const double k_se = std::sqrt(s_rest.dot(covariance * s_rest)) / std::abs(s(k));
        EXPECT_NEAR(se[static_cast<std::size_t>(k)], k_se, 1e-9 * k_se);
    }
}

// With s^T p inside its bound the parameters have the free columns' standard
// errors, and s^T p its own: sigma^2 s_F^T (A_F^T A_F)^-1 s_F.
TEST(LinearBound, StandardErrorOfAFreeLinearValueIsThatOfItsContrast) {
    const Fixture f = make_fixture(Eigen::Vector4d(0.2, 0.1, -0.2, 0.9), 9);
    const auto problem = bounded_problem(f, sum_to_zero_s(), -0.5, 0.5);
    const ExactSolution solution = solve_bounded(*problem, f.y);
    ASSERT_TRUE(solution.certified);
    ASSERT_EQ(solution.linear_state, BoundState::free);
    ASSERT_EQ(solution.state[3], BoundState::upper);
    double bound_se = 0.0;
    const std::vector<double> se = linearly_bound_standard_errors(*problem, solution, &bound_se);
    const MatrixXd x = problem->a.leftCols(3);
    const int n = static_cast<int>(x.rows());
    const double sigma2 = rss_at(*problem, f.y, solution.parameters) / (n - problem->rank - 1);
    const MatrixXd covariance = sigma2 * (x.transpose() * x).inverse();
    const VectorXd s = sum_to_zero_s().head(3);
    const double expected = std::sqrt(s.dot(covariance * s));
    EXPECT_NEAR(bound_se, expected, 1e-9 * expected);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(se[static_cast<std::size_t>(j)], std::sqrt(covariance(j, j)),
                    1e-9 * std::sqrt(covariance(j, j)));
    }
    EXPECT_TRUE(std::isnan(se[3]));
}

// The certificate: rss at most gap_bound above the optimum, found by
// enumeration. A search cut short (no narrowing of the bracket) leaves a
// point on the bound's feasible side well above the optimum, not certified,
// whose gap must still bound its excess: the shifted solve's gap plus
// 2 lambda |s^T p - bound|. (Where no box bound comes or goes, the first
// guess is the answer.)
TEST(LinearBound, DualityGapBoundsTheExcessOverTheEnumeratedOptimum) {
    const double lower = -0.5, upper = 0.5;
    const VectorXd s = sum_to_zero_s();
    unsigned seed = 3;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const Fixture f = make_fixture(c.effects, seed++);
        const auto problem = bounded_problem(f, s, lower, upper);
        const VectorXd v = f.y.array() - f.y.mean();
        const double optimum = enumerated_optimum(problem->a, v, s, lower, upper);
        const double tss = v.squaredNorm();
        // Rounding of the two routes' sums of squares.
        const double rounding = 1e-12 * tss;
        const struct {
            const char* what;
            int narrowing_steps;
        } searches[] = {{"whole search", LINEAR_BOUND_NARROWING_STEPS}, {"cut short", 0}};
        for (const auto& search : searches) {
            SCOPED_TRACE(search.what);
            const ExactSolution solution = solve_bounded(*problem, f.y, search.narrowing_steps);
            ASSERT_EQ(solution.linear_state, c.linear);
            EXPECT_GT(solution.multiplier, 0.0);
            // On the feasible side of the bound that the box solve broke;
            // cut short, the other side is not looked at.
            const double value = s.dot(Eigen::Map<const VectorXd>(solution.parameters.data(), 4));
            if (c.linear == BoundState::lower) EXPECT_GE(value, lower - 1e-12);
            else EXPECT_LE(value, upper + 1e-12);
            const double rss = rss_at(*problem, f.y, solution.parameters);
            EXPECT_NEAR(solution.rss, rss, rounding);
            const double excess = rss - optimum;
            EXPECT_GE(excess, -rounding);
            EXPECT_LE(excess, solution.gap_bound + rounding);
            if (search.narrowing_steps > 0 || !c.states_change) {
                EXPECT_TRUE(solution.certified);
                EXPECT_LE(excess, 1e-10 * tss);
            } else {
                EXPECT_FALSE(solution.certified);
                EXPECT_GT(excess, 1e-6 * tss);  // short of the optimum, or this tests nothing
            }
        }
    }
}

// s in the columns' row space gives w with A^T w = s; where the columns do
// not determine s^T p (two identical columns, s on one of them alone) there
// is no bound to take up by a shift, and none is made.
TEST(LinearBound, RefusedWhereTheColumnsDoNotDetermineIt) {
    const Fixture f = make_fixture(Eigen::Vector4d(0.4, 0.4, -0.1, 0.2), 5);
    MatrixXd twin = f.columns;
    twin.col(1) = twin.col(0);
    const struct {
        const char* what;
        const MatrixXd& columns;
        VectorXd s;
        bool made;
    } rows[] = {
        {"determined", f.columns, sum_to_zero_s(), true},
        {"twin columns, their sum", twin, sum_to_zero_s(), true},
        {"twin columns, one of them", twin, Eigen::Vector4d(-1, 0, 0, 0), false},
        {"s = 0", f.columns, VectorXd::Zero(4), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto problem = make_centred_problem(row.columns, -0.5, 0.5, 0.0);
        const auto bound = make_linear_bound(*problem, row.s);
        ASSERT_EQ(bound != nullptr, row.made);
        if (!bound) continue;
        EXPECT_LE((problem->a.transpose() * bound->w - row.s).norm(), 1e-10);
        EXPECT_NEAR(bound->w_norm2, bound->w.squaredNorm(), 1e-15 * bound->w_norm2);
    }
}

}  // namespace
