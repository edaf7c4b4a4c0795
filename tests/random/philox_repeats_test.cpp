// A million permutations where quen's stream repeats: 4 alleles and 7,982
// crosses, 8,192 values a fit, so that quen's stream gives only 262,144
// distinct permutations (philox_permutation_test.cpp shows its repeats on a
// smaller run, by the same count). About a minute: the validation tier.
#include "random/philox_permutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "random/permutation_hash.h"

namespace {

TEST(PhiloxPermutation, NoTwoOfAMillionEqual) {
    const int n = 7982;
    const int permutations = 1000000;
    std::vector<int> order(static_cast<std::size_t>(n));
    std::vector<std::uint64_t> hashes;
    hashes.reserve(permutations);
    for (int k = 1; k <= permutations; ++k) {
        philox_permutation(20261211u, static_cast<std::uint64_t>(k), order);
        hashes.push_back(permutation_hash(order));
    }
    // Different hashes are different permutations.
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

}  // namespace
