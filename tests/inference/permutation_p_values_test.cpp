#include "inference/permutation_p_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// quen's rule as it reads: 1 minus 0.001 for every permutation fit whose
// value is not at least the observed one, subtracted one at a time in fit
// order; a parameter's tail above 0.5 folded, a negative result set to 0.
double quens_rule(const double* values, bool fold) {
    double p = 1.0;
    for (int f = 1; f <= 1000; ++f) {
        if (!(values[f] >= values[0])) p -= 0.001;
    }
    if (fold && p > 0.5) p = 1.0 - p;
    return p < 0.0 ? 0.0 : p;
}

TEST(LegacyPValues, SameBitsAsQuensRuleForAThousandPermutations) {
    // Values spread around the observed one, with ties and NaNs, so that
    // every count from none to all turns up across the parameters.
    const int m = 300;
    std::vector<std::vector<double>> estimates(m, std::vector<double>(1001));
    std::vector<double> r_squared(1001);
    std::uint32_t state = 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>(state >> 22);  // 0..1023
    };
    for (int j = 0; j < m; ++j) {
        estimates[j][0] = j * 1024 / m;
        for (int f = 1; f <= 1000; ++f) {
            const int v = next();
            estimates[j][f] = v % 97 == 0 ? NaN : v;
        }
    }
    r_squared[0] = 0.5;
    for (int f = 1; f <= 1000; ++f) r_squared[f] = next() / 1023.0;
    for (int j = 0; j < m; ++j) {
        EXPECT_EQ(bits(legacy_parameter_p(estimates[j].data(), 1000)),
                  bits(quens_rule(estimates[j].data(), true)))
            << j;
    }
    EXPECT_EQ(bits(legacy_r_squared_p(r_squared.data(), 1000)),
              bits(quens_rule(r_squared.data(), false)));
}

// Fit 0 observes 1.0; `below` permutations see 0.0 (counted), the rest 2.0.
std::vector<double> observed_one(int below) {
    std::vector<double> values(1001, 2.0);
    values[0] = 1.0;
    for (int f = 1; f <= below; ++f) values[static_cast<std::size_t>(f)] = 0.0;
    return values;
}

std::string three_decimals(double p) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", p);
    return text;
}

TEST(LegacyPValues, CountsFoldsAndClamps) {
    const struct {
        int counted;
        const char* parameter;  // printed
        const char* r_squared;
    } cases[] = {
        {0, "0.000", "1.000"},   {1, "0.001", "0.999"},   {499, "0.499", "0.501"},
        {500, "0.500", "0.500"}, {501, "0.499", "0.499"}, {999, "0.001", "0.001"},
        {1000, "0.000", "0.000"},
    };
    for (const auto& c : cases) {
        const std::vector<double> values = observed_one(c.counted);
        const double parameter = legacy_parameter_p(values.data(), 1000);
        const double r_squared = legacy_r_squared_p(values.data(), 1000);
        EXPECT_EQ(three_decimals(parameter), c.parameter) << c.counted;
        EXPECT_EQ(three_decimals(r_squared), c.r_squared) << c.counted;
        EXPECT_FALSE(std::signbit(parameter)) << c.counted;
        EXPECT_FALSE(std::signbit(r_squared)) << c.counted;
    }
}

TEST(LegacyPValues, RepeatedSubtractionDecidesTheFold) {
    // Below 0.5 by the subtractions' rounding: not folded.
    EXPECT_EQ(bits(legacy_parameter_p(observed_one(500).data(), 1000)), bits(0.5 - 0x1p-51));
    // Folded from just below 0.501.
    EXPECT_GT(legacy_parameter_p(observed_one(499).data(), 1000), 0.499);
    EXPECT_EQ(bits(legacy_parameter_p(observed_one(0).data(), 1000)), bits(0.0));  // 1 folded
    EXPECT_EQ(bits(legacy_r_squared_p(observed_one(0).data(), 1000)), bits(1.0));  // never folded
    // 1000 subtractions leave -8.8e-16 before the clamp.
    EXPECT_EQ(bits(legacy_parameter_p(observed_one(1000).data(), 1000)), bits(0.0));
    EXPECT_EQ(bits(legacy_r_squared_p(observed_one(1000).data(), 1000)), bits(0.0));
}

