/*
 * Checks that html_input builds page input that agrees with the JSON and TSV reports of the same
 * analysis. Each run reads the example data into storage, sizes it, analyses it, and then gives
 * the result to html_input, json_report and tsv_report side by side. Other tests check three more
 * things: keeping the permutation R squared values leaves the other reports unchanged, pairs of a
 * rank-deficient fit are flagged not estimable, and file_sha256 matches the sha256sum tool.
 * Figures are compared bit for bit, and a JSON null is accepted only where the page holds NaN.
 */
#include "output/html_input.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "output/outputs.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The example data set that most tests here analyse.
const fs::path EXAMPLE = fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt";
// 4 alleles, rank 4 of 10: pairs the crosses cannot determine.
const fs::path RANK_DEFICIENT = fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "rank_deficient.quendata.txt";

// size_for_data runs only after the read, because it sizes storage for what was read. A failed
// read is a non-fatal expectation, so the caller still gets the storage back.
std::unique_ptr<RunStorage> load(const fs::path& path) {
    auto storage = make_storage();
    const DataOutcome data = read_cross_data(path.string(), storage->data);
    EXPECT_EQ(data.status, DataStatus::ok) << data.error;
    size_for_data(*storage);
    return storage;
}

// Every separator ends a part, and empty parts are kept. "1-2" split on '-' gives "1" and "2",
// while text ending in the separator yields a final empty string.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The same double, NaN included.
bool same(double a, double b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// A JSON figure against the page's: null stands for NaN.
void expect_figure(const nlohmann::json& json, double value, const std::string& what) {
    // JSON cannot hold NaN, so a null on the JSON side passes only if the page's value is NaN.
    if (json.is_null()) {
        EXPECT_TRUE(std::isnan(value)) << what << ": " << value;
    } else {
        // Bit-for-bit equality: the page must carry the analysis's own double, not a rounded copy.
        EXPECT_TRUE(same(json.get<double>(), value)) << what << ": " << json << " vs " << value;
    }
}

// One analysis to run: a label for failure messages, the method, and the coding and test choices.
struct Analysed {
    const char* what;
    Method method;
    EffectChoices choices;
};

// Both methods and all three codings, so each coding and test kind's wording on the page is
// compared with the JSON.
const Analysed RUNS[] = {
    {"exact, sum-to-zero, effect test", Method::exact, {Coding::sum_to_zero, 0, TestKind::effect}},
    {"exact, legacy, raw test", Method::exact, {Coding::legacy, 0, TestKind::raw}},
    {"exact, reference=2, effect test", Method::exact, {Coding::reference, 2, TestKind::effect}},
    {"simplex", Method::simplex, {Coding::legacy, 0, TestKind::raw}},
};

TEST(HtmlInput, ShowsWhatTheFilesShow) {
    // Each run's page input against the JSON and TSV of the same analysis:
    // the same figures for every allele and pair, the TSV's table, and the
    // R squared p-value recounted from the permutation values kept for it.
    for (const Analysed& run : RUNS) {
        auto storage = load(EXAMPLE);
        // Exact runs use 200 permutations and simplex runs 30. k is reused below for the
        // kept-value count and the p-value.
        const int k = run.method == Method::exact ? 200 : 30;
        const AnalysisResult r =
            analyse(storage->data, AnalysisOptions{.method = run.method,
                                                   .seed = 11u,
                                                   .permutations = k,
                                                   .threads = 2,
                                                   .choices = run.choices,
                                                   .keep_permutation_r_squared = true});
        QuenxSettings settings;
        settings.data_file = "quendata.txt";
        settings.method = run.method;
        settings.permutations = k;
        settings.seed = 11u;
        settings.threads = 2;
        // The checksum and run id go through unchanged. The test expects them back in
        // data_checksum and in the last settings row.
        const HtmlReportInput in = html_input(r, settings, "c0ffee", "run-1");

        EXPECT_EQ(in.title, "quenx: quendata.txt") << run.what;
        // Settings are ordered pairs, and the page shows them in that order, so the keys are
        // compared as a list.
        std::vector<std::string> keys;
        for (const auto& [key, value] : in.settings) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"program", "data file", "method", "coding", "test",
                                                  "permutations", "random stream", "threads",
                                                  "run id"}))
            << run.what;
        const nlohmann::json json = nlohmann::json::parse(json_report(r, settings));
        EXPECT_EQ(in.settings[1].second, "quendata.txt");
        EXPECT_EQ(in.settings[2].second, json["method"]) << run.what;
        EXPECT_EQ(in.settings[3].second, json["coding"]) << run.what;
        // The test row joins the JSON's test name and its permutation source with ": ".
        EXPECT_EQ(in.settings[4].second,
                  json["test"].get<std::string>() + ": " +
                      json["p_two_sided_and_p_max_t_from"].get<std::string>())
            << run.what;
        EXPECT_EQ(in.settings[5].second, std::to_string(k));
        // The random stream row is the generator's name followed by its stream in parentheses.
        EXPECT_EQ(in.settings[6].second, json["rng"].get<std::string>() + " (" +
                                             json["rng_stream"].get<std::string>() + ")");
        EXPECT_EQ(in.settings[7].second, "2");
        EXPECT_EQ(in.settings[8].second, "run-1");
        EXPECT_EQ(in.seed, 11u);
        EXPECT_EQ(in.data_checksum, "c0ffee");
        EXPECT_EQ(in.warnings, warning_lines(r.warnings)) << run.what;

        // The example data has a single trait.
        ASSERT_EQ(in.traits.size(), 1u);
        const HtmlTrait& t = in.traits[0];
        EXPECT_EQ(t.name, "phenotype");
        expect_figure(json["fit"]["r_squared"], t.r_squared, run.what);
        EXPECT_EQ(t.crosses, json["fit"]["crosses"]);
        EXPECT_EQ(t.rank, json["fit"]["rank"]);
        EXPECT_EQ(t.parameters, json["fit"]["parameter_count"]);
        // keep_permutation_r_squared was set, so every permutation's R squared must reach the
        // page.
        ASSERT_EQ(t.permutation_r_squared.size(), static_cast<std::size_t>(k)) << run.what;
        int at_least = 0;
        // Written as !(v < observed) so that a NaN permutation value counts as at least as large.
        // With k = 200 and 9 such values, p = 10 / 201.
        for (const double v : t.permutation_r_squared) at_least += !(v < r.r_squared);
        EXPECT_TRUE(same(t.r_squared_p, (1.0 + at_least) / (k + 1.0))) << run.what;
        expect_figure(json["fit"]["r_squared_p_two_sided"], t.r_squared_p, run.what);

        // Every parameter of the JSON, found by its name among the alleles and pairs.
        ASSERT_EQ(t.alleles.size(), 4u);
        // Four alleles give 4 × 3 / 2 = 6 unordered pairs.
        ASSERT_EQ(t.pairs.size(), 6u);
        // JSON names are one-based: "3" for an allele or "1-2" for a pair. The page's indices are
        // zero-based, hence the subtractions below.
        for (const auto& p : json["parameters"]) {
            const std::string name = p["parameter"];
            const std::vector<std::string> ends = split(name, '-');
            double estimate, se, p_two_sided, p_family;
            bool estimable;
            if (ends.size() == 1) {
                const HtmlAlleleEffect& a = t.alleles[std::stoul(name) - 1];
                EXPECT_EQ(a.label, name);
                estimate = a.estimate, se = a.se, p_two_sided = a.p, p_family = a.p_family;
                estimable = a.estimable;
            } else {
                const int i = std::stoi(ends[0]) - 1, j = std::stoi(ends[1]) - 1;
                const HtmlPairEffect* found = nullptr;
                // Matched on (i, j) exactly as stored, so a pair held reversed on the page would
                // not be found.
                for (const auto& pair : t.pairs) {
                    if (pair.i == i && pair.j == j) found = &pair;
                }
                ASSERT_NE(found, nullptr) << name;
                estimate = found->estimate, se = found->se, p_two_sided = found->p;
                p_family = found->p_family, estimable = found->estimable;
            }
            const std::string what = std::string(run.what) + ", " + name;
            EXPECT_EQ(estimable, p["estimable"].get<bool>()) << what;
            // Only the estimable flag must agree for a parameter that cannot be estimated; its
            // figures are not compared.
            if (!estimable) continue;
            expect_figure(p["estimate"], estimate, what);
            expect_figure(p["se"], se, what);
            expect_figure(p["p_two_sided"], p_two_sided, what);
            // The page's family-wise p is the JSON's p_max_t.
            expect_figure(p["p_max_t"], p_family, what);
        }

        // The TSV's columns and rows; each cell sorts by the TSV's value.
        std::vector<std::string> lines = split(tsv_report(r), '\n');
        // tsv_report ends each line with a newline, so split leaves one empty part at the end.
        lines.pop_back();  // after the last newline
        EXPECT_EQ(t.table_columns, split(lines[0], '\t'));
        ASSERT_EQ(t.table_rows.size(), lines.size() - 1) << run.what;
        for (std::size_t row = 0; row < t.table_rows.size(); ++row) {
            const std::vector<std::string> tsv = split(lines[row + 1], '\t');
            const HtmlTableRow& shown = t.table_rows[row];
            ASSERT_EQ(shown.cells.size(), tsv.size());
            EXPECT_EQ(shown.cells[0], tsv[0]);
            // The first sort key is the row's one-based position, so sorting on it restores the
            // files' row order.
            EXPECT_EQ(shown.sort_keys[0], row + 1.0) << "the files' order";
            for (std::size_t c = 1; c < tsv.size(); ++c) {
                const std::string what = std::string(run.what) + ", " + tsv[0] + ", " + lines[0];
                char* end = nullptr;
                // end reaching the string's end means the whole cell parsed as a number. "NA" is
                // tested first because strtod may accept it as a NaN spelling.
                const double value = std::strtod(tsv[c].c_str(), &end);
                if (tsv[c] == "NA") {
                    EXPECT_TRUE(std::isnan(shown.sort_keys[c])) << what << " column " << c;
                    EXPECT_EQ(shown.cells[c], "NA");
                } else if (end == tsv[c].c_str() + tsv[c].size()) {
                    EXPECT_TRUE(same(shown.sort_keys[c], value)) << what << " column " << c;
                    // Fewer digits, the same number to them.
                    EXPECT_NEAR(std::strtod(shown.cells[c].c_str(), nullptr), value,
                                std::fabs(value) * 5e-3)
                        << what << " column " << c;
                } else {
                    // Text cells, such as a term's kind, are shown as the TSV gives them but must
                    // still sort on a number.
                    EXPECT_EQ(shown.cells[c], tsv[c]) << what << " column " << c;
                    EXPECT_FALSE(std::isnan(shown.sort_keys[c])) << tsv[c] << " sorts";
                }
            }
        }
    }
}

