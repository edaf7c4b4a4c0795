/*
 * Tests the analysis end to end. Permutations are checked against quen's one-by-one run, exact
 * estimates against the solver, closed forms and independent Eigen least squares, and standard
 * errors against their definition. p-values are recounted by definition, outputs must match byte
 * for byte across thread counts and across the raw test's passes, and progress callbacks, quen's
 * own results file, degenerate designs, sum-to-zero coding and scale invariance are covered too.
 * load and parse fill a fresh RunStorage and point last_loaded at its data. model_matrix and the
 * helpers built on it read last_loaded, so they must be called on the storage loaded or parsed
 * last.
 */
#include "analysis/analysis.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Eigen/Dense>
#include <cmath>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "data/cross_data.h"
#include "fit/model.h"
#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "output/outputs.h"
#include "random/random_source.h"
#include "quen_in_folder.h"
#include "test_support.h"

namespace {

// The data set that the last load or parse of a test read.
const DataSet* last_loaded = nullptr;

namespace fs = std::filesystem;

// quen's example data, used by most tests; a test below checks that it has 36 crosses and rank 10.
const fs::path EXAMPLE = fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt";
// The budget-limited data: quen prints its budget message on it, and the simplex run must count
// the same number of spent budgets.
const fs::path SMALL_BUDGET = fs::path(QUEN_TESTS_DIR) / "programs" / "quen" / "golden" / "small_budget.quendata.txt";
// 4 alleles, rank 4 of 10 (alleles 3 and 4 only in mixed crosses), estimates
// on both bounds.
const fs::path RANK_DEFICIENT = fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "rank_deficient.quendata.txt";
// Every phenotype 4: R squared is 0 / 0.
const fs::path CONSTANT = fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "constant.quendata.txt";

// Reads a file into fresh storage, expects it accepted, sizes the storage for it and points
// last_loaded at its data. A refused file fails the test but still returns the storage.
std::unique_ptr<RunStorage> load(const fs::path& path) {
    auto storage = make_storage();
    const DataOutcome data = read_cross_data(path.string(), storage->data);
    EXPECT_EQ(data.status, DataStatus::ok) << data.error;
    size_for_data(*storage);
    last_loaded = &storage->data;
    return storage;
}

// Does what load does, from text read as a file named quendata.txt, for data sets written inline.
std::unique_ptr<RunStorage> parse(const std::string& text) {
    auto storage = make_storage();
    std::istringstream in(text);
    const DataOutcome data = parse_cross_data(in, "quendata.txt", storage->data);
    EXPECT_EQ(data.status, DataStatus::ok) << data.error;
    size_for_data(*storage);
    last_loaded = &storage->data;
    return storage;
}

TEST(QuenxPermutations, SameAsTheOneByOneRunOfQuen) {
    // The one-by-one run: fit, shuffle, fit, shuffle, ... from one seed.
    auto storage = load(EXAMPLE);
    // The design terms that fit_model uses, indexed once from the loaded data.
    auto terms = std::make_unique<DesignTerms>();
    index_design(storage->data, *terms);
    const std::uint32_t seed = 99u;
    // One state passes through fit_model and shuffle_phenotypes in turn. permutation_for_fit must
    // reach the same phenotypes from the seed and the fit number alone.
    std::uint32_t random_state = seed;
    // A second storage, holding only the phenotypes that permutation_for_fit makes.
    auto reference = make_storage();
    for (int fit = 0; fit < 4; ++fit) {
        fit_model(storage->simplex, storage->vertex_errors, *terms, storage->phenotypes,
                  random_state);
        shuffle_phenotypes(storage->phenotypes, storage->observed_phenotypes, random_state);
        // storage->phenotypes is now what fit + 1 works on.
        permutation_for_fit(storage->data, seed, fit + 1, reference->phenotypes);
        // Compared bit for bit, so a difference even in the last place of one phenotype fails.
        for (int i = 0; i < last_loaded->crosses; ++i) {
            ASSERT_EQ(bits(reference->phenotypes[i]), bits(storage->phenotypes[i]))
                << "permutation " << fit + 1 << ", cross " << i;
        }
    }
}

TEST(QuenxPermutations, SameAsTheParallelFitLoopForLaterFits) {
    // run_fits leaves the permutation made after its last fit.
    auto storage = load(EXAMPLE);
    const std::uint32_t seed = 4242u;
    const int fits = 9;
    // Room for one estimate per parameter for each of the fits.
    std::vector<double> estimates(static_cast<std::size_t>(storage->data.parameters * fits));
    std::vector<double> r_squared(fits);
    FitRun run;
    // Two workers share the fits; the permutation left in run.phenotypes must be the same as from
    // the one-by-one run.
    run.random_state = seed;
    run.settings.workers = 2;
    run_fits(storage->data, run, fits,
             FitRecords{estimates.data(), static_cast<std::size_t>(fits), r_squared.data()}, {});
    auto reference = make_storage();
    // Fits are numbered 0 to fits - 1, and the shuffle after the last one makes permutation number
    // fits, which run_fits leaves behind.
    permutation_for_fit(storage->data, seed, fits, reference->phenotypes);
    for (int i = 0; i < storage->data.crosses; ++i) {
        ASSERT_EQ(bits(reference->phenotypes[i]), bits(run.phenotypes[i])) << i;
    }
}

// Two alleles, one cross for each parameter: 1/1 x 1/1 shows 2 p1,
// 2/2 x 2/2 shows 2 p2, 1/1 x 2/2 shows p1 + p2 + p12. Phenotypes 4, -2, 7
// about their mean 3: centred 1, -5, 4.
std::string closed_form_data(const char* upper) {
    // The header gives 2 alleles, 3 crosses, lower bound -10, the given upper bound and a budget
    // of 1000 evaluations.
    return std::string("2 3 -10 ") + upper + " 1000\n1 1 1 1 4\n2 2 2 2 -2\n1 1 2 2 7\n";
}

TEST(QuenxExact, KnownOptimaInsideAndOnTheBound) {
    const struct {
        const char* upper;
        double p1, p2, p12, rss;
        BoundState pair_bound;
        double r_squared;  // fitted values' sum of squares about the mean over 42
    } cases[] = {
        // Free: each cross fitted exactly.
        {"10", 0.5, -2.5, 6.0, 0.0, BoundState::free, 1.0},
        // The pair wants 6 but stops at 2; the alleles share the rest:
        // r = 8/3 left in the third cross, p1 = 7/6, p2 = -11/6, rss 32/3.
        // Fitted values 7/3, -11/3, 4/3.
        {"2", 7.0 / 6, -11.0 / 6, 2.0, 32.0 / 3, BoundState::upper, (49.0 + 121.0 + 16.0) / 9 / 42},
    };
    // Each case parses its own data, and the upper bound is the only difference between them.
    for (const auto& c : cases) {
        auto storage = parse(closed_form_data(c.upper));
        const AnalysisResult r = analyse(
            storage->data,
            AnalysisOptions{.method = Method::exact, .seed = 5u, .permutations = 20, .threads = 1});
        ASSERT_EQ(r.parameters, 3);
        EXPECT_NEAR(r.parameter[0].estimate, c.p1, 1e-12) << c.upper;
        EXPECT_NEAR(r.parameter[1].estimate, c.p2, 1e-12) << c.upper;
        EXPECT_NEAR(r.parameter[2].estimate, c.p12, 1e-12) << c.upper;
        EXPECT_NEAR(r.rss, c.rss, 1e-12) << c.upper;
        // The fit's rss must be the certified optimum's to the last bit, not just within
        // tolerance.
        EXPECT_EQ(bits(r.rss), bits(r.optimum_rss)) << c.upper;
        EXPECT_EQ(r.parameter[2].bound, c.pair_bound) << c.upper;
        EXPECT_TRUE(r.optimum_certified) << c.upper;
        EXPECT_EQ(r.uncertified_permutations, 0) << c.upper;
        // Three distinct crosses determine all three parameters, whichever bound applies.
        EXPECT_EQ(r.rank, 3);
        // Three crosses, rank 3: no degrees of freedom left for a standard error.
        for (const auto& p : r.parameter) EXPECT_TRUE(std::isnan(p.se)) << c.upper;
        EXPECT_NEAR(r.r_squared, c.r_squared, 1e-12) << c.upper;
        // The centred phenotypes 1, -5 and 4 have squares summing exactly to 1 + 25 + 16 = 42.
        EXPECT_EQ(r.tss, 42.0) << c.upper;
    }
}

TEST(QuenxExact, EstimatesMatchTheSolverOnTheExampleData) {
    auto storage = load(EXAMPLE);
    const auto problem = make_exact_problem(storage->design, storage->data.crosses,
                                            storage->data.alleles, storage->data.lower,
                                            storage->data.upper, storage->data.mean);
    ExactWorkspace workspace;
    // A cold solve of the observed phenotypes, the reference for the analysis's own estimates.
    const ExactSolution cold = solve_exact(*problem, storage->observed_phenotypes.data(), workspace);
    const AnalysisResult r = analyse(
        storage->data,
        AnalysisOptions{.method = Method::exact, .seed = 1u, .permutations = 30, .threads = 2});
    // Only a certified solution may serve as the reference.
    ASSERT_TRUE(cold.certified);
    for (int j = 0; j < last_loaded->parameters; ++j) {
        // Compared by bits: the analysis's observed estimates must equal this cold solve's
        // exactly.
        EXPECT_EQ(bits(r.parameter[static_cast<std::size_t>(j)].estimate),
                  bits(cold.parameters[static_cast<std::size_t>(j)])) << j;
    }
    const std::vector<double> se = standard_errors(*problem, cold);
    for (int j = 0; j < last_loaded->parameters; ++j) {
        EXPECT_EQ(bits(r.parameter[static_cast<std::size_t>(j)].se), bits(se[static_cast<std::size_t>(j)])) << j;
        // Every parameter of the example is free and determined, so each has a positive standard
        // error.
        EXPECT_GT(se[static_cast<std::size_t>(j)], 0.0) << j;
    }
    EXPECT_EQ(r.crosses, 36);
    EXPECT_EQ(r.rank, 10);
    // gtest evaluates the streamed message only on failure, so front() is read only when a warning
    // exists.
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front().line;
}

TEST(QuenxExact, PermutationSolvesMatchColdSolvesOfTheSamePermutation) {
    // Warm starts change the path, not the answer.
    auto storage = load(EXAMPLE);
    const auto problem = make_exact_problem(storage->design, storage->data.crosses,
                                            storage->data.alleles, storage->data.lower,
                                            storage->data.upper, storage->data.mean);
    const int k = 12;
    // Slot 0 of each parameter's row holds the observed fit and slots 1..k the permutations, hence
    // the stride of k + 1.
    const std::size_t stride = k + 1;
    std::vector<double> estimates(static_cast<std::size_t>(last_loaded->parameters) * stride);
    std::vector<double> r_squared(stride);
    // Seed 31 and two threads; the cold solves below rebuild each permutation from the same seed.
    run_exact_fits({*problem, storage->data, 31u, 2}, k, estimates.data(), r_squared.data());
    auto shuffled = make_storage();
    for (int f = 1; f <= k; ++f) {
        permutation_for_fit(storage->data, 31u, f, shuffled->phenotypes);
        // A fresh workspace for each solve, so nothing carries over from one solve to the next.
        ExactWorkspace workspace;
        const ExactSolution cold = solve_exact(*problem, shuffled->phenotypes.data(), workspace);
        for (int j = 0; j < last_loaded->parameters; ++j) {
            // Checked to 1e-9, not bit for bit, because a warm start may round differently.
            EXPECT_NEAR(estimates[static_cast<std::size_t>(j) * stride + f],
                        cold.parameters[static_cast<std::size_t>(j)], 1e-9)
                << "permutation " << f << ", parameter " << j;
        }
    }
}

TEST(QuenxExact, UndeterminedParametersHaveNoEstimateOrPValue) {
    // 1/1 x 1/1 fixes p1; 1/1 x 2/2 only p1 + p2 + p12: p2 and p12 are free
    // to trade against each other.
    auto storage = parse("2 3 -10 10 1000\n1 1 1 1 4\n1 1 2 2 7\n1 1 2 2 5\n");
    const AnalysisResult r = analyse(
        storage->data,
        AnalysisOptions{.method = Method::exact, .seed = 3u, .permutations = 50, .threads = 1});
    EXPECT_EQ(r.rank, 2);
    EXPECT_TRUE(r.parameter[0].estimable);
    EXPECT_FALSE(r.parameter[1].estimable);
    EXPECT_FALSE(r.parameter[2].estimable);
    const std::string tsv = tsv_report(r);
    // The undetermined allele 2 and pair 1-2 show NA in every value field and FALSE in both flags.
    EXPECT_NE(tsv.find("\n2\tallele\tNA\tNA\tNA\tFALSE\tNA\tNA\tNA\tNA\tFALSE\n"), std::string::npos) << tsv;
    EXPECT_NE(tsv.find("\n1-2\tpair\tNA\tNA\tNA\tFALSE\tNA\tNA\tNA\tNA\tFALSE\n"), std::string::npos) << tsv;
    const std::string text = text_report(r);
    // In quen's layout, NA fills both columns, right-aligned.
    EXPECT_NE(text.find("     2          NA          NA\n"), std::string::npos) << text;
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings[0].kind, WarningKind::rank);
    // The rank warning gives the rank and names the undetermined parameters.
    EXPECT_NE(r.warnings[0].line.find("rank 2 of 3"), std::string::npos) << r.warnings[0].line;
    EXPECT_NE(r.warnings[0].line.find("2, 1-2"), std::string::npos) << r.warnings[0].line;
}

