/*
 * Runs a bounded Nelder-Mead minimisation over m+1 vertices of m coordinates. It keeps running
 * column sums so that each move gets its centroid without re-adding every vertex. minimise_simplex
 * ranks the vertices and tries a reflection, then an expansion or a contraction, and if the
 * contraction fails, a shrink. Each point goes through fit_error on the indexed design. The
 * AVX-512F variants compute the same moves lane by lane, chosen by a flag set once at static
 * initialisation.
 */
#include "fit/simplex.h"

#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <utility>
#include <vector>

#include "fit/model.h"
#include "random/random_source.h"

void sum_columns(const Simplex& simplex, int m, double* column_sums) {
    // Row by row, every column's sum a step at a time: each sum still adds
    // from vertex 0 up, while the rows are read in the order they lie.
    for (int j = 0; j < m; ++j) column_sums[j] = 0.0;
    for (int r = 0; r <= m; ++r) {
        for (int j = 0; j < m; ++j) column_sums[j] += simplex[r][j];
    }
}

#if defined(__x86_64__)
namespace {

// Only functions marked with this are compiled for AVX-512F, and they are reached only when avx512
// is true.
#define QUEN_AVX512 __attribute__((target("avx512f")))

// The moves coordinate by coordinate, eight at a time: each coordinate is
// computed by itself with the same operations, so every bit is the same.
QUEN_AVX512 void trial_point_avx512(const double* column_sums, const double* vertex, int m,
                                    double f1, double f2, double* trial) {
    const __m512d g1 = _mm512_set1_pd(f1);
    const __m512d g2 = _mm512_set1_pd(f2);
    for (int j = 0; j < m; j += 8) {
        // Lane mask for the tail: with m = 11 the pass at j = 8 has 3 coordinates left, and 0xFF
        // >> 5 gives 0x07, lanes 0 to 2; masked-off lanes are neither read nor written.
        const auto k = static_cast<__mmask8>(m - j >= 8 ? 0xFFu : 0xFFu >> (8 - (m - j)));
        const __m512d sums = _mm512_maskz_loadu_pd(k, column_sums + j);
        const __m512d x = _mm512_maskz_loadu_pd(k, vertex + j);
        _mm512_mask_storeu_pd(trial + j, k,
                              _mm512_maskz_sub_pd(k, _mm512_maskz_mul_pd(k, sums, g1),
                                                  _mm512_maskz_mul_pd(k, x, g2)));
    }
}

QUEN_AVX512 void replace_vertex_avx512(double* vertex, double* column_sums, int m,
                                       const double* trial) {
    for (int j = 0; j < m; j += 8) {
        const auto k = static_cast<__mmask8>(m - j >= 8 ? 0xFFu : 0xFFu >> (8 - (m - j)));
        const __m512d t = _mm512_maskz_loadu_pd(k, trial + j);
        const __m512d x = _mm512_maskz_loadu_pd(k, vertex + j);
        const __m512d sums = _mm512_maskz_loadu_pd(k, column_sums + j);
        // Adds (trial - vertex) to the old sum in the same operand order as keep_if_better, and
        // stores the vertex only afterwards, since the difference needs its old value.
        _mm512_mask_storeu_pd(column_sums + j, k,
                              _mm512_maskz_add_pd(k, _mm512_maskz_sub_pd(k, t, x), sums));
        _mm512_mask_storeu_pd(vertex + j, k, t);
    }
}

bool has_avx512() {
    // Called first because has_avx512 runs during static initialisation, before CPU features may
    // otherwise have been detected.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

const bool avx512 = has_avx512();

}  // namespace
#endif

void simplex_trial_point_vectorised(const Simplex& simplex, const double* column_sums, int m,
                                    int w, double lambda, double* trial) {
#if defined(__x86_64__)
    if (avx512) {
        const double f1 = (1.0 - lambda) / m;
        trial_point_avx512(column_sums, simplex[w], m, f1, f1 - lambda, trial);
        return;
    }
#endif
    simplex_trial_point(simplex, column_sums, m, w, lambda, trial);
}

void keep_if_better_vectorised(Simplex& simplex, VertexErrors& vertex_errors,
                               double* column_sums, int m, int w, const double* trial,
                               double error) {
#if defined(__x86_64__)
    if (avx512) {
        if (!(error >= vertex_errors[w])) {
            vertex_errors[w] = error;
            replace_vertex_avx512(simplex[w], column_sums, m, trial);
        }
        return;
    }
#endif
    keep_if_better(simplex, vertex_errors, column_sums, m, w, trial, error);
}

void randomise_simplex(const DataSet& data, int start_row, Simplex& simplex, std::uint32_t& state) {
    const int m = data.parameters;
    const double mean = data.mean;
    std::vector<int> draws(static_cast<std::size_t>(m));
    for (int r = start_row; r <= m; ++r) {
        random15_values(state, m, draws.data());
        // Each draw divided by 32768 scales the mean: a draw of 16384 gives half the mean. Rows
        // below start_row keep their coordinates.
        for (int j = 0; j < m; ++j) simplex[r][j] = (draws[j] / 32768.0) * mean;
    }
}

void simplex_trial_point(const Simplex& simplex, const double* column_sums, int m, int w,
                         double lambda, double* trial) {
    // With c = (S - w) / m, c + lambda (w - c) expands to S f1 - w f2. Reflection with m = 2 and
    // lambda = -1 gives f1 = 1, f2 = 2, so trial = S - 2w = 2c - w.
    const double f1 = (1.0 - lambda) / m;
    const double f2 = f1 - lambda;
    for (int j = 0; j < m; ++j) trial[j] = column_sums[j] * f1 - simplex[w][j] * f2;
}

void keep_if_better(Simplex& simplex, VertexErrors& vertex_errors, double* column_sums, int m,
                    int w, const double* trial, double error) {
    // "Not at least" accepts a NaN error too.
    if (!(error >= vertex_errors[w])) {
        vertex_errors[w] = error;
        for (int j = 0; j < m; ++j) {
            column_sums[j] = (trial[j] - simplex[w][j]) + column_sums[j];
            simplex[w][j] = trial[j];
        }
    }
}

void shrink_row(Simplex& simplex, int m, int i, int best, double* scratch) {
    for (int j = 0; j < m; ++j) {
        scratch[j] = (simplex[i][j] + simplex[best][j]) * 0.5;
        simplex[i][j] = scratch[j];
    }
}

double try_simplex_move(Simplex& simplex, VertexErrors& vertex_errors, double* column_sums,
                        int m, int w, double lambda, const DesignTerms& terms,
                        const PhenotypeVector& phenotypes) {
    Scratch trial(static_cast<std::size_t>(m));
    // fit_error clamps trial in place, so a kept vertex, and the column sums, take the clamped
    // coordinates.
    simplex_trial_point(simplex, column_sums, m, w, lambda, trial.data());
    const double error = fit_error(trial.data(), terms, phenotypes);
    keep_if_better(simplex, vertex_errors, column_sums, m, w, trial.data(), error);
    return error;
}

SimplexEnd minimise_simplex(Simplex& simplex, VertexErrors& vertex_errors, int m,
                            double tolerance, const DesignTerms& terms,
                            const PhenotypeVector& phenotypes, std::int64_t& evaluations) {
    Scratch sums(static_cast<std::size_t>(m));
    double* const column_sums = sums.data();
    const std::int64_t budget = terms.data->budget;
    evaluations = 0;
    sum_columns(simplex, m, column_sums);

    for (;;) {
        const auto [best, worst, second] = rank_vertices(vertex_errors, m);
        const double spread = vertex_spread(vertex_errors[worst], vertex_errors[best]);
        // Negated so that a NaN spread also ends the run as converged.
        if (!(spread >= tolerance)) {
            move_best_to_row_0(simplex, vertex_errors, m, best);
            return SimplexEnd::converged;
        }
        // Checked before the charge, so a run may end up to m + 2 evaluations past the budget: two
        // for the move and m for a shrink.
        if (evaluations > budget) {
            return SimplexEnd::budget_exhausted;
        }
        evaluations += 2;

        const double reflected = try_simplex_move(simplex, vertex_errors, column_sums, m, worst,
                                                  -1.0, terms, phenotypes);
        // When the reflection was kept, vertex w holds 2c - w, and lambda 2 from it reaches 3c -
        // 2w, twice as far from c.
        if (!(reflected > vertex_errors[best])) {
            try_simplex_move(simplex, vertex_errors, column_sums, m, worst, 2.0, terms,
                             phenotypes);
        } else if (!(reflected < vertex_errors[second])) {
            // The error after the reflection: the contraction starts from the reflected point if
            // it was kept, otherwise from the original vertex, and is judged against this.
            const double saved = vertex_errors[worst];
            const double contracted = try_simplex_move(simplex, vertex_errors, column_sums, m,
                                                       worst, 0.5, terms, phenotypes);
            // A contraction no better than its starting point triggers a shrink of every vertex
            // but the best, m evaluations.
            if (contracted >= saved) {
                // Shrink toward the best vertex, column_sums the scratch copy.
                for (int i = 0; i <= m; ++i) {
                    if (i == best) continue;
                    shrink_row(simplex, m, i, best, column_sums);
                    vertex_errors[i] = fit_error(column_sums, terms, phenotypes);
                }
                evaluations += m;
                // column_sums served as the shrink's scratch, so it must be recomputed from the
                // new vertices before the next move.
                sum_columns(simplex, m, column_sums);
            }
        } else {
            // A reflection between the best and the second-worst is kept on its own, so only one
            // evaluation was spent.
            evaluations -= 1;
        }
    }
}
