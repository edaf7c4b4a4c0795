#include "fit/lanes.h"

#include <cstring>
#include <initializer_list>

#include "run_settings.h"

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

// Sums over crosses 0..N-1, as fit_error's indexed loop does, for L lanes at
// once. Inlined into a function compiled for the vector width, so that the
// vectors never cross a call.
template <int L>
[[gnu::always_inline]] inline void sum_lanes(const DesignTerms& terms, const LaneData& data,
                                             double* sums) {
    using V = typename VectorOf<L>::type;
    const int crosses = cross_count;
    // x - (+0) is x for every x, signed zeros and NaNs included: a broadcast.
    const V zero = {};
    const V mean = phenotype_mean - zero;
    V sum = zero;
    for (int i = 0; i < crosses; ++i) {
        V prediction;
        if (terms.walk_whole_row[i]) {
            std::memcpy(&prediction, data.whole_row_predictions + i * L, sizeof prediction);
        } else {
            prediction = mean;
            for (int t = 0; t < MAX_CROSS_TERMS; ++t) {
                V values;
                std::memcpy(&values, data.values + terms.column[i][t] * L, sizeof values);
                prediction += values * (terms.cell[i][t] - zero);
            }
        }
        V phenotypes;
        std::memcpy(&phenotypes, data.phenotypes + i * L, sizeof phenotypes);
        const V residual = prediction - phenotypes;
        sum += residual * residual;
    }
    std::memcpy(sums, &sum, sizeof sum);
}

#if defined(__x86_64__) || defined(__i386__)
#define QUEN_TARGET(isa) __attribute__((target(isa)))
#else
#define QUEN_TARGET(isa)
#endif

void sum_2_lanes(const DesignTerms& terms, const LaneData& data, double* sums) {
    sum_lanes<2>(terms, data, sums);
}

QUEN_TARGET("avx2")
void sum_4_lanes(const DesignTerms& terms, const LaneData& data, double* sums) {
    sum_lanes<4>(terms, data, sums);
}

QUEN_TARGET("avx512f")
void sum_8_lanes(const DesignTerms& terms, const LaneData& data, double* sums) {
    sum_lanes<8>(terms, data, sums);
}

}  // namespace

bool lane_count_supported(int lanes) {
#if defined(__x86_64__) || defined(__i386__)
    if (lanes == 8) return __builtin_cpu_supports("avx512f");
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

void set_lane_phenotypes(LaneData& data, int lane, const PhenotypeVector& phenotypes) {
    const int crosses = cross_count;
    const int lanes = data.lanes;
    for (int i = 0; i < crosses; ++i) data.phenotypes[i * lanes + lane] = phenotypes[i];
}

void lane_fit_errors(double* const* points, const PhenotypeVector* const* phenotypes,
                     const DesignTerms& terms, LaneData& data, double* errors) {
    const int m = parameter_count;
    const int lanes = data.lanes;
    bool small[MAX_LANES];
    for (int l = 0; l < lanes; ++l) {
        small[l] = clamp_parameters(points[l]);
        double values[MAX_PARAMETERS + 1];
        genotype_values(points[l], values);
        for (int c = 0; c <= m; ++c) data.values[c * lanes + l] = values[c];
    }
    // Kept out of the pass, so that no call there breaks the chain of sums.
    const int crosses = cross_count;
    for (int i = 0; terms.any_whole_row && i < crosses; ++i) {
        if (!terms.walk_whole_row[i]) continue;
        for (int l = 0; l < lanes; ++l) {
            data.whole_row_predictions[i * lanes + l] =
                predict_phenotype(points[l], (*terms.design)[i]);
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
        errors[l] = small[l] ? sums[l] : sum_squared_residuals(points[l], *terms.design,
                                                               *phenotypes[l]);
    }
}
