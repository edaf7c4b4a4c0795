/*
 * Checks that evaluating several fits side by side in lanes gives, bit for bit, what one fit at a
 * time gives, and that ranking vertices across lanes names the same vertices as ranking each lane
 * alone. random_data_set fills a RunStorage and indexes its design into DesignTerms.
 * expect_lanes_match_one_fit then builds LaneData for each supported lane count, gives each lane
 * its own phenotypes and points, and compares lane_fit_errors with the indexed and dense
 * fit_error. LaneRanking keeps each lane's vertex errors twice: contiguous for rank_vertices, and
 * interleaved in LaneData for rank_lane_vertices.
 */
#include "fit/lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "data/design_matrix.h"
#include "test_support.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Every lane count that this processor can run, the narrower ones forced.
std::vector<int> supported_lane_counts() {
    std::vector<int> counts;
    // Only 2, 4 and 8 are tried; a count that lane_count_supported rejects is dropped, so the list
    // always starts with 2 but may stop short of 8.
    for (int lanes : {2, 4, 8}) {
        if (lane_count_supported(lanes)) counts.push_back(lanes);
    }
    return counts;
}

TEST(LaneCounts, TheWidestIsSupportedAndTwoAlwaysIs) {
    EXPECT_TRUE(lane_count_supported(2));
    EXPECT_TRUE(lane_count_supported(widest_lane_count()));
    EXPECT_FALSE(lane_count_supported(3));
    EXPECT_FALSE(lane_count_supported(16));
}

// A value now and then that the sums must carry through exactly as one fit
// does: NaN, infinities, signed zeros, and numbers beyond the bounds.
double awkward(std::mt19937& random, double typical) {
    // Draws 0 to 5 give the special values and the other ten give the typical one, so about 6 in
    // 16 values are awkward.
    switch (random() % 16) {
        case 0: return NaN;
        case 1: return INF;
        case 2: return -INF;
        case 3: return 0.0;
        case 4: return -0.0;
        case 5: return 1e301;
        default: return typical;
    }
}

// The storage holds the rows and settings; the terms are the index that index_design builds from
// that storage's data.
struct LaneCase {
    std::unique_ptr<RunStorage> storage;
    std::unique_ptr<DesignTerms> terms;
};

// Crosses of random parents; some rows then get a cell that is not finite
// or more than four non-zero cells, which the index walks whole.
LaneCase random_data_set(std::mt19937& random, int alleles, int crosses, double lower,
                        double upper, bool odd_rows, bool odd_phenotypes) {
    LaneCase d{make_storage(), std::make_unique<DesignTerms>()};
    set_run_settings(*d.storage, alleles, crosses, lower, upper, 0, 0.0);
    // The parameter count is read back after set_run_settings, since the settings decide it.
    const int parameter_count = d.storage->data.parameters;
    std::uniform_real_distribution<double> phenotype(-5.0, 30.0);
    RunStorage& s = *d.storage;
    double mean = 0.0;
    for (int i = 0; i < crosses; ++i) {
        // The row is zeroed before add_design_row writes the cells for the four parents drawn
        // below, each in [0, alleles).
        for (int j = 0; j < parameter_count; ++j) s.design[i][j] = 0.0;
        add_design_row(s.design[i], alleles, random() % alleles, random() % alleles,
                       random() % alleles, random() % alleles);
        // About one row in eight gets two more cells at random columns: an awkward value or 0.125,
        // then 0.0625, which overwrites the first if both columns are the same.
        if (odd_rows && random() % 8 == 0) {
            s.design[i][random() % parameter_count] = awkward(random, 0.125);
            s.design[i][random() % parameter_count] = 0.0625;
        }
        s.phenotypes[i] = odd_phenotypes ? awkward(random, phenotype(random)) : phenotype(random);
        // The mean is built from further draws over crosses, so it lies in [-5, 30) and need not
        // be the stored phenotypes' mean.
        mean = phenotype(random) / crosses + mean;
    }
    // With odd phenotypes, half the data sets get a mean of -0.0, which the lanes must carry like
    // any other value.
    s.data.mean = odd_phenotypes && random() % 2 == 0 ? -0.0 : mean;
    // Indexing comes last, after every cell is written; the terms describe the design as it stands
    // at this call.
    index_design(s.data, *d.terms);
    return d;
}

