#include "exact/bounded_least_squares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "test_support.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Solves with a fresh workspace; phenotype_mean 0 so phenotypes are the
// centred right-hand side itself.
ExactSolution solve(const ExactProblem& problem, const VectorXd& y,
                    const ExactSolution* warm = nullptr) {
    ExactWorkspace workspace;
    return solve_exact(problem, y.data(), workspace, warm);
}

double rss_at(const ExactProblem& problem, const VectorXd& y, const VectorXd& p) {
    return (y.array() - problem.phenotype_mean - (problem.a * p).array()).matrix().squaredNorm();
}

// Two alleles and three crosses, 1/1 x 1/1, 2/2 x 2/2 and 1/1 x 2/2: each
// parameter is fitted by one cross, so every optimum has a closed form:
// p0 = y0/2, p1 = y1/2, pair = y2 - p0 - p1.
std::unique_ptr<ExactProblem> three_crosses(double lower, double upper) {
    MatrixXd a(3, 3);
    a << 2, 0, 0,
         0, 2, 0,
         1, 1, 1;
    return make_exact_problem(a, lower, upper, 0.0);
}

struct ClosedFormCase {
    const char* what;
    double lower, upper;
    VectorXd y;
    std::vector<double> expected;
    std::vector<BoundState> states;
};

TEST(ExactSolver, ClosedFormOptimaInsideAndOnTheBounds) {
    using S = BoundState;
    const ClosedFormCase cases[] = {
        {"inside the box", -10, 10, Eigen::Vector3d(4, -6, 2), {2, -3, 3}, {S::free, S::free, S::free}},
        // p0 wants 2: the cut leaves it at 1.5, and the pair takes up the rest.
        {"one bound active", -10, 1.5, Eigen::Vector3d(4, -2, 0.5), {1.5, -1, 0}, {S::upper, S::free, S::free}},
        {"two bounds active", -1.5, 1.5, Eigen::Vector3d(4, -6, 0.5), {1.5, -1.5, 0.5}, {S::upper, S::lower, S::free}},
        {"every bound active", -0.25, 0.25, Eigen::Vector3d(4, -6, 10), {0.25, -0.25, 0.25}, {S::upper, S::lower, S::upper}},
        {"equal bounds fix every parameter", 0.75, 0.75, Eigen::Vector3d(4, -6, 10), {0.75, 0.75, 0.75}, {S::lower, S::lower, S::lower}},
        {"lower above upper: every parameter on the lower bound", 2, -2, Eigen::Vector3d(4, -6, 10), {2, 2, 2}, {S::lower, S::lower, S::lower}},
    };
    for (const auto& c : cases) {
        auto problem = three_crosses(c.lower, c.upper);
        const ExactSolution s = solve(*problem, c.y);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(s.parameters[j], c.expected[j], 1e-12) << c.what << ", parameter " << j;
            EXPECT_EQ(s.state[j], c.states[j]) << c.what << ", parameter " << j;
        }
        EXPECT_TRUE(s.certified) << c.what;
        EXPECT_LE(s.gap_bound, 1e-12 * s.tss) << c.what;
        VectorXd p(3);
        for (int j = 0; j < 3; ++j) p(j) = c.expected[j];
        EXPECT_NEAR(s.rss, rss_at(*problem, c.y, p), 1e-12) << c.what;
    }
}

TEST(ExactSolver, PerfectFitHasOptimumZero) {
    auto problem = three_crosses(-10, 10);
    const ExactSolution s = solve(*problem, Eigen::Vector3d(1, 2, 3));
    EXPECT_LT(s.rss, 1e-28);
    EXPECT_TRUE(s.certified);
    EXPECT_EQ(problem->rank, 3);
}

