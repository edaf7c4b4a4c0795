/*
 * Tests the simplex minimiser. rank_vertices picks the best, worst and second-worst vertex. A
 * trial point is built from running column sums and kept only if its error is better, and the
 * vectorised moves must match the plain ones bit for bit. randomise_simplex fills rows from the
 * random source, and minimise_simplex repeats moves until it converges or its evaluation budget
 * runs out. The tests share the file-level random_state and evaluation_count. Problems are built
 * with square_problem and place_vertices, or with identifiable_problem and start_pass, then passed
 * to minimise.
 */
#include "fit/simplex.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "data/cross_data.h"

#include "fit/model.h"
#include "random/random_source.h"
#include "test_support.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The random state and evaluation count of the minimisations a test makes.
std::uint32_t random_state = 1;
// Passed by reference to minimise_simplex, which reports its evaluations through it.
std::int64_t evaluation_count = 0;

void seed_random(std::uint32_t seed) { random_state = seed; }
// Wraps the library draw over the shared state, so a test can reseed and replay the draws that
// randomise_simplex consumed.
int random15() { return ::random15(random_state); }

// One cross homozygous for allele 1 with phenotype equal to the mean: the
// error of a vertex is 4 p0^2 with p0 clamped into the bounds.
std::unique_ptr<RunStorage> square_problem(int alleles, double lower, double upper, int budget) {
    auto storage = make_storage();
    set_run_settings(*storage, alleles, 1, lower, upper, budget, 0.0);
    // Cell 0 is the allele-1 homozygote, so the prediction is 2 p0 and the error is (2 p0)^2.
    storage->design[0][0] = 1.0;
    storage->phenotypes[0] = 0.0;
    return storage;
}

// Sets the first coordinate of each vertex (the rest 0) and evaluates it.
void place_vertices(RunStorage& s, std::initializer_list<double> first_coordinates) {
    const int parameter_count = s.data.parameters;
    int r = 0;
    for (double x : first_coordinates) {
        for (int j = 0; j < parameter_count; ++j) s.simplex[r][j] = 0.0;
        s.simplex[r][0] = x;
        // The error is taken on a clamped copy, so the stored vertex keeps its unclamped
        // coordinate.
        double copy[QUEN_MAX_PARAMETERS];
        std::copy(s.simplex[r], s.simplex[r] + parameter_count, copy);
        s.vertex_errors[r] = fit_error(s.data, copy, s.phenotypes);
        ++r;
    }
}

struct Minimised {
    SimplexEnd end;
    std::string printed;
};

// A minimisation as quen makes it, with the budget message that it then prints.
Minimised minimise(RunStorage& s) {
    auto terms = std::make_unique<DesignTerms>();
    // The default evaluation kind is used.
    index_design(s.data, *terms);
    const SimplexEnd end = minimise_simplex(s.simplex, s.vertex_errors, s.data.parameters,
                                            FIT_TOLERANCE, *terms, s.phenotypes, evaluation_count);
    // Only a budget exit prints the message.
    return {end, end == SimplexEnd::budget_exhausted ? "Maximum function calls exceeded." : ""};
}

TEST(RankVertices, TiesAndNotANumber) {
    const struct {
        const char* what;
        VertexErrors errors;
        // m is the last vertex index, so there are m + 1 errors.
        int m;
        int best, worst, second;
    } cases[] = {
        {"distinct", {3, 1, 2}, 2, 1, 0, 2},
        {"all tied: best is the last, worst starts at 1", {5, 5, 5, 5}, 3, 3, 1, 0},
        {"tied worst stays on the earlier vertex", {1, 9, 0, 9}, 3, 2, 1, 3},
        {"tied best moves to the later vertex", {2, 7, 2, 5}, 3, 2, 1, 3},
        {"m = 1, distinct", {4, 1}, 1, 1, 0, 1},
        {"every error is \"not at most\" a NaN worst, so the next one displaces it",
         {1, NaN, 3}, 2, 0, 2, 1},
    };
    for (const auto& c : cases) {
        // In the case {1, 9, 0, 9}, best is 2, worst is the earlier 9 at 1, and second is the
        // other 9 at 3.
        const VertexRanks ranks = rank_vertices(c.errors, c.m);
        EXPECT_EQ(ranks.best, c.best) << c.what;
        EXPECT_EQ(ranks.worst, c.worst) << c.what;
        EXPECT_EQ(ranks.second, c.second) << c.what;
    }
}

