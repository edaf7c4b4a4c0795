#include "analysis/trial_design.h"

#include "data/escape.h"

namespace {

// The used crosses of the trait, in row order.
std::vector<std::size_t> used_rows(const TableTrait& trait) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < trait.used.size(); ++i) {
        if (trait.used[i]) rows.push_back(i);
    }
    return rows;
}

std::string level_name(const FactorColumn& factor, int level) {
    return shown_utf8(factor.name) + "=" + shown_utf8(factor.levels[static_cast<std::size_t>(level)]);
}

}  // namespace

TrialDesign trial_design(const CrossTable& table, std::size_t t) {
    const TrialColumns& trial = table.trial;
    const std::vector<std::size_t> rows = used_rows(table.traits.at(t));
    const auto n = static_cast<Eigen::Index>(rows.size());
    std::vector<Eigen::VectorXd> columns;
    TrialDesign design;
    const auto add = [&](std::string name, const auto& value_of) {
        Eigen::VectorXd column(n);
        for (Eigen::Index r = 0; r < n; ++r) column(r) = value_of(rows[static_cast<std::size_t>(r)]);
        columns.push_back(std::move(column));
        design.terms.push_back(std::move(name));
    };
    add("intercept", [](std::size_t) { return 1.0; });
    // Levels that the used crosses have, in the factor's order.
    const auto present = [&](const FactorColumn& factor, auto&& within) {
        std::vector<char> seen(factor.levels.size(), 0);
        for (const std::size_t i : rows) {
            if (within(i)) seen[static_cast<std::size_t>(factor.level[i])] = 1;
        }
        return seen;
    };
    if (trial.environment) {
        const FactorColumn& env = *trial.environment;
        const std::vector<char> seen = present(env, [](std::size_t) { return true; });
        bool first = true;
        for (std::size_t e = 0; e < env.levels.size(); ++e) {
            if (!seen[e]) continue;
            if (first) {
                first = false;
                continue;
            }
            const int level = static_cast<int>(e);
            add(level_name(env, level),
                [&env, level](std::size_t i) { return env.level[i] == level ? 1.0 : 0.0; });
        }
    }
    if (trial.block) {
        const FactorColumn& block = *trial.block;
        // Each environment's blocks, or all of them as one group without one.
        const std::size_t groups = trial.environment ? trial.environment->levels.size() : 1;
        for (std::size_t g = 0; g < groups; ++g) {
            const auto in_group = [&](std::size_t i) {
                return !trial.environment || trial.environment->level[i] == static_cast<int>(g);
            };
            const std::vector<char> seen = present(block, in_group);
            bool first = true;
            for (std::size_t b = 0; b < block.levels.size(); ++b) {
                if (!seen[b]) continue;
                if (first) {
                    first = false;
                    continue;
                }
                const int level = static_cast<int>(b);
                std::string name = level_name(block, level);
                if (trial.environment) {
                    name += " in " + level_name(*trial.environment, static_cast<int>(g));
                }
                add(std::move(name), [&block, level, in_group](std::size_t i) {
                    return in_group(i) && block.level[i] == level ? 1.0 : 0.0;
                });
            }
        }
    }
    for (const NumberColumn& covariate : trial.covariates) {
        add(shown_utf8(covariate.name), [&covariate](std::size_t i) { return covariate.values[i]; });
    }
    design.z.resize(n, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t c = 0; c < columns.size(); ++c) {
        design.z.col(static_cast<Eigen::Index>(c)) = columns[c];
    }
    if (trial.weight) {
        for (const std::size_t i : rows) design.weights.push_back(trial.weight->values[i]);
    }
    return design;
}
