// The simulated scenarios of the effect-test validation, shared by the
// validation program and the reduced fixed-seed test in the test suite.
// 4 alleles, 100 crosses, noise SD 1; true effects in the legacy order
// (alleles, then pairs (0,1), (0,2), (0,3), (1,2), (1,3), (2,3)), allele
// effects summing to zero so that sum-to-zero estimates them directly.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "inference/effect_tests.h"
#include "random/philox_permutation.h"
#include "validation/distributions.h"
#include "validation/simulated_crosses.h"

namespace simulated {

inline constexpr int ALLELES = 4;
inline constexpr int CROSSES = 100;
inline constexpr double NOISE = 1.0;

struct Scenario {
    const char* name;
    std::vector<double> effects;  // 10
};

inline Eigen::VectorXd effect_vector(const Scenario& s) {
    return Eigen::Map<const Eigen::VectorXd>(s.effects.data(), static_cast<Eigen::Index>(s.effects.size()));
}

inline const Scenario NULL_SCENARIO{"global null", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
// Strong allele effects and a pair effect of 2 on (0,1); the other pairs are null.
inline const Scenario PAIR_SCENARIO{"strong alleles + pair(0,1) = 2", {2, 1, -1, -2, 2, 0, 0, 0, 0, 0}};
// Allele 0 has effect 1.5 among strong ones.
inline const Scenario ALLELE_SCENARIO{"allele 0 = 1.5 among strong alleles", {1.5, 3, -1.5, -3, 0, 0, 0, 0, 0, 0}};
// Alleles 1 and 2 have no effect; one real allele contrast.
inline const Scenario NO_EFFECT_SCENARIO{"alleles 1, 2 without effect", {2, 0, 0, -2, 0, 0, 0, 0, 0, 0}};
// Pure dominance: no allele has an effect.
inline const Scenario DOMINANCE_SCENARIO{"pure dominance", {0, 0, 0, 0, 2, 0, 0, 0, 0, -1}};

struct Outcome {
    EffectTests tests;
    std::vector<double> ols_p;  // Student's t p-value of each effect, NaN where not estimated
};

// Where a data set's permutations come from: `own`, the data set's
// generator after its phenotypes (the validation table's first rows);
// `philox`, the counter-based stream that quenx draws from by default.
enum class Stream { own, philox };

// The number that seeds data set `index` of a scenario, and its Philox seed
// under Stream::philox: distinct for every data set of every scenario
// (seeds below 4000, fewer than 1000003 sets), and below 2^32.
inline std::uint64_t data_set_seed(std::uint64_t seed, int index) {
    return seed * 1000003u + static_cast<std::uint64_t>(index);
}

// Permutations k = 1..count of a Philox seed as the engine's 0..count-1:
// quenx's numbering, permutation 0 being the observed order.
inline PermutationSource philox_permutations(std::uint32_t seed, int count) {
    PermutationSource source;
    source.count = count;
    source.write = [seed](int f, int* order) {
        philox_permutation(seed, static_cast<std::uint64_t>(f) + 1,
                           std::span<int>(order, static_cast<std::size_t>(CROSSES)));
    };
    return source;
}

// Data set `index` of a scenario (its own seed), tested with K random
// permutations: the data set's own, or Philox's of its seed. The data set is
// the same on both streams, so the streams are compared on the same data.
// With a box (lower, upper), the tests of a bounded fit are refitted.
inline Outcome analyse(const Scenario& scenario, std::uint64_t seed, int index,
                       const EffectCoding& coding, int permutations,
                       double lower = -std::numeric_limits<double>::infinity(),
                       double upper = std::numeric_limits<double>::infinity(),
                       Stream stream = Stream::own) {
    Random random(data_set_seed(seed, index));
    const Eigen::MatrixXd a = random_design(ALLELES, CROSSES, random);
    const Eigen::VectorXd y = phenotypes(a, effect_vector(scenario), 10.0, NOISE, random);
    EffectTestOptions options;
    options.coding = coding;
    options.lower = lower;
    options.upper = upper;
    options.bounded_refits = true;
    Outcome out{run_effect_tests(a, ALLELES, y,
                                 stream == Stream::philox
                                     ? philox_permutations(static_cast<std::uint32_t>(data_set_seed(seed, index)),
                                                           permutations)
                                     : permutations_from_list(random_permutations(CROSSES, permutations, random)),
                                 options),
                {}};
    // Student's t of the unbounded fit: with a bound active, the tests' t is
    // the bounded fit's statistic.
    EffectTestOptions unbounded;
    unbounded.coding = coding;
    const EffectTests ols = out.tests.bounds == BoundCheck::refitted
                                ? run_effect_tests(a, ALLELES, y, permutations_from_list({}), unbounded)
                                : out.tests;
    for (const EffectResult& e : ols.effects) {
        out.ols_p.push_back(e.fixed ? std::nan("") : student_t_two_sided_p(e.t, ols.residual_df));
    }
    return out;
}

}  // namespace simulated
