#include "exact/bounded_least_squares.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Vector = Eigen::VectorXd;

Vector centred_phenotypes(const ExactProblem& problem, const double* phenotypes) {
    Vector r(problem.crosses);
    for (int i = 0; i < problem.crosses; ++i) r(i) = phenotypes[i] - problem.phenotype_mean;
    return r;
}

double clamp_into(double x, double lower, double upper) { return std::min(std::max(x, lower), upper); }

// The solve of the free columns' subproblem: min || rhs - M_F z ||, with the
// bound columns' share already taken out of rhs. Minimum-norm where M_F is
// rank-deficient, so undetermined directions stay at 0.
class Subproblems {
public:
    Subproblems(const ExactProblem& problem, ExactWorkspace& workspace)
        : problem_(problem), workspace_(workspace) {}

    Vector solve(const std::vector<char>& is_free, const Vector& rhs) {
        const int m = problem_.parameters;
        std::vector<int> columns;
        for (int j = 0; j < m; ++j) {
            if (is_free[static_cast<std::size_t>(j)]) columns.push_back(j);
        }
        if (static_cast<int>(columns.size()) == m && problem_.rank == m) {
            // Every column free and A of full rank: the factor of A itself.
            const auto r = problem_.qr.matrixR().topLeftCorner(m, m);
            const Vector y = r.triangularView<Eigen::Upper>().solve(rhs.head(m));
            return problem_.qr.colsPermutation() * y;
        }
        const Vector z = factorization(is_free, columns).solve(rhs);
        Vector full = Vector::Zero(m);
        for (std::size_t t = 0; t < columns.size(); ++t) full(columns[t]) = z(static_cast<Eigen::Index>(t));
        return full;
    }

private:
    // The cached factor of these free columns, made (in the least recently
    // used slot once all are taken) when it is not there.
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>& factorization(
        const std::vector<char>& is_free, const std::vector<int>& columns) {
        auto& cache = workspace_.cache;
        const std::uint64_t now = ++workspace_.uses;
        for (auto& entry : cache) {
            if (entry.free_set == is_free) {
                entry.last_use = now;
                return entry.factor;
            }
        }
        ExactWorkspace::Factorization* slot = nullptr;
        if (static_cast<int>(cache.size()) < WORKSPACE_FACTORIZATIONS) {
            slot = &cache.emplace_back();
        } else {
            slot = &*std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
                return a.last_use < b.last_use;
            });
        }
        // Mark the slot empty first, so that a failed allocation below
        // leaves no stale factor under the new key.
        slot->free_set.clear();
        slot->factor.compute(problem_.reduced(Eigen::all, columns));
        slot->free_set = is_free;
        slot->last_use = now;
        return slot->factor;
    }

    const ExactProblem& problem_;
    ExactWorkspace& workspace_;
};

// The third bound on rss(p) minus the optimum, for a point whose free
// parameters sit far inside the box. The convex bound charges each free
// parameter its rounding-sized gradient times the distance to its bound,
// which is nonsense for a bound like -1e30 that no fit comes near; the
// projected bound ignores the box altogether, so it is loose where bounds are
// active. Between the two: drop the bounds of a set F of parameters. That
// relaxed problem has an optimum no higher than the true one, and with F
// minimised out it is the convex problem
//     phi(q_N) = || P_F^perp (b - A_N q_N) ||^2   over the box, N the others,
// with phi(p_N) = rss - ||P_F r||^2 and gradient -2 A_N^T P_F^perp r. So
//     rss - optimum <= ||P_F r||^2 + sum_{j in N} max over the box of g_j (p_j - q_j),
// in which no bound of F appears: a far bound costs nothing, and at the
// optimum P_F r is rounding and the other parameters' gradients point into
// their bounds (terms 0). Computed in A's reduced coordinates, where
// column_part is the first min(N, m) entries of Q^T r; `relaxed` marks F.
// Fills `term` with each parameter's share of the sum (0 in F).
double relaxed_gap_bound(const ExactProblem& problem, const ExactSolution& solution,
                         const Vector& column_part, const std::vector<char>& relaxed,
                         std::vector<double>& term) {
    const int m = problem.parameters;
    std::vector<int> relaxed_columns;
    for (int j = 0; j < m; ++j) {
        if (relaxed[static_cast<std::size_t>(j)]) relaxed_columns.push_back(j);
    }
    term.assign(static_cast<std::size_t>(m), 0.0);
    if (relaxed_columns.empty()) return std::numeric_limits<double>::infinity();  // the convex bound
    const Eigen::MatrixXd relaxed_part = problem.reduced(Eigen::all, relaxed_columns);
    const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> factor(relaxed_part);
    const Vector explained = relaxed_part * factor.solve(column_part);  // P_F r
    const Vector rest = column_part - explained;  // P_F^perp r, in A's column space
    double bound = explained.squaredNorm();
    for (int j = 0; j < m; ++j) {
        if (relaxed[static_cast<std::size_t>(j)]) continue;
        const double g = -2.0 * problem.reduced.col(j).dot(rest);
        const double x = solution.parameters[static_cast<std::size_t>(j)];
        double& t = term[static_cast<std::size_t>(j)];
        if (g > 0) t = g * (x - problem.lower);
        if (g < 0) t = -g * (problem.upper - x);
        bound += t;
    }
    return bound;
}

