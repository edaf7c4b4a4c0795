// A run split into chunks and merged: the same bytes as the whole run, from
// the library and from the program; parts that do not belong together are
// refused; the counts that stream past equal a recount of every estimate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "analysis/analysis.h"
#include "analysis/effect_analysis.h"
#include "output/output_set.h"
#include "output/outputs.h"
#include "output/part_file.h"
#include "inference/permutation_p_values.h"
#include "programs/quenx/quenx_folder.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The same example file that QuenxFolder copies into each program test's folder as quendata.txt.
const fs::path EXAMPLE = fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt";
// 4 alleles, rank 4 of 10, estimates on both bounds.
const fs::path RANK_DEFICIENT = fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "rank_deficient.quendata.txt";
// Data for the cases whose box lies on the coded effects, with sum-to-zero and reference coding.
const fs::path TIGHT_BOX = fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "tight_box.quendata.txt";

// Reads a data file into fresh storage. A read that fails is recorded as a non-fatal failure, and
// the storage is still returned, so the caller goes on with whatever was read.
std::unique_ptr<RunStorage> load(const fs::path& path) {
    auto storage = make_storage();
    const DataOutcome data = read_cross_data(path.string(), storage->data);
    EXPECT_EQ(data.status, DataStatus::ok) << data.error;
    return storage;
}

// As load, but parses text held in memory, handing the parser "quendata.txt" as the name the data
// go by.
std::unique_ptr<RunStorage> parse(const std::string& text) {
    auto storage = make_storage();
    std::istringstream in(text);
    const DataOutcome data = parse_cross_data(in, "quendata.txt", storage->data);
    EXPECT_EQ(data.status, DataStatus::ok) << data.error;
    return storage;
}

// Crosses of random parents with a random phenotype: a problem with no
// structure to find, and, with a narrow box, bounds that are active.
std::string random_data(std::mt19937& random, int alleles, int crosses, double bound) {
    // Allele numbers run from 1 to alleles inclusive; a cross may repeat an allele, because each
    // of its four draws is independent.
    std::uniform_int_distribution<int> allele(1, alleles);
    std::normal_distribution<double> phenotype(20.0, 3.0);
    std::ostringstream text;
    // 17 significant digits let every drawn phenotype be read back to the same double, so the
    // parsed data are exactly the drawn data.
    text.precision(17);
    // The header: allele count, cross count, the bounds as -bound and bound, then a fixed last
    // field.
    text << alleles << ' ' << crosses << ' ' << -bound << ' ' << bound << " 20000\n";
    for (int i = 0; i < crosses; ++i) {
        text << allele(random) << ' ' << allele(random) << ' ' << allele(random) << ' '
             << allele(random) << ' ' << phenotype(random) << '\n';
    }
    return text.str();
}

// Builds the settings that the JSON report records from the same method, seed, count and choices
// as the analysis, so the whole run's files and the merged run's files are written with identical
// settings.
QuenxSettings settings_of(Method method, std::uint32_t seed, int k, const EffectChoices& c) {
    QuenxSettings s;
    s.method = method;
    s.seed = seed;
    s.permutations = k;
    s.coding = c.coding;
    s.reference_label = c.reference_label;
    s.test = c.test;
    return s;
}

// One split-run case; report asks the analysis to keep each permutation's R squared.
struct Case {
    const char* name;
    fs::path data;
    Method method;
    EffectChoices choices;
    int permutations;
    bool report;
};

// The files' bytes of a result; the JSON's settings are the case's.
std::string outputs(const AnalysisResult& r, const QuenxSettings& s) {
    // Joins the text, TSV and JSON reports with a separator, so one comparison covers all three
    // files' bytes.
    return text_report(r) + "\n--\n" + tsv_report(r) + "\n--\n" + json_report(r, s);
}

TEST(SplitRun, PartsFinishedTogetherGiveTheWholeRunsBytes) {
    const Case cases[] = {
        {"exact, effect test", EXAMPLE, Method::exact,
         {Coding::sum_to_zero, 0, TestKind::effect}, 200, true},
        {"exact, raw test, quen's K", EXAMPLE, Method::exact,
         {Coding::legacy, 0, TestKind::raw}, 1000, false},
        {"exact, raw test, reference coding", EXAMPLE, Method::exact,
         {Coding::reference, 2, TestKind::raw}, 150, false},
        {"exact, bounds active", RANK_DEFICIENT, Method::exact,
         {Coding::sum_to_zero, 0, TestKind::effect}, 60, false},
        // The box on the coded effects: sum-to-zero's linear bound, refitted.
        {"exact, sum-to-zero box refitted", TIGHT_BOX, Method::exact,
         {Coding::sum_to_zero, 0, TestKind::effect}, 60, false},
        {"exact, reference box, raw test", TIGHT_BOX, Method::exact,
         {Coding::reference, 2, TestKind::raw}, 60, false},
        {"simplex", EXAMPLE, Method::simplex, {Coding::legacy, 0, TestKind::raw}, 21, true},
    };
    // The whole run of each case, on 2 threads, is the reference that every split must reproduce.
    for (const Case& c : cases) {
        auto storage = load(c.data);
        const QuenxSettings s = settings_of(c.method, 5u, c.permutations, c.choices);
        const AnalysisResult whole =
            analyse(storage->data, AnalysisOptions{.method = c.method,
                                                   .seed = 5u,
                                                   .permutations = c.permutations,
                                                   .threads = 2,
                                                   .choices = c.choices,
                                                   .keep_permutation_r_squared = c.report});
        const std::string expected = outputs(whole, s);
        // 7 chunks divide none of the cases' permutation counts evenly, so chunks of unequal size
        // are merged too; 1 chunk checks that the part and merge route alone changes nothing.
        for (const int chunks : {1, 2, 4, 7}) {
            const std::string what = std::string(c.name) + ", " + std::to_string(chunks) + " chunks";
            std::vector<PermutationPartial> partials;
            std::vector<std::string> observed_sections;
            ObservedAnalysis observed;
            // Chunks are numbered from 1, as chunk_range and --chunk I/N take them.
            for (int i = 1; i <= chunks; ++i) {
                // Threads alternate, 2 for odd chunks and 1 for even ones, so equal bytes also
                // show that a part does not depend on its thread count.
                const AnalysisPart part =
                    analyse_part(storage->data,
                                 AnalysisOptions{.method = c.method,
                                                 .seed = 5u,
                                                 .permutations = c.permutations,
                                                 .threads = 1 + i % 2,
                                                 .choices = c.choices,
                                                 .keep_permutation_r_squared = c.report},
                                 chunk_range(i, chunks, c.permutations));
                // Through the file and back, as quenx merge reads it.
                PartRun run;
                // The run's description mirrors the case, so the part written describes what
                // analyse_part computed.
                run.chunk = i;
                run.chunks = chunks;
                run.data_sha256 = std::string(64, 'a');
                run.seed = 5u;
                run.permutations = c.permutations;
                run.method = c.method;
                run.coding = c.choices.coding;
                run.reference_label = c.choices.reference_label;
                run.test = c.choices.test;
                run.report = c.report;
                PartFile read;
                std::string error;
                // Each part goes through part_json and parse_part as a single trait with an empty
                // name; any bits lost in writing would show in the byte comparison below.
                ASSERT_TRUE(parse_part(part_json(run, {{"", {}, part.observed, part.partial}}), read, error))
                    << what << ": " << error;
                // Each chunk writes the observed fit again; the sections are kept to check that
                // every chunk wrote the same text.
                observed_sections.push_back(read.observed_text.front());
                // Every chunk's observed fit is the same, checked through its text below, so
                // keeping the last one is enough.
                observed = read.traits.front().observed;
                partials.push_back(read.traits.front().partial);
            }
            for (const std::string& section : observed_sections) {
                EXPECT_EQ(section, observed_sections.front()) << what;
            }
            // The partials are passed in chunk order; finish_analysis refuses any other order.
            const AnalysisResult merged = finish_analysis(observed, partials);
            EXPECT_EQ(outputs(merged, s), expected) << what;
            // R squared of each permutation, kept only when report is set, must match bit for bit,
            // not merely to printed precision.
            ASSERT_EQ(merged.permutation_r_squared.size(), whole.permutation_r_squared.size()) << what;
            for (std::size_t f = 0; f < whole.permutation_r_squared.size(); ++f) {
                ASSERT_EQ(bits(merged.permutation_r_squared[f]), bits(whole.permutation_r_squared[f]))
                    << what << ", permutation " << f + 1;
            }
        }
    }
}

