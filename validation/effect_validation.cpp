// Rejection rates of the per-effect permutation tests on simulated null,
// partial-null and alternative data, beside ordinary least-squares t-tests
// on the same fits, with Clopper-Pearson intervals; and the time of the tests
// at full capacity beside the exact fit's permutation solves.
//
// Run: effect_validation [rates] [time] [bounded] [bounded-time] [trial] [--sets N] [--permutations K]
//                         [--rng own|philox]
//   rates: the table (default 1000 data sets per scenario, 2000 under the
//          global null, K = 999); time: 24 alleles x 1000 crosses, K = 1000;
//   trial: the table of the tests with a field trial's terms;
//   bounded: the table of the bounded fits' tests (refits); bounded-time:
//          their time at 24 alleles x 1000 crosses with K permutations.
//   --rng philox: rates and bounded test data set i of a scenario with
//          permutations k = 1..K of Philox seed (scenario seed x 1000003 + i),
//          the number that seeds the data set (data_set_seed); own (default):
//          the data set's generator after its phenotypes.
#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "exact/bounded_least_squares.h"
#include "validation/scenarios.h"
#include "validation/trial_scenarios.h"

namespace {

using namespace simulated;

struct Tally {
    long hits = 0;
    long decisions = 0;
    void add(bool hit) {
        hits += hit;
        ++decisions;
    }
};

std::string rate(const Tally& t) {
    if (t.decisions == 0) return "-";
    const auto [low, high] = clopper_pearson(t.hits, t.decisions, 0.95);
    char text[64];
    std::snprintf(text, sizeof text, "%.3f [%.3f, %.3f]", static_cast<double>(t.hits) / t.decisions, low, high);
    return text;
}

// The interval of rates that a nominal-level test gives with 95% probability
// over this many independent decisions.
std::string nominal(double alpha, long decisions) {
    const auto [low, high] = binomial_acceptance(decisions, alpha, 0.95);
    char text[64];
    std::snprintf(text, sizeof text, "[%.3f, %.3f]", static_cast<double>(low) / decisions,
                  static_cast<double>(high) / decisions);
    return text;
}

void row(const char* scenario, const std::string& what, double alpha, const Tally& permutation,
         const Tally& ols, bool null) {
    std::printf("| %s | %s | %.2f | %ld | %s | %s | %s |\n", scenario, what.c_str(), alpha,
                permutation.decisions, rate(permutation).c_str(), rate(ols).c_str(),
                null ? nominal(alpha, permutation.decisions).c_str() : "-");
    std::fflush(stdout);
}

const char* coding_name(const EffectCoding& c) {
    switch (c.kind) {
        case Coding::legacy: return "legacy";
        case Coding::sum_to_zero: return "sum-to-zero";
        case Coding::reference: return c.reference == 0 ? "reference=0" : "reference=1";
    }
    return "";
}

// The permutations' stream of rates and bounded (--rng), one per run.
Stream permutation_stream = Stream::own;

// Named in the table's heading when not the data sets' own, so that the
// default output stays what it was.
std::string stream_note() {
    return permutation_stream == Stream::philox
               ? std::string("; permutations: ") + std::string(PHILOX_STREAM) + ", k = 1..K"
               : std::string();
}

// Runs `sets` data sets of a scenario and hands each outcome to `look`.
void each_set(const Scenario& s, std::uint64_t seed, int sets, const EffectCoding& coding, int K,
              const std::function<void(const Outcome&)>& look,
              double lower = -std::numeric_limits<double>::infinity(),
              double upper = std::numeric_limits<double>::infinity()) {
    for (int i = 0; i < sets; ++i) look(analyse(s, seed, i, coding, K, lower, upper, permutation_stream));
}

void rates(int sets, int K) {
    const EffectCoding sum{Coding::sum_to_zero, 0};
    std::printf("4 alleles, 100 crosses, noise SD 1, K = %d%s; rates with 95%% Clopper-Pearson intervals\n\n",
                K, stream_note().c_str());
    std::printf("| scenario | quantity | alpha | decisions | permutation | OLS t-test | nominal 95%% |\n");
    std::printf("|---|---|---|---|---|---|---|\n");

    {
        const double alphas[] = {0.05, 0.01};
        Tally each_p[2], each_ols[2], fw_p[2], fw_bonferroni[2], fw_unadjusted[2];
        each_set(NULL_SCENARIO, 10, 2 * sets, sum, K, [&](const Outcome& o) {
            for (int a = 0; a < 2; ++a) {
                const double alpha = alphas[a];
                bool any_max = false, any_bonferroni = false, any_ols = false;
                for (std::size_t j = 0; j < o.tests.effects.size(); ++j) {
                    const EffectResult& e = o.tests.effects[j];
                    each_p[a].add(e.p_two_sided <= alpha);
                    each_ols[a].add(o.ols_p[j] <= alpha);
                    any_max = any_max || e.p_max_t <= alpha;
                    any_bonferroni = any_bonferroni || o.ols_p[j] <= alpha / 10;
                    any_ols = any_ols || o.ols_p[j] <= alpha;
                }
                fw_p[a].add(any_max);
                fw_bonferroni[a].add(any_bonferroni);
                fw_unadjusted[a].add(any_ols);
            }
        });
        for (int a = 0; a < 2; ++a) {
            row("global null", "type I, p_two_sided (each effect)", alphas[a], each_p[a], each_ols[a], true);
            row("global null", "family-wise, p_max_t (OLS: Bonferroni)", alphas[a], fw_p[a], fw_bonferroni[a], true);
            row("global null", "family-wise, unadjusted OLS (for scale)", alphas[a], fw_unadjusted[a],
                fw_unadjusted[a], false);
        }
    }

    const int pair01 = pair_column(ALLELES, 0, 1);
    {
        Tally power_p, power_ols, power_max, null_p, null_ols, fw_null;
        each_set(PAIR_SCENARIO, 20, sets, sum, K, [&](const Outcome& o) {
            const auto& e = o.tests.effects;
            power_p.add(e[static_cast<std::size_t>(pair01)].p_two_sided <= 0.05);
            power_ols.add(o.ols_p[static_cast<std::size_t>(pair01)] <= 0.05);
            power_max.add(e[static_cast<std::size_t>(pair01)].p_max_t <= 0.05);
            bool any = false;
            for (std::size_t j = static_cast<std::size_t>(pair01) + 1; j < e.size(); ++j) {
                null_p.add(e[j].p_two_sided <= 0.05);
                null_ols.add(o.ols_p[j] <= 0.05);
                any = any || e[j].p_max_t <= 0.05;
            }
            fw_null.add(any);
        });
        const char* name = PAIR_SCENARIO.name;
        row(name, "power, pair(0,1), p_two_sided", 0.05, power_p, power_ols, false);
        row(name, "power, pair(0,1), p_max_t", 0.05, power_max, Tally{}, false);
        row(name, "type I, null pairs, p_two_sided", 0.05, null_p, null_ols, true);
        row(name, "family-wise over null pairs, p_max_t", 0.05, fw_null, Tally{}, true);
    }
    {
        Tally power_p, power_ols, null_p, null_ols;
        each_set(ALLELE_SCENARIO, 30, sets, sum, K, [&](const Outcome& o) {
            const auto& e = o.tests.effects;
            power_p.add(e[0].p_two_sided <= 0.05);
            power_ols.add(o.ols_p[0] <= 0.05);
            for (std::size_t j = ALLELES; j < e.size(); ++j) {
                null_p.add(e[j].p_two_sided <= 0.05);
                null_ols.add(o.ols_p[j] <= 0.05);
            }
        });
        row(ALLELE_SCENARIO.name, "power, allele 0, p_two_sided", 0.05, power_p, power_ols, false);
        row(ALLELE_SCENARIO.name, "type I, null pairs, p_two_sided", 0.05, null_p, null_ols, true);
    }
    // Alleles without effect: which effects are null depends on the coding.
    struct NoEffect {
        const Scenario* scenario;
        std::uint64_t seed;
        EffectCoding coding;
        std::vector<int> null_alleles;
    };
    // Built one by one: GCC 12 takes the arrays' brace-initialised codings for
    // uninitialised ones (-Wmaybe-uninitialized).
    const auto coded = [](Coding kind, int reference) {
        EffectCoding coding;
        coding.kind = kind;
        coding.reference = reference;
        return coding;
    };
    const NoEffect cases[] = {
        {&NO_EFFECT_SCENARIO, 40, coded(Coding::sum_to_zero, 0), {1, 2}},
        {&NO_EFFECT_SCENARIO, 40, coded(Coding::reference, 1), {2}},
        {&NO_EFFECT_SCENARIO, 40, coded(Coding::legacy, 0), {1, 2}},
        {&DOMINANCE_SCENARIO, 50, coded(Coding::sum_to_zero, 0), {0, 1, 2, 3}},
        {&DOMINANCE_SCENARIO, 50, coded(Coding::reference, 0), {1, 2, 3}},
        {&DOMINANCE_SCENARIO, 50, coded(Coding::legacy, 0), {0, 1, 2, 3}},
    };
    for (const NoEffect& c : cases) {
        Tally flagged_p, flagged_ols;
        each_set(*c.scenario, c.seed, sets, c.coding, K, [&](const Outcome& o) {
            for (const int k : c.null_alleles) {
                flagged_p.add(o.tests.effects[static_cast<std::size_t>(k)].p_two_sided <= 0.05);
                flagged_ols.add(o.ols_p[static_cast<std::size_t>(k)] <= 0.05);
            }
        });
        std::string what = std::string("no-effect alleles flagged, ") + coding_name(c.coding);
        // Legacy's allele effects are measured against the sample mean: not null there.
        row(c.scenario->name, what, 0.05, flagged_p, flagged_ols, c.coding.kind != Coding::legacy);
    }
}

// The tests of a bounded fit (refitted per permutation) under null and
// alternative scenarios, each with a box that is active in most data sets.
void bounded_rates(int sets, int K) {
    std::printf("4 alleles, 100 crosses, noise SD 1, K = %d%s, bounded refits; OLS: Student's t of "
                "the unbounded fit\n\n", K, stream_note().c_str());
    std::printf("| scenario | quantity | alpha | decisions | permutation | OLS t-test | nominal 95%% |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    struct Case {
        const Scenario* scenario;
        std::uint64_t seed;
        EffectCoding coding;
        double lower, upper;
    };
    const Case nulls[] = {
        {&NULL_SCENARIO, 60, {Coding::legacy, 0}, -0.8, 0.8},
        {&NULL_SCENARIO, 65, {Coding::legacy, 0}, -0.25, 0.25},
        {&NULL_SCENARIO, 70, {Coding::reference, 0}, -1.0, 1.0},
        {&NULL_SCENARIO, 75, {Coding::sum_to_zero, 0}, -0.8, 0.8},
    };
    for (const Case& c : nulls) {
        Tally each_p, each_ols, fw_p, fw_bonferroni, active, free_p, free_ols, bound_p, bound_ols;
        each_set(*c.scenario, c.seed, sets, c.coding, K, [&](const Outcome& o) {
            active.add(o.tests.bounds == BoundCheck::refitted);
            bool any_max = false, any_bonferroni = false;
            int tested = 0;
            for (const EffectResult& e : o.tests.effects) tested += e.tested;
            for (std::size_t j = 0; j < o.tests.effects.size(); ++j) {
                const EffectResult& e = o.tests.effects[j];
                if (!e.tested) continue;
                each_p.add(e.p_two_sided <= 0.05);
                each_ols.add(o.ols_p[j] <= 0.05);
                const bool on_bound = e.estimate == c.lower || e.estimate == c.upper;
                (on_bound ? bound_p : free_p).add(e.p_two_sided <= 0.05);
                (on_bound ? bound_ols : free_ols).add(o.ols_p[j] <= 0.05);
                any_max = any_max || e.p_max_t <= 0.05;
                any_bonferroni = any_bonferroni || o.ols_p[j] <= 0.05 / tested;
            }
            fw_p.add(any_max);
            fw_bonferroni.add(any_bonferroni);
        }, c.lower, c.upper);
        char name[160];
        std::snprintf(name, sizeof name, "global null, %s, box [%g, %g] (active in %.0f%% of sets)",
                      coding_name(c.coding), c.lower, c.upper,
                      100.0 * static_cast<double>(active.hits) / active.decisions);
        row(name, "type I, p_two_sided (each effect)", 0.05, each_p, each_ols, true);
        row(name, "family-wise, p_max_t (OLS: Bonferroni)", 0.05, fw_p, fw_bonferroni, true);
        row(name, "type I, p_two_sided, estimates inside the box", 0.05, free_p, free_ols, true);
        row(name, "type I, p_two_sided, estimates on a bound", 0.05, bound_p, bound_ols, true);
    }
    for (const Case& c : {Case{&PAIR_SCENARIO, 80, {Coding::legacy, 0}, -1.8, 2.5},
                          Case{&PAIR_SCENARIO, 85, {Coding::sum_to_zero, 0}, -1.8, 2.5}}) {
        const int pair01 = pair_column(ALLELES, 0, 1);
        Tally power_p, power_ols, null_p, null_ols, active;
        each_set(*c.scenario, c.seed, sets, c.coding, K, [&](const Outcome& o) {
            active.add(o.tests.bounds == BoundCheck::refitted);
            const auto& e = o.tests.effects;
            power_p.add(e[static_cast<std::size_t>(pair01)].p_two_sided <= 0.05);
            power_ols.add(o.ols_p[static_cast<std::size_t>(pair01)] <= 0.05);
            for (std::size_t j = static_cast<std::size_t>(pair01) + 1; j < e.size(); ++j) {
                null_p.add(e[j].p_two_sided <= 0.05);
                null_ols.add(o.ols_p[j] <= 0.05);
            }
        }, c.lower, c.upper);
        char name[160];
        std::snprintf(name, sizeof name, "%s, %s, box [%g, %g] (active in %.0f%% of sets)",
                      c.scenario->name, coding_name(c.coding), c.lower, c.upper,
                      100.0 * static_cast<double>(active.hits) / active.decisions);
        row(name, "power, pair(0,1), p_two_sided", 0.05, power_p, power_ols, false);
        row(name, "type I, null pairs, p_two_sided", 0.05, null_p, null_ols, true);
    }
}

// Wall-clock and processor seconds of one call: on a shared machine the
// processor time is the steadier figure.
struct Seconds {
    double wall, cpu;
};

Seconds time_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC};
}

