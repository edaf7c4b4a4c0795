// The fit error of several fits at once, one fit per vector lane. Each lane
// adds in exactly the order that fit_error adds for one fit, so every lane's
// result is the one-fit result to the bit.
#pragma once

#include "data/data_set.h"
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
// Sized for one data set by make_lane_data; zeroed, so that lanes without a
// fit evaluate zeros, never garbage.
struct LaneData {
    int lanes = 2;
    int crosses = 0;
    AlignedDoubles phenotypes;  // crosses x MAX_LANES
    AlignedDoubles values;      // (parameters + 1) x MAX_LANES
    // The products that the terms use (DesignTerms::product_count), entry
    // [product * MAX_LANES + lane].
    AlignedDoubles products;
    // Predictions of the rows walked whole, made lane by lane before the pass.
    AlignedDoubles whole_row_predictions;
    // The lanes' vertex errors, entry [vertex * lanes + lane], kept by the fits.
    AlignedDoubles vertex_errors;
    // The clamped points of the lanes, column by column, while they are prepared.
    AlignedDoubles clamped;
};

// Sizes every part of data for the data set and the lane count; std::bad_alloc
// when the memory cannot be had.
void make_lane_data(LaneData& lane_data, const DataSet& data, int lanes);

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
