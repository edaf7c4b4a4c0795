/*
 * Tests the batched exact solver against the single-vector solve_exact. make_exact_problem builds
 * a bounded least-squares problem from a design matrix. make_batched_exact prepares it for batches
 * and may group repeated design rows. solve_exact_block then solves many phenotype vectors at a
 * given column position in a shared BatchWorkspace. The tests check three things: batched and
 * single answers agree, a vector's result does not depend on what shares its block, and automatic
 * grouping follows the GROUPING_FRACTION threshold. random_design builds designs with repeated
 * rows and, when asked, a tied column.
 */
#include "exact/batched_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Eigen::MatrixXd;

// Used as a bound, it leaves that side of the box open.
constexpr double INF = std::numeric_limits<double>::infinity();

// A design of `distinct` random rows (cells from 0 to 2), each cross one of them (every
// row at least once, in a random order), and two columns summed into a third
// when `tied` (rank m - 1).
MatrixXd random_design(std::mt19937& random, int crosses, int distinct, int m, bool tied) {
    std::uniform_real_distribution<double> cell(0.0, 2.0);
    MatrixXd rows(distinct, m);
    for (int g = 0; g < distinct; ++g) {
        for (int j = 0; j < m; ++j) rows(g, j) = cell(random);
        // The last column becomes the sum of the first two, so the design loses one rank.
        if (tied) rows(g, m - 1) = rows(g, 0) + rows(g, 1);
    }
    std::vector<int> of(static_cast<std::size_t>(crosses));
    // i % distinct uses each distinct row at least once when crosses >= distinct: 400 crosses over
    // 30 rows use 10 rows 14 times and 20 rows 13 times.
    for (int i = 0; i < crosses; ++i) of[static_cast<std::size_t>(i)] = i % distinct;
    // The shuffle keeps the copies of a row from sitting next to each other.
    std::shuffle(of.begin(), of.end(), random);
    MatrixXd a(crosses, m);
    for (int i = 0; i < crosses; ++i) a.row(i) = rows.row(of[static_cast<std::size_t>(i)]);
    return a;
}

struct Case {
    const char* what;
    int crosses, distinct, m;
    double lower, upper;
    bool tied;
    // The grouping asked of make_batched_exact: never, always or automatic.
    RowGrouping grouping;
    // When false, the test requires every vector's optimum to be strictly inside the box.
    bool bounds_active;  // in most of the optima
};

// The batched solves against today's single solves, warm-started from the
// same point. Both are certified optima, so they agree to rounding: 1e-8 in
// each determined parameter (values of order 1) and 1e-10 of the total sum
// of squares in rss.
TEST(BatchedExactSolver, AgreesWithTheSingleSolvesOnRandomProblems) {
    const Case cases[] = {
        {"box far away", 120, 120, 12, -50, 50, false, RowGrouping::never, false},
        {"no bounds", 120, 120, 12, -INF, INF, false, RowGrouping::never, false},
        {"bounds active in most", 120, 120, 12, -0.05, 0.05, false, RowGrouping::never, true},
        {"bounds active, one side unbounded", 120, 120, 12, -0.02, INF, false, RowGrouping::never, true},
        {"rank-deficient", 90, 90, 10, -50, 50, true, RowGrouping::never, false},
        {"rank-deficient, bounds active", 90, 90, 10, -0.05, 0.05, true, RowGrouping::never, true},
        {"fewer crosses than parameters", 8, 8, 12, -50, 50, false, RowGrouping::never, false},
        {"grouped, box far away", 400, 30, 12, -50, 50, false, RowGrouping::always, false},
        {"grouped, no bounds", 400, 30, 12, -INF, INF, false, RowGrouping::always, false},
        {"grouped, bounds active", 400, 30, 12, -0.02, 0.02, false, RowGrouping::always, true},
        {"grouped, rank-deficient, bounds active", 300, 20, 10, -0.02, 0.02, true, RowGrouping::automatic, true},
    };
    // A fixed seed makes every case draw the same designs and noise on each run.
    std::mt19937 random(2026);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (const Case& c : cases) {
        const MatrixXd a = random_design(random, c.crosses, c.distinct, c.m, c.tied);
        // The last argument is the phenotype mean, which matches the 0.5 offset added to the
        // observed values below.
        const auto problem = make_exact_problem(a, c.lower, c.upper, 0.5);
        const auto batched = make_batched_exact(*problem, c.grouping);
        // Both always and automatic must group here; the automatic case has 20 distinct rows among
        // 300 crosses.
        EXPECT_EQ(batched->grouped, c.grouping != RowGrouping::never) << c.what;
        std::vector<double> observed(static_cast<std::size_t>(c.crosses));
        for (int i = 0; i < c.crosses; ++i) {
            observed[static_cast<std::size_t>(i)] = 0.5 + a.row(i).sum() * 0.05 + noise(random);
        }
        ExactWorkspace single;
        // A cold single solve gives the common warm start for both the batched and the single
        // solves.
        const ExactSolution start = solve_exact(*problem, observed.data(), single);
        // 37 vectors from column 250: across a block boundary, as a caller may ask.
        const int count = 37, first_column = 250;
        // Each vector is a different shuffle of the same observed phenotypes.
        std::vector<std::vector<double>> y(count, observed);
        std::vector<const double*> vectors;
        for (auto& v : y) {
            std::shuffle(v.begin(), v.end(), random);
            vectors.push_back(v.data());
        }
        std::vector<ExactSolution> solutions(count);
        BatchWorkspace workspace;
        // head is the number of columns left in the block after column 250. The first call fills
        // them, and the remaining vectors start again at column 0, so one workspace serves both
        // calls.
        const int head = EXACT_BLOCK - first_column;
        solve_exact_block(*problem, *batched, vectors.data(), head, first_column, &start,
                          workspace, solutions.data());
        solve_exact_block(*problem, *batched, vectors.data() + head, count - head, 0, &start,
                          workspace, solutions.data() + head);
        int inside = 0, bound = 0;
        for (int v = 0; v < count; ++v) {
            // Reference answer for this vector, warm-started from the same point as the batch.
            const ExactSolution today = solve_exact(*problem, y[static_cast<std::size_t>(v)].data(),
                                                    single, &start);
            const ExactSolution& s = solutions[static_cast<std::size_t>(v)];
            const std::string what = std::string(c.what) + ", vector " + std::to_string(v);
            // An uncertified reference would make the comparison meaningless, so the loop stops
            // there.
            ASSERT_TRUE(today.certified) << what;
            EXPECT_TRUE(s.certified) << what;
            EXPECT_NEAR(s.rss, today.rss, 1e-10 * today.tss) << what;
            EXPECT_NEAR(s.tss, today.tss, 1e-12 * today.tss) << what;
            for (int j = 0; j < c.m; ++j) {
                // An undetermined parameter has no unique optimum in a rank-deficient design, so
                // only the determined ones are compared.
                if (problem->undetermined[static_cast<std::size_t>(j)]) continue;
                EXPECT_NEAR(s.parameters[static_cast<std::size_t>(j)],
                            today.parameters[static_cast<std::size_t>(j)], 1e-8)
                    << what << ", parameter " << j;
            }
            // An optimum with any parameter on a bound counts as bound.
            const bool all_free = std::all_of(s.state.begin(), s.state.end(),
                                              [](BoundState b) { return b == BoundState::free; });
            (all_free ? inside : bound) += 1;
        }
        // Each case tries the path it names.
        if (c.bounds_active) {
            // count / 2 is 18, so at least 19 of the 37 vectors must end with a bound active.
            EXPECT_GT(bound, count / 2) << c.what;
        } else {
            EXPECT_EQ(inside, count) << c.what;
        }
    }
}

