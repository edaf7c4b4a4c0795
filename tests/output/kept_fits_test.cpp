// --keep-permutations: PREFIX.permutations.tsv holds every fit, the p-values
// recounted from it are the reported ones, it leaves the other outputs as
// they are, chunks' files add up to the whole run's, and a file that cannot
// be written stops the run before any work.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/output_set.h"
#include "programs/quenx/quenx_folder.h"

namespace {

namespace fs = std::filesystem;

// Adds nothing to QuenxFolder; the tests use its run, file, tsv_rows, names and dir as they are.
class KeptFitsProgram : public QuenxFolder {};


// Parses one TSV cell; "NA" becomes NaN, and strtod gives 0 for text it cannot read.
double number(const std::string& text) { return text == "NA" ? std::nan("") : std::strtod(text.c_str(), nullptr); }

// The share of permutations at least as extreme, with the observed counted,
// from its definition.
double recounted_p(const std::vector<double>& values, bool absolute) {
    // values[0] is permutation 0, the observed fit; with absolute set, both it and every
    // permutation are compared by magnitude, which makes the count two-sided.
    const double observed = absolute ? std::fabs(values[0]) : values[0];
    int count = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        const double v = absolute ? std::fabs(values[i]) : values[i];
        // A tie counts as at least as extreme, so a permutation equal to the observed raises the
        // count.
        if (v >= observed) ++count;
    }
    // The observed fit counts in both numerator and denominator: with k = 29, values has 30
    // entries, and if 2 permutations reach the observed the p-value is (1 + 2) / 30 = 0.1; it can
    // never fall below 1/30.
    return (1.0 + count) / static_cast<double>(values.size());
}

// Each case runs the same data twice, once plainly and once with --keep-permutations, so the two
// runs differ only in prefix and the flag.
TEST_F(KeptFitsProgram, EveryFitIsKeptAndGivesTheReportedPValues) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool intercept;
        // When false, the per-effect p-values do not come from the whole-phenotype shuffle, so
        // only the estimates of the observed row are compared.
        bool raw;  // p_two_sided is the whole-phenotype shuffle's
    } cases[] = {
        {"exact, raw test, legacy", {"--test", "raw", "--coding", "legacy"}, false, true},
        {"exact, per-effect test, sum-to-zero", {}, true, false},
        {"simplex", {"-m", "simplex"}, false, true},
    };
    // The kept file holds a header, the observed row and k permutation rows: 29 + 2 = 31 rows.
    const int k = 29;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-q", "-s", "5", "-p", std::to_string(k), "-o", "plain"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Ran plain = run(args);
        ASSERT_EQ(plain.status, 0) << c.name << ": " << plain.err;
        // Index 6 is the value after "-o"; the case options were appended after it, so overwriting
        // it in place leaves them untouched.
        args[6] = "kept";
        args.push_back("--keep-permutations");
        const Ran kept = run(args);
        ASSERT_EQ(kept.status, 0) << c.name << ": " << kept.err;
        EXPECT_NE(kept.out.find("Every fit's estimates in kept.permutations.tsv\n"), std::string::npos);
        // The option adds a file and changes none of the others.
        EXPECT_EQ(file("kept.txt"), file("plain.txt")) << c.name;
        EXPECT_EQ(file("kept.tsv"), file("plain.tsv")) << c.name;

        const auto rows = tsv_rows(file("kept.permutations.tsv"));
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(k + 2)) << c.name;
        // Columns are permutation, r_squared, then one more column when the case has an intercept,
        // then ten effect columns from "1" to "3-4".
        const std::size_t first_effect = c.intercept ? 3 : 2;
        ASSERT_EQ(rows[0].size(), first_effect + 10) << c.name;
        EXPECT_EQ(rows[0][0], "permutation");
        EXPECT_EQ(rows[0][1], "r_squared");
        EXPECT_EQ(rows[0][first_effect], "1");
        EXPECT_EQ(rows[0].back(), "3-4");
        const nlohmann::json report = nlohmann::json::parse(file("kept.json"));
        std::vector<double> r_squared;
        // Rows 1 to k + 1 must carry the permutation numbers 0 to k in order; a row out of place
        // would shift every recount.
        for (int f = 0; f <= k; ++f) {
            ASSERT_EQ(rows[static_cast<std::size_t>(f) + 1][0], std::to_string(f)) << c.name;
            r_squared.push_back(number(rows[static_cast<std::size_t>(f) + 1][1]));
        }
        // The report's fit p-value must come out of the kept r_squared column exactly as the
        // one-sided share defines it.
        EXPECT_DOUBLE_EQ(recounted_p(r_squared, false), report["fit"]["r_squared_p_two_sided"].get<double>())
            << c.name;
        // Row 0 is the observed fit: the reported estimates, to the bit.
        const auto tsv = tsv_rows(file("kept.tsv"));
        for (std::size_t p = 0; p < 10; ++p) {
            // kept.tsv rows follow the header, plus the intercept row when there is one, in the
            // same order as the effect columns; column 2 is compared with the estimate and column
            // 7 with the recounted p-value.
            const auto& reported = tsv[p + 1 + (c.intercept ? 1 : 0)];
            // EXPECT_EQ rather than a tolerance: the kept observed estimate must equal the
            // reported one exactly.
            EXPECT_EQ(number(rows[1][first_effect + p]), number(reported[2])) << c.name << " " << p;
            if (!c.raw) continue;
            std::vector<double> values;
            for (int f = 0; f <= k; ++f) values.push_back(number(rows[static_cast<std::size_t>(f) + 1][first_effect + p]));
            EXPECT_DOUBLE_EQ(recounted_p(values, true), number(reported[7])) << c.name << " " << p;
        }
    }
}

