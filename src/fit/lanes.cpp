#include "fit/lanes.h"

#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <initializer_list>


namespace {

// GCC's vector types: each operator works lane by lane with the scalar's
// rounding, and with -ffp-contract=off no multiply and add are fused.
template <int L>
struct VectorOf;
template <>
struct VectorOf<2> {
    typedef double type __attribute__((vector_size(2 * sizeof(double))));
};
template <>
struct VectorOf<4> {
    typedef double type __attribute__((vector_size(4 * sizeof(double))));
};
template <>
struct VectorOf<8> {
    typedef double type __attribute__((vector_size(8 * sizeof(double))));
};

// Parameters no larger than this keep every genotype value finite, as in
// the one-fit evaluation.
constexpr double SMALL_ENOUGH = 1e300;

// Genotype values of L lanes from their clamped parameters, entry
// [j * L + lane], as genotype_values computes them.
template <int L>
[[gnu::always_inline]] inline void lane_genotype_values(int n, const double* clamped,
                                                        double* values, int stride) {
    using V = typename VectorOf<L>::type;
    const V zero = {};
    const V two = 2.0 - zero;
    for (int k = 0; k < n; ++k) {
        V p;
        std::memcpy(&p, clamped + k * L, sizeof p);
        const V value = two * p;
        std::memcpy(values + k * stride, &value, sizeof value);
    }
    int c = n;
    for (int a = 0; a < n - 1; ++a) {
        V pa;
        std::memcpy(&pa, clamped + a * L, sizeof pa);
        for (int b = a + 1; b < n; ++b) {
            V pb, pc;
            std::memcpy(&pb, clamped + b * L, sizeof pb);
            std::memcpy(&pc, clamped + c * L, sizeof pc);
            const V value = (pc + pb) + pa;
            std::memcpy(values + c * stride, &value, sizeof value);
            ++c;
        }
    }
    std::memcpy(values + c * stride, &zero, sizeof zero);
}

// Clamps the points of L lanes in place, exactly as clamp_parameters does,
// and sets their genotype values, computed as genotype_values does, a vector
// per column: column c at values[c * stride]. small[l] tells whether lane
// l's clamped parameters are all small enough for zero terms to be skipped.
template <int L>
[[gnu::always_inline]] inline void prepare_lanes(const DataSet& data, double* const* points,
                                                 double* values, int stride, bool* small,
                                                 double* clamped) {
    using V = typename VectorOf<L>::type;
    const int m = data.parameters;
    // x - (+0) is x for every x, signed zeros and NaNs included: a broadcast.
    const V zero = {};
    const V lower = data.lower - zero;
    const V upper = data.upper - zero;
    const V limit = SMALL_ENOUGH - zero;
    // 1 in each lane until a parameter beyond the limit sets it to 0; kept as
    // selects of doubles, which every width compiles to whole-vector compares.
    V small_so_far = 1.0 - zero;
    for (int j = 0; j < m; ++j) {
        V x;
        for (int l = 0; l < L; ++l) x[l] = points[l][j];
        x = x > upper ? upper : x;
        // A NaN parameter lands on the lower bound.
        x = x >= lower ? x : lower;
        // |x| <= limit, false for NaN.
        small_so_far = x <= limit ? small_so_far : zero;
        small_so_far = x >= -limit ? small_so_far : zero;
        std::memcpy(clamped + j * L, &x, sizeof x);
        for (int l = 0; l < L; ++l) points[l][j] = x[l];
    }
    for (int l = 0; l < L; ++l) small[l] = small_so_far[l] != 0.0;
    lane_genotype_values<L>(data.alleles, clamped, values, stride);
}


// Each lane's genotype value times each kind of cell, the products that the
// indexed loop of fit_error makes term by term, made once for the pass.
template <int L>
[[gnu::always_inline]] inline void lane_products(const DesignTerms& terms, LaneData& data) {
    using V = typename VectorOf<L>::type;
    const int count = terms.product_count;
    const int* const column = terms.product_column.data();
    const int* const kind = terms.product_kind.data();
    const double* const lane_values = data.values.data();
    double* const products = data.products.data();
    const V zero = {};
    for (int p = 0; p < count; ++p) {
        V values;
        std::memcpy(&values, lane_values + column[p] * L, sizeof values);
        const V product = values * (terms.cell_kind[kind[p]] - zero);
        std::memcpy(products + p * MAX_LANES, &product, sizeof product);
    }
}

// Sums over crosses 0..N-1, as fit_error's indexed loop does, for L lanes at
// once. Inlined into a function compiled for the vector width, so that the
// vectors never cross a call.
template <int L>
[[gnu::always_inline]] inline void sum_lanes(const DesignTerms& terms, const LaneData& data,
                                             double* sums) {
    using V = typename VectorOf<L>::type;
    const int crosses = terms.data->crosses;
    const V zero = {};
    const V mean = terms.data->mean - zero;
    const char* const whole = terms.walk_whole_row.data();
    const auto* const product_of = terms.product.data();
    const double* const products = data.products.data();
    const double* const predictions = data.whole_row_predictions.data();
    const double* const lane_phenotypes = data.phenotypes.data();
    V sum = zero;
    for (int i = 0; i < crosses; ++i) {
        V prediction;
        if (whole[i]) {
            std::memcpy(&prediction, predictions + i * L, sizeof prediction);
        } else {
            prediction = mean;
            for (int t = 0; t < MAX_CROSS_TERMS; ++t) {
                V product;
                std::memcpy(&product, products + product_of[i][t], sizeof product);
                prediction += product;
            }
        }
        V phenotypes;
        std::memcpy(&phenotypes, lane_phenotypes + i * L, sizeof phenotypes);
        const V residual = prediction - phenotypes;
        sum += residual * residual;
    }
    std::memcpy(sums, &sum, sizeof sum);
}

// rank_vertices for L fits at once: each lane makes the scan's comparisons
// in the scan's order, with the errors at best, worst and second carried
// beside their indices. Indices ride as doubles (exact up to 2^53), so that
// every select is of one kind and compiles to whole-vector blends.
template <int L>
[[gnu::always_inline]] inline void rank_lanes(const double* errors, int m, VertexRanks* ranks) {
    using V = typename VectorOf<L>::type;
    const V zero = {};
    const V one = 1.0 - zero;
    V e0, e1;
    std::memcpy(&e0, errors, sizeof e0);
    std::memcpy(&e1, errors + L, sizeof e1);
    // The scan starts from {0, 1, 0}, or {0, 0, 1} when not e1 >= e0.
    const auto ordered = e1 >= e0;
    V best = zero;
    V best_error = e0;
    V worst = ordered ? one : zero;
    V worst_error = ordered ? e1 : e0;
    V second = ordered ? zero : one;
    V second_error = ordered ? e0 : e1;
    V index = zero;
    for (int i = 0; i <= m; ++i) {
        V e;
        std::memcpy(&e, errors + i * L, sizeof e);
        const auto at_most_best = e <= best_error;
        best = at_most_best ? index : best;
        best_error = at_most_best ? e : best_error;
        // Where e is at most the worst error, the worst stays, and the
        // second becomes i if e is not at most the second's error and i is
        // not the worst; elsewhere i becomes the worst, and the old worst
        // the second.
        const auto stays = e <= worst_error;
        const auto below_second = e <= second_error;
        const auto other = index != worst;
        V kept = below_second ? second : index;
        V kept_error = below_second ? second_error : e;
        kept = other ? kept : second;
        kept_error = other ? kept_error : second_error;
        second = stays ? kept : worst;
        second_error = stays ? kept_error : worst_error;
        worst = stays ? worst : index;
        worst_error = stays ? worst_error : e;
        index += one;
    }
    for (int l = 0; l < L; ++l) {
        ranks[l] = {static_cast<int>(best[l]), static_cast<int>(worst[l]),
                    static_cast<int>(second[l])};
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define QUEN_TARGET(isa) __attribute__((target(isa)))
#else
#define QUEN_TARGET(isa)
#endif

// Each width's functions compiled for its instruction set. Eight lanes are
// prepared four at a time: GCC 12 splits the 8-wide compares and element
// moves of the preparation into scalar steps, which cost more than the pass.
void prepare_2_lanes(const DataSet& data, double* const* points, double* values, int stride,
                     bool* small, double* clamped) {
    prepare_lanes<2>(data, points, values, stride, small, clamped);
}

QUEN_TARGET("avx2")
void prepare_4_lanes(const DataSet& data, double* const* points, double* values, int stride,
                     bool* small, double* clamped) {
    prepare_lanes<4>(data, points, values, stride, small, clamped);
}

#if defined(__x86_64__)
// Eight lanes with AVX-512F: each point is clamped in place eight coordinates
// at a time, with the same comparisons as prepare_lanes, and blocks of eight
// coordinates of the eight points are transposed into the lane layout in
// registers. Full-mask intrinsics: GCC 12's unmasked ones start from an
// undefined vector and warn of it.
QUEN_TARGET("avx512f")
void prepare_8_lanes_avx512(const DataSet& data, double* const* points, double* values,
                            bool* small, double* clamped) {
    constexpr __mmask8 ALL = 0xFF;
    const int m = data.parameters;
    const __m512d lower = _mm512_set1_pd(data.lower);
    const __m512d upper = _mm512_set1_pd(data.upper);
    const __m512d limit = _mm512_set1_pd(SMALL_ENOUGH);
    const __m512d minus_limit = _mm512_set1_pd(-SMALL_ENOUGH);
    for (int l = 0; l < 8; ++l) small[l] = true;
    for (int j = 0; j < m; j += 8) {
        const auto k = static_cast<__mmask8>(m - j >= 8 ? 0xFFu : 0xFFu >> (8 - (m - j)));
        __m512d r[8];
        for (int l = 0; l < 8; ++l) {
            __m512d x = _mm512_maskz_loadu_pd(k, points[l] + j);
            x = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, upper, _CMP_GT_OQ), x, upper);
            // A NaN parameter lands on the lower bound.
            x = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, lower, _CMP_GE_OQ), lower, x);
            const __mmask8 within = _mm512_mask_cmp_pd_mask(
                _mm512_cmp_pd_mask(x, limit, _CMP_LE_OQ), x, minus_limit, _CMP_GE_OQ);
            if ((within & k) != k) small[l] = false;
            _mm512_mask_storeu_pd(points[l] + j, k, x);
            r[l] = x;
        }
        // r[l][i] to column j + i, lane l.
        __m512d t[8];
        for (int p = 0; p < 4; ++p) {
            t[2 * p] = _mm512_mask_unpacklo_pd(r[2 * p], ALL, r[2 * p], r[2 * p + 1]);
            t[2 * p + 1] = _mm512_mask_unpackhi_pd(r[2 * p], ALL, r[2 * p], r[2 * p + 1]);
        }
        for (int odd = 0; odd < 2; ++odd) {
            // t[odd]: pairs of rows 0-1 at columns odd, odd + 2, odd + 4, odd + 6 (128 bits each).
            const __m512d a = t[odd], b = t[2 + odd], c = t[4 + odd], d = t[6 + odd];
            const __m512d low_ab = _mm512_mask_shuffle_f64x2(a, ALL, a, b, 0x88);
            const __m512d low_cd = _mm512_mask_shuffle_f64x2(c, ALL, c, d, 0x88);
            const __m512d high_ab = _mm512_mask_shuffle_f64x2(a, ALL, a, b, 0xDD);
            const __m512d high_cd = _mm512_mask_shuffle_f64x2(c, ALL, c, d, 0xDD);
            double* column = clamped + (j + odd) * 8;
            _mm512_store_pd(column, _mm512_mask_shuffle_f64x2(low_ab, ALL, low_ab, low_cd, 0x88));
            _mm512_store_pd(column + 4 * 8,
                            _mm512_mask_shuffle_f64x2(low_ab, ALL, low_ab, low_cd, 0xDD));
            _mm512_store_pd(column + 2 * 8,
                            _mm512_mask_shuffle_f64x2(high_ab, ALL, high_ab, high_cd, 0x88));
            _mm512_store_pd(column + 6 * 8,
                            _mm512_mask_shuffle_f64x2(high_ab, ALL, high_ab, high_cd, 0xDD));
        }
    }
    lane_genotype_values<8>(data.alleles, clamped, values, 8);
}
#endif