TEST(ExactSolver, RankDeficientDesignNamesTheUndeterminedParameters) {
    // Only 1/1 x 1/1 crosses: allele 2 and the pair never show.
    MatrixXd a(4, 3);
    a << 2, 0, 0,
         2, 0, 0,
         2, 0, 0,
         2, 0, 0;
    auto problem = make_exact_problem(a, -5, 5, 0.0);
    EXPECT_EQ(problem->rank, 1);
    EXPECT_EQ(problem->undetermined, (std::vector<char>{0, 1, 1}));
    const VectorXd y = Eigen::Vector4d(1, 2, 3, 6);
    const ExactSolution s = solve(*problem, y);
    // The residual sum of squares is unique: the phenotypes about their mean.
    EXPECT_NEAR(s.parameters[0], 1.5, 1e-12);
    EXPECT_NEAR(s.rss, 14.0, 1e-12);
    EXPECT_TRUE(s.certified);

    // Two columns that always move together: each is undetermined, though
    // their sum is fitted.
    MatrixXd b(3, 3);
    b << 1, 1, 0,
         2, 2, 0,
         0, 0, 1;
    auto tied = make_exact_problem(b, -5, 5, 0.0);
    EXPECT_EQ(tied->rank, 2);
    EXPECT_EQ(tied->undetermined, (std::vector<char>{1, 1, 0}));
}

// Fewer crosses than parameters (12 of 21): the null space is most of the
// parameters' space, and which parameters reach into it is checked against
// the projector onto A's row space, A^+ A, by Eigen's complete orthogonal
// decomposition.
TEST(ExactSolver, FewerCrossesThanParametersNameTheUndeterminedParameters) {
    const int n = 6;
    const int m = n + n * (n - 1) / 2;
    const auto pair = [&](int x, int y) {
        int column = n;
        for (int f = 0; f < x; ++f) column += n - 1 - f;
        return column + y - x - 1;
    };
    // Each of the four offspring genotypes with weight 1/4.
    const auto cross = [&](int a1, int a2, int b1, int b2) {
        VectorXd row = VectorXd::Zero(m);
        for (int s : {a1, a2}) {
            for (int t : {b1, b2}) {
                if (s == t) {
                    row(s) += 0.5;
                } else {
                    row(s) += 0.25;
                    row(t) += 0.25;
                    row(pair(std::min(s, t), std::max(s, t))) += 0.25;
                }
            }
        }
        return row;
    };
    const int parents[][4] = {{0, 0, 1, 1}, {0, 1, 2, 2}, {1, 1, 2, 2}, {0, 0, 0, 0}, {1, 2, 1, 2},
                              {0, 2, 0, 1}, {2, 2, 2, 2}, {0, 1, 0, 1}, {0, 0, 2, 2}, {1, 1, 1, 1},
                              {3, 4, 4, 5}, {3, 3, 5, 5}};
    MatrixXd a(12, m);
    for (int i = 0; i < 12; ++i) {
        a.row(i) = cross(parents[i][0], parents[i][1], parents[i][2], parents[i][3]).transpose();
    }
    auto problem = make_exact_problem(a, -5, 5, 0.0);
    const Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod(a);
    const MatrixXd in_null = MatrixXd::Identity(m, m) - cod.pseudoInverse() * a;
    EXPECT_EQ(problem->rank, cod.rank());
    int determined = 0;
    for (int j = 0; j < m; ++j) {
        const double leverage = in_null(j, j);
        ASSERT_TRUE(leverage < 1e-12 || leverage > 1e-4) << j << " is on the edge: " << leverage;
        EXPECT_EQ(problem->undetermined[static_cast<std::size_t>(j)] != 0, leverage > 1e-4) << j;
        determined += leverage < 1e-12;
    }
    EXPECT_EQ(determined, 6);  // alleles 0 to 2 and their three pairs
}

