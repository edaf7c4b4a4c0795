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
//       tests/programs/quen/warnings_test.cpp /tmp/quen-base/build/libquen_core.a
//       -lgtest -lgtest_main -pthread -o /tmp/make-goldens      (one command)
//   QUEN_WRITE_WARNING_GOLDENS=$PWD/tests/programs/quen/golden/warnings /tmp/make-goldens
//   git worktree remove --force /tmp/quen-base
// To add a case: add a row to CASES, make its two goldens that way (the
// existing ones come out unchanged), and check that the new ones read right.
#include "programs/quen/run_analysis.h"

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

// Passed to run_analysis for every row. The expected texts quote "the seed is 13", and their
// counts of short permutation fits (423, 685, 1000 and 32 of 1000) come from runs with it. Another
// value would mean remaking every row's stderr_text and both of its goldens.
constexpr std::uint32_t SEED = 13;

// One row of the table. ValuesIn copies rows into test parameters; because the fields only point
// at string literals, which last as long as the program, a copy needs no ownership of its text.
struct WarningCase {
    // Becomes the test's name through the instantiation's lambda and the stem of the row's two
    // golden files. It must differ from every other row's name, or two rows would share goldens.
    const char* name;    // also the goldens' name: letters, digits and underscores
    // Written byte for byte before the run. The first line is the header: number of alleles,
    // number of crosses, lower bound, upper bound and maximum evaluations. Each further line is
    // one cross: four alleles and a phenotype. In rank_deficient, "3 4 -5 5 500" gives 3 alleles,
    // so 3 + 3 pairs = 6 parameters (hence "rank 3 of 6"), followed by 4 cross lines.
    const char* data;    // the whole of quendata.txt
    // Compared with EXPECT_EQ, so lines must match in full and in order. An empty string asserts
    // that the run warns of nothing, as in plain_run and the row whose short fits move no printed
    // p-value.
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
     "of squares above their own least-squares optimum, and with their optima in their "
     "place this printed p-value would change: R squared: 0.952 printed, 0.529 at the optima; "
     "the seed is 13: quenx -m simplex -s 13 repeats this run, and quenx -s 13 analyses "
     "the same permutations exactly\n"},
    {"same_crosses_within_wider_bounds", "1 2 -5 5 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n", ""},
    {"negative_mean_start_collapses_onto_the_lower_bound", "2 3 -1 1 100\n1 1 1 2 -3.5\n1 2 2 2 -4.5\n2 2 2 2 -4\n",
     "Warning: quendata.txt: the phenotype mean is -4 and the bounds are -1 to 1: most "
     "random starting coordinates, drawn between 0 and the mean, lie below the lower bound "
     "and start on it; the starting simplex is likely to collapse onto that bound, where "
     "the fit cannot move, and then the estimates will not be least-squares ones\n"
     "Warning: 685 of the 1000 permutation fits stopped more than 1e-06 of the total sum "
     "of squares above their own least-squares optimum, and with their optima in their "
     "place these printed p-values would change: 1: 0.124 printed, 0.125 at the optima; 2: "
     "0.418 printed, 0.345 at the optima; R squared: 0.635 printed, 0.369 at the optima; "
     "the seed is 13: quenx -m simplex -s 13 repeats this run, and quenx -s 13 analyses "
     "the same permutations exactly\n"
     "Warning: 1-2 sits on the lower bound in the observed fit: its printed p-value 0.000 "
     "says nothing about the effect (no permutation estimate can lie below the bound); "
     "p-values and standard errors of parameters on a bound are not tests of the effect\n"},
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
     "of squares above their own least-squares optimum, and with their optima in their "
     "place these printed p-values would change: 1: 0.137 printed, 0.489 at the optima; 2: 0.237 "
     "printed, 0.000 at the optima; 1-2: 0.219 printed, 0.333 at the optima; R squared: "
     "0.421 printed, 0.000 at the optima; the seed is 13: quenx -m simplex -s 13 repeats this run, and quenx -s 13 analyses "
     "the same permutations exactly\n"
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
     "of squares above their own least-squares optimum, and with their optima in their "
     "place these printed p-values would change: 1: 0.002 printed, 0.489 at the optima; 2: 0.494 "
     "printed, 0.000 at the optima; 1-2: 0.258 printed, 0.333 at the optima; R squared: "
     "0.710 printed, 0.000 at the optima; the seed is 13: quenx -m simplex -s 13 repeats this run, and quenx -s 13 analyses "
     "the same permutations exactly\n"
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
     "of squares above their own least-squares optimum, and with their optima in their "
     "place these printed p-values would change: 1: 0.145 printed, 0.311 at the optima; 2: 0.335 "
     "printed, 0.461 at the optima; 3: 0.343 printed, 0.470 at the optima; 4: 0.155 "
     "printed, 0.087 at the optima; 1-2: 0.482 printed, 0.356 at the optima; 1-3: 0.118 "
     "printed, 0.393 at the optima; 1-4: 0.258 printed, 0.200 at the optima; 2-3: 0.153 "
     "printed, 0.406 at the optima; 2-4: 0.383 printed, 0.488 at the optima; 3-4: 0.398 "
     "printed, 0.435 at the optima; R squared: 0.170 printed, 0.154 at the optima; the seed is 13: quenx -m simplex -s 13 repeats this run, and quenx -s 13 analyses "
     "the same permutations exactly\n"},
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
    // 4 permutation fits stop short of their optimum (short_fits_test.cpp
    // counts them), and none of them moves a printed p-value.
    {"short_fits_that_move_no_printed_p_value", "3 8 -5 5 500\n"
     "1 1 1 1 2.0\n1 2 1 2 3.0\n2 2 2 2 1.5\n1 1 2 2 2.5\n1 3 1 3 2.75\n3 3 3 3 1.25\n"
     "2 3 2 3 2.25\n1 2 3 3 2.6\n", ""},
    // 32 stop short; two printed p-values move by 0.001 and 0.002.
    {"short_fits_that_move_printed_p_values", "3 8 -5 5 410\n"
     "1 1 1 1 2.0\n1 2 1 2 3.0\n2 2 2 2 1.5\n1 1 2 2 2.5\n1 3 1 3 2.75\n3 3 3 3 1.25\n"
     "2 3 2 3 2.25\n1 2 3 3 2.6\n",
     "Warning: 32 of the 1000 permutation fits stopped more than 1e-06 of the total sum "
     "of squares above their own least-squares optimum, and with their optima in their "
     "place these printed p-values would change: 1-3: 0.119 printed, 0.120 at the optima; "
     "R squared: 0.563 printed, 0.565 at the optima; the seed is 13: quenx -m simplex -s 13 "
     "repeats this run, and quenx -s 13 analyses the same permutations exactly\n"},
    // Their mean sums to 2.2e-16 below 1.5: a total sum of squares of
    // rounding alone, against which no fit is compared.
    {"seven_equal_phenotypes", "3 7 -5 5 200\n1 1 1 1 1.5\n1 2 1 2 1.5\n2 2 2 2 1.5\n"
     "1 3 1 3 1.5\n3 3 3 3 1.5\n2 3 2 3 1.5\n1 1 2 2 1.5\n",
     "Warning: R squared is 48807772925194846271426265088.0000: the phenotypes do not vary "
     "(all are equal, or there is one cross), so there is nothing to explain; its p-value "
     "says nothing\n"},
};