void sum_2_lanes(const DesignTerms& terms, LaneData& data, double* sums) {
    lane_products<2>(terms, data);
    sum_lanes<2>(terms, data, sums);
}

QUEN_TARGET("avx2")
void sum_4_lanes(const DesignTerms& terms, LaneData& data, double* sums) {
    lane_products<4>(terms, data);
    sum_lanes<4>(terms, data, sums);
}

QUEN_TARGET("avx512f")
void sum_8_lanes(const DesignTerms& terms, LaneData& data, double* sums) {
    lane_products<8>(terms, data);
    sum_lanes<8>(terms, data, sums);
}

void rank_2_lanes(const double* errors, int m, VertexRanks* ranks) {
    rank_lanes<2>(errors, m, ranks);
}

QUEN_TARGET("avx2")
void rank_4_lanes(const double* errors, int m, VertexRanks* ranks) {
    rank_lanes<4>(errors, m, ranks);
}

#if defined(__x86_64__)
// rank_lanes for eight lanes in AVX-512F intrinsics, select for select:
// GCC 12 splits the 8-wide compares of the vector types into scalar steps.
QUEN_TARGET("avx512f")
void rank_8_lanes(const double* errors, int m, VertexRanks* ranks) {
    const __m512d one = _mm512_set1_pd(1.0);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d e0 = _mm512_loadu_pd(errors);
    const __m512d e1 = _mm512_loadu_pd(errors + 8);
    const __mmask8 ordered = _mm512_cmp_pd_mask(e1, e0, _CMP_GE_OQ);
    __m512d best = zero;
    __m512d best_error = e0;
    __m512d worst = _mm512_mask_blend_pd(ordered, zero, one);
    __m512d worst_error = _mm512_mask_blend_pd(ordered, e0, e1);
    __m512d second = _mm512_mask_blend_pd(ordered, one, zero);
    __m512d second_error = _mm512_mask_blend_pd(ordered, e1, e0);
    __m512d index = zero;
    for (int i = 0; i <= m; ++i) {
        const __m512d e = _mm512_loadu_pd(errors + i * 8);
        const __mmask8 at_most_best = _mm512_cmp_pd_mask(e, best_error, _CMP_LE_OQ);
        best = _mm512_mask_blend_pd(at_most_best, best, index);
        best_error = _mm512_mask_blend_pd(at_most_best, best_error, e);
        const __mmask8 stays = _mm512_cmp_pd_mask(e, worst_error, _CMP_LE_OQ);
        const __mmask8 below_second = _mm512_cmp_pd_mask(e, second_error, _CMP_LE_OQ);
        const __mmask8 other = _mm512_cmp_pd_mask(index, worst, _CMP_NEQ_UQ);
        // The second becomes i where the worst stays, e is not at most the
        // second's error and i is not the worst; it becomes the old worst
        // where i displaces that.
        const auto to_index = static_cast<__mmask8>(stays & ~below_second & other);
        second = _mm512_mask_blend_pd(to_index, second, index);
        second_error = _mm512_mask_blend_pd(to_index, second_error, e);
        second = _mm512_mask_blend_pd(stays, worst, second);
        second_error = _mm512_mask_blend_pd(stays, worst_error, second_error);
        worst = _mm512_mask_blend_pd(stays, index, worst);
        worst_error = _mm512_mask_blend_pd(stays, e, worst_error);
        index = _mm512_mask_add_pd(index, 0xFF, index, one);
    }
    alignas(64) double b[8], w[8], s2[8];
    _mm512_store_pd(b, best);
    _mm512_store_pd(w, worst);
    _mm512_store_pd(s2, second);
    for (int l = 0; l < 8; ++l) {
        ranks[l] = {static_cast<int>(b[l]), static_cast<int>(w[l]), static_cast<int>(s2[l])};
    }
}
#else
void rank_8_lanes(const double* errors, int m, VertexRanks* ranks) {
    rank_lanes<8>(errors, m, ranks);
}
#endif

}  // namespace