// A vector's answer depends on it and its column only: alone in its block,
// or among others, the same bits.
TEST(BatchedExactSolver, SameBitsWhateverSharesTheBlock) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (const RowGrouping grouping : {RowGrouping::never, RowGrouping::always}) {
        const MatrixXd a = random_design(random, 200, 40, 15, false);
        // Phenotype mean 0 and the box -0.5 to 0.5, with no warm start below.
        const auto problem = make_exact_problem(a, -0.5, 0.5, 0.0);
        const auto batched = make_batched_exact(*problem, grouping);
        std::vector<std::vector<double>> y(20, std::vector<double>(200));
        std::vector<const double*> vectors;
        for (auto& v : y) {
            for (double& x : v) x = noise(random);
            vectors.push_back(v.data());
        }
        BatchWorkspace workspace;
        std::vector<ExactSolution> together(20), alone(1);
        // The 20 vectors fill columns 100 to 119 of one block together.
        solve_exact_block(*problem, *batched, vectors.data(), 20, 100, nullptr, workspace,
                          together.data());
        for (int v = 0; v < 20; ++v) {
            // Alone, each vector is placed at its own column 100 + v, so only its neighbours
            // change.
            solve_exact_block(*problem, *batched, vectors.data() + v, 1, 100 + v, nullptr,
                              workspace, alone.data());
            for (int j = 0; j < 15; ++j) {
                // The bits must be equal, not merely close.
                ASSERT_EQ(bits(alone[0].parameters[static_cast<std::size_t>(j)]),
                          bits(together[static_cast<std::size_t>(v)].parameters[static_cast<std::size_t>(j)]))
                    << "vector " << v << ", parameter " << j;
            }
        }
    }
}

TEST(BatchedExactSolver, GroupsTheRepeatedRowsWhenTheyAreFewEnough) {
    std::mt19937 random(11);
    struct Grouping {
        int crosses, distinct;
        bool grouped;
    };
    // Automatic grouping takes D <= GROUPING_FRACTION x N.
    const int n = 200;
    // The threshold is inclusive: the cases at and one above it pin the rule at D <=
    // GROUPING_FRACTION x N.
    const int at_threshold = static_cast<int>(GROUPING_FRACTION * n);
    for (const Grouping g : {Grouping{n, 20, true}, Grouping{n, at_threshold, true},
                             Grouping{n, at_threshold + 1, false}, Grouping{n, n, false}}) {
        const MatrixXd a = random_design(random, g.crosses, g.distinct, 8, false);
        const auto problem = make_exact_problem(a, -1, 1, 0.0);
        // The test expects every row that random_design drew to count as distinct.
        EXPECT_EQ(distinct_design_rows(*problem), g.distinct);
        // The default grouping must follow the threshold rule checked below.
        const auto batched = make_batched_exact(*problem);
        EXPECT_EQ(batched->grouped, g.grouped) << g.distinct;
        // groups counts distinct rows when grouped and one per cross otherwise.
        EXPECT_EQ(batched->groups, g.grouped ? g.distinct : g.crosses);
    }
}

}  // namespace
