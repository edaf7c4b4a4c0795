// Permutations from a counter-based source: permutation k of seed s is a
// function of (s, k) alone, so any thread, block or job makes any
// permutation without the ones before it, and every permutation is uniform
// whatever the number of entries. quen's own stream (random_source.h,
// permutation/shuffle.h) stays as it is for what must reproduce quen.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "data/data_set.h"

// Names the stream: the generator, how (s, k) become its key and counters,
// and how words become a permutation. Any change to what a given (s, k)
// yields takes a new name, so that a stored result says how to remake it.
inline constexpr std::string_view PHILOX_STREAM = "philox4x32-10 v1";

// The most entries a permutation may have: every draw is a 32-bit word
// bounded by at most the count.
inline constexpr std::uint64_t PHILOX_MAX_ENTRIES = 0xFFFFFFFFull;

// The four words of block b of permutation k of seed s: Random123's
// Philox4x32-10 with key (s, 0) and counter (b low, b high, k low, k high),
// 32-bit halves. The key's second word is 0 for permutations; other uses of
// the same seed take other values there. Permutation k reads its words in
// order: block 0's four, then block 1's, and so on.
std::array<std::uint32_t, 4> philox_block(std::uint32_t seed, std::uint64_t k, std::uint64_t block);

// Permutation k of seed s of 0..n-1 into order (n = order.size()), uniform
// over all n! orders. Shuffled inside out: order[0] = 0, then for i = 1 to
// n-1 a j uniform on 0..i (bounded_below on the next words), order[i] =
// order[j] and order[j] = i. Nothing is drawn for n below 2.
void philox_permutation(std::uint32_t seed, std::uint64_t k, std::span<int> order);

// phenotypes[d] = observed[order[d]] for the order above, without making
// the order (phenotypes is sized to match): the permuted phenotypes that
// shuffle_phenotypes gives a fit, from (s, k) instead of a state. Throws
// std::length_error beyond PHILOX_MAX_ENTRIES entries.
void philox_shuffle_phenotypes(PhenotypeVector& phenotypes, const PhenotypeVector& observed,
                               std::uint32_t seed, std::uint64_t k);

// Permutations first_k .. first_k + count - 1 of seed s into
// *phenotypes[0..count-1], each as philox_shuffle_phenotypes makes it: the
// call shape of shuffle_phenotypes_together, for a block of fits. One after
// another: four in lockstep, as quen's stream is shuffled, measured slower
// (4.0 against 3.4 us a shuffle of 1000 crosses), the generator's eight
// independent calls a refill already keeping the multipliers busy.
void philox_shuffle_phenotypes_together(PhenotypeVector* const* phenotypes,
                                        const PhenotypeVector& observed, std::uint32_t seed,
                                        std::uint64_t first_k, int count);