// chunk_range must tile 1..k with contiguous ranges whose sizes differ by at most one: for k = 7
// and 2 chunks, each size is 3 or 4, and the last ends at 7.
TEST(SplitRun, ChunksAreContiguousAndCoverEveryPermutationOnce) {
    // 999983 is prime, so no chunk count above 1 divides it.
    for (const int k : {1, 2, 7, 100, 1000, 999983}) {
        for (const int chunks : {1, 2, 3, 7, 64}) {
            // More chunks than permutations would leave some empty, which --chunk refuses.
            if (chunks > k) continue;
            int next = 1;
            for (int i = 1; i <= chunks; ++i) {
                const FitRange r = chunk_range(i, chunks, k);
                // Each chunk begins right after the previous one's last permutation, so there are
                // no gaps and no overlaps.
                ASSERT_EQ(r.first, next) << k << " " << chunks << " " << i;
                ASSERT_GE(r.count(), k / chunks);
                ASSERT_LE(r.count(), k / chunks + 1);
                next = r.last + 1;
            }
            EXPECT_EQ(next, k + 1);
        }
    }
}

// finish_analysis itself checks that the partials cover 1..k once and in order; the program's
// merge puts the parts in order first.
TEST(SplitRun, FinishingRefusesPartsThatDoNotCoverTheRun) {
    auto storage = load(EXAMPLE);
    const EffectChoices choices{Coding::sum_to_zero, 0, TestKind::effect};
    const AnalysisOptions options{.method = Method::exact,
                                  .seed = 3u,
                                  .permutations = 30,
                                  .threads = 1,
                                  .choices = choices};
    // Of 30 in 3 chunks, chunk 1 holds permutations 1 to 10 and chunk 3 holds 21 to 30.
    const AnalysisPart a = analyse_part(storage->data, options, chunk_range(1, 3, 30));
    const AnalysisPart c = analyse_part(storage->data, options, chunk_range(3, 3, 30));
    // Chunks 1 and 3 leave 11 to 20 uncovered; a chunk given twice overlaps; and 3 before 1 is out
    // of order.
    EXPECT_THROW(finish_analysis(a.observed, {a.partial, c.partial}), std::invalid_argument);
    EXPECT_THROW(finish_analysis(a.observed, {a.partial, a.partial}), std::invalid_argument);
    EXPECT_THROW(finish_analysis(a.observed, {c.partial, a.partial}), std::invalid_argument);
}

// The p-values of the raw test, recounted by their definitions from every
// fit's estimates as run_exact_fits stores them, against the run's, which
// are counted as the fits stream past: the same bits, with and without
// active bounds, at quen's K and another.
TEST(SplitRun, StreamedCountsGiveTheRecountedPValues) {
    // A fixed seed makes every trial's data the same on each run of the test.
    std::mt19937 random(20261213u);
    int with_bounds = 0;
    for (int trial = 0; trial < 8; ++trial) {
        // 3 to 5 alleles and 25 to 74 crosses; odd trials use the narrow box of 1.5, where bounds
        // are reached.
        const int alleles = 3 + trial % 3;
        const int crosses = 25 + 7 * trial;
        const double bound = trial % 2 == 0 ? 10.0 : 1.5;
        auto storage = parse(random_data(random, alleles, crosses, bound));
        const DataSet& data = storage->data;
        const int m = data.parameters;
        // The first four trials use 1000 permutations, the rest 97.
        const int k = trial < 4 ? 1000 : 97;
        const std::uint32_t seed = 100u + static_cast<std::uint32_t>(trial);
        for (const Coding coding : {Coding::legacy, Coding::sum_to_zero}) {
            const EffectChoices choices{coding, 0, TestKind::raw};
            const std::string what = "trial " + std::to_string(trial) + ", coding " +
                                     coding_name(coding, 0);
            // Each parameter's row holds k + 1 values: fit 0 is the observed one and fits 1..k are
            // the permutations, at estimates[p * stride + f].
            const std::size_t stride = static_cast<std::size_t>(k) + 1;
            std::vector<double> estimates(static_cast<std::size_t>(m) * stride);
            std::vector<double> r_squared(stride);
            // Sum-to-zero's fits as the run hands them out (its box is on its
            // effects, and a fit that reaches it is solved on its own problem);
            // legacy's made again from the design.
            const CodedFitSink keep = [&](const CodedFits& b) {
                for (int i = 0; i < b.count; ++i) {
                    const auto f = static_cast<std::size_t>(b.first + i);
                    for (int p = 0; p < m; ++p) {
                        estimates[static_cast<std::size_t>(p) * stride + f] =
                            b.estimates[static_cast<std::size_t>(p * b.count + i)];
                    }
                    r_squared[f] = b.r_squared[i];
                }
            };
            const AnalysisResult r = analyse(
                data, AnalysisOptions{.method = Method::exact,
                                      .seed = seed,
                                      .permutations = k,
                                      .threads = 2,
                                      .choices = choices,
                                      .keep_permutation_r_squared = false,
                                      .fits = coding == Coding::legacy ? CodedFitSink{} : keep});
            // Legacy coding takes no sink; its fits are made again by run_exact_fits from the same
            // problem and seed.
            if (coding == Coding::legacy) {
                const auto problem = make_exact_problem(storage->design, data.crosses, alleles,
                                                        data.lower, data.upper, data.mean);
                run_exact_fits({*problem, data, seed, 1}, k, estimates.data(), r_squared.data());
            }
            bool bounded = false;
            for (int j = 0; j < m; ++j) {
                const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
                // Counts a trial as bounded when any parameter of its run ends at a bound.
                bounded = bounded || p.bound != BoundState::free;
                const double* values = estimates.data() + static_cast<std::size_t>(j) * stride;
                // Fit 0 of the recount must be the run's own estimate, bit for bit.
                ASSERT_EQ(bits(p.estimate), bits(values[0])) << what << ", parameter " << j;
                EXPECT_EQ(bits(p.p_legacy), bits(legacy_parameter_p(values, k)))
                    << what << ", parameter " << j;
                // The two-sided p is compared only for parameters the run marks estimable.
                if (p.estimable) {
                    EXPECT_EQ(bits(p.p_two_sided), bits(two_sided_p(values, k)))
                        << what << ", parameter " << j;
                }
            }
            with_bounds += bounded ? 1 : 0;
            // R squared's p-values, recounted over all k + 1 values, must equal those counted
            // while the fits streamed past.
            EXPECT_EQ(bits(r.r_squared_p_legacy), bits(legacy_r_squared_p(r_squared.data(), k))) << what;
            EXPECT_EQ(bits(r.r_squared_p_two_sided), bits(upper_p(r_squared.data(), k))) << what;
        }
    }
    // Without a bounded trial, the bounded half of this claim would go untested.
    EXPECT_GT(with_bounds, 0) << "no trial had an active bound";
}

