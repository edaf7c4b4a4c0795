/*
 * Turns one quantity's values over the fits (observed fit at index 0, the K permutations at 1..K)
 * into permutation p-values: quen's legacy upper tail and folded parameter p, their count-based
 * forms, an undo of the K = 1000 rounding, plain (1 + count) / (K + 1) two-sided and upper
 * p-values, and single-step max-T adjusted p-values. The array-based legacy functions first count
 * the permutations below the observed value, then hand that count to the *_from_count functions,
 * so counts summed over separate jobs reach the same arithmetic. max_t_p_values makes its passes
 * over estimates held in memory: a power-of-two rescale, each parameter's standard deviation, each
 * permutation's largest scaled value, then the counts. StreamedMaxT repeats those passes over
 * chunks fed through add, with end_pass moving it from one stage to the next and p_values read
 * once finished() is true.
 */
#include "inference/permutation_p_values.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// Returned for any p-value that has no number: an observed NaN, a parameter not included, or one
// whose scale is unusable.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

}  // namespace

namespace {

// quen's own K: its arithmetic, rounding and all, is kept for the same bits.
constexpr int QUENS_PERMUTATIONS = 1000;

// Permutations whose value is not at least the observed one (a NaN on
// either side counts).
long long count_below(const double* values, int permutations) {
    // The caller must supply K + 1 readable values: the observed one first, then the permutations.
    const double observed = values[0];
    long long below = 0;
    for (int f = 1; f <= permutations; ++f) {
        // A comparison with NaN is false, so a NaN on either side counts as below. Example:
        // observed 2.0 and permutations {3, NaN, 1} give below = 2.
        if (!(values[f] >= observed)) ++below;
    }
    return below;
}

}  // namespace

namespace {

// quen's upper tail from the permutations at least the observed value: for
// K = 1000 1 minus 0.001 for every permutation below, one step at a time.
double legacy_tail_from_count(long long at_least, int permutations) {
    // Any K other than 1000 takes one exact division, e.g. at_least 37 of K = 500 gives 0.074.
    if (permutations != QUENS_PERMUTATIONS) {
        return static_cast<double>(at_least) / permutations;
    }
    const double step = 1.0 / permutations;
    double p = 1.0;
    // Each subtraction rounds, so the result can differ from count / K in its last bits; 130 of
    // 1000 gives 0.12999999999999923. A negative result is left for the callers to clamp.
    for (long long below = permutations - at_least; below > 0; --below) p -= step;
    return p;
}

}  // namespace

double legacy_parameter_p_from_count(long long at_least, int permutations) {
    if (permutations != QUENS_PERMUTATIONS) {
        // The fold in whole numbers: at_least/K > 0.5 exactly when 2 at_least > K.
        const long long below = permutations - at_least;
        // Example K = 500: at_least 400 gives 800 > 500, so tail = 100 and p = 0.2; at_least 250
        // gives 500, which is not above 500, so p = 0.5.
        const long long tail = 2 * at_least > permutations ? below : at_least;
        return static_cast<double>(tail) / permutations;
    }
    double p = legacy_tail_from_count(at_least, permutations);
    // The fold: a tail above one half is replaced by its complement, so the parameter p lies in
    // [0, 0.5].
    if (p > 0.5) p = 1.0 - p;
    if (p < 0.0) p = 0.0;
    return p;
}

// Unlike the parameter p-value, R squared's tail is not folded.
double legacy_r_squared_p_from_count(long long at_least, int permutations) {
    double p = legacy_tail_from_count(at_least, permutations);
    if (p < 0.0) p = 0.0;
    return p;
}

// The count comes from the caller, so this never looks at the permutations. Example: count 9 with
// K = 99 gives 10 / 100 = 0.1; the result is never 0.
double p_from_count(double observed, long long count, int permutations) {
    if (std::isnan(observed)) return NOT_A_NUMBER;
    return (1.0 + static_cast<double>(count)) / (permutations + 1.0);
}