// Names the case in test listings rather than dumping its bytes.
void PrintTo(const WarningCase& c, std::ostream* out) { *out << c.name; }

// Carries only the parameter type for TEST_P. It has no SetUp or TearDown, so each test makes and
// removes its own folder.
class WarningsTable : public testing::TestWithParam<WarningCase> {};

// Runs the whole analysis once per row in a scratch folder, then either records the goldens or
// checks the status, standard error, standard output and quenresults.txt.
TEST_P(WarningsTable, WarnsAndChangesNoByteOfTheReports) {
    const WarningCase& c = GetParam();
    // The process id keeps concurrent test processes out of each other's folder; rows within one
    // process run one after another and reuse it.
    const fs::path dir = fs::path(testing::TempDir()) / ("quen_warnings_" + std::to_string(::getpid()));
    // Clearing first matters: a quenresults.txt left by an earlier process with the same id would
    // otherwise be read below, even if this run wrote none.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The temporary stream is flushed and closed at the end of this statement, before run_analysis
    // opens the file. Binary mode keeps the line breaks exactly as they are in the row.
    std::ofstream(dir / "quendata.txt", std::ios::binary) << c.data;
    const fs::path before = fs::current_path();
    // run_analysis reads quendata.txt and writes quenresults.txt by relative name, so the working
    // directory decides its input and output. That directory is process-wide, so nothing else in
    // this process may rely on it until it is restored.
    fs::current_path(dir);
    // Both captures begin before the call, so no byte the run prints escapes comparison; each ends
    // with its GetCaptured call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Every row expects status 0: a warning is printed, but the run still succeeds.
    const int status = run_analysis(SEED);
    // No check runs while the capture is on, so a failure message printed by gtest cannot land in
    // out or err.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Read while the scratch folder is still current, because the name is relative.
    const std::string results = read_file("quenresults.txt");
    // Restored before the folder is removed, and before the golden path is built from
    // QUEN_TESTS_DIR, which can be relative ("tests" in the recording build) and must resolve from
    // the starting directory.
    fs::current_path(before);
    fs::remove_all(dir);

    const fs::path golden = fs::path(QUEN_TESTS_DIR) / "programs" / "quen" / "golden" / "warnings";
    // With QUEN_WRITE_WARNING_GOLDENS set, the run's standard output and results go to
    // <name>.stdout and <name>.results in that folder. The folder must already exist, since
    // std::ofstream creates no folders.
    if (const char* record = std::getenv("QUEN_WRITE_WARNING_GOLDENS")) {
        std::ofstream(fs::path(record) / (std::string(c.name) + ".stdout"), std::ios::binary)
            << out;
        std::ofstream(fs::path(record) / (std::string(c.name) + ".results"), std::ios::binary)
            << results;
        // Returning here skips every check, status and standard error included, so a recording run
        // passes whatever the program did.
        return;
    }
    EXPECT_EQ(status, 0);
    // Standard error is compared only with the row's text, since the goldens hold just standard
    // output and results; a new warning therefore shows up here and nowhere else.
    EXPECT_EQ(err, c.stderr_text);
    // Output and results must equal the recorded goldens to the byte: warnings go to standard
    // error only and leave both reports untouched.
    EXPECT_EQ(out, read_file(golden / (std::string(c.name) + ".stdout")));
    EXPECT_EQ(results, read_file(golden / (std::string(c.name) + ".results")));
    // Without this check, an empty results file would pass against an empty golden; every row is
    // expected to write results.
    EXPECT_FALSE(results.empty());
}

// One test per row of CASES, named Cases/WarningsTable.WarnsAndChangesNoByteOfTheReports/<name>.
INSTANTIATE_TEST_SUITE_P(Cases, WarningsTable, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<WarningCase>& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // which is why the name field follows that rule.
                             return std::string(info.param.name);
                         });

}  // namespace