TEST(QuenxOutputsOfAnalysis, BoundColumnNamesTheBoundEachEstimateRestsOn) {
    // The box -1..1 holds the optimum (0.5, -2.5, 6) back: estimates on both
    // bounds, by either method. The column is checked against the estimate
    // itself, so a lower bound called upper shows.
    for (const Method method : {Method::exact, Method::simplex}) {
        auto storage = parse("2 3 -1 1 1000\n1 1 1 1 4\n2 2 2 2 -2\n1 1 2 2 7\n");
        const AnalysisResult r =
            analyse(storage->data,
                    AnalysisOptions{.method = method, .seed = 3u, .permutations = 5, .threads = 1});
        std::istringstream tsv(tsv_report(r));
        // The JSON lists the parameters in the order of the TSV's rows, so row j is compared with
        // parameters[j].
        const auto json = nlohmann::json::parse(json_report(r, QuenxSettings{}));
        std::string line;
        // Skips the header line.
        std::getline(tsv, line);
        std::set<std::string> seen;
        for (int j = 0; std::getline(tsv, line); ++j) {
            std::istringstream fields(line);
            std::string name, kind, estimate, se, bound;
            std::getline(fields, name, '\t');
            std::getline(fields, kind, '\t');
            std::getline(fields, estimate, '\t');
            std::getline(fields, se, '\t');
            std::getline(fields, bound, '\t');
            // The bound is judged from the printed estimate: exactly -1 is the box's lower edge
            // and exactly 1 its upper edge.
            const double value = std::stod(estimate);
            const char* expected = value == -1.0 ? "lower" : value == 1.0 ? "upper" : "free";
            EXPECT_EQ(bound, expected) << method_name(method) << " " << line;
            EXPECT_EQ(json["parameters"][static_cast<std::size_t>(j)]["bound"], expected)
                << method_name(method) << " " << line;
            seen.insert(bound);
        }
        // The optimum lies outside the box on both sides, so each method must report each bound at
        // least once.
        EXPECT_TRUE(seen.count("lower") && seen.count("upper")) << method_name(method);
    }
}

TEST(QuenxOutputsOfAnalysis, NotANumberIsSpelledNaNOutsideQuensFile) {
    // Every phenotype equal: R squared is 0 / 0, which printf writes "-nan".
    for (const Method method : {Method::exact, Method::simplex}) {
        auto storage = load(CONSTANT);
        const AnalysisResult r = analyse(
            storage->data,
            AnalysisOptions{.method = method, .seed = 9u, .permutations = 20, .threads = 1});
        // With equal phenotypes the total sum of squares is 0, so R squared is 0/0.
        ASSERT_TRUE(std::isnan(r.r_squared));
        QuenxSettings settings;
        settings.method = method;
        const std::string text = text_report(r);
        const std::string said = summary(r, settings);
        EXPECT_NE(said.find("R squared NaN (p_two_sided NaN)"), std::string::npos) << said;
        // Neither the summary nor the JSON may contain the lower-case "nan" that printf writes.
        EXPECT_EQ(said.find("nan"), std::string::npos) << said;
        EXPECT_EQ(json_report(r, settings).find("nan"), std::string::npos);
        // The exact method's text file spells NaN itself, while the simplex's file must equal
        // quen's printf output byte for byte.
        if (method == Method::exact) {
            EXPECT_EQ(text.substr(0, 31), "               NaN       0.000\n") << text;
            EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        } else {
            char quens[64];
            // quen's first line: R squared in 18 columns to four places and its legacy p-value in
            // 12 to three, plus the newline, which makes 31 characters.
            std::snprintf(quens, sizeof quens, "%18.4f%12.3f\n", r.r_squared, r.r_squared_p_legacy);
            EXPECT_EQ(text.substr(0, 31), quens) << text;
        }
    }
}