// at_least is K minus the permutations below, so a NaN permutation is not counted as at least.
double legacy_upper_tail(const double* values, int permutations) {
    return legacy_tail_from_count(permutations - count_below(values, permutations), permutations);
}

double legacy_parameter_p(const double* values, int permutations) {
    return legacy_parameter_p_from_count(permutations - count_below(values, permutations),
                                         permutations);
}

double legacy_r_squared_p(const double* values, int permutations) {
    return legacy_r_squared_p_from_count(permutations - count_below(values, permutations),
                                         permutations);
}

// Rounds p * K to the nearest whole count before dividing. Example: 0.12999999999999923 * 1000
// rounds to 130, giving 0.13. A NaN p, or a K that is not positive, is returned unchanged.
double legacy_p_without_rounding(double p, int permutations) {
    if (!(permutations > 0) || std::isnan(p)) return p;
    return std::round(p * permutations) / permutations;
}

double two_sided_p(const double* values, int permutations) {
    if (std::isnan(values[0])) return NOT_A_NUMBER;
    const double observed = std::fabs(values[0]);
    long long count = 0;
    for (int f = 1; f <= permutations; ++f) {
        // Written as "not below" so that a NaN |permutation| counts. Example: observed -2 and
        // permutations {3, -2, 1}: the first two count, so p = 3 / 4.
        if (!(std::fabs(values[f]) < observed)) ++count;
    }
    return (1.0 + static_cast<double>(count)) / (permutations + 1.0);
}

double upper_p(const double* values, int permutations) {
    if (std::isnan(values[0])) return NOT_A_NUMBER;
    const double observed = values[0];
    long long count = 0;
    for (int f = 1; f <= permutations; ++f) {
        // Signed comparison with no absolute value, as R squared is only tested in its upper tail.
        if (!(values[f] < observed)) ++count;
    }
    return (1.0 + static_cast<double>(count)) / (permutations + 1.0);
}

std::vector<double> max_t_p_values(const double* estimates, std::size_t stride,
                                   int permutations, int parameters,
                                   const std::vector<char>& included) {
    // Scratch storage for the per-permutation maxima, dropped on return.
    std::vector<double> largest;
    return max_t_p_values(estimates, stride, permutations, parameters, included, largest);
}