// The relaxed bound, first with F the free parameters. A parameter that
// rests on a bound with a rounding-sized gradient pointing off it (a bound
// that holds it only by coincidence, or one along a direction the crosses
// leave open) is then charged that gradient times the width of the box:
// 1e-16 times 1e30 for a lower bound of -1e30. Such parameters join F and the
// bound is taken again, as long as that adds any, keeping the smallest; any F
// gives a valid bound, and at an optimum their share of P_F r is rounding.
double relaxed_gap_bound(const ExactProblem& problem, const ExactSolution& solution,
                         const Vector& column_part, double enough) {
    const int m = problem.parameters;
    std::vector<char> relaxed(static_cast<std::size_t>(m), 0);
    for (int j = 0; j < m; ++j) {
        relaxed[static_cast<std::size_t>(j)] = solution.state[static_cast<std::size_t>(j)] == BoundState::free;
    }
    std::vector<double> term;
    double best = relaxed_gap_bound(problem, solution, column_part, relaxed, term);
    for (int round = 0; round < m && !(best <= enough); ++round) {
        bool added = false;
        for (int j = 0; j < m; ++j) {
            if (term[static_cast<std::size_t>(j)] > 0.0) {
                relaxed[static_cast<std::size_t>(j)] = 1;
                added = true;
            }
        }
        if (!added) break;
        best = std::min(best, relaxed_gap_bound(problem, solution, column_part, relaxed, term));
    }
    return best;
}

}  // namespace

ExactSolution solve_exact(const ExactProblem& problem, const double* phenotypes,
                          ExactWorkspace& workspace, const ExactSolution* warm_start) {
    if (problem.parameters == 0 || problem.crosses == 0 || !(problem.lower < problem.upper)) {
        return solve_exact_reduced(problem, Vector(), phenotypes, workspace, warm_start);
    }
    // One product with Q^T reduces the problem to the k x m factor.
    const int k = std::min(problem.crosses, problem.parameters);
    const Vector r = centred_phenotypes(problem, phenotypes);
    const Vector d = (problem.qr.householderQ().adjoint() * r).head(k);
    return solve_exact_reduced(problem, d, phenotypes, workspace, warm_start);
}

