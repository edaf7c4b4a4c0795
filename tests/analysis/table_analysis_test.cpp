// Tables through the analysis: effects against an independent least-squares
// solve, the same crosses as today's format give the same results, a trait
// alone gives the numbers it has among others, and the library's outputs.
#include "analysis/table_analysis.h"
#include "output/table_outputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "quen/quen.h"
#include "output/outputs.h"

namespace {

// A small generator of its own, so that the fixtures do not depend on the library's.
struct Lcg {
    // The whole generator state: equal seeds give equal sequences, so each fixture below is the
    // same on every run.
    std::uint64_t state;
    std::uint32_t next() {
        // Each call advances the 64-bit state with wrapping arithmetic, and only its top 31 bits
        // are returned, so next() always lies in [0, 2^31).
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state >> 33);
    }
    // Reduces next() modulo n, giving an index 0..n-1; n must be positive.
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
    // Divides by 2^31, which is above every value next() can give, so the result lies in [0, 1).
    double unit() { return next() / 2147483648.0; }
};

// p[0], p[1] are the first parent's alleles and p[2], p[3] the second's, as indices 0..alleles-1
// that csv_of writes under p1a, p1b, p2a, p2b.
struct Cross {
    int p[4];
    double y1, y2;  // NaN: missing
};

// Crosses of `alleles` alleles with two traits; every seventh cross misses its y2.
std::vector<Cross> make_crosses(int alleles, int count, std::uint64_t seed) {
    // A fixed seed makes the crosses reproducible, which the exact counts in the tests (13 or 7
    // missing, labels present) rely on.
    Lcg random{seed};
    std::vector<Cross> crosses;
    for (int i = 0; i < count; ++i) {
        Cross c{};
        double genetic = 0.0;
        for (int k = 0; k < 4; ++k) {
            c.p[k] = random.below(alleles);
            // Each allele adds half its index, and allele 1 loses 1.5 more; for example p = {0, 1,
            // 2, 3} gives 0 + (0.5 - 1.5) + 1 + 1.5 = 2.0.
            genetic += 0.5 * c.p[k] - (c.p[k] == 1 ? 1.5 : 0.0);
        }
        // Quarters: exact in binary, so the text holds the value itself.
        c.y1 = std::round(4.0 * (20.0 + genetic + 3.0 * random.unit())) / 4.0;
        // Crosses 3, 10, 17, ... miss y2: 13 of 90, 7 of 50, 9 of 60. Eighths, like quarters, are
        // exact in binary.
        c.y2 = i % 7 == 3 ? NAN : std::round(8.0 * (5.0 - genetic + 2.0 * random.unit())) / 8.0;
        crosses.push_back(c);
    }
    return crosses;
}