TEST(ExactSolver, BadlyConditionedDesignRecoversTheTruth) {
    // A Hilbert-like matrix of condition about 1e9; the phenotypes are fitted
    // exactly by a known point inside the box.
    const int n = 12, m = 6;
    MatrixXd a(n, m);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) a(i, j) = 1.0 / (i + j + 1.0);
    }
    VectorXd truth(m);
    truth << 0.5, -1, 2, -0.25, 1.5, -2;
    const VectorXd y = a * truth;
    auto problem = make_exact_problem(a, -3, 3, 0.0);
    const ExactSolution s = solve(*problem, y);
    EXPECT_TRUE(s.certified);
    EXPECT_LT(s.rss, 1e-20);
    // Each parameter to the accuracy the condition number allows.
    for (int j = 0; j < m; ++j) EXPECT_NEAR(s.parameters[j], truth(j), 1e-5) << j;
}

// An independent route: accelerated projected gradient, run long on a small
// problem, then the better of the two points is the reference.
VectorXd projected_gradient(const MatrixXd& a, const VectorXd& r, double lower, double upper) {
    const double step = 1.0 / (2.0 * a.operatorNorm() * a.operatorNorm());
    VectorXd x = VectorXd::Zero(a.cols()).cwiseMax(lower).cwiseMin(upper);
    VectorXd y = x;
    double t = 1.0;
    for (int k = 0; k < 200000; ++k) {
        const VectorXd gradient = 2.0 * a.transpose() * (a * y - r);
        const VectorXd next = (y - step * gradient).cwiseMax(lower).cwiseMin(upper);
        const double t_next = (1.0 + std::sqrt(1.0 + 4.0 * t * t)) / 2.0;
        y = next + ((t - 1.0) / t_next) * (next - x);
        x = next;
        t = t_next;
    }
    return x;
}

TEST(ExactSolver, AgreesWithProjectedGradientOnRandomProblems) {
    std::mt19937 random(20261212u);
    std::uniform_int_distribution<int> allele(1, 4);
    std::normal_distribution<double> noise(0.0, 1.0);
    const struct {
        int alleles, crosses;
        double lower, upper;
    } sizes[] = {{2, 5, -1, 1}, {3, 8, -0.5, 0.5}, {3, 20, -2, 2}, {4, 12, -0.3, 0.6}, {4, 40, -5, 5}};
    for (const auto& size : sizes) {
        for (int trial = 0; trial < 4; ++trial) {
            auto storage = make_storage();
            std::ostringstream text;
            text << size.alleles << ' ' << size.crosses << ' ' << size.lower << ' ' << size.upper
                 << " 100\n";
            std::uniform_int_distribution<int> pick(1, size.alleles);
            for (int i = 0; i < size.crosses; ++i) {
                text << pick(random) << ' ' << pick(random) << ' ' << pick(random) << ' '
                     << pick(random) << ' ' << 3.0 * noise(random) << '\n';
            }
            std::istringstream in(text.str());
            ASSERT_EQ(parse_cross_data(in, "quendata.txt", storage->data).status, DataStatus::ok);
            const DataSet& data = storage->data;
            auto problem = make_exact_problem(data.design, data.crosses, data.alleles,
                                              data.lower, data.upper, data.mean);
            VectorXd y(data.crosses);
            for (int i = 0; i < data.crosses; ++i) y(i) = data.phenotypes[i];
            const ExactSolution s = solve(*problem, y);
            const VectorXd r = y.array() - data.mean;
            const VectorXd reference = projected_gradient(problem->a, r, problem->lower, problem->upper);
            const double reference_rss = rss_at(*problem, y, reference);
            const std::string what = std::to_string(size.alleles) + " alleles, " +
                                     std::to_string(size.crosses) + " crosses, trial " +
                                     std::to_string(trial);
            EXPECT_TRUE(s.certified) << what << ", gap " << s.gap_bound;
            // The reference can only be worse; the solver's gap bound says by how much at most.
            EXPECT_LE(s.rss, reference_rss * (1 + 1e-9) + 1e-12) << what;
            EXPECT_GE(s.rss + s.gap_bound, reference_rss * (1 - 1e-9) - 1e-12) << what;
            EXPECT_NEAR(s.rss, reference_rss, 1e-8 * s.tss + 1e-12) << what;
            for (int j = 0; j < problem->parameters; ++j) {
                EXPECT_GE(s.parameters[j], problem->lower);
                EXPECT_LE(s.parameters[j], problem->upper);
            }
            // A warm start from this solution, on another permutation of the
            // phenotypes, reaches the same optimum as a cold start.
            VectorXd shuffled = y.reverse();
            const ExactSolution cold = solve(*problem, shuffled);
            const ExactSolution warm = solve(*problem, shuffled, &s);
            EXPECT_TRUE(warm.certified) << what;
            EXPECT_NEAR(warm.rss, cold.rss, 1e-9 * warm.tss + 1e-12) << what;
        }
    }
}