TEST(QuenxOutputsOfAnalysis, AnExactFitShowsRSquaredOfOneNotMore) {
    // Three crosses, three parameters, no bound reached: fitted exactly, and
    // explained / total rounds to 1.0000000000000004 on these phenotypes.
    auto storage = parse("2 3 -100 100 1000\n1 1 1 1 -4.41\n2 2 2 2 -0.08\n1 1 2 2 -0.91\n");
    const AnalysisResult r = analyse(
        storage->data,
        AnalysisOptions{.method = Method::exact, .seed = 1u, .permutations = 5, .threads = 1});
    // The raw ratio must lie just above 1 on these phenotypes, or the test proves nothing.
    ASSERT_GT(r.r_squared, 1.0);
    ASSERT_TRUE(r.optimum_certified);
    // 1 - rss / tss, the proportion, by its definition.
    EXPECT_NEAR(1.0 - r.optimum_rss / r.tss, 1.0, 1e-15);
    // The reported value is exactly 1 here, though the raw ratio is above it.
    EXPECT_EQ(reported_r_squared(r), 1.0);
    QuenxSettings settings;
    const auto json = nlohmann::json::parse(json_report(r, settings));
    EXPECT_EQ(bits(json["fit"]["r_squared"].get<double>()), bits(1.0));
    const std::string said = summary(r, settings);
    EXPECT_NE(said.find("R squared 1.0000 "), std::string::npos) << said;
    // Four decimals in 18 columns, as in quen's first line.
    EXPECT_EQ(text_report(r).substr(0, 18), "            1.0000");
}

TEST(QuenxOutputsOfAnalysis, RSquaredPValuesInTheJsonCountThePermutationsThatFitAsWell) {
    // Each permutation rebuilt and solved cold, its R squared taken from the
    // fitted values; both p-values of the JSON recounted from them:
    // legacy = count / K, two-sided = (1 + count) / (K + 1), count being the
    // permutations with R squared at least the observed one.
    for (const auto& [k, rng] : {std::pair{17, Rng::legacy}, std::pair{1000, Rng::legacy},
                                 std::pair{17, Rng::philox}, std::pair{1000, Rng::philox}}) {
        // K of 17 and 1000 under both generators; the trace names the generator in any failure.
        SCOPED_TRACE(rng_name(rng));
        auto storage = load(EXAMPLE);
        const std::uint32_t seed = 23u;
        EffectChoices choices;
        choices.rng = rng;
        const AnalysisResult r = analyse(storage->data, AnalysisOptions{.method = Method::exact,
                                                                        .seed = seed,
                                                                        .permutations = k,
                                                                        .threads = 2,
                                                                        .choices = choices});
        QuenxSettings settings;
        settings.seed = seed;
        settings.permutations = k;
        const auto fit = nlohmann::json::parse(json_report(r, settings))["fit"];

        const DataSet& data = storage->data;
        const auto problem = make_exact_problem(data.design, data.crosses, data.alleles,
                                                data.lower, data.upper, data.mean);
        ExactWorkspace workspace;
        // The observed fit, solved cold so that its R squared is the one the permutations are
        // counted against.
        const ExactSolution observed = solve_exact(*problem, data.phenotypes.data(), workspace);
        const double observed_r_squared =
            r_squared(storage->data, observed.parameters.data(), storage->observed_phenotypes);
        auto shuffled = make_storage();
        int count = 0;
        for (int f = 1; f <= k; ++f) {
            // The same permutation that the run made for fit f under this generator.
            permutation_for_fit(data, seed, f, shuffled->phenotypes, rng);
            const ExactSolution cold = solve_exact(*problem, shuffled->phenotypes.data(), workspace);
            const double value = r_squared(storage->data, cold.parameters.data(), shuffled->phenotypes);
            // Well clear of a tie, so that rounding cannot move the count.
            ASSERT_GT(std::fabs(value - observed_r_squared), 1e-9) << f;
            // A tie counts, because the definition asks for at least the observed value.
            if (value >= observed_r_squared) ++count;
        }
        // For example, K 17 with a count of 3 gives a legacy value of 3/17 and a two-sided value
        // of 4/18.
        EXPECT_EQ(bits(fit["r_squared_p_legacy"].get<double>()), bits(count / double(k))) << k;
        EXPECT_EQ(bits(fit["r_squared_p_two_sided"].get<double>()), bits((1.0 + count) / (k + 1.0)))
            << k;
        EXPECT_EQ(bits(fit["r_squared"].get<double>()), bits(r.r_squared)) << k;
        EXPECT_NEAR(r.r_squared, observed_r_squared, 1e-12) << k;
    }
}

// All three files of one result joined together, so one comparison covers every byte.
std::string all_outputs(const AnalysisResult& r) {
    QuenxSettings settings;
    return text_report(r) + tsv_report(r) + json_report(r, settings);
}

TEST(QuenxThreads, SameBytesOnOneTwoThreeAndSevenThreads) {
    const struct {
        Method method;
        EffectChoices choices;
    } cases[] = {
        {Method::simplex, {}},
        {Method::exact, {}},
        {Method::exact, {Coding::sum_to_zero, 0, TestKind::effect, "", {}, Rng::philox}},
        {Method::exact, {Coding::legacy, 0, TestKind::raw, "", {}, Rng::philox}},
    };
    for (const auto& c : cases) {
        // 200 permutations for the exact method and 20 for the simplex.
        const int k = c.method == Method::exact ? 200 : 20;
        std::string first;
        // The one-thread run sets the reference, and every other thread count must reproduce it
        // byte for byte.
        for (const int threads : {1, 2, 3, 7}) {
            // Fresh storage for each run, so nothing one run leaves behind can reach the next.
            auto storage = load(EXAMPLE);
            const std::string out =
                all_outputs(analyse(storage->data, AnalysisOptions{.method = c.method,
                                                                   .seed = 8u,
                                                                   .permutations = k,
                                                                   .threads = threads,
                                                                   .choices = c.choices}));
            if (threads == 1) {
                first = out;
            } else {
                EXPECT_EQ(out, first) << method_name(c.method) << ", " << rng_name(c.choices.rng)
                                      << ", " << threads << " threads";
            }
        }
    }
}