// Lane evaluation against the one-fit indexed evaluation and the dense
// reference, bit for bit, for every point and its clamped copy, at every
// lane width; three rounds of random points in [1.5 lower, 1.5 upper].
void expect_lanes_match_one_fit(const LaneCase& d, double lower, double upper, bool odd_values,
                                std::mt19937& random, const std::string& what) {
    auto lane_data = std::make_unique<LaneData>();
    const DataSet& data = d.storage->data;
    const int m = data.parameters;
    const int crosses = data.crosses;
    std::uniform_real_distribution<double> coordinate(lower * 1.5, upper * 1.5);
    for (int lanes : supported_lane_counts()) {
        // The same LaneData is rebuilt for each lane count.
        make_lane_data(*lane_data, data, lanes);
        // Each lane its own phenotypes: a rotation of the data set's.
        PhenotypeVector lane_phenotypes[MAX_LANES];
        const PhenotypeVector* phenotype_of[MAX_LANES];
        for (int l = 0; l < lanes; ++l) {
            lane_phenotypes[l].assign(static_cast<std::size_t>(crosses), 0.0);
            for (int i = 0; i < crosses; ++i) {
                // A rotation: lane l's phenotype i is stored phenotype (i + l) mod crosses, so
                // with 3 crosses lane 2 reads 2, 0, 1; with one cross every lane reads the same
                // values.
                lane_phenotypes[l][i] = d.storage->phenotypes[(i + l) % crosses];
            }
            set_lane_phenotypes(*lane_data, l, lane_phenotypes[l]);
            // phenotype_of points into lane_phenotypes, which stays alive through all three rounds
            // below.
            phenotype_of[l] = &lane_phenotypes[l];
        }
        for (int round = 0; round < 3; ++round) {
            double points[MAX_LANES][QUEN_MAX_PARAMETERS];
            double sparse[MAX_LANES][QUEN_MAX_PARAMETERS];
            double dense[MAX_LANES][QUEN_MAX_PARAMETERS];
            double* point_of[MAX_LANES];
            for (int l = 0; l < lanes; ++l) {
                for (int j = 0; j < m; ++j) {
                    // An infinite bound would make the uniform distribution infinite, so then
                    // coordinates come from (0..999)/37 - 13, which lies in [-13, 14].
                    const double x = std::isfinite(lower) ? coordinate(random)
                                                          : (random() % 1000) / 37.0 - 13.0;
                    points[l][j] = odd_values ? awkward(random, x) : x;
                    // Each point goes into three arrays so that the lane evaluation and the two
                    // one-fit evaluations each act on their own copy.
                    sparse[l][j] = dense[l][j] = points[l][j];
                }
                point_of[l] = points[l];
            }
            double errors[MAX_LANES];
            lane_fit_errors(point_of, phenotype_of, *d.terms, *lane_data, errors);
            for (int l = 0; l < lanes; ++l) {
                const double one = fit_error(sparse[l], *d.terms, lane_phenotypes[l]);
                const double reference =
                    fit_error(data, dense[l], lane_phenotypes[l]);
                // Bits are compared rather than values, so that NaN matches only the same NaN and
                // -0.0 does not match 0.0.
                ASSERT_EQ(bits(errors[l]), bits(one))
                    << what << ", " << data.alleles << " alleles, " << crosses << " crosses, "
                    << lanes << " lanes, lane " << l;
                ASSERT_EQ(bits(errors[l]), bits(reference)) << what;
                for (int j = 0; j < m; ++j) {
                    // points went through lane_fit_errors and dense through the dense fit_error;
                    // equal bits mean both routes left the point in the same state, clamped or
                    // not.
                    ASSERT_EQ(bits(points[l][j]), bits(dense[l][j])) << what << " " << j;
                }
            }
        }
    }
}

