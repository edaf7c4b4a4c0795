#include "exact/linear_bound.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// s in A's row space to this relative distance: otherwise the crosses leave
// s^T p open and no shift of the phenotypes moves it.
constexpr double ROW_SPACE_TOLERANCE = 1e-8;

// s^T p on the bound to this fraction of the larger of the bound and the
// box solution's s^T p: the search then stops.
constexpr double ON_BOUND_TOLERANCE = 1e-12;

// Steps of the search growing the multiplier until s^T p passes the bound
// (then the bracket narrows, LINEAR_BOUND_NARROWING_STEPS). h(lambda) is
// piecewise linear, so the secant lands on the root once both ends share a
// piece; neither is ever reached.
constexpr int GROWTH_STEPS = 64;

}  // namespace

double linear_value(const LinearBound& bound, const std::vector<double>& parameters) {
    double sum = 0.0;
    for (std::size_t j = 0; j < parameters.size(); ++j) {
        sum += bound.s(static_cast<Eigen::Index>(j)) * parameters[j];
    }
    return sum;
}

std::shared_ptr<const LinearBound> make_linear_bound(const ExactProblem& problem,
                                                     const Eigen::VectorXd& s) {
    auto bound = std::make_shared<LinearBound>();
    bound->s = s;
    // The least-norm w with A^T w = s lies in A's column space.
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(problem.a.transpose());
    bound->w = cod.solve(s);
    const double miss = (problem.a.transpose() * bound->w - s).norm();
    if (!(miss <= ROW_SPACE_TOLERANCE * std::max(1.0, s.norm()))) return nullptr;
    bound->w_norm2 = bound->w.squaredNorm();
    if (!(bound->w_norm2 > 0.0)) return nullptr;
    return bound;
}

void impose_linear_bound(const ExactProblem& problem, const double* phenotypes,
                         ExactWorkspace& workspace, ExactSolution& solution, int narrowing_steps) {
    solution.linear_state = BoundState::free;
    solution.multiplier = 0.0;
    if (!problem.linear_bound) return;
    const LinearBound& bound = *problem.linear_bound;
    const double h0 = linear_value(bound, solution.parameters);
    if (!(h0 > problem.upper || h0 < problem.lower)) return;  // inside, or not a number

    // The Lagrangian of the violated side, sign (s^T p - target) <= 0 with
    // multiplier lambda >= 0, is the box problem of y - sign lambda w; its
    // excess g(lambda) = sign (s^T p(lambda) - target) falls as lambda grows.
    const bool above = h0 > problem.upper;
    const double target = above ? problem.upper : problem.lower;
    const double sign = above ? 1.0 : -1.0;
    const double tolerance = ON_BOUND_TOLERANCE * std::max(std::fabs(target), std::fabs(h0));
    const int n = problem.crosses;
    std::vector<double> shifted(static_cast<std::size_t>(n));
    int iterations = solution.iterations;
    const auto solve_at = [&](double lambda, const ExactSolution& warm) {
        for (int i = 0; i < n; ++i) {
            shifted[static_cast<std::size_t>(i)] = phenotypes[i] - sign * lambda * bound.w(i);
        }
        ExactSolution s = solve_exact(problem, shifted.data(), workspace, &warm);
        iterations += s.iterations;
        return s;
    };
    const auto excess = [&](const ExactSolution& s) {
        return sign * (linear_value(bound, s.parameters) - target);
    };
    // The answer: the box solve at lambda, with the duality gap as its
    // certificate. The shifted problem's objective differs from the
    // Lagrangian only by a constant, so its gap bound is the Lagrangian's;
    // the Lagrangian bounds the optimum from below, and the point's own
    // excess adds 2 lambda |g|.
    const auto finish = [&](const ExactSolution& s, double lambda) {
        ExactSolution out = s;
        const bool shifted_certified = s.certified;
        certify_solution(problem, phenotypes, out);  // rss and tss of the phenotypes
        out.gap_bound = s.gap_bound + 2.0 * lambda * std::fabs(excess(s));
        out.kkt_violation = s.kkt_violation;
        out.certified = shifted_certified && std::isfinite(out.rss) &&
                        std::isfinite(out.gap_bound) &&
                        out.gap_bound <= CERTIFY_TOLERANCE * std::max(out.tss, out.rss);
        out.linear_state = above ? BoundState::upper : BoundState::lower;
        out.multiplier = lambda;
        out.iterations = iterations;
        solution = std::move(out);
    };

    double lo = 0.0;
    double g_lo = sign * (h0 - target);
    ExactSolution at_lo = solution;
    // The first guess is where the unbounded fit would put s^T p on the
    // bound: it moves by -lambda |w|^2.
    double lambda = g_lo / bound.w_norm2;
    double hi = 0.0;
    double g_hi = 0.0;
    ExactSolution at_hi;
    bool bracketed = false;
    for (int step = 0; step < GROWTH_STEPS && !bracketed; ++step) {
        ExactSolution s = solve_at(lambda, at_lo);
        const double g = excess(s);
        if (std::fabs(g) <= tolerance) return finish(s, lambda);
        if (g < 0.0) {
            hi = lambda;
            g_hi = g;
            at_hi = std::move(s);
            bracketed = true;
        } else if (g > 0.0) {
            lo = lambda;
            g_lo = g;
            at_lo = std::move(s);
            lambda *= 4.0;
        } else {
            break;  // not a number
        }
    }
    if (!bracketed) {
        finish(at_lo, lo);
        solution.certified = false;
        return;
    }
    // Illinois regula falsi: the end that stays twice in a row has its value
    // halved, so the bracket shrinks from both sides.
    int kept = 0;  // +1: lo moved last, -1: hi moved last
    for (int step = 0; step < narrowing_steps; ++step) {
        lambda = hi - g_hi * (hi - lo) / (g_hi - g_lo);
        if (!(lambda > lo && lambda < hi)) lambda = 0.5 * (lo + hi);
        ExactSolution s = solve_at(lambda, g_lo < -g_hi ? at_lo : at_hi);
        const double g = excess(s);
        if (std::fabs(g) <= tolerance || !(hi - lo > 1e-15 * hi)) return finish(s, lambda);
        if (g > 0.0) {
            lo = lambda;
            g_lo = g;
            at_lo = std::move(s);
            if (kept == 1) g_hi *= 0.5;
            kept = 1;
        } else if (g < 0.0) {
            hi = lambda;
            g_hi = g;
            at_hi = std::move(s);
            if (kept == -1) g_lo *= 0.5;
            kept = -1;
        } else {
            break;
        }
    }
    // The feasible end, its certificate saying how far it may be.
    finish(at_hi, hi);
    solution.certified = false;
}

