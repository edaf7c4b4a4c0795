// The warnings' own rules, each checked against a count or a text made here.
#include "analysis/warnings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "analysis/analysis.h"
#include "analysis/short_fits.h"
#include "exact/bounded_least_squares.h"
#include "fit/model.h"
#include "permutation/fit_loop.h"
#include "inference/permutation_p_values.h"
#include "permutation/shuffle.h"
#include "random/random_source.h"
#include "test_support.h"

namespace {

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string three_decimals(double p) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", p);
    return text;
}

// A p-value by its definition: the share of the 1000 permutations at least
// the observed value, folded to the smaller tail for a parameter.
std::string counted_p(const std::vector<double>& values, bool fold) {
    int at_least = 0;
    for (std::size_t f = 1; f < values.size(); ++f) at_least += values[f] >= values[0];
    double p = at_least / 1000.0;
    if (fold && p > 0.5) p = 1.0 - p;
    return three_decimals(p);
}

const PValueRules QUEN_RULES{legacy_parameter_p, legacy_r_squared_p};

struct Replacement {
    int fit;
    double parameters[2];
    double r_squared;
};

TEST(ShortFitTally, FindsThePrintedPValuesThatTheOptimaMove) {
    // Two parameters and R squared over fits 0..1000.
    constexpr int K = 1000;
    std::vector<double> estimates(2 * (K + 1)), r2(K + 1);
    estimates[0] = 0.55;      // 400 permutations at least: 0.400
    estimates[K + 1] = -0.3;  // 700 at least: 0.700, folded 0.300
    r2[0] = 0.5;              // 501 at least: 0.501
    for (int f = 1; f <= K; ++f) {
        estimates[f] = (f % 10) / 10.0;
        estimates[K + 1 + f] = f % 10 < 7 ? 0.0 : -1.0;
        r2[f] = f / 1000.0;
    }
    const std::vector<Replacement> short_fits = {
        {6, {0.1, 0.2}, 0.7},    // parameter 1 drops below; R squared rises to at least
        {16, {0.1, 0.5}, 0.6},   // the same
        {3, {0.9, -2.0}, 0.2},   // parameter 1 rises; parameter 2 drops below
        {7, {0.7, 1.0}, 0.5},    // parameter 2 rises (it and fit 3 cancel); R squared ties
        {500, {0.0, 0.0}, 0.4},  // R squared, tied before, drops below
    };
    ShortFitTally tally(estimates.data(), K + 1, r2.data(), K, 2);
    for (const Replacement& r : short_fits) tally.replace(r.fit, r.parameters, r.r_squared);
    EXPECT_EQ(tally.short_fits(), 5);

    // The same by a copy with the optima in place, counted.
    std::vector<double> p1(estimates.begin(), estimates.begin() + K + 1);
    std::vector<double> p2(estimates.begin() + K + 1, estimates.end());
    std::vector<double> r2_at = r2;
    std::vector<double> p1_at = p1, p2_at = p2;
    for (const Replacement& r : short_fits) {
        p1_at[r.fit] = r.parameters[0];
        p2_at[r.fit] = r.parameters[1];
        r2_at[r.fit] = r.r_squared;
    }
    std::vector<PValueChange> expected;
    const auto expect = [&](int parameter, const std::vector<double>& before,
                            const std::vector<double>& after, bool fold) {
        if (counted_p(before, fold) != counted_p(after, fold)) {
            expected.push_back({parameter, counted_p(before, fold), counted_p(after, fold)});
        }
    };
    expect(0, p1, p1_at, true);
    expect(1, p2, p2_at, true);
    expect(-1, r2, r2_at, false);
    ASSERT_EQ(expected.size(), 2u);  // parameter 1 and R squared; parameter 2's moves cancel

    const std::vector<PValueChange> found = tally.changes(QUEN_RULES);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t t = 0; t < found.size(); ++t) {
        EXPECT_EQ(found[t].parameter, expected[t].parameter);
        EXPECT_EQ(found[t].printed, expected[t].printed);
        EXPECT_EQ(found[t].at_optima, expected[t].at_optima);
    }
    EXPECT_EQ(found[0].printed, "0.400");
    EXPECT_EQ(found[0].at_optima, "0.399");
    EXPECT_EQ(found[1].printed, "0.501");
    EXPECT_EQ(found[1].at_optima, "0.503");
    // A parameter left out is not reported.
    EXPECT_EQ(tally.changes(QUEN_RULES, {0, 1}).size(), 1u);
}

