/*
 * Tests the phenotype shuffle. scale_draw maps a draw from 0 to 32767 onto a range of entries.
 * permute_phenotypes and permute_phenotypes_by_walk build the permuted copy from a supplied source
 * of draws, while shuffle_phenotypes and shuffle_phenotypes_together take their draws from a
 * 32-bit random state. Scripted draws come from a shared vector handed out through next_scripted,
 * whose counter shows how many draws a permutation took; random draws go through the shared
 * random_state via random15. Source entries hold their own index, so each destination entry names
 * the source entry it came from, and -1 marks entries never written.
 */
#include "permutation/shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "random/random_source.h"
#include "test_support.h"

namespace {

// Values handed out in order; counts how many were taken.
std::vector<int> script;
std::size_t taken_values = 0;
// at() throws once the script runs out, so a permutation that takes more draws than scripted fails
// instead of reading past the end.
int next_scripted() { return script.at(taken_values++); }

// The random state of the draws a test makes.
std::uint32_t random_state = 1;

void seed_random(std::uint32_t seed) { random_state = seed; }
// Draws through the shared random_state, so a test can compare that state with the one a shuffle
// leaves.
int random15() { return ::random15(random_state); }

void use_script(std::vector<int> values) {
    script = std::move(values);
    // Resetting the counter lets each case check exactly how many values it used.
    taken_values = 0;
}

// Source entries are their own index, so a destination shows where it came from.
std::unique_ptr<RunStorage> indexed_source() {
    auto s = make_storage();
    s->observed_phenotypes.assign(QUEN_MAX_CROSSES, 0.0);
    s->phenotypes.assign(QUEN_MAX_CROSSES + 1, -1.0);  // one past the end, never written
    for (int i = 0; i < QUEN_MAX_CROSSES; ++i) {
        s->observed_phenotypes[i] = i;
        s->phenotypes[i] = -1;
    }
    return s;
}

std::vector<double> destination(const RunStorage& s, int n) {
    return {s.phenotypes.begin(), s.phenotypes.begin() + n};
}

TEST(ScaleDraw, MatchesTheIntegerFormForEveryValueAndScale) {
    // Exhaustive over every scale up to QUEN_MAX_CROSSES and every draw value.
    for (int s = 0; s <= QUEN_MAX_CROSSES; ++s) {
        for (int v = 0; v <= 32767; ++v) {
            const long long product = static_cast<long long>(v) * s;
            // The integer form is ceil(v * s / 32767) - 1, or 0 when the product is 0. For s = 2,
            // v = 16383 gives 0 and v = 16384 gives 1. v = 32767 gives s - 1, so a draw never
            // reaches s.
            const int expected = product > 0 ? static_cast<int>((product + 32766) / 32767) - 1 : 0;
            ASSERT_EQ(scale_draw(v, s), expected) << "v = " << v << ", s = " << s;
        }
    }
}

// Worked example: scale_draw(20000, 3) = 1, scale_draw(5000, 2) = 0 and scale_draw(12345, 1) = 0.
// Taken as ranks among the entries still unused, these pick source 1, then 0, then 2.
TEST(PermutePhenotypes, ScriptedCases) {
    const struct {
        const char* what;
        int n;
        std::vector<int> values;
        std::vector<double> expected;
    } cases[] = {
        {"worked example: (a, b, c) becomes (b, a, c)", 3, {20000, 5000, 12345}, {1, 0, 2}},
        {"one cross: two values, one entry written", 1, {32767, 32767}, {0, -1}},
        {"two crosses, v = 16383 keeps the order", 2, {16383, 32767}, {0, 1}},
        {"two crosses, v = 16384 swaps", 2, {16384, 0}, {1, 0}},
        {"every value 32767 reverses", 5, {32767, 32767, 32767, 32767, 32767}, {4, 3, 2, 1, 0}},
        {"every value 0 keeps the file order", 5, {0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // Each case runs through both implementations, which must agree entry for entry.
        for (const auto permute : {permute_phenotypes, permute_phenotypes_by_walk}) {
            auto s = indexed_source();
            use_script(c.values);
            permute(s->phenotypes, s->observed_phenotypes, c.n, next_scripted);
            // Each case scripts max(n, 2) values, and both forms must take all of them, so a
            // single cross still uses two draws while writing one entry.
            EXPECT_EQ(taken_values, c.values.size()) << c.what;
            EXPECT_EQ(destination(*s, static_cast<int>(c.expected.size())), c.expected) << c.what;
        }
    }
}

TEST(PermutePhenotypes, FullCapacityExtremes) {
    auto s = indexed_source();
    use_script(std::vector<int>(QUEN_MAX_CROSSES, 32767));
    permute_phenotypes(s->phenotypes, s->observed_phenotypes, QUEN_MAX_CROSSES, next_scripted);
    // scale_draw(32767, 1000) is 999, so even the largest draw picks the last of the 1000 entries,
    // never one past it.
    EXPECT_EQ(s->phenotypes[0], 999.0);  // the first draw never reaches 1000
    for (int d = 0; d < QUEN_MAX_CROSSES; ++d) ASSERT_EQ(s->phenotypes[d], QUEN_MAX_CROSSES - 1 - d);

    // The same storage is reused; every destination entry is overwritten, so the earlier reversal
    // leaves no trace.
    use_script(std::vector<int>(QUEN_MAX_CROSSES, 0));
    permute_phenotypes(s->phenotypes, s->observed_phenotypes, QUEN_MAX_CROSSES, next_scripted);
    for (int d = 0; d < QUEN_MAX_CROSSES; ++d) ASSERT_EQ(s->phenotypes[d], d);
}

TEST(PermutePhenotypes, RankSearchPicksWhatTheWalkPicks) {
    seed_random(2026);
    const int sizes[] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 100, 511, 512, 513, 999, 1000};
    for (const int n : sizes) {
        for (int trial = 0; trial < 20; ++trial) {
            // At least two draws even for one cross, matching what a permutation takes.
            std::vector<int> values(static_cast<std::size_t>(std::max(n, 2)));
            // Extremes mixed in: they sit on the edges of the scaled ranges.
            for (auto& v : values) {
                const int r = random15();
                // About one value in seven is 0 and about one in seven is 32767.
                v = r % 7 == 0 ? 0 : r % 7 == 1 ? 32767 : random15();
            }
            auto fast = indexed_source();
            auto walk = indexed_source();
            use_script(values);
            permute_phenotypes(fast->phenotypes, fast->observed_phenotypes, n, next_scripted);
            ASSERT_EQ(taken_values, values.size());
            use_script(values);
            permute_phenotypes_by_walk(walk->phenotypes, walk->observed_phenotypes, n,
                                       next_scripted);
            // n + 1 entries are compared, so both forms must also leave the slot past the crosses
            // unwritten.
            ASSERT_EQ(destination(*fast, n + 1), destination(*walk, n + 1)) << "n = " << n;
            // A permutation: every source entry exactly once.
            auto sorted = destination(*fast, n);
            std::sort(sorted.begin(), sorted.end());
            for (int i = 0; i < n; ++i) ASSERT_EQ(sorted[i], i);
        }
    }
}

TEST(ShufflePhenotypes, TakesCrossCountValuesFromTheRandomSource) {
    for (const int n : {1, 2, 10}) {
        auto s = indexed_source();
        // The shuffle is given no count, so this resize sets the number of crosses it permutes.
        s->observed_phenotypes.resize(static_cast<std::size_t>(n));  // the data's n crosses
        seed_random(77);
        shuffle_phenotypes(s->phenotypes, s->observed_phenotypes, random_state);
        const std::uint32_t after_shuffle = random_state;
        seed_random(77);
        // Replaying max(n, 2) draws from the same seed must land on the state the shuffle left.
        for (int i = 0; i < std::max(n, 2); ++i) random15();
        EXPECT_EQ(after_shuffle, random_state) << "n = " << n;
    }
}

}  // namespace

// Shuffles made together are those made one by one, states included, for
// groups of four, leftovers and the sizes where the search is special.
TEST(ShufflePhenotypes, TogetherGivesEachShuffleAsAlone) {
    for (const int n : {1, 2, 3, 7, 64, 65, 1000}) {
        PhenotypeVector observed(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) observed[static_cast<std::size_t>(i)] = 0.5 * i - 3.0;
        for (const int count : {1, 4, 6, 9}) {
            std::vector<std::uint32_t> states, alone_states;
            // Each fit gets a distinct seed that also varies with n, so swapping two fits' states
            // or outputs would show.
            for (int f = 0; f < count; ++f) states.push_back(1234567u * static_cast<std::uint32_t>(f + 1) + static_cast<std::uint32_t>(n));
            // A copy is kept before the call, because shuffle_phenotypes_together advances states
            // in place.
            alone_states = states;
            std::vector<PhenotypeVector> together(static_cast<std::size_t>(count));
            std::vector<PhenotypeVector*> outputs;
            for (auto& v : together) outputs.push_back(&v);
            shuffle_phenotypes_together(outputs.data(), observed, states.data(), count);
            for (int f = 0; f < count; ++f) {
                PhenotypeVector alone;
                shuffle_phenotypes(alone, observed, alone_states[static_cast<std::size_t>(f)]);
                ASSERT_EQ(together[static_cast<std::size_t>(f)], alone) << "n " << n << ", fit " << f;
                // The state each fit ends with must match too, so later draws from it continue
                // identically.
                ASSERT_EQ(states[static_cast<std::size_t>(f)], alone_states[static_cast<std::size_t>(f)]);
            }
        }
    }
}