// The per-effect test counted chunk by chunk and added up, against one run
// of the test over all permutations.
TEST(SplitRun, EffectTestCountsOfChunksAddUpToTheWholeTest) {
    // The whole test and every chunk use seed 9 and 120 permutations, so they draw the same
    // permutations.
    std::mt19937 random(77u);
    for (int trial = 0; trial < 3; ++trial) {
        // A bound of 100 keeps the box wide.
        auto storage = parse(random_data(random, 4 + trial, 40 + 10 * trial, 100.0));
        const DataSet& data = storage->data;
        const int k = 120;
        const EffectChoices choices{Coding::sum_to_zero, 0, TestKind::effect};
        const auto problem = make_exact_problem(storage->design, data.crosses, data.alleles,
                                                data.lower, data.upper, data.mean);
        // The whole test over all 120 permutations at once gives the exceedance counts that the
        // chunks must add up to.
        const EffectTests whole = per_effect_tests(*problem, data.phenotypes, 9u, k, 1, choices);
        std::vector<PermutationPartial> partials;
        ObservedAnalysis observed;
        for (int i = 1; i <= 4; ++i) {
            // Four chunks of 30 each, split by chunk_range, merged through finish_analysis.
            AnalysisPart part = analyse_part(data,
                                             AnalysisOptions{.method = Method::exact,
                                                             .seed = 9u,
                                                             .permutations = k,
                                                             .threads = 2,
                                                             .choices = choices},
                                             chunk_range(i, 4, k));
            observed = part.observed;
            partials.push_back(part.partial);
        }
        const AnalysisResult r = finish_analysis(observed, partials);
        int tested = 0;
        for (int j = 0; j < data.parameters; ++j) {
            const EffectResult& e = whole.effects[static_cast<std::size_t>(j)];
            const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
            // Effects that the whole test did not test are skipped; the check after the loop makes
            // sure some were tested.
            if (!e.tested) continue;
            ++tested;
            // Both p-values come from exceedance counts through permutation_p, so equal bits mean
            // the summed counts match.
            EXPECT_EQ(bits(p.p_two_sided), bits(permutation_p(e.exceedances, k))) << j;
            EXPECT_EQ(bits(p.p_max_t), bits(permutation_p(e.max_t_exceedances, k))) << j;
        }
        EXPECT_GT(tested, 0);
    }
}

// quenx itself: chunks and merge in a folder of their own.
class SplitProgram : public QuenxFolder {};

// A table of two traits: six alleles, a missing value in each trait, a
// cross without all four alleles, a label that is not UTF-8, which the
// merged files must write as the whole run does, and a plot number column,
// which is no trait.
// scale multiplies both traits' phenotypes.
void write_two_trait_table(const fs::path& path, double scale = 1.0) {
    // Binary mode writes the label bytes as given, with no change of line ends.
    std::ofstream table(path, std::ios::binary);
    // The last label is the single byte 0xE9, which is not valid UTF-8 on its own.
    const char* const labels[] = {"S1", "S2", "S3", "S4", "S5", "S\xe9"};
    table << "p1a,p1b,p2a,p2b,yield,height,plot\n";
    // A fixed start state and a linear congruential step make every call write the same alleles
    // and rows; only scale changes the phenotypes.
    std::uint32_t state = 12345;
    const auto next = [&state](int n) {
        state = state * 1103515245u + 12345u;
        return static_cast<int>((state >> 16) % static_cast<std::uint32_t>(n));
    };
    // 40 crosses: row 17 lacks its third allele, row 9 its yield and row 21 its height; the plot
    // column holds the row number.
    for (int i = 0; i < 40; ++i) {
        const int a = next(6), b = next(6), c = next(6), d = next(6);
        table << labels[a] << ',' << labels[b] << ',' << (i == 17 ? "" : labels[c]) << ','
              << labels[d] << ',';
        if (i == 9) {
            table << "NA";
        } else {
            // Yield follows the first two alleles' indices and height the last two, so both traits
            // have effects to find.
            table << (10 + a - 0.5 * b + 0.25 * ((i * 37) % 11)) * scale;
        }
        table << ',';
        if (i == 21) {
            table << "NA";
        } else {
            table << (3 - 0.2 * c + 0.1 * d + 0.05 * ((i * 13) % 7)) * scale;
        }
        table << ',' << i << '\n';
    }
}

