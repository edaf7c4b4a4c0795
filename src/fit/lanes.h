// The fit error of several fits at once, one fit per vector lane. Each lane
// adds in exactly the order that fit_error adds for one fit, so every lane's
// result is the one-fit result to the bit.
#pragma once

#include "capacities.h"
#include "fit/model.h"
#include "fit/simplex.h"

inline constexpr int MAX_LANES = 8;

// Lane counts that the evaluation offers: 2 (any x86-64), 4 (AVX2), 8
// (AVX-512F and AVX2).
bool lane_count_supported(int lanes);

// The widest supported lane count of the processor running the program.
int widest_lane_count();

// The phenotypes and genotype values of `lanes` fits, entry [row * lanes + lane],
// so that one vector load brings a row for every lane. Aligned to the widest
// vector, so that no load straddles two cache lines.
struct LaneData {
    int lanes = 2;
    alignas(64) double phenotypes[MAX_CROSSES * MAX_LANES];
    alignas(64) double values[(MAX_PARAMETERS + 1) * MAX_LANES];
    // The products that the terms use (DesignTerms::product_count), entry
    // [product * MAX_LANES + lane].
    alignas(64) double products[(MAX_PARAMETERS + 1) * MAX_CELL_KINDS * MAX_LANES];
    // Predictions of the rows walked whole, made lane by lane before the pass.
    alignas(64) double whole_row_predictions[MAX_CROSSES * MAX_LANES];
    // The lanes' vertex errors, entry [vertex * lanes + lane], kept by the fits.
    alignas(64) double vertex_errors[(MAX_PARAMETERS + 1) * MAX_LANES];
};

// Copies phenotypes 0..N-1 of one fit into its lane.
void set_lane_phenotypes(LaneData& data, int lane, const PhenotypeVector& phenotypes);

// For lanes 0..data.lanes-1: clamps points[l] in place and sets errors[l] to
// fit_error(points[l], terms, *phenotypes[l]), bit for bit. The lane's
// phenotypes must already be in data (set_lane_phenotypes).
void lane_fit_errors(double* const* points, const PhenotypeVector* const* phenotypes,
                     const DesignTerms& terms, LaneData& data, double* errors);

// For lanes 0..data.lanes-1: ranks[l] = rank_vertices of vertex errors 0..m
// of lane l in data.vertex_errors. The same scan, run down the vertices of
// every lane at once, so the same indices in every case, NaN included.
void rank_lane_vertices(const LaneData& data, int m, VertexRanks* ranks);