ExactSolution solve_exact_reduced(const ExactProblem& problem, const Eigen::VectorXd& d,
                                  const double* phenotypes, ExactWorkspace& workspace,
                                  const ExactSolution* warm_start) {
    const int m = problem.parameters;
    const double lower = problem.lower;
    const double upper = problem.upper;
    const auto index = [](int j) { return static_cast<std::size_t>(j); };

    ExactSolution solution;
    solution.parameters.assign(index(m), lower);
    solution.state.assign(index(m), BoundState::lower);
    if (m == 0 || problem.crosses == 0 || !(lower < upper)) {
        // A box of one point: nothing to solve.
        certify_solution(problem, phenotypes, solution);
        return solution;
    }

    const Eigen::MatrixXd& M = problem.reduced;
    Subproblems subproblems(problem, workspace);

    Vector x(m);
    std::vector<BoundState>& state = solution.state;
    std::vector<char> is_free(index(m), 0);
    const auto set_state = [&](int j, BoundState s) {
        state[index(j)] = s;
        is_free[index(j)] = s == BoundState::free;
        if (s == BoundState::lower) x(j) = lower;
        if (s == BoundState::upper) x(j) = upper;
    };
    const auto bound_share_removed = [&]() {
        Vector rhs = d;
        for (int j = 0; j < m; ++j) {
            if (!is_free[index(j)]) rhs -= M.col(j) * x(j);
        }
        return rhs;
    };

    const int max_solves = 10 * m + 100;
    int solves = 0;
    bool failed = false;
    const auto solve_free = [&]() {
        ++solves;
        return subproblems.solve(is_free, bound_share_removed());
    };

    // A feasible start with bound states that match it: the warm start's, or
    // the unconstrained optimum brought into the box.
    if (warm_start != nullptr && static_cast<int>(warm_start->parameters.size()) == m) {
        for (int j = 0; j < m; ++j) {
            x(j) = clamp_into(warm_start->parameters[index(j)], lower, upper);
            set_state(j, warm_start->state[index(j)]);
        }
    } else {
        for (int j = 0; j < m; ++j) set_state(j, BoundState::free);
        const Vector z = solve_free();
        for (int j = 0; j < m; ++j) {
            if (!(z(j) > lower)) {
                set_state(j, BoundState::lower);
            } else if (!(z(j) < upper)) {
                set_state(j, BoundState::upper);
            } else {
                x(j) = z(j);
            }
        }
    }

    Vector column_norms(m);
    for (int j = 0; j < m; ++j) column_norms(j) = M.col(j).norm();
    std::vector<char> refused(index(m), 0);  // freed, but went straight back to its bound

    while (!failed) {
        // Inner loop: move the free variables toward their subspace optimum,
        // stopping at the first bound on the way, until that optimum is feasible.
        for (;;) {
            if (std::none_of(is_free.begin(), is_free.end(), [](char f) { return f != 0; })) break;
            if (solves >= max_solves) {
                failed = true;
                break;
            }
            const Vector z = solve_free();
            if (!z.allFinite()) {
                failed = true;
                break;
            }
            double alpha = 1.0;
            int blocking = -1;
            for (int j = 0; j < m; ++j) {
                if (!is_free[index(j)]) continue;
                double step = 1.0;
                if (z(j) < lower) step = (lower - x(j)) / (z(j) - x(j));
                if (z(j) > upper) step = (upper - x(j)) / (z(j) - x(j));
                if (step < alpha) {
                    alpha = step;
                    blocking = j;
                }
            }
            if (blocking < 0) {
                for (int j = 0; j < m; ++j) {
                    if (is_free[index(j)]) x(j) = z(j);
                }
                break;
            }
            alpha = std::max(alpha, 0.0);
            for (int j = 0; j < m; ++j) {
                if (!is_free[index(j)]) continue;
                x(j) = x(j) + alpha * (z(j) - x(j));
                const bool hits = j == blocking || !(x(j) > lower) || !(x(j) < upper);
                if (hits) set_state(j, z(j) < lower || !(x(j) > lower) ? BoundState::lower
                                                                         : BoundState::upper);
            }
        }
        if (failed) break;

        // Outer loop: free the bound variable whose condition is most violated.
        const Vector w = M.transpose() * (d - M * x);
        const double scale = d.norm() + (M * x).norm();
        int chosen = -1;
        double best = 0.0;
        for (int j = 0; j < m; ++j) {
            if (is_free[index(j)] || refused[index(j)]) continue;
            const double tolerance = 1e-12 * column_norms(j) * scale;
            const double pull = state[index(j)] == BoundState::lower ? w(j) : -w(j);
            if (pull > tolerance && pull > best) {
                best = pull;
                chosen = j;
            }
        }
        if (chosen < 0) break;
        const BoundState was = state[index(chosen)];
        set_state(chosen, BoundState::free);
        if (solves >= max_solves) {
            failed = true;
            break;
        }
        const Vector z = solve_free();
        const bool back = was == BoundState::lower ? !(z(chosen) > lower) : !(z(chosen) < upper);
        if (back) {
            // Rounding made the pull look real: keep it bound and try another.
            set_state(chosen, was);
            refused[index(chosen)] = 1;
        } else {
            std::fill(refused.begin(), refused.end(), 0);
        }
    }

    for (int j = 0; j < m; ++j) solution.parameters[index(j)] = clamp_into(x(j), lower, upper);
    solution.iterations = solves;
    certify_solution(problem, phenotypes, solution);
    if (failed) solution.certified = false;
    return solution;
}