// Either format, any method and test: the parts of any number of chunks,
// given in any order, merge to the whole run's files and lines byte for byte.
TEST_F(SplitProgram, MergedFilesAreTheWholeRunsBytes) {
    // scale defaults to 1, and only the cases with extreme phenotypes set it.
    const struct {
        const char* name;
        const char* data;  // the example's numeric file, or a two-trait table
        std::vector<std::string> options;
        int permutations;
        double scale = 1.0;
    } cases[] = {
        {"numeric, effect test", "quendata.txt", {}, 40},
        {"numeric, raw test", "quendata.txt", {"--test", "raw", "--coding", "legacy"}, 40},
        {"numeric, simplex", "quendata.txt", {"-m", "simplex"}, 9},
        {"table, effect test", "crosses.csv", {}, 30},
        {"table, reference coding, one trait", "crosses.csv",
         {"--coding", "reference=S2", "--trait", "height"}, 30},
        {"table, reference to the label that is not UTF-8", "crosses.csv",
         {"--coding", "reference=S\xe9"}, 30},
        // Both traits' estimates in each chunk's estimates file, one after the other.
        {"table, raw test, two traits", "crosses.csv", {"--test", "raw"}, 30},
        // Estimates beyond 2^+-256: the merge's max-T sums them again near 1.
        {"table, raw test, phenotypes of 1e160", "crosses.csv", {"--test", "raw"}, 30, 1e160},
        {"table, raw test, phenotypes of 1e-280", "crosses.csv", {"--test", "raw"}, 30, 1e-280},
        {"table, simplex", "crosses.csv", {"-m", "simplex", "--bounds", "-6,6", "--budget", "3000"},
         7},
    };
    for (const auto& c : cases) {
        // The table is written again for each case, with that case's scale.
        const bool table = std::string(c.data) == "crosses.csv";
        if (table) write_two_trait_table(dir / "crosses.csv", c.scale);
        // Appends the case's options, then the data file last, to the given arguments.
        const auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(c.data);
            return args;
        };
        const std::string k = std::to_string(c.permutations);
        // The whole run on 2 threads, its parts on 1: the merged files must not depend on thread
        // counts.
        const Ran whole = run(with({"-q", "-s", "8", "-p", k, "-t", "2", "-o", "whole"}));
        ASSERT_EQ(whole.status, 0) << c.name << ": " << whole.err;
        // For each chunk count, the merge writes over the whole run's files, under the same
        // prefix.
        for (const int chunks : {1, 2, 4, 7}) {
            const std::string what = std::string(c.name) + ", " + std::to_string(chunks) + " chunks";
            std::vector<std::string> merge = {"merge"};
            for (int i = 1; i <= chunks; ++i) {
                const std::string prefix = "part" + std::to_string(i);
                const Ran part = run(with({"-q", "-s", "8", "-p", k, "-t", "1", "-o", prefix, "--chunk",
                                           std::to_string(i) + "/" + std::to_string(chunks)}));
                ASSERT_EQ(part.status, 0) << what << ": " << part.err;
                EXPECT_EQ(part.err.find("Error"), std::string::npos) << what << ": " << part.err;
                // The parts in reverse order: the merge places each by its chunk.
                merge.insert(merge.begin() + 1, prefix + ".part.json");
            }
            merge.insert(merge.end(), {"-o", "whole"});
            // Written over the whole run's own files: the same bytes again.
            const std::string text = file("whole.txt"), tsv = file("whole.tsv"),
                              json = file("whole.json");
            const std::string model = table ? file("whole.model.tsv") : "";
            // The label that is not UTF-8, as every output writes it.
            if (table) {
                // The TSV writes the 0xE9 byte as the four characters \xE9.
                ASSERT_NE(tsv.find("S\\xE9"), std::string::npos) << what;
            }
            const Ran merged = run(merge);
            ASSERT_EQ(merged.status, 0) << what << ": " << merged.err;
            EXPECT_EQ(merged.out, whole.out) << what;
            // The whole run's warnings, after the merge's own first line.
            EXPECT_EQ(merged.err.substr(merged.err.find('\n') + 1),
                      whole.err.substr(whole.err.find("Warning") == std::string::npos
                                           ? whole.err.size()
                                           : whole.err.find("Warning")))
                << what;
            EXPECT_EQ(file("whole.txt"), text) << what;
            EXPECT_EQ(file("whole.tsv"), tsv) << what;
            if (table) {
                EXPECT_EQ(file("whole.model.tsv"), model) << what;
            }
            // Threads, chunk count and run identity differ by design, so they are dropped before
            // comparing; the chunk count is checked on its own next.
            EXPECT_EQ(without_run_lines(file("whole.json")), without_run_lines(json)) << what;
            EXPECT_NE(file("whole.json").find("\"merged_chunks\": " + std::to_string(chunks)),
                      std::string::npos) << what;
            // The parts go, so the next chunk count's parts are the only ones in the folder.
            for (int i = 1; i <= chunks; ++i) fs::remove(dir / ("part" + std::to_string(i) + ".part.json"));
        }
        // The next case starts without this one's files.
        for (const char* extension : {".txt", ".tsv", ".model.tsv", ".json"}) {
            // The whole run's files go, so the next case cannot pass on this case's files.
            fs::remove(dir / (std::string("whole") + extension));
        }
    }
}

TEST_F(SplitProgram, PartsThatAreNotOneWholeRunAreRefusedAndNothingIsWritten) {
    // Writes one chunk of a 30-permutation run, seed 4 unless given; the extra arguments change
    // one setting at a time.
    const auto chunk = [&](const std::string& prefix, const std::string& which,
                           std::vector<std::string> more = {}, const char* seed = "4") {
        std::vector<std::string> args = {"-q", "-s", seed, "-p", "30", "-o", prefix, "--chunk", which};
        args.insert(args.end(), more.begin(), more.end());
        const Ran ran = run(args);
        ASSERT_EQ(ran.status, 0) << prefix << ": " << ran.err;
    };
    chunk("a", "1/3");
    chunk("b", "2/3");
    chunk("c", "3/3");
    // Each of these parts differs from chunks 1 and 2 in exactly one thing: seed, data, chunk
    // count, test, or permutation stream.
    chunk("seed", "3/3", {}, "5");
    chunk("data", "3/3", {"other.txt"});
    chunk("four", "3/4");
    chunk("raw", "3/3", {"--test", "raw"});
    chunk("legacy", "3/3", {"--rng", "legacy"});
    {
        // The first 300 bytes of a real part: JSON cut off mid-file.
        std::ofstream cut(dir / "cut.part.json");
        cut << file("c.part.json").substr(0, 300);
    }
    {
        // A count edited out of range.
        std::string edited = file("c.part.json");
        // 22 is the length of "r_squared_at_least": with its trailing space, so at + 22 is the
        // count's first digit.
        const std::size_t at = edited.find("\"r_squared_at_least\": ");
        ASSERT_NE(at, std::string::npos);
        // A 9 before the count's digits makes, say, 4 into 94, more than the 10 permutations of
        // chunk 3.
        edited.insert(at + 22, "9");
        std::ofstream out(dir / "edited.part.json");
        out << edited;
    }
    const struct {
        const char* name;
        std::vector<std::string> parts;
        std::string names;    // the file the message names
        std::string message;  // and what it says
    } rows[] = {
        {"missing", {"a.part.json", "b.part.json"}, "", "chunk 3/3 (permutations 21 to 30) is missing"},
        {"duplicate", {"a.part.json", "b.part.json", "b.part.json", "c.part.json"}, "b.part.json",
         "chunk 2/3 again"},
        {"another seed", {"a.part.json", "b.part.json", "seed.part.json"}, "seed.part.json",
         "its seed is 5, not 4"},
        {"other data", {"a.part.json", "b.part.json", "data.part.json"}, "data.part.json",
         "its data checksum differs"},
        {"another split", {"a.part.json", "b.part.json", "four.part.json"}, "four.part.json",
         "it is one of 4 chunks, not 3"},
        {"another test", {"a.part.json", "b.part.json", "raw.part.json"}, "raw.part.json",
         "its test is raw"},
        {"another stream", {"a.part.json", "b.part.json", "legacy.part.json"}, "legacy.part.json",
         "its permutations come from the legacy stream, not philox"},
        {"cut short", {"a.part.json", "b.part.json", "cut.part.json"}, "cut.part.json",
         "not a quenx part file"},
        {"edited", {"a.part.json", "b.part.json", "edited.part.json"}, "edited.part.json",
         "corrupt part"},
        {"the data file", {"quendata.txt"}, "quendata.txt", "not a quenx part file"},
        {"no such file", {"a.part.json", "nothing.part.json"}, "nothing.part.json",
         "cannot read: No such file or directory"},
    };
    // The folder's files before any merge; after every refusal the folder must be just as it was.
    const std::vector<std::string> before = names();
    for (const auto& row : rows) {
        std::vector<std::string> args = {"merge"};
        args.insert(args.end(), row.parts.begin(), row.parts.end());
        args.insert(args.end(), {"-o", "merged"});
        const Ran ran = run(args);
        // A refused merge exits with 1, unlike the option errors below, which exit with 2.
        EXPECT_EQ(ran.status, 1) << row.name << ": " << ran.err;
        EXPECT_EQ(ran.out, "") << row.name;
        // The settings line, then one "Error:" line.
        const std::size_t first_end = ran.err.find('\n');
        ASSERT_NE(first_end, std::string::npos) << row.name;
        const std::string error = ran.err.substr(first_end + 1);
        // rfind at position 0 tests whether the error starts with "Error: " and the file named.
        EXPECT_EQ(error.rfind("Error: " + row.names, 0), 0u) << row.name << ": " << error;
        EXPECT_NE(error.find(row.message), std::string::npos) << row.name << ": " << error;
        // Exactly one newline: the refusal is a single line.
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << row.name << ": " << error;
        EXPECT_EQ(names(), before) << row.name;
    }
    // The three of one run merge, in any order.
    const Ran ran = run({"merge", "c.part.json", "a.part.json", "b.part.json", "-o", "merged"});
    EXPECT_EQ(ran.status, 0) << ran.err;
}

