// Whole runs on data that earn a warning, or none: standard error holds
// exactly the expected "Warning: " lines, the status is 0, and standard output
// and quenresults.txt are byte for byte what the program printed and wrote
// before it had any of these warnings.
//
// The goldens golden/warnings/<name>.stdout and <name>.results were made once
// by this same file built against commit 7ab85f9 (the last commit without the
// warnings), which writes them instead of comparing when
// QUEN_WRITE_WARNING_GOLDENS names a folder:
//   git worktree add /tmp/quen-base 7ab85f9
//   cmake -S /tmp/quen-base -B /tmp/quen-base/build -DQUEN_TESTS=OFF -DQUEN_BENCHMARKS=OFF
//   cmake --build /tmp/quen-base/build --target quen_core -j2
//   g++ -std=c++20 -O2 -ffp-contract=off -DQUEN_TESTS_DIR='"tests"'
//       -I/tmp/quen-base/include -I/tmp/quen-base/src -I/tmp/quen-base/tests
//       tests/run/warnings_test.cpp /tmp/quen-base/build/libquen_core.a
//       -lgtest -lgtest_main -pthread -o /tmp/make-goldens      (one command)
//   QUEN_WRITE_WARNING_GOLDENS=$PWD/tests/run/golden/warnings /tmp/make-goldens
//   git worktree remove --force /tmp/quen-base
// To add a case: add a row to CASES, make its two goldens that way (the
// existing ones come out unchanged), and check that the new ones read right.
#include "run/run_analysis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Every case runs with this one seed, and both the expected standard error texts and the golden
// files were produced with it. Changing the value means remaking every golden and rechecking every
// counted warning, such as "423 of the 1000".
constexpr std::uint32_t SEED = 13;

// One row of CASES. INSTANTIATE_TEST_SUITE_P below turns each row into its own test, named by
// `name`.
struct WarningCase {
    // The name also forms the file names <name>.stdout and <name>.results, and becomes the test's
    // name. It must therefore be unique within CASES.
    const char* name;    // also the goldens' name: letters, digits and underscores
    const char* data;    // the whole of quendata.txt
    // An empty string means the run must print no warning at all. The text is compared with
    // EXPECT_EQ, so the order of the lines, their wording and the final line break all count.
    const char* stderr_text;  // exactly, every line ended by a line break
};

