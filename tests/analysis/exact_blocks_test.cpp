// The exact permutation fits in blocks: against the single solves of today's
// route, and the same bits whatever the threads or the range asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "data/cross_data.h"
#include "permutation/permutation_optima.h"
#include "fit/model.h"
#include "analysis/analysis.h"
#include "inference/permutation_p_values.h"
#include "test_support.h"

namespace {

// The example data file in the directory set by the build; `read("")` loads it from disk instead
// of parsing generated text.
const std::filesystem::path EXAMPLE = std::filesystem::path(QUEN_EXAMPLES_DIR) / "quendata.txt";

// Empty text reads the example file, and any other text is parsed as if it were that file. A
// failed read is only a non-fatal expectation, so the storage is returned anyway and later checks
// run on whatever was filled in.
std::unique_ptr<RunStorage> read(const std::string& text) {
    auto storage = make_storage();
    DataOutcome outcome;
    if (text.empty()) {
        outcome = read_cross_data(EXAMPLE.string(), storage->data);
    } else {
        std::istringstream in(text);
        outcome = parse_cross_data(in, "quendata.txt", storage->data);
    }
    EXPECT_EQ(outcome.status, DataStatus::ok) << outcome.error;
    return storage;
}

}  // namespace

namespace {

// Crosses of `parents` parental genotypes drawn from `alleles` alleles, each
// pair (selfs included) `replicates` times, or `crosses` random crosses when
// replicates is 0; allele effects of about `effect`, noise 1, the box
// [lower, upper].
std::string generated_crosses(int alleles, int parents, int replicates, int crosses,
                              double effect, double lower, double upper) {
    // The seed depends only on the three shape arguments, so the same call always gives the same
    // data; `crosses`, `effect` and the box do not enter it. For example, 5 alleles, 6 parents and
    // 6 replicates give seed 5066.
    std::mt19937 random(static_cast<unsigned>(alleles * 1000 + parents * 10 + replicates));
    std::uniform_int_distribution<int> allele(1, alleles);
    std::normal_distribution<double> noise(0.0, 1.0);
    // Each parent gets two alleles drawn uniformly from 1 to `alleles`.
    std::vector<std::array<int, 2>> genotype(static_cast<std::size_t>(parents));
    for (auto& g : genotype) g = {allele(random), allele(random)};
    std::vector<std::array<int, 4>> rows;
    if (replicates > 0) {
        for (int r = 0; r < replicates; ++r) {
            for (int a = 0; a < parents; ++a) {
                // Starting `b` at `a` takes each unordered pair once plus each self: 6 parents
                // give 21 crosses, and 6 replicates give 126 rows.
                for (int b = a; b < parents; ++b) {
                    const auto& x = genotype[static_cast<std::size_t>(a)];
                    const auto& y = genotype[static_cast<std::size_t>(b)];
                    rows.push_back({x[0], x[1], y[0], y[1]});
                }
            }
        }
    } else {
        // Random crosses draw all four alleles independently, not from the parent genotypes.
        for (int i = 0; i < crosses; ++i) rows.push_back({allele(random), allele(random), allele(random), allele(random)});
    }
    std::ostringstream text;
    // The header holds the allele count, the row count, the lower and upper bounds, and then a
    // fixed 1000.
    text << alleles << ' ' << rows.size() << ' ' << lower << ' ' << upper << " 1000\n";
    for (const auto& r : rows) {
        // The phenotype is 10 plus standard normal noise plus `effect` times each allele mod 3.
        // For alleles 1,2,3,4 with effect 0.4 that adds 0.4·(1+2+0+1) = 1.6.
        double y = 10.0 + noise(random);
        for (const int a : r) y += effect * (a % 3);
        char value[32];
        // Printing with four decimals means the parsed phenotypes are these rounded values, not
        // the raw doubles.
        std::snprintf(value, sizeof value, "%.4f", y);
        text << r[0] << ' ' << r[1] << ' ' << r[2] << ' ' << r[3] << ' ' << value << '\n';
    }
    return text.str();
}

// `what` labels failure messages, and its text "bounds active" also selects the bound expectation
// below; an empty `data` means the example file.
struct BlockCase {
    const char* what;
    std::string data;
    bool grouped;  // what the automatic choice should take
};

}  // namespace

