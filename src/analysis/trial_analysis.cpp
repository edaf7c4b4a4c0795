#include "analysis/trial_analysis.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/effect_analysis.h"
#include "analysis/warnings.h"
#include "data/parameter_names.h"
#include "exact/bounded_least_squares.h"
#include "inference/block_test.h"
#include "inference/effect_tests.h"

namespace {

// The trial's terms as the engine takes them: every column but the
// intercept, which the coding has.
NuisanceTerms nuisance_terms(const TrialDesign& trial) {
    NuisanceTerms terms;
    const Eigen::Index p = trial.z.cols() - 1;
    terms.columns = trial.z.rightCols(p);
    terms.group.assign(trial.source.begin() + 1, trial.source.end());
    // Blocks are nested in the environment when both are in the model.
    for (std::size_t s = 0; s < trial.source_kinds.size(); ++s) {
        const bool block = trial.source_kinds[s] == "block";
        terms.nested_in.push_back(block && s > 0 && trial.source_kinds[0] == "environment" ? 0 : -1);
    }
    if (!trial.weights.empty()) {
        terms.weights = Eigen::Map<const Eigen::VectorXd>(
            trial.weights.data(), static_cast<Eigen::Index>(trial.weights.size()));
    }
    return terms;
}

ParameterResult parameter_of(const EffectResult& e) {
    ParameterResult r{};
    r.estimate = e.estimate;
    r.se = e.se;
    r.t = e.t;
    r.bound = e.bound < 0 ? BoundState::lower : e.bound > 0 ? BoundState::upper : BoundState::free;
    r.estimable = e.estimable;
    r.fixed = e.fixed;
    r.p_legacy = r.p_two_sided = r.p_max_t = std::nan("");
    return r;
}

TrialResult trial_result(const TrialDesign& trial, const EffectTests& tests) {
    TrialResult t;
    for (std::size_t c = 0; c < tests.nuisance.size(); ++c) {
        const EffectResult& e = tests.nuisance[c];
        const int source = trial.source[c + 1];
        t.terms.push_back({trial.terms[c + 1],
                           trial.source_kinds[static_cast<std::size_t>(source)], e.estimate, e.se,
                           e.t, e.estimable});
    }
    for (std::size_t g = 0; g < trial.sources.size(); ++g) {
        // A factor of one level has no columns: it explains nothing.
        const double squares =
            g < tests.group_sum_of_squares.size() ? tests.group_sum_of_squares[g] : 0.0;
        t.shares.push_back({trial.sources[g], squares / tests.tss});
    }
    t.nuisance_rss = tests.nuisance_rss;
    t.genetic_partial_r_squared = 1.0 - tests.rss / tests.nuisance_rss;
    t.global_f = tests.global_f;
    t.genetic_df = tests.global_df;
    t.residual_df = tests.residual_df;
    t.weight = trial.weight;
    t.permuted_within = trial.within;
    return t;
}

// The allele-by-environment test's model of common allele effects: the
// trial's terms with the intercept, and every genetic column.
Eigen::MatrixXd gxe_common_model(const TrialDesign& trial, const Eigen::MatrixXd& a) {
    Eigen::MatrixXd x(a.rows(), trial.z.cols() + a.cols());
    x << trial.z, a;
    return x;
}

// Each allele's dosage column within each environment (environments in
// turn, alleles within each): with them, the alleles' effects are each
// environment's own.
Eigen::MatrixXd allele_by_environment(const TrialDesign& trial, const Eigen::MatrixXd& a, int n) {
    const auto environments = static_cast<Eigen::Index>(trial.environments.size());
    Eigen::MatrixXd g = Eigen::MatrixXd::Zero(a.rows(), environments * n);
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
        const Eigen::Index e = trial.environment[static_cast<std::size_t>(i)];
        g.block(i, e * n, 1, n) = a.block(i, 0, 1, n);
    }
    return g;
}