// The vector moves against the plain ones, bit for bit, at every tail length
// and with awkward coordinates; a NaN error is accepted as the plain one is.
TEST(SimplexMovesVectorised, TrialPointAndReplacementMatchThePlainMovesBitForBit) {
    // Fixed seeds make any failure repeat.
    std::mt19937 random(7);
    // NaN, infinities, both zeros, a near-maximum value and the subnormal -1e-310.
    const double odd[] = {NaN, INF, -INF, -0.0, 0.0, 1e308, -1e-310};
    auto plain = make_storage();
    auto vector = make_storage();
    for (int m = 1; m <= 41; ++m) {
        for (RunStorage* s : {plain.get(), vector.get()}) {
            // m + 1 rows of m columns.
            s->simplex.assign(static_cast<std::size_t>(m) + 1, static_cast<std::size_t>(m));
            s->vertex_errors.assign(static_cast<std::size_t>(m) + 1, 0.0);
        }
        for (int trial_run = 0; trial_run < 20; ++trial_run) {
            double sums[QUEN_MAX_PARAMETERS + 8];
            for (int r = 0; r <= m; ++r) {
                for (int j = 0; j < m; ++j) {
                    // One coordinate in nine is awkward. The rest are random integers scaled by
                    // 2^-20.
                    plain->simplex[r][j] = random() % 9 == 0
                                               ? odd[random() % 7]
                                               : std::ldexp(static_cast<double>(random()), -20);
                }
                // Whole-number errors from 0 to 4 make ties frequent.
                plain->vertex_errors[r] = static_cast<double>(random() % 5);
            }
            sum_columns(plain->simplex, m, sums);
            // A sentinel past column m - 1 must survive both moves.
            sums[m] = 123.0;
            double plain_sums[QUEN_MAX_PARAMETERS + 8];
            std::copy(sums, sums + m + 1, plain_sums);
            vector->simplex = plain->simplex;
            vector->vertex_errors = plain->vertex_errors;

            // A random vertex is replaced, using one of the coefficients -1, 2 or 0.5.
            const int w = static_cast<int>(random() % static_cast<unsigned>(m + 1));
            const double lambda = std::array{-1.0, 2.0, 0.5}[random() % 3];
            // Every fifth trial gives the trial a NaN error.
            const double error = trial_run % 5 == 0 ? NaN : static_cast<double>(random() % 5);
            double plain_trial[QUEN_MAX_PARAMETERS + 8];
            double vector_trial[QUEN_MAX_PARAMETERS + 8];
            plain_trial[m] = vector_trial[m] = 321.0;
            simplex_trial_point(plain->simplex, plain_sums, m, w, lambda, plain_trial);
            simplex_trial_point_vectorised(vector->simplex, sums, m, w, lambda, vector_trial);
            keep_if_better(plain->simplex, plain->vertex_errors, plain_sums, m, w, plain_trial,
                           error);
            keep_if_better_vectorised(vector->simplex, vector->vertex_errors, sums, m, w,
                                      vector_trial, error);
            // j runs to m so the sentinels are compared too.
            for (int j = 0; j <= m; ++j) {
                ASSERT_EQ(bits(plain_trial[j]), bits(vector_trial[j])) << "m " << m << " j " << j;
                ASSERT_EQ(bits(plain_sums[j]), bits(sums[j])) << "m " << m << " j " << j;
            }
            for (int r = 0; r <= m; ++r) {
                ASSERT_EQ(bits(plain->vertex_errors[r]), bits(vector->vertex_errors[r]));
                for (int j = 0; j < m; ++j) {
                    ASSERT_EQ(bits(plain->simplex[r][j]), bits(vector->simplex[r][j]))
                        << "m " << m << " row " << r << " column " << j;
                }
            }
        }
    }
}

