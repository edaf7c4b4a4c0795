// quenx's per-effect tests as a user runs them: the p-values in PREFIX.json
// recomputed by a brute-force Freedman-Lane (a fresh least-squares fit of
// the reduced and the full model for every permutation, with Eigen), on
// quenx's own permutations; the codings' fits against ordinary least
// squares; the raw legacy run against a run made before the codings existed.
#include <algorithm>
#include <random>
#include <array>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "exact/bounded_least_squares.h"
#include "analysis/analysis.h"
#include "analysis/effect_analysis.h"
#include "quen_in_folder.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Eigen::MatrixXd;
using Eigen::VectorXd;

const fs::path EXAMPLE = fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs quenx on the example data in a fresh folder; the JSON and TSV it wrote.
struct Ran {
    int status = -1;
    std::string json, tsv, text, err;
};
Ran run_quenx(const std::string& args, const std::string& name,
              const std::string& data = "") {
    const fs::path dir = fs::path(testing::TempDir()) / ("quenx_effects_" + name + "_" +
                                                         std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (data.empty()) {
        fs::copy_file(EXAMPLE, dir / "quendata.txt");
    } else {
        std::ofstream(dir / "quendata.txt", std::ios::binary) << data;
    }
    const std::string command = "cd '" + dir.string() + "' && '" + QUENX_PATH + "' -q -t 2 " +
                                args + " quendata.txt > out.txt 2> err.txt";
    Ran run;
    run.status = std::system(command.c_str());
    run.json = read_file(dir / "quenx.json");
    run.tsv = read_file(dir / "quenx.tsv");
    run.text = read_file(dir / "quenx.txt");
    run.err = read_file(dir / "err.txt");
    fs::remove_all(dir);
    return run;
}

// The example data's design and phenotypes, read as quenx reads them.
struct Example {
    std::unique_ptr<RunStorage> storage = make_storage();
    MatrixXd a;
    VectorXd y;
    int alleles = 0;
};
Example load_example() {
    Example e;
    const DataOutcome data = read_cross_data(EXAMPLE.string(), e.storage->data);
    size_for_data(*e.storage);
    const DataSet& d = e.storage->data;
    const int cross_count = d.crosses, allele_count = d.alleles;
    const double lower_bound = d.lower, upper_bound = d.upper, phenotype_mean = d.mean;
    EXPECT_EQ(data.status, DataStatus::ok) << data.error;
    const auto problem = make_exact_problem(e.storage->design, cross_count, allele_count,
                                            lower_bound, upper_bound, phenotype_mean);
    e.a = problem->a;
    e.alleles = allele_count;
    e.y.resize(cross_count);
    for (int i = 0; i < cross_count; ++i) e.y[i] = e.storage->observed_phenotypes[i];
    return e;
}

// A coding as a model matrix M (y = M b) and one contrast per effect:
// effect j = contrasts.col(j)' b. Legacy fits y - mean without intercept.
struct Model {
    MatrixXd m;
    MatrixXd contrasts;  // q x effects
    VectorXd intercept;  // contrast of the intercept, empty in legacy
    std::vector<int> effects;  // which of the m effects are tested (not the reference)
};
Model model_of(const MatrixXd& a, int n, Coding coding, int reference) {
    const int cols = static_cast<int>(a.cols());
    const int pairs = cols - n;
    Model model;
    if (coding == Coding::legacy) {
        model.m = a;
        model.contrasts = MatrixXd::Identity(cols, cols);
        for (int j = 0; j < cols; ++j) model.effects.push_back(j);
        return model;
    }
    const int q = 1 + (n - 1) + pairs;
    model.m = MatrixXd::Zero(a.rows(), q);
    model.m.col(0).setOnes();
    model.contrasts = MatrixXd::Zero(q, cols);
    model.intercept = VectorXd::Unit(q, 0);
    int c = 1;
    for (int k = 0; k < n; ++k) {
        if (coding == Coding::sum_to_zero && k == n - 1) {
            // The last allele: minus the sum of the others.
            for (int i = 1; i < n; ++i) model.contrasts(i, k) = -1.0;
            model.effects.push_back(k);
            continue;
        }
        if (coding == Coding::reference && k == reference) continue;  // 0 by the coding
        model.m.col(c) = coding == Coding::sum_to_zero ? VectorXd(a.col(k) - a.col(n - 1))
                                                      : VectorXd(a.col(k));
        model.contrasts(c, k) = 1.0;
        model.effects.push_back(k);
        ++c;
    }
    for (int p = 0; p < pairs; ++p) {
        model.m.col(c) = a.col(n + p);
        model.contrasts(c, n + p) = 1.0;
        model.effects.push_back(n + p);
        ++c;
    }
    return model;
}

struct Ols {
    VectorXd b;
    MatrixXd inverse;  // (M'M)^-1
    double sigma2 = 0.0;
};
Ols ols(const MatrixXd& m, const VectorXd& y) {
    Ols fit;
    const MatrixXd gram = m.transpose() * m;
    fit.inverse = gram.inverse();
    fit.b = fit.inverse * (m.transpose() * y);
    const VectorXd e = y - m * fit.b;
    fit.sigma2 = e.squaredNorm() / static_cast<double>(m.rows() - m.cols());
    return fit;
}
double t_of(const Ols& fit, const VectorXd& c) {
    return c.dot(fit.b) / std::sqrt(fit.sigma2 * c.dot(fit.inverse * c));
}

bool close(double a, double b, double tolerance) {
    return std::abs(a - b) <= tolerance * std::max(1.0, std::abs(b));
}

struct Brute {
    std::vector<double> estimate, se, t, p_two_sided, p_max_t;
};

// Freedman and Lane by the definition: for effect j, the reduced model is M
// restricted to contrast_j' b = 0 (M times a basis of that null space),
// fitted afresh; its residuals, permuted by quenx's permutation f + 1 of the
// seed, go back onto its fitted values; the full model is fitted afresh.
Brute brute_force(const Example& e, const Model& model, std::uint32_t seed, int permutations,
                  Rng rng) {
    const int N = static_cast<int>(e.y.size());
    const int effects = static_cast<int>(model.contrasts.cols());
    VectorXd y = e.y;
    if (model.intercept.size() == 0) y.array() -= y.mean();
    const Ols full = ols(model.m, y);
    Brute out;
    const double nan = std::nan("");
    out.estimate.assign(static_cast<std::size_t>(effects), nan);
    out.se = out.t = out.p_two_sided = out.p_max_t = out.estimate;
    // The permutations as orders of the rows.
    DataSet rows;  // the example's sizes, its phenotypes the row numbers
    rows.crosses = N;
    rows.alleles = e.alleles;
    rows.parameters = e.alleles + e.alleles * (e.alleles - 1) / 2;
    rows.phenotypes.resize(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) rows.phenotypes[i] = i;
    PhenotypeVector shuffled;
    std::vector<std::vector<int>> orders;
    for (int f = 0; f < permutations; ++f) {
        permutation_for_fit(rows, seed, f + 1, shuffled, rng);
        orders.emplace_back(shuffled.begin(), shuffled.begin() + N);
    }
    std::vector<double> largest(static_cast<std::size_t>(permutations), 0.0);
    std::vector<long> count(static_cast<std::size_t>(effects), 0);
    for (const int j : model.effects) {
        const VectorXd c = model.contrasts.col(j);
        out.estimate[static_cast<std::size_t>(j)] = c.dot(full.b);
        out.se[static_cast<std::size_t>(j)] = std::sqrt(full.sigma2 * c.dot(full.inverse * c));
        const double t = t_of(full, c);
        out.t[static_cast<std::size_t>(j)] = t;
        const MatrixXd basis = Eigen::FullPivLU<MatrixXd>(c.transpose()).kernel();
        const MatrixXd z = model.m * basis;
        const VectorXd fitted_z = z * z.colPivHouseholderQr().solve(y);
        const VectorXd residual_z = y - fitted_z;
        for (int f = 0; f < permutations; ++f) {
            VectorXd y_star(N);
            for (int i = 0; i < N; ++i) {
                y_star[i] = fitted_z[i] + residual_z[orders[static_cast<std::size_t>(f)][static_cast<std::size_t>(i)]];
            }
            const double t_star = std::abs(t_of(ols(model.m, y_star), c));
            if (t_star >= std::abs(t) * (1 - 1e-8)) ++count[static_cast<std::size_t>(j)];
            largest[static_cast<std::size_t>(f)] = std::max(largest[static_cast<std::size_t>(f)], t_star);
        }
    }
    for (const int j : model.effects) {
        const double t = std::abs(out.t[static_cast<std::size_t>(j)]);
        long max_count = 0;
        for (const double m : largest) max_count += m >= t * (1 - 1e-8) ? 1 : 0;
        out.p_two_sided[static_cast<std::size_t>(j)] =
            (1.0 + static_cast<double>(count[static_cast<std::size_t>(j)])) / (permutations + 1.0);
        out.p_max_t[static_cast<std::size_t>(j)] = (1.0 + static_cast<double>(max_count)) / (permutations + 1.0);
    }
    return out;
}

TEST(QuenxEffectTests, PValuesOfEveryCodingMatchABruteForceFreedmanLane) {
    constexpr std::uint32_t SEED = 11;
    constexpr int K = 39;
    const Example example = load_example();
    struct Case {
        const char* option;
        Coding coding;
        int reference;  // 0-based
    };
    const Case cases[] = {{"sum-to-zero", Coding::sum_to_zero, 0},
                          {"reference=3", Coding::reference, 2},
                          {"legacy", Coding::legacy, 0}};
    // Each stream's permutations, made here by permutation_for_fit, are the
    // ones the run tests with.
    for (const auto& [c, rng] : {std::pair{cases[0], Rng::philox}, std::pair{cases[0], Rng::legacy},
                                 std::pair{cases[1], Rng::philox}, std::pair{cases[2], Rng::philox},
                                 std::pair{cases[2], Rng::legacy}}) {
        SCOPED_TRACE(std::string(c.option) + ", rng " + rng_name(rng));
        const Ran run = run_quenx("-p " + std::to_string(K) + " -s " + std::to_string(SEED) +
                                      " --coding " + c.option + " --rng " + rng_name(rng),
                                  std::string(c.option) + "_" + rng_name(rng));
        ASSERT_EQ(run.status, 0) << run.err;
        const auto json = nlohmann::json::parse(run.json);
        EXPECT_EQ(json["coding"], c.option);
        EXPECT_EQ(json["test"], "effect");
        EXPECT_EQ(json["rng"], rng_name(rng));
        const Model model = model_of(example.a, example.alleles, c.coding, c.reference);
        const Brute brute = brute_force(example, model, SEED, K, rng);
        const auto& rows = json["parameters"];
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(example.a.cols()));
        int different = 0;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            SCOPED_TRACE(rows[j]["parameter"].dump());
            if (c.coding == Coding::reference && static_cast<int>(j) == c.reference) {
                EXPECT_EQ(rows[j]["estimate"], 0.0);
                EXPECT_EQ(rows[j]["fixed"], true);
                EXPECT_TRUE(rows[j]["p_two_sided"].is_null());
                continue;
            }
            EXPECT_PRED3(close, rows[j]["estimate"].get<double>(), brute.estimate[j], 1e-9);
            EXPECT_PRED3(close, rows[j]["se"].get<double>(), brute.se[j], 1e-9);
            EXPECT_PRED3(close, rows[j]["t"].get<double>(), brute.t[j], 1e-9);
            // Counts over K + 1: exactly the same doubles.
            EXPECT_EQ(rows[j]["p_two_sided"].get<double>(), brute.p_two_sided[j]);
            EXPECT_EQ(rows[j]["p_max_t"].get<double>(), brute.p_max_t[j]);
            different += rows[j]["p_two_sided"].get<double>() != rows[j]["p_max_t"].get<double>();
        }
        EXPECT_GT(different, 0);  // max-T is not the per-effect test
        if (c.coding != Coding::legacy) {
            // The intercept: ordinary least squares' estimate and standard error.
            const Ols full = ols(model.m, example.y);
            const auto& i = json["fit"]["intercept"];
            EXPECT_PRED3(close, i["estimate"].get<double>(), full.b[0], 1e-9);
            EXPECT_PRED3(close, i["se"].get<double>(), std::sqrt(full.sigma2 * full.inverse(0, 0)), 1e-9);
        } else {
            EXPECT_FALSE(json["fit"].contains("intercept"));
        }
    }
}