// Bad --chunk values exit with 2 before any work, and no file is created.
TEST_F(SplitProgram, ChunkOptionsOutsideTheRunAreRefused) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"-p", "5", "--chunk", "6/6"}, "Error: --chunk: '6/6': 6 chunks of 5 permutations would leave some empty"},
        {{"--chunk", "3/2"}, "Error: --chunk: '3/2': chunk 3 of 2 does not exist"},
        {{"--chunk", "0/2"}, "Error: --chunk: '0/2' is not I/N, two whole numbers from 1"},
        {{"--chunk", "2"}, "Error: --chunk: '2' is not I/N, two whole numbers from 1"},
    };
    // "-q" goes in front of each row's arguments.
    for (const auto& row : rows) {
        std::vector<std::string> args = row.args;
        args.insert(args.begin(), "-q");
        const Ran ran = run(args);
        // The message must be the whole of standard error, with no settings line before it.
        EXPECT_EQ(ran.status, 2) << row.message;
        EXPECT_EQ(ran.err, std::string(row.message) + "\n");
        // Only the fixture's two files remain: nothing was written.
        EXPECT_EQ(names(), (std::vector<std::string>{"other.txt", "quendata.txt"}));
    }
}

// A table's traits split as the numeric format's one: the merge writes the
// whole run's text, TSVs, JSON and summary, label bytes included.
// Parts of a table must be of one table run: the same traits and options
// that shape the outputs, and never mixed with a numeric file's parts.
TEST_F(SplitProgram, TablePartsOfAnotherRunAreRefused) {
    // Both good chunks and every odd part come from this one table.
    write_two_trait_table(dir / "crosses.csv");
    const auto chunk = [&](const std::string& prefix, const std::string& which,
                           std::vector<std::string> more, const char* data = "crosses.csv") {
        std::vector<std::string> args = {"-q", "-s", "4", "-p", "20", "-o", prefix, "--chunk", which};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(data);
        const Ran ran = run(args);
        ASSERT_EQ(ran.status, 0) << prefix << ": " << ran.err;
    };
    // a and b are one table run; each other part changes the trait, the bounds or the data file.
    chunk("a", "1/2", {});
    chunk("b", "2/2", {});
    chunk("yield", "2/2", {"--trait", "yield"});
    chunk("bounded", "2/2", {"--bounds", "-9,9"});
    // A part of the numeric example under the same chunk and seed: only the data checksum tells it
    // apart.
    chunk("numeric", "2/2", {}, "quendata.txt");
    const struct {
        const char* part;
        const char* message;
    } rows[] = {
        {"yield.part.json", "its table's alleles, columns, bounds, budget or coding differ"},
        {"bounded.part.json", "its table's alleles, columns, bounds, budget or coding differ"},
        {"numeric.part.json", "its data checksum differs"},
    };
    const std::vector<std::string> before = names();
    for (const auto& row : rows) {
        const Ran ran = run({"merge", "a.part.json", row.part, "-o", "merged"});
        EXPECT_EQ(ran.status, 1) << row.part;
        // The refusal names the odd part, the part it was compared against, and what differs.
        EXPECT_NE(ran.err.find(std::string("Error: ") + row.part + ": not of the same run as "
                               "a.part.json: " + row.message),
                  std::string::npos)
            << ran.err;
        EXPECT_EQ(names(), before) << row.part;
    }
    // A table from a pipe has no bytes for the merge to check.
    const Ran piped = run({"-q", "-p", "10", "--chunk", "1/2", "-"});
    EXPECT_EQ(piped.status, 2);
    EXPECT_NE(piped.err.find("is not a regular file"), std::string::npos) << piped.err;
}