// The raw test's whole run past its limit of kept estimates fits three
// times and keeps none: the same bytes in every output, the report's R
// squared and the fits heard once each, in every coding and on a
// rank-deficient design; progress still rises to K.
TEST(QuenxRawTest, ThreePassesWithoutKeptEstimatesGiveTheSameBytes) {
    struct Case {
        fs::path data;
        EffectChoices choices;
    };
    const Case cases[] = {
        {EXAMPLE, {Coding::legacy, 0, TestKind::raw}},
        {EXAMPLE, {Coding::sum_to_zero, 0, TestKind::raw}},
        {EXAMPLE, {Coding::reference, 2, TestKind::raw}},
        {RANK_DEFICIENT, {Coding::legacy, 0, TestKind::raw}},
        {RANK_DEFICIENT, {Coding::sum_to_zero, 0, TestKind::raw}},
    };
    // Counts the cases in which at least one parameter has a finite max-T p-value.
    int with_max_t = 0;
    for (const Case& c : cases) {
        auto storage = load(c.data);
        std::vector<double> heard[2];
        std::vector<int> first[2];
        AnalysisResult results[2];
        int last = 0;
        // Route 0 keeps estimates up to the usual limit. Route 1 has a limit of 0 bytes, which
        // puts the whole run past it.
        for (int route = 0; route < 2; ++route) {
            // Records where each block of fits starts and every estimate it carries, count times
            // parameters values per block.
            const CodedFitSink sink = [&](const CodedFits& block) {
                first[route].push_back(block.first);
                heard[route].insert(heard[route].end(), block.estimates,
                                    block.estimates + block.count * storage->data.parameters);
            };
            const PermutationProgress progress = [&](int done, int total) {
                // Each progress call must report more permutations done than the last, and a total
                // of 300.
                EXPECT_GT(done, last);
                EXPECT_EQ(total, 300);
                last = done;
            };
            // last is reset for each route, so both routes must rise from 0.
            last = 0;
            results[route] = analyse(
                storage->data,
                AnalysisOptions{.method = Method::exact,
                                .seed = 8u,
                                .permutations = 300,
                                .threads = 2,
                                .progress = progress,
                                .choices = c.choices,
                                .keep_permutation_r_squared = true,
                                .fits = sink,
                                .kept_estimates_bytes = route == 0 ? KEPT_ESTIMATES_BYTES : 0.0});
            // Even the route that fits three times ends its progress at 300.
            EXPECT_EQ(last, 300);
        }
        const std::string where = c.data.filename().string() + " " + coding_name(c.choices);
        // Outputs, per-permutation R squared, block starts and heard estimates must all agree
        // between the two routes.
        EXPECT_EQ(all_outputs(results[1]), all_outputs(results[0])) << where;
        EXPECT_EQ(results[1].permutation_r_squared, results[0].permutation_r_squared) << where;
        EXPECT_EQ(first[1], first[0]) << where;
        EXPECT_EQ(heard[1], heard[0]) << where;
        bool some_max_t = false;
        for (const ParameterResult& p : results[1].parameter) some_max_t = some_max_t || std::isfinite(p.p_max_t);
        // The bool adds 1 when some parameter had a finite max-T p-value.
        with_max_t += some_max_t;
    }
    // Every case has max-T p-values to compare (sum-to-zero on the
    // rank-deficient design over the alleles whose effects it determines).
    EXPECT_EQ(with_max_t, 5);
}

TEST(QuenxProgress, HearsEveryPermutationOnce) {
    for (const Method method : {Method::exact, Method::simplex}) {
        auto storage = load(EXAMPLE);
        int calls = 0, last = 0;
        bool rising = true;
        analyse(storage->data, AnalysisOptions{.method = method,
                                               .seed = 8u,
                                               .permutations = 40,
                                               .threads = 2,
                                               .progress = [&](int done, int total) {
                                                   ++calls;
                                                   // One failed call leaves rising false for the rest
                                                   // of the run.
                                                   rising = rising && done > last && total == 40;
                                                   last = done;
                                               }});
        EXPECT_TRUE(rising) << method_name(method);
        // The last call must report all 40 permutations done.
        EXPECT_EQ(last, 40) << method_name(method);
    }
}

// quen's results file, and how many times its console showed the budget message.
struct QuenRun {
    std::string results;
    int budget_messages;
};

// quen itself, started at second `seed` in a folder holding only the data.
QuenRun quen_run(const fs::path& data, std::uint32_t seed) {
    // Runs quen on the data with this seed; it must exit with status 0.
    const QuenOutputs outputs = run_quen_in_folder(data, seed, "quenx_against_quen");
    EXPECT_EQ(outputs.status, 0);
    QuenRun run{outputs.results, 0};
    const std::string message = "Maximum function calls exceeded.";
    // Each search restarts one character past the last match, so every occurrence is counted.
    for (std::size_t at = outputs.console.find(message); at != std::string::npos;
         at = outputs.console.find(message, at + 1)) {
        ++run.budget_messages;
    }
    return run;
}

TEST(QuenxSimplex, TextFileIsQuensResultsFileForTheSameSeed) {
    const struct {
        fs::path data;
        std::uint32_t seed;
    } cases[] = {{EXAMPLE, 20261211u}, {SMALL_BUDGET, 7u}, {RANK_DEFICIENT, 5u}, {CONSTANT, 9u}};
    // The budget-limited file makes quen print its message 102 times.
    for (const auto& c : cases) {
        // quen's results for this data and seed, made fresh by running quen.
        const QuenRun quen = quen_run(c.data, c.seed);
        ASSERT_FALSE(quen.results.empty());
        auto storage = load(c.data);
        const AnalysisResult r = analyse(
            storage->data,
            AnalysisOptions{
                .method = Method::simplex, .seed = c.seed, .permutations = 1000, .threads = 2});
        // The whole text file must equal quen's byte for byte.
        EXPECT_EQ(text_report(r), quen.results) << c.data;
        // quen's NaN is printf's, and so is the simplex's file.
        if (c.data == CONSTANT) {
            // Confirms that the comparison above covered a NaN.
            EXPECT_NE(quen.results.find("nan"), std::string::npos) << quen.results;
        }
        // The same minimisations ran out of budget, now counted in a warning.
        EXPECT_EQ(r.spent_budgets, quen.budget_messages) << c.data;
    }
}

}  // namespace

namespace {

TEST(QuenxSimplex, CountsPermutationFitsShortOfTheirOptimum) {
    // The example data converge; eight alleles with a budget of 50
    // evaluations cannot, in any fit.
    auto converging = load(EXAMPLE);
    const AnalysisResult fine = analyse(
        converging->data,
        AnalysisOptions{.method = Method::simplex, .seed = 11u, .permutations = 10, .threads = 2});
    // The converging data leave no permutation fit short of its optimum.
    EXPECT_EQ(fine.short_permutation_fits, 0);

    std::ostringstream text;
    // 8 alleles, 40 crosses, bounds -10 and 10, and a budget of 50 evaluations.
    text << "8 40 -10 10 50\n";
    for (int i = 0; i < 40; ++i) {
        // The parents cycle through the alleles at different strides, so the crosses vary. For
        // example, i 1 gives 2 4 7 1 with phenotype 0.5 + 1 = 1.5.
        text << 1 + i % 8 << ' ' << 1 + (i * 3) % 8 << ' ' << 1 + (i * 5 + 1) % 8 << ' '
             << 1 + (i / 5) % 8 << ' ' << (i % 7) * 0.5 + (i % 3) << '\n';
    }
    auto starved = parse(text.str());
    const AnalysisResult r = analyse(
        starved->data,
        AnalysisOptions{.method = Method::simplex, .seed = 11u, .permutations = 6, .threads = 2});
    // All six permutation fits run out of budget.
    EXPECT_EQ(r.short_permutation_fits, 6);
    bool warned = false;
    for (const Warning& w : r.warnings) {
        // The warning must be of the short-fits kind and give the count as 6 of the 6.
        warned = warned || (w.kind == WarningKind::short_fits &&
                            w.line.find("6 of the 6 permutation fits") != std::string::npos);
    }
    EXPECT_TRUE(warned);
}

}  // namespace

