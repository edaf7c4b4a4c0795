#include "random/philox_permutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "random/bounded_integer.h"
#include "random/permutation_hash.h"

namespace {

std::vector<int> permutation_of(std::uint32_t seed, std::uint64_t k, int n) {
    std::vector<int> order(static_cast<std::size_t>(n));
    philox_permutation(seed, k, order);
    return order;
}

bool is_permutation_of_indices(const std::vector<int>& order) {
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != static_cast<int>(i)) return false;
    }
    return true;
}

// Hashes that differ from an earlier one's: how many permutations repeat.
int repeats(std::vector<std::uint64_t> hashes) {
    std::sort(hashes.begin(), hashes.end());
    return static_cast<int>(
        hashes.size() -
        static_cast<std::size_t>(std::unique(hashes.begin(), hashes.end()) - hashes.begin()));
}

// The words Philox4x32-10 must give for key and counter all zero, as
// published with Random123 (its known-answer vectors), and permutations as
// the stream named PHILOX_STREAM makes them, computed apart from this code
// by tests/random/philox_reference.py (Philox, the layout, the bounded
// integers and the shuffle written out in Python). Another value here is
// another stream: it takes a new name, not a new expectation.
TEST(PhiloxStream, PublishedWordsAndFrozenPermutations) {
    EXPECT_EQ(philox_block(0u, 0u, 0u),
              (std::array<std::uint32_t, 4>{0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}));
    EXPECT_EQ(PHILOX_STREAM, "philox4x32-10 v1");
    struct Case {
        std::uint32_t seed;
        std::uint64_t k;
        std::vector<int> order;
    };
    const Case cases[] = {
        {0u, 0u, {9, 11, 6, 10, 2, 7, 3, 5, 1, 8, 4, 0}},
        {20261211u, 1u, {8, 6, 7, 2, 10, 3, 11, 0, 4, 9, 1, 5}},
        {20261211u, 2u, {6, 2, 5, 10, 0, 9, 7, 11, 1, 8, 4, 3}},
        {1u, 0x123456789abcdefull, {2, 4, 9, 7, 5, 8, 10, 3, 1, 6, 0, 11}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(permutation_of(c.seed, c.k, 12), c.order) << "seed " << c.seed << ", k " << c.k;
    }
    // Beyond the 32,768 ranks that quen's 15-bit values can name.
    EXPECT_EQ(permutation_hash(permutation_of(7u, 3u, 70000)), 0xf0459970e29c55b1ull);
}

// Permutation k of seed s is the same whenever and however it is made: in
// any order of calls, as indices, as permuted phenotypes, alone or four at
// a time from any first k, into vectors of any size before.
TEST(PhiloxPermutation, FromSeedAndIndexAloneInEveryForm) {
    const std::uint32_t seed = 20261211u;
    constexpr int K = 10;
    for (const int n : {0, 1, 2, 3, 7, 1000}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<std::vector<int>> reference;
        for (int k = 0; k < K; ++k) {
            reference.push_back(permutation_of(seed, static_cast<std::uint64_t>(k), n));
        }
        PhenotypeVector observed;
        for (int i = 0; i < n; ++i) observed.push_back(i + 0.5);
        for (int k = K - 1; k >= 0; --k) {
            const auto& order = reference[static_cast<std::size_t>(k)];
            ASSERT_TRUE(is_permutation_of_indices(order));
            EXPECT_EQ(permutation_of(seed, static_cast<std::uint64_t>(k), n), order);
            PhenotypeVector permuted(3, -1.0);
            philox_shuffle_phenotypes(permuted, observed, seed, static_cast<std::uint64_t>(k));
            ASSERT_EQ(permuted.size(), observed.size());
            for (int d = 0; d < n; ++d) {
                ASSERT_EQ(permuted[static_cast<std::size_t>(d)],
                          observed[static_cast<std::size_t>(order[static_cast<std::size_t>(d)])]);
            }
        }
        for (const int first : {0, 3}) {
            std::vector<PhenotypeVector> block(static_cast<std::size_t>(K - first));
            block[0].assign(static_cast<std::size_t>(n) + 5, -1.0);
            std::vector<PhenotypeVector*> outputs;
            for (auto& v : block) outputs.push_back(&v);
            philox_shuffle_phenotypes_together(outputs.data(), observed, seed,
                                               static_cast<std::uint64_t>(first), K - first);
            for (int k = first; k < K; ++k) {
                PhenotypeVector alone;
                philox_shuffle_phenotypes(alone, observed, seed, static_cast<std::uint64_t>(k));
                EXPECT_EQ(block[static_cast<std::size_t>(k - first)], alone)
                    << "k = " << k << ", first " << first;
            }
        }
        if (n >= 1000) {
            for (int k = 1; k < K; ++k) {
                EXPECT_NE(reference[static_cast<std::size_t>(k)], reference[0]);
            }
            EXPECT_NE(permutation_of(seed + 1u, 0u, n), reference[0]);
        }
    }
}

// Every word of 8 and 16 bits tried as the first one: each value below the
// bound must come from exactly floor(2^w / bound) words, with the value the
// product's high half, and the rest, 2^w - bound floor(2^w / bound), must be
// rejected for the next word (the largest word, which no bound rejects).
template <typename Word, typename Wide>
void expect_every_word_counted(std::uint64_t bound) {
    constexpr int BITS = std::numeric_limits<Word>::digits;
    constexpr std::uint64_t WORDS = std::uint64_t{1} << BITS;
    std::vector<std::uint64_t> hits(bound, 0);
    std::uint64_t rejected = 0;
    for (std::uint64_t x = 0; x < WORDS; ++x) {
        int calls = 0;
        auto next = [&] { return static_cast<Word>(calls++ == 0 ? x : WORDS - 1); };
        const std::uint64_t value = bounded_below<Word, Wide>(static_cast<Word>(bound), next);
        ASSERT_LT(value, bound);
        if (calls == 1) {
            ASSERT_EQ(value, (x * bound) >> BITS) << "bound " << bound << ", word " << x;
            ++hits[value];
        } else {
            ASSERT_EQ(calls, 2) << "bound " << bound << ", word " << x;
            ++rejected;
        }
    }
    const std::uint64_t each = WORDS / bound;
    EXPECT_EQ(rejected, WORDS - bound * each) << "bound " << bound;
    for (std::uint64_t v = 0; v < bound; ++v) {
        ASSERT_EQ(hits[v], each) << "bound " << bound << ", value " << v;
    }
}

TEST(BoundedBelow, EveryWordCountedAtEightAndSixteenBits) {
    for (std::uint64_t bound = 1; bound <= 255; ++bound) {
        expect_every_word_counted<std::uint8_t, std::uint16_t>(bound);
    }
    for (const std::uint64_t bound :
         {1, 2, 3, 5, 7, 255, 256, 257, 1000, 21845, 21846, 32767, 32768, 32769, 43691, 65535}) {
        expect_every_word_counted<std::uint16_t, std::uint32_t>(bound);
    }
}

// At 32 bits, where not every word can be tried: for odd bounds the words
// whose product's low half is the rejection threshold 2^32 mod bound, worked
// out in 64 bits, and one less. The first is kept, the second rejected.
TEST(BoundedBelow, ThresholdAtThirtyTwoBits) {
    for (const std::uint32_t bound : {3u, 1001u, 32769u, 50001u, 0x80000001u, 0xFFFFFFFFu}) {
        const std::uint32_t threshold =
            static_cast<std::uint32_t>((std::uint64_t{1} << 32) % bound);
        ASSERT_GT(threshold, 0u);
        std::uint32_t inverse = bound;  // of bound modulo 2^32, by Newton's iteration
        for (int i = 0; i < 5; ++i) inverse *= 2u - bound * inverse;
        ASSERT_EQ(bound * inverse, 1u);
        for (const std::uint32_t low : {threshold, threshold - 1u}) {
            const std::uint32_t word = low * inverse;
            ASSERT_EQ(static_cast<std::uint32_t>(std::uint64_t{word} * bound), low);
            const std::uint32_t second = 0xFFFFFFFFu;
            int calls = 0;
            auto next = [&] { return calls++ == 0 ? word : second; };
            const std::uint32_t value = bounded_below<std::uint32_t, std::uint64_t>(bound, next);
            const bool kept = low == threshold;
            EXPECT_EQ(calls, kept ? 1 : 2) << "bound " << bound << ", low half " << low;
            EXPECT_EQ(value, (std::uint64_t{kept ? word : second} * bound) >> 32)
                << "bound " << bound;
        }
    }
}

// Chi-square tests of uniformity at a fixed seed, permutations 1..P. With
// 50,000 entries each entry's position is counted in a grid of 500 x 500
// cells (entries 100 at a time by index, positions 100 at a time), whose
// margins every permutation fills equally: (500 - 1)^2 degrees of freedom.
// With 6 entries, every one of the 720 orders is a cell: 719. The bounds are
// the 1e-6 and 1 - 1e-6 quantiles from R, qchisq(c(1e-6, 1 - 1e-6), df),
// cross-checked here by the Wilson-Hilferty approximation.
TEST(PhiloxPermutation, EveryEntryEquallyOftenInEveryPosition) {
    struct Case {
        const char* name;
        int n;
        int permutations;
        int cells;
        // The cell of entry order[d] at position d; -1: nothing more to count.
        std::function<int(const std::vector<int>&, int)> cell;
        double df, lower, upper;
    };
    const auto grid = [](const std::vector<int>& order, int d) {
        return (d / 100) * 500 + order[static_cast<std::size_t>(d)] / 100;
    };
    // The order's rank among the 720 (its Lehmer code), counted at d = 0 only.
    const auto whole_order = [](const std::vector<int>& order, int d) {
        if (d != 0) return -1;
        int rank = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            int smaller_after = 0;
            for (std::size_t j = i + 1; j < order.size(); ++j) smaller_after += order[j] < order[i];
            rank = rank * static_cast<int>(order.size() - i) + smaller_after;
        }
        return rank;
    };
    const Case cases[] = {
        {"50,000 entries", 50000, 1000, 500 * 500, grid, 249001.0, 245660.928784630,
         252369.864539190},
        {"6 entries", 6, 720 * 200, 720, whole_order, 719.0, 552.913174708, 913.857223142},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double z = 4.75342430882;  // the normal 1 - 1e-6 quantile
        const double a = 2.0 / (9.0 * c.df);
        EXPECT_NEAR(c.upper / (c.df * std::pow(1.0 - a + z * std::sqrt(a), 3.0)), 1.0, 1e-3);
        EXPECT_NEAR(c.lower / (c.df * std::pow(1.0 - a - z * std::sqrt(a), 3.0)), 1.0, 1e-3);

        std::vector<std::int64_t> counts(static_cast<std::size_t>(c.cells), 0);
        std::vector<int> order(static_cast<std::size_t>(c.n));
        std::int64_t total = 0;
        for (int k = 1; k <= c.permutations; ++k) {
            philox_permutation(20261211u, static_cast<std::uint64_t>(k), order);
            for (int d = 0; d < c.n; ++d) {
                const int cell = c.cell(order, d);
                if (cell < 0) break;
                ++counts[static_cast<std::size_t>(cell)];
                ++total;
            }
        }
        const double expected = static_cast<double>(total) / c.cells;
        double chi_square = 0.0;
        for (const std::int64_t count : counts) {
            const double difference = static_cast<double>(count) - expected;
            chi_square += difference * difference / expected;
        }
        EXPECT_GT(chi_square, c.lower);
        EXPECT_LT(chi_square, c.upper);
    }
}