std::unique_ptr<RunStorage> load(const std::string& text) {
    auto s = make_storage();
    std::istringstream in(text);
    EXPECT_EQ(parse_cross_data(in, "quendata.txt", s->data).status, DataStatus::ok);
    size_for_data(*s);
    return s;
}

// quen's run from this seed (the simplex over 1000 permutations on two
// threads), with every fit's estimates and R squared kept in s.
AnalysisResult quen_run(RunStorage& s, std::uint32_t seed) {
    AnalysisOptions options;
    options.method = Method::simplex;
    options.seed = seed;
    options.permutations = PERMUTATION_COUNT;
    options.threads = 2;
    options.fits = [&s](const CodedFits& block) {
        const int m = s.data.parameters;
        for (int i = 0; i < block.count; ++i) {
            const std::size_t f = static_cast<std::size_t>(block.first + i);
            for (int p = 0; p < m; ++p) {
                s.estimates[p][f] = block.estimates[static_cast<std::size_t>(p * block.count + i)];
            }
            s.fit_r_squared[f] = block.r_squared[i];
        }
    };
    return analyse(s.data, options);
}

const char* EIGHT_CROSSES =
    "1 1 1 1 2.0\n1 2 1 2 3.0\n2 2 2 2 1.5\n1 1 2 2 2.5\n1 3 1 3 2.75\n3 3 3 3 1.25\n"
    "2 3 2 3 2.25\n1 2 3 3 2.6\n";

struct WholeRun {
    int budget;
    int short_fits;
    std::size_t changes;
};

class ShortFitsOfARun : public testing::TestWithParam<WholeRun> {};

// quen's run at seed 13, its fits judged by the analysis, against every
// permutation made again here, solved cold, judged by the margin's
// definition and recounted.
TEST_P(ShortFitsOfARun, MatchAnIndependentRecount) {
    const WholeRun& c = GetParam();
    auto s = load("3 8 -5 5 " + std::to_string(c.budget) + "\n" + EIGHT_CROSSES);
    const int m = s->data.parameters, n = s->data.crosses;
    const AnalysisResult result = quen_run(*s, 13);
    const auto problem =
        make_exact_problem(s->design, n, s->data.alleles, s->data.lower, s->data.upper, s->data.mean);

    std::vector<std::vector<double>> values(m + 1, std::vector<double>(FIT_COUNT));
    for (int f = 0; f < FIT_COUNT; ++f) {
        for (int p = 0; p < m; ++p) values[p][f] = s->estimates[p][f];
        values[m][f] = s->fit_r_squared[f];
    }
    std::vector<std::vector<double>> at_optima = values;
    int short_fits = 0;
    PhenotypeVector permuted;
    ExactWorkspace workspace;
    for (int f = 1; f <= PERMUTATION_COUNT; ++f) {
        std::uint32_t state = state_before_shuffle_for_fit(13, f, m, n);
        shuffle_phenotypes(permuted, s->observed_phenotypes, state);
        const ExactSolution optimum = solve_exact(*problem, permuted.data(), workspace);
        ASSERT_TRUE(optimum.certified);
        double fitted[QUEN_MAX_PARAMETERS];
        for (int p = 0; p < m; ++p) fitted[p] = values[p][f];
        if (fit_error(s->data, fitted, permuted) - optimum.rss <= 1e-6 * optimum.tss) continue;
        ++short_fits;
        for (int p = 0; p < m; ++p) at_optima[p][f] = optimum.parameters[p];
        at_optima[m][f] = r_squared(s->data, optimum.parameters.data(), permuted);
    }
    EXPECT_EQ(short_fits, c.short_fits);
    EXPECT_EQ(result.short_permutation_fits, c.short_fits);
    EXPECT_EQ(result.uncertified_permutations, 0);

    std::vector<PValueChange> expected;
    for (int q = 0; q <= m; ++q) {
        const std::string printed = counted_p(values[q], q < m);
        const std::string moved = counted_p(at_optima[q], q < m);
        if (printed != moved) expected.push_back({q < m ? q : -1, printed, moved});
    }
    ASSERT_EQ(result.short_fit_changes.size(), c.changes);
    ASSERT_EQ(expected.size(), c.changes);
    for (std::size_t t = 0; t < expected.size(); ++t) {
        EXPECT_EQ(result.short_fit_changes[t].parameter, expected[t].parameter);
        EXPECT_EQ(result.short_fit_changes[t].printed, expected[t].printed);
        EXPECT_EQ(result.short_fit_changes[t].at_optima, expected[t].at_optima);
    }
}

