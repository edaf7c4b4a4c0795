/*
 * Tests the report writers and the output-file guards. A made-up AnalysisResult with awkward
 * doubles goes through tsv_report and json_report, and the tests read both back to check every
 * value bit for bit, with NA or null standing for values that are not present. text_report is
 * checked against a fixed-width layout, and summary and the JSON must both say when an optimum is
 * uncertified. A fixture folder checks that write_output_files leaves earlier files untouched when
 * any write fails, and that output_replaces_data refuses outputs that are the data file itself,
 * however that path is spelled or linked.
 */
#include "quenx/outputs.h"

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

// NaN and Inf give made_up_result values that have no finite decimal form.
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
    // 0.1 + 0.2 is 0.30000000000000004, so its shortest round-trip form needs 17 significant
    // digits. The next line writes the same double out.
    r.rss = 0.1 + 0.2;
    r.optimum_rss = 0.30000000000000004;
    r.tss = 1e300;
    r.phenotype_mean = -24.131944497426353;
    r.r_squared = NaN;
    r.r_squared_p_legacy = 0.0;
    r.r_squared_p_two_sided = 1.0 / 8;
    r.optimum_certified = true;
    // -2.5e-310 is below the smallest normal double (about 2.2e-308), so it checks that subnormals
    // round-trip.
    const double values[6] = {1.0 / 3, -2.5e-310, 6.02214076e23, -Inf, 0.1, 7.0};
    for (int j = 0; j < 6; ++j) {
        // se is 2^(-j-3), from 0.125 at j = 0 down to 2^-8 at j = 5, and NaN at j = 1. Only
        // parameter 5 (pair 2-3) is not estimable. p_legacy runs from 1 down to 1 - 5/7, and
        // p_max_t is NaN at j = 3.
        ParameterResult p{values[j], j == 1 ? NaN : std::ldexp(1.0, -j - 3), BoundState::free,
                          j != 5, 1.0 - j / 7.0, (1.0 + j) / 8, j == 3 ? NaN : (2.0 + j) / 8};
        r.parameter.push_back(p);
    }
    // Only parameter 4 (pair 1-3) is on a bound; every other parameter stays free.
    r.parameter[4].bound = BoundState::upper;
    // The quote and tab check that warnings are escaped in JSON and survive intact.
    r.warnings = {"Warning: one", "Warning: \"two\"\ttabbed"};
    return r;
}

// Splits each line at every tab and keeps empty fields, so "a\t\tb" gives {"a", "", "b"}. A final
// newline adds no empty row, because getline stops at the end of the text.
std::vector<std::vector<std::string>> tsv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        // The text after the last tab is always kept, so a line with no tab is one field and a
        // line ending in a tab ends with "".
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    return rows;
}

// A TSV or JSON value read back: NA/null as no value.
bool same_double(const std::string& text, bool present, double value) {
    // A value that is absent must be written as NA, whatever double it holds.
    if (!present) return text == "NA";
    // NaN is matched by its spelling, since no parsed NaN can be compared with it as a number.
    if (std::isnan(value)) return text == "NaN";
    char* end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    // The whole field must parse, so trailing characters fail. The values are compared through
    // bits rather than ==. strtod accepts "-Inf", which makes the infinite estimate take this
    // path.
    return *end == '\0' && bits(read) == bits(value);
}

