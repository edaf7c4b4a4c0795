// Bounded Nelder-Mead downhill simplex. The bounds live in fit_error, which
// clamps every point it evaluates, so the moves here know nothing of them.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "data/data_set.h"
#include "fit/model.h"

// Relative tolerance of every minimisation.
inline constexpr double FIT_TOLERANCE = 1e-10;

enum class SimplexEnd { converged, budget_exhausted };

struct VertexRanks {
    int best;
    int worst;
    int second;  // second-worst
};

// Best, worst and second-worst of vertices 0..m. Among tied errors the best
// is the last one scanned and the worst the first, except that a tie between
// vertices 0 and 1 starts the worst at 1.

inline VertexRanks rank_vertices(const VertexErrors& vertex_errors, int m) {
    // In the header, so that the minimiser's loop has it inline.
    // Every comparison keeps its worded form: that fixes the outcome for NaN errors.
    VertexRanks ranks{0, 1, 0};
    if (!(vertex_errors[1] >= vertex_errors[0])) ranks = {0, 0, 1};
    for (int i = 0; i <= m; ++i) {
        if (vertex_errors[i] <= vertex_errors[ranks.best]) ranks.best = i;
        if (!(vertex_errors[i] <= vertex_errors[ranks.worst])) {
            ranks.second = ranks.worst;
            ranks.worst = i;
        } else if (!(vertex_errors[i] <= vertex_errors[ranks.second]) && i != ranks.worst) {
            ranks.second = i;
        }
    }
    return ranks;
}

// How far apart the worst and best errors are, relative to their size; the
// term 1e-300 keeps the quotient defined when both are 0.
inline double vertex_spread(double worst_error, double best_error) {
    return 2.0 * std::fabs(worst_error - best_error) /
           ((std::fabs(worst_error) + std::fabs(best_error)) + 1e-300);
}

// On convergence the best vertex and its error change places with row 0.
inline void move_best_to_row_0(Simplex& simplex, VertexErrors& vertex_errors, int m, int best) {
    std::swap(vertex_errors[0], vertex_errors[best]);
    for (int j = 0; j < m; ++j) std::swap(simplex[0][j], simplex[best][j]);
}

// Rows start_row..m receive random coordinates in [0, the data's mean), row
// by row and column by column, one draw each from state; m is the data's
// parameter count.
void randomise_simplex(const DataSet& data, int start_row, Simplex& simplex, std::uint32_t& state);

// Column sums 0..m-1 over vertices 0..m, each summed from vertex 0 up.
void sum_columns(const Simplex& simplex, int m, double* column_sums);

// The two halves of a move, for a minimiser that waits for its fit errors:
// trial = c + lambda * (vertex w - c), c the centroid of the other vertices;
// then, given the clamped trial point's error, the trial replaces vertex w if
// it lowers the vertex's error.
void simplex_trial_point(const Simplex& simplex, const double* column_sums, int m, int w,
                         double lambda, double* trial);
void keep_if_better(Simplex& simplex, VertexErrors& vertex_errors, double* column_sums, int m,
                    int w, const double* trial, double error);

// The same two halves with AVX-512F where the processor has it, to the bit.
void simplex_trial_point_vectorised(const Simplex& simplex, const double* column_sums, int m,
                                    int w, double lambda, double* trial);
void keep_if_better_vectorised(Simplex& simplex, VertexErrors& vertex_errors,
                               double* column_sums, int m, int w, const double* trial,
                               double error);

// One step of a shrink: row i moves halfway toward the best vertex, and
// scratch receives a copy of it, the point to evaluate (the evaluation's
// clamp then changes the copy, not the row).
void shrink_row(Simplex& simplex, int m, int i, int best, double* scratch);

// Moves vertex w to c + lambda * (vertex w - c), c the centroid of the other
// vertices, and keeps the clamped trial point if it lowers the vertex's error.
// Returns the trial point's error either way. The design comes indexed, as
// minimise_simplex builds it once per call.
double try_simplex_move(Simplex& simplex, VertexErrors& vertex_errors, double* column_sums,
                        int m, int w, double lambda, const DesignTerms& terms,
                        const PhenotypeVector& phenotypes);

// Minimises from vertices 0..m whose errors are already in vertex_errors,
// until the best and worst errors agree to the relative tolerance (the best
// vertex is then moved to row 0) or the data's budget runs out (the simplex
// is left as it is; the caller reports it, so that fits can be reported in
// order). The evaluations charged are counted in `evaluations`, which starts
// at 0; held wider than the budget so that a budget near the 32-bit limit
// cannot overflow it.
SimplexEnd minimise_simplex(Simplex& simplex, VertexErrors& vertex_errors, int m,
                            double tolerance, const DesignTerms& terms,
                            const PhenotypeVector& phenotypes, std::int64_t& evaluations);
