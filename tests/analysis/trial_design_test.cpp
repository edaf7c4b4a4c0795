#include "analysis/trial_design.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CrossTable read_trial(const std::string& text, const TableOptions& options) {
    const TableOutcome outcome = read_cross_table(std::string_view(text), "trial.csv", options);
    EXPECT_TRUE(outcome.table) << outcome.error;
    return outcome.table ? *outcome.table : CrossTable{};
}

// Two sites with their own replicates (north 1 and 2, south 1 to 3), one
// covariate; the cross without a yield is not in the design.
const char* const TRIAL =
    "p1a,p1b,p2a,p2b,site,rep,stand,plants,yield\n"
    "A,A,A,B,north,1,10,12,5.5\n"
    "A,B,B,B,north,2,9,8,6\n"
    "B,B,A,A,south,1,11,10,4.25\n"
    "A,A,B,B,south,2,12,9,NA\n"
    "A,B,A,B,south,3,10,11,6.5\n"
    "B,B,B,B,south,2,8,7,5\n";

TEST(TrialDesign, NestedBlocksAndACovariateColumnByColumn) {
    TableOptions options;
    options.environment = "site";
    options.block = "rep";
    options.covariates = {"stand"};
    options.weight = "plants";
    const TrialDesign design = trial_design(read_trial(TRIAL, options), 0);
    EXPECT_EQ(design.terms,
              (std::vector<std::string>{"intercept", "site=south", "rep=2 in site=north",
                                        "rep=2 in site=south", "rep=3 in site=south", "stand"}));
    Eigen::MatrixXd expected(5, 6);
    // intercept, south, rep 2 north, rep 2 south, rep 3 south, stand
    expected << 1, 0, 0, 0, 0, 10,  //
        1, 0, 1, 0, 0, 9,           //
        1, 1, 0, 0, 0, 11,          //
        1, 1, 0, 0, 1, 10,          //
        1, 1, 0, 1, 0, 8;
    EXPECT_EQ(design.z, expected);
    EXPECT_EQ(design.weights, (std::vector<double>{12, 8, 10, 11, 7}));
}

TEST(TrialDesign, BlocksWithoutAnEnvironmentAndTheInterceptAlone) {
    TableOptions blocks;
    blocks.block = "rep";
    blocks.traits = {"yield"};
    const TrialDesign by_block = trial_design(read_trial(TRIAL, blocks), 0);
    EXPECT_EQ(by_block.terms, (std::vector<std::string>{"intercept", "rep=2", "rep=3"}));
    Eigen::MatrixXd expected(5, 3);
    expected << 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0;
    EXPECT_EQ(by_block.z, expected);
    EXPECT_TRUE(by_block.weights.empty());
    TableOptions none;
    none.traits = {"yield"};
    const TrialDesign plain = trial_design(read_trial(TRIAL, none), 0);
    EXPECT_EQ(plain.terms, std::vector<std::string>{"intercept"});
    EXPECT_EQ(plain.z, Eigen::MatrixXd::Ones(5, 1));
}

}  // namespace

namespace {

// The permutations' groups: the sites; the replicates within each site
// (north's rep 1 is not south's); a column's own levels.
TEST(TrialDesign, PermutationGroupsOfSitesOfBlocksWithinSitesAndOfTheirOwn) {
    TableOptions options;
    options.environment = "site";
    options.block = "rep";
    options.within = "site";
    options.traits = {"yield"};
    const TrialDesign sites = trial_design(read_trial(TRIAL, options), 0);
    EXPECT_EQ(sites.within, "site");
    EXPECT_EQ(sites.group, (std::vector<int>{0, 0, 1, 1, 1}));
    EXPECT_TRUE(sites.groups_in_model);
    options.within = "rep";
    const TrialDesign blocks = trial_design(read_trial(TRIAL, options), 0);
    // Three rep levels: site s, rep r is group 3 s + r.
    EXPECT_EQ(blocks.group, (std::vector<int>{0, 1, 3, 5, 4}));
    EXPECT_EQ(blocks.within, "rep within site");
    EXPECT_TRUE(blocks.groups_in_model);
    TableOptions own;
    own.within = "rep";
    own.traits = {"yield"};
    const TrialDesign alone = trial_design(read_trial(TRIAL, own), 0);
    EXPECT_EQ(alone.group, (std::vector<int>{0, 1, 0, 2, 1}));
    EXPECT_EQ(alone.terms, (std::vector<std::string>{"intercept"}));
    // Groups the model does not hold: their means stay in the residuals.
    EXPECT_FALSE(alone.groups_in_model);
}

}  // namespace