// Two runs with the same seed differ only in keeping the permutation R squared values. Their text,
// TSV and JSON reports must match byte for byte.
TEST(HtmlInput, ThePermutationValuesAreKeptOnlyWhenAskedAndChangeNothingElse) {
    for (const Analysed& run : RUNS) {
        auto storage = load(EXAMPLE);
        const AnalysisResult plain =
            analyse(storage->data, AnalysisOptions{.method = run.method,
                                                   .seed = 4u,
                                                   .permutations = 25,
                                                   .threads = 2,
                                                   .choices = run.choices});
        // Fresh storage, so the second analysis starts from freshly read data just as the first
        // did.
        storage = load(EXAMPLE);
        const AnalysisResult kept =
            analyse(storage->data, AnalysisOptions{.method = run.method,
                                                   .seed = 4u,
                                                   .permutations = 25,
                                                   .threads = 2,
                                                   .choices = run.choices,
                                                   .keep_permutation_r_squared = true});
        EXPECT_TRUE(plain.permutation_r_squared.empty()) << run.what;
        EXPECT_EQ(kept.permutation_r_squared.size(), 25u) << run.what;
        EXPECT_EQ(text_report(kept), text_report(plain)) << run.what;
        EXPECT_EQ(tsv_report(kept), tsv_report(plain)) << run.what;
        // Default settings on both sides, so any difference can come only from the results.
        EXPECT_EQ(json_report(kept, {}), json_report(plain, {})) << run.what;
    }
}