// Small data and budgets: every row makes 1001 fits, in the sanitizer build too.
const WarningCase CASES[] = {
    {"plain_run", "2 4 -5 5 200\n1 1 1 1 1.5\n1 2 1 2 2.0\n2 2 2 2 0.5\n1 2 2 2 1.25\n", ""},
    {"start_collapses_onto_the_upper_bound", "1 2 -1 1 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n",
     "Warning: quendata.txt: the phenotype mean is 4 and the bounds are -1 to 1: most "
     "random starting coordinates, drawn between 0 and the mean, lie above the upper bound "
     "and start on it; the starting simplex is likely to collapse onto that bound, where "
     "the fit cannot move, and then the estimates will not be least-squares ones\n"
     "Warning: 423 of the 1000 permutation fits stopped more than 1e-06 of the total sum "
     "of squares above their own least-squares optimum; the p-values rest on them\n"},
    {"same_crosses_within_wider_bounds", "1 2 -5 5 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n", ""},
    {"negative_mean_start_collapses_onto_the_lower_bound", "2 3 -1 1 100\n1 1 1 2 -3.5\n1 2 2 2 -4.5\n2 2 2 2 -4\n",
     "Warning: quendata.txt: the phenotype mean is -4 and the bounds are -1 to 1: most "
     "random starting coordinates, drawn between 0 and the mean, lie below the lower bound "
     "and start on it; the starting simplex is likely to collapse onto that bound, where "
     "the fit cannot move, and then the estimates will not be least-squares ones\n"
     "Warning: 685 of the 1000 permutation fits stopped more than 1e-06 of the total sum "
     "of squares above their own least-squares optimum; the p-values rest on them\n"},
    {"crossed_bounds", "1 2 1 -1 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n",
     "Warning: quendata.txt: header: lower bound 1 is above upper bound -1; every estimate "
     "will be the lower bound\n"
     "Warning: 1 has the same value in the observed fit and in every permutation fit: a "
     "p-value of 0 there says that nothing varied, not that an estimate is significant\n"
     "Warning: R squared is 16.0000, above 1: the fitted values vary more about the mean "
     "than the phenotypes do, which a least-squares fit within wide enough bounds never "
     "does, so it is not a share of explained variance; its p-value says nothing\n"},
    {"equal_bounds", "1 2 2 2 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n",
     "Warning: 1 has the same value in the observed fit and in every permutation fit: a "
     "p-value of 0 there says that nothing varied, not that an estimate is significant\n"
     "Warning: R squared is 64.0000, above 1: the fitted values vary more about the mean "
     "than the phenotypes do, which a least-squares fit within wide enough bounds never "
     "does, so it is not a share of explained variance; its p-value says nothing\n"},
    {"mean_of_zero", "1 2 1 5 100\n1 1 1 1 1.5\n1 1 1 1 -1.5\n",
     "Warning: quendata.txt: the phenotype mean is exactly 0; every random starting vertex "
     "will be the zero vector\n"
     "Warning: 1 has the same value in the observed fit and in every permutation fit: a "
     "p-value of 0 there says that nothing varied, not that an estimate is significant\n"
     "Warning: R squared is 1.7778, above 1: the fitted values vary more about the mean "
     "than the phenotypes do, which a least-squares fit within wide enough bounds never "
     "does, so it is not a share of explained variance; its p-value says nothing\n"},
    {"budget_of_zero", "2 3 -5 5 0\n1 1 1 2 1.5\n1 2 2 2 2.5\n2 2 2 2 0.5\n",
     "Warning: quendata.txt: header, maximum evaluations: 0 leaves no budget; every "
     "minimisation stops at once and the estimates stay near the random start\n"
     "Warning: the simplex stopped short of the least-squares fit: residual sum of squares "
     "7.5742 where the crosses can be fitted exactly (optimum 4.68e-31); the estimate of "
     "1-2 is 1.10303 where the optimum has 5 (off by 3.897); raise the maximum evaluations "
     "(the last header field), or use the exact analysis of quenx\n"
     "Warning: 1000 of the 1000 permutation fits stopped more than 1e-06 of the total sum "
     "of squares above their own least-squares optimum; the p-values rest on them\n"
     "Warning: R squared is 2.9657, above 1: the fitted values vary more about the mean "
     "than the phenotypes do, which a least-squares fit within wide enough bounds never "
     "does, so it is not a share of explained variance; its p-value says nothing\n"},
    {"negative_budget", "2 3 -5 5 -1\n1 1 1 2 1.5\n1 2 2 2 2.5\n2 2 2 2 0.5\n",
     "Warning: quendata.txt: header, maximum evaluations: -1 leaves no budget; every "
     "minimisation stops at once and the estimates stay near the random start\n"
     "Warning: the simplex stopped short of the least-squares fit: residual sum of squares "
     "7.5742 where the crosses can be fitted exactly (optimum 4.68e-31); the estimate of "
     "1-2 is 1.10303 where the optimum has 5 (off by 3.897); raise the maximum evaluations "
     "(the last header field), or use the exact analysis of quenx\n"
     "Warning: 1000 of the 1000 permutation fits stopped more than 1e-06 of the total sum "
     "of squares above their own least-squares optimum; the p-values rest on them\n"
     "Warning: R squared is 2.9657, above 1: the fitted values vary more about the mean "
     "than the phenotypes do, which a least-squares fit within wide enough bounds never "
     "does, so it is not a share of explained variance; its p-value says nothing\n"},
    {"phenotype_read_as_zero", "1 3 -5 5 100\n1 1 1 1 1.5\n1 1 1 1 2.5\n1 1 1 1 1e-50\n",
     "Warning: quendata.txt: cross 3, phenotype: \"1e-50\" is too small for single precision "
     "and is read as 0\n"},
    {"bound_read_as_zero", "1 2 1e-50 5 100\n1 1 1 1 1.5\n1 1 1 1 2.5\n",
     "Warning: quendata.txt: header, lower bound: \"1e-50\" is too small for single "
     "precision and is read as 0\n"
     "Warning: 1 has the same value in the observed fit and in every permutation fit: a "
     "p-value of 0 there says that nothing varied, not that an estimate is significant\n"},
    {"rank_deficient", "3 4 -5 5 500\n1 1 1 1 2.0\n1 2 1 2 3.0\n2 2 2 2 1.5\n1 1 2 2 2.5\n",
     "Warning: the crosses determine the parameters only to rank 3 of 6; the data cannot "
     "determine 3, 1-3, 2-3: their estimates and p-values reflect the random start, not "
     "the data\n"},
    {"simplex_short_of_the_optimum", "4 12 -10 10 150\n1 2 3 4 10.5\n2 2 3 3 8.25\n1 1 4 4 12\n3 4 2 3 9.5\n1 3 2 4 11\n"
     "4 4 4 4 7.75\n1 2 2 3 9\n1 1 1 2 13.5\n2 4 3 3 8\n1 3 1 3 10\n2 3 4 4 9.25\n"
     "1 4 2 2 11.5\n",
     "Warning: the simplex stopped short of the least-squares fit: residual sum of squares "
     "3.243475 against the optimum's 0.9489064 (242% higher); the estimate of 2-4 is "
     "0.563985 where the optimum has 3.79631 (off by 3.232); raise the maximum evaluations "
     "(the last header field), or use the exact analysis of quenx\n"
     "Warning: 1000 of the 1000 permutation fits stopped more than 1e-06 of the total sum "
     "of squares above their own least-squares optimum; the p-values rest on them\n"},
    {"all_phenotypes_equal", "2 3 -5 5 100\n1 1 1 1 2.0\n1 2 1 2 2.0\n2 2 2 2 2.0\n",
     "Warning: R squared is infinite: the phenotypes do not vary (all are equal, or there "
     "is one cross), so there is nothing to explain; its p-value says nothing\n"},
    {"exact_fit_cannot_converge", "2 3 -10 10 2000\n1 1 1 1 1.5\n2 2 2 2 2.5\n1 1 2 2 3.0\n",
     "Warning: the data are fitted exactly (a residual sum of squares below 1e-12 of the "
     "total), where the relative convergence test cannot be met: minimisations that spent "
     "their budget had already found the fit, and a larger budget will not change the "
     "result\n"},
    {"one_cross", "2 1 -5 5 100\n1 2 2 2 4.5\n",
     "Warning: the crosses determine the parameters only to rank 1 of 3; the data cannot "
     "determine 1, 2, 1-2: their estimates and p-values reflect the random start, not the "
     "data\n"
     "Warning: R squared is infinite: the phenotypes do not vary (all are equal, or there "
     "is one cross), so there is nothing to explain; its p-value says nothing\n"},
};

