// One linear bound besides the box: the exact fit of
//
//     minimise || (y - mean) - A p ||^2   subject to  lower <= p <= upper
//                                         and        lower <= s^T p <= upper
//
// which sum-to-zero coding needs: with the last allele's column folded into
// the others, its effect is s^T p, minus the sum of the other allele effects,
// and the box holds for it too. The box solver does not take a general
// constraint, so the bound is taken up by its Lagrange multiplier: when s is
// in A's row space, s = A^T w, and the term 2 lambda s^T p of the Lagrangian
// is a shift of the phenotypes, y - lambda w. The multiplier that puts s^T p
// on the bound is found by a one-dimensional search over box solves, each
// certified; the duality gap certifies the answer. See README.md.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "exact/bounded_least_squares.h"

struct LinearBound {
    Eigen::VectorXd s;  // m
    Eigen::VectorXd w;  // N, in A's column space, A^T w = s
    double w_norm2 = 0.0;
};

// The bound of s for the problem, or null when s is not in A's row space
// (the crosses do not determine s^T p, and the multiplier cannot be a shift).
std::shared_ptr<const LinearBound> make_linear_bound(const ExactProblem& problem,
                                                     const Eigen::VectorXd& s);

// Steps that narrow the multiplier's bracket at most: never reached, since
// the secant lands on the root once both ends share a piece.
inline constexpr int LINEAR_BOUND_NARROWING_STEPS = 200;

// Takes a solution of the box alone (a solve of these phenotypes) to the
// optimum with the linear bound as well: unchanged when s^T p is inside the
// bound; else the box solve of y - lambda w with lambda chosen to put s^T p on
// the bound, warm-started from the solution. Sets linear_state and
// multiplier; rss and tss are of the phenotypes themselves, and gap_bound
// (certified) the duality gap. Nothing to do when the problem has none.
// A smaller narrowing_steps stops the search short, as a test needs to see
// what the certificate of such an answer says.
void impose_linear_bound(const ExactProblem& problem, const double* phenotypes,
                         ExactWorkspace& workspace, ExactSolution& solution,
                         int narrowing_steps = LINEAR_BOUND_NARROWING_STEPS);

// s^T p, summed in parameter order.
double linear_value(const LinearBound& bound, const std::vector<double>& parameters);

// Standard errors of the free parameters as standard_errors gives them, with
// the linear bound, when it is active, holding s^T p fixed (the covariance of
// the equality-constrained fit); and in *bound_se the standard error of s^T p
// itself when it is free. NaN where A's free columns are rank-deficient.
std::vector<double> linearly_bound_standard_errors(const ExactProblem& problem,
                                                   const ExactSolution& solution,
                                                   double* bound_se);