// 20 permutations cut into three chunks; each chunk's file must hold its own rows so that joining
// them yields the whole run's file.
TEST_F(KeptFitsProgram, ChunksFilesJoinedAreTheWholeRunsFile) {
    ASSERT_EQ(run({"-q", "-s", "6", "-p", "20", "-o", "whole", "--keep-permutations"}).status, 0);
    const std::string whole = file("whole.permutations.tsv");
    std::string joined;
    for (int i = 1; i <= 3; ++i) {
        const std::string prefix = "part" + std::to_string(i);
        const Ran part = run({"-q", "-s", "6", "-p", "20", "-o", prefix, "--keep-permutations",
                              "--chunk", std::to_string(i) + "/3"});
        ASSERT_EQ(part.status, 0) << part.err;
        const std::string text = file(prefix + ".permutations.tsv");
        // The header once; permutation 0 in chunk 1's file only.
        joined += i == 1 ? text : text.substr(text.find('\n') + 1);
    }
    EXPECT_EQ(joined, whole);
}

TEST_F(KeptFitsProgram, TableRowsNameTheirTrait) {
    {
        // The inner block closes the stream, so the table is flushed before the run reads it.
        std::ofstream table(dir / "crosses.csv");
        table << "p1a,p1b,p2a,p2b,yield,height\n";
        const char* const labels[] = {"A", "B", "C"};
        // Three labels mixed by i, with two numeric columns; for i = 0 the row is A,A,B,A,1,3 and
        // for i = 1 it is B,A,C,A,2.5,6.
        for (int i = 0; i < 18; ++i) {
            table << labels[i % 3] << ',' << labels[(i / 3) % 3] << ',' << labels[(i + 1) % 3] << ','
                  << labels[(i / 2) % 3] << ',' << 1 + i % 5 + 0.5 * (i % 3) << ',' << 3 + (i * 7) % 4
                  << '\n';
        }
    }
    const Ran ran = run({"-q", "-s", "2", "-p", "9", "-o", "t", "--keep-permutations", "crosses.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto rows = tsv_rows(file("t.permutations.tsv"));
    // One header, then for each of the two traits its observed row and 9 permutations: 1 + 2 × 10
    // = 21 rows.
    ASSERT_EQ(rows.size(), 1u + 2 * 10);
    EXPECT_EQ(rows[0][0], "trait");
    EXPECT_EQ(rows[0][4], "A");
    EXPECT_EQ(rows[0].back(), "B:C");
    // Rows 1 to 10 are yield, permutation 0 first; rows 11 to 20 are height, so row 20 is height's
    // permutation 9.
    EXPECT_EQ(rows[1][0], "yield");
    EXPECT_EQ(rows[1][1], "0");
    EXPECT_EQ(rows[11][0], "height");
    EXPECT_EQ(rows[20][1], "9");
}

TEST_F(KeptFitsProgram, AFileThatCannotBeWrittenStopsTheRunFirst) {
    // The prefix's folder does not exist, so the kept file's temporary cannot be created beside
    // it.
    const Ran ran = run({"-q", "-p", "10", "-o", "missing/out", "--keep-permutations"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("Error: missing/out.permutations.tsv: cannot create a temporary file "
                           "beside it: No such file or directory"),
              std::string::npos)
        << ran.err;
    // Only the folder's two earlier files remain: the failure came before any output or temporary
    // was made.
    EXPECT_EQ(names(), (std::vector<std::string>{"other.txt", "quendata.txt"}));
    // Nor may it replace the data.
    fs::copy_file(dir / "quendata.txt", dir / "d.permutations.tsv");
    const std::string data = file("d.permutations.tsv");
    const Ran clash = run({"-q", "-p", "10", "-o", "d", "--keep-permutations", "d.permutations.tsv"});
    // A refused prefix exits with 2, unlike the failed write above, which exits with 1.
    EXPECT_EQ(clash.status, 2);
    EXPECT_EQ(clash.err, "Error: --out: d.permutations.tsv is the data file d.permutations.tsv; "
                         "choose another prefix\n");
    EXPECT_EQ(file("d.permutations.tsv"), data);
}

// Three alleles, two traits, 18 crosses.
void write_two_traits(const fs::path& path) {
    // Writes the same 18 crosses and two trait columns as TableRowsNameTheirTrait.
    std::ofstream table(path);
    table << "p1a,p1b,p2a,p2b,yield,height\n";
    const char* const labels[] = {"A", "B", "C"};
    for (int i = 0; i < 18; ++i) {
        table << labels[i % 3] << ',' << labels[(i / 3) % 3] << ',' << labels[(i + 1) % 3] << ','
              << labels[(i / 2) % 3] << ',' << 1 + i % 5 + 0.5 * (i % 3) << ',' << 3 + (i * 7) % 4
              << '\n';
    }
}

// The file goes into the one set and its manifest, and quenx merge joins the
// chunks' files into the whole run's, byte for byte: a table's traits too,
// whose rows each chunk holds trait by trait.
TEST_F(KeptFitsProgram, MergeJoinsTheChunksFilesIntoTheWholeRunsFile) {
    // Written once; the numeric case does not name it, so it is inert there.
    write_two_traits(dir / "crosses.csv");
    const struct {
        const char* what;
        std::vector<std::string> options;
    } cases[] = {
        {"numeric data", {"--test", "raw"}},
        {"a table of two traits", {"crosses.csv"}},
    };
    for (const auto& c : cases) {
        // Appends the case's options to a run's arguments, so the whole run and every chunk see
        // the same options.
        const auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), c.options.begin(), c.options.end());
            return args;
        };
        const Ran whole = run(with({"-q", "-s", "6", "-p", "20", "-o", "whole", "--keep-permutations"}));
        ASSERT_EQ(whole.status, 0) << c.what << ": " << whole.err;
        // An empty result from check_output_set means every file the manifest names matches it.
        EXPECT_EQ(check_output_set((dir / "whole").string()), "") << c.what;
        const std::string fits = file("whole.permutations.tsv");
        const auto manifest = nlohmann::json::parse(file("whole.json"))["files"];
        ASSERT_TRUE(manifest.contains("permutations.tsv")) << c.what;
        // The manifest records the kept file's exact size in bytes.
        EXPECT_EQ(manifest["permutations.tsv"]["bytes"], fits.size()) << c.what;
        std::vector<std::string> merge = {"merge"};
        std::string joined;
        for (int i = 1; i <= 3; ++i) {
            const std::string prefix = "part" + std::to_string(i);
            const Ran part = run(with({"-q", "-s", "6", "-p", "20", "-o", prefix, "--keep-permutations",
                                       "--chunk", std::to_string(i) + "/3"}));
            ASSERT_EQ(part.status, 0) << c.what << ": " << part.err;
            merge.push_back(prefix + ".part.json");
        }
        // The merge writes to prefix whole again, replacing the whole run's set, so the
        // comparisons below are against what it just replaced.
        merge.insert(merge.end(), {"-o", "whole"});
        const Ran merged = run(merge);
        ASSERT_EQ(merged.status, 0) << c.what << ": " << merged.err;
        // The merge must print what the whole run printed and rebuild the kept file byte for byte.
        EXPECT_EQ(merged.out, whole.out) << c.what;
        EXPECT_EQ(file("whole.permutations.tsv"), fits) << c.what;
        EXPECT_EQ(check_output_set((dir / "whole").string()), "") << c.what;

        // A chunk's file that is not the one its part names is refused.
        const std::string second = file("part2.permutations.tsv");
        std::string edited = second;
        // Swaps one character between '1' and '2', keeping the size, so only the SHA-256 in
        // part2.part.json can reveal the change.
        edited[edited.size() - 2] = edited[edited.size() - 2] == '1' ? '2' : '1';
        std::ofstream(dir / "part2.permutations.tsv", std::ios::trunc) << edited;
        // The merge is now aimed at prefix merged, so a file it might write would show up in
        // names().
        merge.back() = "merged";
        const std::vector<std::string> before = names();
        const Ran refused = run(merge);
        EXPECT_EQ(refused.status, 1) << c.what;
        // The first line of the error output is skipped; the refusal is on the line after it.
        EXPECT_EQ(refused.err.substr(refused.err.find('\n') + 1),
                  "Error: part2.permutations.tsv: not the kept permutations that part2.part.json "
                  "names (their size or SHA-256 differs)\n")
            << c.what;
        // Refused before writing anything: the folder's names are the same as before the merge.
        EXPECT_EQ(names(), before) << c.what;
        // Removes the parts and their kept files so the next case makes its chunks afresh.
        for (int i = 1; i <= 3; ++i) {
            fs::remove(dir / ("part" + std::to_string(i) + ".part.json"));
            fs::remove(dir / ("part" + std::to_string(i) + ".permutations.tsv"));
        }
    }
}

}  // namespace