Seconds median_of_three(const std::function<void()>& work) {
    std::vector<double> wall, cpu;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const Seconds s = time_of(work);
        wall.push_back(s.wall);
        cpu.push_back(s.cpu);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall[1], cpu[1]};
}

void time_full_capacity() {
    constexpr int alleles = 24, crosses = 1000, K = 1000;
    Random random(2026);
    const Eigen::MatrixXd a = random_design(alleles, crosses, random);
    Eigen::VectorXd effects = Eigen::VectorXd::Zero(a.cols());
    for (int k = 0; k < alleles; ++k) effects(k) = 0.25 * (k % 5) - 0.5;
    const Eigen::VectorXd y = phenotypes(a, effects, 20.0, 1.0, random);
    const auto list = random_permutations(crosses, K, random);
    std::printf("24 alleles x 1000 crosses (300 effects), K = %d; median of 3 runs, seconds "
                "(wall, processor)\n", K);
    for (const EffectCoding& coding : {EffectCoding{Coding::sum_to_zero, 0}, EffectCoding{Coding::legacy, 0}}) {
        for (const int threads : {1, 2}) {
            int rank = 0;
            const Seconds s = median_of_three([&]() {
                EffectTestOptions options;
                options.coding = coding;
                options.threads = threads;
                rank = run_effect_tests(a, alleles, y, permutations_from_list(list), options).rank;
            });
            std::printf("effect tests, %-11s rank %d, %d thread%s: %.2f wall, %.2f processor\n",
                        coding_name(coding), rank, threads, threads == 1 ? " " : "s", s.wall, s.cpu);
        }
    }
    // Today's exact path on the same data, for scale: one factorization and
    // K warm-started unbounded solves with their certificates (one thread).
    const Seconds s = median_of_three([&]() {
        const auto problem = make_exact_problem(a, -1e300, 1e300, y.mean());
        ExactWorkspace workspace;
        const ExactSolution observed = solve_exact(*problem, y.data(), workspace);
        Eigen::VectorXd permuted(crosses);
        for (const auto& p : list) {
            for (int i = 0; i < crosses; ++i) permuted(i) = y(p[static_cast<std::size_t>(i)]);
            if (!solve_exact(*problem, permuted.data(), workspace, &observed).certified) std::printf("?");
        }
    });
    std::printf("exact fit: factor + %d certified solves, 1 thread : %.2f wall, %.2f processor\n", K,
                s.wall, s.cpu);
}