TEST(LaneFitErrors, SameBitsAsOneFitAtATime) {
    const struct {
        const char* what;
        double lower, upper;
        bool odd_rows, odd_values;
    } cases[] = {
        {"ordinary data", -10, 10, false, false},
        {"points outside the bounds, odd values", -3, 2, false, true},
        {"rows walked whole", -10, 10, true, false},
        {"huge bounds: lanes summed over every term", -1e305, 1e305, true, true},
        {"infinite bounds", -INF, INF, false, true},
    };
    // Pairs of {alleles, crosses}, from a single allele and cross up to 24 alleles and 1000
    // crosses.
    const int sizes[][2] = {{1, 1}, {2, 3}, {3, 10}, {4, 36}, {8, 200}, {13, 77}, {24, 1000}};
    // One fixed seed is shared by every case, so each data set depends on the draws made before
    // it, and a run repeats exactly.
    std::mt19937 random(2026);
    for (const auto& c : cases) {
        for (const auto& size : sizes) {
            LaneCase d = random_data_set(random, size[0], size[1], c.lower, c.upper, c.odd_rows,
                                        c.odd_values);
            expect_lanes_match_one_fit(d, c.lower, c.upper, c.odd_values, random, c.what);
        }
    }
}

// Cells of twelve kinds, where the table of products holds eight: the rows
// with the further kinds are walked whole, and every bit stays the same.
TEST(LaneFitErrors, MoreKindsOfCellThanTheTableHolds) {
    std::mt19937 random(1212);
    LaneCase d = random_data_set(random, 8, 200, -10, 10, false, false);
    for (int i = 0; i < d.storage->data.crosses; ++i) {
        for (int j = 0; j < d.storage->data.parameters; ++j) {
            double& cell = d.storage->design[i][j];
            // Every non-zero cell becomes k/16 with k in 1..12, which gives twelve kinds of value.
            if (cell != 0.0) cell = static_cast<double>(1 + random() % 12) / 16.0;
        }
    }
    // The index is built again because the cells changed after random_data_set indexed them.
    index_design(d.storage->data, *d.terms);
    ASSERT_EQ(d.terms->cell_kinds, MAX_CELL_KINDS);
    ASSERT_TRUE(d.terms->any_whole_row);
    expect_lanes_match_one_fit(d, -10, 10, false, random, "twelve kinds of cell");
}

// The lane ranking must name, in every lane, the vertices that the scan
// names for that lane's errors. Errors drawn from a few values give ties
// everywhere: at vertices 0 and 1, signed zeros, infinities and NaN.
class LaneRanking {
public:
    explicit LaneRanking(int lanes) : data_(std::make_unique<LaneData>()) {
        data_->lanes = lanes;
        // Sized for the most parameters and lanes, so any m and lane count fits without resizing.
        data_->vertex_errors.resize((QUEN_MAX_PARAMETERS + 1) * MAX_LANES);
        for (VertexErrors& errors : errors_) errors.assign(QUEN_MAX_PARAMETERS + 1, 0.0);
    }

    // Places errors 0..m as lane l's vertex errors.
    void set(int l, const VertexErrors& errors, int m) {
        for (int i = 0; i <= m; ++i) {
            errors_[l][i] = errors[i];
            // Interleaved by vertex: vertex i of lane l sits at i * lanes + l, so with 4 lanes
            // vertex 2 of lane 1 is at 9.
            data_->vertex_errors[i * data_->lanes + l] = errors[i];
        }
    }