// Names the case in test listings rather than dumping its bytes.
void PrintTo(const WarningCase& c, std::ostream* out) { *out << c.name; }

// The fixture holds no state. Each test gets its WarningCase through GetParam().
class WarningsTable : public testing::TestWithParam<WarningCase> {};

// Writes the case's data into a fresh folder and runs the whole analysis there with standard
// output and standard error captured. It then compares the status, the warnings and both reports
// with the expectations, unless recording goldens.
TEST_P(WarningsTable, WarnsAndChangesNoByteOfTheReports) {
    const WarningCase& c = GetParam();
    // The process id keeps the folder apart from that of any other test process running at the
    // same moment under the same TempDir.
    const fs::path dir = fs::path(testing::TempDir()) / ("quen_warnings_" + std::to_string(::getpid()));
    // Clears anything left under the same name by an earlier process with this id. Otherwise a
    // stale quenresults.txt could be read as this run's output.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Binary mode writes the data's bytes unchanged. The temporary stream is closed at the end of
    // this statement, so the file is complete before run_analysis reads it.
    std::ofstream(dir / "quendata.txt", std::ios::binary) << c.data;
    // The working folder is kept so that it can be restored before the goldens are read.
    // QUEN_TESTS_DIR may be a relative path, as with "tests" in the build command above.
    const fs::path before = fs::current_path();
    // The analysis finds quendata.txt and writes quenresults.txt relative to the current folder.
    fs::current_path(dir);
    // Both captures must start before the run, or its output goes to the terminal instead of into
    // `out` and `err`.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_analysis(SEED);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Read while still inside the folder, because the path is relative. read_file gives "" if the
    // analysis wrote no report.
    const std::string results = read_file("quenresults.txt");
    // Restored before the removal, so that the process does not stand in a deleted folder when
    // later cases resolve relative paths.
    fs::current_path(before);
    fs::remove_all(dir);

    const fs::path golden = fs::path(QUEN_TESTS_DIR) / "run" / "golden" / "warnings";
    // Recording mode. The folder named by the variable must already exist, since std::ofstream
    // does not create folders.
    if (const char* record = std::getenv("QUEN_WRITE_WARNING_GOLDENS")) {
        // The captured standard output becomes <name>.stdout, written in binary so that it matches
        // the file read_file later returns.
        std::ofstream(fs::path(record) / (std::string(c.name) + ".stdout"), std::ios::binary)
            << out;
        std::ofstream(fs::path(record) / (std::string(c.name) + ".results"), std::ios::binary)
            << results;
        // A recording run checks nothing, neither the status nor the warnings, so it always
        // passes. Its goldens must be read by hand, as the header describes.
        return;
    }
    // The warnings are meant to go to standard error only and must not change the exit status, so
    // every case expects 0.
    EXPECT_EQ(status, 0);
    // Standard error must match the case's text byte for byte, including when no warning at all is
    // expected.
    EXPECT_EQ(err, c.stderr_text);
    // Standard output must match the golden byte for byte. A golden that is missing reads as "",
    // so this fails unless the run also printed nothing.
    EXPECT_EQ(out, read_file(golden / (std::string(c.name) + ".stdout")));
    // The report is compared the same way. If both the report and its golden were missing, they
    // would compare equal as two empty strings.
    EXPECT_EQ(results, read_file(golden / (std::string(c.name) + ".results")));
    // Catches the case where both the report and its golden are empty, which the comparison above
    // lets through.
    EXPECT_FALSE(results.empty());
}

// Instantiates one test per row of CASES.
INSTANTIATE_TEST_SUITE_P(Cases, WarningsTable, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<WarningCase>& info) {
                             // Each test is named by the case's name instead of googletest's
                             // default numeric index. googletest rejects names with characters
                             // other than letters, digits and underscores, and rejects duplicate
                             // names.
                             return std::string(info.param.name);
                         });

}  // namespace