std::vector<double> max_t_p_values(const double* estimates, std::size_t stride,
                                   int permutations, int parameters,
                                   const std::vector<char>& included,
                                   std::vector<double>& largest) {
    const auto m = static_cast<std::size_t>(parameters);
    const auto k = static_cast<std::size_t>(permutations);
    std::vector<double> p(m, NOT_A_NUMBER);
    std::vector<double> scale(m, 0.0);
    std::vector<char> used(m, 0);
    // Estimates far from 1 (phenotypes of 1e160) are brought near it by a
    // power of two first, exactly, so that their squares neither overflow nor
    // underflow; 1 (the same bits) for every parameter within 2^-256 to 2^256.
    std::vector<double> unit(m, 1.0);
    // First pass: one power of two per included parameter, chosen over fits 0..K. std::max(top,
    // NaN) keeps top, so NaN values do not affect the choice.
    for (std::size_t j = 0; j < m; ++j) {
        if (!included[j]) continue;
        const double* values = estimates + j * stride;
        double top = 0.0;
        for (std::size_t f = 0; f <= k; ++f) top = std::max(top, std::fabs(values[f]));
        int exponent = 0;
        // frexp gives top = m * 2^exponent with m in [0.5, 1). Example: top 1e160 gives exponent
        // 532, so unit = 2^-532. A top that is zero or not finite leaves exponent 0 and unit 1.
        if (top > 0.0 && std::isfinite(top)) std::frexp(top, &exponent);
        if (exponent > 256 || exponent <= -256) unit[j] = std::ldexp(1.0, -exponent);
    }
    for (std::size_t j = 0; j < m; ++j) {
        if (!included[j]) continue;
        const double* values = estimates + j * stride;
        double sum = 0.0;
        // The mean and the spread use permutations 1..K only, in order, divided by K; fit 0 takes
        // no part.
        for (std::size_t f = 1; f <= k; ++f) sum += values[f] * unit[j];
        const double mean = sum / permutations;
        double squares = 0.0;
        for (std::size_t f = 1; f <= k; ++f) {
            const double d = values[f] * unit[j] - mean;
            squares += d * d;
        }
        const double sd = std::sqrt(squares / permutations);
        // A zero, infinite or NaN deviation leaves the parameter unused: its p stays NaN and it
        // never enters the maximum.
        if (sd > 0.0 && std::isfinite(sd)) {
            scale[j] = sd;
            used[j] = 1;
        }
    }
    // The largest scaled |estimate| of every permutation, parameters in order.
    largest.assign(k + 1, 0.0);
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) {
        if (!used[j]) continue;
        any = true;
        const double* values = estimates + j * stride;
        for (std::size_t f = 1; f <= k; ++f) {
            // largest starts at 0 and a NaN t fails the comparison, so each maximum is at least 0
            // and NaN ratios are skipped. largest[0] is never set.
            const double t = std::fabs(values[f] * unit[j]) / scale[j];
            if (t > largest[f]) largest[f] = t;
        }
    }
    // No usable parameter: every p is NaN.
    if (!any) return p;
    for (std::size_t j = 0; j < m; ++j) {
        if (!used[j]) continue;
        // The observed value is scaled by the same unit and deviation as its permutations.
        const double observed = std::fabs(estimates[j * stride] * unit[j]) / scale[j];
        if (std::isnan(observed)) continue;
        long long count = 0;
        for (std::size_t f = 1; f <= k; ++f) {
            // Example K = 4, maxima {1.2, 0.8, 2.5, 1.9}, observed 1.5: two maxima reach it, so p
            // = 3 / 5 = 0.6.
            if (largest[f] >= observed) ++count;
        }
        p[j] = (1.0 + static_cast<double>(count)) / (permutations + 1.0);
    }
    return p;
}

// threshold_ and observed_ start as NaN and unit_ as 1, so a parameter never scaled or never
// observed gets NaN from p_values.
StreamedMaxT::StreamedMaxT(int parameters, int permutations)
    : parameters_(static_cast<std::size_t>(parameters)), permutations_(permutations) {
    sum_.assign(parameters_, 0.0);
    squares_.assign(parameters_, 0.0);
    mean_.assign(parameters_, 0.0);
    scale_.assign(parameters_, 0.0);
    used_.assign(parameters_, 0);
    threshold_.assign(parameters_, NOT_A_NUMBER);
    count_.assign(parameters_, 0);
    included_.assign(parameters_, 0);
    observed_.assign(parameters_, NOT_A_NUMBER);
    top_.assign(parameters_, 0.0);
    unit_.assign(parameters_, 1.0);
}

// end_pass reads these when the first pass ends and indexes them by parameter, so call this before
// that point, with parameters entries in each vector.
void StreamedMaxT::observe(std::vector<double> observed, std::vector<char> included) {
    observed_ = std::move(observed);
    included_ = std::move(included);
}

