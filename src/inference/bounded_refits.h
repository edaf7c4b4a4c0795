// The per-effect tests of a bounded fit: Freedman and Lane with the bounded
// model refitted by the exact solver for every effect and permutation, warm
// started from the observed fit. Called by run_effect_tests when a bound is
// active and the options ask for refits; see README.md, Bounds.
#pragma once

#include <Eigen/Dense>
#include <vector>

#include "inference/effect_tests.h"

// `out` holds the unbounded observed statistics (estimability, fixed
// effects, rank, degrees of freedom); factor[j] is effect j's standard-error
// factor |u_j| of the unbounded model (NaN where not estimable). Replaces the
// estimates, t and p-values with those of the bounded fit, or withholds the
// tests with a warning saying why.
void bounded_refit_tests(const Eigen::MatrixXd& a, int alleles, const Eigen::VectorXd& y,
                         const PermutationSource& permutations, const EffectTestOptions& options,
                         const std::vector<double>& factor, EffectTests& out);
