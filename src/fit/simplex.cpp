#include "fit/simplex.h"

#include <cmath>
#include <cstdio>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <utility>

#include "fit/chunks.h"
#include "fit/model.h"
#include "run/random_source.h"
#include "run_settings.h"

std::int64_t evaluation_count = 0;

void sum_columns(const Simplex& simplex, int m, double* column_sums) {
    for (int j = 0; j < m; ++j) {
        double sum = 0.0;
        for (int r = 0; r <= m; ++r) sum += simplex[r][j];
        column_sums[j] = sum;
    }
}

VertexRanks rank_vertices(const VertexErrors& vertex_errors, int m) {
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

#if defined(__x86_64__)
namespace {

#define QUEN_AVX512 __attribute__((target("avx512f")))

// Full-mask forms throughout: GCC 12's unmasked intrinsics start from an
// undefined vector and warn of it.
constexpr __mmask8 ALL = 0xFF;

QUEN_AVX512 __m512d vmin(__m512d a, __m512d b) { return _mm512_mask_min_pd(a, ALL, a, b); }
QUEN_AVX512 __m512d vmax(__m512d a, __m512d b) { return _mm512_mask_max_pd(a, ALL, a, b); }

// The vector with its halves, quarters or neighbouring lanes swapped.
QUEN_AVX512 __m512d swap_halves(__m512d v) { return _mm512_mask_shuffle_f64x2(v, ALL, v, v, 0x4E); }
QUEN_AVX512 __m512d swap_quarters(__m512d v) {
    return _mm512_mask_shuffle_f64x2(v, ALL, v, v, 0xB1);
}
QUEN_AVX512 __m512d swap_neighbours(__m512d v) { return _mm512_mask_permute_pd(v, ALL, v, 0x55); }

// Every lane gets the smallest lane of v.
QUEN_AVX512 __m512d all_min(__m512d v) {
    v = vmin(v, swap_halves(v));
    v = vmin(v, swap_quarters(v));
    return vmin(v, swap_neighbours(v));
}

// The two largest of a multiset, per lane: merging two pairs keeps the larger
// firsts, and the larger of the smaller first and the seconds.
struct TopTwo {
    __m512d first;
    __m512d second;
};

QUEN_AVX512 TopTwo merge(TopTwo a, __m512d b_first, __m512d b_second) {
    return {vmax(a.first, b_first),
            vmax(vmin(a.first, b_first), vmax(a.second, b_second))};
}

QUEN_AVX512 TopTwo all_top_two(TopTwo t) {
    t = merge(t, swap_halves(t.first), swap_halves(t.second));
    t = merge(t, swap_quarters(t.first), swap_quarters(t.second));
    return merge(t, swap_neighbours(t.first), swap_neighbours(t.second));
}

// Vertex 1 before vertex 0, then the plain order: the first set bit of mask.
int first_in_order(std::uint64_t mask) {
    if ((mask & 3u) == 3u) return 1;
    return __builtin_ctzll(mask);
}

// Up to 64 vertices, none a NaN (else best is -1): the smallest error, and
// the largest two of the multiset of errors (the second is the largest after
// taking one largest away), each found by index in its order. Returned by
// value, in registers. The chunk count is a constant, so that the loops
// unroll and every chunk stays in a register between the two passes.
template <int chunks>
QUEN_AVX512 VertexRanks rank_vertices_avx512(const double* e, int n) {
    const auto tail = static_cast<__mmask8>(0xFFu >> (chunks * 8 - n));
    const __m512d none_lower = _mm512_set1_pd(-__builtin_inf());

    __m512d low = _mm512_set1_pd(e[0]);
    TopTwo high{none_lower, none_lower};
    __mmask8 unordered = 0;
    __m512d x[chunks];
    for (int c = 0; c < chunks; ++c) {
        const __mmask8 k = c == chunks - 1 ? tail : ALL;
        // Spare lanes of the last chunk repeat errors already seen.
        x[c] = _mm512_mask_loadu_pd(low, k, e + 8 * c);
        unordered |= _mm512_cmp_pd_mask(x[c], x[c], _CMP_UNORD_Q);
        low = vmin(low, x[c]);
        const __m512d fresh = _mm512_mask_blend_pd(k, none_lower, x[c]);
        high = merge(high, fresh, none_lower);
    }
    if (unordered) return {-1, 0, 0};
    const __m512d smallest = all_min(low);
    const TopTwo largest = all_top_two(high);

    std::uint64_t at_smallest = 0;
    std::uint64_t at_largest = 0;
    std::uint64_t at_second = 0;
    for (int c = 0; c < chunks; ++c) {
        const __mmask8 k = c == chunks - 1 ? tail : ALL;
        const int shift = 8 * c;
        at_smallest |= static_cast<std::uint64_t>(
                           _mm512_mask_cmp_pd_mask(k, x[c], smallest, _CMP_EQ_OQ))
                       << shift;
        at_largest |= static_cast<std::uint64_t>(
                          _mm512_mask_cmp_pd_mask(k, x[c], largest.first, _CMP_EQ_OQ))
                      << shift;
        at_second |= static_cast<std::uint64_t>(
                         _mm512_mask_cmp_pd_mask(k, x[c], largest.second, _CMP_EQ_OQ))
                     << shift;
    }
    const int worst = first_in_order(at_largest);
    return {63 - __builtin_clzll(at_smallest), worst,
            first_in_order(at_second & ~(std::uint64_t{1} << worst))};
}

QUEN_AVX512 VertexRanks rank_vertices_avx512(const double* e, int n) {
    switch ((n + 7) / 8) {
        case 1: return rank_vertices_avx512<1>(e, n);
        case 2: return rank_vertices_avx512<2>(e, n);
        case 3: return rank_vertices_avx512<3>(e, n);
        case 4: return rank_vertices_avx512<4>(e, n);
        case 5: return rank_vertices_avx512<5>(e, n);
        case 6: return rank_vertices_avx512<6>(e, n);
        case 7: return rank_vertices_avx512<7>(e, n);
        default: return rank_vertices_avx512<8>(e, n);
    }
}

// The moves coordinate by coordinate, eight at a time: each coordinate is
// computed by itself with the same operations, so every bit is the same.
QUEN_AVX512 void trial_point_avx512(const double* column_sums, const double* vertex, int m,
                                    double f1, double f2, double* trial) {
    const __m512d g1 = _mm512_set1_pd(f1);
    const __m512d g2 = _mm512_set1_pd(f2);
    const bool whole = whole_chunks(m);
    for (int j = 0; j < m; j += 8) {
        const __mmask8 k = chunk_mask(m, j);
        const __m512d sums = load_chunk(column_sums + j, k, whole);
        const __m512d x = load_chunk(vertex + j, k, whole);
        store_chunk(trial + j, k,
                    _mm512_maskz_sub_pd(k, _mm512_maskz_mul_pd(k, sums, g1),
                                        _mm512_maskz_mul_pd(k, x, g2)),
                    whole);
    }
}

QUEN_AVX512 void replace_vertex_avx512(double* vertex, double* column_sums, int m,
                                       const double* trial) {
    const bool whole = whole_chunks(m);
    for (int j = 0; j < m; j += 8) {
        const __mmask8 k = chunk_mask(m, j);
        const __m512d t = load_chunk(trial + j, k, whole);
        const __m512d x = load_chunk(vertex + j, k, whole);
        const __m512d sums = load_chunk(column_sums + j, k, whole);
        store_chunk(column_sums + j, k, _mm512_maskz_add_pd(k, _mm512_maskz_sub_pd(k, t, x), sums),
                    whole);
        store_chunk(vertex + j, k, t, whole);
    }
}

bool has_avx512() {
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

VertexRanks rank_vertices_vectorised(const VertexErrors& vertex_errors, int m) {
#if defined(__x86_64__)
    if (avx512 && m >= 1 && m < 64) {
        const VertexRanks ranks = rank_vertices_avx512(vertex_errors, m + 1);
        if (ranks.best >= 0) return ranks;
    }
#endif
    return rank_vertices(vertex_errors, m);
}

void randomise_simplex(int start_row, Simplex& simplex, std::uint32_t& state) {
    const int m = parameter_count;
    for (int r = start_row; r <= m; ++r) {
        for (int j = 0; j < m; ++j) {
            simplex[r][j] = (random15(state) / 32768.0) * phenotype_mean;
        }
    }
}

void randomise_simplex(int start_row, Simplex& simplex) {
    randomise_simplex(start_row, simplex, random_state);
}

void simplex_trial_point(const Simplex& simplex, const double* column_sums, int m, int w,
                         double lambda, double* trial) {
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

double try_simplex_move(Simplex& simplex, VertexErrors& vertex_errors, double* column_sums,
                        int m, int w, double lambda, const DesignTerms& terms,
                        const PhenotypeVector& phenotypes) {
    double trial[MAX_PARAMETERS];
    simplex_trial_point(simplex, column_sums, m, w, lambda, trial);
    const double error = fit_error(trial, terms, phenotypes);
    keep_if_better(simplex, vertex_errors, column_sums, m, w, trial, error);
    return error;
}

SimplexEnd minimise_simplex(Simplex& simplex, VertexErrors& vertex_errors, int m,
                            double tolerance, const Design& design,
                            const PhenotypeVector& phenotypes) {
    DesignTerms terms;
    index_design(design, terms);
    const SimplexEnd end =
        minimise_simplex(simplex, vertex_errors, m, tolerance, terms, phenotypes, evaluation_count);
    if (end == SimplexEnd::budget_exhausted) {
        std::fputs(BUDGET_MESSAGE, stdout);
        std::fflush(stdout);
    }
    return end;
}

SimplexEnd minimise_simplex(Simplex& simplex, VertexErrors& vertex_errors, int m,
                            double tolerance, const DesignTerms& terms,
                            const PhenotypeVector& phenotypes, std::int64_t& evaluations) {
    double column_sums[MAX_PARAMETERS];
    evaluations = 0;
    sum_columns(simplex, m, column_sums);

    for (;;) {
        const auto [best, worst, second] = rank_vertices(vertex_errors, m);
        const double spread = vertex_spread(vertex_errors[worst], vertex_errors[best]);
        if (!(spread >= tolerance)) {
            move_best_to_row_0(simplex, vertex_errors, m, best);
            return SimplexEnd::converged;
        }
        if (evaluations > max_evaluations) {
            return SimplexEnd::budget_exhausted;
        }
        evaluations += 2;

        const double reflected = try_simplex_move(simplex, vertex_errors, column_sums, m, worst,
                                                  -1.0, terms, phenotypes);
        if (!(reflected > vertex_errors[best])) {
            try_simplex_move(simplex, vertex_errors, column_sums, m, worst, 2.0, terms,
                             phenotypes);
        } else if (!(reflected < vertex_errors[second])) {
            const double saved = vertex_errors[worst];
            const double contracted = try_simplex_move(simplex, vertex_errors, column_sums, m,
                                                       worst, 0.5, terms, phenotypes);
            if (contracted >= saved) {
                // Shrink toward the best vertex. column_sums doubles as the scratch
                // copy that fit_error evaluates: its clamp changes the copy, not row i.
                for (int i = 0; i <= m; ++i) {
                    if (i == best) continue;
                    for (int j = 0; j < m; ++j) {
                        column_sums[j] = (simplex[i][j] + simplex[best][j]) * 0.5;
                        simplex[i][j] = column_sums[j];
                    }
                    vertex_errors[i] = fit_error(column_sums, terms, phenotypes);
                }
                evaluations += m;
                sum_columns(simplex, m, column_sums);
            }
        } else {
            evaluations -= 1;
        }
    }
}
