// quenx on a field trial as a breeder runs it: environments, blocks nested
// in them, a covariate and plot means over unequal numbers of plants. The
// estimates are checked against weighted least squares on a design the
// test builds from the table itself; refused combinations say why in one
// line and write nothing.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "quen/quen.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Eigen::MatrixXd;
using Eigen::VectorXd;

const char* const ALLELES[] = {"A", "B", "C", "D"};
const char* const SITES[] = {"north", "south", "west"};

struct TrialRow {
    int allele[4];
    int site, rep;
    double stand, plants, yield;
};

// 72 plots: every site has two replicates; the sites differ by 5 residual
// SDs and grow the alleles in different shares.
std::vector<TrialRow> trial_rows() {
    std::uint64_t state = 12345;
    const auto next = [&state](int n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(n));
    };
    const double site_effect[] = {0.0, 5.0, -4.0};
    const double allele_effect[] = {1.0, -0.5, 0.25, 0.0};
    std::vector<TrialRow> rows;
    for (int i = 0; i < 72; ++i) {
        TrialRow r{};
        r.site = i % 3;
        r.rep = (i / 3) % 2;
        for (int k = 0; k < 4; ++k) r.allele[k] = std::min(3, next(4 + r.site) % 4 + (r.site == 2 && k == 0 ? 1 : 0));
        r.stand = 8.0 + next(9);
        r.plants = 4.0 + next(9);
        const double noise = (next(1000) - 499.5) / 500.0;
        r.yield = 10.0 + site_effect[r.site] + (r.rep == 1 ? 1.5 : 0.0) + 0.3 * r.stand +
                  allele_effect[r.allele[0]] + allele_effect[r.allele[2]] + noise / std::sqrt(r.plants);
        rows.push_back(r);
    }
    return rows;
}

std::string trial_csv(const std::vector<TrialRow>& rows) {
    std::ostringstream out;
    out.precision(17);
    out << "p1a,p1b,p2a,p2b,site,rep,stand,plants,yield\n";
    for (const TrialRow& r : rows) {
        out << ALLELES[r.allele[0]] << ',' << ALLELES[r.allele[1]] << ',' << ALLELES[r.allele[2]]
            << ',' << ALLELES[r.allele[3]] << ',' << SITES[r.site] << ',' << r.rep + 1 << ','
            << r.stand << ',' << r.plants << ',' << r.yield << '\n';
    }
    return out.str();
}

// The reference-coded model (reference A) written out: the intercept, the
// allele columns of B, C and D (the expected count of the allele in the
// cross's offspring), the six pair columns (the chance of that
// heterozygote), the sites against north, the second replicate within
// each site, the stand.
MatrixXd trial_design(const std::vector<TrialRow>& rows, std::vector<std::string>& names) {
    names = {"intercept", "B", "C", "D", "A:B", "A:C", "A:D", "B:C", "B:D", "C:D",
             "site=south", "site=west", "rep=2 in site=north", "rep=2 in site=south",
             "rep=2 in site=west", "stand"};
    const int pairs[4][4] = {{-1, 4, 5, 6}, {4, -1, 7, 8}, {5, 7, -1, 9}, {6, 8, 9, -1}};
    MatrixXd x = MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), 16);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const TrialRow& r = rows[i];
        const auto row = static_cast<Eigen::Index>(i);
        x(row, 0) = 1.0;
        for (int a : {r.allele[0], r.allele[1]}) {
            for (int b : {r.allele[2], r.allele[3]}) {
                // One offspring genotype in four: its alleles and its pair.
                if (a > 0) x(row, a) += 0.25;
                if (b > 0) x(row, b) += 0.25;
                if (a != b) x(row, pairs[a][b]) += 0.25;
            }
        }
        if (r.site > 0) x(row, 9 + r.site) = 1.0;
        if (r.rep == 1) x(row, 12 + r.site) = 1.0;
        x(row, 15) = r.stand;
    }
    return x;
}

class QuenxTrial : public testing::Test {
protected:
    fs::path base = fs::path(testing::TempDir()) / ("quenx_trial_" + std::to_string(::getpid()));
    fs::path dir = base / "run";
    std::vector<TrialRow> rows = trial_rows();
    void SetUp() override {
        fs::remove_all(base);
        fs::create_directories(dir);
        std::ofstream(dir / "trial.csv", std::ios::binary) << trial_csv(rows);
        fs::copy_file(fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt", dir / "quendata.txt");
    }
    void TearDown() override { fs::remove_all(base); }
    ProgramRun run(std::vector<std::string> args) const {
        return run_program(QUENX_PATH, dir.string(), std::move(args), (base / "quenx").string());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }
};

std::vector<std::vector<std::string>> tsv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> table;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        std::string field;
        while (std::getline(cells, field, '\t')) fields.push_back(field);
        table.push_back(fields);
    }
    return table;
}

