/*
 * Tests the text, TSV, JSON and summary writers against one made-up analysis result whose values
 * are hard to print exactly: very long, subnormal, huge, infinite and NaN. The TSV and JSON tests
 * parse the output back and require the same double, or NA, null or a spelled name where a value
 * is missing or not finite. The text-file tests pin exact column widths and spellings. Other tests
 * cover the clamping of R squared, the order of the summary's family-wise table, and how an
 * uncertified optimum is reported.
 */
#include "output/outputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Three alleles, six parameters, with values whose shortest forms are long,
// tiny, huge and not finite.
AnalysisResult made_up_result() {
    AnalysisResult r;
    r.method = Method::exact;
    r.alleles = 3;
    r.crosses = 9;
    r.parameters = 6;
    r.permutations = 7;
    r.rank = 5;
    // In double arithmetic 0.1 + 0.2 is 0.30000000000000004, so rss and optimum_rss are equal. Its
    // shortest round-trip form needs 17 significant digits.
    r.rss = 0.1 + 0.2;
    r.optimum_rss = 0.30000000000000004;
    r.tss = 1e300;
    r.phenotype_mean = -24.131944497426353;
    r.r_squared = NaN;
    r.r_squared_p_legacy = 0.0;
    r.r_squared_p_two_sided = 1.0 / 8;
    r.optimum_certified = true;
    // -2.5e-310 is below the smallest normal double, so it is subnormal. -Inf and the 0.1 checked
    // elsewhere are also here.
    const double values[6] = {1.0 / 3, -2.5e-310, 6.02214076e23, -Inf, 0.1, 7.0};
    for (int j = 0; j < 6; ++j) {
        // Fields in order: estimate, se, bound, estimable, p_legacy, p_two_sided, p_max_t. The se
        // is 2^-(j+3), exact in binary (0.125 for j = 0), except a NaN for j = 1. Only j = 5 is
        // not estimable. For j = 3, p_legacy is 4/7, printed 0.571 in the text file, and p_max_t
        // is NaN.
        ParameterResult p{values[j], j == 1 ? NaN : std::ldexp(1.0, -j - 3), BoundState::free,
                          j != 5, (7.0 - j) / 7, (1.0 + j) / 8, j == 3 ? NaN : (2.0 + j) / 8};
        r.parameter.push_back(p);
    }
    // Parameter 4 (pair 1-3) is the only one on a bound, which the TSV and JSON bound columns
    // check.
    r.parameter[4].bound = BoundState::upper;
    // The quote and tab put characters that JSON must escape into the warning text.
    r.warnings = {{WarningKind::on_bound, "Warning: one"}, {WarningKind::constant, "Warning: \"two\"\ttabbed"}};
    return r;
}


// A TSV or JSON value read back: NA/null as no value.
bool same_double(const std::string& text, bool present, double value) {
    // A missing value must be written NA and a NaN as NaN. Anything else must parse completely
    // with strtod, which also accepts -Inf, and give the identical bit pattern.
    if (!present) return text == "NA";
    if (std::isnan(value)) return text == "NaN";
    char* end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    return *end == '\0' && bits(read) == bits(value);
}

TEST(QuenxOutputs, TsvReadsBackToTheSameDoubles) {
    const AnalysisResult r = made_up_result();
    // One header row plus one row per parameter gives 7.
    const auto rows = tsv_rows(tsv_report(r));
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"parameter", "kind", "estimate", "se", "bound",
                                                  "estimable", "p_legacy", "p_two_sided",
                                                  "p_max_t", "t", "fixed"}));
    // Alleles come first, then pairs in the order 1-2, 1-3, 2-3.
    const char* names[6] = {"1", "2", "3", "1-2", "1-3", "2-3"};
    for (int j = 0; j < 6; ++j) {
        const auto& row = rows[static_cast<std::size_t>(j) + 1];
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        ASSERT_EQ(row.size(), 11u) << j;
        EXPECT_EQ(row[0], names[j]);
        EXPECT_EQ(row[1], j < 3 ? "allele" : "pair");
        const bool e = p.estimable;
        EXPECT_PRED3(same_double, row[2], e, p.estimate);
        // A NaN se counts as missing, so j = 1 expects NA rather than NaN.
        EXPECT_PRED3(same_double, row[3], e && !std::isnan(p.se), p.se);
        // A non-estimable parameter (j = 5) has no bound state at all.
        EXPECT_EQ(row[4], !e ? "NA" : j == 4 ? "upper" : "free");
        EXPECT_EQ(row[5], e ? "TRUE" : "FALSE");
        EXPECT_PRED3(same_double, row[6], e, p.p_legacy);
        EXPECT_PRED3(same_double, row[7], e, p.p_two_sided);
        EXPECT_PRED3(same_double, row[8], e && !std::isnan(p.p_max_t), p.p_max_t);
    }
    // Row 4 is parameter j = 3, whose estimate is -Inf. Row 2 is the subnormal j = 1.
    EXPECT_EQ(rows[4][2], "-Inf");
    EXPECT_EQ(rows[2][2], "-2.5e-310");
}