void certify_solution(const ExactProblem& problem, const double* phenotypes,
                      ExactSolution& solution) {
    const int n = problem.crosses;
    const int m = problem.parameters;
    const double lower = problem.lower;
    const double upper = problem.upper;
    const auto& p = solution.parameters;

    // Residuals and gradient in extended precision, from A directly: a route
    // independent of the factorization that found the point.
    const auto at = [](int index) { return static_cast<std::size_t>(index); };
    std::vector<long double> residual(at(n));
    std::vector<long double> gradient(at(m), 0.0L);  // of the residual sum of squares
    std::vector<long double> column_norm(at(m), 0.0L);
    long double rss = 0.0L, tss = 0.0L;
    // A centred problem's dense columns are its sparse ones less their
    // means: the mean's share of each fitted value is one sum, and of each
    // gradient entry the residuals' sum times the mean.
    const bool sparse = problem.centred && !problem.sparse_start.empty();
    const std::vector<int>& start = sparse ? problem.sparse_start : problem.row_start;
    const std::vector<int>& column = sparse ? problem.sparse_column : problem.entry_column;
    const std::vector<double>& value = sparse ? problem.sparse_value : problem.entry_value;
    long double shift = 0.0L;
    if (sparse) {
        for (int j = 0; j < m; ++j) {
            shift += static_cast<long double>(problem.column_mean[at(j)]) * static_cast<long double>(p[at(j)]);
        }
    }
    long double residual_sum = 0.0L;
    for (int i = 0; i < n; ++i) {
        const long double centred =
            static_cast<long double>(phenotypes[i]) - static_cast<long double>(problem.phenotype_mean);
        long double fitted = -shift;
        for (int e = start[at(i)]; e < start[at(i + 1)]; ++e) {
            fitted += static_cast<long double>(value[at(e)]) * static_cast<long double>(p[at(column[at(e)])]);
        }
        const long double r = centred - fitted;
        residual[at(i)] = r;
        residual_sum += r;
        rss += r * r;
        tss += centred * centred;
        for (int e = start[at(i)]; e < start[at(i + 1)]; ++e) {
            const long double a = value[at(e)];
            gradient[at(column[at(e)])] -= 2.0L * a * r;
            if (!sparse) column_norm[at(column[at(e)])] += a * a;
        }
    }
    if (sparse) {
        for (int j = 0; j < m; ++j) {
            gradient[at(j)] += 2.0L * static_cast<long double>(problem.column_mean[at(j)]) * residual_sum;
            column_norm[at(j)] = problem.centred_norm[at(j)];
        }
    }

    long double dual_gap = 0.0L;
    double violation = 0.0;
    const long double scale = std::max(tss, rss);
    for (int j = 0; j < m; ++j) {
        const long double g = gradient[at(j)];
        const long double x = p[at(j)];
        // Convexity: rss(q) >= rss(p) + g.(q - p) for every q in the box.
        if (g > 0) dual_gap += g * (x - lower);
        if (g < 0) dual_gap += -g * (upper - x);
        const long double unit = 2.0L * std::sqrt(column_norm[at(j)] * scale) + 1e-300L;
        long double breach = 0.0L;
        if (lower < upper) {
            if (x > lower && x < upper) breach = std::fabs(g);
            if (!(x > lower)) breach = std::max(0.0L, -g);
            if (!(x < upper)) breach = std::max(breach, g);
        }
        violation = std::max(violation, static_cast<double>(breach / unit));
    }

    // The optimum over the box is no lower than the unconstrained one, which
    // rss exceeds by the part of the residual inside A's column space: a
    // bound that does not grow with the box, needed where the convex one is
    // too loose (one more product with Q^T).
    const long double certify_scale_ld = CERTIFY_TOLERANCE * scale;
    double projected = std::numeric_limits<double>::infinity();
    double relaxed = std::numeric_limits<double>::infinity();
    if (n > 0 && m > 0 && !(dual_gap <= certify_scale_ld)) {
        Vector e(n);
        for (int i = 0; i < n; ++i) e(i) = static_cast<double>(residual[at(i)]);
        const Vector qe = problem.qr.householderQ().adjoint() * e;
        projected = qe.head(problem.rank).squaredNorm();
        if (!(projected <= certify_scale_ld) && lower < upper) {
            relaxed = relaxed_gap_bound(problem, solution, qe.head(std::min(n, m)),
                                        static_cast<double>(certify_scale_ld));
        }
    }

    solution.rss = static_cast<double>(rss);
    solution.tss = static_cast<double>(tss);
    solution.gap_bound = std::min({static_cast<double>(dual_gap), projected, relaxed});
    if (m == 0 || !(lower < upper)) solution.gap_bound = 0.0;  // the box is one point
    solution.kkt_violation = violation;
    const double certify_scale = static_cast<double>(scale);
    solution.certified = std::isfinite(solution.rss) && std::isfinite(solution.gap_bound) &&
                         solution.gap_bound <= CERTIFY_TOLERANCE * certify_scale;
}