    void expect_same_ranks_as_the_scan(int m) {
        VertexRanks ranks[MAX_LANES];
        rank_lane_vertices(*data_, m, ranks);
        for (int l = 0; l < data_->lanes; ++l) {
            const VertexRanks scan = rank_vertices(errors_[l], m);
            // All three of best, worst and second must agree; any difference is reported with the
            // whole array.
            if (scan.best == ranks[l].best && scan.worst == ranks[l].worst &&
                scan.second == ranks[l].second) {
                continue;
            }
            std::string shown;
            for (int i = 0; i <= m; ++i) shown += std::to_string(errors_[l][i]) + " ";
            ADD_FAILURE() << data_->lanes << " lanes, lane " << l << ", m = " << m << ", errors "
                          << shown << "\nscan " << scan.best << ' ' << scan.worst << ' '
                          << scan.second << ", lanes " << ranks[l].best << ' ' << ranks[l].worst
                          << ' ' << ranks[l].second;
        }
    }

private:
    std::unique_ptr<LaneData> data_;
    VertexErrors errors_[MAX_LANES];
};

TEST(RankLaneVertices, EveryShortArrayOfAwkwardValuesRanksAsTheScan) {
    const double values[] = {-INF, -1.0, -0.0, 0.0, 2.5, INF, NaN};
    constexpr int count = sizeof values / sizeof values[0];
    for (int lanes : supported_lane_counts()) {
        LaneRanking ranking(lanes);
        VertexErrors errors(QUEN_MAX_PARAMETERS + 1, 0.0);
        for (int m = 1; m <= 5; ++m) {
            int combinations = 1;
            // There are 7^(m+1) arrays of length m + 1; for m = 5 that is 117649.
            for (int i = 0; i <= m; ++i) combinations *= count;
            // Consecutive arrays side by side, one per lane.
            for (int code = 0; code < combinations; code += lanes) {
                for (int l = 0; l < lanes; ++l) {
                    // The count is odd, so the last group wraps round: with m = 1 (49 arrays) and
                    // 4 lanes, the last group holds arrays 48, 0, 1 and 2.
                    int rest = (code + l) % combinations;
                    // Base-7 digit i of the array's number picks vertex i's value.
                    for (int i = 0; i <= m; ++i, rest /= count) errors[i] = values[rest % count];
                    ranking.set(l, errors, m);
                }
                ranking.expect_same_ranks_as_the_scan(m);
            }
        }
    }
}

TEST(RankLaneVertices, RandomArraysOfEverySizeRankAsTheScan) {
    std::mt19937 random(20261212);
    const double few[] = {-INF, -3.0, -0.0, 0.0, 1.0, 1.0, 7.0, INF};
    VertexErrors errors(QUEN_MAX_PARAMETERS + 1, 0.0);
    for (int lanes : supported_lane_counts()) {
        LaneRanking ranking(lanes);
        // Every m up to 70, then every 23rd (70, 93, ...) while m stays within
        // QUEN_MAX_PARAMETERS.
        for (int m = 1; m <= QUEN_MAX_PARAMETERS; m += (m < 70 ? 1 : 23)) {
            for (int trial = 0; trial < 40; ++trial) {
                for (int l = 0; l < lanes; ++l) {
                    // Mostly few distinct values (ties), sometimes all
                    // distinct, sometimes one NaN somewhere.
                    const int kind = (trial + l) % 3;
                    for (int i = 0; i <= m; ++i) {
                        errors[i] = kind == 2 ? std::ldexp(static_cast<double>(random() % 1000) -
                                                               500.0,
                                                           static_cast<int>(random() % 8))
                                              : few[random() % ((trial + l) % 7 + 2)];
                    }
                    // When (trial + l) is a multiple of 17, one vertex at random is set to NaN.
                    if ((trial + l) % 17 == 0) {
                        errors[random() % static_cast<unsigned>(m + 1)] = NaN;
                    }
                    ranking.set(l, errors, m);
                }
                ranking.expect_same_ranks_as_the_scan(m);
            }
        }
    }
}

}  // namespace
