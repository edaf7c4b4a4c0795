/*
 * Fits one data set and its permutations and gathers the outcome into an AnalysisResult. analyse
 * takes one parameter-major store of estimates before any fit: each parameter's row holds stride =
 * permutations + 1 values, column 0 for the observed fit and columns 1..k for the permutation
 * fits. The exact method fills that store through run_exact_fits; the simplex method fills it
 * through run_fits and then judges the permutation fits against an exact solve. Both branches hand
 * the estimates, bounds and standard errors to code_effects and max_t_p_values, then build each
 * parameter's result and the warnings. naming_shortage wraps each large allocation, so running out
 * of memory surfaces as an AnalysisOutOfMemory that names what could not be held.
 */
#include "quenx/analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "diagnostics/diagnostics.h"
#include "diagnostics/permutation_optima.h"
#include "diagnostics/short_fits.h"
#include "fit/model.h"
#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "quenx/effect_analysis.h"
#include "quenx/permutation_tests.h"
#include "random/random_source.h"

namespace {

// Compares by exact equality, so a value merely near a bound counts as free. Lower is tested
// first, so with equal bounds a value on both is reported as lower.
BoundState bound_of(double value, double lower, double upper) {
    if (value == lower) return BoundState::lower;
    if (value == upper) return BoundState::upper;
    return BoundState::free;
}

// quen's constant-parameter warning, over the parameters that have estimates.
std::string constant_warning(const std::vector<double>& estimates, std::size_t stride,
                             int fit_count, const std::vector<char>& estimable, int alleles,
                             const std::vector<std::string>& labels) {
    std::string names;
    int count = 0;
    // Visits only the parameters flagged in estimable. A parameter's row counts as constant when
    // each of its first fit_count values equals column 0, the observed fit. Names are joined with
    // ", ", and count picks "has" or "have", so two constant parameters take the plural.
    for (std::size_t p = 0; p < estimable.size(); ++p) {
        if (!estimable[p]) continue;
        const double* values = estimates.data() + p * stride;
        bool same = true;
        for (int f = 1; f < fit_count && same; ++f) same = values[f] == values[0];
        if (!same) continue;
        if (!names.empty()) names += ", ";
        names += parameter_name(static_cast<int>(p), alleles, labels);
        ++count;
    }
    if (count == 0) return "";
    return "Warning: " + names + (count == 1 ? " has" : " have") +
           " the same value in the observed fit and in every permutation fit: a p-value of 0 "
           "there says that nothing varied, not that an estimate is significant";
}

// Three significant digits in decimal units, e.g. 2.5e9 bytes print as "2.5 GB" and, in megabytes
// below, 960000 bytes print as "0.96 MB".
std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
    return text;
}

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g MB", bytes / 1e6);
    return text;
}

// Runs work, and names `storage` when it runs out of memory (a shortage
// already named passes through).
template <typename Work>
auto naming_shortage(const std::string& storage, Work&& work) {
    // Returns whatever work returns. An AnalysisOutOfMemory thrown inside is rethrown unchanged,
    // so a message naming a more specific storage is kept; only a plain std::bad_alloc is turned
    // into one naming storage.
    try {
        return work();
    } catch (const AnalysisOutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw AnalysisOutOfMemory(storage);
    }
}

// Why a parameter has no standard error. In the order the causes rule one
// another out: the method, identifiability, the box, then the data's size.
std::string missing_se_reason(const AnalysisResult& result, Method method,
                              const ParameterResult& p, bool box_fixes_all) {
    // The first matching check wins, so an unestimable parameter that also sits on a bound gets
    // the identifiability reason. The residual check fires when crosses <= rank, e.g. 6 crosses at
    // rank 6 leave 0 degrees of freedom.
    if (method == Method::simplex) return "the simplex method gives no standard errors";
    if (!p.estimable) return "not estimable: the crosses do not determine it";
    if (box_fixes_all) return "the bounds are equal: they fix every parameter";
    const std::string spread = ", where a standard error does not describe the estimate's spread";
    if (p.bound == BoundState::lower) return "on the lower bound" + spread;
    if (p.bound == BoundState::upper) return "on the upper bound" + spread;
    if (result.crosses <= result.rank) {
        return "no degrees of freedom for the residual variance: " +
               std::to_string(result.crosses) + " crosses, rank " + std::to_string(result.rank);
    }
    if (!std::isfinite(result.rss)) return "the residual sum of squares is not a number";
    return "the free parameters' columns do not determine it";
}

}  // namespace