TEST(QuenxEffectTests, CodingsShareFittedValuesAndTheGlobalTest) {
    // R squared, its p-value and the residual sum of squares come from the
    // whole-phenotype shuffle of the same fits in every coding and test: a
    // fit inside the box of the coding's effects is the legacy fit
    // recoded, the same bits.
    const Ran legacy = run_quenx("-p 30 -s 4 --coding legacy --test raw", "legacy_raw");
    const Ran sum = run_quenx("-p 30 -s 4", "sum");
    const Ran reference = run_quenx("-p 30 -s 4 --coding reference=1 --test raw", "reference");
    const auto a = nlohmann::json::parse(legacy.json)["fit"];
    for (const Ran* other : {&sum, &reference}) {
        const auto b = nlohmann::json::parse(other->json)["fit"];
        for (const char* field : {"rss", "r_squared", "r_squared_p_two_sided", "r_squared_p_legacy"}) {
            EXPECT_EQ(a[field], b[field]) << field;
        }
    }
}

// quenx -p 60 -s 8 --coding legacy --test raw on the example data, the nine
// columns of the TSV as the build before the codings and per-effect tests
// wrote them (quenx -p 60 -s 8 at commit 9b1e1e7).
TEST(QuenxEffectTests, RawLegacyRunIsTodaysRunToTheBit) {
    const Ran run = run_quenx("-p 60 -s 8 --coding legacy --test raw --rng legacy", "raw_legacy");
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.tsv);
    std::string line, nine;
    while (std::getline(lines, line)) {
        // The first nine fields: the new t and fixed columns come after them.
        std::size_t at = 0;
        for (int field = 0; field < 9; ++field) at = line.find('\t', at) + 1;
        nine += line.substr(0, at - 1) + '\n';
    }
    EXPECT_EQ(nine, read_file(fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "legacy_raw_seed_8.tsv"));
    EXPECT_EQ(run.text, read_file(fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "legacy_raw_seed_8.txt"));
}

