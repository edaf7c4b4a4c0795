// The p-values of quenx, as pure functions of one quantity's values over
// the fits: values[0] the observed fit, values[1..K] the K permutations.
#pragma once

#include <cstddef>
#include <vector>

// quen's rule with 1/K in place of 0.001: the fraction of permutations whose
// value is at least the observed one (a NaN on either side counts as below).
// For K = 1000 it is quen's arithmetic step for step, 1 minus 0.001 for every
// permutation below, subtracted one at a time in permutation order, so that
// the same estimates give the same bits; for any other K it is count / K,
// one division, with no rounding carried from step to step.
double legacy_upper_tail(const double* values, int permutations);

// A parameter's legacy p-value: the tail above folded when above 0.5, then
// a negative result (K = 1000's rounding) set to 0, as quen does.
double legacy_parameter_p(const double* values, int permutations);

// R squared's legacy p-value: the tail itself, a negative result set to 0.
double legacy_r_squared_p(const double* values, int permutations);

// The same p-values from counts over the permutations, so that counts made
// by separate jobs and added up give the bits that one run gives.
// at_least: permutations whose value is >= the observed one (a NaN on either
// side is not). The K = 1000 rounding is made from the count alone: the
// subtraction of one 0.001 per permutation below gives the same bits in any
// order.
double legacy_parameter_p_from_count(long long at_least, int permutations);
double legacy_r_squared_p_from_count(long long at_least, int permutations);

// (1 + count) / (K + 1), or NaN when the observed value is not a number;
// count: permutations whose (absolute, for two-sided) value is not below the
// observed one.
double p_from_count(double observed, long long count, int permutations);

// A legacy p-value as the count / K that it stands for: quen's step-by-step
// rounding at K = 1000 (0.12999999999999923 for 130 of 1000) taken off, for
// the files read by programs. Unchanged for any other K, where it is count / K.
double legacy_p_without_rounding(double p, int permutations);

// (1 + permutations with |value| >= |observed|) / (K + 1). A permutation
// value that is not a number counts as extreme: it cannot show the observed
// one to be unusual. NaN when the observed value is not a number.
double two_sided_p(const double* values, int permutations);

// (1 + permutations with value >= observed) / (K + 1), for R squared; NaN
// permutation values count, a NaN observed value gives NaN.
double upper_p(const double* values, int permutations);

// Single-step max-T, adjusted for all included parameters at once. Parameter
// p's values over the fits start at estimates[p * stride]. Each is scaled by
// its standard deviation over the permutations (mean and sum of squares
// taken in permutation order, divided by K); a permutation's statistic is the
// largest scaled |value| among the included parameters, and parameter p's
// p-value is (1 + permutations whose statistic is >= p's observed scaled
// |value|) / (K + 1). NaN for a parameter not included, one whose standard
// deviation is not positive and finite (it takes no part in the maximum), and
// one whose observed value is not a number.
std::vector<double> max_t_p_values(const double* estimates, std::size_t stride,
                                   int permutations, int parameters,
                                   const std::vector<char>& included);

// The same, with each permutation's largest scaled |value| kept in `largest`
// (resized to K + 1), so that a caller can take that storage before the
// permutations are fitted rather than after.
std::vector<double> max_t_p_values(const double* estimates, std::size_t stride,
                                   int permutations, int parameters,
                                   const std::vector<char>& included,
                                   std::vector<double>& largest);

// The same max-T p-values from fits that stream past in permutation order,
// three times over (the generator replays them), holding O(m) values
// instead of every permutation's: the first pass sums each parameter, the
// second its squares about the mean, the third takes each permutation's
// largest scaled |value| and counts it against every parameter's observed
// one. Where a parameter's values lie beyond 2^+-256, max_t_p_values brings
// them near 1 by a power of two found over all of them, so its sums are made
// again in a pass of their own: four passes then. Each step is
// max_t_p_values's own, in its order, so the p-values are the same bits.
class StreamedMaxT {
public:
    StreamedMaxT(int parameters, int permutations);

    // Fit 0's value of each parameter and which take part (as
    // max_t_p_values's included): needed from the end of the second pass.
    void observe(std::vector<double> observed, std::vector<char> included);
    // Fits first..first + count - 1 of the current pass, parameter p's at
    // values[p * count + i]; fit 0 is not one of them. Each pass must see
    // permutations 1..K in order.
    void add(const double* values, std::size_t count);
    // Ends a pass: after the first the means are known (or, where some
    // parameter's values lie beyond 2^+-256, a second pass sums them again
    // brought near 1 by a power of two, as max_t_p_values does), after the
    // next the scales.
    void end_pass();
    // Whether every pass it needs has been made: three, or four with the sums
    // made again.
    bool finished() const { return stage_ == Stage::done; }
    int passes() const { return resum_ ? 4 : 3; }
    std::vector<double> p_values() const;

private:
    enum class Stage { sums, sums_again, squares, counts, done };
    std::size_t parameters_;
    int permutations_;
    Stage stage_ = Stage::sums;
    bool resum_ = false;
    std::vector<double> top_, unit_;  // largest |value| of each; the power of two applied
    std::vector<double> observed_;
    std::vector<char> included_;
    std::vector<double> sum_, mean_, squares_, scale_;
    std::vector<char> used_;
    std::vector<double> threshold_;  // observed scaled |value|, NaN where none
    std::vector<long long> count_;
};