bool lane_count_supported(int lanes) {
#if defined(__x86_64__) || defined(__i386__)
    if (lanes == 8) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
    if (lanes == 4) return __builtin_cpu_supports("avx2");
#else
    // Elsewhere the vector types fall back to what the target has: correct at any width.
    if (lanes == 8 || lanes == 4) return true;
#endif
    return lanes == 2;
}

int widest_lane_count() {
    for (int lanes : {8, 4}) {
        if (lane_count_supported(lanes)) return lanes;
    }
    return 2;
}

void make_lane_data(LaneData& lane_data, const DataSet& data, int lanes) {
    const auto crosses = static_cast<std::size_t>(data.crosses);
    const auto columns = static_cast<std::size_t>(data.parameters) + 1;
    lane_data.lanes = lanes;
    lane_data.crosses = data.crosses;
    lane_data.phenotypes.resize(crosses * MAX_LANES);
    lane_data.values.resize(columns * MAX_LANES);
    lane_data.products.resize(columns * MAX_CELL_KINDS * MAX_LANES);
    lane_data.whole_row_predictions.resize(crosses * MAX_LANES);
    lane_data.vertex_errors.resize(columns * MAX_LANES);
    // Whole blocks of eight coordinates, as the eight-lane preparation stores them.
    lane_data.clamped.resize((columns + 8) * MAX_LANES);
}