// Which warnings a run gives (on standard error and in the JSON), by what
// they say; the rest of their text is in effect_analysis.cpp.
TEST(QuenxEffectTests, WarningsTable) {
    // The mean 4 is far above the box -1 to 1: the reader warns that the
    // simplex's start collapses; alleles 1 and 2 want +-1.5 and rest on the box.
    const std::string tight = "2 4 -1 1 100\n1 1 1 1 7\n2 2 2 2 1\n1 1 1 1 7.5\n2 2 2 2 0.5\n";
    // Bounds [0.1, 5] on data whose best fit wants negative effects: the
    // bounded fit is worse than the mean.
    const std::string worse =
        "3 6 0.1 5 1000\n1 1 1 1 1.0\n1 2 1 2 3.0\n2 2 2 2 0.5\n1 3 2 3 1.2\n3 3 3 3 2.2\n"
        "2 3 1 1 0.1\n";
    const char* ON_BOUND = "on a bound in the observed fit: p-values and standard errors of "
                           "parameters on a bound are not tests of the effect";
    const char* WITHHELD = "so no per-effect permutation test is made";
    const char* WORSE = "R squared is not a proportion of variance explained here";
    const char* SIMPLEX_START = "the starting simplex is likely to collapse";
    const char* RECODED = "so the bounded fit is made on the legacy parameters and re-expressed";
    const char* REFITTED = "so the per-effect tests refit the bounded model for every permutation "
                           "and are conditional on the box";
    struct Case {
        const char* name;
        std::string data;
        const char* args;
        std::vector<const char*> has, lacks;
    };
    const Case cases[] = {
        {"free", "", "-p 20 -s 1", {}, {ON_BOUND, WITHHELD, WORSE, SIMPLEX_START, RECODED, REFITTED}},
        // Legacy: the data file's box is the engine's, and the tests refit it.
        {"tight_exact", tight, "-p 20 -s 1 --coding legacy", {ON_BOUND, REFITTED},
         {WITHHELD, SIMPLEX_START, WORSE, RECODED}},
        // Sum-to-zero and reference: the box is on their effects, refitted.
        {"tight_sum_to_zero", tight, "-p 20 -s 1", {ON_BOUND, REFITTED},
         {WITHHELD, SIMPLEX_START, RECODED}},
        {"tight_reference", tight, "-p 20 -s 1 --coding reference=2", {ON_BOUND, REFITTED},
         {WITHHELD, SIMPLEX_START, RECODED}},
        {"tight_exact_raw", tight, "-p 20 -s 1 --coding legacy --test raw", {ON_BOUND},
         {WITHHELD, SIMPLEX_START, REFITTED}},
        {"tight_simplex", tight, "-p 20 -s 1 -m simplex", {ON_BOUND, SIMPLEX_START}, {WITHHELD, REFITTED}},
        {"worse_sum_to_zero", worse, "-p 20 -s 1", {ON_BOUND, WITHHELD, WORSE, RECODED}, {REFITTED}},
        {"worse_legacy", worse, "-p 20 -s 1 --coding legacy", {ON_BOUND, WORSE, REFITTED}, {WITHHELD}},
        {"worse_simplex", worse, "-p 20 -s 1 -m simplex", {ON_BOUND, WORSE}, {WITHHELD, RECODED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran run = run_quenx(c.args, c.name, c.data);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string json_warnings = nlohmann::json::parse(run.json)["warnings"].dump();
        for (const char* text : c.has) {
            EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
            EXPECT_NE(json_warnings.find(text), std::string::npos) << text;
        }
        for (const char* text : c.lacks) {
            EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
        }
        const bool refitted = std::find(c.has.begin(), c.has.end(), REFITTED) != c.has.end();
        if (std::string(c.args).find("--test raw") == std::string::npos &&
            std::string(c.args).find("simplex") == std::string::npos && !c.data.empty()) {
            // Withheld tests leave no p-value behind that could be read as one;
            // refitted ones give a p-value to every estimable effect.
            // Named, so that it outlives the loop over its rows.
            const nlohmann::json parsed = nlohmann::json::parse(run.json);
            EXPECT_EQ(parsed["per_effect_tests_refitted"].get<bool>(), refitted);
            EXPECT_EQ(parsed["per_effect_tests_withheld"].get<bool>(), !refitted);
            // No residual degrees of freedom (6 crosses, 6 parameters): nothing to test.
            const bool room = parsed["fit"]["crosses"].get<int>() > parsed["fit"]["rank"].get<int>();
            for (const auto& row : parsed["parameters"]) {
                if (refitted && room && row["estimable"].get<bool>() && !row["fixed"].get<bool>()) {
                    EXPECT_TRUE(row["p_two_sided"].is_number());
                    EXPECT_TRUE(row["p_max_t"].is_number());
                    continue;
                }
                EXPECT_TRUE(row["p_two_sided"].is_null());
                EXPECT_TRUE(row["p_max_t"].is_null());
            }
        }
    }
}


// The bounded optimum with a free intercept by enumeration: every effect
// free or on a bound (3^m faces); on each face, least squares under the
// face's equalities and, with alleles > 0, the sum-to-zero one of the first
// `alleles` effects, through a basis of their null space;
// the best face whose free effects lie inside the box. That is the optimum,
// since it lies inside the face it rests on and is that face's
// least-squares point. x: the ones, then the m effects' columns.
struct FaceOptimum {
    double rss = INFINITY;
    VectorXd b;              // intercept, then the effects
    std::vector<int> state;  // 0 free, 1 lower, 2 upper
    MatrixXd basis;          // of the face's null space
};
FaceOptimum box_optimum(const MatrixXd& x, int alleles, const VectorXd& y, double lower,
                                double upper) {
    const int m = static_cast<int>(x.cols()) - 1;
    long faces = 1;
    for (int j = 0; j < m; ++j) faces *= 3;
    FaceOptimum best;
    std::vector<int> state(static_cast<std::size_t>(m), 0);
    for (long face = 0; face < faces; ++face) {
        MatrixXd eq = MatrixXd::Zero(alleles > 0 ? 1 : 0, m + 1);  // sum of the allele effects = 0
        if (alleles > 0) eq.block(0, 1, 1, alleles).setOnes();
        VectorXd rhs = VectorXd::Zero(eq.rows());
        long code = face;
        for (int j = 0; j < m; ++j, code /= 3) {
            state[static_cast<std::size_t>(j)] = static_cast<int>(code % 3);
            if (code % 3 == 0) continue;
            eq.conservativeResize(eq.rows() + 1, Eigen::NoChange);
            eq.row(eq.rows() - 1).setZero();
            eq(eq.rows() - 1, j + 1) = 1.0;
            rhs.conservativeResize(rhs.size() + 1);
            rhs(rhs.size() - 1) = code % 3 == 1 ? lower : upper;
        }
        VectorXd b0 = VectorXd::Zero(m + 1);
        MatrixXd basis = MatrixXd::Identity(m + 1, m + 1);
        if (eq.rows() > 0) {
            const Eigen::JacobiSVD<MatrixXd> svd(eq, Eigen::ComputeFullU | Eigen::ComputeFullV);
            b0 = svd.solve(rhs);
            if ((eq * b0 - rhs).norm() > 1e-12) continue;  // the face's equalities conflict
            Eigen::Index rank = 0;
            for (Eigen::Index i = 0; i < svd.singularValues().size(); ++i) rank += svd.singularValues()(i) > 1e-12;
            basis = svd.matrixV().rightCols(m + 1 - rank);
        }
        const VectorXd phi = (x * basis).colPivHouseholderQr().solve(y - x * b0);
        const VectorXd b = b0 + basis * phi;
        bool inside = true;
        for (int j = 0; j < m; ++j) {
            if (state[static_cast<std::size_t>(j)] == 0 && !(b(j + 1) > lower && b(j + 1) < upper)) inside = false;
        }
        if (!inside) continue;
        const double rss = (y - x * b).squaredNorm();
        if (rss < best.rss) best = {rss, b, state, basis};
    }
    return best;
}

// Reference coding puts the box on its own effects, with a free intercept:
// the optimum by enumeration of the 3^9 faces of the box.
TEST(QuenxEffectTests, ReferenceCodingBoxesItsOwnEffects) {
    const double lower = -0.5, upper = 0.5;
    std::string data = read_file(EXAMPLE);
    data = "4 36 -0.5 0.5 20000" + data.substr(data.find('\n'));
    const Ran run = run_quenx("-p 20 -s 3 --coding reference=1", "reference_box", data);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto json = nlohmann::json::parse(run.json);

    const Example e = load_example();
    const int N = static_cast<int>(e.y.size());
    const int v_count = static_cast<int>(e.a.cols()) - 1;  // all but allele 1
    MatrixXd x(N, v_count + 1);
    x.col(0).setOnes();
    x.rightCols(v_count) = e.a.rightCols(v_count);
    const FaceOptimum optimum = box_optimum(x, 0, e.y, lower, upper);
    ASSERT_LT(optimum.rss, INFINITY);
    const double best_rss = optimum.rss;
    const VectorXd& best = optimum.b;  // intercept, then the effects
    const std::vector<int>& best_state = optimum.state;

    const auto& fit = json["fit"];
    EXPECT_PRED3(close, fit["rss"].get<double>(), best_rss, 1e-10);
    EXPECT_PRED3(close, fit["intercept"]["estimate"].get<double>(), best(0), 1e-9);
    const VectorXd fitted = x * best;
    const double mean = e.y.mean();
    EXPECT_PRED3(close, fit["r_squared"].get<double>(),
                 (fitted.array() - mean).square().sum() / (e.y.array() - mean).square().sum(), 1e-10);
    // Standard errors of the free effects: the fit on the face, with the
    // residual variance on N minus the model's rank (10) degrees of freedom.
    std::vector<int> free{0};
    for (int v = 0; v < v_count; ++v) {
        if (best_state[static_cast<std::size_t>(v)] == 0) free.push_back(v + 1);
    }
    const MatrixXd xf = x(Eigen::all, free);
    const MatrixXd inverse = (xf.transpose() * xf).inverse();
    const double sigma2 = best_rss / (N - 10);
    const auto& parameters = json["parameters"];
    EXPECT_TRUE(parameters[0]["fixed"].get<bool>());
    EXPECT_EQ(parameters[0]["estimate"].get<double>(), 0.0);
    int on_bound = 0;
    for (int v = 0; v < v_count; ++v) {
        const auto& p = parameters[static_cast<std::size_t>(v + 1)];
        SCOPED_TRACE(p["parameter"].get<std::string>());
        EXPECT_PRED3(close, p["estimate"].get<double>(), best(v + 1), 1e-9);
        const int s = best_state[static_cast<std::size_t>(v)];
        EXPECT_EQ(p["bound"].get<std::string>(), s == 0 ? "free" : s == 1 ? "lower" : "upper");
        if (s != 0) {
            ++on_bound;
            EXPECT_TRUE(p["se"].is_null());
            continue;
        }
        const auto t = static_cast<Eigen::Index>(
            std::find(free.begin(), free.end(), v + 1) - free.begin());
        EXPECT_PRED3(close, p["se"].get<double>(), std::sqrt(sigma2 * inverse(t, t)), 1e-9);
    }
    EXPECT_GT(on_bound, 0);  // the box binds, or this tests nothing
    // The per-effect tests refit the box, and say so.
    EXPECT_TRUE(json["per_effect_tests_refitted"].get<bool>());
    EXPECT_FALSE(json["per_effect_tests_withheld"].get<bool>());
    EXPECT_EQ(run.err.find("re-expressed"), std::string::npos) << run.err;
}

// Sum-to-zero coding puts the box on all n allele effects, the last one
// minus the sum of the others, and on the pairs, with a free intercept.
TEST(QuenxEffectTests, SumToZeroCodingBoxesEveryAlleleEffect) {
    const double lower = -0.5, upper = 0.5;
    std::string data = read_file(EXAMPLE);
    data = "4 36 -0.5 0.5 20000" + data.substr(data.find('\n'));
    const Ran run = run_quenx("-p 20 -s 3", "sum_to_zero_box", data);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto json = nlohmann::json::parse(run.json);

    const Example e = load_example();
    const int N = static_cast<int>(e.y.size());
    const int m = static_cast<int>(e.a.cols());  // 4 alleles, 6 pairs
    MatrixXd x(N, m + 1);  // the intercept, then every effect
    x.col(0).setOnes();
    x.rightCols(m) = e.a;
    const FaceOptimum optimum = box_optimum(x, 4, e.y, lower, upper);
    ASSERT_LT(optimum.rss, INFINITY);
    const double best_rss = optimum.rss;
    const VectorXd& best = optimum.b;
    const std::vector<int>& best_state = optimum.state;
    const MatrixXd& best_basis = optimum.basis;

    const auto& fit = json["fit"];
    EXPECT_PRED3(close, fit["rss"].get<double>(), best_rss, 1e-10);
    EXPECT_PRED3(close, fit["intercept"]["estimate"].get<double>(), best(0), 1e-9);
    EXPECT_TRUE(fit["optimum_certified"].get<bool>());
    // Standard errors of the free effects: the covariance of the fit on the
    // face, sigma^2 B (B^T X^T X B)^-1 B^T, on N - 10 degrees of freedom.
    const MatrixXd xb = x * best_basis;
    const MatrixXd covariance =
        best_basis * (xb.transpose() * xb).inverse() * best_basis.transpose() * (best_rss / (N - 10));
    int on_bound = 0;
    for (int j = 0; j < m; ++j) {
        const auto& p = json["parameters"][static_cast<std::size_t>(j)];
        SCOPED_TRACE(p["parameter"].get<std::string>());
        EXPECT_PRED3(close, p["estimate"].get<double>(), best(j + 1), 1e-9);
        const int s = best_state[static_cast<std::size_t>(j)];
        EXPECT_EQ(p["bound"].get<std::string>(), s == 0 ? "free" : s == 1 ? "lower" : "upper");
        if (s != 0) {
            ++on_bound;
            EXPECT_TRUE(p["se"].is_null());
            continue;
        }
        EXPECT_PRED3(close, p["se"].get<double>(), std::sqrt(covariance(j + 1, j + 1)), 1e-9);
    }
    EXPECT_GT(on_bound, 0);
    EXPECT_EQ(run.err.find("re-expressed"), std::string::npos) << run.err;
}

// Sum-to-zero effects 0.4, 0.4 and -0.8 of three alleles, pairs 0, noise SD
// 0.05, box [-0.5, 0.5]: the first two allele effects and the pairs lie
// inside the box and the last allele's, minus their sum, outside it. The
// unbounded fit is then not the box's optimum: the box check takes the last
// allele's effect too, and the fit is the enumerated optimum, the last
// allele on its lower bound.
TEST(QuenxEffectTests, ABoxThatOnlyTheLastAlleleLeavesIsPutOnIt) {
    const double effect[3] = {0.4, 0.4, -0.8};
    std::mt19937 random(5u);
    std::uniform_int_distribution<int> allele(1, 3);
    std::normal_distribution<double> noise(0.0, 0.05);
    std::ostringstream text;
    text.precision(17);
    text << "3 40 -0.5 0.5 20000\n";
    for (int i = 0; i < 40; ++i) {
        const int p[4] = {allele(random), allele(random), allele(random), allele(random)};
        double value = 10.0;  // the mean genotype value of the four combinations
        for (int x = 0; x < 2; ++x) {
            for (int y = 2; y < 4; ++y) value += 0.25 * (effect[p[x] - 1] + effect[p[y] - 1]);
        }
        text << p[0] << ' ' << p[1] << ' ' << p[2] << ' ' << p[3] << ' ' << value + noise(random) << '\n';
    }
    auto storage = make_storage();
    std::istringstream in(text.str());
    ASSERT_EQ(parse_cross_data(in, "quendata.txt", storage->data).status, DataStatus::ok);
    size_for_data(*storage);
    const DataSet& data = storage->data;
    const int N = data.crosses, m = data.parameters;
    const auto legacy = make_exact_problem(storage->design, N, 3, data.lower, data.upper, data.mean);

    // The check itself, one fit's coded estimates at a time.
    const EffectChoices choices{Coding::sum_to_zero, 0, TestKind::raw};
    const CodedDesign coded = coded_design(*legacy, choices);
    ASSERT_TRUE(coded.problem);
    ASSERT_EQ(coded.derived, 2);
    const struct {
        const char* what;
        std::array<double, 6> estimates;  // alleles 1 to 3, pairs (1,2), (1,3), (2,3)
        bool inside;
    } rows[] = {
        {"every effect inside", {0.4, 0.1, -0.5 + 1e-9, 0.2, -0.3, 0.0}, true},
        {"the last allele below", {0.4, 0.4, -0.8, 0.0, 0.0, 0.0}, false},
        {"the last allele on the lower bound", {0.4, 0.1, -0.5, 0.0, 0.0, 0.0}, false},
        {"the last allele above", {-0.3, -0.3, 0.6, 0.0, 0.0, 0.0}, false},
        {"the last allele on the upper bound", {-0.3, -0.2, 0.5, 0.0, 0.0, 0.0}, false},
        {"a coded allele outside", {0.55, -0.1, -0.45, 0.0, 0.0, 0.0}, false},
        {"a pair on a bound", {0.1, 0.1, -0.2, 0.0, 0.5, 0.0}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(inside_coded_box(coded, row.estimates.data(), 1, data.lower, data.upper), row.inside)
            << row.what;
    }

    // The whole analysis: its fit against the enumeration of the box's faces.
    const AnalysisResult r = analyse(data, AnalysisOptions{.method = Method::exact,
                                                           .seed = 3u,
                                                           .permutations = 5,
                                                           .threads = 1,
                                                           .choices = choices});
    MatrixXd x(N, m + 1);
    x.col(0).setOnes();
    x.rightCols(m) = legacy->a;
    VectorXd y(N);
    for (int i = 0; i < N; ++i) y[i] = data.phenotypes[static_cast<std::size_t>(i)];
    // Any least-squares solution: its allele effects less their mean are the
    // sum-to-zero ones.
    const VectorXd unbounded = x.colPivHouseholderQr().solve(y);
    const double sum = unbounded.segment(1, 3).sum();
    EXPECT_LT(unbounded(3) - sum / 3, -0.5);  // the last allele outside the box
    for (const int j : {1, 2, 4, 5, 6}) {
        EXPECT_LT(std::abs(unbounded(j) - (j <= 3 ? sum / 3 : 0.0)), 0.5) << j;
    }
    const FaceOptimum optimum = box_optimum(x, 3, y, data.lower, data.upper);
    ASSERT_LT(optimum.rss, INFINITY);
    EXPECT_EQ(optimum.state[2], 1);
    EXPECT_TRUE(r.optimum_certified);
    EXPECT_PRED3(close, r.rss, optimum.rss, 1e-10);
    EXPECT_PRED3(close, r.intercept.estimate, optimum.b(0), 1e-9);
    for (int j = 0; j < m; ++j) {
        EXPECT_PRED3(close, r.parameter[static_cast<std::size_t>(j)].estimate, optimum.b(j + 1), 1e-9) << j;
        const int s = optimum.state[static_cast<std::size_t>(j)];
        EXPECT_EQ(r.parameter[static_cast<std::size_t>(j)].bound,
                  s == 0 ? BoundState::free : s == 1 ? BoundState::lower : BoundState::upper) << j;
    }
}

// Crosses of genotypes 1/1, 2/2, 1/2 and 1/3 only: allele 3 comes with the
// pair (1,3) alone, so the crosses determine neither its effect nor the
// sum of all three. Sum-to-zero over every allele then has no bound to put
// on the last allele's effect: the coded problem is refused, and with a
// bound active the fit falls back to the legacy box with a warning that
// says why, and the per-effect tests are withheld. The analysis itself sums
// over the alleles the crosses tie together and says that instead.
TEST(QuenxEffectTests, TheBoxIsNotPutOnALastAlleleTheCrossesLeaveOpen) {
    std::ostringstream text;
    text.precision(17);
    text << "3 24 -0.5 0.5 20000\n";
    const char* const parents[4] = {"1 1 1 1", "2 2 2 2", "1 1 2 2", "1 1 3 3"};
    std::mt19937 random(8u);
    std::normal_distribution<double> noise(0.0, 0.1);
    for (int i = 0; i < 24; ++i) {
        // Allele 1's homozygote 1.8 above allele 2's: a bound is active.
        const double value = 5.0 + (i % 4 == 0 ? 1.8 : i % 4 == 1 ? -1.8 : 0.0) + noise(random);
        text << parents[i % 4] << ' ' << value << '\n';
    }
    auto storage = make_storage();
    std::istringstream in(text.str());
    ASSERT_EQ(parse_cross_data(in, "quendata.txt", storage->data).status, DataStatus::ok);
    size_for_data(*storage);
    const DataSet& data = storage->data;
    const int m = data.parameters;
    const auto legacy = make_exact_problem(storage->design, data.crosses, 3, data.lower, data.upper, data.mean);
    ASSERT_NE(sum_to_zero_alleles(legacy->a, 3), std::vector<char>(3, 1));

    const EffectChoices every{Coding::sum_to_zero, 0, TestKind::effect};  // summed: every allele
    EXPECT_FALSE(coded_design(*legacy, every).problem);
    EXPECT_TRUE(coded_design(*legacy, EffectChoices{Coding::reference, 1, TestKind::effect}).problem);

    ExactWorkspace workspace;
    const ExactSolution fit = solve_exact(*legacy, data.phenotypes.data(), workspace);
    std::vector<double> estimates = fit.parameters;
    std::vector<char> estimable(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j) estimable[static_cast<std::size_t>(j)] = !legacy->undetermined[static_cast<std::size_t>(j)];
    std::vector<double> se = standard_errors(*legacy, fit);
    const CodedEffects coded =
        code_effects({*legacy, data.phenotypes, 3u, FitRange{1, 9}, 1, Method::exact, every},
                     {fit.state, estimates.data(), estimable, se});
    const auto has = [](const std::vector<Warning>& warnings, const std::string& part) {
        return std::any_of(warnings.begin(), warnings.end(), [&](const Warning& w) {
            return w.line.find(part) != std::string::npos;
        });
    };
    EXPECT_TRUE(coded.withheld);
    EXPECT_TRUE(has(coded.warnings,
                    "Warning: the box cannot be put on the sum-to-zero effects here (the crosses do "
                    "not determine the last allele's effect, which the box would bound), so the "
                    "bounded fit is made on the legacy parameters and re-expressed"));
    EXPECT_TRUE(has(coded.warnings, "so no per-effect permutation test is made (p_two_sided and p_max_t are NA)"));

    const AnalysisResult r = analyse(data, AnalysisOptions{.method = Method::exact,
                                                           .seed = 3u,
                                                           .permutations = 9,
                                                           .threads = 1,
                                                           .choices = every});
    EXPECT_TRUE(r.effect_tests_withheld);
    EXPECT_TRUE(has(r.warnings, "(the crosses do not determine every allele's effect, which the box would bound)"));
    for (const ParameterResult& p : r.parameter) EXPECT_TRUE(std::isnan(p.p_two_sided));
}

// With the observed fit inside the box, permutation fits are the legacy
// fits recoded, and those that reach the box are solved again on the
// coding's own problem: every fit the run hands out is the bounded optimum
// of its permutation, by enumeration.
TEST(QuenxEffectTests, PermutationFitsThatReachTheBoxAreItsOptimum) {
    std::mt19937 random(31u);
    std::uniform_int_distribution<int> allele(1, 3);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::array<int, 4>> parents;
    std::vector<double> phenotypes;
    for (int i = 0; i < 30; ++i) {
        parents.push_back({allele(random), allele(random), allele(random), allele(random)});
        phenotypes.push_back(10.0 + 0.3 * (parents.back()[0] == 1) + noise(random));
    }
    const auto text = [&](double bound) {
        std::ostringstream out;
        out.precision(17);
        out << "3 30 " << -bound << ' ' << bound << " 20000\n";
        for (std::size_t i = 0; i < parents.size(); ++i) {
            out << parents[i][0] << ' ' << parents[i][1] << ' ' << parents[i][2] << ' '
                << parents[i][3] << ' ' << phenotypes[i] << '\n';
        }
        return out.str();
    };
    const auto read = [](const std::string& data) {
        auto storage = make_storage();
        std::istringstream in(data);
        const DataOutcome outcome = parse_cross_data(in, "quendata.txt", storage->data);
        EXPECT_EQ(outcome.status, DataStatus::ok) << outcome.error;
        size_for_data(*storage);
        return storage;
    };
    // The box just beyond the observed fit's largest effect.
    auto storage = read(text(1e6));
    const EffectChoices choices{Coding::sum_to_zero, 0, TestKind::raw};
    const AnalysisResult wide = analyse(storage->data, AnalysisOptions{.method = Method::exact,
                                                                       .seed = 9u,
                                                                       .permutations = 1,
                                                                       .threads = 1,
                                                                       .choices = choices});
    double largest = 0.0;
    for (const ParameterResult& p : wide.parameter) largest = std::max(largest, std::abs(p.estimate));
    const double bound = 1.05 * largest;
    storage = read(text(bound));
    const DataSet& data = storage->data;
    const int m = data.parameters;
    const int K = 40;
    std::vector<std::vector<double>> fits(static_cast<std::size_t>(K) + 1);
    const CodedFitSink keep = [&](const CodedFits& b) {
        for (int i = 0; i < b.count; ++i) {
            auto& fit = fits[static_cast<std::size_t>(b.first + i)];
            fit.push_back(b.intercept[i]);
            for (int p = 0; p < m; ++p) fit.push_back(b.estimates[static_cast<std::size_t>(p * b.count + i)]);
        }
    };
    const AnalysisResult r = analyse(data, AnalysisOptions{.method = Method::exact,
                                                           .seed = 9u,
                                                           .permutations = K,
                                                           .threads = 2,
                                                           .choices = choices,
                                                           .keep_permutation_r_squared = false,
                                                           .fits = keep});
    EXPECT_EQ(r.uncertified_permutations, 0);
    for (const ParameterResult& p : r.parameter) EXPECT_EQ(p.bound, BoundState::free);

    // The box as the reader holds it (single precision, as quen reads it).
    const double lower = data.lower, upper = data.upper;
    const auto problem = make_exact_problem(storage->design, data.crosses, 3, lower, upper, data.mean);
    MatrixXd x(data.crosses, m + 1);
    x.col(0).setOnes();
    x.rightCols(m) = problem->a;
    int reaching = 0;
    PhenotypeVector shuffled;
    for (int f = 0; f <= K; ++f) {
        SCOPED_TRACE(f);
        if (f > 0) permutation_for_fit(data, 9u, f, shuffled);
        VectorXd y(data.crosses);
        for (int i = 0; i < data.crosses; ++i) {
            y[i] = f == 0 ? data.phenotypes[static_cast<std::size_t>(i)] : shuffled[static_cast<std::size_t>(i)];
        }
        const FaceOptimum optimum = box_optimum(x, 3, y, lower, upper);
        const auto& fit = fits[static_cast<std::size_t>(f)];
        ASSERT_EQ(fit.size(), static_cast<std::size_t>(m) + 1);
        for (int p = 0; p <= m; ++p) {
            EXPECT_NEAR(fit[static_cast<std::size_t>(p)], optimum.b(p), 1e-9 * std::max(1.0, bound)) << p;
        }
        reaching += std::any_of(optimum.state.begin(), optimum.state.end(), [](int s) { return s != 0; });
    }
    EXPECT_GT(reaching, 0);  // some permutations do reach the box
}

// A lower bound of -1e30 that no fit comes near, the upper bound 1 active and
// a design of rank 5 of 6: parameters rest on the upper bound with a
// rounding-sized gradient pointing off it, which the certificate charged
// 1e30 times over. Every path (each coding, the raw and the per-effect test
// with its bounded refits, the blocked permutation fits) must certify every
// solve, and every fit handed out must be its permutation's optimum by
// enumeration of the box's faces (residual sums of squares, as the design
// leaves some effects undetermined).
TEST(QuenxEffectTests, AFarBoundLeavesEverySolveCertified) {
    const std::string text = "3 6 -1e30 1 500\n1 2 3 3 1\n3 2 3 2 -8.944\n2 3 1 1 0\n"
                             "1 2 1 1 4.565\n1 3 1 2 -2.5\n2 2 3 3 -12.737\n";
    auto storage = make_storage();
    std::istringstream in(text);
    ASSERT_EQ(parse_cross_data(in, "quendata.txt", storage->data).status, DataStatus::ok);
    size_for_data(*storage);
    const DataSet& data = storage->data;
    const int N = data.crosses, m = data.parameters;
    const auto problem = make_exact_problem(storage->design, N, 3, data.lower, data.upper, data.mean);
    ASSERT_EQ(problem->rank, 5);
    // Sum-to-zero cannot box the last allele's effect, which the crosses
    // leave open: its fits are the legacy box's, recoded. Reference coding
    // boxes its own effects: with allele 1 the reference no bound is active
    // in the observed fit, with allele 3 one is, and the per-effect tests
    // refit the box.
    const struct {
        Coding coding;
        int reference;  // 0-based column left out, or -1
        TestKind test;
        bool observed_on_bound;
    } paths[] = {
        {Coding::legacy, -1, TestKind::raw, true},      {Coding::legacy, -1, TestKind::effect, true},
        {Coding::sum_to_zero, -1, TestKind::raw, true}, {Coding::sum_to_zero, -1, TestKind::effect, true},
        {Coding::reference, 0, TestKind::raw, false},   {Coding::reference, 0, TestKind::effect, false},
        {Coding::reference, 2, TestKind::raw, true},    {Coding::reference, 2, TestKind::effect, true},
    };
    const int K = 30;
    for (const auto& path : paths) {
        // The box's design: legacy's fits y - mean with A and no intercept
        // (a zero column stands in for it); reference coding has one.
        const bool legacy_box = path.coding != Coding::reference;
        MatrixXd x = MatrixXd::Zero(N, 1);
        if (!legacy_box) x.col(0).setOnes();
        for (int j = 0; j < m; ++j) {
            if (j == path.reference) continue;
            x.conservativeResize(Eigen::NoChange, x.cols() + 1);
            x.col(x.cols() - 1) = problem->a.col(j);
        }
        for (const std::uint32_t seed : {1u, 4u}) {
            SCOPED_TRACE(std::string("coding ") + std::to_string(static_cast<int>(path.coding)) +
                         " reference " + std::to_string(path.reference) + " test " +
                         std::to_string(static_cast<int>(path.test)) + " seed " + std::to_string(seed));
            std::vector<double> rss(static_cast<std::size_t>(K) + 1, -1.0);
            const CodedFitSink keep = [&](const CodedFits& b) {
                for (int i = 0; i < b.count; ++i) {
                    const int f = b.first + i;
                    VectorXd y(N);
                    PhenotypeVector shuffled;
                    if (f > 0) permutation_for_fit(data, seed, f, shuffled);
                    for (int c = 0; c < N; ++c) {
                        y[c] = f == 0 ? data.phenotypes[static_cast<std::size_t>(c)]
                                      : shuffled[static_cast<std::size_t>(c)];
                    }
                    double intercept = b.intercept != nullptr ? b.intercept[i] : 0.0;
                    if (b.intercept == nullptr) y.array() -= data.mean;
                    VectorXd fitted = VectorXd::Constant(N, intercept);
                    for (int j = 0; j < m; ++j) {
                        fitted += problem->a.col(j) * b.estimates[static_cast<std::size_t>(j * b.count + i)];
                    }
                    rss[static_cast<std::size_t>(f)] = (y - fitted).squaredNorm();
                }
            };
            const EffectChoices choices{path.coding, path.reference + 1, path.test};
            const AnalysisResult r =
                analyse(data, AnalysisOptions{.method = Method::exact,
                                              .seed = seed,
                                              .permutations = K,
                                              .threads = 2,
                                              .choices = choices,
                                              .keep_permutation_r_squared = false,
                                              .fits = keep});
            EXPECT_TRUE(r.optimum_certified);
            EXPECT_EQ(r.uncertified_permutations, 0);
            for (const std::string& w : warning_lines(r.warnings)) {
                EXPECT_EQ(w.find("certif"), std::string::npos) << w;
            }
            int on_bound = 0;
            for (const ParameterResult& p : r.parameter) on_bound += p.bound != BoundState::free;
            EXPECT_EQ(on_bound > 0, path.observed_on_bound);
            PhenotypeVector shuffled;
            for (int f = 0; f <= K; ++f) {
                VectorXd y(N);
                if (f > 0) permutation_for_fit(data, seed, f, shuffled);
                for (int c = 0; c < N; ++c) {
                    y[c] = f == 0 ? data.phenotypes[static_cast<std::size_t>(c)]
                                  : shuffled[static_cast<std::size_t>(c)];
                }
                if (legacy_box) y.array() -= data.mean;
                const FaceOptimum optimum = box_optimum(x, 0, y, data.lower, data.upper);
                EXPECT_NEAR(rss[static_cast<std::size_t>(f)], optimum.rss, 1e-9 * y.squaredNorm()) << "fit " << f;
            }
        }
    }
}

}  // namespace