TEST(RandomiseSimplex, DrawsRowByRowScaledByTheMean) {
    auto storage = make_storage();
    set_run_settings(*storage, 2, 1, -10, 10, 0, 3.0);
    // A spare row and column make any stray write visible. m is 3 here.
    storage->simplex.assign(5, 4);  // a row and a column to spare
    storage->simplex[0][0] = 42.0;
    seed_random(12345);
    // Start row 1: row 0 keeps its value and rows 1 to 3 are drawn.
    randomise_simplex(storage->data, 1, storage->simplex, random_state);
    EXPECT_EQ(storage->simplex[0][0], 42.0) << "row 0 is kept";
    // Reseeding replays the draws row by row, each scaled by the mean of 3.
    seed_random(12345);
    for (int r = 1; r <= 3; ++r) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(bits(storage->simplex[r][j]), bits((random15() / 32768.0) * 3.0));
        }
    }
    EXPECT_EQ(storage->simplex[1][3], 0.0) << "columns from m on are not touched";
    EXPECT_EQ(storage->simplex[4][0], 0.0) << "rows past m are not touched";
}

TEST(TrySimplexMove, ReflectsThroughTheCentroidAndStoresTheClampedPoint) {
    auto storage = square_problem(1, -3, 3, 100);
    place_vertices(*storage, {1.0, 2.5});
    auto terms = std::make_unique<DesignTerms>();
    index_design(storage->data, *terms);
    // The column sum 3.5 is 1 + 2.5. With w = 1 the other vertex alone gives a centroid of 3.5 -
    // 2.5 = 1, and the trial is 1 + λ(2.5 - 1).
    double column_sums[QUEN_MAX_PARAMETERS] = {3.5};
    const double error = try_simplex_move(storage->simplex, storage->vertex_errors, column_sums,
                                          1, 1, -1.0, *terms, storage->phenotypes);
    EXPECT_EQ(error, 4 * 0.25);  // reflection of 2.5 through 1 is -0.5
    EXPECT_EQ(storage->simplex[1][0], -0.5);
    EXPECT_EQ(storage->vertex_errors[1], 1.0);
    // The accepted point updates the sum to 1 + (-0.5).
    EXPECT_EQ(column_sums[0], 0.5);

    const double far = try_simplex_move(storage->simplex, storage->vertex_errors, column_sums, 1,
                                        1, 5.0, *terms, storage->phenotypes);
    EXPECT_EQ(far, 36.0) << "1 + 5 (-0.5 - 1) = -6.5 clamps to -3";
    EXPECT_EQ(storage->simplex[1][0], -0.5) << "a worse trial point is not stored";

    storage->vertex_errors[1] = 40.0;
    try_simplex_move(storage->simplex, storage->vertex_errors, column_sums, 1, 1, 5.0,
                     *terms, storage->phenotypes);
    // The trial error of 36 is below 40, so the clamped -3 is stored and the sum becomes 1 - 3 =
    // -2.
    EXPECT_EQ(storage->simplex[1][0], -3.0) << "an accepted point is stored clamped";
    EXPECT_EQ(column_sums[0], -2.0);
}

