/*
 * Works out, for each parameter and for R squared, how permutation fits move across the observed
 * value (fit 0) when each short fit's values are put aside for its optimum's, and which printed
 * p-values that changes. replace is called once per short fit, possibly from several threads, and
 * keeps a net gain per quantity under the mutex. changes, or short_fit_changes with gains summed
 * over jobs, then counts the stored fits at least the observed value and adds the gain. It hands
 * the rule values that keep only that count.
 */
#include "analysis/short_fits.h"

// One gain per parameter plus one for R squared, all starting at 0.
ShortFitTally::ShortFitTally(const double* estimates, std::size_t stride,
                             const double* r_squared_by_fit, int permutations, int parameters)
    : estimates_(estimates),
      stride_(stride),
      r_squared_by_fit_(r_squared_by_fit),
      permutations_(permutations),
      parameters_(parameters),
      gained_(static_cast<std::size_t>(parameters) + 1, 0) {}

void ShortFitTally::replace(int fit, const double* optimum_parameters, double optimum_r_squared) {
    const std::size_t f = static_cast<std::size_t>(fit);
    const std::lock_guard<std::mutex> hold(mutex_);
    ++short_fits_;
    for (int q = 0; q <= parameters_; ++q) {
        const double* values = q < parameters_
                                   ? estimates_ + static_cast<std::size_t>(q) * stride_
                                   : r_squared_by_fit_;
        const double optimum = q < parameters_ ? optimum_parameters[q] : optimum_r_squared;
        // "At least" as the rules judge it: a NaN on either side is below.
        const bool was = values[f] >= values[0];
        const bool becomes = optimum >= values[0];
        // Example: observed 0.50, the fit's value 0.40, its optimum 0.60, so was is false, becomes
        // is true and the gain is +1. The stored value is never overwritten, so a second call for
        // the same fit would count again.
        if (was != becomes) gained_[static_cast<std::size_t>(q)] += becomes ? 1 : -1;
    }
}

std::vector<PValueChange> ShortFitTally::changes(const PValueRules& rules,
                                                 const std::vector<char>& judged) const {
    return short_fit_changes(estimates_, stride_, r_squared_by_fit_, permutations_, parameters_,
                             gained_, rules, judged);
}

std::vector<PValueChange> short_fit_changes(const double* estimates, std::size_t stride,
                                            const double* r_squared_by_fit, int permutations,
                                            int parameters, const std::vector<int>& gains,
                                            const PValueRules& rules,
                                            const std::vector<char>& judged) {
    std::vector<PValueChange> found;
    const int k = permutations;
    std::vector<double> standing(static_cast<std::size_t>(k) + 1);
    for (int q = 0; q <= parameters; ++q) {
        const int gained = gains[static_cast<std::size_t>(q)];
        // A net gain of 0 leaves the count of fits at least the observed value as it was, so the
        // p-value cannot move.
        if (gained == 0) continue;
        if (q < parameters && !judged.empty() && !judged[static_cast<std::size_t>(q)]) continue;
        const double* values = q < parameters
                                   ? estimates + static_cast<std::size_t>(q) * stride
                                   : r_squared_by_fit;
        const PValueRule rule = q < parameters ? rules.parameter : rules.r_squared;
        int at_least = gained;
        // Fit 0 is not counted. Example: K = 5 with two stored fits at least the observed value
        // and a gain of +1 gives at_least = 3.
        for (int f = 1; f <= k; ++f) at_least += values[f] >= values[0] ? 1 : 0;
        // Values that stand as the replaced ones do against the observed
        // value 0: the rule sees nothing else.
        standing[0] = 0.0;
        for (int f = 1; f <= k; ++f) {
            // For that example standing is {0, 0, 0, 0, -1, -1}. Only how many fits stand at least
            // the observed value is kept, not which, so the rule's result must depend on that
            // count alone.
            standing[static_cast<std::size_t>(f)] = f <= at_least ? 0.0 : -1.0;
        }
        const std::string printed = printed_p_value(rule(values, k));
        const std::string at_optima = printed_p_value(rule(standing.data(), k));
        if (printed != at_optima) found.push_back({q < parameters ? q : -1, printed, at_optima});
    }
    return found;
}
