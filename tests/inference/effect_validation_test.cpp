// The reduced validation of the effect tests: fixed seeds, so the counts are
// the same on every run; the limits are binomial intervals at 99.9%.
#include <gtest/gtest.h>

#include <limits>

#include "validation/scenarios.h"

namespace {

using namespace simulated;

constexpr int K = 199;
constexpr double ALPHA = 0.05;
const EffectCoding SUM_TO_ZERO{Coding::sum_to_zero, 0};

TEST(EffectValidation, FamilyWiseErrorOfMaxTIsNominalUnderTheGlobalNull) {
    constexpr int sets = 300;
    long rejected = 0;
    for (int s = 0; s < sets; ++s) {
        const Outcome o = analyse(NULL_SCENARIO, 1, s, SUM_TO_ZERO, K);
        bool any = false;
        for (const EffectResult& e : o.tests.effects) any = any || (e.tested && e.p_max_t <= ALPHA);
        rejected += any;
    }
    const auto [low, high] = binomial_acceptance(sets, ALPHA, 0.999);
    EXPECT_GE(rejected, low);
    EXPECT_LE(rejected, high);
}

// The same on quenx's default stream: permutations 1..K of Philox, one seed
// per data set, on the same data sets.
TEST(EffectValidation, FamilyWiseErrorOfMaxTIsNominalUnderTheGlobalNullOnPhiloxPermutations) {
    constexpr int sets = 300;
    long rejected = 0;
    for (int s = 0; s < sets; ++s) {
        const Outcome o = analyse(NULL_SCENARIO, 1, s, SUM_TO_ZERO, K, -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity(), Stream::philox);
        bool any = false;
        for (const EffectResult& e : o.tests.effects) any = any || (e.tested && e.p_max_t <= ALPHA);
        rejected += any;
    }
    const auto [low, high] = binomial_acceptance(sets, ALPHA, 0.999);
    EXPECT_GE(rejected, low);
    EXPECT_LE(rejected, high);
}

TEST(EffectValidation, APairEffectOfTwoAmongStrongAllelesIsFoundInHalfTheDataSetsAtLeast) {
    constexpr int sets = 100;
    const int pair01 = pair_column(ALLELES, 0, 1);
    long found = 0;
    for (int s = 0; s < sets; ++s) {
        const Outcome o = analyse(PAIR_SCENARIO, 2, s, SUM_TO_ZERO, K);
        found += o.tests.effects[static_cast<std::size_t>(pair01)].p_two_sided <= ALPHA;
    }
    EXPECT_GE(found, sets / 2);
}

TEST(EffectValidation, AllelesWithoutEffectAreFlaggedAtTheNominalRateUnderSumToZero) {
    constexpr int sets = 200;
    long flagged = 0;
    for (int s = 0; s < sets; ++s) {
        const Outcome o = analyse(NO_EFFECT_SCENARIO, 3, s, SUM_TO_ZERO, K);
        flagged += o.tests.effects[1].p_two_sided <= ALPHA;
        flagged += o.tests.effects[2].p_two_sided <= ALPHA;
    }
    // Two decisions per data set; the interval is that of independent ones.
    const auto [low, high] = binomial_acceptance(2 * sets, ALPHA, 0.999);
    EXPECT_LE(flagged, high);
}

// With a box that binds in most null data sets, the bounded refits' max-T
// (legacy and sum-to-zero)
// stays at or below nominal (the tests are conservative there, see README).
TEST(EffectValidation, FamilyWiseErrorOfBoundedRefitsIsAtMostNominalUnderTheGlobalNull) {
    constexpr int sets = 300;
    // Legacy's box, and sum-to-zero's, which bounds the last allele's effect too.
    for (const Coding kind : {Coding::legacy, Coding::sum_to_zero}) {
        SCOPED_TRACE(kind == Coding::legacy ? "legacy" : "sum-to-zero");
        long rejected = 0, active = 0;
        for (int s = 0; s < sets; ++s) {
            const Outcome o = analyse(NULL_SCENARIO, 5, s, {kind, 0}, 99, -0.8, 0.8);
            active += o.tests.bounds == BoundCheck::refitted;
            bool any = false;
            for (const EffectResult& e : o.tests.effects) any = any || (e.tested && e.p_max_t <= ALPHA);
            rejected += any;
        }
        EXPECT_GE(active, sets / 2);
        const auto [low, high] = binomial_acceptance(sets, ALPHA, 0.999);
        EXPECT_LE(rejected, high);
    }
}

}  // namespace
