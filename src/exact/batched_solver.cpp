#include "exact/batched_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

namespace {

using Vector = Eigen::VectorXd;

std::size_t at(int index) { return static_cast<std::size_t>(index); }

// Group of each row of A, numbered by first appearance: rows are equal when
// their non-zero entries are, bit for bit.
std::vector<int> row_groups(const ExactProblem& problem, int& groups) {
    std::unordered_map<std::string, int> seen;
    std::vector<int> group(at(problem.crosses));
    std::string key;
    for (int i = 0; i < problem.crosses; ++i) {
        key.clear();
        for (int e = problem.row_start[at(i)]; e < problem.row_start[at(i + 1)]; ++e) {
            char bytes[sizeof(int) + sizeof(double)];
            std::memcpy(bytes, &problem.entry_column[at(e)], sizeof(int));
            std::memcpy(bytes + sizeof(int), &problem.entry_value[at(e)], sizeof(double));
            key.append(bytes, sizeof bytes);
        }
        const auto [where, added] = seen.emplace(key, static_cast<int>(seen.size()));
        group[at(i)] = where->second;
    }
    groups = static_cast<int>(seen.size());
    return group;
}

// The certificate of an unconstrained solution strictly inside the box, as
// certify_solution makes it: residuals and gradient from A in extended
// precision, then the convex bound; the projected bound follows for the
// whole block at once. Fills rss, tss, kkt_violation, gap_bound (the convex
// bound) and certified (whether that bound alone certifies), and leaves the
// residuals' group sums and A^T r for the projection.
void certify_inside(const ExactProblem& problem, const BatchedExact& batched,
                    const double* phenotypes, BatchWorkspace& w, ExactSolution& solution,
                    double* residual_sums, double* correlations) {
    const int m = problem.parameters;
    const int groups = batched.groups;
    const auto& p = solution.parameters;
    const long double lower = problem.lower;
    const long double upper = problem.upper;

    // A's rows repeat within a group, and so do their fitted values.
    for (int g = 0; g < groups; ++g) {
        long double fitted = 0.0L;
        for (int e = batched.row_start[at(g)]; e < batched.row_start[at(g + 1)]; ++e) {
            fitted += static_cast<long double>(batched.entry_value[at(e)]) *
                      static_cast<long double>(p[at(batched.entry_column[at(e)])]);
        }
        w.fitted[at(g)] = fitted;
    }
    long double rss = 0.0L, tss = 0.0L;
    const long double mean = problem.phenotype_mean;
    if (batched.grouped) {
        // Group by group (rows ascending within each), the group's residual
        // sum kept in a register.
        for (int g = 0; g < groups; ++g) {
            long double sum = 0.0L;
            for (int t = batched.group_start[at(g)]; t < batched.group_start[at(g + 1)]; ++t) {
                const long double centred =
                    static_cast<long double>(phenotypes[batched.rows_by_group[at(t)]]) - mean;
                const long double r = centred - w.fitted[at(g)];
                rss += r * r;
                tss += centred * centred;
                sum += r;
            }
            w.residual_sum[at(g)] = sum;
        }
    } else {
        for (int i = 0; i < problem.crosses; ++i) {
            const long double centred = static_cast<long double>(phenotypes[i]) - mean;
            const long double r = centred - w.fitted[at(i)];
            rss += r * r;
            tss += centred * centred;
            w.residual_sum[at(i)] = r;
        }
    }
    for (int g = 0; g < groups; ++g) residual_sums[g] = static_cast<double>(w.residual_sum[at(g)]);
    // Column by column, the rows in ascending order as in certify_solution:
    // a sum kept in a register rather than a scatter through memory.
    for (int j = 0; j < m; ++j) {
        long double gradient = 0.0L;
        for (int e = batched.column_start[at(j)]; e < batched.column_start[at(j + 1)]; ++e) {
            gradient -= 2.0L * static_cast<long double>(batched.column_value[at(e)]) *
                        w.residual_sum[at(batched.column_row[at(e)])];
        }
        w.gradient[at(j)] = gradient;
    }

    long double dual_gap = 0.0L;
    double violation = 0.0;
    const long double scale = std::max(tss, rss);
    for (int j = 0; j < m; ++j) {
        const long double g = w.gradient[at(j)];
        const long double x = p[at(j)];
        // Convexity: rss(q) >= rss(p) + g.(q - p) for every q in the box.
        if (g > 0) dual_gap += g * (x - lower);
        if (g < 0) dual_gap += -g * (upper - x);
        correlations[j] = static_cast<double>(-g / 2.0L);  // (A^T r)_j
        // Every parameter is free, strictly inside: its condition is g = 0.
        const long double unit = 2.0L * std::sqrt(batched.column_norm[at(j)] * scale) + 1e-300L;
        violation = std::max(violation, static_cast<double>(std::fabs(g) / unit));
    }
    solution.rss = static_cast<double>(rss);
    solution.tss = static_cast<double>(tss);
    solution.kkt_violation = violation;
    solution.gap_bound = static_cast<double>(dual_gap);
    solution.certified = std::isfinite(solution.rss) && std::isfinite(solution.gap_bound) &&
                         solution.gap_bound <= CERTIFY_TOLERANCE * static_cast<double>(scale);
}

}  // namespace