// NaN becomes "NA", and %.17g gives enough digits for the text to read back as the same double.
std::string fixed_value(double v) {
    if (std::isnan(v)) return "NA";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Independent least squares of one trait in the sum-to-zero coding: the
// prediction of a cross is c + sum_k dose_k a_k + sum_{a<b} P(ab) d_ab, where
// dose_k is the expected count of allele k in the offspring and P(ab) the
// chance of the heterozygote ab, an offspring taking one allele of each
// parent at random; a_n = -(a_1 + ... + a_{n-1}).
struct Independent {
    // Holds 1 + n + n(n - 1)/2 values, a_n included though it is derived, in the same order as the
    // library's terms.
    std::vector<double> estimate;  // c, a_1..a_n, then d in pair order
    // Holds only 1 + n values, which is why the test compares standard errors for the first n + 1
    // terms only.
    std::vector<double> se;        // of c and a_1..a_n
    double rss = 0.0;
    double tss = 0.0;
};

// `second` picks y2 over y1, and crosses missing that trait are left out of the fit.
Independent solve_independently(const std::vector<Cross>& crosses, int n, bool second) {
    std::vector<const Cross*> used;
    for (const Cross& c : crosses) {
        // Keeps pointers into `crosses`, so the vector must outlive this function's use of them.
        if (!std::isnan(second ? c.y2 : c.y1)) used.push_back(&c);
    }
    // One column per unordered pair of distinct alleles: n = 4 gives 6.
    const int pairs = n * (n - 1) / 2;
    // Intercept, n - 1 free allele effects and the pairs: n = 4 gives 10 columns.
    const int columns = 1 + (n - 1) + pairs;
    Eigen::MatrixXd x = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(used.size()), columns);
    Eigen::VectorXd y(static_cast<Eigen::Index>(used.size()));
    for (std::size_t i = 0; i < used.size(); ++i) {
        const Cross& c = *used[i];
        const auto r = static_cast<Eigen::Index>(i);
        y(r) = second ? c.y2 : c.y1;
        x(r, 0) = 1.0;
        // The four offspring (one allele from each parent) each have chance 1/4, so every allele
        // occurrence adds 0.25 and each row's doses sum to 2.
        for (int g1 : {c.p[0], c.p[1]}) {
            for (int g2 : {c.p[2], c.p[3]}) {
                for (int allele : {g1, g2}) {
                    // The last allele is not a column; by sum-to-zero it counts as -0.25 on every
                    // free allele column.
                    if (allele < n - 1) x(r, 1 + allele) += 0.25;
                    else for (int k = 0; k < n - 1; ++k) x(r, 1 + k) -= 0.25;
                }
                // A homozygous offspring adds nothing to the pair columns.
                if (g1 != g2) {
                    const int a = std::min(g1, g2), b = std::max(g1, g2);
                    // Skips the pairs whose smaller allele is below a, each u having n - 1 - u of
                    // them; with n = 4, pair (0,1) lands in column 4 and pair (2,3) in column 4 +
                    // 3 + 2 = 9, the last.
                    int column = 1 + (n - 1);
                    for (int u = 0; u < a; ++u) column += n - 1 - u;
                    x(r, column + (b - a - 1)) += 0.25;
                }
            }
        }
    }
    // Column-pivoted QR gives the least-squares solution of x theta = y.
    const Eigen::VectorXd theta = x.colPivHouseholderQr().solve(y);
    Independent out;
    const Eigen::VectorXd residual = y - x * theta;
    out.rss = residual.squaredNorm();
    out.tss = (y.array() - y.mean()).matrix().squaredNorm();
    // Residual variance on N - columns degrees of freedom, e.g. 90 - 10 = 80 for the first trait
    // with n = 4.
    const double sigma2 = out.rss / static_cast<double>(used.size() - columns);
    // Needs x'x invertible, i.e. a design of full column rank.
    const Eigen::MatrixXd covariance = sigma2 * (x.transpose() * x).inverse();
    out.estimate.push_back(theta(0));
    out.se.push_back(std::sqrt(covariance(0, 0)));
    // a_n = -(a_1 + ... + a_{n-1}), so its variance is the sum of every entry of the free alleles'
    // covariance block.
    double last = 0.0, last_variance = 0.0;
    for (int k = 0; k < n - 1; ++k) {
        out.estimate.push_back(theta(1 + k));
        out.se.push_back(std::sqrt(covariance(1 + k, 1 + k)));
        last -= theta(1 + k);
        for (int l = 0; l < n - 1; ++l) last_variance += covariance(1 + k, 1 + l);
    }
    out.estimate.push_back(last);
    out.se.push_back(std::sqrt(last_variance));
    // Pair estimates start at theta(n), since 1 + (n - 1) = n.
    for (int c = 0; c < pairs; ++c) out.estimate.push_back(theta(n + c));
    return out;
}

// Allele index k is written as LABELS[k]; the last label holds a space and a two-byte UTF-8
// letter.
const char* const LABELS[] = {"S1", "S2", "S10", "s 3é"};  // natural order already