TEST(TrySimplexMove, AcceptsATrialErrorThatIsNotANumber) {
    auto storage = square_problem(1, -3, 3, 100);
    storage->phenotypes[0] = NaN;
    storage->simplex[0][0] = 1.0;
    storage->simplex[1][0] = 2.0;
    storage->vertex_errors[0] = 1.0;
    storage->vertex_errors[1] = 2.0;
    auto terms = std::make_unique<DesignTerms>();
    index_design(storage->data, *terms);
    double column_sums[QUEN_MAX_PARAMETERS] = {3.0};
    const double error = try_simplex_move(storage->simplex, storage->vertex_errors, column_sums,
                                          1, 1, -1.0, *terms, storage->phenotypes);
    EXPECT_TRUE(std::isnan(error));
    EXPECT_TRUE(std::isnan(storage->vertex_errors[1]));
    // The centroid is 1, so the reflected point is 1 - (2 - 1) = 0. It is stored even though its
    // error is NaN.
    EXPECT_EQ(storage->simplex[1][0], 0.0);
}

TEST(MinimiseSimplex, AllEqualErrorsConvergeAtOnceOntoTheLastVertex) {
    // All errors are equal, so the run converges before its first budget check and makes no
    // evaluations.
    auto storage = square_problem(2, -10, 10, -5);  // a budget already passed
    for (int r = 0; r <= 3; ++r) {
        for (int j = 0; j < 3; ++j) storage->simplex[r][j] = r * 10 + j;
        storage->vertex_errors[r] = 0.0;
    }
    storage->vertex_errors[3] = -0.0;
    const Minimised result = minimise(*storage);
    EXPECT_EQ(result.end, SimplexEnd::converged);
    EXPECT_EQ(result.printed, "");
    EXPECT_EQ(evaluation_count, 0);
    for (int j = 0; j < 3; ++j) {
        // Rows 0 and 3 are exchanged, moving the tied best into row 0 along with its -0.0 error.
        EXPECT_EQ(storage->simplex[0][j], 30 + j);
        EXPECT_EQ(storage->simplex[3][j], j);
    }
    EXPECT_EQ(bits(storage->vertex_errors[0]), bits(-0.0));
}

// The charge of each kind of iteration, read off the count at which a budget
// of 0 or 1 runs out at the start of the next iteration.
TEST(MinimiseSimplex, ChargesEachIterationItsEvaluations) {
    const struct {
        const char* what;
        int alleles;
        double lower, upper;
        std::initializer_list<double> vertices;
        int budget;
        std::int64_t charged;
    } cases[] = {
        {"reflection and expansion", 1, -10, 10, {1.0, 2.0}, 1, 2},
        {"reflection and contraction", 1, -10, 10, {0.0, 1.0}, 1, 2},
        {"reflection, contraction and shrink", 1, -10, 10, {9.0, 40.0}, 2, 3},
        {"reflection only", 2, -10, 10, {0.0, 1.0, 5.0, 6.0}, 0, 1},
    };
    // Budgets of -1 and 0 show that an iteration starts only while the count has not passed the
    // budget. The count at exit is therefore this first iteration's charge.
    for (const auto& c : cases) {
        auto storage = square_problem(c.alleles, c.lower, c.upper, c.budget);
        place_vertices(*storage, c.vertices);
        const Minimised result = minimise(*storage);
        EXPECT_EQ(result.end, SimplexEnd::budget_exhausted) << c.what;
        EXPECT_EQ(result.printed, "Maximum function calls exceeded.") << c.what;
        EXPECT_EQ(evaluation_count, c.charged) << c.what;
    }
}

TEST(MinimiseSimplex, ShrinkKeepsTheUnclampedMidpointInTheRow) {
    // Errors are flat at 400 beyond |p0| = 10, so the contraction from 40 toward
    // 9 gains nothing and the simplex shrinks.
    auto storage = square_problem(1, -10, 10, 2);
    // The midpoint of 9 and 40 is 24.5. It is stored unclamped, and its error 400 is 4 * 10^2 from
    // the clamped 10.
    place_vertices(*storage, {9.0, 40.0});
    minimise(*storage);
    EXPECT_EQ(storage->simplex[0][0], 9.0);
    EXPECT_EQ(storage->simplex[1][0], 24.5);
    EXPECT_EQ(storage->vertex_errors[1], 400.0);
}

