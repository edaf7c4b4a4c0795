/*
 * Tests the fixed-width lines of the console and text reports, write_reports' order of console and
 * file, and the order in which quen's warnings are printed around the report. result_of builds an
 * AnalysisResult from R squared, its p-value, the mean, and one estimate and p-value per
 * parameter, each marked free and estimable. In the console report, R squared, the mean and each
 * estimate take 12 columns with 4 decimals, and p-values take 12 columns with 3 decimals. The text
 * report puts a 6-column label before every line: blank, one allele, or two alleles of a pair.
 */
#include "output/results_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "output/outputs.h"
#include "programs/quen/console.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// quen's result of fit 0: R squared, its p-value, the mean, and the
// estimates and p-values of the parameters of n alleles.
AnalysisResult result_of(int alleles, double r_squared, double r_squared_p, double mean,
                         const std::vector<double>& estimates, const std::vector<double>& p) {
    AnalysisResult result;
    result.method = Method::simplex;
    result.alleles = alleles;
    // n alleles give n single terms plus n(n-1)/2 pairs, so 2 alleles give 3 parameters and 24
    // give 300.
    result.parameters = alleles * (alleles + 1) / 2;
    result.permutations = 1000;
    result.r_squared = r_squared;
    result.r_squared_p_legacy = r_squared_p;
    result.phenotype_mean = mean;
    // p must have at least as many entries as estimates.
    for (std::size_t j = 0; j < estimates.size(); ++j) {
        ParameterResult r{};
        r.estimate = estimates[j];
        r.p_legacy = p[j];
        r.bound = BoundState::free;
        r.estimable = true;
        result.parameter.push_back(r);
    }
    return result;
}

// The worked example: two alleles, three parameters.
AnalysisResult worked_example() {
    return result_of(2, 0.75, 0.012, 10.5, {1.25, -0.75, 0.5}, {0.034, 0.21, 0.478});
}

TEST(Reports, WorkedExample) {
    const AnalysisResult result = worked_example();
    EXPECT_EQ(console_report(result),
              "      0.7500       0.012\n"
              "     10.5000\n"
              "      1.2500       0.034\n"
              "     -0.7500       0.210\n"
              "      0.5000       0.478\n");
    // The text report prefixes each line with 6 columns: blank for R squared and the mean, "
    // 1" for an allele, and "  1  2" for a pair.
    EXPECT_EQ(text_report(result),
              "            0.7500       0.012\n"
              "           10.5000\n"
              "     1      1.2500       0.034\n"
              "     2     -0.7500       0.210\n"
              "  1  2      0.5000       0.478\n");
}

TEST(Reports, AlleleAndPairLinesFollowTheParameterOrder) {
    const struct {
        int alleles;
        const char* lines;  // allele and pair lines of the file, estimate j = j + 0.5
    } cases[] = {
        {1, "     1      0.5000       0.000\n"},
        {3, "     1      0.5000       0.000\n"
            "     2      1.5000       0.001\n"
            "     3      2.5000       0.002\n"
            "  1  2      3.5000       0.003\n"
            "  1  3      4.5000       0.004\n"
            "  2  3      5.5000       0.005\n"},
    };
    for (const auto& c : cases) {
        // 1 allele gives 1 parameter, and 3 alleles give 6; the case lines list the single alleles
        // first, then the pairs in order.
        const int m = c.alleles * (c.alleles + 1) / 2;
        std::vector<double> estimates, p;
        for (int j = 0; j < m; ++j) {
            estimates.push_back(j + 0.5);
            // With 3 decimals, j/1000 prints as 0.00j, so each line's p-value shows its position.
            p.push_back(j / 1000.0);
        }
        const std::string file =
            text_report(result_of(c.alleles, 0.5, m / 1000.0, 1.0, estimates, p));
        // The R squared p-value m/1000 prints as "0.00m"; this holds only while m is a single
        // digit, as in both cases.
        const std::string head =
            "            0.5000       0.00" + std::to_string(m) + "\n            1.0000\n";
        EXPECT_EQ(file, head + c.lines) << c.alleles;
    }
}