std::string csv_of(const std::vector<Cross>& crosses) {
    // Columns in an order of their own, a left-out column and a quoted label.
    std::string text = "\xEF\xBB\xBFid,yield,p1a,p1b,notes,p2a,p2b,height\r\n# a comment\r\n";
    for (std::size_t i = 0; i < crosses.size(); ++i) {
        const Cross& c = crosses[i];
        // Labels with a space are quoted with padding spaces inside the quotes, so the reader must
        // drop those to report "s 3é".
        const auto label = [&](int k) {
            std::string l = LABELS[c.p[k]];
            if (l.find(' ') != std::string::npos) {
                l.insert(0, "\" ");
                l.append(" \"");
            }
            return l;
        };
        std::string id = "c";
        id += std::to_string(i);
        // Field order follows the header: id, yield = y1, p1a, p1b, the ignored notes, p2a, p2b,
        // height = y2.
        const std::string fields[] = {id, fixed_value(c.y1), label(0),
                                      label(1), "x", label(2), label(3), fixed_value(c.y2)};
        for (const std::string& field : fields) text.append(field).append(",");
        // The trailing comma becomes '\r' and a '\n' follows, so each row ends in CRLF like the
        // header.
        text.back() = '\r';
        text += '\n';
    }
    return text;
}

TEST(TableAnalysis, TwoTraitCsvEffectsAreTheLeastSquaresOnesAndNamedByLabels) {
    const int n = 4;
    const std::vector<Cross> crosses = make_crosses(n, 90, 17);
    const quen::TableRead read = quen::read_table_text(csv_of(crosses), "two.csv");
    ASSERT_TRUE(read.ok) << read.error;
    // Labels come back in the order of LABELS, with S2 before S10.
    ASSERT_EQ(read.table.labels(), (std::vector<std::string>{"S1", "S2", "S10", "s 3é"}));
    // id and notes are neither allele nor trait columns, so they are reported as left out.
    ASSERT_EQ(read.table.left_out(), (std::vector<std::string>{"id", "notes"}));
    quen::TableSettings settings;
    settings.permutations = 50;
    settings.seed = 11;
    const quen::TableResults results = quen::analyse_table(read.table, settings);
    ASSERT_EQ(results.traits.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        const quen::TraitResults& trait = results.traits[static_cast<std::size_t>(t)];
        const Independent want = solve_independently(crosses, n, t == 1);
        EXPECT_EQ(trait.model.trait, t == 0 ? "yield" : "height");
        // Height loses the 13 crosses made without y2.
        EXPECT_EQ(trait.model.crosses_used, t == 0 ? 90 : 90 - 13);
        // 1 + 4 + 6 = 11 terms: intercept, four alleles and six pairs.
        ASSERT_EQ(trait.terms.size(), 1u + n + n * (n - 1) / 2);
        // Solver against an independent QR: agreement to 1e-9 of the scale.
        const double tolerance = 1e-9 * (1.0 + std::abs(want.estimate[0]));
        EXPECT_NEAR(trait.model.residual_sum_of_squares, want.rss, 1e-9 * want.tss);
        EXPECT_NEAR(trait.model.r_squared, 1.0 - want.rss / want.tss, 1e-10);
        EXPECT_EQ(trait.terms[0].term, "intercept");
        for (std::size_t j = 0; j < trait.terms.size(); ++j) {
            const quen::Term& term = trait.terms[j];
            EXPECT_NEAR(term.estimate, want.estimate[j], tolerance) << term.term;
            if (j <= static_cast<std::size_t>(n)) {
                EXPECT_NEAR(term.standard_error, want.se[j], 1e-7 * want.se[j]) << term.term;
            }
            EXPECT_EQ(term.trait, trait.model.trait);
        }
        // Names and both labels of each term, in the parameters' order.
        EXPECT_EQ(trait.terms[3].term, "S10");
        EXPECT_EQ(trait.terms[4].term, "s 3é");
        EXPECT_EQ(trait.terms[5].term, "S1:S2");
        EXPECT_EQ(trait.terms[10].term, "S10:s 3é");
        EXPECT_EQ(trait.terms[10].allele_1, "S10");
        EXPECT_EQ(trait.terms[10].allele_2, "s 3é");
        EXPECT_EQ(trait.terms[10].kind, "pair");
        // An allele term carries its own label as both alleles.
        EXPECT_EQ(trait.terms[2].allele_1, "S2");
        EXPECT_EQ(trait.terms[2].allele_2, "S2");
    }
}

