// The F test of a block given the rest of a model, and the estimates of
// combinations of a model's coefficients, against fresh fits of every
// permuted data set and against the normal equations of a full-rank model.
#include "inference/block_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "validation/simulated_crosses.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

double relative(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-300); }

// By a complete orthogonal decomposition: the pivoted QR's solve is not a
// least-squares solution when x's rank is short.
double fresh_rss(const MatrixXd& x, const VectorXd& v) {
    const Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod(x);
    return (v - x * cod.solve(v)).squaredNorm();
}

// 48 rows: an intercept, a factor of three levels and a covariate reduced;
// a block of four columns, one of them the sum of two others (rank 3).
struct Model {
    MatrixXd reduced, block;
    VectorXd y, w;
};

Model make_model(std::uint64_t seed, double block_effect) {
    simulated::Random random(seed);
    const int n = 48;
    Model m;
    m.reduced = MatrixXd::Zero(n, 4);
    m.block = MatrixXd::Zero(n, 4);
    m.y.resize(n);
    m.w.resize(n);
    for (int i = 0; i < n; ++i) {
        m.reduced(i, 0) = 1.0;
        if (i % 3 > 0) m.reduced(i, i % 3) = 1.0;
        m.reduced(i, 3) = random.normal();
        for (int c = 0; c < 3; ++c) m.block(i, c) = random.normal();
        m.block(i, 3) = m.block(i, 0) + m.block(i, 1);
        m.y(i) = 4.0 * (i % 3) + m.reduced(i, 3) + block_effect * m.block(i, 2) + random.normal();
        m.w(i) = 1.0 + (i * 5) % 4;
    }
    return m;
}

TEST(BlockTest, FAndItsPermutationsEqualFreshFitsOfEachPermutedDataSet) {
    for (const double effect : {0.0, 0.8}) {
        for (const bool weighted : {false, true}) {
            SCOPED_TRACE(effect + (weighted ? 10 : 0));
            const Model m = make_model(21, effect);
            const VectorXd w = weighted ? m.w : VectorXd();
            simulated::Random random(22);
            const auto permutations = simulated::random_permutations(48, 60, random);
            const BlockTest got = block_f_test(m.reduced, m.block, m.y, w,
                                               permutations_from_list(permutations), 2);
            const VectorXd root = weighted ? VectorXd(m.w.cwiseSqrt()) : VectorXd::Ones(48);
            const MatrixXd x0 = root.asDiagonal() * m.reduced;
            MatrixXd x(48, 8);
            x << m.reduced, m.block;
            x = root.asDiagonal() * x;
            const VectorXd v = root.cwiseProduct(m.y);
            EXPECT_EQ(got.df, 3);
            EXPECT_EQ(got.residual_df, 48 - 7);
            const auto f_of = [&](const VectorXd& data) {
                const double rss = fresh_rss(x, data);
                return ((fresh_rss(x0, data) - rss) / 3.0) / (rss / 41.0);
            };
            EXPECT_LT(relative(got.f, f_of(v)), 1e-9);
            EXPECT_LT(relative(got.full_rss, fresh_rss(x, v)), 1e-9);
            // y* = the reduced fit plus its permuted (whitened) residuals.
            const VectorXd fitted0 = x0 * x0.completeOrthogonalDecomposition().solve(v);
            const VectorXd e0 = v - fitted0;
            long count = 0;
            for (const auto& order : permutations) {
                VectorXd data(48);
                for (int i = 0; i < 48; ++i) data(i) = fitted0(i) + e0(order[static_cast<std::size_t>(i)]);
                count += f_of(data) >= got.f * (1.0 - TIE_TOLERANCE);
            }
            EXPECT_EQ(got.exceedances, count);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got.p), std::bit_cast<std::uint64_t>((1.0 + count) / 61.0));
            if (effect > 0.0) {
                EXPECT_EQ(count, 0);
            }
            // Threads change no count.
            EXPECT_EQ(block_f_test(m.reduced, m.block, m.y, w, permutations_from_list(permutations), 1)
                          .exceedances,
                      got.exceedances);
        }
    }
}

TEST(BlockTest, ABlockInsideTheReducedModelHasNoTest) {
    const Model m = make_model(23, 0.0);
    const BlockTest got = block_f_test(m.reduced, m.reduced.rightCols(2), m.y, VectorXd(),
                                       PermutationSource{}, 1);
    EXPECT_EQ(got.df, 0);
    EXPECT_TRUE(std::isnan(got.f));
    EXPECT_TRUE(std::isnan(got.p));
    EXPECT_THROW(block_f_test(m.reduced, m.block.topRows(10), m.y, VectorXd(), PermutationSource{}, 1),
                 std::invalid_argument);
    EXPECT_THROW(block_f_test(m.reduced, m.block, m.y, -m.w, PermutationSource{}, 1), std::invalid_argument);
}

// Combinations of a rank-deficient model's coefficients against the normal
// equations of the same model with the redundant column left out: what is
// determined has the same estimate and standard error; what is not, none.
TEST(BlockTest, CombinationsEqualTheFullRankModelsAndUndeterminedOnesHaveNone) {
    const Model m = make_model(24, 0.5);
    MatrixXd x(48, 8);
    x << m.reduced, m.block;  // column 7 = column 4 + column 5
    const std::vector<std::vector<CombinationTerm>> combinations = {
        {{6, 1.0}},                          // a block column outside the dependence
        {{4, 1.0}, {7, 1.0}},                // b4 + b7: the coefficient of column 4 in the full-rank model
        {{3, 2.0}, {6, -1.0}},               // a covariate less a block column
        {{4, 1.0}},                          // b4 alone: not determined
    };
    const std::vector<CombinationEstimate> got = estimate_combinations(x, m.y, m.w, combinations);
    ASSERT_EQ(got.size(), 4u);
    const MatrixXd xf = x.leftCols(7);
    const VectorXd w = m.w;
    const MatrixXd xtwx = xf.transpose() * w.asDiagonal() * xf;
    const Eigen::LDLT<MatrixXd> normal(xtwx);
    const VectorXd b = normal.solve(xf.transpose() * w.asDiagonal() * m.y);
    const VectorXd r = m.y - xf * b;
    const double sigma2 = r.dot(w.asDiagonal() * r) / (48 - 7);
    const MatrixXd covariance = normal.solve(MatrixXd::Identity(7, 7)) * sigma2;
    const VectorXd c[] = {VectorXd::Unit(7, 6), VectorXd::Unit(7, 4), 2.0 * VectorXd::Unit(7, 3) - VectorXd::Unit(7, 6)};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(got[static_cast<std::size_t>(k)].estimable);
        EXPECT_LT(relative(got[static_cast<std::size_t>(k)].estimate, c[k].dot(b)), 1e-9);
        EXPECT_LT(relative(got[static_cast<std::size_t>(k)].se, std::sqrt(c[k].dot(covariance * c[k]))), 1e-9);
    }
    EXPECT_FALSE(got[3].estimable);
    EXPECT_TRUE(std::isnan(got[3].estimate));
}

}  // namespace
