/*
 * Makes permutations and permuted phenotype vectors from Random123's Philox4x32-10. Permutation k
 * of a seed takes its words from counters (block, k) under the key (seed, 0). PhiloxWords hands
 * out those words in order, refilling eight blocks at a time, and draw_up_to turns each word into
 * a bounded index. shuffle_inside_out places source entries by the inside-out shuffle.
 * philox_permutation shuffles indices, philox_shuffle_phenotypes shuffles observed values
 * directly, and the together form runs consecutive k one after another. Each PhiloxWords starts at
 * block 0, so a given (seed, k) always yields the same words.
 */
#include "random/philox_permutation.h"

#include <Random123/philox.h>

#include <climits>
#include <cstddef>
#include <stdexcept>

#include "random/bounded_integer.h"

namespace {

using Philox = r123::Philox4x32_R<10>;

// The block number goes in the first two counter words and k in the last two, low half first. For
// example, block 3 of permutation 5 is {3, 0, 5, 0}.
Philox::ctr_type counter_of(std::uint64_t k, std::uint64_t block) {
    return {{static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block >> 32),
             static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k >> 32)}};
}

// Permutation k's words in order, made eight blocks at a time: the eight
// calls depend on nothing but their counters, so they run side by side.
class PhiloxWords {
public:
    // The key's second word is 0, the same key that philox_block uses for this seed, so both read
    // the same stream.
    PhiloxWords(std::uint32_t seed, std::uint64_t k) : key_{{seed, 0u}}, k_(k) {}

    std::uint32_t operator()() {
        // next_ starts at WORDS, so the first call fills the buffer before it returns a word.
        if (next_ == WORDS) refill();
        return words_[next_++];
    }

private:
    static constexpr int BLOCKS = 8;
    static constexpr int WORDS = 4 * BLOCKS;

    void refill() {
        const Philox philox;
        for (int b = 0; b < BLOCKS; ++b) {
            const Philox::ctr_type out =
                philox(counter_of(k_, block_ + static_cast<std::uint64_t>(b)), key_);
            for (int w = 0; w < 4; ++w) words_[4 * b + w] = out.v[w];
        }
        // The next refill continues with the following eight blocks, so the words run through
        // blocks 0, 1, 2, ... with no gap or repeat.
        block_ += BLOCKS;
        next_ = 0;
    }

    Philox::key_type key_;
    std::uint64_t k_;
    std::uint64_t block_ = 0;
    int next_ = WORDS;
    std::uint32_t words_[WORDS] = {};
};

std::uint32_t draw_up_to(std::uint32_t i, PhiloxWords& words) {
    // A bound of i + 1 gives j in 0..i. The entry checks keep i at or below 2^32 - 2, so i + 1
    // never wraps to 0.
    return bounded_below<std::uint32_t, std::uint64_t>(i + 1u, words);
}

// The inside-out shuffle of source into out (n entries, out sized).
template <typename T, typename Source>
void shuffle_inside_out(T* out, const Source& source, std::size_t n, PhiloxWords& words) {
    // An empty input draws nothing. One entry copies source(0) and also draws nothing, since the
    // loop starts at 1.
    if (n == 0) return;
    out[0] = source(0);
    for (std::size_t i = 1; i < n; ++i) {
        const std::size_t j = draw_up_to(static_cast<std::uint32_t>(i), words);
        // The entry at j moves to the new end, then source(i) takes its place; when j equals i,
        // source(i) simply lands at i. For example, i 1 and j 0 turn {0} into {1, 0}.
        out[i] = out[j];
        out[j] = source(i);
    }
}

void check_entries(std::size_t n) {
    if (n > PHILOX_MAX_ENTRIES) {
        throw std::length_error("a permutation of more than 2^32 - 1 entries");
    }
}

}  // namespace

std::array<std::uint32_t, 4> philox_block(std::uint32_t seed, std::uint64_t k,
                                          std::uint64_t block) {
    const Philox::ctr_type out = Philox()(counter_of(k, block), Philox::key_type{{seed, 0u}});
    return {out.v[0], out.v[1], out.v[2], out.v[3]};
}

void philox_permutation(std::uint32_t seed, std::uint64_t k, std::span<int> order) {
    // The indices are written as int, so a span longer than INT_MAX could not hold them.
    if (order.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("a permutation of int indices beyond INT_MAX entries");
    }
    PhiloxWords words(seed, k);
    shuffle_inside_out(
        order.data(), [](std::size_t i) { return static_cast<int>(i); }, order.size(), words);
}

void philox_shuffle_phenotypes(PhenotypeVector& phenotypes, const PhenotypeVector& observed,
                               std::uint32_t seed, std::uint64_t k) {
    const std::size_t n = observed.size();
    check_entries(n);
    // The vector is resized only when its size differs, so one reused across permutations keeps
    // its storage.
    if (phenotypes.size() != n) phenotypes.resize(n);
    PhiloxWords words(seed, k);
    const double* in = observed.data();
    // The lambda reads observed through a raw pointer, so each entry of phenotypes is an observed
    // value in shuffled order, and observed itself is never written.
    shuffle_inside_out(
        phenotypes.data(), [in](std::size_t i) { return in[i]; }, n, words);
}

void philox_shuffle_phenotypes_together(PhenotypeVector* const* phenotypes,
                                        const PhenotypeVector& observed, std::uint32_t seed,
                                        std::uint64_t first_k, int count) {
    // Each c builds its own PhiloxWords for first_k + c, so the results equal separate calls with
    // those k.
    for (int c = 0; c < count; ++c) {
        philox_shuffle_phenotypes(*phenotypes[c], observed, seed,
                                  first_k + static_cast<std::uint64_t>(c));
    }
}