TEST_F(SplitProgram, MergeWithReportNeedsPartsMadeWithReport) {
    for (const char* which : {"1/2", "2/2"}) {
        // Prefixes p1 and p2 come from the chunk number's first character.
        const Ran ran = run({"-q", "-s", "4", "-p", "20", "-o", std::string("p") + which[0], "--chunk", which});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    // The parts were made without --report, so a merge with --report cannot have each
    // permutation's R squared.
    const Ran ran = run({"merge", "p1.part.json", "p2.part.json", "-o", "merged", "--report"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("Error: p1.part.json: made without --report"), std::string::npos) << ran.err;
    // Neither the report nor the JSON may be written when the merge is refused.
    EXPECT_FALSE(fs::exists(dir / "merged.html"));
    EXPECT_FALSE(fs::exists(dir / "merged.json"));
}

// The merge resolves the data file where the chunk ran, not in its own
// folder, and replaces only files that quenx wrote: from a subfolder, a
// prefix that names the data file is refused and the data are left as they were.
TEST_F(SplitProgram, AMergeFromAnotherFolderNeverReplacesTheData) {
    for (const char* which : {"1/2", "2/2"}) {
        const Ran ran = run({"-q", "-s", "4", "-p", "20", "-o", std::string("p") + which[0], "--chunk", which});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    // An empty subfolder from which the merges run, so paths go through "..".
    fs::create_directory(dir / "sub");
    // The data's bytes before any merge, compared once all merges have run.
    const std::string data = file("quendata.txt");
    const struct {
        const char* what;
        const char* prefix;
        const char* message;
    } cases[] = {
        {"the data file from a subfolder", "../quendata", "Error: --out: ../quendata.txt is the data file "},
        {"a file of the user's", "../other", "Error: --out: ../other.txt exists and is not a file that quenx wrote"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> before = names();
        // Called directly, since run() always works in the test folder, not the subfolder.
        const Ran ran = run_program(QUENX_PATH, (dir / "sub").string(),
                                    {"merge", "../p1.part.json", "../p2.part.json", "-o", c.prefix},
                                    (dir / ".quenx").string());
        // Refusals of the output prefix exit with 2, like other option errors.
        EXPECT_EQ(ran.status, 2) << c.what << ": " << ran.err;
        const std::string error = ran.err.substr(ran.err.find('\n') + 1);
        // The error after the settings line must begin with the expected text.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.what << ": " << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << c.what << ": " << error;
        EXPECT_EQ(names(), before) << c.what;
        // Nothing may appear in the subfolder either.
        EXPECT_TRUE(fs::is_empty(dir / "sub")) << c.what;
    }
    EXPECT_EQ(file("quendata.txt"), data);
    // Into a prefix of its own from the subfolder, it writes.
    const Ran ran = run_program(QUENX_PATH, (dir / "sub").string(),
                                {"merge", "../p1.part.json", "../p2.part.json", "-o", "../merged"},
                                (dir / ".quenx").string());
    EXPECT_EQ(ran.status, 0) << ran.err;
    // From the subfolder, a new prefix is written; check_output_set must report nothing for it.
    EXPECT_EQ(check_output_set((dir / "merged").string()), "");
}

// Every part carries the checksum of its own content: a part edited within
// range, given a key it does not have, or without its checksum (an older
// quenx's) is refused naming it, and nothing is written.
TEST_F(SplitProgram, DamagedPartsAreRefusedByTheirChecksum) {
    // Three chunks of 30 with seed 4; p3 is damaged in several ways below.
    for (const char* which : {"1/3", "2/3", "3/3"}) {
        const Ran ran = run({"-q", "-s", "4", "-p", "30", "-o", std::string("p") + which[0], "--chunk", which});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    const std::string part = file("p3.part.json");
    // Returns the part with the first match of from replaced by to; a failed find is recorded, and
    // the part is left unchanged.
    const auto replaced = [&part](const std::string& from, const std::string& to) {
        std::string edited = part;
        const std::size_t at = edited.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) edited.replace(at, from.size(), to);
        return edited;
    };
    // A count within its range: one permutation more or less at least as extreme.
    const std::size_t at = part.find("\"r_squared_at_least\": ");
    ASSERT_NE(at, std::string::npos);
    // 22 characters of key, quote, colon and space come before the count's digits.
    const std::size_t digits = at + 22;
    const std::string count = part.substr(digits, part.find_first_not_of("0123456789", digits) - digits);
    // A count that stays in range: 0 becomes 1 and any other n becomes n - 1, e.g. 3 becomes 2, so
    // only the checksum can catch it.
    const std::string other = count == "0" ? "1" : std::to_string(std::stoi(count) - 1);
    const std::size_t sum = part.find("\"content_sha256\": ");
    ASSERT_NE(sum, std::string::npos);
    std::string unsummed = part;
    // Removes the whole checksum line, its newline included.
    unsummed.erase(sum, part.find('\n', sum) + 1 - sum);
    const std::string damaged =
        "corrupt part: its content is not that of its checksum (edited or damaged); make its "
        "chunk again";
    const struct {
        const char* what;
        std::string content;
        std::string message;
    } cases[] = {
        {"a count edited within range",
         replaced("\"r_squared_at_least\": " + count, "\"r_squared_at_least\": " + other), damaged},
        {"an unknown key", replaced("{\n", "{\n \"note\": 1,\n"), damaged},
        {"no checksum", unsummed, "corrupt part: it has no checksum (\"content_sha256\")"},
        {"an older quenx's part", replaced("\"format_version\": 5", "\"format_version\": 2"),
         "part format version 2, this quenx reads 3 to 6 (the raw test's estimates beside the "
         "part, the permutations' stream, the warnings' kinds, a field trial's terms); make the "
         "chunks again with this quenx"},
    };
    for (const auto& c : cases) {
        // Each case overwrites p3's part; p1 and p2 stay as written.
        std::ofstream(dir / "p3.part.json", std::ios::binary | std::ios::trunc) << c.content;
        const std::vector<std::string> before = names();
        const Ran ran = run({"merge", "p1.part.json", "p2.part.json", "p3.part.json", "-o", "merged"});
        EXPECT_EQ(ran.status, 1) << c.what;
        EXPECT_EQ(ran.err.substr(ran.err.find('\n') + 1), "Error: p3.part.json: " + c.message + "\n")
            << c.what;
        // After each refusal the folder holds the same files as before.
        EXPECT_EQ(names(), before) << c.what;
    }
    // Whitespace is no damage: the checksum is of the content.
    std::string spaced = part;
    // Spaces before the first newline change the bytes but not the JSON's content, so the checksum
    // still matches.
    spaced.insert(spaced.find('\n'), "   ");
    std::ofstream(dir / "p3.part.json", std::ios::binary | std::ios::trunc) << spaced;
    const Ran ran = run({"merge", "p1.part.json", "p2.part.json", "p3.part.json", "-o", "merged"});
    EXPECT_EQ(ran.status, 0) << ran.err;
}

// A part edited as JSON and sealed again with the checksum of its new
// content (the SHA-256 of its dump without the checksum, as quenx forms
// it): what a deliberate edit or a faulty writer leaves, which the checksum
// alone does not catch.
std::string resealed(const std::string& part, const std::function<void(nlohmann::json&)>& edit) {
    // The checksum is taken over the one-space-indented dump without the key, then added; the
    // check that a no-op edit gives back the file byte for byte confirms this is quenx's form.
    nlohmann::json root = nlohmann::json::parse(part);
    edit(root);
    root.erase("content_sha256");
    root["content_sha256"] = sha256_hex(root.dump(1));
    return root.dump(1) + "\n";
}

// A part of format 4, made before warnings had kinds, still merges: to the
// same files as the parts of today (the kinds are in no file of a merge).
TEST_F(SplitProgram, PartsWithoutWarningKindsStillMerge) {
    // Bounds that the fit reaches give warnings to carry.
    std::ofstream(dir / "tight.txt") << "2 4 -1 1 100\n1 1 1 1 7\n2 2 2 2 1\n1 1 1 1 7.5\n2 2 2 2 0.5\n";
    for (const char* which : {"1/2", "2/2"}) {
        const Ran ran = run({"-q", "-s", "4", "-p", "20", "--coding", "legacy", "-o",
                             std::string("p") + which[0], "--chunk", which, "tight.txt"});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    // The merge of today's parts is the reference for the parts made older below.
    const Ran today = run({"merge", "-q", "p1.part.json", "p2.part.json", "-o", "today"});
    ASSERT_EQ(today.status, 0) << today.err;
    int kinds = 0;
    for (const char* name : {"p1.part.json", "p2.part.json"}) {
        // Each part becomes format 4, losing every warnings_*_kinds list of every trait, and is
        // sealed again.
        const std::string older = resealed(file(name), [&kinds](nlohmann::json& root) {
            root["format_version"] = 4;
            for (auto& trait : root["traits"]) {
                for (const char* list : {"warnings_before", "warnings_between", "warnings_after"}) {
                    const std::string key = std::string(list) + "_kinds";
                    // Counts the kinds removed, so the check below shows there were warnings to
                    // lose.
                    kinds += static_cast<int>(trait["observed"][key].size());
                    trait["observed"].erase(key);
                }
            }
        });
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << older;
    }
    EXPECT_GT(kinds, 0);  // the parts had warnings whose kinds went
    const Ran older = run({"merge", "-q", "p1.part.json", "p2.part.json", "-o", "older"});
    ASSERT_EQ(older.status, 0) << older.err;
    // Standard error names the prefix first, then the same warnings.
    EXPECT_EQ(older.err.substr(older.err.find('\n')), today.err.substr(today.err.find('\n')));
    for (const char* extension : {".txt", ".tsv"}) {
        EXPECT_EQ(file(std::string("older") + extension), file(std::string("today") + extension));
    }
    nlohmann::json a = nlohmann::json::parse(file("older.json"));
    nlohmann::json b = nlohmann::json::parse(file("today.json"));
    // run_id and files differ between the "older" and "today" runs, so both are dropped before
    // comparing.
    for (nlohmann::json* j : {&a, &b}) {
        j->erase("run_id");
        j->erase("files");
    }
    EXPECT_EQ(a, b);
    // The warnings must still be there after the kinds are gone.
    EXPECT_FALSE(a["warnings"].empty());
}

// Parts whose content was changed and sealed again: each is refused by the
// check of what it changed, naming the part and saying why in one line, and
// nothing is written; the part sealed again unchanged still merges.
TEST_F(SplitProgram, EditedPartsAreRefusedByWhatTheyBreak) {
    for (const char* which : {"1/2", "2/2"}) {
        const Ran ran = run({"-q", "-s", "4", "-p", "20", "-o", std::string("p") + which[0], "--chunk", which});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    const std::string part = file("p2.part.json");
    // A no-op edit sealed again must give back the part as written, so every edit below differs
    // from a real part only by its change.
    ASSERT_EQ(resealed(part, [](nlohmann::json&) {}), part);  // the route seals as quenx does
    using Edit = std::function<void(nlohmann::json&)>;
    // Accessors for the first trait's observed fit and its permutation range.
    const auto observed = [](nlohmann::json& root) -> nlohmann::json& { return root["traits"][0]["observed"]; };
    const auto chunk = [](nlohmann::json& root) -> nlohmann::json& { return root["traits"][0]["permutations"]; };
    // A well-formed 64-digit digest that matches no file here.
    const std::string digest = sha256_hex("another file");
    // An entry naming a side file, with a size and a checksum.
    const auto side_file = [](const std::string& sha256) {
        return nlohmann::json{{"file", "p2.side"}, {"bytes", 10}, {"sha256", sha256}};
    };
    const struct {
        const char* what;
        Edit edit;
        std::string message;
    } rows[] = {
        {"a number with trailing text",
         [&](nlohmann::json& r) { observed(r)["rss"] = observed(r)["rss"].get<std::string>() + "x"; },
         "corrupt part: the field \"rss\" is not a number written as text"},
        {"a listed number with trailing text",
         [&](nlohmann::json& r) { observed(r)["estimates"][1] = observed(r)["estimates"][1].get<std::string>() + " 1"; },
         "corrupt part: the field \"estimates\" is not a number written as text"},
        {"a data checksum of 63 digits",
         [](nlohmann::json& r) { r["data_sha256"] = r["data_sha256"].get<std::string>().substr(1); },
         "corrupt part: the data checksum is not 64 hexadecimal digits"},
        {"a data checksum in capitals",
         [](nlohmann::json& r) {
             std::string sha = r["data_sha256"].get<std::string>();
             for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             r["data_sha256"] = sha;
         },
         "corrupt part: the data checksum is not 64 hexadecimal digits"},
        {"a kept permutations' checksum that is no digest",
         [&](nlohmann::json& r) { r["kept_permutations"] = side_file(digest.substr(0, 40)); },
         "corrupt part: the kept permutations' checksum is not 64 hexadecimal digits"},
        {"an estimates file's checksum that is no digest",
         [&](nlohmann::json& r) { r["estimates_file"] = side_file(digest.substr(0, 63) + "g"); },
         "corrupt part: the estimates file's checksum is not 64 hexadecimal digits"},
        {"an estimates file that the effect test does not use",
         [&](nlohmann::json& r) { r["estimates_file"] = side_file(digest); },
         "corrupt part: it names an estimates file that its test does not use"},
        {"the chunk's last permutation changed",
         [&](nlohmann::json& r) { chunk(r)["last_permutation"] = 19; },
         "corrupt part: permutations 11 to 19 are not its chunk's 11 to 20"},
        {"the chunk's first permutation changed",
         [&](nlohmann::json& r) { chunk(r)["first_permutation"] = 12; },
         "corrupt part: permutations 12 to 20 are not its chunk's 11 to 20"},
        {"estimates kept beside the effect test",
         [&](nlohmann::json& r) { observed(r)["keep_estimates"] = true; },
         "corrupt part: what the part keeps does not fit its method and test"},
        {"R squared kept without the report",
         [&](nlohmann::json& r) { observed(r)["keep_r_squared"] = true; },
         "corrupt part: what the part keeps does not fit its method and test"},
        {"an observed fit of another seed",
         [&](nlohmann::json& r) { observed(r)["seed"] = 5; },
         "corrupt part: the observed fit is not of the settings that the part names"},
        {"an observed fit that differs from the other part's",
         [&](nlohmann::json& r) { observed(r)["rss"] = "0x1.8p+3"; },
         "not of the same run as p1.part.json: its observed fit differs"},
        {"another data file's name",
         [](nlohmann::json& r) { r["data_file"] = "other.txt"; },
         "not of the same run as p1.part.json: its data file is other.txt, not quendata.txt"},
        {"other data warnings",
         [](nlohmann::json& r) { r["data_warnings"] = nlohmann::json::array({"Warning: edited"}); },
         "not of the same run as p1.part.json: its data warnings differ"},
    };
    const std::vector<std::string> before = names();
    // Writes the given content as p2's part, then merges it with p1.
    const auto merge = [&](const std::string& content) {
        std::ofstream(dir / "p2.part.json", std::ios::binary | std::ios::trunc) << content;
        const Ran ran = run({"merge", "p1.part.json", "p2.part.json", "-o", "merged"});
        return ran;
    };
    for (const auto& row : rows) {
        // Names the row in any failure inside the loop.
        SCOPED_TRACE(row.what);
        const Ran ran = merge(resealed(part, row.edit));
        // Every edit is refused with status 1, no standard output and one error line naming p2.
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err.substr(ran.err.find('\n') + 1), "Error: p2.part.json: " + row.message + "\n");
        EXPECT_EQ(names(), before);
    }
    // The part's own checksum: another digest, or its own in capitals, over
    // content left as it was.
    std::string upper_case = part;
    // 19 is the length of "content_sha256": " with its opening quote, so at is the checksum's
    // first digit.
    const std::size_t at = upper_case.find("\"content_sha256\": \"") + 19;
    // The same digest in capitals is refused as not matching, so the checksum must be lower case.
    for (std::size_t k = at; k < at + 64; ++k) {
        upper_case[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_case[k])));
    }
    std::string other_digest = part;
    // A valid digest of other text over the part's own content.
    other_digest.replace(at, 64, digest);
    for (const std::string& content : {upper_case, other_digest}) {
        const Ran ran = merge(content);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.err.substr(ran.err.find('\n') + 1),
                  "Error: p2.part.json: corrupt part: its content is not that of its checksum "
                  "(edited or damaged); make its chunk again\n");
        EXPECT_EQ(names(), before);
    }
    // Sealing again without a change still merges.
    const Ran ran = merge(resealed(part, [](nlohmann::json&) {}));
    EXPECT_EQ(ran.status, 0) << ran.err;
}

// A raw-test chunk keeps no estimates and writes none into its part: they
// stream to PREFIX.part.estimates, fit by fit, which the part names with its
// size and SHA-256. Its doubles are the fits that --keep-permutations writes
// (read back from that text), and the merge refuses a file that is not the
// one its part names, writing nothing.
TEST_F(SplitProgram, RawTestChunksStreamTheirEstimatesBesideThePart) {
    const int k = 30;
    const int m = 10;  // the example's 4 alleles
    // Raw test with --keep-permutations, so each chunk also writes its fits as text to check the
    // binary file against.
    for (const char* which : {"1/2", "2/2"}) {
        const Ran ran = run({"-q", "-s", "7", "-p", std::to_string(k), "--test", "raw",
                             "--keep-permutations", "-o", std::string("p") + which[0], "--chunk", which});
        ASSERT_EQ(ran.status, 0) << ran.err;
    }
    for (const int chunk : {1, 2}) {
        const std::string prefix = "p" + std::to_string(chunk);
        const FitRange range = chunk_range(chunk, 2, k);
        const std::string part = file(prefix + ".part.json");
        // The part's own estimates list is empty, and it names the side file instead.
        EXPECT_NE(part.find("\"estimates\": []"), std::string::npos) << prefix;
        EXPECT_NE(part.find("\"file\": \"" + prefix + ".part.estimates\""), std::string::npos) << prefix;
        const std::string bytes = file(prefix + ".part.estimates");
        // 16 bytes of header, then one double per parameter and fit: for chunk 1, 16 + 10 * 15 * 8
        // = 1216 bytes.
        ASSERT_EQ(bytes.size(), 16u + std::size_t(m) * std::size_t(range.count()) * 8u) << prefix;
        EXPECT_EQ(bytes.substr(0, 16), "quenx estimates\n");
        // The part records the SHA-256 of the whole side file, header included.
        EXPECT_NE(part.find("\"sha256\": \"" + sha256_hex(bytes) + "\""), std::string::npos) << prefix;
        // The kept fits' rows of permutations range.first..last, terms after
        // "permutation", "r_squared" and "intercept".
        std::istringstream kept(file(prefix + ".permutations.tsv"));
        std::string line;
        // Skips the TSV's header line.
        std::getline(kept, line);
        std::size_t fit = 0;
        while (std::getline(kept, line)) {
            std::istringstream fields(line);
            std::vector<std::string> row;
            for (std::string f; std::getline(fields, f, '\t');) row.push_back(f);
            ASSERT_EQ(row.size(), std::size_t(3 + m));
            // Row 0 is the observed fit, which the side file does not hold.
            if (row[0] == "0") continue;
            // Rows follow the chunk's permutations in order, from range.first on.
            ASSERT_EQ(std::stoi(row[0]), range.first + static_cast<int>(fit));
            for (int p = 0; p < m; ++p) {
                double stored = 0.0;
                // The side file is fit by fit: fit f's parameter p is at 16 + (f * m + p) * 8,
                // read here in host byte order.
                std::memcpy(&stored, bytes.data() + 16 + (fit * m + std::size_t(p)) * 8, 8);
                // The text must read back to the very double stored in the side file.
                ASSERT_EQ(bits(stored), bits(std::strtod(row[3 + std::size_t(p)].c_str(), nullptr)))
                    << prefix << ", permutation " << row[0] << ", parameter " << p;
            }
            ++fit;
        }
        // Every fit of the chunk was in the text, and so checked.
        EXPECT_EQ(fit, std::size_t(range.count())) << prefix;
    }
    const std::string good = file("p2.part.estimates");
    std::string flipped = good;
    // Byte 100 lies past the header, inside the stored doubles, so one bit of one estimate
    // changes.
    flipped[100] = static_cast<char>(flipped[100] ^ 1);
    const std::string changed =
        "Error: p2.part.estimates: not the estimates that p2.part.json names (their size or "
        "SHA-256 differs)\n";
    // Each case replaces only p2's side file; p1's part and side file stay as written.
    const struct {
        const char* what;
        std::optional<std::string> content;
        std::string message;
    } cases[] = {
        {"a bit changed", flipped, changed},
        {"cut short", good.substr(0, good.size() - 8), changed},
        {"chunk 1's", file("p1.part.estimates"), changed},
        {"missing", std::nullopt,
         "Error: p2.part.estimates: cannot read the estimates of p2.part.json\n"},
    };
    for (const auto& c : cases) {
        // Removed first, so the missing case leaves no file and the others write theirs fresh.
        fs::remove(dir / "p2.part.estimates");
        if (c.content) std::ofstream(dir / "p2.part.estimates", std::ios::binary) << *c.content;
        const std::vector<std::string> before = names();
        const Ran ran = run({"merge", "p1.part.json", "p2.part.json", "-o", "merged"});
        EXPECT_EQ(ran.status, 1) << c.what;
        EXPECT_EQ(ran.err.substr(ran.err.find('\n') + 1), c.message) << c.what;
        // A side file that is refused leaves the folder as it was.
        EXPECT_EQ(names(), before) << c.what;
    }
}

}  // namespace