double relative(double a, double b) { return std::abs(a - b) / std::max(std::abs(b), 1e-12); }

// The table through the library, with the trial's columns as the program's
// runs name them, and the settings of a reference-coded run on 2 threads.
quen::TableRead library_trial(const std::vector<TrialRow>& rows) {
    quen::TableOptions options;
    options.environment = "site";
    options.block = "rep";
    options.covariates = {"stand"};
    options.weight = "plants";
    options.traits = {"yield"};
    return quen::read_table_text(trial_csv(rows), "trial.csv", options);
}

quen::TableSettings library_settings(int permutations) {
    quen::TableSettings settings;
    settings.permutations = permutations;
    settings.seed = 3;
    settings.threads = 2;
    settings.coding = quen::Coding::reference;
    settings.reference.assign(1, 'A');
    return settings;
}

TEST_F(QuenxTrial, EstimatesAreWeightedLeastSquaresWithTheTrialsTermsFree) {
    const ProgramRun ran = run({"-p", "99", "-s", "3", "-t", "2", "-q", "--coding", "reference=A",
                                "--env", "site", "--block", "rep", "--covariate", "stand",
                                "--weight", "plants", "--trait", "yield", "-o", "t", "trial.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.err.find("trial terms: environment site, block rep within the environment, "
                           "covariate stand, weights plants, permutations within each level of "
                           "site"),
              std::string::npos)
        << ran.err;

    std::vector<std::string> names;
    const MatrixXd x = trial_design(rows, names);
    VectorXd y(static_cast<Eigen::Index>(rows.size())), w(y.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        y(static_cast<Eigen::Index>(i)) = rows[i].yield;
        w(static_cast<Eigen::Index>(i)) = rows[i].plants;
    }
    // The normal equations of weighted least squares, solved by LDL^T.
    const MatrixXd xtwx = x.transpose() * w.asDiagonal() * x;
    const Eigen::LDLT<MatrixXd> normal(xtwx);
    const VectorXd b = normal.solve(x.transpose() * w.asDiagonal() * y);
    const VectorXd residual = y - x * b;
    const double rss = residual.dot(w.asDiagonal() * residual);
    const double df = static_cast<double>(y.size() - x.cols());
    const MatrixXd covariance = normal.solve(MatrixXd::Identity(x.cols(), x.cols())) * (rss / df);

    std::map<std::string, std::vector<std::string>> by_term;
    const auto table = tsv_rows(read_file((dir / "t.tsv").string()));
    for (std::size_t r = 1; r < table.size(); ++r) by_term[table[r][1]] = table[r];
    int checked = 0;
    for (std::size_t c = 0; c < names.size(); ++c) {
        ASSERT_TRUE(by_term.count(names[c])) << names[c];
        const std::vector<std::string>& row = by_term[names[c]];
        SCOPED_TRACE(names[c]);
        EXPECT_LT(relative(std::stod(row[5]), b(static_cast<Eigen::Index>(c))), 1e-8);
        EXPECT_LT(relative(std::stod(row[6]), std::sqrt(covariance(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(c)))), 1e-8);
        EXPECT_EQ(row[9], "NA");  // no whole-phenotype shuffle
        ++checked;
    }
    EXPECT_EQ(checked, 16);
    EXPECT_EQ(by_term["site=south"][2], "environment");
    EXPECT_EQ(by_term["rep=2 in site=west"][2], "block");
    EXPECT_EQ(by_term["stand"][2], "covariate");
    EXPECT_EQ(by_term["site=south"][10], "NA");  // nuisance terms are not tested
    EXPECT_NE(by_term["B"][10], "NA");

    // The model line: weighted R squared, the global F against the model of
    // the trial's terms alone, the shares.
    const auto model = tsv_rows(read_file((dir / "t.model.tsv").string()));
    ASSERT_EQ(model.size(), 2u);
    std::map<std::string, std::string> line;
    for (std::size_t k = 0; k < model[0].size(); ++k) line[model[0][k]] = model[1][k];
    const double mean = w.dot(y) / w.sum();
    const double tss = (w.array() * (y.array() - mean).square()).sum();
    EXPECT_LT(relative(std::stod(line["r_squared"]), 1.0 - rss / tss), 1e-9);
    std::vector<Eigen::Index> nuisance{0, 10, 11, 12, 13, 14, 15};
    const MatrixXd x0 = x(Eigen::all, nuisance);
    const VectorXd b0 = (x0.transpose() * w.asDiagonal() * x0).ldlt().solve(x0.transpose() * w.asDiagonal() * y);
    const VectorXd r0 = y - x0 * b0;
    const double rss0 = r0.dot(w.asDiagonal() * r0);
    EXPECT_LT(relative(std::stod(line["global_f"]), ((rss0 - rss) / 9.0) / (rss / df)), 1e-8);
    EXPECT_EQ(line["genetic_df"], "9");
    EXPECT_EQ(line["residual_df"], std::to_string(static_cast<int>(df)));
    EXPECT_EQ(line["r_squared_p_legacy"], "NA");
    EXPECT_EQ(line["permuted_within"], "site");
    EXPECT_EQ(line["weight"], "plants");
    EXPECT_LT(relative(std::stod(line["genetic_partial_r_squared"]), 1.0 - rss / rss0), 1e-9);
    // The shares: the sites' is what the model loses without the sites and
    // the blocks within them against without the blocks alone (so that the
    // blocks' labels do not matter); the blocks' and the stand's, what it
    // loses without their own columns.
    const auto weighted_rss_without = [&](const std::vector<Eigen::Index>& dropped) {
        std::vector<Eigen::Index> kept;
        for (Eigen::Index c = 0; c < 16; ++c) {
            if (std::find(dropped.begin(), dropped.end(), c) == dropped.end()) kept.push_back(c);
        }
        const MatrixXd xs = x(Eigen::all, kept);
        const VectorXd bs = (xs.transpose() * w.asDiagonal() * xs).ldlt().solve(xs.transpose() * w.asDiagonal() * y);
        const VectorXd rs = y - xs * bs;
        return rs.dot(w.asDiagonal() * rs);
    };
    const double without_blocks = weighted_rss_without({12, 13, 14});
    EXPECT_LT(relative(std::stod(line["share_site"]),
                       (weighted_rss_without({10, 11, 12, 13, 14}) - without_blocks) / tss), 1e-8);
    EXPECT_LT(relative(std::stod(line["share_rep"]), (without_blocks - rss) / tss), 1e-8);
    EXPECT_LT(relative(std::stod(line["share_stand"]), (weighted_rss_without({15}) - rss) / tss), 1e-8);
    EXPECT_NE(read_file((dir / "t.txt").string()).find("# global test: F "), std::string::npos);

    // The library, asked the same, gives the same files and typed values.
    const quen::TableRead read = library_trial(rows);
    ASSERT_TRUE(read.ok) << read.error;
    quen::TableSettings settings = library_settings(99);
    const quen::TableResults results = quen::analyse_table(read.table, settings);
    EXPECT_EQ(results.tsv(), read_file((dir / "t.tsv").string()));
    EXPECT_EQ(results.model_tsv(), read_file((dir / "t.model.tsv").string()));
    EXPECT_EQ(results.text(), read_file((dir / "t.txt").string()));
    const quen::TraitModel& m = results.traits.at(0).model;
    EXPECT_TRUE(m.trial);
    EXPECT_EQ(m.permuted_within, "site");
    EXPECT_EQ(m.shares.size(), 3u);  // site, rep, stand
    EXPECT_EQ(results.traits[0].terms.back().kind, "covariate");
}