INSTANTIATE_TEST_SUITE_P(Budgets, ShortFitsOfARun,
                         testing::Values(WholeRun{500, 4, 0}, WholeRun{410, 32, 2}),
                         [](const testing::TestParamInfo<WholeRun>& info) {
                             return "budget_" + std::to_string(info.param.budget);
                         });

// Each line is made inside its test, where the data reader may set the run
// settings.
struct WarningRow {
    const char* name;
    std::string (*line)();
    std::string expected;
};

void PrintTo(const WarningRow& row, std::ostream* out) { *out << row.name; }

const std::string REPEAT_13 =
    "; the seed is 13: quenx -m simplex -s 13 repeats this run, and quenx -s 13 analyses the "
    "same permutations exactly";

// Three alleles, four crosses of rank 3: the data cannot determine 3, 1-3, 2-3.
const char* RANK_3 = "3 4 -5 5 500\n1 1 1 1 2.0\n1 2 1 2 3.0\n2 2 2 2 1.5\n1 1 2 2 2.5\n";

std::string rank_warning_of(const char* text, double lower, double upper) {
    auto s = load(text);
    const auto problem =
        make_exact_problem(s->design, s->data.crosses, s->data.alleles, lower, upper, s->data.mean);
    return rank_warning(*problem);
}

// Fit 0 moved from the optimum by 0.5 in every parameter.
std::string optimum_warning_of(const char* text) {
    auto s = load(text);
    const auto problem = make_exact_problem(s->design, s->data.crosses, s->data.alleles, s->data.lower,
                                            s->data.upper, s->data.mean);
    ExactWorkspace workspace;
    const ExactSolution optimum = solve_exact(*problem, s->observed_phenotypes.data(), workspace);
    double fit[QUEN_MAX_PARAMETERS];
    for (int p = 0; p < s->data.parameters; ++p) fit[p] = optimum.parameters[p] + 0.5;
    double clamped[QUEN_MAX_PARAMETERS];
    std::copy(fit, fit + s->data.parameters, clamped);
    return optimum_warning(*problem, optimum, fit,
                           fit_error(s->data, clamped, s->observed_phenotypes));
}

class WarningRows : public testing::TestWithParam<WarningRow> {};

TEST_P(WarningRows, SayExactlyThis) { EXPECT_EQ(GetParam().line(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Lines, WarningRows,
    testing::Values(
        WarningRow{"one_short_fit",
                   [] {
                       return permutation_optimum_warning(1, 1000, {{1, "0.003", "0.002"}}, 4, 13,
                                                          RunOf::quen);
                   },
                   "Warning: 1 of the 1000 permutation fits stopped more than 1e-06 of the total "
                   "sum of squares above its own least-squares optimum, and with its optimum in "
                   "its place this printed p-value would change: 2: 0.003 printed, 0.002 at the "
                   "optimum" + REPEAT_13},
        WarningRow{"two_short_fits",
                   [] {
                       return permutation_optimum_warning(
                           2, 1000, {{5, "0.100", "0.101"}, {-1, "0.000", "0.001"}}, 4, 13,
                           RunOf::quen);
                   },
                   "Warning: 2 of the 1000 permutation fits stopped more than 1e-06 of the total "
                   "sum of squares above their own least-squares optimum, and with their optima "
                   "in their place these printed p-values would change: 1-3: 0.100 printed, 0.101 "
                   "at the optima; R squared: 0.000 printed, 0.001 at the optima" + REPEAT_13},
        WarningRow{"quenx_simplex",
                   [] {
                       return permutation_optimum_warning(3, 50, {{0, "0.020", "0.040"}}, 2,
                                                          4294967295u, RunOf::quenx_simplex);
                   },
                   "Warning: 3 of the 50 permutation fits stopped more than 1e-06 of the total sum "
                   "of squares above their own least-squares optimum, and with their optima in "
                   "their place this printed p-value would change: 1: 0.020 printed, 0.040 at the "
                   "optima; quenx -s 4294967295 -p 50 analyses the same permutations exactly"},
        WarningRow{"short_fits_that_move_nothing",
                   [] { return permutation_optimum_warning(4, 1000, {}, 3, 13, RunOf::quen); },
                   ""},
        WarningRow{"no_short_fit",
                   [] { return permutation_optimum_warning(0, 1000, {}, 3, 13, RunOf::quen); },
                   ""},
        WarningRow{"rank_3_of_6", [] { return rank_warning_of(RANK_3, -5, 5); },
                   "Warning: the crosses determine the parameters only to rank 3 of 6; the data "
                   "cannot determine 3, 1-3, 2-3: their estimates and p-values reflect the random "
                   "start, not the data"},
        // A box of one point fixes every parameter, whatever the crosses.
        WarningRow{"one_point_box", [] { return rank_warning_of(RANK_3, 2, 2); }, ""},
        WarningRow{"r_squared_1", [] { return r_squared_warning(1.0, false); }, ""},
        // What rounding of the sums of squares can make of an exact fit.
        WarningRow{"r_squared_1_plus_1e-12",
                   [] { return r_squared_warning(1.0 + 1e-12, false); }, ""},
        WarningRow{"r_squared_1.0001", [] { return r_squared_warning(1.0001, false); },
                   "Warning: R squared is 1.0001, above 1: the fitted values vary more about the "
                   "mean than the phenotypes do, which a least-squares fit within wide enough "
                   "bounds never does, so it is not a share of explained variance; its p-value "
                   "says nothing"}),
    [](const testing::TestParamInfo<WarningRow>& info) {
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == '.' || ch == '-' || ch == '+') ch = '_';
        }
        return name;
    });