TEST(LegacyPValues, NotANumberAndTies) {
    std::vector<double> nan_observed(1001, 1.0), one_nan(1001, 1.0), same(1001, 3.0);
    nan_observed[0] = NaN;  // every permutation counted
    one_nan[7] = NaN;       // ties uncounted, the NaN counted
    EXPECT_EQ(bits(legacy_parameter_p(nan_observed.data(), 1000)), bits(0.0));
    EXPECT_EQ(bits(legacy_r_squared_p(nan_observed.data(), 1000)), bits(0.0));
    EXPECT_EQ(three_decimals(legacy_parameter_p(one_nan.data(), 1000)), "0.001");
    EXPECT_EQ(bits(legacy_parameter_p(same.data(), 1000)), bits(0.0));
}

struct Case {
    const char* what;
    std::vector<double> values;  // observed first
    double legacy_parameter, legacy_r_squared, two_sided, upper;
};

TEST(QuenxPValues, HandMadePermutationSets) {
    const Case cases[] = {
        // K = 4, observed 2: permutations 1, 3, -3, 2.
        // Not at least 2: 1 and -3 -> 1 - 2/4 = 0.5, not folded.
        // |x| >= 2: 3, -3, 2 -> (1 + 3)/5.  x >= 2: 3, 2 -> (1 + 2)/5.
        {"ties count as at least", {2, 1, 3, -3, 2}, 0.5, 0.5, 4.0 / 5, 3.0 / 5},
        // Every permutation equal to the observed value.
        {"all tied", {1, 1, 1, 1}, 0.0, 1.0, 1.0, 1.0},
        // Negative observed value: two-sided looks at sizes.
        {"negative observed", {-3, 1, -4, 2.5, 3}, 0.25, 0.75, 3.0 / 5, 4.0 / 5},
        // A NaN permutation is below for the legacy rule, extreme for the others.
        {"NaN among the permutations", {2, NaN, 1, 1, 1}, 0.0, 0.0, 2.0 / 5, 2.0 / 5},
        // A NaN observed value: legacy counts all, the others have no value.
        {"NaN observed", {NaN, 1, 2}, 0.0, 0.0, NaN, NaN},
        {"infinite permutation", {5, Inf, -Inf, 0}, 1.0 / 3, 1.0 / 3, 3.0 / 4, 2.0 / 4},
        // K = 1: the step is 1.
        {"one permutation above", {1, 2}, 0.0, 1.0, 1.0, 1.0},
        {"one permutation below", {1, 0.5}, 0.0, 0.0, 0.5, 0.5},
    };
    for (const auto& c : cases) {
        const int k = static_cast<int>(c.values.size()) - 1;
        const double* v = c.values.data();
        const auto same = [](double a, double b) { return std::isnan(b) ? std::isnan(a) : a == b; };
        EXPECT_PRED2(same, legacy_parameter_p(v, k), c.legacy_parameter) << c.what;
        EXPECT_PRED2(same, legacy_r_squared_p(v, k), c.legacy_r_squared) << c.what;
        EXPECT_PRED2(same, two_sided_p(v, k), c.two_sided) << c.what;
        EXPECT_PRED2(same, upper_p(v, k), c.upper) << c.what;
    }
}

// K permutations of which `below` lie under the observed value 0 (at -1),
// the rest above it (at 1).
std::vector<double> with_below(int k, int below) {
    std::vector<double> v(static_cast<std::size_t>(k) + 1, 1.0);
    v[0] = 0.0;
    for (int f = 1; f <= below; ++f) v[static_cast<std::size_t>(f)] = -1.0;
    return v;
}