// The per-environment allele effects, in the coding of the common ones:
// within each environment against the mean of the summed alleles, or
// against the reference allele; and the test's statistics.
GxeResult gxe_result(const TrialDesign& trial, const Eigen::MatrixXd& a, int n,
                     const Eigen::VectorXd& y, const Eigen::VectorXd& weights,
                     const EffectCoding& coding, const BlockTest& test,
                     const std::vector<std::string>& labels) {
    // The trial's terms, the alleles within environments, then the other
    // genetic columns (pairs, maternal).
    const auto environments = static_cast<int>(trial.environments.size());
    const Eigen::MatrixXd g = allele_by_environment(trial, a, n);
    const Eigen::Index others = a.cols() - n;
    Eigen::MatrixXd x(a.rows(), trial.z.cols() + g.cols() + others);
    x << trial.z, g, a.rightCols(others);
    const auto first = static_cast<int>(trial.z.cols());
    std::vector<std::vector<CombinationTerm>> combinations;
    for (int e = 0; e < environments; ++e) {
        const int base = first + e * n;
        for (int k = 0; k < n; ++k) {
            std::vector<CombinationTerm> c{{base + k, 1.0}};
            if (coding.kind == Coding::reference) {
                c.push_back({base + coding.reference, -1.0});
            } else {
                int summed = 0;
                for (const char in : coding.summed) summed += in != 0 ? 1 : 0;
                for (int l = 0; l < n; ++l) {
                    if (coding.summed[static_cast<std::size_t>(l)]) c.push_back({base + l, -1.0 / summed});
                }
            }
            combinations.push_back(std::move(c));
        }
    }
    const std::vector<CombinationEstimate> estimates = estimate_combinations(x, y, weights, combinations);
    GxeResult out;
    out.f = test.f;
    out.df = test.df;
    out.residual_df = test.residual_df;
    for (int e = 0; e < environments; ++e) {
        for (int k = 0; k < n; ++k) {
            const CombinationEstimate& c = estimates[static_cast<std::size_t>(e * n + k)];
            EnvironmentEffect effect;
            effect.allele = k;
            effect.environment = trial.environments[static_cast<std::size_t>(e)];
            effect.term = parameter_name(k, n, labels) + "@" + effect.environment;
            effect.estimable = c.estimable;
            if (coding.kind == Coding::reference && k == coding.reference) {
                effect.estimate = 0.0;
                effect.fixed = true;
            } else if (c.estimable) {
                effect.estimate = c.estimate;
                effect.se = c.se;
                effect.t = c.t;
            }
            out.effects.push_back(std::move(effect));
        }
    }
    return out;
}

// What a reader must know of a box with the trial's terms: the effects on
// a bound, whether and how the tests refit the bounded model, and the
// allele-by-environment test left out.
void add_bound_warnings(const EffectTests& tests, const std::vector<int>& on_bound, int n,
                        const std::vector<std::string>& labels, bool environments,
                        ObservedAnalysis& observed) {
    std::vector<Warning>& warnings = observed.warnings_before;
    if (!on_bound.empty()) {
        add_warning(warnings, WarningKind::on_bound,
                    "Warning: " + join_names(on_bound, n, labels) +
                        (on_bound.size() == 1 ? " rests" : " rest") +
                        " on a bound of the box, with the trial's terms free");
    }
    if (tests.bounds == BoundCheck::refitted) {
        add_warning(
            warnings, WarningKind::tests_refitted,
            "Warning: a bound is active in the observed fit, so the per-effect tests and the "
            "global test refit the bounded model, with the trial's terms free, for every "
            "permutation and are conditional on the box; t is the bounded estimate over the "
            "bounded fit's residual standard deviation times the unbounded standard-error "
            "factor, not the estimate over its standard error, and an effect on a bound is "
            "capped by it and seldom found");
        if (tests.uncertified_refits > 0) {
            add_warning(warnings, WarningKind::refits_uncertified,
                        "Warning: " + std::to_string(tests.uncertified_refits) +
                            " bounded refits could not be certified; they count as exceeding "
                            "the observed statistic, which makes those p-values conservative");
        }
    } else if (tests.bounds == BoundCheck::active) {
        add_warning(warnings, WarningKind::tests_withheld,
                    "Warning: " + tests.warning + " (p_two_sided, p_max_t and R squared's p are NA)");
    }
    if (environments && tests.bounds != BoundCheck::none && tests.bounds != BoundCheck::inactive) {
        add_warning(warnings, WarningKind::no_gxe_test,
                    "Warning: no allele-by-environment test: a bound is active, and the test "
                    "compares unbounded models");
    }
}

