#include "analysis/run_checks.h"

#include <cmath>
#include <memory>
#include <vector>

#include "analysis/warnings.h"
#include "analysis/short_fits.h"
#include "fit/model.h"
#include "permutation/p_values.h"

namespace {

// The model's own residual sum of squares of fit f's estimates, on the
// phenotypes that fit f worked on.
double fit_rss(const Estimates& estimates, int f, const DesignTerms& terms,
               const PhenotypeVector& phenotypes) {
    const int m = terms.data->parameters;
    std::vector<double> parameters(static_cast<std::size_t>(m));
    for (int p = 0; p < m; ++p) parameters[p] = estimates[p][f];
    return fit_error(parameters.data(), terms, phenotypes);
}

}  // namespace

RunChecks check_run(const ExactProblem& problem, const DataSet& data, const Estimates& estimates,
                    const FitRSquared& fit_r_squared, std::uint32_t first_state,
                    double smallest_spent_error, int workers) {
    RunChecks checks;
    const int m = data.parameters;
    const int crosses = data.crosses;
    const PhenotypeVector& observed_phenotypes = data.phenotypes;
    const auto add = [&](std::string line) {
        if (!line.empty()) checks.warnings.push_back(std::move(line));
    };
    auto terms = std::make_unique<DesignTerms>();
    index_design(data, *terms);

    ExactWorkspace workspace;
    const ExactSolution optimum = solve_exact(problem, observed_phenotypes.data(), workspace);
    // Phenotypes that do not vary leave nothing to explain; the mean's
    // rounding would make noise look like a distance from the optimum.
    const bool all_equal = phenotypes_do_not_vary(observed_phenotypes.data(), crosses);
    const bool comparable = !all_equal && optimum.tss > 0.0 && std::isfinite(optimum.tss);
    if (comparable) {
        std::vector<double> fit0(static_cast<std::size_t>(m));
        for (int p = 0; p < m; ++p) fit0[p] = estimates[p][0];
        add(optimum_warning(problem, optimum, fit0.data(),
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
            problem, data, first_state, optimum, estimates.data(), FIT_COUNT,
            fit_r_squared.data(), PERMUTATION_COUNT, workers, rules);
        checks.short_permutation_fits = judged.short_fits;
        checks.uncertified_solves = judged.uncertified;
        checks.p_value_changes = judged.changes;
        add(permutation_optimum_warning(judged.short_fits, PERMUTATION_COUNT, judged.changes,
                                        data.alleles, first_state, RunOf::quen));
        if (judged.uncertified > 0) {
            add("Warning: the optimum of " + std::to_string(judged.uncertified) + " of the " +
                std::to_string(PERMUTATION_COUNT) +
                " permutations could not be certified; those fits were not checked");
        }
    }

    add(constant_parameters_warning(estimates.data(), FIT_COUNT, FIT_COUNT, m, data.alleles));
    add(r_squared_warning(fit_r_squared[0], all_equal));
    if (spent_on_exact_fit(smallest_spent_error, optimum.tss)) add(exact_fit_warning());
    return checks;
}
