// Permutation fits that stopped short of their own least-squares optimum,
// and what they do to the printed p-values: each short fit's estimates and R
// squared are put aside for its optimum's, the p-values are made again by the
// program's own rule, and the two are compared as the reports print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "data/data_set.h"
#include "analysis/warnings.h"
#include "exact/bounded_least_squares.h"

// A p-value rule over one quantity's values in fits 0..K (fit 0 observed).
// The rules given here must judge a permutation only by whether its value is
// at least the observed one, as quen's rule and quenx's legacy rule do: the
// p-values at the optima are made from those judgements alone, so that no
// optimum need be kept.
using PValueRule = double (*)(const double* values_by_fit, int permutations);

struct PValueRules {
    PValueRule parameter;
    PValueRule r_squared;
};

// Counts, for every parameter and for R squared, how replacing short fits by
// their optima moves the permutations that are at least the observed value.
class ShortFitTally {
public:
    // Parameter p of fit f at estimates[p * stride + f], R squared of fit f
    // at r_squared_by_fit[f], for fits 0..permutations; both must outlive
    // the tally.
    ShortFitTally(const double* estimates, std::size_t stride, const double* r_squared_by_fit,
                  int permutations, int parameters);

    // Permutation fit f stopped short; its optimum has these parameters
    // (parameters of them) and this R squared. Calls may come from several
    // threads at once, each fit at most once.
    void replace(int fit, const double* optimum_parameters, double optimum_r_squared);

    int short_fits() const { return short_fits_; }

    // Per parameter, R squared last: the net gain above, which adds up over
    // jobs that each judged a share of the permutations.
    const std::vector<int>& gains() const { return gained_; }

    // The printed p-values that differ once the short fits are replaced, in
    // parameter order with R squared last. Parameters whose `judged` entry is
    // 0 are left out (all are judged when it is empty).
    std::vector<PValueChange> changes(const PValueRules& rules,
                                      const std::vector<char>& judged = {}) const;

private:
    const double* estimates_;
    std::size_t stride_;
    const double* r_squared_by_fit_;
    int permutations_;
    int parameters_;
    std::mutex mutex_;
    // Per parameter, R squared last: permutations that their optima bring
    // to at least the observed value, less those they take below it.
    std::vector<int> gained_;
    int short_fits_ = 0;
};

// ShortFitTally::changes from the gains of every permutation (added up over
// the jobs that judged them) and the fits' values laid out as for the tally.
std::vector<PValueChange> short_fit_changes(const double* estimates, std::size_t stride,
                                            const double* r_squared_by_fit, int permutations,
                                            int parameters, const std::vector<int>& gains,
                                            const PValueRules& rules,
                                            const std::vector<char>& judged = {});