TEST(QuenxOutputs, JsonReadsBackToTheSameDoublesAndNamesTheRest) {
    const AnalysisResult r = made_up_result();
    QuenxSettings settings;
    // 4294967295 is the largest uint32, so the seed must survive without sign or width loss.
    settings.seed = 4294967295u;
    // Non-ASCII letters and quotes in the file name must come back unchanged after JSON parsing.
    settings.data_file = "d\u00e9j\u00e0 \"vu\".txt";
    const auto json = nlohmann::json::parse(json_report(r, settings));
    EXPECT_EQ(json["seed"].get<std::uint32_t>(), 4294967295u);
    EXPECT_EQ(json["data_file"], settings.data_file);
    EXPECT_EQ(json["method"], "exact");
    // The result says 7 permutations, yet 1000 is expected, so this entry does not come from
    // r.permutations.
    EXPECT_EQ(json["permutations"], 1000);
    const auto& fit = json["fit"];
    EXPECT_EQ(bits(fit["rss"].get<double>()), bits(r.rss));
    EXPECT_EQ(bits(fit["tss"].get<double>()), bits(1e300));
    EXPECT_EQ(bits(fit["phenotype_mean"].get<double>()), bits(r.phenotype_mean));
    EXPECT_EQ(fit["r_squared"], "NaN");
    EXPECT_EQ(fit["rank"], 5);
    EXPECT_EQ(fit["parameter_count"], 6);
    const auto& rows = json["parameters"];
    ASSERT_EQ(rows.size(), 6u);
    for (int j = 0; j < 6; ++j) {
        const auto& row = rows[static_cast<std::size_t>(j)];
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        // Missing values must be null. Non-finite ones must be the string shortest gives, such as
        // "-Inf". Finite ones must be numbers with the same bits.
        const auto check = [&](const char* key, bool present, double value) {
            if (!present) {
                EXPECT_TRUE(row[key].is_null()) << key << " " << j;
            } else if (!std::isfinite(value)) {
                EXPECT_EQ(row[key], shortest(value)) << key << " " << j;
            } else {
                EXPECT_EQ(bits(row[key].get<double>()), bits(value)) << key << " " << j;
            }
        };
        check("estimate", p.estimable, p.estimate);
        check("se", p.estimable && !std::isnan(p.se), p.se);
        check("p_legacy", p.estimable, p.p_legacy);
        check("p_two_sided", p.estimable, p.p_two_sided);
        check("p_max_t", p.estimable && !std::isnan(p.p_max_t), p.p_max_t);
        EXPECT_EQ(row["estimable"], p.estimable);
    }
    EXPECT_EQ(rows[3]["estimate"], "-Inf");
    EXPECT_EQ(rows[4]["bound"], "upper");
    EXPECT_EQ(rows[0]["bound"], "free");
    EXPECT_TRUE(rows[5]["bound"].is_null());
    EXPECT_TRUE(rows[0]["estimable"].is_boolean());
    // The reason for parameter 5 must quote the rank against the parameter count (rank 5, six
    // parameters).
    EXPECT_NE(rows[5]["reason"].get<std::string>().find("rank 5 of 6"), std::string::npos);
    EXPECT_EQ(json["warnings"], nlohmann::json(warning_lines(r.warnings)));
}