TEST(QuenxPValues, LegacyIsCountOverKWithQuensRoundingOnlyAtAThousand) {
    const struct {
        int k, below;
        double r_squared_p, parameter_p;  // as the counts say: at_least / K, folded
    } cases[] = {
        // Every one below: 0, where three steps of 1/3 leave 1.1102230246251565e-16.
        {3, 3, 0.0, 0.0},
        {3, 1, 2.0 / 3, 1.0 / 3},
        // 87 steps of 0.01 leave 0.12999999999999923.
        {100, 87, 13.0 / 100, 13.0 / 100},
        {100, 13, 87.0 / 100, 13.0 / 100},
        {100, 50, 50.0 / 100, 50.0 / 100},
        {10, 3, 7.0 / 10, 3.0 / 10},
        {1000, 870, 130.0 / 1000, 130.0 / 1000},
        {1000, 1000, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const std::vector<double> v = with_below(c.k, c.below);
        const double r_squared_p = legacy_r_squared_p(v.data(), c.k);
        const double parameter_p = legacy_parameter_p(v.data(), c.k);
        if (c.k == 1000) {
            // quen's arithmetic: 1 - 0.001 for each one below, one at a time,
            // folded above 0.5, clamped at 0.
            double quen = 1.0;
            for (int i = 0; i < c.below; ++i) quen -= 0.001;
            double folded = quen > 0.5 ? 1.0 - quen : quen;
            quen = quen < 0.0 ? 0.0 : quen;
            folded = folded < 0.0 ? 0.0 : folded;
            EXPECT_EQ(bits(r_squared_p), bits(quen)) << c.below;
            EXPECT_EQ(bits(parameter_p), bits(folded)) << c.below;
        } else {
            EXPECT_EQ(bits(r_squared_p), bits(c.r_squared_p)) << c.k << " " << c.below;
            EXPECT_EQ(bits(parameter_p), bits(c.parameter_p)) << c.k << " " << c.below;
        }
        // What the TSV and JSON show: the count / K, whatever K.
        EXPECT_EQ(bits(legacy_p_without_rounding(r_squared_p, c.k)), bits(c.r_squared_p))
            << c.k << " " << c.below;
        EXPECT_EQ(bits(legacy_p_without_rounding(parameter_p, c.k)), bits(c.parameter_p))
            << c.k << " " << c.below;
    }
    // quen's own figure for 870 of 1000 carries its rounding; the files' does not.
    const std::vector<double> v = with_below(1000, 870);
    EXPECT_EQ(legacy_r_squared_p(v.data(), 1000), 0.12999999999999923);
    EXPECT_NE(0.12999999999999923, 0.13);
}

TEST(MaxT, ScalesByTheStandardDeviationAndTakesTheLargest) {
    // Two parameters, K = 4, stride 5. Parameter 0: permutations +-1 (sd 1);
    // parameter 1: +-10 (sd 10). Scaled, every permutation's largest is 1.
    // Observed 0.5 (t 0.5) and 30 (t 3).
    const std::vector<double> estimates = {0.5, 1, -1, 1, -1,  //
                                           30, 10, -10, -10, 10};
    const std::vector<double> p = max_t_p_values(estimates.data(), 5, 4, 2, {1, 1});
    EXPECT_EQ(p[0], 5.0 / 5);
    EXPECT_EQ(p[1], 1.0 / 5);

    // One permutation with a large value of parameter 1 lifts the maximum
    // for parameter 0 as well: that is the family-wise adjustment.
    // Parameter 1: 0, 0, 0, 8 -> mean 2, sd sqrt((4+4+4+36)/4) = sqrt(12).
    const std::vector<double> lifted = {0.5, 1, -1, 1, -1,  //
                                        0, 0, 0, 0, 8};
    const std::vector<double> q = max_t_p_values(lifted.data(), 5, 4, 2, {1, 1});
    // t of 8 is 8/sqrt(12) = 2.31 > 0.5: every permutation counts for parameter 0.
    EXPECT_EQ(q[0], 5.0 / 5);
    // Parameter 1 observed 0: t 0, every permutation at least that.
    EXPECT_EQ(q[1], 5.0 / 5);
}

TEST(MaxT, ATieCountsAsExtreme) {
    // One parameter, observed 1, permutations 1, -1, 1, -1 (sd 1): every
    // permutation's largest scaled value equals the observed one.
    const std::vector<double> estimates = {1, 1, -1, 1, -1};
    const std::vector<double> p = max_t_p_values(estimates.data(), 5, 4, 1, {1});
    EXPECT_EQ(p[0], 5.0 / 5);
}

TEST(MaxT, ParametersWithoutSpreadOrLeftOutHaveNone) {
    // Parameter 0 constant, parameter 1 left out, parameter 2 NaN observed,
    // parameter 3 ordinary: only 3 takes part and gets a value.
    const std::vector<double> estimates = {2, 2, 2,      //
                                           9, 1, -1,     //
                                           NaN, 1, -1,   //
                                           3, 1, -1};
    const std::vector<double> p = max_t_p_values(estimates.data(), 3, 2, 4, {1, 0, 1, 1});
    EXPECT_TRUE(std::isnan(p[0]));
    EXPECT_TRUE(std::isnan(p[1]));
    EXPECT_TRUE(std::isnan(p[2]));
    // Parameter 2's permutations (+-1, sd 1) still take part in the maximum:
    // largest 1 per permutation, parameter 3 observed t 3.
    EXPECT_EQ(p[3], 1.0 / 3);
    // With nothing included there is nothing to adjust.
    const std::vector<double> none = max_t_p_values(estimates.data(), 3, 2, 4, {0, 0, 0, 0});
    for (const double x : none) EXPECT_TRUE(std::isnan(x));
}

// The streamed max-T against max_t_p_values on the same values: its passes
// over blocks of uneven sizes give the same bits, with a constant parameter,
// a left-out one, a NaN observed value and NaN and infinite permutation values
// among them; and where some parameters' values lie far beyond 2^+-256, which
// takes a fourth pass to sum them again near 1.
TEST(MaxT, StreamedInBlocksGivesTheSameBits) {
    const int m = 7, k = 97;
    const std::size_t stride = k + 1;
    struct Case {
        double factor0, factor6;  // parameter 0's and 6's values times these
        int passes;
    };
    const Case cases[] = {{1.0, 1.0, 3}, {std::ldexp(1.0, 600), 1.0, 4},
                          {1.0, 1e-300, 4}, {1e300, std::ldexp(1.0, -700), 4}};
    for (const Case& c : cases) {
        std::vector<double> estimates(m * stride);
        std::uint32_t state = 2024u;
        for (double& v : estimates) {
            state = state * 1664525u + 1013904223u;
            v = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 3.7;
        }
        for (std::size_t f = 0; f < stride; ++f) {
            estimates[f] *= c.factor0;
            estimates[6 * stride + f] *= c.factor6;
            estimates[1 * stride + f] = 0.25;  // constant
        }
        estimates[3 * stride] = NaN;  // observed
        estimates[4 * stride + 17] = NaN;
        estimates[5 * stride + 40] = Inf;
        const std::vector<char> included = {1, 1, 0, 1, 1, 1, 1};
        const std::vector<double> expected = max_t_p_values(estimates.data(), stride, k, m, included);

        StreamedMaxT streamed(m, k);
        std::vector<double> observed(m);
        for (int j = 0; j < m; ++j) observed[j] = estimates[j * stride];
        streamed.observe(observed, included);
        const int sizes[] = {1, 30, 2, 64};
        int passes = 0;
        while (!streamed.finished()) {
            int next = 1, s = 0;
            while (next <= k) {
                const int count = std::min(sizes[s++ % 4], k - next + 1);
                std::vector<double> block(static_cast<std::size_t>(m) * count);
                for (int j = 0; j < m; ++j) {
                    for (int i = 0; i < count; ++i) block[j * count + i] = estimates[j * stride + next + i];
                }
                streamed.add(block.data(), static_cast<std::size_t>(count));
                next += count;
            }
            streamed.end_pass();
            ++passes;
        }
        EXPECT_EQ(passes, c.passes) << c.factor0;
        const std::vector<double> p = streamed.p_values();
        ASSERT_EQ(p.size(), expected.size());
        int values = 0;
        for (int j = 0; j < m; ++j) {
            EXPECT_EQ(std::isnan(p[j]), std::isnan(expected[j])) << j;
            if (!std::isnan(expected[j])) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(p[j]), std::bit_cast<std::uint64_t>(expected[j]))
                    << j << " at " << c.factor0 << ", " << c.factor6;
                ++values;
            }
        }
        // 0 and 6: 1 is constant, 2 left out, 3 observed NaN, 4 and 5 without
        // a finite spread.
        EXPECT_EQ(values, 2) << c.factor0 << ", " << c.factor6;
    }
}

}  // namespace
