/*
 * Turns the values of the 1001 fits into permutation p-values. Each series is scored against fit 0
 * by taking 0.001 off 1 for every permutation fit below it. Parameters then keep the smaller tail,
 * and R squared keeps the upper tail. One p-value is written per parameter, plus one for R
 * squared.
 */
#include "permutation/p_values.h"


double upper_tail_fraction(const double* values_by_fit) {
    const double observed = values_by_fit[0];
    double p = 1.0;
    for (int f = 1; f <= PERMUTATION_COUNT; ++f) {
        // "Not at least" counts a NaN on either side as below.
        if (!(values_by_fit[f] >= observed)) p -= 0.001;
    }
    return p;
}

double parameter_p_value(const double* values_by_fit) {
    double p = upper_tail_fraction(values_by_fit);
    // Folds to the smaller tail: 0.75 becomes 0.25, while 0.3 stays 0.3.
    if (p > 0.5) p = 1.0 - p;
    if (p < 0.0) p = 0.0;
    return p;
}

double r_squared_p_value(const double* values_by_fit) {
    double p = upper_tail_fraction(values_by_fit);
    // 1000 subtractions of 0.001 leave about -8.8e-16.
    if (p < 0.0) p = 0.0;
    return p;
}

void permutation_p_values(PValues& p_values, const Estimates& estimates,
                          const FitRSquared& fit_r_squared) {
    const int m = static_cast<int>(estimates.rows());
    if (p_values.size() < static_cast<std::size_t>(m) + 1) p_values.resize(static_cast<std::size_t>(m) + 1);
    for (int j = 0; j < m; ++j) p_values[j] = parameter_p_value(estimates[j]);
    p_values[m] = r_squared_p_value(fit_r_squared.data());
}