// The rank-deficient data has 4 alleles, so parameters 0 to 3 are the alleles and the pairs follow
// from index 4.
TEST(HtmlInput, PairsTheCrossesCannotDetermineAreMarkedSo) {
    auto storage = load(RANK_DEFICIENT);
    const AnalysisResult r =
        analyse(storage->data, AnalysisOptions{.method = Method::exact,
                                               .seed = 2u,
                                               .permutations = 20,
                                               .threads = 1,
                                               .choices = {Coding::legacy, 0, TestKind::raw},
                                               .keep_permutation_r_squared = true});
    const HtmlReportInput in = html_input(r, {}, "", "");
    int not_estimable = 0;
    for (std::size_t c = 0; c < in.traits[0].pairs.size(); ++c) {
        const bool estimable = in.traits[0].pairs[c].estimable;
        // Pair c on the page is parameter 4 + c, which holds only if the page keeps the
        // parameters' pair order.
        EXPECT_EQ(estimable, r.parameter[4 + c].estimable) << c;
        not_estimable += !estimable;
    }
    EXPECT_GT(not_estimable, 0);
    // The rank warning among them.
    ASSERT_FALSE(in.warnings.empty());
    // The first warning must be the rank warning, naming the rank and the parameter count.
    EXPECT_NE(in.warnings[0].find("rank 4 of 10"), std::string::npos) << in.warnings[0];
}

// The expected digest comes from the sha256sum tool, and the test skips when the tool is missing
// or fails. An unreadable path must raise runtime_error naming the path, the purpose and the
// system's error text.
TEST(FileSha256, AsSha256sumPrintsItAndNamesAFileItCannotRead) {
    std::FILE* pipe = ::popen(("sha256sum '" + EXAMPLE.string() + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // 64 hex digits and a terminating zero. Only the first 64 bytes of the tool's output, the
    // digest, are read.
    char digest[65] = {};
    const bool read = std::fread(digest, 1, 64, pipe) == 64;
    // The pipe is closed before any skip, and its exit status shows whether the tool ran at all.
    const int status = ::pclose(pipe);
    if (!read || status != 0) GTEST_SKIP() << "no sha256sum on this machine";
    EXPECT_EQ(file_sha256(EXAMPLE.string()), std::string(digest, 64));
    try {
        file_sha256("/nonexistent/quendata.txt");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "/nonexistent/quendata.txt: cannot read it for the report's checksum: No such "
                     "file or directory");
    }
}

}  // namespace