// A text in today's format with the crosses and phenotypes of the table.
std::string todays_format(const std::vector<Cross>& crosses, int alleles) {
    // Header: allele count, cross count, then the lower and upper bounds and the budget, which the
    // test copies into the table model.
    std::string text = std::to_string(alleles) + " " + std::to_string(crosses.size()) +
                       " -50.0 50.0 20000\n";
    for (const Cross& c : crosses) {
        // Allele indices are written 1-based.
        text += std::to_string(c.p[0] + 1) + " " + std::to_string(c.p[1] + 1) + " " +
                std::to_string(c.p[2] + 1) + " " + std::to_string(c.p[3] + 1) + " " +
                fixed_value(c.y1) + "\n";
    }
    return text;
}

// The same crosses as a table whose labels are the numbers 1..n and whose only trait is y.
std::string numbered_table(const std::vector<Cross>& crosses) {
    // Tab-separated, the allele columns named by the default names.
    std::string text = "p1a\tp1b\tp2a\tp2b\ty\n";
    for (const Cross& c : crosses) {
        text += std::to_string(c.p[0] + 1) + "\t" + std::to_string(c.p[1] + 1) + "\t" +
                std::to_string(c.p[2] + 1) + "\t" + std::to_string(c.p[3] + 1) + "\t" +
                fixed_value(c.y1) + "\n";
    }
    return text;
}

TEST(TableAnalysis, LabelsOneToNGiveTodaysFormatResults) {
    struct Case {
        int alleles;
        int crosses;
        Method method;
        EffectChoices choices;
    };
    // Covers sum-to-zero, reference to allele 3 and legacy codings, and the simplex method.
    const Case cases[] = {
        {12, 150, Method::exact, {Coding::sum_to_zero, 0, TestKind::effect}},
        {4, 40, Method::exact, {Coding::reference, 3, TestKind::effect}},
        {4, 40, Method::exact, {Coding::legacy, 0, TestKind::raw}},
        {3, 30, Method::simplex, {Coding::legacy, 0, TestKind::raw}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alleles);
        std::vector<Cross> crosses = make_crosses(c.alleles, c.crosses, 99);
        // Every allele present, so that the table has labels 1..n.
        for (int k = 0; k < c.alleles; ++k) crosses[static_cast<std::size_t>(k)].p[0] = k;
        std::istringstream file(todays_format(crosses, c.alleles));
        DataSet todays;
        const DataOutcome outcome =
            parse_cross_data(file, "q.txt", todays, ReadLimits{200, 1 << 30, true});
        ASSERT_EQ(outcome.status, DataStatus::ok) << outcome.error;

        const TableOutcome table = read_cross_table(numbered_table(crosses), "q.tsv", {});
        ASSERT_TRUE(table.table) << table.error;
        ASSERT_EQ(table.table->labels.size(), static_cast<std::size_t>(c.alleles));
        EXPECT_EQ(table.table->labels.back(), std::to_string(c.alleles));  // "12" after "9"
        // The table carries no bounds or budget, so they are taken from the numeric file's header.
        TableModel model;
        model.lower = todays.lower;
        model.upper = todays.upper;
        model.budget = todays.budget;
        const DataSet from_table = trait_data_set(*table.table, 0, model);
        ASSERT_EQ(from_table.phenotypes, todays.phenotypes);
        ASSERT_EQ(from_table.mean, todays.mean);

        const AnalysisOptions options{
            .method = c.method, .seed = 5, .permutations = 60, .threads = 1, .choices = c.choices};
        const AnalysisResult want = analyse(todays, options);
        const std::vector<TraitAnalysis> got = analyse_table(*table.table, model, options);
        ASSERT_EQ(got.size(), 1u);
        // Every estimate and p-value, bit for bit, as their TSV and text show them.
        EXPECT_EQ(tsv_report(got[0].result), tsv_report(want));
        EXPECT_EQ(text_report(got[0].result), text_report(want));
    }
}