TEST(Reports, TwentyFourAllelesAndWideValues) {
    std::vector<double> estimates(300, 0.0), p(300, 0.0);
    // 12345678.0000 is 13 characters, one more than the 12-column field, so it is printed unpadded
    // right after the label.
    estimates[0] = 12345678.0;  // 13 characters: pushes the p-value right
    estimates[1] = -1234567.0;
    // R squared of a near-zero total sum of squares: 301 digits.
    const std::string file = text_report(result_of(24, 1e300, 0.0, 1.0, estimates, p));
    std::istringstream lines(file);
    std::string line;
    std::getline(lines, line);
    // 1e300 with 4 decimals is 301 digits plus ".0000", wider than its field, so no padding
    // remains; the p-value adds 12 more.
    EXPECT_EQ(line.size(), 301u + 5 + 12);
    EXPECT_EQ(line.substr(0, 4), "1000");
    EXPECT_EQ(line.substr(301), ".0000       0.000");
    // The second line is the mean and is skipped; the next line is allele 1.
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line, "     112345678.0000       0.000");
    std::getline(lines, line);
    EXPECT_EQ(line, "     2-1234567.0000       0.000");
    std::string last;
    // Four lines have been read so far; the total must be 2 head lines plus 300 parameter lines.
    int count = 4;
    while (std::getline(lines, line)) {
        last = line;
        ++count;
    }
    EXPECT_EQ(count, 2 + 300);
    // With 24 alleles, the last pair is 23 and 24, right-aligned in two 3-column fields.
    EXPECT_EQ(last, " 23 24      0.0000       0.000");
}

class WriteReports : public testing::Test {
protected:
    // One folder per process: ctest runs these tests side by side.
    fs::path dir =
        fs::path(testing::TempDir()) / ("quen_write_reports_" + std::to_string(::getpid()));
    fs::path results = dir / RESULTS_FILE_NAME;
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(WriteReports, ConsoleFirstThenAnExistingFileIsReplaced) {
    const AnalysisResult result = worked_example();
    std::ofstream(results) << "an older and longer results file\nwith two lines\n";
    // A tmpfile stands in for standard output, so its bytes can be read back and compared with
    // console_report.
    std::FILE* console = std::tmpfile();
    EXPECT_EQ(write_reports(result, console, results), "");
    EXPECT_EQ(contents(console), console_report(result));
    std::fclose(console);
    EXPECT_EQ(read_file(results), text_report(result));
}

TEST_F(WriteReports, UnwritableConsoleLeavesTheResultsFileAlone) {
    // Every write to /dev/full fails with ENOSPC. The unchanged results file shows that the
    // console is written first, and that a failure there stops the file from being replaced.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    std::ofstream(results) << "older\n";
    EXPECT_EQ(write_reports(worked_example(), full, results),
              "Error: standard output: cannot write: No space left on device");
    std::fclose(full);
    EXPECT_EQ(read_file(results), "older\n");
}

// quen's warnings after the report: the parameters on the lower bound that
// vary are named, those that no permutation moves have their own line, and
// the analysis's lines come in quen's order.
TEST(QuenWarnings, AfterTheReportInQuensOrder) {
    AnalysisResult result = worked_example();
    // Parameters are named from 1: parameter[0] appears as "1" and parameter[1] as "2";
    // parameter[2], on the upper bound, gets no line.
    result.parameter[0].bound = BoundState::lower;  // varies: named
    result.parameter[1].bound = BoundState::lower;
    result.parameter[1].constant = true;  // constant: its own line
    result.parameter[2].bound = BoundState::upper;
    add_warning(result.warnings, WarningKind::rank, "Warning: rank");
    add_warning(result.warnings, WarningKind::optimum, "Warning: optimum");
    add_warning(result.warnings, WarningKind::exact_fit, "Warning: exact fit");
    add_warning(result.warnings, WarningKind::spent_budgets, "Warning: quenx's budget line");
    add_warning(result.warnings, WarningKind::r_squared, "Warning: R squared");
    result.short_permutation_fits = 2;
    // The printed and at-the-optima R squared strings, "0.012" and "0.013", must appear together
    // in the short-fits warning.
    result.short_fit_changes = {{-1, "0.012", "0.013"}};
    result.uncertified_permutations = 3;
    // 13 is passed as the seed and is quoted in the short-fits warning's repeat command.
    const std::vector<std::string> after = warnings_after_report(result, 13);
    // Seven lines follow the report, and only the rank warning precedes it, so the spent-budgets
    // warning appears in neither list.
    ASSERT_EQ(after.size(), 7u);
    EXPECT_EQ(after[0], "Warning: optimum");
    EXPECT_EQ(after[1].rfind("Warning: 2 of the 1000 permutation fits stopped", 0), 0u);
    EXPECT_NE(after[1].find("R squared: 0.012 printed, 0.013 at the optima; the seed is 13: "
                            "quenx -m simplex -s 13 repeats this run"),
              std::string::npos);
    EXPECT_EQ(after[2], "Warning: the optimum of 3 of the 1000 permutations could not be "
                        "certified; those fits were not checked");
    EXPECT_EQ(after[3].rfind("Warning: 2 has the same value in the observed fit", 0), 0u);
    EXPECT_EQ(after[4], "Warning: R squared");
    EXPECT_EQ(after[5], "Warning: exact fit");
    EXPECT_EQ(after[6].rfind("Warning: 1 sits on the lower bound", 0), 0u);
    EXPECT_EQ(warnings_before_report(result), std::vector<std::string>{"Warning: rank"});
}

}  // namespace