TEST(QuenxOutputs, TsvReadsBackToTheSameDoubles) {
    const AnalysisResult r = made_up_result();
    const auto rows = tsv_rows(tsv_report(r));
    // One header row plus one row per parameter.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"parameter", "kind", "estimate", "se", "bound",
                                                  "estimable", "p_legacy", "p_two_sided",
                                                  "p_max_t"}));
    // Allele parameters are named by number, and pair parameters by the two alleles joined with
    // '-'.
    const char* names[6] = {"1", "2", "3", "1-2", "1-3", "2-3"};
    for (int j = 0; j < 6; ++j) {
        const auto& row = rows[static_cast<std::size_t>(j) + 1];
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        ASSERT_EQ(row.size(), 9u) << j;
        EXPECT_EQ(row[0], names[j]);
        EXPECT_EQ(row[1], j < 3 ? "allele" : "pair");
        const bool e = p.estimable;
        EXPECT_PRED3(same_double, row[2], e, p.estimate);
        // A NaN se on an estimable row must appear as NA, not NaN. Here this is parameter 1.
        EXPECT_PRED3(same_double, row[3], e && !std::isnan(p.se), p.se);
        // A free bound is written as an empty field.
        EXPECT_EQ(row[4], j == 4 ? "upper" : "");
        EXPECT_EQ(row[5], e ? "true" : "false");
        EXPECT_PRED3(same_double, row[6], e, p.p_legacy);
        EXPECT_PRED3(same_double, row[7], e, p.p_two_sided);
        EXPECT_PRED3(same_double, row[8], e && !std::isnan(p.p_max_t), p.p_max_t);
    }
    // rows[4] is parameter 3 (pair 1-2), whose estimate is -Inf.
    EXPECT_EQ(rows[4][2], "-Inf");
    // rows[2] is parameter 1, whose subnormal estimate keeps its shortest form.
    EXPECT_EQ(rows[2][2], "-2.5e-310");
}