// min over b in [lower, upper] of |v - free_part g - x b| with g free, by
// every assignment of x's columns to lower, upper or free: least squares of
// the free ones (and free_part) with the others on their bounds, kept when
// it lies in the box. Returns the coefficients, free_part's first, and the
// residual sum of squares.
std::pair<VectorXd, double> box_by_faces(const MatrixXd& free_part, const MatrixXd& x,
                                         const VectorXd& v, double lower, double upper) {
    const auto p = static_cast<int>(x.cols());
    const auto f = static_cast<int>(free_part.cols());
    long faces = 1;
    for (int j = 0; j < p; ++j) faces *= 3;
    std::pair<VectorXd, double> best{VectorXd(), INFINITY};
    for (long face = 0; face < faces; ++face) {
        VectorXd b = VectorXd::Zero(f + p);
        VectorXd target = v;
        std::vector<Eigen::Index> loose;
        long code = face;
        for (int j = 0; j < p; ++j, code /= 3) {
            const int state = static_cast<int>(code % 3);
            if (state == 0) {
                loose.push_back(j);
                continue;
            }
            b(f + j) = state == 1 ? lower : upper;
            target -= b(f + j) * x.col(j);
        }
        MatrixXd columns(x.rows(), f + static_cast<Eigen::Index>(loose.size()));
        columns << free_part, x(Eigen::all, loose);
        const VectorXd solved = columns.householderQr().solve(target);
        bool inside = true;
        b.head(f) = solved.head(f);
        for (std::size_t t = 0; t < loose.size(); ++t) {
            const double value = solved(f + static_cast<Eigen::Index>(t));
            inside = inside && value >= lower && value <= upper;
            b(f + loose[t]) = value;
        }
        if (!inside) continue;
        const double rss = (target - columns * solved).squaredNorm();
        if (rss < best.second) best = {b, rss};
    }
    return best;
}