TEST(ExactSolver, WarmStartFreesABoundWhoseOptimumIsJustInside) {
    // The warm start has p0 on its upper bound 1.5; the new phenotypes put
    // p0's optimum 1e-7 inside. Its pull is about 4e-7 against a scale of
    // about 10: a freeing tolerance of 1e-12 of that frees it, one of 1e-6
    // would leave it on the bound.
    auto problem = three_crosses(-10, 1.5);
    const ExactSolution start = solve(*problem, Eigen::Vector3d(4, -2, 0.5));
    ASSERT_EQ(start.state[0], BoundState::upper);
    const VectorXd y = Eigen::Vector3d(3 - 2e-7, -2, 0.5);
    const ExactSolution warm = solve(*problem, y, &start);
    EXPECT_EQ(warm.state[0], BoundState::free);
    EXPECT_NEAR(warm.parameters[0], 1.5 - 1e-7, 1e-13);
    EXPECT_NEAR(warm.parameters[1], -1.0, 1e-13);
    EXPECT_NEAR(warm.parameters[2], 0.5 - (1.5 - 1e-7) + 1.0, 1e-13);
    EXPECT_TRUE(warm.certified);
}

TEST(ExactSolver, AnswerDoesNotDependOnTheWorkspace) {
    auto problem = three_crosses(-1, 1.5);
    ExactWorkspace fresh, used;
    const VectorXd first = Eigen::Vector3d(4, -2, 0.5);
    const VectorXd second = Eigen::Vector3d(-4, 3, 1);
    solve_exact(*problem, first.data(), used);
    const ExactSolution a = solve_exact(*problem, second.data(), used);
    const ExactSolution b = solve_exact(*problem, second.data(), fresh);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(bits(a.parameters[j]), bits(b.parameters[j]));
    EXPECT_EQ(bits(a.rss), bits(b.rss));
}

TEST(ExactSolver, WorkspaceKeepsABoundedNumberOfFactorizations) {
    // Ten crosses each fitting one parameter (plus one tying the first two,
    // so that the factors are not trivial): whether p_j rests on a bound
    // follows y_j, so random phenotypes give many free sets, far more than
    // the workspace keeps. Every answer must equal a fresh workspace's.
    const int m = 10;
    MatrixXd a = MatrixXd::Zero(m + 1, m);
    for (int j = 0; j < m; ++j) a(j, j) = 2.0;
    a(m, 0) = a(m, 1) = 1.0;
    auto problem = make_exact_problem(a, -1, 1, 0.0);
    std::mt19937 random(7u);
    std::normal_distribution<double> noise(0.0, 2.0);
    ExactWorkspace used;
    std::vector<std::vector<BoundState>> free_sets;
    for (int trial = 0; trial < 200; ++trial) {
        VectorXd y(m + 1);
        for (int i = 0; i <= m; ++i) y(i) = noise(random);
        const ExactSolution kept = solve_exact(*problem, y.data(), used);
        const ExactSolution fresh = solve(*problem, y);
        ASSERT_LE(used.cache.size(), static_cast<std::size_t>(WORKSPACE_FACTORIZATIONS));
        for (int j = 0; j < m; ++j) ASSERT_EQ(bits(kept.parameters[j]), bits(fresh.parameters[j])) << trial;
        ASSERT_TRUE(kept.certified) << trial;
        if (std::find(free_sets.begin(), free_sets.end(), kept.state) == free_sets.end()) {
            free_sets.push_back(kept.state);
        }
    }
    // Each final free set was factored once at least: slots were reused.
    EXPECT_GT(free_sets.size(), 4u * WORKSPACE_FACTORIZATIONS);
    EXPECT_EQ(used.cache.size(), static_cast<std::size_t>(WORKSPACE_FACTORIZATIONS));
}