// Rebuilds one fit's permuted phenotypes without running the fits before it. The shuffle state
// comes only from seed, fit and the data's parameter and cross counts, so the same seed and fit
// always give the same permutation of data.phenotypes.
void permutation_for_fit(const DataSet& data, std::uint32_t seed, int fit,
                         PhenotypeVector& phenotypes) {
    std::uint32_t state = state_before_shuffle_for_fit(seed, fit, data.parameters, data.crosses);
    shuffle_phenotypes(phenotypes, data.phenotypes, state);
}

// Writes the observed exact solve into column 0 (parameter p at p * stride) and
// r_squared_by_fit[0]. solve_permutation_optima then fills columns 1..permutations through record.
// The caller must supply parameters * (permutations + 1) estimates and permutations + 1 R squared
// values.
ExactFits run_exact_fits(const ExactProblem& problem, const DataSet& data, std::uint32_t seed,
                         int permutations, int threads, double* estimates, double* r_squared_by_fit,
                         const PermutationProgress& progress) {
    const int m = problem.parameters;
    const std::size_t stride = static_cast<std::size_t>(permutations) + 1;
    const PhenotypeVector& observed_phenotypes = data.phenotypes;
    auto terms = std::make_unique<DesignTerms>();
    index_design(data, *terms);

    ExactFits fits;
    {
        // Scoped to the observed solve, so this workspace is destroyed before the permutation
        // solves start.
        ExactWorkspace workspace;
        fits.observed = solve_exact(problem, observed_phenotypes.data(), workspace);
    }
    const ExactSolution& start = fits.observed;
    for (int p = 0; p < m; ++p) {
        estimates[static_cast<std::size_t>(p) * stride] = start.parameters[static_cast<std::size_t>(p)];
    }
    r_squared_by_fit[0] = r_squared(start.parameters.data(), *terms, observed_phenotypes);

    // Atomic, so concurrent calls of record cannot lose an uncertified solve. Each call writes
    // only its own fit's column, so the calls never share a slot.
    std::atomic<int> uncertified{0};
    const PermutationOptimum record = [&](int f, const PhenotypeVector& phenotypes,
                                          const ExactSolution& s) {
        if (!s.certified) ++uncertified;
        for (int p = 0; p < m; ++p) {
            estimates[static_cast<std::size_t>(p) * stride + static_cast<std::size_t>(f)] =
                s.parameters[static_cast<std::size_t>(p)];
        }
        r_squared_by_fit[f] = r_squared(s.parameters.data(), *terms, phenotypes);
    };
    int done = 0;
    // Receives counts of newly finished permutations and reports the running total against
    // permutations.
    const PermutationsDone count = [&](int more) {
        done += more;
        if (progress) progress(done, permutations);
    };
    solve_permutation_optima(problem, observed_phenotypes, seed, start, permutations, threads,
                             record, count);
    fits.uncertified_permutations = uncertified.load();
    return fits;
}

// Example: 9999 permutations of 10 parameters need 10000 * 12 * 8 = 960000 bytes. This matches
// what analyse takes: m rows of k + 1 estimates, plus r_squared_by_fit and max_t_scratch of k + 1
// each.
double estimate_storage_bytes(int permutations, int parameters) {
    // Each fit's estimates, its R squared, and its largest scaled estimate for max-T.
    return (static_cast<double>(permutations) + 1.0) * (parameters + 2.0) * sizeof(double);
}