TEST(MinimiseSimplex, NegativeBudgetStopsBeforeAnyEvaluation) {
    auto storage = square_problem(1, -10, 10, -1);
    place_vertices(*storage, {2.0, 1.0});
    const Minimised result = minimise(*storage);
    EXPECT_EQ(result.printed, "Maximum function calls exceeded.");
    EXPECT_EQ(evaluation_count, 0);
    // The rows keep their order, with no best-first exchange.
    EXPECT_EQ(storage->simplex[0][0], 2.0) << "no exchange after a budget exit";
    EXPECT_EQ(storage->simplex[1][0], 1.0);
}

TEST(MinimiseSimplex, ConvergenceIsTestedBeforeTheBudget) {
    // Reflection of 3 through 1 lands on -1, as good as the best; the simplex
    // has converged although the count of 2 is past the budget of 1.
    auto storage = square_problem(1, -10, 10, 1);
    place_vertices(*storage, {1.0, 3.0});
    const Minimised result = minimise(*storage);
    EXPECT_EQ(result.end, SimplexEnd::converged);
    EXPECT_EQ(result.printed, "");
    EXPECT_EQ(evaluation_count, 2);
    EXPECT_EQ(storage->simplex[0][0], -1.0) << "the tied best is the last vertex";
    EXPECT_EQ(storage->simplex[1][0], 1.0);
}

TEST(MinimiseSimplex, BudgetOfZeroRunsOneIteration) {
    auto storage = square_problem(1, -10, 10, 0);
    place_vertices(*storage, {1.0, 2.0});
    const Minimised result = minimise(*storage);
    EXPECT_EQ(result.printed, "Maximum function calls exceeded.");
    EXPECT_EQ(evaluation_count, 2);
    // Reflecting 2 through 1 gives 0.
    EXPECT_EQ(storage->simplex[1][0], 0.0) << "the reflection was stored";
}

// Two alleles, three kinds of cross, replicated with scatter: the least-squares
// optimum is identifiable and has a non-zero residual.
struct Identifiable {
    std::unique_ptr<RunStorage> storage = make_storage();
    double optimum[3];
};

Identifiable identifiable_problem() {
    Identifiable problem;
    RunStorage& s = *problem.storage;
    // The cross kinds are homozygote 1/1, homozygote 2/2 and heterozygote 1/2, three crosses each.
    const double rows[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const double phenotypes[9] = {12.0, 12.5, 11.75, 8.25, 9.0, 8.5, 10.5, 11.25, 10.0};
    set_run_settings(s, 2, 9, -10, 10, 100000, 0.0);
    double mean = 0.0;
    for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 3; ++j) s.design[i][j] = rows[i / 3][j];
        s.phenotypes[i] = phenotypes[i];
        mean = phenotypes[i] / 9 + mean;
    }
    s.data.mean = mean;
    // Prediction = mean + A p, with A's rows (2, 0, 0), (0, 2, 0) and (1, 1, 1):
    // the three group means determine p exactly.
    double group[3] = {0, 0, 0};
    for (int i = 0; i < 9; ++i) group[i / 3] += phenotypes[i] / 3;
    // With these phenotypes the mean is 93.75 / 9 ≈ 10.417 and the first group mean is 36.25 / 3 ≈
    // 12.083. That makes the first optimum about 0.833, the second about -0.917 and the third
    // about 0.25.
    problem.optimum[0] = (group[0] - mean) / 2;
    problem.optimum[1] = (group[1] - mean) / 2;
    problem.optimum[2] = (group[2] - mean) - problem.optimum[0] - problem.optimum[1];
    return problem;
}