// --keep-permutations: the observed fit, then the global test's fits of
// the permuted data sets, in blocks in fit order.
void send_fits(const CodedFitSink& fits, const AnalysisResult& result, const GlobalFits& kept,
               FitRange range) {
    const auto m = static_cast<std::size_t>(result.parameters);
    std::vector<double> estimates(m);
    for (std::size_t j = 0; j < m; ++j) estimates[j] = result.parameter[j].estimate;
    const double r_squared = result.r_squared;
    const double intercept = result.intercept.estimate;
    fits({0, 1, estimates.data(), &r_squared, &intercept});
    constexpr int BLOCK = 1024;
    const auto count = static_cast<int>(kept.estimates.cols());
    for (int first = 0; first < count; first += BLOCK) {
        const int used = std::min(BLOCK, count - first);
        estimates.assign(m * static_cast<std::size_t>(used), 0.0);
        for (std::size_t j = 0; j < m; ++j) {
            for (int i = 0; i < used; ++i) {
                estimates[j * static_cast<std::size_t>(used) + static_cast<std::size_t>(i)] =
                    kept.estimates(static_cast<Eigen::Index>(j), first + i);
            }
        }
        fits({range.first + first, used, estimates.data(), kept.r_squared.data() + first,
              kept.intercept.data() + first});
    }
}

}  // namespace