AnalysisResult analyse(const DataSet& data, Method method, std::uint32_t seed, int permutations,
                       int threads, const PermutationProgress& progress,
                       const EffectChoices& choices, bool keep_permutation_r_squared) {
    const int n = data.alleles;
    const int m = data.parameters;
    const int k = permutations;
    const std::size_t stride = static_cast<std::size_t>(k) + 1;

    AnalysisResult result;
    result.method = method;
    result.alleles = n;
    result.crosses = data.crosses;
    result.parameters = m;
    result.permutations = k;
    result.phenotype_mean = data.mean;

    // Estimates of every fit, parameter by parameter: the p-values need them
    // all. Taken (and written, so that an overcommitting system commits the
    // pages now) before the first fit.
    // The report's copy of the permutations' R squared is taken with them.
    std::vector<double> estimates, r_squared_by_fit, max_t_scratch;
    // Counted only in the message, e.g. 1000 kept permutations add 8000 bytes to the figure shown.
    const double kept_bytes = keep_permutation_r_squared ? k * double(sizeof(double)) : 0.0;
    naming_shortage("--permutations: not enough memory to keep " + std::to_string(k) +
                        " permutations of " + std::to_string(m) + " parameters (" +
                        gigabytes(estimate_storage_bytes(k, m) + kept_bytes) +
                        (keep_permutation_r_squared ? ", with their R squared for --report" : "") +
                        ")",
                    [&] {
                        // assign writes zeros into every element, which commits the pages before
                        // any fit runs.
                        estimates.assign(static_cast<std::size_t>(m) * stride, 0.0);
                        r_squared_by_fit.assign(stride, 0.0);
                        max_t_scratch.assign(stride, 0.0);
                        if (keep_permutation_r_squared) {
                            result.permutation_r_squared.assign(static_cast<std::size_t>(k), 0.0);
                        }
                    });
    // Lowest best error of a minimisation that spent its budget (simplex only).
    double smallest_spent_error = std::numeric_limits<double>::infinity();

    // The factored design is needed by both methods: the simplex branch also solves it exactly for
    // its optimum and for judging its permutation fits.
    const auto problem = naming_shortage(
        "not enough memory to factor the design of " + std::to_string(data.crosses) +
            " crosses and " + std::to_string(m) + " parameters",
        [&] {
            return make_exact_problem(data.design, data.crosses, n, data.lower, data.upper,
                                      data.mean);
        });
    problem->labels = data.labels;
    // Built once and used by every exact-solver call below; the per-thread figure is scaled by the
    // thread count in the text.
    const std::string solver_shortage =
        "not enough memory for the exact solver's working storage (up to " +
        megabytes(workspace_bytes(*problem)) + " per thread, " + std::to_string(threads) +
        (threads == 1 ? " thread)" : " threads); try fewer --threads");
    result.rank = problem->rank;
    // A box of one point fixes every parameter, whatever the crosses.
    const bool box_fixes_all = !(problem->lower < problem->upper);
    // A parameter the design leaves undetermined loses its estimate, unless a one-point box fixes
    // all parameters anyway.
    std::vector<char> estimable(static_cast<std::size_t>(m), 1);
    for (int j = 0; j < m; ++j) {
        if (problem->undetermined[static_cast<std::size_t>(j)] && !box_fixes_all) {
            estimable[static_cast<std::size_t>(j)] = 0;
        }
    }

    ExactSolution optimum;
    PermutationFitsJudged short_fits;  // simplex method
    // Starts as NaN everywhere. Only the exact branch replaces it, so a simplex run reaches the
    // simplex reason in missing_se_reason.
    std::vector<double> se(static_cast<std::size_t>(m), std::nan(""));
    std::vector<BoundState> bound(static_cast<std::size_t>(m), BoundState::free);
    if (method == Method::exact) {
        const ExactFits fits = naming_shortage(solver_shortage, [&] {
            return run_exact_fits(*problem, data, seed, k, threads, estimates.data(),
                                  r_squared_by_fit.data(), progress);
        });
        optimum = fits.observed;
        result.uncertified_permutations = fits.uncertified_permutations;
        result.rss = optimum.rss;
        se = standard_errors(*problem, optimum);
        bound = optimum.state;
    } else {
        optimum = naming_shortage(solver_shortage, [&] {
            ExactWorkspace workspace;
            return solve_exact(*problem, data.phenotypes.data(), workspace);
        });
        // run_fits writes into the same parameter-major layout that the exact path uses.
        const FitRecords records{estimates.data(), stride, r_squared_by_fit.data()};
        int spent = 0, spent_in_fit_0 = 0;
        // Fit 0 is the observed fit and is not reported as progress, so progress runs from 1 to k.
        const FitProgress heard = [&](int fit, const FitOutcome& outcome) {
            spent += outcome.budget_messages;
            if (outcome.spent_best_error < smallest_spent_error) {
                smallest_spent_error = outcome.spent_best_error;
            }
            if (fit == 0) spent_in_fit_0 = outcome.budget_messages;
            if (fit > 0 && progress) progress(fit, k);
        };
        FitRun run;
        run.random_state = seed;
        run.settings.workers = threads;
        if (run_fits(data, run, k + 1, records, heard) == FITS_OUT_OF_MEMORY) {
            throw AnalysisOutOfMemory("not enough memory for the simplex fits' working storage "
                                      "on " + std::to_string(threads) +
                                      (threads == 1 ? " thread" : " threads; try fewer --threads"));
        }
        // Copies column 0 into one contiguous vector, because each parameter's values lie stride
        // apart in estimates.
        std::vector<double> fitted(static_cast<std::size_t>(m));
        for (int j = 0; j < m; ++j) fitted[j] = estimates[static_cast<std::size_t>(j) * stride];
        result.rss = fit_error(data, fitted.data(), data.phenotypes);
        for (int j = 0; j < m; ++j) {
            bound[static_cast<std::size_t>(j)] =
                bound_of(estimates[static_cast<std::size_t>(j) * stride], data.lower, data.upper);
        }
        result.spent_budgets = spent;
        result.spent_budgets_fit_0 = spent_in_fit_0;
        // Compares the simplex permutation fits with the exact optimum. short_fits keeps the count
        // and changes for the warning below.
        short_fits = naming_shortage(solver_shortage, [&] {
            return judge_permutation_fits(*problem, data, seed, optimum, estimates.data(), stride,
                                          r_squared_by_fit.data(), k, threads,
                                          {legacy_parameter_p, legacy_r_squared_p});
        });
        result.short_permutation_fits = short_fits.short_fits;
    }
    result.optimum_rss = optimum.rss;
    result.optimum_certified = optimum.certified;
    result.tss = optimum.tss;
    result.r_squared = r_squared_by_fit[0];
    // Both R squared p-values rank column 0 against the k permutation values in r_squared_by_fit.
    result.r_squared_p_legacy = legacy_r_squared_p(r_squared_by_fit.data(), k);
    result.r_squared_p_two_sided = upper_p(r_squared_by_fit.data(), k);
    // Skips index 0, the observed fit, so exactly k permutation values are kept.
    if (keep_permutation_r_squared) {
        std::copy(r_squared_by_fit.begin() + 1, r_squared_by_fit.end(),
                  result.permutation_r_squared.begin());
    }

    // The coding's effects and the per-effect tests (effect_analysis.h).
    const CodedEffects coded = code_effects(*problem, data.phenotypes, seed, k,
                                            threads, method, choices, bound,
                                            estimates.data(), stride, estimable, se);
    // Only the rows flagged in coded.raw_tested enter the max-T statistic; max_t_scratch holds the
    // per-fit maxima sized above.
    const std::vector<double> max_t =
        max_t_p_values(estimates.data(), stride, k, m, coded.raw_tested, max_t_scratch);
    const double none = std::nan("");
    result.parameter.resize(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j) {
        const std::size_t u = static_cast<std::size_t>(j);
        const double* values = estimates.data() + u * stride;
        ParameterResult& r = result.parameter[u];
        r.estimable = estimable[u] != 0;
        r.estimate = values[0];
        r.se = r.estimable ? se[u] : none;
        r.bound = bound[u];
        // The text report shows quen's figure for every parameter of a simplex run.
        r.p_legacy = legacy_parameter_p(values, k);
        // Unestimable parameters get NaN rather than a p-value drawn from values that never varied
        // meaningfully.
        r.p_two_sided = r.estimable ? two_sided_p(values, k) : none;
        r.p_max_t = max_t[u];
        set_effect_result(coded, j, r);
        // Reasons in order: a parameter fixed by the coding, then a coded exact fit with an active
        // bound, then the general causes.
        if (std::isnan(r.se)) {
            const bool bounded_coding = choices.coding != Coding::legacy &&
                                        std::any_of(bound.begin(), bound.end(), [](BoundState b) {
                                            return b != BoundState::free;
                                        });
            r.se_reason = r.fixed ? "the reference allele: 0 by the coding"
                          : bounded_coding && r.estimable && method == Method::exact
                              ? "a bound is active: the coded estimates re-express the bounded "
                                "legacy fit, which has no standard errors in this coding"
                              : missing_se_reason(result, method, r, box_fixes_all);
        }
    }
    set_coded_summary(coded, result);

    // Warnings, in the order a reader needs them.
    std::vector<std::string>& w = result.warnings;
    // Helpers return "" when they have nothing to warn, and add drops it.
    const auto add = [&w](const std::string& line) {
        if (!line.empty()) w.push_back(line);
    };
    if (method == Method::simplex) {
        add(rank_warning(*problem));
        std::vector<double> fitted(static_cast<std::size_t>(m));
        for (int j = 0; j < m; ++j) fitted[j] = estimates[static_cast<std::size_t>(j) * stride];
        add(optimum_warning(*problem, optimum, fitted.data(), result.rss));
        add(permutation_optimum_warning(short_fits.short_fits, k, short_fits.changes, n, seed,
                                        RunOf::quenx_simplex, data.labels));
        if (result.spent_budgets > 0) {
            // Each fit runs two minimisations, e.g. k = 99 gives 200, two of them the observed
            // fit's. Header-read data has no labels, hence the other advice.
            add("Warning: " + std::to_string(result.spent_budgets) + " of the " +
                std::to_string(2 * (k + 1)) + " minimisations (" +
                std::to_string(result.spent_budgets_fit_0) +
                " of the observed fit's 2) ran out of their budget of " +
                std::to_string(data.budget) +
                (data.labels.empty()
                     ? " evaluations; raise the maximum evaluations (the last header field), or "
                       "use --method exact"
                     : " evaluations; raise --budget, or use --method exact"));
        }
        if (spent_on_exact_fit(smallest_spent_error, optimum.tss)) add(exact_fit_warning());
    } else {
        // Collects exactly the parameters marked unestimable above, in parameter order.
        std::vector<int> undetermined;
        for (int j = 0; j < m; ++j) {
            if (!estimable[static_cast<std::size_t>(j)]) undetermined.push_back(j);
        }
        if (!undetermined.empty()) {
            std::string names;
            for (const int j : undetermined) {
                if (!names.empty()) names += ", ";
                names += parameter_name(j, n, data.labels);
            }
            add("Warning: the crosses determine the parameters only to rank " +
                std::to_string(problem->rank) + " of " + std::to_string(m) +
                "; the data cannot determine " + names +
                ": they have no estimate, standard error or p-value");
        }
        if (!optimum.certified) {
            char gap[32];
            // %.3g keeps the gap short, e.g. 0.000123 prints as "0.000123".
            std::snprintf(gap, sizeof gap, "%.3g", optimum.gap_bound);
            add(std::string("Warning: the solver could not certify the observed fit as the "
                            "least-squares optimum: its residual sum of squares may lie up to ") +
                gap + " above the optimum's");
        }
        if (result.uncertified_permutations > 0) {
            add("Warning: " + std::to_string(result.uncertified_permutations) + " of the " +
                std::to_string(k) +
                " permutation solves could not be certified as optimal; the p-values rest on them");
        }
    }
    for (const auto& line : coded.warnings) add(line);
    // Any parameter not free means the fit was constrained, which worse_than_mean_warning takes
    // into account.
    const bool bounded = std::any_of(bound.begin(), bound.end(),
                                     [](BoundState b) { return b != BoundState::free; });
    add(worse_than_mean_warning(bounded, result.rss, result.tss));
    // Passes coded.raw_tested as the estimable flags, so only the tested rows can be named
    // constant.
    add(constant_warning(estimates, stride, k + 1, coded.raw_tested, n, data.labels));
    add(r_squared_warning(result.r_squared,
                          phenotypes_do_not_vary(data.phenotypes.data(), data.crosses)));
    return result;
}
