#include "diagnostics/run_checks.h"

#include <cmath>
#include <memory>

#include "diagnostics/diagnostics.h"
#include "diagnostics/short_fits.h"
#include "fit/model.h"
#include "permutation/p_values.h"
#include "run_settings.h"

namespace {

// The model's own residual sum of squares of fit f's estimates, on the
// phenotypes that fit f worked on.
double fit_rss(const Estimates& estimates, int f, const DesignTerms& terms,
               const PhenotypeVector& phenotypes) {
    double parameters[MAX_PARAMETERS];
    for (int p = 0; p < parameter_count; ++p) parameters[p] = estimates[p][f];
    return fit_error(parameters, terms, phenotypes);
}

}  // namespace

RunChecks check_run(const ExactProblem& problem, const Design& design,
                    const PhenotypeVector& observed_phenotypes, const Estimates& estimates,
                    const FitRSquared& fit_r_squared, std::uint32_t first_state,
                    double smallest_spent_error, int workers) {
    RunChecks checks;
    const int m = parameter_count;
    const int crosses = cross_count;
    const auto add = [&](std::string line) {
        if (!line.empty()) checks.warnings.push_back(std::move(line));
    };
    auto terms = std::make_unique<DesignTerms>();
    index_design(design, *terms);

    ExactWorkspace workspace;
    const ExactSolution optimum = solve_exact(problem, observed_phenotypes, workspace);
    // Phenotypes that do not vary leave nothing to explain; the mean's
    // rounding would make noise look like a distance from the optimum.
    const bool all_equal = phenotypes_do_not_vary(observed_phenotypes, crosses);
    const bool comparable = !all_equal && optimum.tss > 0.0 && std::isfinite(optimum.tss);
    if (comparable) {
        double fit0[MAX_PARAMETERS];
        for (int p = 0; p < m; ++p) fit0[p] = estimates[p][0];
        add(optimum_warning(problem, optimum, fit0,
                            fit_rss(estimates, 0, *terms, observed_phenotypes)));
    }

    if (comparable && optimum.certified) {
        // Every permutation again, from the random state that made it, and
        // its optimum, warm-started from the observed one; the short fits
        // matter when they move a printed p-value.
        const PValueRules rules{
            [](const double* values, int) { return parameter_p_value(values); },
            [](const double* values, int) { return r_squared_p_value(values); }};
        const PermutationFitsJudged judged = judge_permutation_fits(
            problem, design, observed_phenotypes, first_state, optimum, &estimates[0][0],
            FIT_COUNT, fit_r_squared, PERMUTATION_COUNT, workers, rules);
        checks.short_permutation_fits = judged.short_fits;
        checks.uncertified_solves = judged.uncertified;
        checks.p_value_changes = judged.changes;
        add(permutation_optimum_warning(judged.short_fits, PERMUTATION_COUNT, judged.changes,
                                        allele_count, first_state, RunOf::quen));
        if (judged.uncertified > 0) {
            add("Warning: the optimum of " + std::to_string(judged.uncertified) + " of the " +
                std::to_string(PERMUTATION_COUNT) +
                " permutations could not be certified; those fits were not checked");
        }
    }

    add(constant_parameters_warning(&estimates[0][0], FIT_COUNT, FIT_COUNT, m, allele_count));
    add(r_squared_warning(fit_r_squared[0], all_equal));
    if (spent_on_exact_fit(smallest_spent_error, optimum.tss)) add(exact_fit_warning());
    return checks;
}