namespace {

// A from the design by the model's definition: the homozygote k/k is worth
// 2 p_k, the heterozygote a/b is worth p_a + p_b + p_ab, and each cross
// shows its offspring's genotypes in the design's proportions.
Eigen::MatrixXd model_matrix(const RunStorage& storage) {
    // The sizes come from last_loaded, so storage must be the data loaded or parsed last. Columns
    // 0..n-1 are the alleles, followed by the pairs in order (1,2), (1,3), ..., (2,3), ...
    const int n = last_loaded->alleles, m = last_loaded->parameters;
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(last_loaded->crosses, m);
    for (int i = 0; i < last_loaded->crosses; ++i) {
        // A homozygote k/k contributes twice its share to p_k.
        for (int k = 0; k < n; ++k) a(i, k) += 2.0 * storage.design[i][k];
        int c = n;
        for (int x = 0; x < n; ++x) {
            // A heterozygote's share counts once on its pair and once on each of its alleles. For
            // example, with two alleles, all offspring of 1/1 x 2/2 are 1/2, giving the row (1, 1,
            // 1).
            for (int y = x + 1; y < n; ++y, ++c) {
                a(i, c) += storage.design[i][c];
                a(i, x) += storage.design[i][c];
                a(i, y) += storage.design[i][c];
            }
        }
    }
    return a;
}

std::string with_upper_bound(const fs::path& path, const std::string& upper) {
    // Reads the first four header fields and rebuilds the text with only the fourth replaced.
    std::string text = read_file(path.string());
    std::istringstream in(text);
    std::string alleles, crosses, lower, old_upper;
    in >> alleles >> crosses >> lower >> old_upper;
    // Everything after the fourth field is kept as read, the rest of the header included. For
    // example, "2 3 -10 10 1000" with "0.5" becomes "2 3 -10 0.5 1000".
    return alleles + ' ' + crosses + ' ' + lower + ' ' + upper + text.substr(static_cast<std::size_t>(in.tellg()));
}

// The standard errors of an exact analysis against their definition,
// se_j = sqrt(rss / (N - rank) x [(A_F^T A_F)^+]_jj) over the free columns
// F, with rss recomputed from A and rank(A) from its singular values. Where
// A_F has full column rank the test inverts A_F^T A_F directly; otherwise
// it takes the pseudo-inverse from A_F's singular value decomposition.
// Returns how many parameters have a standard error.
int check_standard_errors(const RunStorage& storage, const AnalysisResult& r, const std::string& what) {
    const Eigen::MatrixXd a = model_matrix(storage);
    const int n = last_loaded->crosses, m = last_loaded->parameters;
    Eigen::VectorXd estimates(m), centred(n);
    std::vector<int> free;
    for (int j = 0; j < m; ++j) {
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        estimates(j) = p.estimate;  // kept for every parameter, shown for the estimable
        // Only free parameters enter A_F; a parameter on a bound is held there and gets no
        // standard error.
        if (p.bound == BoundState::free) free.push_back(j);
    }
    // The phenotypes less the data set's mean, the response that A is fitted to here.
    for (int i = 0; i < n; ++i) centred(i) = storage.observed_phenotypes[i] - last_loaded->mean;
    const Eigen::JacobiSVD<Eigen::MatrixXd> whole(a);
    const int rank = static_cast<int>(whole.rank());
    EXPECT_EQ(r.rank, rank) << what;
    // With no more crosses than the rank, no degrees of freedom remain, and the function returns 0
    // without checking any parameter.
    if (n <= rank) return 0;

    const double rss = (centred - a * estimates).squaredNorm();
    // rss over N - rank; for example, the example's 36 crosses at rank 10 leave 26 degrees of
    // freedom.
    const double variance = rss / (n - rank);
    // A's columns restricted to the free parameters, in the order given by free.
    const Eigen::MatrixXd a_free = a(Eigen::all, free);
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a_free, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto f = static_cast<Eigen::Index>(free.size());
    Eigen::MatrixXd gram_inverse;
    Eigen::MatrixXd projector;  // onto A_F's row space
    // At full column rank the Gram matrix is invertible and every free parameter is determined, so
    // the projector is the identity.
    if (svd.rank() == f) {
        gram_inverse = (a_free.transpose() * a_free).inverse();
        projector = Eigen::MatrixXd::Identity(f, f);
    } else {
        const Eigen::Index rf = svd.rank();
        const Eigen::MatrixXd v = svd.matrixV().leftCols(rf);
        const Eigen::VectorXd s = svd.singularValues().head(rf);
        // V S^-2 V^T over the nonzero singular values is the pseudo-inverse of A_F^T A_F.
        gram_inverse = v * s.array().square().inverse().matrix().asDiagonal() * v.transpose();
        // A diagonal entry below 1 means that parameter's unit vector lies partly outside the row
        // space, so the crosses do not determine it.
        projector = v * v.transpose();
    }
    int with_se = 0;
    // t indexes the free columns, and free[t] gives back the parameter's number.
    for (Eigen::Index t = 0; t < f; ++t) {
        const int j = free[static_cast<std::size_t>(t)];
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        // A parameter that is not estimable, or is undetermined within A_F, must have a NaN
        // standard error and is not counted.
        if (!p.estimable || projector(t, t) < 1 - 1e-8) {
            EXPECT_TRUE(std::isnan(p.se)) << what << ", parameter " << j;
            continue;
        }
        const double expected = std::sqrt(variance * gram_inverse(t, t));
        // Tolerance relative to the expected value: 1e-9 of it.
        EXPECT_NEAR(p.se, expected, 1e-9 * expected) << what << ", parameter " << j;
        ++with_se;
    }
    for (int j = 0; j < m; ++j) {
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        // A NaN standard error must come with a reason, and a finite one without.
        EXPECT_EQ(std::isnan(p.se), !p.se_reason.empty()) << what << ", parameter " << j;
        if (p.bound != BoundState::free) {
            EXPECT_TRUE(std::isnan(p.se)) << what << ", parameter " << j;
        }
    }
    return with_se;
}

TEST(QuenxStandardErrors, MatchTheirDefinition) {
    const struct {
        const char* what;
        std::string data;
        int rank, on_bound, with_se;
    } cases[] = {
        {"example data, full box", read_file(EXAMPLE.string()), 10, 0, 10},
        {"example data, upper 0.5", with_upper_bound(EXAMPLE, "0.5"), 10, 5, 5},
        // 1/1 x 1/1 and 2/2 x 2/2 fix p1 and p2, 1/1 x 2/2 then p12;
        // 1/1 x 3/3 shows only p3 + p13 beside p1, and alleles 3 and 4
        // nothing else: p3, p13 and every pair of 4 are undetermined.
        {"4 alleles, 6 crosses, rank 4",
         "4 6 -10 10 1000\n1 1 1 1 4.5\n2 2 2 2 -2\n1 1 2 2 7\n1 1 3 3 1\n1 1 1 1 5.5\n"
         "1 1 2 2 6\n",
         4, 0, 3},
        // Three kinds of cross, each twice.
        {"4 alleles, 6 crosses, rank 3",
         "4 6 -10 10 1000\n1 1 1 1 4.5\n2 2 2 2 -2\n1 1 2 2 7\n1 1 1 1 5.5\n2 2 2 2 -1\n"
         "1 1 2 2 6\n",
         3, 0, 3},
    };
    // Parsed from text, so the with_upper_bound cases take the same path as the inline ones.
    for (const auto& c : cases) {
        auto storage = parse(c.data);
        const AnalysisResult r = analyse(
            storage->data,
            AnalysisOptions{.method = Method::exact, .seed = 1u, .permutations = 5, .threads = 1});
        EXPECT_EQ(r.rank, c.rank) << c.what;
        int on_bound = 0;
        for (const auto& p : r.parameter) on_bound += p.bound != BoundState::free;
        EXPECT_EQ(on_bound, c.on_bound) << c.what;
        // with_se counts the parameters that matched the definition.
        EXPECT_EQ(check_standard_errors(*storage, r, c.what), c.with_se) << c.what;
    }
}

TEST(QuenxStandardErrors, SayWhyOneIsMissing) {
    const struct {
        const char* what;
        std::string data;
        Method method;
        int parameter;
        const char* reason_has;
    } cases[] = {
        {"on a bound", with_upper_bound(EXAMPLE, "0.5"), Method::exact, -1, "on the upper bound"},
        {"not estimable", "2 3 -10 10 1000\n1 1 1 1 4\n1 1 2 2 7\n1 1 2 2 5\n", Method::exact, 1,
         "not estimable"},
        {"N = rank", closed_form_data("10"), Method::exact, 0, "3 crosses, rank 3"},
        {"one-point box", "2 4 2 2 1000\n1 1 1 1 4\n2 2 2 2 -2\n1 1 2 2 7\n1 1 2 2 6\n",
         Method::exact, 2, "the bounds are equal"},
        {"simplex", read_file(EXAMPLE.string()), Method::simplex, 0, "simplex"},
    };
    for (const auto& c : cases) {
        auto storage = parse(c.data);
        const AnalysisResult r = analyse(
            storage->data,
            AnalysisOptions{.method = c.method, .seed = 1u, .permutations = 3, .threads = 1});
        // A parameter of -1 means the first parameter the result places on the upper bound. The
        // loop stops once j is set.
        int j = c.parameter;
        for (int t = 0; j < 0 && t < r.parameters; ++t) {
            if (r.parameter[static_cast<std::size_t>(t)].bound == BoundState::upper) j = t;
        }
        // Fails if no parameter landed on the upper bound.
        ASSERT_GE(j, 0) << c.what;
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        EXPECT_TRUE(std::isnan(p.se)) << c.what;
        EXPECT_NE(p.se_reason.find(c.reason_has), std::string::npos) << c.what << ": " << p.se_reason;
        const nlohmann::json json = nlohmann::json::parse(json_report(r, QuenxSettings{}));
        // The JSON carries the same reason text.
        EXPECT_EQ(json["parameters"][j]["se_reason"], p.se_reason) << c.what;
    }
}

}  // namespace