int distinct_design_rows(const ExactProblem& problem) {
    int groups = 0;
    row_groups(problem, groups);
    return groups;
}

std::unique_ptr<BatchedExact> make_batched_exact(const ExactProblem& problem,
                                                 RowGrouping grouping) {
    auto b = std::make_unique<BatchedExact>();
    const int n = problem.crosses;
    const int m = problem.parameters;
    const int k = std::min(n, m);
    b->crosses = n;
    b->parameters = m;
    b->reduced_rows = k;
    b->rank = problem.rank;

    int groups = 0;
    std::vector<int> group = row_groups(problem, groups);
    b->grouped = grouping == RowGrouping::always ||
                 (grouping == RowGrouping::automatic &&
                  groups <= GROUPING_FRACTION * static_cast<double>(n));
    b->groups = b->grouped ? groups : n;
    std::vector<int> first_row(at(b->groups), -1);
    b->group_size.assign(at(b->groups), 0);
    for (int i = 0; i < n; ++i) {
        const int g = b->grouped ? group[at(i)] : i;
        if (first_row[at(g)] < 0) first_row[at(g)] = i;
        ++b->group_size[at(g)];
    }
    if (b->grouped) {
        b->group_of_row = std::move(group);
        b->group_start.assign(at(b->groups) + 1, 0);
        for (int g = 0; g < b->groups; ++g) b->group_start[at(g) + 1] = b->group_start[at(g)] + b->group_size[at(g)];
        b->rows_by_group.resize(at(n));
        std::vector<int> fill(b->group_start.begin(), b->group_start.end() - 1);
        for (int i = 0; i < n; ++i) b->rows_by_group[at(fill[at(b->group_of_row[at(i)])]++)] = i;
    }
    // Two D x width and an N x width block of doubles per thread, near 64 MB at most.
    while (b->width > 8 && 3.0 * std::max(n, 1) * b->width * sizeof(double) > 64e6) b->width /= 2;

    if (n == 0 || m == 0) return b;
    const Eigen::MatrixXd q = problem.qr.householderQ() * Eigen::MatrixXd::Identity(n, k);
    if (b->grouped) {
        // The rows of Q within a group are equal but for rounding: their mean.
        b->q_rows = Eigen::MatrixXd::Zero(b->groups, k);
        for (int i = 0; i < n; ++i) b->q_rows.row(b->group_of_row[at(i)]) += q.row(i);
        for (int g = 0; g < b->groups; ++g) b->q_rows.row(g) /= b->group_size[at(g)];
    } else {
        b->q_rows = q;
    }

    b->full_rank = problem.rank == m && n >= m;
    if (b->full_rank) {
        b->r_factor = problem.qr.matrixR().topLeftCorner(m, m).triangularView<Eigen::Upper>();
        b->columns = problem.qr.colsPermutation();
    } else {
        // The minimum-norm solution, as the single solves' all-free subproblem gives it.
        const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(problem.reduced);
        b->pseudo_inverse = cod.pseudoInverse();
    }

    b->row_start.assign(1, 0);
    b->column_norm.assign(at(m), 0.0L);
    for (int g = 0; g < b->groups; ++g) {
        const int i = first_row[at(g)];
        for (int e = problem.row_start[at(i)]; e < problem.row_start[at(i + 1)]; ++e) {
            const double value = problem.entry_value[at(e)];
            b->entry_column.push_back(problem.entry_column[at(e)]);
            b->entry_value.push_back(value);
            b->column_norm[at(problem.entry_column[at(e)])] +=
                static_cast<long double>(b->group_size[at(g)]) * value * value;
        }
        b->row_start.push_back(static_cast<int>(b->entry_column.size()));
    }
    // The same entries column by column, rows ascending.
    b->column_start.assign(at(m) + 1, 0);
    for (const int j : b->entry_column) ++b->column_start[at(j) + 1];
    for (int j = 0; j < m; ++j) b->column_start[at(j) + 1] += b->column_start[at(j)];
    b->column_row.resize(b->entry_column.size());
    b->column_value.resize(b->entry_column.size());
    std::vector<int> fill(b->column_start.begin(), b->column_start.end() - 1);
    for (int g = 0; g < b->groups; ++g) {
        for (int e = b->row_start[at(g)]; e < b->row_start[at(g + 1)]; ++e) {
            const int slot = fill[at(b->entry_column[at(e)])]++;
            b->column_row[at(slot)] = g;
            b->column_value[at(slot)] = b->entry_value[at(e)];
        }
    }
    return b;
}