// On a problem of rank 3 of 6 the optimum is not unique, so no single
// estimate is compared with it.
TEST(OptimumWarning, RankDeficientNamesNoEstimate) {
    const std::string line = optimum_warning_of(RANK_3);
    EXPECT_EQ(line.rfind("Warning: the simplex stopped short of the least-squares fit: "
                         "residual sum of squares ", 0),
              0u)
        << line;
    EXPECT_FALSE(has(line, "estimate of")) << line;
    EXPECT_TRUE(has(line, "; raise the maximum evaluations")) << line;
    // The same move on a problem of full rank names the farthest estimate.
    EXPECT_TRUE(has(optimum_warning_of("2 3 -5 5 500\n1 1 1 1 2.0\n1 2 1 2 3.0\n2 2 2 2 1.5\n"),
                    "; the estimate of "));
}

// Rank 3 of 6: the optimum of 3, 1-3 and 2-3 is one of many, so none of
// their p-values is judged by it, however many fits stop short.
TEST(ShortFitsOfARun, LeaveOutWhatTheCrossesDoNotDetermine) {
    auto s = load("3 4 -5 5 40\n1 1 1 1 2.0\n1 2 1 2 3.0\n2 2 2 2 1.5\n1 1 2 2 2.5\n");
    const AnalysisResult result = quen_run(*s, 13);
    ASSERT_EQ(result.rank, 3);
    EXPECT_EQ(result.short_permutation_fits, 1000);
    // With them, 3, 1-3 and 2-3 would be listed too (0.023, 0.321 and 0.010
    // printed, 0.000 at those optima).
    std::string listed;
    for (const PValueChange& c : result.short_fit_changes) {
        listed += (c.parameter < 0 ? "R squared" : parameter_name(c.parameter, 3)) + " ";
    }
    EXPECT_EQ(listed, "1 2 1-2 R squared ");
}

}  // namespace

namespace {

// quen's lower-bound and constant lines name the parameters given, singular
// or plural.
TEST(LowerBoundPValues, NameTheParametersGiven) {
    EXPECT_EQ(lower_bound_p_warning({}, 2), "");
    EXPECT_EQ(constant_parameters_warning({}, 2), "");
    const std::string one = lower_bound_p_warning({0}, 2);
    EXPECT_EQ(one.rfind("Warning: 1 sits on the lower bound in the observed fit: its printed "
                        "p-value 0.000 says nothing about the effect", 0),
              0u)
        << one;
    const std::string two = lower_bound_p_warning({0, 2}, 2);
    EXPECT_EQ(two.rfind("Warning: 1, 1-2 sit on the lower bound in the observed fit: their ", 0),
              0u)
        << two;
    EXPECT_EQ(constant_parameters_warning({1, 2}, 2).rfind("Warning: 2, 1-2 have the same value", 0),
              0u);
}

}  // namespace