TEST(QuenxOutputs, LegacyPValuesAreWrittenAsTheirCountOverK) {
    // quen's arithmetic for 130 of 1000 permutations below leaves
    // 0.12999999999999923: PREFIX.txt keeps quen's figure, the TSV and JSON
    // show the 0.13 it stands for.
    double quen = 1.0;
    // Taking 0.001 from 1 870 times mimics a count of 130 over 1000, and the rounding errors
    // accumulate away from 0.13.
    for (int i = 0; i < 870; ++i) quen -= 0.001;
    ASSERT_NE(quen, 0.13);
    AnalysisResult r = made_up_result();
    r.permutations = 1000;
    r.r_squared = 0.5;
    r.r_squared_p_legacy = quen;
    for (auto& p : r.parameter) p.p_legacy = quen;
    // R squared fills 18 columns at four decimals and the legacy p 12 columns at three, plus a
    // newline: 31 characters.
    EXPECT_EQ(text_report(r).substr(0, 31), "            0.5000       0.130\n");
    const auto rows = tsv_rows(tsv_report(r));
    EXPECT_EQ(rows[1][6], "0.13");
    const auto json = nlohmann::json::parse(json_report(r, QuenxSettings{}));
    EXPECT_EQ(json["fit"]["r_squared_p_legacy"].get<double>(), 0.13);
    EXPECT_EQ(json["parameters"][0]["p_legacy"].get<double>(), 0.13);
    // Checks the raw JSON text as well, so the number is written as 0.13 and not merely parsed to
    // it.
    EXPECT_NE(json_report(r, QuenxSettings{}).find("\"p_legacy\": 0.13,"), std::string::npos);
}

TEST(QuenxOutputs, RSquaredIsClampedOnlyWhereItIsAProportion) {
    // Just above 1 by two units in the last place.
    const double above = 1.0000000000000004;
    const struct {
        const char* what;
        Method method;
        bool certified, on_a_bound;
        double r_squared, shown;
    } cases[] = {
        {"exact, free, just above 1", Method::exact, true, false, above, 1.0},
        {"exact, free, just below 0", Method::exact, true, false, -1e-17, 0.0},
        {"exact, free, inside", Method::exact, true, false, 0.75, 0.75},
        // On a bound the fit is no projection: explained over total may pass 1.
        {"exact, on a bound", Method::exact, true, true, 1.25, 1.25},
        {"exact, uncertified", Method::exact, false, false, above, above},
        {"simplex", Method::simplex, true, false, above, above},
    };
    for (const auto& c : cases) {
        AnalysisResult r = made_up_result();
        r.method = c.method;
        r.optimum_certified = c.certified;
        // made_up_result puts parameter 4 on an upper bound, so bounds are cleared here. Otherwise
        // every case would count as on a bound and none would be clamped.
        for (auto& p : r.parameter) p.bound = BoundState::free;
        if (c.on_a_bound) r.parameter[2].bound = BoundState::lower;
        r.r_squared = c.r_squared;
        EXPECT_EQ(bits(reported_r_squared(r)), bits(c.shown)) << c.what;
        QuenxSettings settings;
        // The settings' method is matched to the result's so the JSON writer sees the same case.
        settings.method = c.method;
        const auto json = nlohmann::json::parse(json_report(r, settings));
        EXPECT_EQ(bits(json["fit"]["r_squared"].get<double>()), bits(c.shown)) << c.what;
    }
    AnalysisResult r = made_up_result();
    r.r_squared = NaN;
    // A NaN R squared is passed through, not clamped into the range.
    EXPECT_TRUE(std::isnan(reported_r_squared(r)));
}

TEST(QuenxOutputs, ValuesThatAreNotFiniteAreSpelledInTheExactTextFile) {
    // Parameter 3's estimate is -Inf; R squared a NaN with its sign bit set,
    // as 0 / 0 gives, which printf writes "-nan".
    AnalysisResult r = made_up_result();
    // Negating the quiet NaN sets its sign bit.
    r.r_squared = -NaN;
    r.phenotype_mean = Inf;
    const std::string text = text_report(r);
    // The legacy p of 0.0 prints as 0.000, while the NaN and Inf are spelled out in the same
    // widths.
    EXPECT_EQ(text.substr(0, 50), "               NaN       0.000\n               Inf\n") << text;
    EXPECT_NE(text.find("  1  2        -Inf       0.571\n"), std::string::npos) << text;
    // For simplex the text file must instead match printf's own output for the same formats.
    r.method = Method::simplex;
    char quens[80];
    std::snprintf(quens, sizeof quens, "%18.4f%12.3f\n%18.4f\n", r.r_squared, 0.0, Inf);
    EXPECT_EQ(text_report(r).substr(0, 50), quens);
    // Confirms printf writes -nan here, so the exact file's NaN is a real difference.
    EXPECT_NE(std::string(quens).find("-nan"), std::string::npos) << quens;
}

