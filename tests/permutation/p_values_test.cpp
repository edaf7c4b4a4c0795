/*
 * Checks permutation_p_values, which turns each parameter's FIT_COUNT estimates and the fits' R
 * squared values into p-values, with fit 0 as the observed value. Each test allocates a Fits on
 * the heap and sizes it for m parameters. It then fills the arrays so that a known number of
 * permutations fall below the observed value. Finally it reads the m parameter p-values and the R
 * squared p-value, which lands at index m. A parameter's upper-tail fraction is folded when it
 * lies above one half, R squared's is never folded, and a negative residue from the arithmetic is
 * clamped to zero.
 */
#include "permutation/p_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "test_support.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct Fits {
    Estimates estimates;
    FitRSquared fit_r_squared;
    PValues p_values;
};

// Storage for m parameters of quen's 1001 fits, and a p-value to spare.
void size_for(Fits& fits, int m) {
    // Each parameter gets one array of FIT_COUNT values. p_values gets m + 2 entries, so the last
    // one, past the R squared slot at index m, can show that it is left alone.
    fits.estimates.assign(static_cast<std::size_t>(m), FIT_COUNT);
    fits.fit_r_squared.assign(FIT_COUNT, 0.0);
    fits.p_values.assign(static_cast<std::size_t>(m) + 2, 0.0);
}

// Fit 0 observes 1.0; `below` permutations see 0.0 (counted), the rest 2.0.
void fill(double* values, int below) {
    values[0] = 1.0;
    for (int f = 1; f < FIT_COUNT; ++f) values[f] = f <= below ? 0.0 : 2.0;
}

// Printing to three decimals lets the table compare values whose last bits carry rounding from the
// computation.
std::string three_decimals(double p) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", p);
    return text;
}

TEST(PermutationPValues, CountsFoldsAndClamps) {
    const struct {
        int counted;
        const char* parameter;  // printed
        const char* r_squared;
    } cases[] = {
        {0, "0.000", "1.000"},   {1, "0.001", "0.999"},   {499, "0.499", "0.501"},
        {500, "0.500", "0.500"}, {501, "0.499", "0.499"}, {999, "0.001", "0.001"},
        {1000, "0.000", "0.000"},
    };
    auto fits = std::make_unique<Fits>();
    size_for(*fits, 1);  // m = 1
    for (const auto& c : cases) {
        fill(fits->estimates[0], c.counted);
        fill(fits->fit_r_squared.data(), c.counted);
        permutation_p_values(fits->p_values, fits->estimates, fits->fit_r_squared);
        EXPECT_EQ(three_decimals(fits->p_values[0]), c.parameter) << c.counted;
        EXPECT_EQ(three_decimals(fits->p_values[1]), c.r_squared) << c.counted;
        // Both sign bits must be clear, so neither -0.0 nor a small negative residue gets past the
        // clamp.
        EXPECT_FALSE(std::signbit(fits->p_values[0])) << c.counted;
        EXPECT_FALSE(std::signbit(fits->p_values[1])) << c.counted;
    }
}

TEST(PermutationPValues, RepeatedSubtractionDecidesTheFold) {
    auto fits = std::make_unique<Fits>();
    size_for(*fits, 1);
    // R squared is filled with nothing counted, so its p-value stays 1.0 throughout.
    fill(fits->fit_r_squared.data(), 0);

    // With 500 counted, the computed fraction is 0.5 - 2^-51 rather than exactly 0.5, and that
    // value is what decides the fold.
    fill(fits->estimates[0], 500);
    permutation_p_values(fits->p_values, fits->estimates, fits->fit_r_squared);
    EXPECT_EQ(bits(fits->p_values[0]), bits(0.5 - 0x1p-51));  // below 0.5: not folded

    fill(fits->estimates[0], 499);
    permutation_p_values(fits->p_values, fits->estimates, fits->fit_r_squared);
    EXPECT_GT(fits->p_values[0], 0.499);  // folded from just below 0.501

    fill(fits->estimates[0], 0);
    permutation_p_values(fits->p_values, fits->estimates, fits->fit_r_squared);
    EXPECT_EQ(bits(fits->p_values[0]), bits(0.0));  // 1.0 folded
    EXPECT_EQ(bits(fits->p_values[1]), bits(1.0));  // R squared is never folded

    fill(fits->estimates[0], 1000);
    // upper_tail_fraction is checked on its own to show that the clamp in permutation_p_values has
    // a negative value to correct.
    EXPECT_LT(upper_tail_fraction(fits->estimates[0]), 0.0);  // -8.8e-16 before the clamp
    permutation_p_values(fits->p_values, fits->estimates, fits->fit_r_squared);
    EXPECT_EQ(bits(fits->p_values[0]), bits(0.0));
}

TEST(PermutationPValues, NotANumberAndTies) {
    auto fits = std::make_unique<Fits>();
    size_for(*fits, 3);  // m = 3
    // Parameter 1 has one NaN among ties, so one value is counted and 999/1000 folds to 0.001.
    // Parameter 2 is all ties, so nothing is counted and 1.0 folds to 0.
    for (int f = 0; f < FIT_COUNT; ++f) {
        fits->estimates[0][f] = f == 0 ? NaN : 1.0;        // NaN observed: all counted
        fits->estimates[1][f] = f == 7 ? NaN : 1.0;        // ties uncounted, the NaN counted
        fits->estimates[2][f] = 3.0;                       // the same in every fit
        fits->fit_r_squared[f] = f == 0 ? NaN : 0.5;
    }
    fits->p_values[4] = 42.0;  // beyond entry m: untouched
    permutation_p_values(fits->p_values, fits->estimates, fits->fit_r_squared);
    EXPECT_EQ(bits(fits->p_values[0]), bits(0.0));
    EXPECT_EQ(three_decimals(fits->p_values[1]), "0.001");
    EXPECT_EQ(bits(fits->p_values[2]), bits(0.0));
    EXPECT_EQ(bits(fits->p_values[3]), bits(0.0));
    EXPECT_EQ(fits->p_values[4], 42.0);
}

}  // namespace
