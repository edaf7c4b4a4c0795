// The 1001 two-pass fits of the permutation test: fit 0 on the phenotypes in
// file order, fits 1..1000 each on a fresh permutation of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>

#include "capacities.h"
#include "fit/model.h"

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
// each draw from random_state. Leaves the fit in row 0 of simplex. Each
// minimisation that ran out of its budget owes the console a message, which
// the caller prints.
FitOutcome fit_model(Simplex& simplex, VertexErrors& vertex_errors, const DesignTerms& terms,
                     const PhenotypeVector& phenotypes, std::uint32_t& random_state);

// The same on the run's random state.
FitOutcome fit_model(Simplex& simplex, VertexErrors& vertex_errors, const DesignTerms& terms,
                     const PhenotypeVector& phenotypes);

// What the console shows once fit f has finished: a budget message for each
// spent minimisation, then, after fits 1, 101, ..., 901, the countdown
// 10, 9, ..., 1 as "%3d". No line break; flushed so that it shows at once.
void print_fit_progress(std::FILE* console, int fit, int budget_messages);

// How the fits are made; the results and the console bytes are the same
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

// Fits 0..fit_count-1, fit 0 on the phenotypes as given and fit f on the
// permutation made after fit f - 1, exactly as the one-by-one run makes them
// for any count; the results go to records, and progress hears of every fit
// in order. Leaves phenotypes and the random source holding the permutation
// made after the last fit. Returns the number of fit-error evaluations made.
// Each fit works in storage of its own, so simplex and vertex_errors are left
// as they were. A worker whose storage or thread cannot be had is not
// started; when not even the first can be, nothing is fitted, recorded or
// changed, and the return is FITS_OUT_OF_MEMORY.
std::int64_t run_fits(const Design& design, const PhenotypeVector& observed_phenotypes,
                      PhenotypeVector& phenotypes, Simplex& simplex, VertexErrors& vertex_errors,
                      int fit_count, const FitRecords& records, const FitProgress& progress,
                      FitSettings settings = {});

// Values that one fit and the shuffle after it take from the random source.
std::uint64_t random_values_per_fit(int parameters, int crosses);

// The random state from which the shuffle that fit f works on is drawn
// (f >= 1), given the state at the start of fit 0.
std::uint32_t state_before_shuffle_for_fit(std::uint32_t first_state, int fit, int parameters,
                                           int crosses);

// Fits 0..1000, recording estimates[p][f] and fit_r_squared[f]; fit 0 on the
// phenotypes as given, fit f on the f-th permutation of the file order. Every
// fit takes a fixed number of values from the random source, so each worker
// jumps the generator to where the one-by-one run would be. The console shows
// each fit's messages and countdown in fit order, as soon as every earlier fit
// has finished. Leaves phenotypes and the random source as the one-by-one run
// does: holding the permutation made after the last fit. Returns the number
// of fit-error evaluations made, or FITS_OUT_OF_MEMORY as run_fits does.
std::int64_t run_permutation_fits(const Design& design, const PhenotypeVector& observed_phenotypes,
                                  PhenotypeVector& phenotypes, Simplex& simplex,
                                  VertexErrors& vertex_errors, Estimates& estimates,
                                  FitRSquared& fit_r_squared, std::FILE* console,
                                  FitSettings settings = {});