// --bounds with the trial's terms: the box on the genetic effects, the
// intercept, sites, blocks and stand free, weighted. Against the
// enumeration of the box's faces on the weighted design built from the
// table; the global F against the model of the trial's terms alone; and
// --keep-permutations' file, whose fit 0 is the run's.
TEST_F(QuenxTrial, ABoxWithTheTrialsTermsFreeIsTheBoundedWeightedFit) {
    const double lower = -0.4, upper = 0.4;
    const ProgramRun ran = run({"-p", "30", "-s", "3", "-t", "2", "-q", "--coding", "reference=A",
                                "--env", "site", "--block", "rep", "--covariate", "stand",
                                "--weight", "plants", "--trait", "yield", "--bounds", "-0.4,0.4",
                                "--keep-permutations", "-o", "b", "trial.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.err.find(" on a bound of the box, with the trial's terms free"), std::string::npos)
        << ran.err;

    std::vector<std::string> names;
    const MatrixXd x = trial_design(rows, names);
    VectorXd v(static_cast<Eigen::Index>(rows.size()));
    VectorXd root(v.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        root(static_cast<Eigen::Index>(i)) = std::sqrt(rows[i].plants);
        v(static_cast<Eigen::Index>(i)) = rows[i].yield * root(static_cast<Eigen::Index>(i));
    }
    const std::vector<Eigen::Index> free_columns{0, 10, 11, 12, 13, 14, 15};
    const std::vector<Eigen::Index> genetic{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const MatrixXd weighted = root.asDiagonal() * x;
    const MatrixXd free_part = weighted(Eigen::all, free_columns);
    const auto [b, rss] = box_by_faces(free_part, weighted(Eigen::all, genetic), v, lower, upper);
    // Standard errors of the terms off the bounds: weighted least squares
    // with those on a bound held there.
    std::vector<Eigen::Index> loose = free_columns;
    for (std::size_t k = 0; k < genetic.size(); ++k) {
        const double value = b(static_cast<Eigen::Index>(free_columns.size() + k));
        if (value != lower && value != upper) loose.push_back(genetic[k]);
    }
    const MatrixXd kept = weighted(Eigen::all, loose);
    const MatrixXd kept_inverse = (kept.transpose() * kept).inverse();
    const double sigma_b = std::sqrt(rss / static_cast<double>(v.size() - 16));

    std::map<std::string, std::vector<std::string>> by_term;
    const auto table = tsv_rows(read_file((dir / "b.tsv").string()));
    for (std::size_t r = 1; r < table.size(); ++r) by_term[table[r][1]] = table[r];
    int on_bound = 0;
    for (std::size_t k = 0; k < free_columns.size() + genetic.size(); ++k) {
        const bool is_free = k < free_columns.size();
        const Eigen::Index column = is_free ? free_columns[k] : genetic[k - free_columns.size()];
        const std::vector<std::string>& row = by_term[names[static_cast<std::size_t>(column)]];
        SCOPED_TRACE(names[static_cast<std::size_t>(column)]);
        const double expected = b(static_cast<Eigen::Index>(k));
        EXPECT_NEAR(std::stod(row[5]), expected, 1e-8 * std::max(1.0, std::abs(expected)));
        const std::string side = is_free ? "free" : expected == lower ? "lower" : expected == upper ? "upper" : "free";
        EXPECT_EQ(row[7], side);
        const auto at = std::find(loose.begin(), loose.end(), column);
        if (at == loose.end()) {
            EXPECT_EQ(row[6], "NA");  // on a bound
        } else {
            const auto k = static_cast<Eigen::Index>(at - loose.begin());
            EXPECT_LT(relative(std::stod(row[6]), sigma_b * std::sqrt(kept_inverse(k, k))), 1e-8);
        }
        on_bound += side != "free";
        if (!is_free) {
            EXPECT_NE(row[10], "NA");  // tested by bounded refits
        }
    }
    EXPECT_GT(on_bound, 1);

    const auto model = tsv_rows(read_file((dir / "b.model.tsv").string()));
    std::map<std::string, std::string> line;
    for (std::size_t k = 0; k < model[0].size(); ++k) line[model[0][k]] = model[1][k];
    const VectorXd r0 = v - free_part * free_part.householderQr().solve(v);
    const double rss0 = r0.squaredNorm();
    const double df = static_cast<double>(v.size() - 16);
    EXPECT_LT(relative(std::stod(line["rss"]), rss), 1e-9);
    EXPECT_LT(relative(std::stod(line["global_f"]), ((rss0 - rss) / 9.0) / (rss / df)), 1e-8);
    EXPECT_LT(relative(std::stod(line["genetic_partial_r_squared"]), 1.0 - rss / rss0), 1e-8);
    EXPECT_NE(line["r_squared_p_two_sided"], "NA");

    // Every fit: the observed one first, as the run's rows give it, then
    // the global test's 30 permuted data sets.
    const auto fits = tsv_rows(read_file((dir / "b.permutations.tsv").string()));
    ASSERT_EQ(fits.size(), 32u);
    EXPECT_EQ(fits[0][0], "trait");
    EXPECT_EQ(fits[0][3], "intercept");
    EXPECT_EQ(fits[1][1], "0");
    EXPECT_EQ(fits[31][1], "30");
    for (std::size_t c = 4; c < fits[0].size(); ++c) {
        EXPECT_EQ(std::stod(fits[1][c]), std::stod(by_term[fits[0][c]][5])) << fits[0][c];
        EXPECT_GE(std::stod(fits[9][c]), lower);
        EXPECT_LE(std::stod(fits[9][c]), upper);
    }

    // The library, asked the same, gives the same files.
    const quen::TableRead read = library_trial(rows);
    ASSERT_TRUE(read.ok) << read.error;
    quen::TableSettings settings = library_settings(30);
    settings.lower_bound = lower;
    settings.upper_bound = upper;
    const quen::TableResults results = quen::analyse_table(read.table, settings);
    EXPECT_EQ(results.tsv(), read_file((dir / "b.tsv").string()));
    EXPECT_EQ(results.model_tsv(), read_file((dir / "b.model.tsv").string()));
}

// --by site: each site's crosses as a trait of their own, "yield@north",
// whose rows are those of a run on that site's rows alone.
TEST_F(QuenxTrial, ByAnalysesEachLevelAsATraitOfItsOwn) {
    const ProgramRun ran = run({"-p", "49", "-s", "2", "-t", "1", "-q", "--by", "site", "--trait",
                                "yield", "-o", "by", "trial.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto model = tsv_rows(read_file((dir / "by.model.tsv").string()));
    ASSERT_EQ(model.size(), 4u);
    EXPECT_EQ(model[1][0], "yield@north");
    EXPECT_EQ(model[2][0], "yield@south");
    EXPECT_EQ(model[3][0], "yield@west");
    std::vector<TrialRow> south;
    for (const TrialRow& r : rows) {
        if (r.site == 1) south.push_back(r);
    }
    std::ofstream(dir / "south.csv", std::ios::binary) << trial_csv(south);
    const ProgramRun alone = run({"-p", "49", "-s", "2", "-t", "1", "-q", "--trait", "yield", "-o",
                                  "south", "south.csv"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    std::vector<std::vector<std::string>> expected;
    for (auto row : tsv_rows(read_file((dir / "south.tsv").string()))) {
        if (row[0] == "yield") row[0] = "yield@south";
        expected.push_back(row);
    }
    std::vector<std::vector<std::string>> got{expected.front()};
    for (const auto& row : tsv_rows(read_file((dir / "by.tsv").string()))) {
        if (row[0] == "yield@south") got.push_back(row);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(model[2][1], std::to_string(south.size()));  // crosses used
    EXPECT_EQ(model[2][2], "0");                           // the other sites are not dropped
}

// A trial's run split in three and merged gives the whole run's files,
// with maternal effects and the allele-by-environment test too.
TEST_F(QuenxTrial, ChunksOfATrialMergeIntoTheWholeRunsBytes) {
  // Plain; with maternal effects and G x E; with a box that binds and every
  // permutation's fit kept.
  for (const int variant : {0, 1, 2}) {
    SCOPED_TRACE(variant);
    const bool genetics = variant == 1;
    std::vector<std::string> common = {"-p", "60", "-s", "8", "-t", "2", "-q", "--env",
                                       "site", "--block", "rep", "--weight", "plants",
                                       "trial.csv"};
    if (genetics) common.insert(common.end(), {"--maternal", "--gxe", "--trait", "yield"});
    if (variant == 2) {
        common.insert(common.end(), {"--coding", "reference=A", "--bounds", "-0.8,0.8",
                                     "--keep-permutations", "--trait", "yield"});
    }
    std::vector<std::string> whole = common;
    whole.insert(whole.end(), {"-o", "whole"});
    ASSERT_EQ(run(whole).status, 0);
    std::vector<std::string> merge = {"merge", "-q", "-o", "merged"};
    for (int chunk = 1; chunk <= 3; ++chunk) {
        std::vector<std::string> args = common;
        const std::string prefix = "c" + std::to_string(chunk);
        args.insert(args.end(), {"-o", prefix, "--chunk", std::to_string(chunk) + "/3"});
        const ProgramRun ran = run(args);
        ASSERT_EQ(ran.status, 0) << ran.err;
        merge.push_back(prefix + ".part.json");
    }
    const ProgramRun merged = run(merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    for (const char* extension : {".tsv", ".model.tsv", ".txt", ".permutations.tsv"}) {
        if (variant < 2 && std::string(extension) == ".permutations.tsv") continue;
        EXPECT_EQ(read_file((dir / (std::string("merged") + extension)).string()),
                  read_file((dir / (std::string("whole") + extension)).string()))
            << extension;
    }
    if (variant == 2) {
        EXPECT_NE(read_file((dir / "whole.tsv").string()).find("\tlower\t"), std::string::npos);
    }
    // The parts carry the trial: its columns, its terms and its global test's counts.
    const std::string part = read_file((dir / "c2.part.json").string());
    for (const char* key : {"\"trial_columns\"", "\"global_at_least\"", "\"nuisance_rss\""}) {
        EXPECT_NE(part.find(key), std::string::npos) << key;
    }
    EXPECT_EQ(part.find("\"gxe_at_least\"") != std::string::npos, genetics);
    // An older quenx, which would drop the trial, refuses the part.
    EXPECT_NE(part.find("\"format_version\": 6"), std::string::npos);
  }
}

// Maternal effects and each site's allele effects, against the normal
// equations of weighted least squares on designs built from the table:
// the reference-coded model with the mother's allele counts (B, C, D)
// beside it, and the model whose allele columns are each site's own. The
// allele-by-environment F compares the two's residual sums of squares.
TEST_F(QuenxTrial, MaternalAndPerSiteAlleleEffectsAreWeightedLeastSquares) {
    const ProgramRun ran = run({"-p", "49", "-s", "3", "-t", "2", "-q", "--coding", "reference=A",
                                "--env", "site", "--block", "rep", "--covariate", "stand",
                                "--weight", "plants", "--maternal", "--gxe", "--trait", "yield",
                                "--report", "-o", "g", "trial.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The report has the trial's section and each site's allele effects.
    const std::string page = read_file((dir / "g.html").string());
    for (const char* part : {"<h3>Trial terms</h3>", "<h3>Allele effects per environment</h3>",
                             "allele by environment F test", "global F test's p = "}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    std::vector<std::string> names;
    const MatrixXd common = trial_design(rows, names);
    const auto n = static_cast<Eigen::Index>(rows.size());
    // + the mother's B, C and D: 19 columns.
    MatrixXd x(n, 19);
    x << common, MatrixXd::Zero(n, 3);
    for (const char* name : {"maternal(B)", "maternal(C)", "maternal(D)"}) names.push_back(name);
    // Each site's B, C and D columns in place of the common ones.
    MatrixXd by_site = MatrixXd::Zero(n, 16 + 9);
    VectorXd y(n), w(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const TrialRow& r = rows[static_cast<std::size_t>(i)];
        for (int parent = 0; parent < 2; ++parent) {
            if (r.allele[parent] > 0) x(i, 15 + r.allele[parent]) += 1.0;
        }
        by_site.row(i) << common(i, 0), common.row(i).segment(4, 12), x.row(i).tail(3),
            Eigen::RowVectorXd::Zero(9);
        by_site.block(i, 16 + 3 * r.site, 1, 3) = common.block(i, 1, 1, 3);
        y(i) = r.yield;
        w(i) = r.plants;
    }
    const auto fit = [&](const MatrixXd& design, VectorXd& b, MatrixXd& covariance) {
        const Eigen::LDLT<MatrixXd> normal(design.transpose() * w.asDiagonal() * design);
        b = normal.solve(design.transpose() * w.asDiagonal() * y);
        const VectorXd residual = y - design * b;
        const double rss = residual.dot(w.asDiagonal() * residual);
        covariance = normal.solve(MatrixXd::Identity(design.cols(), design.cols())) *
                     (rss / static_cast<double>(n - design.cols()));
        return rss;
    };
    VectorXd b, b_site;
    MatrixXd covariance, covariance_site;
    const double rss = fit(x, b, covariance);
    const double rss_site = fit(by_site, b_site, covariance_site);

    std::map<std::string, std::vector<std::string>> by_term;
    const auto table = tsv_rows(read_file((dir / "g.tsv").string()));
    for (std::size_t r = 1; r < table.size(); ++r) by_term[table[r][1]] = table[r];
    const auto expect = [&](const std::string& term, double estimate, double se) {
        SCOPED_TRACE(term);
        ASSERT_TRUE(by_term.count(term));
        EXPECT_LT(relative(std::stod(by_term[term][5]), estimate), 1e-8);
        EXPECT_LT(relative(std::stod(by_term[term][6]), se), 1e-8);
    };
    for (Eigen::Index c = 0; c < 19; ++c) {
        expect(names[static_cast<std::size_t>(c)], b(c), std::sqrt(covariance(c, c)));
    }
    EXPECT_EQ(by_term["maternal(C)"][2], "maternal");
    EXPECT_EQ(by_term["maternal(A)"][13], "TRUE");  // the reference's, 0 by the coding
    EXPECT_NE(by_term["maternal(C)"][10], "NA");    // tested like the alleles
    for (int site = 0; site < 3; ++site) {
        for (int k = 1; k < 4; ++k) {
            const Eigen::Index c = 16 + 3 * site + (k - 1);
            expect(std::string(ALLELES[k]) + "@" + SITES[site], b_site(c), std::sqrt(covariance_site(c, c)));
            EXPECT_EQ(by_term[std::string(ALLELES[k]) + "@" + SITES[site]][2], "allele_in_environment");
        }
    }
    const auto model = tsv_rows(read_file((dir / "g.model.tsv").string()));
    std::map<std::string, std::string> line;
    for (std::size_t k = 0; k < model[0].size(); ++k) line[model[0][k]] = model[1][k];
    EXPECT_EQ(line["parameters"], "14");
    EXPECT_EQ(line["gxe_df"], "6");
    EXPECT_EQ(line["gxe_residual_df"], std::to_string(n - 25));
    EXPECT_LT(relative(std::stod(line["gxe_f"]), ((rss - rss_site) / 6.0) / (rss_site / static_cast<double>(n - 25))), 1e-8);
    const double p = std::stod(line["gxe_p"]);
    EXPECT_TRUE(p > 0.0 && p <= 1.0);

    // The library, asked the same, gives the same files and typed values.
    const quen::TableRead read = library_trial(rows);
    ASSERT_TRUE(read.ok) << read.error;
    quen::TableSettings settings = library_settings(49);
    settings.maternal = true;
    settings.gxe = true;
    const quen::TableResults results = quen::analyse_table(read.table, settings);
    EXPECT_EQ(results.tsv(), read_file((dir / "g.tsv").string()));
    EXPECT_EQ(results.model_tsv(), read_file((dir / "g.model.tsv").string()));
    EXPECT_EQ(results.text(), read_file((dir / "g.txt").string()));
    const quen::TraitModel& m = results.traits.at(0).model;
    EXPECT_TRUE(m.maternal);
    EXPECT_TRUE(m.gxe);
    EXPECT_EQ(m.gxe_df, 6);
    EXPECT_EQ(results.traits[0].terms.back().kind, "allele_in_environment");

    // Sum-to-zero gives the same maternal differences.
    ASSERT_EQ(run({"-p", "9", "-s", "3", "-q", "--env", "site", "--block", "rep", "--covariate",
                   "stand", "--weight", "plants", "--maternal", "--trait", "yield", "-o", "z",
                   "trial.csv"}).status, 0);
    std::map<std::string, double> summed;
    for (const auto& row : tsv_rows(read_file((dir / "z.tsv").string()))) {
        if (row.size() > 5 && row[2] == "maternal") summed[row[1]] = std::stod(row[5]);
    }
    ASSERT_EQ(summed.size(), 4u);
    EXPECT_NEAR(summed["maternal(A)"] + summed["maternal(B)"] + summed["maternal(C)"] + summed["maternal(D)"], 0.0, 1e-12);
    EXPECT_NEAR(summed["maternal(C)"] - summed["maternal(A)"], b(17), 1e-8 * std::abs(b(17)) + 1e-12);
}

// Each site on its own (--by) leaves the allele-by-environment test one
// environment: no test, said once per trait, NA in the model line.
TEST_F(QuenxTrial, AnAlleleByEnvironmentTestWithOneEnvironmentSaysThereIsNone) {
    const ProgramRun ran = run({"-p", "9", "-s", "1", "-t", "1", "-q", "--env", "site", "--gxe",
                                "--by", "site", "--trait", "yield", "-o", "one", "trial.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::size_t warnings = 0;
    for (auto at = ran.err.find("no allele-by-environment test:"); at != std::string::npos;
         at = ran.err.find("no allele-by-environment test:", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 3u) << ran.err;
    const auto model = tsv_rows(read_file((dir / "one.model.tsv").string()));
    ASSERT_EQ(model.size(), 4u);
    const auto column = [&model](const char* name) {
        return static_cast<std::size_t>(std::find(model[0].begin(), model[0].end(), name) - model[0].begin());
    };
    for (std::size_t r = 1; r < 4; ++r) {
        EXPECT_EQ(model[r][column("gxe_df")], "0");
        EXPECT_EQ(model[r][column("gxe_p")], "NA");
    }
}

// Permutations within a column the model does not hold: the global test
// against the intercept alone, and a warning that its levels' differences
// stay in the residuals.
TEST_F(QuenxTrial, PermutationsWithinAColumnOutsideTheModelSayWhatTheyLeave) {
    const ProgramRun ran = run({"-p", "30", "-s", "4", "-t", "1", "-q", "--permute-within", "site",
                                "--trait", "yield", "-o", "w", "trial.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.err.find("Warning: trait \"yield\": the permutations stay within the levels of "
                           "\"site\", which is not a term of the model"),
              std::string::npos)
        << ran.err;
    const auto model = tsv_rows(read_file((dir / "w.model.tsv").string()));
    std::map<std::string, std::string> line;
    for (std::size_t k = 0; k < model[0].size(); ++k) line[model[0][k]] = model[1][k];
    EXPECT_EQ(line["rank"], "10");
    EXPECT_EQ(line["genetic_df"], "9");
    EXPECT_NE(line["global_f"], "NA");
    EXPECT_NE(line["r_squared_p_two_sided"], "NA");
    // --permute-within none alone asks for a plain run, which any coding takes.
    const ProgramRun plain = run({"-p", "10", "-s", "4", "-q", "--permute-within", "none",
                                  "--coding", "legacy", "--test", "raw", "-o", "p", "trial.csv"});
    EXPECT_EQ(plain.status, 0) << plain.err;
}

TEST_F(QuenxTrial, WhatATrialCannotBeAskedIsRefusedInOneLine) {
    std::ofstream(dir / "trial-gap.csv", std::ios::binary)
        << "p1a,p1b,p2a,p2b,site,yield\nA,B,A,B,north,1\nA,A,B,B,south,2\n";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"--env", "site", "-m", "simplex", "--bounds", "-9,9", "trial.csv"}, 2,
         "Error: --method simplex: a field trial's terms (--env) need the exact method"},
        {{"--env", "site", "--coding", "legacy", "trial.csv"}, 2,
         "Error: --coding legacy: a field trial's terms (--env) need a coding with an intercept: "
         "sum-to-zero or reference=LABEL"},
        {{"--env", "site", "--test", "raw", "trial.csv"}, 2,
         "Error: --test raw: the whole-phenotype shuffle ignores a field trial's terms (--env); "
         "their tests are --test effect's"},
        {{"--maternal", "--bounds", "-9,9", "trial.csv"}, 2,
         "Error: --bounds: with --maternal the box needs --coding reference=LABEL: in "
         "sum-to-zero the maternal effects' own sum would be a second constraint under the box"},
        {{"--env", "site", "quendata.txt"}, 2,
         "Error: --env: quendata.txt is in the numeric format (its header gives the bounds and "
         "the budget, its records one trait); --alleles, --trait, --na, --bounds, --budget and "
         "a field trial's --env, --block, --covariate, --weight, --permute-within, --maternal "
         "and --gxe are for tables"},
        {{"--env", "location", "trial.csv"}, 1,
         "Error: trial.csv: line 1: no column is named \"location\" (the environment); the "
         "header has \"p1a\", \"p1b\", \"p2a\", \"p2b\", \"site\", \"rep\", \"stand\", "
         "\"plants\", \"yield\""},
        {{"--permute-within", "", "trial.csv"}, 2,
         "Error: --permute-within: an empty name; give a column, or none"},
        {{"--gxe", "--block", "rep", "trial.csv"}, 2,
         "Error: --gxe: the allele-by-environment test needs the environments: give --env COL"},
        {{"--maternal", "-m", "simplex", "--bounds", "-9,9", "trial.csv"}, 2,
         "Error: --method simplex: a field trial's terms (--maternal) need the exact method"},
        {{"--maternal", "quendata.txt"}, 2,
         "Error: --maternal: quendata.txt is in the numeric format (its header gives the bounds "
         "and the budget, its records one trait); --alleles, --trait, --na, --bounds, --budget "
         "and a field trial's --env, --block, --covariate, --weight, --permute-within, "
         "--maternal and --gxe are for tables"},
    };
    const std::vector<std::string> before = names();
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-p", "10", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramRun ran = run(args);
        EXPECT_EQ(ran.status, c.status) << c.message;
        const std::size_t last = ran.err.find_last_of('\n', ran.err.size() - 2);
        EXPECT_EQ(ran.err.substr(last == std::string::npos ? 0 : last + 1), std::string(c.message) + "\n");
        EXPECT_EQ(ran.out, "");
        // An option refused before any work says so in its one line.
        if (c.status == 2) {
            EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
        }
        EXPECT_EQ(names(), before) << c.message;
    }
}

}  // namespace