TEST(QuenxOutputs, TextFileHasQuensColumns) {
    AnalysisResult r = made_up_result();
    r.r_squared = 0.75;
    r.r_squared_p_legacy = 0.012;
    r.phenotype_mean = 10.5;
    r.alleles = 2;
    r.parameters = 3;
    // Keeps the first three parameters of the made-up result and overwrites what the text file
    // shows.
    r.parameter.resize(3);
    r.parameter[0].estimate = 1.25;
    r.parameter[0].p_legacy = 0.034;
    r.parameter[1].estimate = -0.75;
    r.parameter[1].p_legacy = 0.21;
    r.parameter[2].estimate = 0.5;
    r.parameter[2].p_legacy = 0.478;
    for (auto& p : r.parameter) p.estimable = true;
    EXPECT_EQ(text_report(r),
              "            0.7500       0.012\n"
              "           10.5000\n"
              "     1      1.2500       0.034\n"
              "     2     -0.7500       0.210\n"
              "  1  2      0.5000       0.478\n");
}

TEST(QuenxOutputs, SummaryListsTheSmallestFamilyWisePValuesFirstTiesInParameterOrder) {
    // Four alleles, ten parameters. 4 (index 3) has none, 1-3 (index 5) is
    // not estimable; of the rest the five smallest p_max_t, ties in
    // parameter order: 2-3 (0.05), then 2 and 1-2 (0.1), then 1 and 3 (0.5);
    // 1-4 (0.5, after them) and the larger ones are left out.
    AnalysisResult r = made_up_result();
    r.alleles = 4;
    r.parameters = 10;
    const double p_max_t[10] = {0.5, 0.1, 0.5, NaN, 0.1, 0.01, 0.5, 0.05, 0.9, 0.7};
    // Every parameter starts equal, so only p_max_t and estimability decide the order.
    r.parameter.assign(10, ParameterResult{1.5, 0.1, BoundState::free, true, 0.2, 0.3, 0.0});
    for (int j = 0; j < 10; ++j) {
        r.parameter[static_cast<std::size_t>(j)].p_max_t = p_max_t[j];
        // Distinct estimates make each row's line different.
        r.parameter[static_cast<std::size_t>(j)].estimate = j;
    }
    // Parameter 5 has the smallest p_max_t, 0.01, so leaving it out proves non-estimable
    // parameters are excluded.
    r.parameter[5].estimable = false;
    QuenxSettings settings;
    const std::string text = summary(r, settings);
    const std::size_t table = text.find("Smallest family-wise p-values:\n");
    ASSERT_NE(table, std::string::npos) << text;
    std::istringstream lines(text.substr(table));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);  // the column names
    std::vector<std::string> names;
    while (std::getline(lines, line)) names.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, (std::vector<std::string>{"2-3", "2", "1-2", "1", "3"})) << text;
}

TEST(QuenxOutputs, AnUncertifiedSolveIsNeverPresentedAsExact) {
    AnalysisResult r = made_up_result();
    r.optimum_certified = false;
    // The summary must report this count along with the uncertified main solve.
    r.uncertified_permutations = 3;
    QuenxSettings settings;
    const std::string text = summary(r, settings);
    EXPECT_NE(text.find("could not be certified as the least-squares optimum"), std::string::npos) << text;
    EXPECT_NE(text.find("3 permutation solves could not be certified"), std::string::npos) << text;
    const auto json = nlohmann::json::parse(json_report(r, settings));
    EXPECT_EQ(json["fit"]["optimum_certified"], false);
    EXPECT_EQ(json["fit"]["uncertified_permutations"], 3);
}

}  // namespace