TEST(TableAnalysis, ATraitAloneGivesTheNumbersItHasAmongOthers) {
    const std::vector<Cross> crosses = make_crosses(4, 60, 3);
    const std::string csv = csv_of(crosses);
    quen::TableSettings settings;
    settings.permutations = 40;
    settings.seed = 123;
    const quen::TableRead both = quen::read_table_text(csv, "t.csv");
    quen::TableOptions alone_options;
    // Reads only the height trait from the same text.
    alone_options.traits = {"height"};
    const quen::TableRead alone = quen::read_table_text(csv, "t.csv", alone_options);
    ASSERT_TRUE(both.ok && alone.ok);
    const quen::TableResults all = quen::analyse_table(both.table, settings);
    const quen::TableResults one = quen::analyse_table(alone.table, settings);
    // The TSV rows of "height", after its header, are the same bytes.
    const std::string rows_all = all.tsv(), rows_one = one.tsv();
    // Yield's rows come first, so the first row starting with "height\t" begins height's block,
    // which runs to the end.
    const std::size_t first_height = rows_all.find("\nheight\t");
    ASSERT_NE(first_height, std::string::npos);
    EXPECT_EQ(rows_all.substr(first_height + 1), rows_one.substr(rows_one.find('\n') + 1));
    // Guards against a p-value that is zero for every term.
    EXPECT_NE(all.traits[0].terms[1].p_two_sided, 0.0);
}

TEST(TableAnalysis, OutputsHoldEveryTraitInTheTsvOrder) {
    const std::vector<Cross> crosses = make_crosses(4, 50, 8);
    const quen::TableRead read = quen::read_table_text(csv_of(crosses), "o.csv");
    ASSERT_TRUE(read.ok);
    quen::TableSettings settings;
    settings.permutations = 20;
    // Reference coding fixes S10, whose row then shows 0 with NA for its standard error and
    // p-values.
    settings.coding = quen::Coding::reference;
    settings.reference = "S10";
    const quen::TableResults results = quen::analyse_table(read.table, settings);
    const std::string tsv = results.tsv();
    EXPECT_EQ(tsv.substr(0, tsv.find('\n')),
              "trait\tterm\tkind\tallele_1\tallele_2\testimate\tse\tbound\testimable\tp_legacy\t"
              "p_two_sided\tp_max_t\tt\tfixed");
    // Header, then 2 traits x (intercept + 4 alleles + 6 pairs).
    EXPECT_EQ(std::count(tsv.begin(), tsv.end(), '\n'), 1 + 2 * 11);
    EXPECT_NE(tsv.find("yield\tS10\tallele\tS10\tS10\t0\tNA\tfree\tTRUE\tNA\tNA\tNA\tNA\tTRUE\n"),
              std::string::npos);
    const std::string model = results.model_tsv();
    // A header and one row per trait.
    EXPECT_EQ(std::count(model.begin(), model.end(), '\n'), 3);
    EXPECT_EQ(model.substr(0, model.find('\t')), "trait");

    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(results.json());
    EXPECT_EQ(json["coding"], "reference=S10");
    ASSERT_EQ(json["traits"].size(), 2u);
    const auto& yield = json["traits"][0];
    EXPECT_EQ(yield["trait"], "yield");
    std::vector<std::string> keys;
    for (const auto& item : yield["terms"][0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"trait", "term", "kind", "allele_1", "allele_2",
                                              "estimate", "se", "bound", "estimable", "p_legacy",
                                              "p_two_sided", "p_max_t", "t", "fixed"}));
    // The intercept has no allele, so allele_1 is null in the JSON.
    EXPECT_TRUE(yield["terms"][0]["allele_1"].is_null());
    EXPECT_EQ(yield["terms"][3]["term"], "S10");
    EXPECT_EQ(yield["terms"][3]["fixed"], true);
    EXPECT_EQ(yield["terms"].size(), 11u);
    EXPECT_EQ(json["traits"][1]["crosses_used"], 50 - 7);
    EXPECT_TRUE(json["traits"][1]["crosses_used"].is_number_integer());
    // The model's keys in the model TSV's order, the warnings themselves in place of their count.
    std::vector<std::string> model_keys;
    for (const auto& item : yield.items()) model_keys.push_back(item.key());
    // Only the first 11 keys are compared, whatever follows them.
    model_keys.resize(11);
    EXPECT_EQ(model_keys, (std::vector<std::string>{"trait", "crosses_used", "crosses_dropped",
                                                    "rank", "parameters", "r_squared",
                                                    "r_squared_p_two_sided", "r_squared_p_legacy",
                                                    "rss", "tss", "warnings"}));
    EXPECT_TRUE(yield["warnings"].is_array());

    const std::string text = results.text();
    // rfind with position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("# trait \"yield\": 50 crosses used, 0 dropped\n", 0), 0u);
    EXPECT_NE(text.find("# trait \"height\": 43 crosses used, 7 dropped\n"), std::string::npos);
    // Names right-aligned as wide as the longest, "S10:s 3é" (9 bytes).
    EXPECT_NE(text.find("\n    S1:S2     "), std::string::npos);
}

