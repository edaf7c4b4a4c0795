#include "permutation/fit_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "data/cross_data.h"
#include "fit/lanes.h"
#include "fit/simplex.h"
#include "permutation/shuffle.h"
#include "random/random_source.h"
#include "programs/quen/console.h"
#include "test_support.h"

namespace {

// Three alleles, ten crosses, or one cross; the budget is the last header field.
std::string ten_crosses(int budget) {
    return "3 10 -8 8 " + std::to_string(budget) +
           "\n1 2 1 3 10.5\n2 2 2 3 8.25\n1 1 3 3 12\n2 3 2 3 9.5\n1 3 2 2 11\n"
           "3 3 3 3 7.75\n1 2 2 3 9\n1 1 1 2 13.5\n2 2 3 3 8\n1 3 1 3 10\n";
}
const char* ONE_CROSS = "2 1 -5 5 300\n1 2 2 2 4.5\n";

// The random state of a test, as a run holds it: seeded, drawn from, and
// left by a run of fits where the one-by-one run leaves it.
std::uint32_t random_state = 1;

void seed_random(std::uint32_t seed) { random_state = seed; }
int random15() { return ::random15(random_state); }

std::unique_ptr<RunStorage> load(const std::string& text) {
    auto s = make_storage();
    std::istringstream in(text);
    EXPECT_EQ(parse_cross_data(in, "quendata.txt", s->data).status, DataStatus::ok);
    size_for_data(*s);
    return s;
}

// quen's fits from the test's random state, with the countdown that quen
// prints as it hears of them; leaves the run's state and last permutation.
std::string run_fits(RunStorage& s, std::uint32_t seed, FitSettings settings = {}) {
    FitRun run;
    run.random_state = seed;
    run.settings = settings;
    std::FILE* console = std::tmpfile();
    const FitProgress countdown = [console](int fit, const FitOutcome& outcome) {
        print_fit_progress(console, fit, outcome.budget_messages);
    };
    run_permutation_fits(s.data, run, s.estimates, s.fit_r_squared, countdown);
    std::string printed = contents(console);
    std::fclose(console);
    random_state = run.random_state;
    s.phenotypes = run.phenotypes;
    return printed;
}

TEST(RunPermutationFits, TakesAFixedNumberOfValuesPerFit) {
    for (const std::string& text : {ten_crosses(500), std::string(ONE_CROSS)}) {
        auto s = load(text);
        const int m = s->data.parameters;
        const int cross_count = s->data.crosses;
        run_fits(*s, 4242, {Evaluation::sparse, 1});
        const std::uint32_t after = random_state;
        seed_random(4242);
        const long long per_fit = m * (m + 1) + m * m + std::max(cross_count, 2);
        for (long long i = 0; i < FIT_COUNT * per_fit; ++i) random15();
        EXPECT_EQ(after, random_state) << "N = " << cross_count;
    }
}

TEST(RunPermutationFits, CountdownOnOneLine) {
    auto s = load(ten_crosses(100000));
    EXPECT_EQ(run_fits(*s, 1), " 10  9  8  7  6  5  4  3  2  1");
}

TEST(RunPermutationFits, SpentBudgetsPrintBetweenTheCountdownNumbers) {
    auto s = load(ten_crosses(0));
    std::string expected;
    for (int f = 0; f < FIT_COUNT; ++f) {
        expected += std::string(BUDGET_MESSAGE) + BUDGET_MESSAGE;
        if (f % 100 == 1) expected += f == 1 ? " 10" : "  " + std::to_string((1001 - f) / 100);
    }
    EXPECT_EQ(run_fits(*s, 5), expected);
}

// Every way of making fits that this processor offers: one fit at a time and
// each supported lane width, on 1, 2 and 3 workers.
std::vector<FitSettings> every_way() {
    std::vector<FitSettings> ways;
    for (int lanes : {1, 2, 4, 8}) {
        if (lanes > 1 && !lane_count_supported(lanes)) continue;
        for (int workers : {1, 2, 3}) ways.push_back({Evaluation::sparse, workers, lanes});
    }
    return ways;
}

std::string describe(const FitSettings& way) {
    return std::to_string(way.lanes) + " lanes, " + std::to_string(way.workers) + " workers";
}

// Replays the first two fits by hand: fit 0 on the file order from the run's
// random state, fit 1 on the permutation drawn after fit 0, each scored on
// its own phenotypes. Each fit's state is its own, so a fit 0 that did not
// start from the run's state would show here whichever worker made it.
TEST(RunPermutationFits, RecordsEachFitOnThePhenotypesItUsed) {
    for (const FitSettings& way : every_way()) {
        auto run = load(ten_crosses(2000));
        run_fits(*run, 31, way);

        auto replay = load(ten_crosses(2000));
        DesignTerms terms;
        index_design(replay->data, terms);
        seed_random(31);
        for (int f = 0; f < 2; ++f) {
            fit_model(replay->simplex, replay->vertex_errors, terms, replay->phenotypes,
                      random_state);
            for (int p = 0; p < replay->data.parameters; ++p) {
                ASSERT_EQ(bits(run->estimates[p][f]), bits(replay->simplex[0][p]))
                    << describe(way) << ", fit " << f << ", parameter " << p;
            }
            ASSERT_EQ(bits(run->fit_r_squared[f]),
                      bits(r_squared(replay->data, replay->simplex[0], replay->phenotypes)))
                << describe(way);
            shuffle_phenotypes(replay->phenotypes, replay->observed_phenotypes, random_state);
        }
        EXPECT_NE(bits(run->fit_r_squared[0]), bits(run->fit_r_squared[1]));
    }
}

// The best error of each spent minimisation, found again by hand.
TEST(FitModel, SpentBestErrorIsTheSmallerOfTheSpentMinimisationsBest) {
    for (int budget : {0, 30}) {
        auto fitted = load(ten_crosses(budget));
        auto manual = load(ten_crosses(budget));
        DesignTerms terms;
        index_design(fitted->data, terms);
        const int m = fitted->data.parameters;
        seed_random(12);
        const FitOutcome outcome = fit_model(fitted->simplex, fitted->vertex_errors, terms,
                                             fitted->phenotypes, random_state);
        ASSERT_EQ(outcome.budget_messages, 2) << budget;

        seed_random(12);
        RunStorage& s = *manual;
        double best[2];
        for (int pass = 0; pass < 2; ++pass) {
            randomise_simplex(s.data, pass, s.simplex, random_state);
            for (int j = 0; j <= m; ++j) {
                s.vertex_errors[j] = fit_error(s.data, s.simplex[j], s.phenotypes);
            }
            std::int64_t charged = 0;
            minimise_simplex(s.simplex, s.vertex_errors, m, FIT_TOLERANCE, terms, s.phenotypes,
                             charged);
            best[pass] = *std::min_element(s.vertex_errors.begin(), s.vertex_errors.begin() + m + 1);
        }
        EXPECT_EQ(bits(outcome.spent_best_error), bits(std::min(best[0], best[1]))) << budget;
    }
    auto converged = load(ten_crosses(100000));
    DesignTerms terms;
    index_design(converged->data, terms);
    seed_random(12);
    const FitOutcome outcome = fit_model(converged->simplex, converged->vertex_errors, terms,
                                         converged->phenotypes, random_state);
    EXPECT_EQ(outcome.budget_messages, 0);
    EXPECT_EQ(outcome.spent_best_error, INFINITY);
}

// The second pass keeps the first pass's best vertex in row 0, draws the
// other rows afresh and evaluates row 0 again with them.
TEST(FitModel, SecondPassRestartsFromTheFirstPassBestVertex) {
    auto fitted = load(ten_crosses(100000));
    auto manual = load(ten_crosses(100000));
    DesignTerms terms;
    index_design(fitted->data, terms);
    const int m = fitted->data.parameters;

    seed_random(8);
    EXPECT_EQ(fit_model(fitted->simplex, fitted->vertex_errors, terms, fitted->phenotypes,
                        random_state)
                  .budget_messages,
              0);

    seed_random(8);
    RunStorage& s = *manual;
    randomise_simplex(s.data, 0, s.simplex, random_state);
    for (int j = 0; j <= m; ++j) s.vertex_errors[j] = fit_error(s.simplex[j], terms, s.phenotypes);
    std::int64_t charged = 0;
    ASSERT_EQ(minimise_simplex(s.simplex, s.vertex_errors, m, FIT_TOLERANCE, terms, s.phenotypes,
                               charged),
              SimplexEnd::converged);
    const double first_pass_error = s.vertex_errors[0];
    randomise_simplex(s.data, 1, s.simplex, random_state);
    for (int j = 0; j <= m; ++j) s.vertex_errors[j] = fit_error(s.simplex[j], terms, s.phenotypes);
    EXPECT_EQ(bits(s.vertex_errors[0]), bits(first_pass_error));
    minimise_simplex(s.simplex, s.vertex_errors, m, FIT_TOLERANCE, terms, s.phenotypes, charged);

    for (int p = 0; p < m; ++p) EXPECT_EQ(bits(fitted->simplex[0][p]), bits(s.simplex[0][p]));
    EXPECT_LE(s.vertex_errors[0], first_pass_error);
}

std::string example_data() {
    std::ifstream in(QUEN_EXAMPLES_DIR "/quendata.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Everything a run leaves: the console bytes, every estimate and R squared
// by its bits, the phenotypes after the last shuffle and the random state.
std::string everything(RunStorage& s, const std::string& console) {
    const int parameter_count = s.data.parameters;
    const int cross_count = s.data.crosses;
    std::ostringstream all;
    all << console << '\n';
    for (int f = 0; f < FIT_COUNT; ++f) {
        for (int p = 0; p < parameter_count; ++p) all << bits(s.estimates[p][f]) << ' ';
        all << bits(s.fit_r_squared[f]) << '\n';
    }
    for (int i = 0; i < cross_count; ++i) all << bits(s.phenotypes[i]) << ' ';
    all << random_state;
    return all.str();
}

// One worker with the dense reference evaluation is the definition; sparse
// evaluation and any number of workers must give the same bytes and bits.
TEST(RunPermutationFits, SameResultsWhateverTheWorkersAndEvaluation) {
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"ten crosses, some budgets spent", ten_crosses(1000)},
        {"every budget spent", ten_crosses(0)},
        {"one cross", ONE_CROSS},
        {"example data", example_data()},
    };
    const FitSettings ways[] = {
        {Evaluation::sparse, 1}, {Evaluation::sparse, 2}, {Evaluation::sparse, 3},
        {Evaluation::dense, 2},  {Evaluation::sparse, 2, 1}, {Evaluation::sparse, 3, 2},
    };
    for (const auto& c : cases) {
        auto s = load(c.data);
        const std::string reference = everything(*s, run_fits(*s, 77, {Evaluation::dense, 1}));
        for (const FitSettings& way : ways) {
            auto t = load(c.data);
            const std::string got = everything(*t, run_fits(*t, 77, way));
            EXPECT_TRUE(got == reference) << c.what << ", " << way.workers << " workers, "
                                          << (way.evaluation == Evaluation::dense ? "dense" : "sparse");
        }
    }
}

}  // namespace

