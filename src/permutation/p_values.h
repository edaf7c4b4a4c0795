// Permutation p-values of every parameter and of the coefficient of
// determination, from the 1001 fits.
#pragma once

#include "data/data_set.h"

// quen's run: fit 0 observed, fits 1..1000 permuted.
inline constexpr int FIT_COUNT = 1001;
inline constexpr int PERMUTATION_COUNT = 1000;

// 1 minus 0.001 for every permutation fit whose value is not at least the
// observed one (fit 0), subtracted one at a time in fit order.
double upper_tail_fraction(const double* values_by_fit);

// A parameter's p-value: the smaller tail (the fraction above 0.5 is
// folded), a negative result set to 0.
double parameter_p_value(const double* values_by_fit);

// R squared's p-value: the upper tail, a negative result set to 0.
double r_squared_p_value(const double* values_by_fit);

// Entries 0..m-1: each parameter's smaller tail (the fraction above 0.5 is
// folded); entry m: the upper tail of R squared. Negative results become 0.
// The estimates hold m rows of FIT_COUNT fits; p_values grows to m + 1
// entries if it has fewer, and entries beyond are left alone.
void permutation_p_values(PValues& p_values, const Estimates& estimates,
                          const FitRSquared& fit_r_squared);