// A chunk is laid out parameter-major: parameter j's count values are contiguous, starting at
// values[j * count].
void StreamedMaxT::add(const double* values, std::size_t count) {
    const std::size_t m = parameters_;
    switch (stage_) {
    case Stage::sums:
        for (std::size_t j = 0; j < m; ++j) {
            const double* v = values + j * count;
            for (std::size_t i = 0; i < count; ++i) {
                sum_[j] += v[i];
                // Tracks the largest |value| over the permutations; fit 0 is added in end_pass,
                // matching the scan over fits 0..K in max_t_p_values.
                top_[j] = std::max(top_[j], std::fabs(v[i]));
            }
        }
        break;
    // Entered only after a rescale: the same permutations, summed again with unit_ applied.
    case Stage::sums_again:
        for (std::size_t j = 0; j < m; ++j) {
            const double* v = values + j * count;
            for (std::size_t i = 0; i < count; ++i) sum_[j] += v[i] * unit_[j];
        }
        break;
    case Stage::squares:
        for (std::size_t j = 0; j < m; ++j) {
            const double* v = values + j * count;
            for (std::size_t i = 0; i < count; ++i) {
                const double d = v[i] * unit_[j] - mean_[j];
                squares_[j] += d * d;
            }
        }
        break;
    case Stage::counts:
        for (std::size_t i = 0; i < count; ++i) {
            // Parameters in order, as max_t_p_values takes them.
            double largest = 0.0;
            for (std::size_t j = 0; j < m; ++j) {
                if (!used_[j]) continue;
                // Parameters go in the same order and with the same scaling as in max_t_p_values,
                // so each maximum comes out with the same bits.
                const double t = std::fabs(values[j * count + i] * unit_[j]) / scale_[j];
                if (t > largest) largest = t;
            }
            for (std::size_t j = 0; j < m; ++j) {
                // A NaN threshold, from a NaN observed value, never counts, which gives NaN in
                // p_values.
                if (used_[j] && !std::isnan(threshold_[j]) && largest >= threshold_[j]) ++count_[j];
            }
        }
        break;
    case Stage::done:
        break;
    }
}

void StreamedMaxT::end_pass() {
    const std::size_t m = parameters_;
    switch (stage_) {
    case Stage::sums:
        // The power of two as max_t_p_values chooses it, fit 0 included.
        for (std::size_t j = 0; j < m; ++j) {
            if (!included_[j]) continue;
            // std::max keeps top_ when the observed value is NaN, as the batch scan does.
            const double top = std::max(top_[j], std::fabs(observed_[j]));
            int exponent = 0;
            if (top > 0.0 && std::isfinite(top)) std::frexp(top, &exponent);
            if (exponent > 256 || exponent <= -256) {
                unit_[j] = std::ldexp(1.0, -exponent);
                // The first-pass sums were taken without the unit, so they are thrown away and a
                // fourth pass is needed.
                resum_ = true;
            }
        }
        if (resum_) {
            sum_.assign(m, 0.0);
            stage_ = Stage::sums_again;
            return;
        }
        // With every unit equal to 1 the unscaled sums are already the scaled ones, so the means
        // follow at once and only three passes are needed.
        [[fallthrough]];
    case Stage::sums_again:
        for (std::size_t j = 0; j < m; ++j) mean_[j] = sum_[j] / permutations_;
        stage_ = Stage::squares;
        return;
    case Stage::squares:
        for (std::size_t j = 0; j < m; ++j) {
            if (!included_[j]) continue;
            // Only included parameters get a scale and a threshold; the rest stay unused.
            const double sd = std::sqrt(squares_[j] / permutations_);
            if (sd > 0.0 && std::isfinite(sd)) {
                scale_[j] = sd;
                used_[j] = 1;
                // A NaN observed value leaves the parameter used in each maximum but gives it a
                // NaN threshold, matching the skip in max_t_p_values.
                threshold_[j] = std::fabs(observed_[j] * unit_[j]) / sd;
            }
        }
        stage_ = Stage::counts;
        return;
    case Stage::counts:
        stage_ = Stage::done;
        return;
    case Stage::done:
        return;
    }
}

// Read once finished(). Before the squares pass has ended no parameter is used, so every entry is
// NaN.
std::vector<double> StreamedMaxT::p_values() const {
    std::vector<double> p(parameters_, NOT_A_NUMBER);
    for (std::size_t j = 0; j < parameters_; ++j) {
        if (!used_[j] || std::isnan(threshold_[j])) continue;
        p[j] = (1.0 + static_cast<double>(count_[j])) / (permutations_ + 1.0);
    }
    return p;
}
