// Standard errors of an exact solution, from the free columns' factor.
#include "exact/bounded_least_squares.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::vector<double> standard_errors(const ExactProblem& problem, const ExactSolution& solution) {
    const int m = problem.parameters;
    const int n = problem.crosses;
    std::vector<double> errors(static_cast<std::size_t>(m), std::numeric_limits<double>::quiet_NaN());
    // The free intercept of a centred problem is one more fitted dimension.
    const int fitted_rank = problem.rank + (problem.centred ? 1 : 0);
    if (n <= fitted_rank || !(problem.lower < problem.upper)) return errors;

    std::vector<int> columns;
    for (int j = 0; j < m; ++j) {
        if (solution.state[static_cast<std::size_t>(j)] == BoundState::free) columns.push_back(j);
    }
    if (columns.empty()) return errors;
    const Eigen::MatrixXd sub = problem.a(Eigen::all, columns);
    const auto f = static_cast<Eigen::Index>(columns.size());
    // The residual variance has N - rank(A) degrees of freedom: the bounds
    // restrict the estimates, not the space the phenotypes are fitted in.
    const double variance = solution.rss / static_cast<double>(n - fitted_rank);
    const auto put = [&](Eigen::Index t, double squared_norm) {
        errors[static_cast<std::size_t>(columns[static_cast<std::size_t>(t)])] =
            std::sqrt(variance * squared_norm);
    };

    // [(A_F^T A_F)^+]_jj is the squared norm of row j of A_F^+, since
    // (A_F^T A_F)^+ = A_F^+ (A_F^+)^T.
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(sub);
    if (qr.rank() == f) {
        // Full column rank: A_F^+ = P R^-1 Q^T, and Q^T keeps the norms.
        // From the factor rather than the product, which would square the
        // condition number.
        const Eigen::MatrixXd r = qr.matrixR().topLeftCorner(f, f).triangularView<Eigen::Upper>();
        const Eigen::MatrixXd r_inverse =
            r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(f, f));
        const Eigen::MatrixXd unpermuted = qr.colsPermutation() * r_inverse;
        for (Eigen::Index t = 0; t < f; ++t) put(t, unpermuted.row(t).squaredNorm());
        return errors;
    }
    // Rank-deficient free columns: the pseudo-inverse, on A_F's row space.
    // Only a parameter inside that space (row t of A_F^+ A_F, the projector
    // onto it, has 1 on the diagonal) has a variance; the others stay NaN.
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(sub);
    const Eigen::MatrixXd pseudo_inverse = cod.pseudoInverse();
    for (Eigen::Index t = 0; t < f; ++t) {
        const double in_row_space = pseudo_inverse.row(t).dot(sub.col(t));
        if (1.0 - in_row_space > NULL_LEVERAGE) continue;
        put(t, pseudo_inverse.row(t).squaredNorm());
    }
    return errors;
}