namespace {

// p_two_sided by its definition, (1 + #{f >= 1 : |e_f| >= |e_0|}) / (K + 1),
// over values[0..K].
double two_sided_by_definition(const std::vector<double>& values, int k) {
    // values[0] is the observed value. For example, K 4 with two permutations at least as large in
    // absolute value gives (1 + 2) / 5 = 0.6.
    int count = 0;
    for (int f = 1; f <= k; ++f) count += std::fabs(values[static_cast<std::size_t>(f)]) >= std::fabs(values[0]);
    return (1.0 + count) / (k + 1.0);
}

// The smallest K values, the chunk edges 16 and 17, and 1000.
const int COUNTS[] = {1, 2, 16, 17, 1000};

TEST(QuenxPValues, ExactTwoSidedRecountedFromIndependentSolves) {
    // Every permutation rebuilt and solved cold by Eigen's own least squares
    // (the example data's optima lie inside the box, so they are the
    // bounded ones); each permutation estimate of the run must equal it, and
    // the p-values must recount from it. Chunks of 16 make K = 16 and 17
    // the edges.
    auto storage = load(EXAMPLE);
    const int m = last_loaded->parameters, n = last_loaded->crosses;
    const std::uint32_t seed = 77u;
    // One QR of the fixed model matrix serves every permutation, since only the right-hand side
    // changes.
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(model_matrix(*storage));
    // Solved once for 1000 permutations; each K below reads the first K + 1 values.
    const int most = 1000;
    std::vector<std::vector<double>> independent(static_cast<std::size_t>(m),
                                                 std::vector<double>(most + 1));
    auto permuted = make_storage();
    for (int f = 0; f <= most; ++f) {
        const double* phenotypes = storage->observed_phenotypes.data();
        // Fit 0 is the observed data; fits 1 and up are the permutations.
        if (f > 0) {
            permutation_for_fit(*last_loaded, seed, f, permuted->phenotypes);
            phenotypes = permuted->phenotypes.data();
        }
        Eigen::VectorXd centred(n);
        for (int i = 0; i < n; ++i) centred(i) = phenotypes[i] - last_loaded->mean;
        const Eigen::VectorXd p = qr.solve(centred);
        // Checks the premise that no unbounded coefficient reaches the upper bound in size.
        ASSERT_LT(p.cwiseAbs().maxCoeff(), last_loaded->upper) << "permutation " << f;
        for (int j = 0; j < m; ++j) independent[static_cast<std::size_t>(j)][static_cast<std::size_t>(f)] = p(j);
    }
    const auto problem = make_exact_problem(storage->design, n, last_loaded->alleles, last_loaded->lower,
                                            last_loaded->upper, last_loaded->mean);
    for (const int k : COUNTS) {
        for (const int threads : {1, 2, 3}) {
            const std::string what = "K " + std::to_string(k) + ", " + std::to_string(threads) + " threads";
            const std::size_t stride = static_cast<std::size_t>(k) + 1;
            // Filled with NaN, so any slot run_exact_fits leaves unwritten fails the comparison.
            std::vector<double> estimates(static_cast<std::size_t>(m) * stride, NAN);
            std::vector<double> r_squared(stride);
            run_exact_fits({*problem, storage->data, seed, threads}, k, estimates.data(),
                           r_squared.data());
            for (int j = 0; j < m; ++j) {
                for (int f = 0; f <= k; ++f) {
                    ASSERT_NEAR(estimates[static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(f)],
                                independent[static_cast<std::size_t>(j)][static_cast<std::size_t>(f)], 1e-9)
                        << what << ", permutation " << f << ", parameter " << j;
                }
            }
            const AnalysisResult r = analyse(
                storage->data,
                AnalysisOptions{
                    .method = Method::exact, .seed = seed, .permutations = k, .threads = threads});
            // Exact equality, because each p-value is a count divided by K + 1, and equal counts
            // give equal doubles.
            for (int j = 0; j < m; ++j) {
                EXPECT_EQ(r.parameter[static_cast<std::size_t>(j)].p_two_sided,
                          two_sided_by_definition(independent[static_cast<std::size_t>(j)], k))
                    << what << ", parameter " << j;
            }
        }
    }
}

TEST(QuenxPValues, SimplexTwoSidedRecountedFromTheOneByOneRun) {
    // quen's run one fit at a time (fit, shuffle, fit, ...) gives each fit's
    // estimates; the analysis's p-values must recount from them on any
    // number of threads.
    auto storage = load(EXAMPLE);
    const int m = last_loaded->parameters;
    const std::uint32_t seed = 78u;
    const int most = 1000;
    auto terms = std::make_unique<DesignTerms>();
    index_design(storage->data, *terms);
    auto run = make_storage();
    size_for_data(*run);
    // The one-by-one run starts from the observed phenotypes and from a copy of the loaded simplex
    // and its vertex errors.
    run->phenotypes = storage->observed_phenotypes;
    run->simplex = storage->simplex;
    run->vertex_errors = storage->vertex_errors;
    std::uint32_t random_state = seed;
    std::vector<std::vector<double>> one_by_one(static_cast<std::size_t>(m), std::vector<double>(most + 1));
    for (int f = 0; f <= most; ++f) {
        // Fit, record row 0 of the simplex, then shuffle, with one state carried through every
        // draw in that order.
        fit_model(run->simplex, run->vertex_errors, *terms, run->phenotypes, random_state);
        for (int j = 0; j < m; ++j) one_by_one[static_cast<std::size_t>(j)][static_cast<std::size_t>(f)] = run->simplex[0][j];
        shuffle_phenotypes(run->phenotypes, storage->observed_phenotypes, random_state);
    }
    // The same 1001 one-by-one fits are the reference for every K and every thread count.
    for (const int k : COUNTS) {
        for (const int threads : {1, 2, 3}) {
            const AnalysisResult r =
                analyse(storage->data, AnalysisOptions{.method = Method::simplex,
                                                       .seed = seed,
                                                       .permutations = k,
                                                       .threads = threads});
            for (int j = 0; j < m; ++j) {
                EXPECT_EQ(r.parameter[static_cast<std::size_t>(j)].p_two_sided,
                          two_sided_by_definition(one_by_one[static_cast<std::size_t>(j)], k))
                    << "K " << k << ", " << threads << " threads, parameter " << j;
            }
        }
    }
}

// The codings and tests a degenerate design must survive.
const EffectChoices DEGENERATE_CHOICES[] = {
    {Coding::sum_to_zero, 0, TestKind::effect}, {Coding::sum_to_zero, 0, TestKind::raw},
    {Coding::reference, 1, TestKind::effect},   {Coding::reference, 1, TestKind::raw},
    {Coding::legacy, 0, TestKind::effect},      {Coding::legacy, 0, TestKind::raw},
};

TEST(QuenxDegenerate, EveryShapeGivesAResultInEveryCoding) {
    const struct {
        const char* what;
        const char* data;
    } cases[] = {
        {"one allele, two crosses", "1 2 -10 10 100\n1 1 1 1 1\n1 1 1 1 2\n"},
        {"one allele, one cross", "1 1 -10 10 100\n1 1 1 1 5\n"},
        {"one allele, a bound at 0", "1 2 0 10 100\n1 1 1 1 1\n1 1 1 1 2\n"},
        {"the second allele absent", "2 2 -10 10 100\n1 1 1 1 1\n1 1 1 1 2\n"},
        {"every allele but the middle one absent", "3 3 -10 10 100\n2 2 2 2 1\n2 2 2 2 3\n2 2 2 2 4\n"},
        {"one cross, no pair estimable", "2 1 -10 10 100\n1 1 2 2 5\n"},
        {"heterozygotes only", "2 2 -10 10 100\n1 1 2 2 5\n1 1 2 2 6\n"},
        {"two crosses of three alleles", "3 2 -10 10 100\n1 2 1 3 5\n2 3 1 2 6\n"},
    };
    for (const auto& c : cases) {
        auto storage = parse(c.data);
        const DataSet& data = storage->data;
        // Every case runs under all six coding and test combinations.
        for (const EffectChoices& choices : DEGENERATE_CHOICES) {
            const std::string where = std::string(c.what) + ", " + coding_name(choices) +
                                      (choices.test == TestKind::raw ? ", raw" : ", effect");
            const AnalysisResult r = analyse(data, AnalysisOptions{.method = Method::exact,
                                                                   .seed = 5u,
                                                                   .permutations = 20,
                                                                   .threads = 2,
                                                                   .choices = choices});
            // Even an underdetermined shape gives one entry per parameter.
            ASSERT_EQ(r.parameter.size(), static_cast<std::size_t>(data.parameters)) << where;
            for (const ParameterResult& p : r.parameter) {
                if (p.estimable) {
                    EXPECT_TRUE(std::isfinite(p.estimate)) << where;
                }
            }
            // Only the legacy coding has no intercept.
            EXPECT_EQ(r.has_intercept, choices.coding != Coding::legacy) << where;
            // The outputs are made from it as from any other result.
            EXPECT_FALSE(tsv_report(r).empty()) << where;
            EXPECT_FALSE(json_report(r, QuenxSettings{}, 0).empty()) << where;
        }
    }
}

TEST(QuenxDegenerate, OneAlleleLeavesTheInterceptAndNothingToTest) {
    // Phenotypes 1 and 2: the intercept is their mean, its standard error
    // sqrt(0.5 / 1) / sqrt(2) = 0.5, and the one allele effect is 0 by the coding.
    auto storage = parse("1 2 -10 10 100\n1 1 1 1 1\n1 1 1 1 2\n");
    for (const EffectChoices& choices : DEGENERATE_CHOICES) {
        // The legacy coding has no intercept, so it is skipped.
        if (choices.coding == Coding::legacy) continue;
        const AnalysisResult r = analyse(storage->data, AnalysisOptions{.method = Method::exact,
                                                                        .seed = 5u,
                                                                        .permutations = 20,
                                                                        .threads = 1,
                                                                        .choices = choices});
        const std::string where = coding_name(choices);
        ASSERT_TRUE(r.has_intercept) << where;
        EXPECT_TRUE(r.intercept.estimable) << where;
        EXPECT_DOUBLE_EQ(r.intercept.estimate, 1.5) << where;
        EXPECT_NEAR(r.intercept.se, 0.5, 1e-12) << where;
        ASSERT_EQ(r.parameter.size(), 1u) << where;
        // The single allele's effect is fixed at 0 and has no p-value.
        EXPECT_TRUE(r.parameter[0].fixed) << where;
        EXPECT_EQ(r.parameter[0].estimate, 0.0) << where;
        EXPECT_TRUE(std::isnan(r.parameter[0].p_two_sided)) << where;
    }
}

TEST(QuenxDegenerate, AnInterceptTheCrossesLeaveOpenIsNotEstimable) {
    // Allele 3 only in 3/3 x 3/3, alleles 1 and 2 only as 1/2 heterozygotes,
    // whose free pair effect takes their level: nothing ties the mean of the
    // alleles (sum-to-zero) or allele 1 (reference=1) to the phenotypes; allele
    // 3's level is determined, so with reference=3 the intercept is.
    auto storage = parse("3 4 -10 10 100\n1 1 2 2 5\n1 1 2 2 6\n3 3 3 3 7\n3 3 3 3 9\n");
    const struct {
        EffectChoices choices;
        bool estimable;
    } cases[] = {
        {{Coding::sum_to_zero, 0, TestKind::effect}, false},
        {{Coding::sum_to_zero, 0, TestKind::raw}, false},
        {{Coding::reference, 1, TestKind::effect}, false},
        {{Coding::reference, 3, TestKind::effect}, true},
    };
    for (const auto& c : cases) {
        const AnalysisResult r = analyse(storage->data, AnalysisOptions{.method = Method::exact,
                                                                        .seed = 5u,
                                                                        .permutations = 20,
                                                                        .threads = 1,
                                                                        .choices = c.choices});
        const std::string where = coding_name(c.choices);
        EXPECT_EQ(r.intercept.estimable, c.estimable) << where;
        const std::string tsv = tsv_report(r);
        const std::string json = json_report(r, QuenxSettings{}, 0);
        if (c.estimable) {
            // mu + 2 p3: the mean of the 3/3 x 3/3 crosses.
            EXPECT_NEAR(r.intercept.estimate, 8.0, 1e-12) << where;
            continue;
        }
        // A non-estimable intercept shows NA in its TSV value fields, null in the JSON with a
        // reason, and a line in the summary.
        EXPECT_NE(tsv.find("intercept\tintercept\tNA\tNA\tNA\tFALSE\t"), std::string::npos)
            << where << "\n" << tsv;
        const nlohmann::json intercept = nlohmann::json::parse(json)["fit"]["intercept"];
        EXPECT_TRUE(intercept["estimate"].is_null()) << where;
        EXPECT_EQ(intercept["estimable"], false) << where;
        EXPECT_NE(intercept["reason"].get<std::string>().find("do not determine"),
                  std::string::npos) << where;
        EXPECT_NE(summary(r, QuenxSettings{}).find("Intercept not estimable"), std::string::npos)
            << where;
    }
}

// The sum-to-zero effects that the crosses determine, from the minimum-norm
// least-squares fit of [1, A] (any least-squares fit gives the same
// determined contrasts): allele k's effect less the mean of `summed`'s.
std::vector<double> summed_effects_by_least_squares(const RunStorage& storage,
                                                   const std::vector<int>& summed) {
    const Eigen::MatrixXd a = model_matrix(storage);
    const int rows = static_cast<int>(a.rows());
    // A column of ones comes before A's columns, so b(0) is the intercept and b(1 + k) is allele
    // k.
    Eigen::MatrixXd x(rows, a.cols() + 1);
    x.col(0).setOnes();
    x.rightCols(a.cols()) = a;
    Eigen::VectorXd y(rows);
    for (int i = 0; i < rows; ++i) y(i) = last_loaded->phenotypes[static_cast<std::size_t>(i)];
    // The minimum-norm solution from a complete orthogonal decomposition, which works although [1,
    // A] is rank-deficient.
    const Eigen::VectorXd b = x.completeOrthogonalDecomposition().solve(y);
    double mean = 0.0;
    for (const int k : summed) mean += b(1 + k);
    // The mean is taken over the summed alleles only, leaving out the open one.
    mean /= static_cast<double>(summed.size());
    std::vector<double> effects;
    for (const int k : summed) effects.push_back(b(1 + k) - mean);
    return effects;
}

TEST(QuenxSumToZero, AnAlleleTheCrossesLeaveOpenTakesNoOtherEffectWithIt) {
    const struct {
        const char* what;
        const char* data;
        std::vector<int> summed;  // the alleles whose effects are estimated
        int open;                 // the one left out
        const char* carried;
    } cases[] = {
        {"allele 3 in the header, in no cross",
         "3 6 -100 100 100\n1 1 1 1 4\n2 2 2 2 7\n1 1 2 2 5\n1 2 1 2 6.5\n1 1 1 1 4.5\n"
         "1 2 2 2 6\n",
         {0, 1}, 2, "3 (carried by no cross)"},
        {"allele 4 in one cross alone",
         "4 9 -100 100 100\n1 1 1 1 4\n2 2 2 2 7\n3 3 3 3 1\n1 1 2 2 5\n1 1 3 3 3\n2 2 3 3 2\n"
         "1 2 1 3 4.5\n1 4 2 3 9\n1 1 1 1 4.4\n",
         {0, 1, 2}, 3, "4 (carried by 1 cross)"},
    };
    for (const auto& c : cases) {
        auto storage = parse(c.data);
        // The expected effects are computed once for each data set and serve both tests.
        const std::vector<double> expected = summed_effects_by_least_squares(*storage, c.summed);
        for (const TestKind test : {TestKind::effect, TestKind::raw}) {
            const AnalysisResult r =
                analyse(storage->data, AnalysisOptions{.method = Method::exact,
                                                       .seed = 5u,
                                                       .permutations = 30,
                                                       .threads = 1,
                                                       .choices = {Coding::sum_to_zero, 0, test}});
            for (std::size_t t = 0; t < c.summed.size(); ++t) {
                const ParameterResult& p = r.parameter[static_cast<std::size_t>(c.summed[t])];
                ASSERT_TRUE(p.estimable) << c.what << ", allele " << c.summed[t] + 1;
                EXPECT_NEAR(p.estimate, expected[t], 1e-9 * (1.0 + std::fabs(expected[t])))
                    << c.what << ", allele " << c.summed[t] + 1;
                EXPECT_TRUE(std::isfinite(p.se)) << c.what;
                // p-values are checked under the effect test only.
                if (test == TestKind::effect) {
                    EXPECT_TRUE(std::isfinite(p.p_two_sided)) << c.what;
                }
            }
            const ParameterResult& open = r.parameter[static_cast<std::size_t>(c.open)];
            EXPECT_FALSE(open.estimable) << c.what;
            EXPECT_NE(open.se_reason.find("sum to zero"), std::string::npos) << open.se_reason;
            std::string warnings;
            for (const auto& w : warning_lines(r.warnings)) warnings += w + "\n";
            // The warning names the open allele and how many crosses carry it.
            EXPECT_NE(warnings.find("the crosses do not tie " + std::string(c.carried)),
                      std::string::npos)
                << c.what << "\n" << warnings;
            // The intercept, the summed alleles' level, is determined too.
            EXPECT_TRUE(r.intercept.estimable) << c.what;
        }
    }
}

TEST(QuenxExact, ALongListOfUndeterminedParametersIsCutAndCounted) {
    // 24 alleles in the header, the crosses carry 1 and 2: 297 of the 300
    // parameters are undetermined (22 alleles and every pair but 1-2).
    std::string data = "24 5 -100 100 100\n1 1 1 1 4\n2 2 2 2 7\n1 1 2 2 5\n1 2 1 2 6.5\n"
                       "1 1 1 1 4.5\n";
    auto storage = parse(data);
    for (const Coding coding : {Coding::legacy, Coding::sum_to_zero}) {
        const AnalysisResult r =
            analyse(storage->data, AnalysisOptions{.method = Method::exact,
                                                   .seed = 5u,
                                                   .permutations = 10,
                                                   .threads = 1,
                                                   .choices = {coding, 0, TestKind::raw}});
        const std::string where = coding_name(coding, 0);
        std::string rank;
        for (const auto& w : warning_lines(r.warnings)) {
            // Every warning must stay under 1200 characters, however long the list of undetermined
            // parameters.
            EXPECT_LT(w.size(), 1200u) << where << ": " << w;
            if (w.find("only to rank") != std::string::npos) rank = w;
        }
        int open = 0;
        for (const auto& p : r.parameter) open += p.estimable ? 0 : 1;
        EXPECT_NE(rank.find("cannot determine " + std::to_string(open) + " parameters: "),
                  std::string::npos)
            << where << ": " << rank;
        // The warning names 24 parameters and counts the rest. For example, 297 open parameters
        // give "and 273 more".
        EXPECT_NE(rank.find(" and " + std::to_string(open - 24) + " more"), std::string::npos)
            << where << ": " << rank;
    }
}

TEST(QuenxExact, OnePointBoxMakesEveryParameterEstimable) {
    // The crosses leave 2 and 1-2 undetermined, but bounds 2 2 fix them.
    auto storage = parse("2 3 2 2 1000\n1 1 1 1 4\n1 1 2 2 7\n1 1 2 2 5\n");
    const AnalysisResult r = analyse(
        storage->data,
        AnalysisOptions{.method = Method::exact, .seed = 3u, .permutations = 10, .threads = 1});
    EXPECT_EQ(r.rank, 2);
    for (const auto& p : r.parameter) {
        EXPECT_TRUE(p.estimable);
        // Both bounds are 2, so every estimate is 2, whatever the crosses leave open.
        EXPECT_EQ(p.estimate, 2.0);
    }
}

}  // namespace