void set_lane_phenotypes(LaneData& data, int lane, const PhenotypeVector& phenotypes) {
    const int crosses = data.crosses;
    const int lanes = data.lanes;
    for (int i = 0; i < crosses; ++i) data.phenotypes[i * lanes + lane] = phenotypes[i];
}

void lane_fit_errors(double* const* points, const PhenotypeVector* const* phenotypes,
                     const DesignTerms& terms, LaneData& data, double* errors) {
    const int lanes = data.lanes;
    const DataSet& set = *terms.data;
    double* const values = data.values.data();
    double* const clamped = data.clamped.data();
    bool small[MAX_LANES];
    if (lanes == 8) {
#if defined(__x86_64__)
        prepare_8_lanes_avx512(set, points, values, small, clamped);
#else
        prepare_4_lanes(set, points, values, 8, small, clamped);
        prepare_4_lanes(set, points + 4, values + 4, 8, small + 4, clamped);
#endif
    } else if (lanes == 4) {
        prepare_4_lanes(set, points, values, 4, small, clamped);
    } else {
        prepare_2_lanes(set, points, values, 2, small, clamped);
    }
    // Kept out of the pass, so that no call there breaks the chain of sums.
    const int crosses = set.crosses;
    for (int i = 0; terms.any_whole_row && i < crosses; ++i) {
        if (!terms.walk_whole_row[i]) continue;
        for (int l = 0; l < lanes; ++l) {
            data.whole_row_predictions[i * lanes + l] =
                predict_phenotype(set, points[l], set.design[static_cast<std::size_t>(i)]);
        }
    }
    double sums[MAX_LANES];
    if (lanes == 8) {
        sum_8_lanes(terms, data, sums);
    } else if (lanes == 4) {
        sum_4_lanes(terms, data, sums);
    } else {
        sum_2_lanes(terms, data, sums);
    }
    // With huge parameters a skipped term could be inf * 0, a NaN: such a
    // lane is summed again over every term, as fit_error does.
    for (int l = 0; l < lanes; ++l) {
        errors[l] = small[l] ? sums[l] : sum_squared_residuals(set, points[l], *phenotypes[l]);
    }
}

void rank_lane_vertices(const LaneData& data, int m, VertexRanks* ranks) {
    if (data.lanes == 8) {
        rank_8_lanes(data.vertex_errors.data(), m, ranks);
    } else if (data.lanes == 4) {
        rank_4_lanes(data.vertex_errors.data(), m, ranks);
    } else {
        rank_2_lanes(data.vertex_errors.data(), m, ranks);
    }
}