// The blocked fits against today's route, one single solve per permutation
// warm-started from fit 0: estimates within 1e-8 (values of order 1; both are
// certified optima), R squared within 1e-10, and the p-values, which are
// counts, exactly.
TEST(QuenxExactBlocks, AgreeWithTheSingleSolvesOfEachPermutation) {
    const BlockCase cases[] = {
        {"example data", "", true},
        {"random crosses, box far away", generated_crosses(12, 0, 0, 120, 0.4, -1000, 1000), false},
        {"random crosses, bounds active", generated_crosses(12, 0, 0, 120, 0.4, -0.15, 0.15), false},
        {"replicated diallel, box far away", generated_crosses(5, 6, 6, 0, 0.4, -1000, 1000), true},
        {"replicated diallel, bounds active", generated_crosses(5, 6, 6, 0, 0.4, -0.15, 0.15), true},
    };
    // With blocks of 256 fits, 300 permutations fill one block and leave 44 for the second.
    const int k = 300;  // two blocks, the second partly filled
    const std::uint32_t seed = 4u;
    for (const BlockCase& c : cases) {
        auto storage = read(c.data);
        const DataSet& data = storage->data;
        const int m = data.parameters;
        const auto problem = make_exact_problem(data.design, data.crosses, data.alleles, data.lower,
                                                data.upper, data.mean);
        // Checks which batched form the automatic choice picks for this data set.
        EXPECT_EQ(make_batched_exact(*problem)->grouped, c.grouped) << c.what;
        // Each parameter owns a row of k+1 values starting at j·stride: column 0 is the observed
        // fit and columns 1..k are the permutations. The R squared array uses the same columns.
        const std::size_t stride = k + 1;
        std::vector<double> blocked(static_cast<std::size_t>(m) * stride);
        std::vector<double> blocked_r2(stride);
        const ExactFits fits =
            run_exact_fits({*problem, data, seed, 2}, k, blocked.data(), blocked_r2.data());
        // Both routes are compared as certified optima, so any uncertified permutation would make
        // the tolerance meaningless.
        EXPECT_EQ(fits.uncertified_permutations, 0) << c.what;

        std::vector<double> single(blocked.size());
        std::vector<double> single_r2(stride);
        auto terms = std::make_unique<DesignTerms>();
        index_design(data, *terms);
        // Column 0 is copied from the blocked run so that both p-value counts see the same
        // observed value and can differ only through permutations 1..k.
        for (int j = 0; j < m; ++j) single[static_cast<std::size_t>(j) * stride] = fits.observed.parameters[static_cast<std::size_t>(j)];
        single_r2[0] = blocked_r2[0];
        int bound = 0;
        // The reference route solves permutations 1..k one at a time from the observed fit. The
        // callback stores each solution in column `f` and computes its R squared on the permuted
        // phenotypes.
        solve_permutation_range(
            {*problem, data.phenotypes, seed, fits.observed}, 1, k,
            [&](int f, const PhenotypeVector& y, const ExactSolution& s) {
                for (int j = 0; j < m; ++j) {
                    single[static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(f)] =
                        s.parameters[static_cast<std::size_t>(j)];
                }
                single_r2[static_cast<std::size_t>(f)] = r_squared(s.parameters.data(), *terms, y);
                // Adds 1 for each permutation with at least one parameter off the free state.
                bound += std::any_of(s.state.begin(), s.state.end(),
                                     [](BoundState b) { return b != BoundState::free; });
            });
        // With the box at ±0.15, more than 150 of the 300 permutations must hit a bound; with
        // ±1000 none may. This ensures both the bounded and unbounded paths are actually
        // exercised.
        if (std::string(c.what).find("bounds active") != std::string::npos) {
            EXPECT_GT(bound, k / 2) << c.what;
        } else {
            EXPECT_EQ(bound, 0) << c.what;
        }
        for (int j = 0; j < m; ++j) {
            // Undetermined parameters are skipped in both comparisons.
            if (problem->undetermined[static_cast<std::size_t>(j)]) continue;
            const double* b = blocked.data() + static_cast<std::size_t>(j) * stride;
            const double* s = single.data() + static_cast<std::size_t>(j) * stride;
            for (int f = 1; f <= k; ++f) {
                ASSERT_NEAR(b[f], s[f], 1e-8) << c.what << ", permutation " << f << ", parameter " << j;
            }
            // The p-values are counts over the k permutations, so they must match exactly even
            // though estimates only agree within 1e-8.
            EXPECT_EQ(two_sided_p(b, k), two_sided_p(s, k)) << c.what << ", parameter " << j;
        }
        for (int f = 1; f <= k; ++f) {
            ASSERT_NEAR(blocked_r2[static_cast<std::size_t>(f)], single_r2[static_cast<std::size_t>(f)], 1e-10)
                << c.what << ", permutation " << f;
        }
        EXPECT_EQ(upper_p(blocked_r2.data(), k), upper_p(single_r2.data(), k)) << c.what;
    }
}