TEST(ExactSolver, CertificateRejectsAPointThatIsNotOptimal) {
    auto problem = three_crosses(-10, 10);
    const VectorXd y = Eigen::Vector3d(4, -6, 2);
    ExactSolution s = solve(*problem, y);
    s.parameters[1] += 0.01;
    certify_solution(*problem, y.data(), s);
    EXPECT_FALSE(s.certified);
    // 0.01 off in p1 costs 2 * 0.01 in cross 1 and 0.01 in cross 2.
    EXPECT_NEAR(s.rss, 0.0005, 1e-12);
    EXPECT_GE(s.gap_bound, 0.0005 * (1 - 1e-9));
}

TEST(ExactSolver, FarBoundDoesNotSpoilTheCertificate) {
    // Three alleles, rank 4 of 6 (allele 3 shows only with its pair with 1,
    // and 2-3 never), upper bound 1 active, lower bound -1e30 far beyond any
    // fit: the convex bound charged each free parameter's rounding-sized
    // gradient 1e30 times over, and the projected bound is loose with a
    // bound active. The optimum of the observed phenotypes and of 30
    // shuffles must be certified, and agree with projected gradient.
    auto storage = make_storage();
    std::istringstream in("3 6 -1e30 1 1000\n1 1 1 1 9\n2 2 2 2 1\n1 1 2 2 7\n1 1 3 3 2\n"
                          "1 1 1 1 8\n2 2 2 2 3\n");
    ASSERT_EQ(parse_cross_data(in, "quendata.txt", storage->data).status, DataStatus::ok);
    const int cross_count = storage->data.crosses;
    auto problem = make_exact_problem(storage->design, cross_count, storage->data.alleles,
                                      storage->data.lower, storage->data.upper, storage->data.mean);
    ASSERT_EQ(problem->rank, 4);
    VectorXd y(cross_count);
    for (int i = 0; i < cross_count; ++i) y(i) = storage->observed_phenotypes[i];
    std::mt19937 random(3u);
    int upper_active = 0;
    for (int trial = 0; trial <= 30; ++trial) {
        if (trial > 0) std::shuffle(y.begin(), y.end(), random);
        const ExactSolution s = solve(*problem, y);
        EXPECT_TRUE(s.certified) << "trial " << trial << ", gap " << s.gap_bound;
        const VectorXd r = y.array() - storage->data.mean;
        // Projected gradient from 0 never comes near -1e30.
        const double reference = rss_at(*problem, y, projected_gradient(problem->a, r, problem->lower,
                                                                        problem->upper));
        EXPECT_NEAR(s.rss, reference, 1e-9 * s.tss) << "trial " << trial;
        EXPECT_LE(s.gap_bound, 1e-10 * s.tss) << "trial " << trial;
        for (const BoundState state : s.state) upper_active += state == BoundState::upper;
    }
    EXPECT_GT(upper_active, 0);
}