// 4 alleles and 7,982 crosses: each fit takes 8,192 values of quen's
// stream, whose 15 bits repeat every 2^31 / 8,192 = 262,144 fits, so its
// permutation f + 262,144 is permutation f again. Permutations 1..250 and
// 262,145..262,394 of both streams, by the same count of repeated hashes;
// a million of Philox's are in philox_repeats_test.cpp (validation).
TEST(PhiloxPermutation, NoRepeatsWhereQuensStreamRepeats) {
    const int n = 7982, parameters = 10;
    ASSERT_EQ(random_values_per_fit(parameters, n), 8192u);
    PhenotypeVector observed(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) observed[static_cast<std::size_t>(i)] = i;
    const std::uint32_t seed = 20261211u;
    std::vector<std::uint64_t> legacy, philox;
    PhenotypeVector permuted;
    std::vector<int> order(static_cast<std::size_t>(n));
    std::vector<int> first_legacy;
    for (const int start : {1, 262145}) {
        for (int f = start; f < start + 250; ++f) {
            std::uint32_t state = state_before_shuffle_for_fit(seed, f, parameters, n);
            shuffle_phenotypes(permuted, observed, state);
            for (int d = 0; d < n; ++d) {
                order[static_cast<std::size_t>(d)] =
                    static_cast<int>(permuted[static_cast<std::size_t>(d)]);
            }
            legacy.push_back(permutation_hash(order));
            if (f == 1) first_legacy = order;
            if (f == 262145) {
                EXPECT_EQ(order, first_legacy);
            }
            philox_permutation(seed, static_cast<std::uint64_t>(f), order);
            philox.push_back(permutation_hash(order));
        }
    }
    EXPECT_EQ(repeats(legacy), 250);
    EXPECT_EQ(repeats(philox), 0);
}

}  // namespace