// Random rows from start_row on, then every row evaluated, as a pass begins.
void start_pass(RunStorage& s, int start_row) {
    // Start row 0 draws every row. Start row 1 keeps row 0, which holds the previous pass's
    // result.
    randomise_simplex(s.data, start_row, s.simplex, random_state);
    for (int r = 0; r <= s.data.parameters; ++r) {
        // The rows are passed directly, so fit_error clamps them in place.
        s.vertex_errors[r] = fit_error(s.data, s.simplex[r], s.phenotypes);
    }
}

void two_pass_fit(RunStorage& s) {
    // The second pass restarts around the first pass's best vertex.
    for (int start_row : {0, 1}) {
        start_pass(s, start_row);
        minimise(s);
    }
}

TEST(MinimiseSimplex, ReachesTheLeastSquaresOptimum) {
    Identifiable problem = identifiable_problem();
    RunStorage& s = *problem.storage;
    seed_random(20261210);
    two_pass_fit(s);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(s.simplex[0][j], problem.optimum[j], 1e-4) << j;
    double optimum[3] = {problem.optimum[0], problem.optimum[1], problem.optimum[2]};
    const double best = fit_error(s.data, optimum, s.phenotypes);
    // The best error may sit below the optimum's by rounding only, and above it by at most 1e-8
    // relative.
    EXPECT_GE(s.vertex_errors[0], best * (1 - 1e-12));
    EXPECT_LE(s.vertex_errors[0], best * (1 + 1e-8));
}

TEST(MinimiseSimplex, BoundsHoldAtTheOptimum) {
    // With the upper bound below the unconstrained optimum of the first allele,
    // the fit ends on that bound.
    Identifiable problem = identifiable_problem();
    RunStorage& s = *problem.storage;
    ASSERT_GT(problem.optimum[0], 0.5);
    // The bound is changed after setup, before either pass evaluates anything.
    s.data.upper = 0.5;
    seed_random(7);
    two_pass_fit(s);
    // Exact equality holds because the coordinate is clamped onto the bound.
    EXPECT_EQ(s.simplex[0][0], 0.5);
    for (int j = 0; j < 3; ++j) EXPECT_LE(s.simplex[0][j], 0.5);
}

TEST(MinimiseSimplex, SameSeedAndDataGiveTheSameBits) {
    std::uint64_t first[3];
    for (int run = 0; run < 2; ++run) {
        Identifiable problem = identifiable_problem();
        RunStorage& s = *problem.storage;
        seed_random(99);
        two_pass_fit(s);
        for (int j = 0; j < 3; ++j) {
            if (run == 0) first[j] = bits(s.simplex[0][j]);
            else EXPECT_EQ(bits(s.simplex[0][j]), first[j]);
        }
    }
}

TEST(MinimiseSimplex, ExampleDataConvergeWithinTheBudgetAndRepeatExactly) {
    std::uint64_t first[QUEN_MAX_PARAMETERS];
    for (int run = 0; run < 2; ++run) {
        auto storage = make_storage();
        std::ifstream file(QUEN_EXAMPLES_DIR "/quendata.txt");
        ASSERT_EQ(parse_cross_data(file, "quendata.txt", storage->data).status, DataStatus::ok);
        size_for_data(*storage);
        seed_random(1765411200u);
        start_pass(*storage, 0);
        const Minimised result = minimise(*storage);
        EXPECT_EQ(result.end, SimplexEnd::converged);
        EXPECT_EQ(result.printed, "");
        const int parameter_count = storage->data.parameters;
        // An iteration can overrun the budget by its own charge. A reflection, a contraction and a
        // shrink of m evaluations make m + 2, as the single-allele case charging 3 shows.
        EXPECT_LE(evaluation_count, storage->data.budget + parameter_count + 2);
        for (int j = 0; j < parameter_count; ++j) {
            if (run == 0) first[j] = bits(storage->simplex[0][j]);
            else EXPECT_EQ(bits(storage->simplex[0][j]), first[j]) << j;
        }
    }
}

}  // namespace