TEST(ExactSolver, ProjectedBoundIsTheUnconstrainedExcess) {
    // y = 2 p0 over four crosses, optimum p0 = 1 inside (-10, 10). At 1.01
    // the convex bound is 0.32 x 11.01, but rss exceeds the optimum by
    // 16 x 0.01^2 = 0.0016, which is exactly the residual's part in A's
    // column space: ((1 + 3 + 2 + 2 - 4 x 2.02) / 2)^2.
    MatrixXd a(4, 1);
    a << 2, 2, 2, 2;
    auto problem = make_exact_problem(a, -10, 10, 0.0);
    const VectorXd y = Eigen::Vector4d(1, 3, 2, 2);
    ExactSolution s = solve(*problem, y);
    s.parameters[0] = 1.01;
    certify_solution(*problem, y.data(), s);
    EXPECT_NEAR(s.gap_bound, 0.0016, 1e-15);
    EXPECT_NEAR(s.rss, 2.0016, 1e-14);
    EXPECT_FALSE(s.certified);
}

TEST(ExactSolver, StandardErrorsFromTheFreeColumns) {
    // y = 2 p0 + noise over four 1/1 x 1/1 crosses: se(p0) = sigma / sqrt(4 * 4).
    MatrixXd a(4, 1);
    a << 2, 2, 2, 2;
    auto problem = make_exact_problem(a, -10, 10, 0.0);
    const VectorXd y = Eigen::Vector4d(1, 3, 2, 2);
    const ExactSolution s = solve(*problem, y);
    const std::vector<double> se = standard_errors(*problem, s);
    const double variance = 2.0 / 3.0;  // rss 2 over 4 - 1
    EXPECT_NEAR(se[0], std::sqrt(variance / 16.0), 1e-14);

    // On a bound: none.
    auto cut = make_exact_problem(a, -10, 0.5, 0.0);
    const ExactSolution on_bound = solve(*cut, y);
    EXPECT_TRUE(std::isnan(standard_errors(*cut, on_bound)[0]));
}

}  // namespace

namespace {

// A centred problem's certificate runs over the sparse columns less their
// means; it must say what the dense centred columns say: the same residual
// and total sums of squares, certification and gap, for optimal points and
// for points that are not.
TEST(ExactSolver, CentredProblemsCertifyFromTheSparseColumns) {
    std::mt19937 random(41u);
    std::uniform_int_distribution<int> pick(0, 5);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int n = 60, m = 6;
    MatrixXd columns = MatrixXd::Zero(n, m);
    for (int i = 0; i < n; ++i) {
        columns(i, pick(random)) += 1.0;
        columns(i, pick(random)) += 1.0;
    }
    VectorXd y(n);
    for (int i = 0; i < n; ++i) y(i) = 5.0 + columns(i, 0) - 0.8 * columns(i, 3) + noise(random);
    const double mean = y.mean();
    const auto sparse = make_centred_problem(columns, -0.5, 0.5, mean);
    // The same centred matrix, certified densely.
    const auto dense = make_exact_problem(sparse->a, -0.5, 0.5, mean);
    ASSERT_TRUE(sparse->centred);
    ASSERT_FALSE(dense->centred);
    for (int j = 0; j < m; ++j) {
        EXPECT_NEAR(sparse->column_mean[static_cast<std::size_t>(j)], columns.col(j).mean(), 1e-15);
    }
    ExactWorkspace workspace;
    const ExactSolution optimum = solve_exact(*sparse, y.data(), workspace);
    EXPECT_TRUE(optimum.certified);
    ExactSolution moved = optimum;
    moved.parameters[1] = std::clamp(moved.parameters[1] + 0.05, -0.5, 0.5);
    for (const ExactSolution& point : {optimum, moved}) {
        ExactSolution a = point, b = point;
        certify_solution(*sparse, y.data(), a);
        certify_solution(*dense, y.data(), b);
        EXPECT_NEAR(a.rss, b.rss, 1e-12 * b.rss);
        EXPECT_NEAR(a.tss, b.tss, 1e-12 * b.tss);
        // At the optimum both gaps are rounding: an absolute floor of 1e-12 tss.
        EXPECT_NEAR(a.gap_bound, b.gap_bound, 1e-9 * b.gap_bound + 1e-12 * b.tss);
        EXPECT_EQ(a.certified, b.certified);
    }
}

}  // namespace
