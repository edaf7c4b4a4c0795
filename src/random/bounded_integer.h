// Unbiased integers below a bound from uniform words: Lemire's
// multiply-and-reject method ("Fast random integer generation in an
// interval", ACM TOMACS 2019).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

// A value uniform on 0..bound-1 (bound >= 1) from words of next(), each
// uniform on all of Word. The word x times bound, a number of twice the
// width, has the value in its high half; the low half says where x falls
// among the words that give that value. Every value is given by
// floor(2^w / bound) or that plus one words (w the width of Word); rejecting
// the words whose low half is below 2^w mod bound leaves exactly
// floor(2^w / bound) for each. The remainder, a division, is worked out only
// when the low half is below bound, which it seldom is for bounds far below
// 2^w. Any width works (8 and 16 bits in the tests, where every word can be
// tried); the permutations use 32 bits with a 64-bit product.
template <std::unsigned_integral Word, std::unsigned_integral Wide, typename Next>
Word bounded_below(Word bound, Next& next) {
    static_assert(std::numeric_limits<Wide>::digits == 2 * std::numeric_limits<Word>::digits);
    constexpr int BITS = std::numeric_limits<Word>::digits;
    Wide product = static_cast<Wide>(static_cast<Wide>(static_cast<Word>(next())) * bound);
    Word low = static_cast<Word>(product);
    if (low < bound) {
        // 2^w mod bound, as (2^w - bound) mod bound in w bits.
        const Word threshold = static_cast<Word>(static_cast<Word>(Word{0} - bound) % bound);
        while (low < threshold) {
            product = static_cast<Wide>(static_cast<Wide>(static_cast<Word>(next())) * bound);
            low = static_cast<Word>(product);
        }
    }
    return static_cast<Word>(product >> BITS);
}