TEST(QuenxOutputs, JsonReadsBackToTheSameDoublesAndNamesTheRest) {
    const AnalysisResult r = made_up_result();
    QuenxSettings settings;
    // 4294967295 is the largest uint32 value, which must survive as an integer.
    settings.seed = 4294967295u;
    // Non-ASCII letters and quotes in the path check JSON string escaping.
    settings.data_file = "d\u00e9j\u00e0 \"vu\".txt";
    const auto json = nlohmann::json::parse(json_report(r, settings));
    EXPECT_EQ(json["seed"].get<std::uint32_t>(), 4294967295u);
    EXPECT_EQ(json["data_file"], settings.data_file);
    EXPECT_EQ(json["method"], "exact");
    // 1000 differs from r.permutations, which is 7, so this field does not come from the result.
    EXPECT_EQ(json["permutations"], 1000);
    const auto& fit = json["fit"];
    EXPECT_EQ(bits(fit["rss"].get<double>()), bits(r.rss));
    EXPECT_EQ(bits(fit["tss"].get<double>()), bits(1e300));
    EXPECT_EQ(bits(fit["phenotype_mean"].get<double>()), bits(r.phenotype_mean));
    // Non-finite values become strings, because JSON numbers cannot hold NaN.
    EXPECT_EQ(fit["r_squared"], "NaN");
    EXPECT_EQ(fit["rank"], 5);
    EXPECT_EQ(fit["parameter_count"], 6);
    const auto& rows = json["parameters"];
    ASSERT_EQ(rows.size(), 6u);
    for (int j = 0; j < 6; ++j) {
        const auto& row = rows[static_cast<std::size_t>(j)];
        const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
        // Absent values must be null. Non-finite values must be the string that shortest gives,
        // and finite ones a number with the same bits.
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
    EXPECT_TRUE(rows[0]["bound"].is_null());
    // The non-estimable parameter's reason quotes r.rank and r.parameters, 5 of 6.
    EXPECT_NE(rows[5]["reason"].get<std::string>().find("rank 5 of 6"), std::string::npos);
    // The warnings must come back unchanged, quote and tab included.
    EXPECT_EQ(json["warnings"], nlohmann::json(r.warnings));
}

TEST(QuenxOutputs, TextFileHasQuensColumns) {
    AnalysisResult r = made_up_result();
    r.r_squared = 0.75;
    r.r_squared_p_legacy = 0.012;
    r.phenotype_mean = 10.5;
    r.alleles = 2;
    r.parameters = 3;
    // resize keeps the first three parameters from made_up_result, the three alleles, and the next
    // lines overwrite their estimates and p values.
    r.parameter.resize(3);
    r.parameter[0].estimate = 1.25;
    r.parameter[0].p_legacy = 0.034;
    r.parameter[1].estimate = -0.75;
    r.parameter[1].p_legacy = 0.21;
    r.parameter[2].estimate = 0.5;
    r.parameter[2].p_legacy = 0.478;
    for (auto& p : r.parameter) p.estimable = true;
    // Each line is a 6-character label, then the value right-aligned in 12 with four decimals,
    // then p in 12 with three. For example, 0.21 prints as "       0.210". The two fit lines have
    // an empty label, and the mean line has no p.
    EXPECT_EQ(text_report(r),
              "            0.7500       0.012\n"
              "           10.5000\n"
              "     1      1.2500       0.034\n"
              "     2     -0.7500       0.210\n"
              "  1  2      0.5000       0.478\n");
}

TEST(QuenxOutputs, AnUncertifiedSolveIsNeverPresentedAsExact) {
    AnalysisResult r = made_up_result();
    r.optimum_certified = false;
    r.uncertified_permutations = 3;
    QuenxSettings settings;
    const std::string text = summary(r, settings);
    // The uncertified main solve and the count of uncertified permutations must both be stated in
    // the summary.
    EXPECT_NE(text.find("could not be certified as the least-squares optimum"), std::string::npos) << text;
    EXPECT_NE(text.find("3 permutation solves could not be certified"), std::string::npos) << text;
    const auto json = nlohmann::json::parse(json_report(r, settings));
    EXPECT_EQ(json["fit"]["optimum_certified"], false);
    EXPECT_EQ(json["fit"]["uncertified_permutations"], 3);
}

// Fails the n-th write call from the start of the count.
int writes_before_failure = 0;
// The counter is decremented on every call, so 0 fails the first write and 1 fails the second.
// After a failure it stays negative, so later calls go on to ::write. ENOSPC is what makes the
// error text read "No space left on device".
ssize_t failing_write(int fd, const void* buffer, std::size_t size) {
    if (writes_before_failure-- == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buffer, size);
}

class OutputFolder : public testing::Test {
protected:
    // One folder per process: ctest may run these tests side by side.
    fs::path dir = fs::path(testing::TempDir()) / ("quenx_outputs_" + std::to_string(::getpid()));
    // Clears anything a previous run with the same pid left behind.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Sorted, because directory iteration order is unspecified and the tests compare against fixed
    // lists.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(OutputFolder, AFailedWriteLeavesEveryEarlierFileAsItWas) {
    const std::string prefix = (dir / "run").string();
    const OutputFiles old{"old text\n", "old tsv\n", "old json\n"};
    const OutputFiles fresh{"new text\n", "new tsv\n", "new json\n"};
    const char* extensions[3] = {".txt", ".tsv", ".json"};
    // The expected error names extensions[failing], so failing write call n must belong to file n,
    // in the order .txt, .tsv, .json.
    for (int failing = 0; failing < 3; ++failing) {
        // Restores the old contents before each round, so every round starts from the same three
        // files.
        ASSERT_EQ(write_output_files(prefix, old), "");
        writes_before_failure = failing;
        const std::string error = write_output_files(prefix, fresh, failing_write);
        EXPECT_EQ(error, "Error: " + prefix + extensions[failing] +
                             ": cannot write: No space left on device")
            << failing;
        EXPECT_EQ(read_file(prefix + ".txt"), old.text) << failing;
        EXPECT_EQ(read_file(prefix + ".tsv"), old.tsv) << failing;
        EXPECT_EQ(read_file(prefix + ".json"), old.json) << failing;
        // Exactly the three outputs remain, so nothing else written during the failed attempt is
        // left in the folder.
        EXPECT_EQ(names(), (std::vector<std::string>{"run.json", "run.tsv", "run.txt"})) << failing;
    }
    // With no failure injected, all three files are replaced.
    ASSERT_EQ(write_output_files(prefix, fresh), "");
    EXPECT_EQ(read_file(prefix + ".txt"), fresh.text);
    EXPECT_EQ(read_file(prefix + ".tsv"), fresh.tsv);
    EXPECT_EQ(read_file(prefix + ".json"), fresh.json);
    EXPECT_EQ(names(), (std::vector<std::string>{"run.json", "run.tsv", "run.txt"}));
}

TEST_F(OutputFolder, AMissingFolderIsNamedAndNothingIsWritten) {
    const std::string prefix = (dir / "absent" / "run").string();
    const std::string error = write_output_files(prefix, OutputFiles{"a", "b", "c"});
    // rfind at position 0 tests that the error starts with the .txt path, the first output named.
    EXPECT_EQ(error.rfind("Error: " + prefix + ".txt: ", 0), 0u) << error;
    // The absent folder is not created, and nothing else appears.
    EXPECT_TRUE(names().empty());
}

TEST_F(OutputFolder, AnOutputThatIsTheDataFileIsRefused) {
    // Each case makes its files in a fresh folder and names the data file and
    // the prefix within it; refused says which output is the data file.
    const struct {
        const char* what;
        void (*make)(const fs::path& dir);
        const char* data;
        const char* prefix;
        const char* refused;  // the output named, or nullptr when the run may go on
    } cases[] = {
        {"quendata.txt with the prefix quendata",
         [](const fs::path& d) { std::ofstream(d / "quendata.txt") << "data"; }, "quendata.txt",
         "quendata", "quendata.txt"},
        {"quenx.txt with the default prefix",
         [](const fs::path& d) { std::ofstream(d / "quenx.txt") << "data"; }, "quenx.txt",
         "quenx", "quenx.txt"},
        {"data.tsv with the prefix data",
         [](const fs::path& d) { std::ofstream(d / "data.tsv") << "data"; }, "data.tsv", "data",
         "data.tsv"},
        {"data.json with the prefix data",
         [](const fs::path& d) { std::ofstream(d / "data.json") << "data"; }, "data.json", "data",
         "data.json"},
        {"another spelling of the same path",
         [](const fs::path& d) { std::ofstream(d / "quendata.txt") << "data"; }, "quendata.txt",
         "./sub/../quendata", "./sub/../quendata.txt"},
        {"an output that is a link to the data",
         [](const fs::path& d) {
             std::ofstream(d / "quendata.txt") << "data";
             // The link target is relative, so it resolves within the link's own folder, and
             // run.tsv reaches the data.
             fs::create_symlink("quendata.txt", d / "run.tsv");
         },
         "quendata.txt", "run", "run.tsv"},
        {"data given as a link to an output",
         [](const fs::path& d) {
             std::ofstream(d / "run.txt") << "data";
             // The data is named through the link, but the error reports the output run.txt.
             fs::create_symlink("run.txt", d / "link");
         },
         "link", "run", "run.txt"},
        {"a hard link", [](const fs::path& d) {
             std::ofstream(d / "quendata.txt") << "data";
             // A hard link shares the data's file, not just its name, and must be refused.
             fs::create_hard_link(d / "quendata.txt", d / "run.json");
         },
         "quendata.txt", "run", "run.json"},
        {"a copy of the data is another file",
         [](const fs::path& d) {
             std::ofstream(d / "quendata.txt") << "data";
             // Equal content in a separate file is allowed, so identity is decided by file, not by
             // bytes.
             std::ofstream(d / "run.txt") << "data";
         },
         "quendata.txt", "run", nullptr},
        {"quendata.txt with the prefix quendata.txt",
         [](const fs::path& d) { std::ofstream(d / "quendata.txt") << "data"; }, "quendata.txt",
         "quendata.txt", nullptr},
        {"no data file", [](const fs::path&) {}, "quendata.txt", "quendata", nullptr},
    };
    // Every case rebuilds the folder, so files and links from one case cannot affect the next.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        // sub exists so that "./sub/../" resolves to the folder itself.
        fs::create_directories(dir / "sub");
        c.make(dir);
        const std::string at = dir.string() + "/";
        // Both paths are absolute within dir. The error echoes them as given, without resolving
        // them.
        const std::string error = output_replaces_data(at + c.prefix, at + c.data);
        if (c.refused == nullptr) {
            EXPECT_EQ(error, "") << c.what;
        } else {
            EXPECT_EQ(error, "Error: --out: " + at + c.refused + " is the data file " + at + c.data +
                                 "; choose another prefix")
                << c.what;
        }
    }
}

}  // namespace
