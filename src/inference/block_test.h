// The F test of a block of columns given the rest of a linear model, by
// Freedman and Lane, and the estimates of linear combinations of a model's
// coefficients: what a field trial's allele-by-environment test and its
// per-environment allele effects are made of (README.md, Allele by
// environment). Weighted least squares is ordinary least squares of the rows
// times sqrt(w), and the permutations exchange the whitened residuals of
// the reduced model, as the effect tests do. Pure: reads no global state.
#pragma once

#include <Eigen/Dense>
#include <limits>
#include <vector>

#include "inference/effect_tests.h"

struct BlockTest {
    int df = 0;           // rank of [reduced, block] less the reduced model's
    int residual_df = 0;  // rows less the rank of [reduced, block]
    // ((RSS_reduced - RSS_full) / df) / (RSS_full / residual_df); NaN when
    // either degrees of freedom is 0.
    double f = std::numeric_limits<double>::quiet_NaN();
    double reduced_rss = std::numeric_limits<double>::quiet_NaN();
    double full_rss = std::numeric_limits<double>::quiet_NaN();
    int permutations = 0;
    long exceedances = 0;  // permutations with F* >= F (ties within TIE_TOLERANCE included)
    double p = std::numeric_limits<double>::quiet_NaN();  // permutation_p of them
};

// The test of `block` given `reduced` (N x p and N x b; the reduced model
// holds the intercept when it should), for phenotypes y with weights
// (positive; empty: every row 1). Permuted data f are the reduced fit plus
// its residuals in the order permutations.write(f) gives. Throws
// std::invalid_argument for sizes that do not fit or values that are not
// finite.
BlockTest block_f_test(const Eigen::MatrixXd& reduced, const Eigen::MatrixXd& block,
                       const Eigen::VectorXd& y, const Eigen::VectorXd& weights,
                       const PermutationSource& permutations, int threads);

// A linear combination of a model's coefficients: coefficient x column.
struct CombinationTerm {
    int column;
    double coefficient;
};

struct CombinationEstimate {
    double estimate = std::numeric_limits<double>::quiet_NaN();
    double se = std::numeric_limits<double>::quiet_NaN();
    double t = std::numeric_limits<double>::quiet_NaN();
    // Whether the data determine it: the same for every least-squares fit.
    bool estimable = false;
};

// The (weighted) least-squares estimates of the combinations, their
// standard errors sigma sqrt(c' (X'WX)^+ c) with sigma^2 = RSS / (N -
// rank), and t; a combination the data do not determine has none.
std::vector<CombinationEstimate> estimate_combinations(
    const Eigen::MatrixXd& x, const Eigen::VectorXd& y, const Eigen::VectorXd& weights,
    const std::vector<std::vector<CombinationTerm>>& combinations);