namespace {

// The example data with every phenotype, the mean and the box times factor
// (the mean summed again in file order, as a reader sums it).
DataSet scaled_example(const DataSet& data, double factor) {
    DataSet out = data;
    double sum = 0.0;
    // The mean is summed again from the scaled values in file order, so it rounds as a reader's
    // sum would, not as the old mean times the factor.
    for (double& y : out.phenotypes) {
        y *= factor;
        sum += y;
    }
    out.mean = sum / out.crosses;
    out.lower = data.lower * factor;
    out.upper = data.upper * factor;
    return out;
}

bool same_or_close(double a, double b, double tolerance) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    // Tolerance relative to b. NaN matches only NaN, and a tolerance of 0 asks for equality.
    return std::abs(a - b) <= tolerance * std::abs(b);
}

}  // namespace

// Estimates scale with the phenotypes; t, p-values and R squared do not,
// over the whole range of doubles. The p-values, being counts, exactly; t,
// R squared and estimates over the factor within 1e-12 for a power of two
// (exact phenotypes, but the run is made at another power of two than the
// unscaled one) and 1e-9 for a power of ten (rounded phenotypes).
TEST(QuenxScale, EstimatesScaleWithThePhenotypesAndTestsDoNot) {
    auto storage = load(EXAMPLE);
    const DataSet& data = storage->data;
    // Factors near both ends of the double range, and three powers of two far from 1.
    const struct {
        double factor;
        bool power_of_two;
    } factors[] = {{1e-300, false}, {1e-150, false}, {1e150, false}, {1e160, false},
                   {1e300, false},  {0x1p500, true}, {0x1p-600, true}, {0x1p900, true}};
    const EffectChoices choices[] = {{Coding::legacy, 0, TestKind::raw},
                                     {Coding::sum_to_zero, 0, TestKind::effect},
                                     {Coding::reference, 1, TestKind::raw}};
    for (const EffectChoices& c : choices) {
        // The unscaled run that every scaled run is compared with, under the same seed and thread
        // count.
        const AnalysisResult base = analyse(data, AnalysisOptions{.method = Method::exact,
                                                                  .seed = 5u,
                                                                  .permutations = 60,
                                                                  .threads = 2,
                                                                  .choices = c});
        ASSERT_TRUE(base.optimum_certified);
        for (const auto& f : factors) {
            SCOPED_TRACE("factor " + std::to_string(f.factor) + ", coding " +
                         std::to_string(static_cast<int>(c.coding)));
            const DataSet scaled = scaled_example(data, f.factor);
            const AnalysisResult r = analyse(scaled, AnalysisOptions{.method = Method::exact,
                                                                     .seed = 5u,
                                                                     .permutations = 60,
                                                                     .threads = 2,
                                                                     .choices = c});
            const double tolerance = f.power_of_two ? 1e-12 : 1e-9;
            EXPECT_TRUE(r.optimum_certified);
            EXPECT_EQ(r.uncertified_permutations, 0);
            EXPECT_PRED3(same_or_close, r.r_squared, base.r_squared, tolerance);
            // Exact equality, because permutation counts do not change with scale.
            EXPECT_EQ(r.r_squared_p_two_sided, base.r_squared_p_two_sided);
            // Sums of squares beyond the doubles' range are said to be so.
            std::vector<std::string> warnings;
            // Warnings about sums of squares beyond the double range are set aside; every other
            // warning must match the unscaled run's.
            for (const Warning& warning : r.warnings) {
                const std::string& w = warning.line;
                if (w.find("lie above the largest double") != std::string::npos ||
                    w.find("lie below the smallest double") != std::string::npos) {
                    EXPECT_EQ(warning.kind, WarningKind::scaled_sums) << w;
                    // Such a warning may only come with a total sum of squares that is infinite or
                    // 0.
                    EXPECT_TRUE(std::isinf(r.tss) || r.tss == 0.0) << w;
                    continue;
                }
                warnings.push_back(w);
            }
            EXPECT_EQ(warnings, warning_lines(base.warnings));
            for (std::size_t j = 0; j < r.parameter.size(); ++j) {
                const ParameterResult& p = r.parameter[j];
                const ParameterResult& b = base.parameter[j];
                SCOPED_TRACE(j);
                // Estimates and standard errors scale by the factor, while t stays the same.
                EXPECT_PRED3(same_or_close, p.estimate, b.estimate * f.factor, tolerance);
                EXPECT_PRED3(same_or_close, p.se, b.se * f.factor, tolerance);
                EXPECT_PRED3(same_or_close, p.t, b.t, tolerance);
                EXPECT_EQ(p.bound, b.bound);
                // A tolerance of 0 makes the p-values agree exactly, NaN only with NaN.
                EXPECT_PRED3(same_or_close, p.p_legacy, b.p_legacy, 0.0);
                EXPECT_PRED3(same_or_close, p.p_two_sided, b.p_two_sided, 0.0);
                EXPECT_PRED3(same_or_close, p.p_max_t, b.p_max_t, 0.0);
            }
        }
    }
}
