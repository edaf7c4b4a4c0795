// The reduced validation of the tests with a field trial's terms: fixed
// seeds, so the counts are the same on every run; "nominal" is a binomial
// interval at 99.9%.
#include <gtest/gtest.h>

#include <cmath>

#include "validation/trial_scenarios.h"

namespace {

using namespace simulated;

constexpr int K = 199;
constexpr double ALPHA = 0.05;
constexpr int SETS = 300;

void expect_nominal(long rejected, long decisions) {
    const auto [low, high] = binomial_acceptance(decisions, ALPHA, 0.999);
    EXPECT_GE(rejected, low);
    EXPECT_LE(rejected, high);
}

// Environments and blocks 5 residual SDs apart, alleles whose frequencies
// drift with the environment, no genetic effect: with the trial's terms in
// the model, allele 0's test, the max-T and the global test reject at the
// nominal rate; without them, the environments pass for allele effects.
TEST(TrialValidation, StrongEnvironmentsAndBlocksLeaveTheTestsNominal) {
    long allele = 0, family = 0, global = 0, without = 0;
    for (int s = 0; s < SETS; ++s) {
        const TrialOutcome o = analyse_trial(TRIAL_NULL, 21, s, K, Exchange::within_environments);
        allele += o.tests.effects[0].p_two_sided <= ALPHA;
        bool any = false;
        for (const EffectResult& e : o.tests.effects) any = any || (e.tested && e.p_max_t <= ALPHA);
        family += any;
        global += o.tests.p_global <= ALPHA;
        const TrialOutcome plain = analyse_trial(TRIAL_NULL, 21, s, K, Exchange::all, false);
        without += plain.tests.effects[0].p_two_sided <= ALPHA;
    }
    expect_nominal(allele, SETS);
    expect_nominal(family, SETS);
    expect_nominal(global, SETS);
    // Without them, 62 of the 300 data sets (21%) reject: the environments
    // pass for allele effects.
    EXPECT_GT(without, 3 * SETS * ALPHA) << "the model without the trial's terms";
}

// One environment three times as noisy as the others: permutations within
// the environments keep allele 0's test nominal.
TEST(TrialValidation, UnequalEnvironmentVariancesAreNominalWithinEnvironments) {
    long within = 0, global = 0;
    for (int s = 0; s < SETS; ++s) {
        const TrialOutcome o = analyse_trial(TRIAL_UNEQUAL, 22, s, K, Exchange::within_environments);
        within += o.tests.effects[0].p_two_sided <= ALPHA;
        global += o.tests.p_global <= ALPHA;
    }
    expect_nominal(within, SETS);
    expect_nominal(global, SETS);
}

// Power for an allele and a pair effect beside environments and blocks:
// the permutation test's rejections are the weighted t-test's, up to the
// permutations' own noise (a few data sets in a hundred).
TEST(TrialValidation, PowerIsTheWeightedTTests) {
    constexpr int sets = 150;
    const struct {
        const TrialScenario& scenario;
        int effect;
    } cases[] = {{TRIAL_ALLELE, 0}, {TRIAL_PAIR, 4}, {TRIAL_PLOT_ALLELE, 0}};
    for (const auto& c : cases) {
        long permutation = 0, t_test = 0;
        for (int s = 0; s < sets; ++s) {
            const TrialOutcome o = analyse_trial(c.scenario, 23, s, K, Exchange::within_environments);
            permutation += o.tests.effects[static_cast<std::size_t>(c.effect)].p_two_sided <= ALPHA;
            t_test += o.t_p[static_cast<std::size_t>(c.effect)] <= ALPHA;
        }
        SCOPED_TRACE(c.scenario.name);
        EXPECT_GT(t_test, sets / 4);  // a real effect, found often
        EXPECT_LE(std::abs(permutation - t_test), sets / 12);
    }
}

// Plot means over 1 to 12 plants, weighted by the plants: nominal.
TEST(TrialValidation, WeightedPlotMeansAreNominalUnderNoGeneticEffect) {
    long allele = 0, global = 0;
    for (int s = 0; s < SETS; ++s) {
        const TrialOutcome o = analyse_trial(TRIAL_PLOT_NULL, 24, s, K, Exchange::within_environments);
        allele += o.tests.effects[0].p_two_sided <= ALPHA;
        global += o.tests.p_global <= ALPHA;
    }
    expect_nominal(allele, SETS);
    expect_nominal(global, SETS);
}

// The allele-by-environment test: nominal where allele effects are the
// same in every environment (a real main effect beside strong
// environments); with allele 0's effect 1 up and down by environment, it
// finds the interaction as often as the F distribution's p-value does.
TEST(TrialValidation, AlleleByEnvironmentTestIsNominalAndFindsAnInteraction) {
    long rejected = 0;
    for (int s = 0; s < SETS; ++s) rejected += analyse_gxe(TRIAL_ALLELE, 25, s, K).p <= ALPHA;
    expect_nominal(rejected, SETS);
    constexpr int sets = 150;
    long permutation = 0, f_test = 0;
    for (int s = 0; s < sets; ++s) {
        const GxeOutcome o = analyse_gxe(TRIAL_GXE, 26, s, K);
        permutation += o.p <= ALPHA;
        f_test += o.f_p <= ALPHA;
    }
    EXPECT_GT(f_test, sets / 4);
    EXPECT_LE(std::abs(permutation - f_test), sets / 12);
}

// Maternal effects in the model: the mother's allele 0's test is nominal
// when there is none, and as powerful as the weighted t-test when there is.
TEST(TrialValidation, MaternalEffectsAreNominalAndAsPowerfulAsTheTTest) {
    constexpr int maternal_0 = 10;  // after the 4 alleles and 6 pairs
    long rejected = 0;
    for (int s = 0; s < SETS; ++s) {
        const TrialOutcome o = analyse_trial(TRIAL_NULL, 27, s, K, Exchange::within_environments, true, true);
        rejected += o.tests.effects[maternal_0].p_two_sided <= ALPHA;
    }
    expect_nominal(rejected, SETS);
    constexpr int sets = 150;
    long permutation = 0, t_test = 0;
    for (int s = 0; s < sets; ++s) {
        const TrialOutcome o = analyse_trial(TRIAL_MATERNAL, 28, s, K, Exchange::within_environments, true, true);
        permutation += o.tests.effects[maternal_0].p_two_sided <= ALPHA;
        t_test += o.t_p[maternal_0] <= ALPHA;
    }
    EXPECT_GT(t_test, sets / 4);
    EXPECT_LE(std::abs(permutation - t_test), sets / 12);
}

// A box with the trial's terms free, active in nearly every data set:
// under no genetic effect the refitted tests of allele 0 and the refitted
// global test reject at the nominal rate; with allele 0 = 0.4 inside the
// box it is found at least about as often as without one.
TEST(TrialValidation, ABoxLeavesTheRefittedTestsNominal) {
    // Fewer and shorter than the others: every permutation refits the
    // bounded model once per effect, 11 solves.
    constexpr int sets = 120, k = 49;
    const Box box{-0.6, 0.6};
    long allele = 0, global = 0, active = 0;
    for (int s = 0; s < sets; ++s) {
        const TrialOutcome o = analyse_trial(TRIAL_NULL, 40, s, k, Exchange::within_environments,
                                             true, false, box);
        active += o.tests.bounds == BoundCheck::refitted;
        allele += o.tests.effects[0].p_two_sided <= ALPHA;
        global += o.tests.p_global <= ALPHA;
    }
    EXPECT_GT(active, sets * 3 / 4);
    expect_nominal(allele, sets);
    expect_nominal(global, sets);
    long boxed = 0, free = 0;
    for (int s = 0; s < 100; ++s) {
        boxed += analyse_trial(TRIAL_ALLELE, 41, s, k, Exchange::within_environments, true, false, box)
                     .tests.effects[0]
                     .p_two_sided <= ALPHA;
        free += analyse_trial(TRIAL_ALLELE, 41, s, k, Exchange::within_environments)
                    .tests.effects[0]
                    .p_two_sided <= ALPHA;
    }
    EXPECT_GT(free, 12);
    EXPECT_GE(boxed, free - 8) << free;
}

}  // namespace