void solve_exact_block(const ExactProblem& problem, const BatchedExact& batched,
                       const double* const* phenotypes, int count, int offset,
                       const ExactSolution* warm_start, BatchWorkspace& w,
                       ExactSolution* solutions) {
    const int n = problem.crosses;
    const int m = problem.parameters;
    const int k = batched.reduced_rows;
    const double lower = problem.lower;
    const double upper = problem.upper;
    const auto vector = [&](int c) { return phenotypes[c]; };
    if (m == 0 || n == 0 || !(lower < upper)) {
        // A box of one point: nothing to solve.
        for (int c = 0; c < count; ++c) {
            solutions[c] = solve_exact(problem, vector(c), w.exact, warm_start);
        }
        return;
    }

    const int d = batched.groups;
    // Columns are independent in every product below, so a column that no
    // vector takes may keep what an earlier block left there; storage is
    // zeroed only when it is made.
    const auto make = [&](Eigen::MatrixXd& matrix, int rows) {
        if (matrix.rows() != rows || matrix.cols() != batched.width) matrix.setZero(rows, batched.width);
    };
    make(w.sums, d);
    make(w.residual_sums, d);
    make(w.correlations, m);
    w.fitted.resize(at(d));
    w.residual_sum.resize(at(d));
    w.gradient.resize(at(m));
    const double mean = problem.phenotype_mean;
    for (int c = 0; c < count; ++c) {
        double* column = w.sums.col(offset + c).data();
        const double* y = vector(c);
        if (batched.grouped) {
            std::fill(column, column + d, 0.0);
            for (int i = 0; i < n; ++i) column[batched.group_of_row[at(i)]] += y[i] - mean;
        } else {
            for (int i = 0; i < n; ++i) column[i] = y[i] - mean;
        }
    }
    // The level-3 products, always the full width.
    w.reduced.noalias() = batched.q_rows.transpose() * w.sums;
    if (batched.full_rank) {
        w.projected = w.reduced.topRows(m);
        batched.r_factor.triangularView<Eigen::Upper>().solveInPlace(w.projected);
        w.unconstrained = batched.columns * w.projected;
    } else {
        w.unconstrained.noalias() = batched.pseudo_inverse * w.reduced;
    }

    // Solutions strictly inside the box are the bounded optimum; certify them.
    std::vector<char> inside(at(count), 0);
    bool any_projection = false;
    for (int c = 0; c < count; ++c) {
        const auto z = w.unconstrained.col(offset + c);
        bool in_box = true;
        for (int j = 0; j < m && in_box; ++j) in_box = z(j) > lower && z(j) < upper;
        if (!in_box) continue;
        inside[at(c)] = 1;
        ExactSolution& s = solutions[c];
        s.parameters.assign(z.data(), z.data() + m);
        s.state.assign(at(m), BoundState::free);
        s.iterations = 1;
        certify_inside(problem, batched, vector(c), w, s, w.residual_sums.col(offset + c).data(),
                       w.correlations.col(offset + c).data());
        if (!s.certified) any_projection = true;
    }
    if (any_projection) {
        // The optimum is no lower than the unconstrained one, which rss
        // exceeds by the part of the residual in A's column space, ||Q^T r||^2
        // over its first rank entries. With A of full rank that is
        // (A^T r)^T (A^T A)^-1 (A^T r) = ||R^-T P^T A^T r||^2: a triangular
        // solve instead of a second product with Q (unbounded, every solution
        // needs it).
        if (batched.full_rank) {
            w.projected = batched.columns.transpose() * w.correlations;
            batched.r_factor.transpose().triangularView<Eigen::Lower>().solveInPlace(w.projected);
        } else {
            w.projected.noalias() = batched.q_rows.transpose() * w.residual_sums;
        }
    }

    for (int c = 0; c < count; ++c) {
        ExactSolution& s = solutions[c];
        if (inside[at(c)] && !s.certified) {
            const double projected = w.projected.col(offset + c).head(batched.rank).squaredNorm();
            s.gap_bound = std::min(s.gap_bound, projected);
            const double scale = std::max(s.tss, s.rss);
            s.certified = std::isfinite(s.rss) && std::isfinite(s.gap_bound) &&
                          s.gap_bound <= CERTIFY_TOLERANCE * scale;
            // The single solve's certificate has a third bound.
            if (!s.certified) certify_solution(problem, vector(c), s);
        }
        if (inside[at(c)] && s.certified) continue;
        // Outside the box, or not the optimum after all: the bounded iterations.
        const Vector reduced = w.reduced.col(offset + c).head(k);
        solutions[c] = solve_exact_reduced(problem, reduced, vector(c), w.exact, warm_start);
    }
}