AnalysisPart analyse_trial_part(const DataSet& data, const TrialDesign& trial,
                                const AnalysisOptions& options, FitRange range) {
    const int n = data.alleles;
    // The maternal effects come after the alleles and pairs, one per allele.
    const bool maternal = trial.maternal.cols() > 0;
    const int m = data.parameters + (maternal ? n : 0);
    const auto mu = static_cast<std::size_t>(m);
    Eigen::MatrixXd a = legacy_design(data.design, data.crosses, n);
    if (maternal) {
        a.conservativeResize(Eigen::NoChange, m);
        a.rightCols(n) = trial.maternal;
    }
    Eigen::VectorXd y(data.crosses);
    for (int i = 0; i < data.crosses; ++i) y(i) = data.phenotypes[static_cast<std::size_t>(i)];

    EffectChoices choices = options.choices;
    if (choices.coding == Coding::sum_to_zero) choices.summed = sum_to_zero_alleles(a, n);
    EffectTestOptions engine;
    engine.coding = engine_coding(choices);
    engine.coding.maternal = maternal;
    engine.threads = options.threads;
    engine.nuisance = nuisance_terms(trial);
    engine.global_test = true;
    // The box on the genetic effects, with the trial's terms free: the
    // bounded model is refitted for every test when a bound is active.
    engine.lower = data.lower;
    engine.upper = data.upper;
    engine.bounded_refits = true;
    engine.max_refit_work = MAX_REFIT_WORK;
    engine.keep_global_fits = static_cast<bool>(options.fits);
    // The same permutations with or without maternal effects.
    PermutationSource permutations = quenx_permutations(
        data.crosses, data.parameters, options.seed, range.count(), range.first, choices.rng);
    if (!trial.group.empty()) permutations = permutations_within(std::move(permutations), trial.group);
    const EffectTests tests = run_effect_tests(a, n, y, permutations, engine);
    // The allele-by-environment test compares unbounded models: with a
    // bound active it would not test the bounded fit.
    const bool bounded = tests.bounds == BoundCheck::active || tests.bounds == BoundCheck::refitted;
    std::optional<BlockTest> gxe;
    if (!trial.environments.empty() && !bounded) {
        gxe = block_f_test(gxe_common_model(trial, a), allele_by_environment(trial, a, n), y,
                           engine.nuisance.weights, permutations, options.threads);
    }
    if (options.progress) options.progress(range.count(), range.count());

    AnalysisPart part;
    ObservedAnalysis& observed = part.observed;
    AnalysisResult& result = observed.result;
    result.method = Method::exact;
    result.alleles = n;
    result.crosses = data.crosses;
    result.parameters = m;
    result.permutations = options.permutations;
    result.phenotype_mean = data.mean;
    // The genetic part's rank given the nuisance terms, the intercept
    // counted as in a run without them: m when the trial confounds nothing.
    // The maternal effects' own constraint counts as the alleles' does:
    // m of m again when nothing is confounded.
    result.rank = tests.rank - tests.nuisance_rank + 1 + (maternal ? 1 : 0);
    result.rss = result.optimum_rss = tests.rss;
    result.tss = tests.tss;
    result.r_squared = tests.r_squared;
    result.optimum_certified = true;
    result.choices = choices;
    result.has_intercept = true;
    result.intercept = parameter_of(tests.intercept);
    result.trial = trial_result(trial, tests);
    result.trial->maternal = maternal;
    if (gxe) {
        result.trial->gxe = gxe_result(trial, a, n, y, engine.nuisance.weights, tests.coding,
                                       *gxe, data.labels);
    } else if (!trial.environments.empty()) {
        result.trial->gxe = GxeResult{};
    }
    result.effect_tests_refitted = tests.bounds == BoundCheck::refitted;
    result.effect_tests_withheld = tests.bounds == BoundCheck::active;
    observed.seed = options.seed;
    observed.labels = data.labels;
    observed.budget = data.budget;
    observed.per_effect = true;

    std::vector<int> undetermined;
    std::vector<int> on_bound;
    result.parameter.resize(mu);
    observed.observed.assign(mu, 0.0);
    observed.raw_tested.assign(mu, 0);
    observed.effect_tested.assign(mu, 0);
    PermutationPartial& partial = part.partial;
    partial.range = range;
    partial.at_least.assign(mu, 0);
    partial.as_extreme.assign(mu, 0);
    partial.same.assign(mu, 0);
    partial.effect_exceedances.assign(mu, 0);
    partial.effect_max_t_exceedances.assign(mu, 0);
    partial.global_at_least = tests.global_exceedances;
    if (gxe) partial.gxe_at_least = gxe->exceedances;
    for (std::size_t j = 0; j < mu; ++j) {
        const EffectResult& e = tests.effects[j];
        ParameterResult& r = result.parameter[j];
        r = parameter_of(e);
        if (e.fixed) r.se_reason = "the reference allele: 0 by the coding";
        if (!e.estimable && !e.fixed) {
            r.se_reason = "not estimable: the crosses and the trial's terms do not determine it";
            undetermined.push_back(static_cast<int>(j));
        } else if (tests.bounds == BoundCheck::refitted && r.bound != BoundState::free) {
            // As a bounded fit without a trial: held on its bound, it has no
            // spread that a standard error would describe.
            on_bound.push_back(static_cast<int>(j));
            r.se = std::nan("");
            r.se_reason = std::string(r.bound == BoundState::lower ? "on the lower bound"
                                                                   : "on the upper bound") +
                          ", where a standard error does not describe the estimate's spread";
        } else if (tests.bounds == BoundCheck::refitted && std::isnan(r.se) && !e.fixed) {
            r.se_reason = "the free parameters' columns do not determine it";
        } else if (std::isnan(r.se) && !e.fixed) {
            r.se_reason = "no residual degrees of freedom";
        }
        observed.observed[j] = r.estimate;
        observed.effect_tested[j] = e.tested ? 1 : 0;
        partial.effect_exceedances[j] = e.exceedances;
        partial.effect_max_t_exceedances[j] = e.max_t_exceedances;
    }
    if (!undetermined.empty()) {
        add_warning(observed.warnings_before, WarningKind::rank,
                    "Warning: with the trial's terms in the model, the data cannot determine " +
                        join_names(undetermined, n, data.labels) +
                        ": they have no estimate, standard error or p-value");
    }
    // Groups whose means the model leaves in the residuals: permuting within
    // them keeps those differences out of the permutations, but the fit
    // does not know them.
    if (!trial.within.empty() && !trial.groups_in_model) {
        add_warning(observed.warnings_before, WarningKind::permuted_within,
                    "Warning: the permutations stay within the levels of \"" + trial.within +
                        "\", which is not a term of the model: differences between its levels "
                        "stay in the residuals; give it as --env or --block too");
    }
    add_bound_warnings(tests, on_bound, n, data.labels, !trial.environments.empty(), observed);
    if (gxe && gxe->df == 0) {
        add_warning(observed.warnings_before, WarningKind::no_gxe_test,
                    "Warning: no allele-by-environment test: the allele effects cannot differ "
                    "between environments in these crosses (one environment, or no allele whose "
                    "dosage varies within two of them)");
    }
    add_warning(observed.warnings_after, WarningKind::r_squared,
                r_squared_warning(result.r_squared,
                                  phenotypes_do_not_vary(data.phenotypes.data(), data.crosses)));
    if (options.fits) send_fits(options.fits, result, tests.global_fits, range);
    return part;
}