std::vector<double> linearly_bound_standard_errors(const ExactProblem& problem,
                                                   const ExactSolution& solution,
                                                   double* bound_se) {
    std::vector<double> errors = standard_errors(problem, solution);
    *bound_se = NaN;
    if (!problem.linear_bound) return errors;
    const int m = problem.parameters;
    const int n = problem.crosses;
    const int fitted_rank = problem.rank + (problem.centred ? 1 : 0);
    if (n <= fitted_rank || !(problem.lower < problem.upper)) return errors;
    std::vector<int> columns;
    for (int j = 0; j < m; ++j) {
        if (solution.state[static_cast<std::size_t>(j)] == BoundState::free) columns.push_back(j);
    }
    const bool active = solution.linear_state != BoundState::free;
    if (columns.empty()) return errors;
    const auto f = static_cast<Eigen::Index>(columns.size());
    const Eigen::MatrixXd sub = problem.a(Eigen::all, columns);
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(sub);
    if (qr.rank() < f) {
        // Without a full-rank factor there is no covariance to condition.
        if (active) std::fill(errors.begin(), errors.end(), NaN);
        return errors;
    }
    // (A_F^T A_F)^-1 = P R^-1 R^-T P^T, from the factor.
    const Eigen::MatrixXd r = qr.matrixR().topLeftCorner(f, f).triangularView<Eigen::Upper>();
    const Eigen::MatrixXd r_inverse =
        r.triangularView<Eigen::Upper>().solve(Eigen::MatrixXd::Identity(f, f));
    const Eigen::MatrixXd root = qr.colsPermutation() * r_inverse;  // C = root root^T
    Eigen::VectorXd s_free(f);
    for (Eigen::Index t = 0; t < f; ++t) s_free(t) = problem.linear_bound->s(columns[static_cast<std::size_t>(t)]);
    const Eigen::VectorXd root_s = root.transpose() * s_free;  // C s = root root_s
    const double s_c_s = root_s.squaredNorm();
    const double variance = solution.rss / static_cast<double>(n - fitted_rank);
    if (!active) {
        *bound_se = std::sqrt(variance * s_c_s);
        return errors;
    }
    if (!(s_c_s > 0.0)) return errors;  // the bound touches no free parameter
    // Held on its bound, s^T p is fixed: the covariance of the fit with
    // s_F^T p_F fixed is C - C s (s^T C s)^-1 s^T C.
    const Eigen::VectorXd c_s = root * root_s;
    for (Eigen::Index t = 0; t < f; ++t) {
        const double c_tt = root.row(t).squaredNorm();
        const double conditioned = std::max(c_tt - c_s(t) * c_s(t) / s_c_s, 0.0);
        errors[static_cast<std::size_t>(columns[static_cast<std::size_t>(t)])] =
            std::sqrt(variance * conditioned);
    }
    return errors;
}