// Blocks have fixed columns: the same bits on 1, 2 and 3 threads, and for
// any range of fits asked for.
TEST(QuenxExactBlocks, SameBitsOnAnyThreadCountAndForAnyRange) {
    // Runs the example data, then a replicated diallel whose tight box keeps bounds active.
    for (const char* text : {"", "replicated"}) {
        auto storage = read(std::string(text).empty()
                                ? ""
                                : generated_crosses(5, 6, 6, 0, 0.4, -0.15, 0.15));
        const DataSet& data = storage->data;
        const int m = data.parameters;
        const auto problem = make_exact_problem(data.design, data.crosses, data.alleles, data.lower,
                                                data.upper, data.mean);
        // Fits 1–256, 257–512 and 513–700 form the three blocks, so 2 and 3 threads split the work
        // differently.
        const int k = 700;  // blocks of 256, 256 and 188
        const std::size_t stride = k + 1;
        std::vector<double> first(static_cast<std::size_t>(m) * stride), first_r2(stride);
        // Keeps the last run's observed fit, which seeds the range solves below; the bit checks
        // make it identical for every thread count.
        ExactFits observed;
        for (const int threads : {1, 2, 3}) {
            std::vector<double> estimates(first.size()), r2(stride);
            observed =
                run_exact_fits({*problem, data, 9u, threads}, k, estimates.data(), r2.data());
            if (threads == 1) {
                first = estimates;
                first_r2 = r2;
                continue;
            }
            // Comparing bit patterns is stricter than equality: a last-bit difference, or −0.0
            // against 0.0, fails.
            for (std::size_t e = 0; e < first.size(); ++e) {
                ASSERT_EQ(bits(estimates[e]), bits(first[e])) << threads << " threads, entry " << e;
            }
            for (std::size_t f = 0; f < stride; ++f) ASSERT_EQ(bits(r2[f]), bits(first_r2[f])) << f;
        }
        const auto batched = make_batched_exact(*problem);
        const ExactPermutationRun run{*problem, *batched, data, 9u, observed.observed};
        ExactFitBlock block;
        // The first range crosses from block one into block two, the second is a single fit, and
        // the third starts on the last fit of block two and covers all of block three.
        for (const auto& [from, to] : {std::pair{250, 262}, std::pair{1, 1}, std::pair{512, 700}}) {
            // `block` is reused across ranges, and solution `f` sits at index `f − from`.
            solve_permutation_fits(run, from, to, block);
            for (int f = from; f <= to; ++f) {
                for (int j = 0; j < m; ++j) {
                    ASSERT_EQ(bits(block.solutions[static_cast<std::size_t>(f - from)].parameters[static_cast<std::size_t>(j)]),
                              bits(first[static_cast<std::size_t>(j) * stride + static_cast<std::size_t>(f)]))
                        << text << ": fits " << from << " to " << to << ", fit " << f;
                }
            }
        }
    }
}