// Each case must throw std::invalid_argument with exactly its message; any other exception escapes
// and fails the test.
TEST(TableAnalysis, SettingsThatCannotBeMetAreRefusedByName) {
    const std::vector<Cross> crosses = make_crosses(4, 30, 8);
    const quen::TableRead read = quen::read_table_text(csv_of(crosses), "e.csv");
    ASSERT_TRUE(read.ok);
    struct Case {
        quen::TableSettings settings;
        const char* message;
    };
    quen::TableSettings reference;
    reference.coding = quen::Coding::reference;
    // "S3" is not among the table's labels.
    reference.reference = "S3";
    quen::TableSettings simplex;
    simplex.method = quen::Method::simplex;
    simplex.coding = quen::Coding::legacy;
    // The table gives no finite bounds, and the simplex is refused without them.
    simplex.test = quen::Test::raw;
    const Case cases[] = {
        {reference, "--coding: reference=\"S3\": e.csv has no allele labelled so; its labels are "
                    "\"S1\", \"S2\", \"S10\", \"s 3é\""},
        {simplex, "--method simplex: a table needs finite --bounds L,U, where the simplex draws "
                  "its starting points"},
    };
    for (const Case& c : cases) {
        try {
            quen::analyse_table(read.table, c.settings);
            ADD_FAILURE() << "no refusal: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The numeric format read into the table model builds, through the one
// design builder, the data set that the numeric reader builds, to the bit:
// numbers outside 1 to n (0, n + 1, negative) add nothing in both.
TEST(TableAnalysis, TheNumericFormatAsATableGivesTheReadersDataSetToTheBit) {
    // Header: 4 alleles, 6 crosses, bounds -2.5 and 7.5, budget 300; the rows hold allele numbers
    // 0, 5, -7 and 9 outside 1..4.
    const std::string text =
        "4 6 -2.5 7.5 300\n"
        "1 2 3 4 1.5\n"
        "2 2 1 1 -0.25\n"
        "0 3 5 4 2.0\n"
        "-7 1 1 2 3.5\n"
        "4 4 4 4 0.125\n"
        "3 1 2 9 1e-3\n";
    // Two streams of the same text, since each parser consumes its own.
    std::istringstream a(text), b(text);
    DataSet read;
    ASSERT_EQ(parse_cross_data(a, "n.txt", read).status, DataStatus::ok);
    CrossTable table;
    const DataOutcome outcome = parse_numeric_table(b, "n.txt", table);
    ASSERT_EQ(outcome.status, DataStatus::ok) << outcome.error;
    EXPECT_EQ(table.format, SourceFormat::numeric);
    EXPECT_EQ(table.labels, (std::vector<std::string>{"1", "2", "3", "4"}));
    ASSERT_EQ(table.traits.size(), 1u);
    EXPECT_EQ(table.traits[0].name, "phenotype");
    // All six crosses count, including those with out-of-range numbers.
    EXPECT_EQ(table.traits[0].used_count, 6);

    // A default request takes the bounds and budget from the file's header.
    const RunPlan plan = plan_run(table, "n.txt", RunRequest{});
    ASSERT_TRUE(plan.problem.none()) << plan.problem.message;
    EXPECT_EQ(plan.model.lower, -2.5);
    EXPECT_EQ(plan.model.upper, 7.5);
    EXPECT_EQ(plan.model.budget, 300);
    const DataSet built = trait_data_set(table, 0, plan.model);
    EXPECT_EQ(built.alleles, read.alleles);
    EXPECT_EQ(built.crosses, read.crosses);
    EXPECT_EQ(built.parameters, read.parameters);
    EXPECT_EQ(built.lower, read.lower);
    EXPECT_EQ(built.upper, read.upper);
    EXPECT_EQ(built.budget, read.budget);
    EXPECT_TRUE(built.labels.empty());  // numbered alleles keep quen's names
    ASSERT_EQ(built.design.rows(), read.design.rows());
    ASSERT_EQ(built.design.columns(), read.design.columns());
    // memcmp demands identical bits, stricter than ==, which treats -0.0 and 0.0 as equal.
    EXPECT_EQ(std::memcmp(built.design.data(), read.design.data(),
                          read.design.rows() * read.design.columns() * sizeof(double)),
              0);
    EXPECT_EQ(built.phenotypes, read.phenotypes);
    EXPECT_EQ(std::memcmp(&built.mean, &read.mean, sizeof(double)), 0);
}

// A numeric file's reference allele is a number from 1 to n; a table's is a
// label that must be among its labels.
TEST(TableAnalysis, PlansFindTheReferenceByTheFormatsNames) {
    // Three alleles, two crosses, bounds 0 and 1, budget 100.
    std::istringstream in("3 2 0 1 100\n1 2 3 1 1.0\n2 3 1 1 2.0\n");
    CrossTable numeric;
    ASSERT_EQ(parse_numeric_table(in, "n.txt", numeric).status, DataStatus::ok);
    struct Case {
        std::string reference;
        int number;
        int label;  // 0: refused
    };
    // "2" and "03" are accepted as numbers 2 and 3; "4" is past the three alleles and "x" has no
    // number (0), so both are refused.
    const Case cases[] = {{"2", 2, 2}, {"03", 3, 3}, {"4", 4, 0}, {"x", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        RunRequest request;
        request.coding = Coding::reference;
        request.reference = c.reference;
        request.reference_number = c.number;
        const RunPlan plan = plan_run(numeric, "n.txt", request);
        if (c.label == 0) {
            EXPECT_TRUE(plan.problem.of_options);
            EXPECT_EQ(plan.problem.message, "--coding: reference=" + c.reference +
                                                ": the data have 3 alleles (labels 1 to 3)");
        } else {
            EXPECT_TRUE(plan.problem.none()) << plan.problem.message;
            EXPECT_EQ(plan.choices.reference_label, c.label);
            EXPECT_EQ(coding_name(plan.choices), "reference=" + std::to_string(c.label));
        }
    }
    // Labels S1, S2, S3, so S3 is reference label 3, its 1-based position.
    const TableOutcome table = read_cross_table(std::string_view("p1a,p1b,p2a,p2b,y\nS1,S2,S3,S1,1\nS2,S2,S1,S3,2\n"),
                                                "t.csv", {});
    ASSERT_TRUE(table.table) << table.error;
    RunRequest request;
    request.coding = Coding::reference;
    request.reference = "S3";
    // The table carries no bounds, so they are given here; the budget falls back to
    // DEFAULT_TABLE_BUDGET.
    request.lower = -1.0;
    request.upper = 2.0;
    const RunPlan plan = plan_run(*table.table, "t.csv", request);
    EXPECT_TRUE(plan.problem.none()) << plan.problem.message;
    EXPECT_EQ(plan.choices.reference_label, 3);
    EXPECT_EQ(coding_name(plan.choices), "reference=S3");
    EXPECT_EQ(plan.model.lower, -1.0);
    EXPECT_EQ(plan.model.budget, DEFAULT_TABLE_BUDGET);
    // Reuses the request with a label the table lacks, which yields the message listing its
    // labels.
    request.reference = "S4";
    EXPECT_EQ(plan_run(*table.table, "t.csv", request).problem.message,
              "--coding: reference=\"S4\": t.csv has no allele labelled so; its labels are "
              "\"S1\", \"S2\", \"S3\"");
}

}  // namespace