// The tests of a bounded fit at 24 alleles x 1000 crosses: one refit per
// effect and permutation. Timed with K permutations and with none (the
// observed fit and the reduced fits alone), one thread: the refits' cost is
// the difference, linear in K. Two boxes: an upper bound just below the
// largest estimate (one bound active) and a tight box.
void time_bounded(int K) {
    constexpr int alleles = 24, crosses = 1000;
    Random random(2026);
    const Eigen::MatrixXd a = random_design(alleles, crosses, random);
    Eigen::VectorXd effects = Eigen::VectorXd::Zero(a.cols());
    for (int k = 0; k < alleles; ++k) effects(k) = 0.25 * (k % 5) - 0.5;
    const Eigen::VectorXd y = phenotypes(a, effects, 20.0, 1.0, random);
    const auto list = random_permutations(crosses, K, random);
    // Legacy with one bound active and with a tight box; sum-to-zero with
    // one bound active.
    for (const Coding kind : {Coding::legacy, Coding::sum_to_zero}) {
    EffectTestOptions free;
    free.coding = {kind, 0};
    const EffectTests unbounded = run_effect_tests(a, alleles, y, permutations_from_list({}), free);
    std::vector<double> sorted;
    for (const EffectResult& e : unbounded.effects) sorted.push_back(e.estimate);
    std::sort(sorted.begin(), sorted.end());
    const double top = sorted[sorted.size() - 1], second = sorted[sorted.size() - 2];
    const double one_upper = second + 0.5 * (top - second);
    std::vector<std::array<double, 2>> boxes{{sorted.front() - 1.0, one_upper}};
    if (kind == Coding::legacy) boxes.push_back({-0.6, 0.45});
    for (const auto& box : boxes) {
        EffectTests result;
        const auto run = [&](int permutations) {
            return time_of([&]() {
                EffectTestOptions options;
                options.coding = {kind, 0};
                options.lower = box[0];
                options.upper = box[1];
                options.bounded_refits = true;
                const std::vector<std::vector<int>> some(list.begin(), list.begin() + permutations);
                result = run_effect_tests(a, alleles, y, permutations_from_list(some), options);
            });
        };
        const Seconds setup = run(0);
        const Seconds all = run(K);
        int on_bound = 0, tested = 0;
        for (const EffectResult& e : result.effects) {
            on_bound += e.estimate == box[0] || e.estimate == box[1];
            tested += e.tested;
        }
        const double per_refit = (all.cpu - setup.cpu) / (static_cast<double>(tested) * K);
        std::printf("bounded refits, %s, box [%.4g, %.4g], %d on a bound, %d tested, 1 thread: "
                    "observed and reduced fits %.2f processor s; K = %d: %.2f processor s, %.3g "
                    "per refit, so %.0f for K = 1000 (uncertified %ld, work estimate for K = 1000: %.3g)\n",
                    coding_name({kind, 0}), box[0], box[1], on_bound, tested, setup.cpu, K, all.cpu,
                    per_refit, setup.cpu + per_refit * tested * 1000.0, result.uncertified_refits,
                    result.refit_work * 1000.0 / K);
    }
    }
}

