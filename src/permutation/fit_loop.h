// The 1001 two-pass fits of the permutation test: fit 0 on the phenotypes in
// file order, fits 1..1000 each on a fresh permutation of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

#include "data/data_set.h"
#include "fit/model.h"

// quen's run: fit 0 observed, fits 1..1000 permuted.
inline constexpr int FIT_COUNT = 1001;
inline constexpr int PERMUTATION_COUNT = 1000;

inline constexpr double NONE_SPENT = std::numeric_limits<double>::infinity();

struct FitOutcome {
    int budget_messages;      // minimisations that ran out of budget, 0 to 2
    std::int64_t evaluations;  // of the fit error, for the benchmarks
    // The best vertex's error, the smallest among the minimisations that ran
    // out of budget; +infinity when none did. A NaN error is never taken.
    double spent_best_error;
};

// One two-pass fit of the current phenotypes: a random simplex minimised,
// then minimised again from its row 0 with every other row drawn afresh,
// each draw from random_state. Leaves the fit in row 0 of simplex, which is
// sized (m + 1) x m, and vertex_errors m + 1. The outcome counts the
// minimisations that ran out of their budget, for the caller to report.
FitOutcome fit_model(Simplex& simplex, VertexErrors& vertex_errors, const DesignTerms& terms,
                     const PhenotypeVector& phenotypes, std::uint32_t& random_state);

// How the fits are made; the results and what progress hears are the same
// whatever the settings.
struct FitSettings {
    Evaluation evaluation = Evaluation::sparse;
    int workers = 1;  // threads that make fits side by side, the caller's included
    // Fits that each worker keeps in flight, their fit errors evaluated
    // together in vector lanes: 2, 4 or 8 where the processor has them; 0
    // for the widest it has; 1 for one fit at a time, the plain minimiser
    // that the lanes are checked against. Dense evaluation is always one at a time.
    int lanes = 0;
};

// Where a run of fits records its results: parameter p of fit f at
// estimates[p * stride + f], the R squared of fit f at r_squared[f].
struct FitRecords {
    double* estimates;
    std::size_t stride;
    double* r_squared;
};

// Hears of each fit once it and every earlier fit have finished, in fit order.
using FitProgress = std::function<void(int fit, const FitOutcome& outcome)>;

// What run_fits returns when the run cannot have the storage of its fits.
inline constexpr std::int64_t FITS_OUT_OF_MEMORY = -1;

// The state of one run of fits, owned by its caller: the random state (the
// seed at the start; afterwards where the one-by-one run leaves it, after
// the shuffle that follows the last fit), that shuffle's permutation, the
// evaluations made, and how the fits are made.
struct FitRun {
    std::uint32_t random_state = 1;
    PhenotypeVector phenotypes;  // the permutation made after the last fit
    std::int64_t evaluations = 0;
    FitSettings settings;
};

// Fits 0..fit_count-1 of the data, fit 0 on its phenotypes in file order and
// fit f on the permutation made after fit f - 1, exactly as the one-by-one
// run makes them for any count; the results go to records, and progress
// hears of every fit in order. Adds the fit-error evaluations made to
// run.evaluations and returns them. Each fit works in storage of its own. A
// worker whose storage or thread cannot be had is not started; when not even
// the first can be, nothing is fitted, recorded or changed, and the return
// is FITS_OUT_OF_MEMORY. With first_fit above 1, the fits after fit 0 are
// the run's fits first_fit..first_fit + fit_count - 2 (a job's share of one
// run), recorded and reported at 1..fit_count - 1.
std::int64_t run_fits(const DataSet& data, FitRun& run, int fit_count, const FitRecords& records,
                      const FitProgress& progress, int first_fit = 1);

// Values that one fit and the shuffle after it take from the random source.
std::uint64_t random_values_per_fit(int parameters, int crosses);

// The random state from which the shuffle that fit f works on is drawn
// (f >= 1), given the state at the start of fit 0.
std::uint32_t state_before_shuffle_for_fit(std::uint32_t first_state, int fit, int parameters,
                                           int crosses);

// quen's fits 0..1000, recording estimates[p][f] (sized m x 1001 here) and
// fit_r_squared[f]; fit 0 on the phenotypes in file order, fit f on the f-th
// permutation. Every fit takes a fixed number of values from the random
// source, so each worker jumps the generator to where the one-by-one run
// would be. progress hears of each fit in fit order, as soon as every
// earlier fit has finished. Returns as run_fits does.
std::int64_t run_permutation_fits(const DataSet& data, FitRun& run, Estimates& estimates,
                                  FitRSquared& fit_r_squared, const FitProgress& progress);