namespace {

// What a run of any number of fits leaves: every record by its bits, each
// outcome in the order progress heard it, the phenotypes and random state.
std::string fits_made(RunStorage& s, std::uint32_t seed, int fit_count, FitSettings way) {
    const int parameter_count = s.data.parameters;
    const int cross_count = s.data.crosses;
    std::vector<double> estimates(static_cast<std::size_t>(parameter_count * fit_count));
    std::vector<double> r_squared(static_cast<std::size_t>(fit_count));
    std::ostringstream all;
    int expected_fit = 0;
    const FitProgress progress = [&](int fit, const FitOutcome& outcome) {
        if (fit != expected_fit++) all << "out of order: ";
        all << fit << ' ' << outcome.budget_messages << ' ' << outcome.evaluations << ' '
            << bits(outcome.spent_best_error) << '\n';
    };
    FitRun run;
    run.random_state = seed;
    run.settings = way;
    const std::int64_t evaluations =
        run_fits(s.data, run, fit_count,
                 {estimates.data(), static_cast<std::size_t>(fit_count), r_squared.data()},
                 progress);
    random_state = run.random_state;
    s.phenotypes = run.phenotypes;
    all << evaluations << '\n';
    for (double x : estimates) all << bits(x) << ' ';
    for (double x : r_squared) all << bits(x) << ' ';
    for (int i = 0; i < cross_count; ++i) all << bits(s.phenotypes[i]) << ' ';
    all << random_state;
    return all.str();
}

// Fits that end at very different times (some converge at once, some spend
// their budget), on fewer fits than the lanes of all workers and on more:
// every lane width and worker count against dense evaluation, one fit at a
// time on one worker.
TEST(RunFits, SameResultsAtEveryLaneWidthAndWorkerCount) {
    const struct {
        const char* what;
        std::string data;
        int fit_count;
    } cases[] = {
        {"some budgets spent", ten_crosses(300), 61},
        {"every budget spent", ten_crosses(0), 23},
        {"one cross", ONE_CROSS, 5},
        {"example data", example_data(), 19},
        {"two fits", ten_crosses(1000), 2},
    };
    for (const auto& c : cases) {
        auto s = load(c.data);
        const std::string reference = fits_made(*s, 515, c.fit_count, {Evaluation::dense, 1, 1});
        for (const FitSettings& way : every_way()) {
            auto t = load(c.data);
            EXPECT_TRUE(fits_made(*t, 515, c.fit_count, way) == reference)
                << c.what << ", " << describe(way);
        }
    }
}

}  // namespace