// The tests with a field trial's terms (validation/trial_scenarios.h):
// type I error under strong environments and blocks, with and without the
// terms in the model, with unequal environment variances, and with plot
// means; power beside the weighted least-squares t-test.
void trial_rates(int sets, int K) {
    std::printf("Field trials: 4 alleles, 4 environments x 2 blocks x 12 crosses, environment "
                "and block effects 5 residual SDs, allele frequencies drifting with the "
                "environment; K = %d; rates with 95%% Clopper-Pearson intervals\n\n", K);
    std::printf("| scenario | quantity | alpha | decisions | permutation | weighted t-test | nominal 95%% |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const double alpha = 0.05;
    const Tally none;
    const auto null_rows = [&](const TrialScenario& scenario, std::uint64_t seed, Exchange exchange,
                               bool with_terms, const std::string& how) {
        Tally allele, allele_t, family, global;
        for (int i = 0; i < sets; ++i) {
            const TrialOutcome o = analyse_trial(scenario, seed, i, K, exchange, with_terms);
            allele.add(o.tests.effects[0].p_two_sided <= alpha);
            allele_t.add(o.t_p[0] <= alpha);
            bool any = false;
            for (const EffectResult& e : o.tests.effects) any = any || (e.tested && e.p_max_t <= alpha);
            family.add(any);
            if (with_terms) global.add(o.tests.p_global <= alpha);
        }
        row(scenario.name, "type I, allele 0, p_two_sided, " + how, alpha, allele, allele_t, true);
        row(scenario.name, "family-wise, p_max_t, " + how, alpha, family, none, true);
        if (with_terms) row(scenario.name, "type I, global F test, " + how, alpha, global, none, true);
    };
    null_rows(TRIAL_NULL, 30, Exchange::within_environments, true, "trial's terms, within environments");
    null_rows(TRIAL_NULL, 30, Exchange::all, true, "trial's terms, across all crosses");
    null_rows(TRIAL_NULL, 30, Exchange::all, false, "without the trial's terms");
    null_rows(TRIAL_UNEQUAL, 31, Exchange::within_environments, true, "within environments");
    null_rows(TRIAL_UNEQUAL, 31, Exchange::all, true, "across all crosses");
    null_rows(TRIAL_PLOT_NULL, 32, Exchange::within_environments, true, "weighted by plants");
    const auto power_row = [&](const TrialScenario& scenario, std::uint64_t seed, int effect,
                               const std::string& what) {
        Tally p, t;
        for (int i = 0; i < sets; ++i) {
            const TrialOutcome o = analyse_trial(scenario, seed, i, K, Exchange::within_environments);
            p.add(o.tests.effects[static_cast<std::size_t>(effect)].p_two_sided <= alpha);
            t.add(o.t_p[static_cast<std::size_t>(effect)] <= alpha);
        }
        row(scenario.name, "power, " + what + ", p_two_sided", alpha, p, t, false);
    };
    power_row(TRIAL_ALLELE, 33, 0, "allele 0");
    power_row(TRIAL_PAIR, 34, pair_column(ALLELES, 0, 1), "pair(0,1)");
    power_row(TRIAL_PLOT_ALLELE, 35, 0, "allele 0, weighted by plants");
    // The allele-by-environment test, beside the F distribution's p-value.
    const auto gxe_row = [&](const TrialScenario& scenario, std::uint64_t seed, bool null) {
        Tally p, f;
        for (int i = 0; i < sets; ++i) {
            const GxeOutcome o = analyse_gxe(scenario, seed, i, K);
            p.add(o.p <= alpha);
            f.add(o.f_p <= alpha);
        }
        row(scenario.name, std::string(null ? "type I" : "power") + ", allele by environment F test",
            alpha, p, f, null);
    };
    gxe_row(TRIAL_ALLELE, 36, true);
    gxe_row(TRIAL_GXE, 37, false);
    // Maternal effects in the model: the mother's allele 0.
    const int maternal_0 = parameter_count(ALLELES);
    for (const bool null : {true, false}) {
        Tally p, t;
        const TrialScenario& scenario = null ? TRIAL_NULL : TRIAL_MATERNAL;
        for (int i = 0; i < sets; ++i) {
            const TrialOutcome o = analyse_trial(scenario, null ? 38 : 39, i, K,
                                                 Exchange::within_environments, true, true);
            p.add(o.tests.effects[static_cast<std::size_t>(maternal_0)].p_two_sided <= alpha);
            t.add(o.t_p[static_cast<std::size_t>(maternal_0)] <= alpha);
        }
        row(scenario.name,
            std::string(null ? "type I" : "power") + ", maternal allele 0, p_two_sided, with maternal effects",
            alpha, p, t, null);
    }
}

// A box with the trial's terms free (the trial above): under no genetic
// effect, with a tight box active in every data set and a wider one, the
// refitted tests of allele 0 and the refitted global test; with allele 0 =
// 0.4 and the wider box, allele 0's power, on the data sets of the power
// row above (seed 33), whose unboxed rate is that row's.
void trial_box_rates(int sets, int K) {
    std::printf("Field trials with a box: the trial above, K = %d; the tests refit the bounded "
                "model when a bound is active; rates with 95%% Clopper-Pearson intervals\n\n", K);
    std::printf("| scenario | quantity | alpha | decisions | permutation | weighted t-test | nominal 95%% |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    const double alpha = 0.05;
    const Tally none;
    // The box's rows of one scenario: how often a bound is active, and
    // allele 0's rejections (and, under the null, the global test's).
    const auto box_rows = [&](const TrialScenario& scenario, std::uint64_t seed, Box box, bool null) {
        Tally allele, global, active;
        for (int i = 0; i < sets; ++i) {
            const TrialOutcome o = analyse_trial(scenario, seed, i, K, Exchange::within_environments,
                                                 true, false, box);
            active.add(o.tests.bounds == BoundCheck::refitted);
            allele.add(o.tests.effects[0].p_two_sided <= alpha);
            global.add(o.tests.p_global <= alpha);
        }
        char name[48];
        std::snprintf(name, sizeof name, "box [%g, %g]", box.lower, box.upper);
        row(scenario.name, std::string("a bound active, ") + name, alpha, active, none, false);
        row(scenario.name, std::string(null ? "type I" : "power") + ", allele 0, p_two_sided, " + name,
            alpha, allele, none, null);
        if (null) row(scenario.name, std::string("type I, global F test, ") + name, alpha, global, none, true);
    };
    box_rows(TRIAL_NULL, 40, {-0.15, 0.15}, true);
    box_rows(TRIAL_NULL, 40, {-0.6, 0.6}, true);
    box_rows(TRIAL_ALLELE, 33, {-0.6, 0.6}, false);
}

}  // namespace

int main(int argc, char** argv) {
    int sets = 1000;
    int K = 999;
    bool want_rates = false, want_time = false, want_bounded = false, want_bounded_time = false;
    bool want_trial = false, want_trial_box = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "rates") == 0) {
            want_rates = true;
        } else if (std::strcmp(argv[i], "time") == 0) {
            want_time = true;
        } else if (std::strcmp(argv[i], "bounded") == 0) {
            want_bounded = true;
        } else if (std::strcmp(argv[i], "trial") == 0) {
            want_trial = true;
        } else if (std::strcmp(argv[i], "trial-box") == 0) {
            want_trial_box = true;
        } else if (std::strcmp(argv[i], "bounded-time") == 0) {
            want_bounded_time = true;
        } else if (std::strcmp(argv[i], "--sets") == 0 && i + 1 < argc) {
            sets = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--permutations") == 0 && i + 1 < argc) {
            K = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rng") == 0 && i + 1 < argc &&
                   (std::strcmp(argv[i + 1], "own") == 0 || std::strcmp(argv[i + 1], "philox") == 0)) {
            permutation_stream = std::strcmp(argv[++i], "philox") == 0 ? Stream::philox : Stream::own;
        } else {
            std::fprintf(stderr, "usage: effect_validation [rates] [time] [bounded] [bounded-time] [trial] [trial-box] [--sets N] [--permutations K] [--rng own|philox]\n");
            return 2;
        }
    }
    if (!want_rates && !want_time && !want_bounded && !want_bounded_time && !want_trial &&
        !want_trial_box) {
        want_rates = want_time = true;
    }
    if (sets < 1 || K < 1) {
        std::fprintf(stderr, "effect_validation: --sets and --permutations must be at least 1\n");
        return 2;
    }
    if (want_time) time_full_capacity();
    if (want_rates) rates(sets, K);
    if (want_bounded) bounded_rates(sets, K);
    if (want_bounded_time) time_bounded(K);
    if (want_trial) trial_rates(sets, K);
    if (want_trial_box) trial_box_rates(sets, K);
    return 0;
}
