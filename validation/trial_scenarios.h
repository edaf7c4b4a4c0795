// Simulated field trials for the validation of the tests with nuisance
// terms: 4 alleles, 4 environments of 2 blocks, 12 crosses per block (96
// crosses). Each environment grows its own allele more often (frequency
// 0.55 against 0.15), so an environment's mean, left out of the model,
// looks like an allele effect. Environment and block effects are 5
// residual standard deviations.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "inference/block_test.h"
#include "inference/effect_tests.h"
#include "validation/distributions.h"
#include "validation/scenarios.h"
#include "validation/simulated_crosses.h"

namespace simulated {

inline constexpr int TRIAL_ENVIRONMENTS = 4;
inline constexpr int TRIAL_BLOCKS = 2;
inline constexpr int TRIAL_PER_BLOCK = 12;
inline constexpr int TRIAL_CROSSES = TRIAL_ENVIRONMENTS * TRIAL_BLOCKS * TRIAL_PER_BLOCK;

struct TrialScenario {
    const char* name;
    std::vector<double> effects;  // 10, legacy order
    // The first environment's residual standard deviation (the others' is 1).
    double first_environment_sd = 1.0;
    // Plot means over 1 to 12 plants: residual SD 2 / sqrt(plants), weight plants.
    bool plot_means = false;
    // Allele 0's effect is this much larger in environments 0 and 2 and
    // smaller in 1 and 3 (allele 1's the other way): an allele-by-environment
    // interaction whose effects average to the common ones.
    double gxe = 0.0;
    // The mother's allele 0 adds this per copy, her allele 1 takes it away.
    double maternal = 0.0;
};

inline const TrialScenario TRIAL_NULL{"trial, no genetic effect", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
inline const TrialScenario TRIAL_UNEQUAL{"trial, no genetic effect, first environment SD 3",
                                         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3.0};
inline const TrialScenario TRIAL_ALLELE{"trial, allele 0 = 0.4", {0.4, -0.4, 0, 0, 0, 0, 0, 0, 0, 0}};
inline const TrialScenario TRIAL_PAIR{"trial, pair(0,1) = 1.2", {0, 0, 0, 0, 1.2, 0, 0, 0, 0, 0}};
inline const TrialScenario TRIAL_PLOT_NULL{"trial of plot means, no genetic effect",
                                           {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, true};
inline const TrialScenario TRIAL_PLOT_ALLELE{"trial of plot means, allele 0 = 0.4",
                                             {0.4, -0.4, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, true};
inline const TrialScenario TRIAL_GXE{"trial, allele 0 = 0.4 +- 1 by environment",
                                     {0.4, -0.4, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, false, 1.0};
inline const TrialScenario TRIAL_MATERNAL{"trial, maternal allele 0 = 0.4",
                                          {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, false, 0.0, 0.4};

struct TrialData {
    Eigen::MatrixXd a;
    Eigen::VectorXd y;
    NuisanceTerms terms;  // environments, blocks within them; weights for plot means
    std::vector<int> environment;
    Eigen::MatrixXd maternal;  // crosses x alleles: the mother's count of each
};

inline TrialData trial_data(const TrialScenario& scenario, Random& random) {
    TrialData d;
    const int n = ALLELES;
    d.a = Eigen::MatrixXd::Zero(TRIAL_CROSSES, parameter_count(n));
    d.y = Eigen::VectorXd::Zero(TRIAL_CROSSES);
    const int p = (TRIAL_ENVIRONMENTS - 1) + TRIAL_ENVIRONMENTS * (TRIAL_BLOCKS - 1);
    d.terms.columns = Eigen::MatrixXd::Zero(TRIAL_CROSSES, p);
    d.maternal = Eigen::MatrixXd::Zero(TRIAL_CROSSES, n);
    for (int c = 0; c < p; ++c) d.terms.group.push_back(c < TRIAL_ENVIRONMENTS - 1 ? 0 : 1);
    if (scenario.plot_means) d.terms.weights.resize(TRIAL_CROSSES);
    const double environment_effect[TRIAL_ENVIRONMENTS] = {0.0, 5.0, -5.0, 10.0};
    const Eigen::VectorXd effects = Eigen::Map<const Eigen::VectorXd>(scenario.effects.data(), 10);
    for (int i = 0; i < TRIAL_CROSSES; ++i) {
        const int env = i / (TRIAL_BLOCKS * TRIAL_PER_BLOCK);
        const int block = (i / TRIAL_PER_BLOCK) % TRIAL_BLOCKS;
        d.environment.push_back(env);
        int parent[4];
        for (int& x : parent) {
            const double u = random.uniform();
            // Allele env % n with 0.55, each other with 0.15.
            const int other = static_cast<int>((u - 0.55) / 0.15);
            x = u < 0.55 ? env % n : (env % n + 1 + std::min(other, n - 2)) % n;
        }
        for (int s = 0; s < 2; ++s) {
            for (int t = 2; t < 4; ++t) {
                const int x = std::min(parent[s], parent[t]);
                const int y = std::max(parent[s], parent[t]);
                if (x == y) {
                    d.a(i, x) += 0.5;
                } else {
                    d.a(i, x) += 0.25;
                    d.a(i, y) += 0.25;
                    d.a(i, pair_column(n, x, y)) += 0.25;
                }
            }
        }
        d.maternal(i, parent[0]) += 1.0;
        d.maternal(i, parent[1]) += 1.0;
        // This environment's allele effects: the interaction on top.
        Eigen::VectorXd here = effects;
        here(0) += env % 2 == 0 ? scenario.gxe : -scenario.gxe;
        here(1) -= env % 2 == 0 ? scenario.gxe : -scenario.gxe;
        const double mother = scenario.maternal * (d.maternal(i, 0) - d.maternal(i, 1));
        if (env > 0) d.terms.columns(i, env - 1) = 1.0;
        if (block > 0) d.terms.columns(i, TRIAL_ENVIRONMENTS - 1 + env) = 1.0;
        double sd = env == 0 ? scenario.first_environment_sd : 1.0;
        if (scenario.plot_means) {
            const int plants = 1 + random.below(12);
            d.terms.weights(i) = plants;
            sd = 2.0 / std::sqrt(static_cast<double>(plants));
        }
        d.y(i) = 10.0 + environment_effect[env] + (block > 0 ? 5.0 : 0.0) +
                 d.a.row(i).dot(here) + mother + sd * random.normal();
    }
    return d;
}

// Where the permutations go: across every cross, or within environments.
enum class Exchange { all, within_environments };

struct TrialOutcome {
    EffectTests tests;
    std::vector<double> t_p;  // the weighted least-squares t-test of each effect
};

// Data set `index` of the scenario, tested with its own K permutations;
// with_terms false: the model without the trial's terms (today's);
// maternal: with the maternal effects after the pairs (effects 10 to 13);
// box: the box of the effects, refitted when a bound is active.
struct Box {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
};
inline TrialOutcome analyse_trial(const TrialScenario& scenario, std::uint64_t seed, int index,
                                  int permutations, Exchange exchange, bool with_terms = true,
                                  bool maternal = false, Box box = {}) {
    Random random(data_set_seed(seed, index));
    const TrialData d = trial_data(scenario, random);
    EffectTestOptions options;
    options.coding = {Coding::sum_to_zero, 0};
    options.coding.maternal = maternal;
    options.lower = box.lower;
    options.upper = box.upper;
    options.bounded_refits = true;
    if (with_terms) options.nuisance = d.terms;
    PermutationSource source =
        permutations_from_list(random_permutations(TRIAL_CROSSES, permutations, random));
    if (exchange == Exchange::within_environments) source = permutations_within(std::move(source), d.environment);
    Eigen::MatrixXd a = d.a;
    if (maternal) {
        a.conservativeResize(Eigen::NoChange, d.a.cols() + ALLELES);
        a.rightCols(ALLELES) = d.maternal;
    }
    TrialOutcome out{run_effect_tests(a, ALLELES, d.y, source, options), {}};
    for (const EffectResult& e : out.tests.effects) {
        out.t_p.push_back(student_t_two_sided_p(e.t, out.tests.residual_df));
    }
    return out;
}

// The allele-by-environment test of data set `index`: its permutation
// p-value (within environments) and the F distribution's.
struct GxeOutcome {
    double p = 0.0;
    double f_p = 0.0;
};

inline GxeOutcome analyse_gxe(const TrialScenario& scenario, std::uint64_t seed, int index,
                              int permutations) {
    Random random(data_set_seed(seed, index));
    const TrialData d = trial_data(scenario, random);
    const PermutationSource source = permutations_within(
        permutations_from_list(random_permutations(TRIAL_CROSSES, permutations, random)), d.environment);
    Eigen::MatrixXd reduced(TRIAL_CROSSES, 1 + d.terms.columns.cols() + d.a.cols());
    reduced << Eigen::VectorXd::Ones(TRIAL_CROSSES), d.terms.columns, d.a;
    Eigen::MatrixXd block = Eigen::MatrixXd::Zero(TRIAL_CROSSES, TRIAL_ENVIRONMENTS * ALLELES);
    for (int i = 0; i < TRIAL_CROSSES; ++i) {
        block.block(i, d.environment[static_cast<std::size_t>(i)] * ALLELES, 1, ALLELES) =
            d.a.block(i, 0, 1, ALLELES);
    }
    const BlockTest t = block_f_test(reduced, block, d.y, d.terms.weights, source, 1);
    // P(F(df1, df2) >= f) = I_x(df2 / 2, df1 / 2), x = df2 / (df2 + df1 f).
    const double x = t.residual_df / (t.residual_df + t.df * t.f);
    return {t.p, incomplete_beta(t.residual_df / 2.0, t.df / 2.0, x)};
}

}  // namespace simulated
