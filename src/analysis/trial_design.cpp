/*
 * Builds the nuisance part of one trait's field-trial model over the crosses the trait uses: an
 * intercept, dummy columns for environment levels and for blocks (nested within each environment
 * when both factors exist), and one column per covariate. The add lambda appends a column, its
 * name and the current source index together, so z's columns, terms and source stay aligned;
 * next_source must run before a factor's columns are added. It then fills the optional weights,
 * maternal allele counts and per-cross environment indices, plus the permutation groups and
 * whether each environment-by-block cell falls in one group.
 */
#include "analysis/trial_design.h"

#include <array>
#include <map>
#include <utility>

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

// Gives "factor=level" with both parts passed through shown_utf8; level must be a valid index into
// factor.levels.
std::string level_name(const FactorColumn& factor, int level) {
    return shown_utf8(factor.name) + "=" + shown_utf8(factor.levels[static_cast<std::size_t>(level)]);
}

}  // namespace

TrialDesign trial_design(const CrossTable& table, std::size_t t, TrialGenetics genetics) {
    const TrialColumns& trial = table.trial;
    const std::vector<std::size_t> rows = used_rows(table.traits.at(t));
    const auto n = static_cast<Eigen::Index>(rows.size());
    std::vector<Eigen::VectorXd> columns;
    TrialDesign design;
    // Stays -1 until the first next_source call, so the intercept's term records -1 as its source.
    int source = -1;  // of the terms being added
    // Column r holds value_of evaluated at the table row rows[r], so z's rows follow the used
    // crosses in row order.
    const auto add = [&](std::string name, const auto& value_of) {
        Eigen::VectorXd column(n);
        for (Eigen::Index r = 0; r < n; ++r) column(r) = value_of(rows[static_cast<std::size_t>(r)]);
        columns.push_back(std::move(column));
        design.terms.push_back(std::move(name));
        design.source.push_back(source);
    };
    // The new source's index is the number of sources already recorded, so indices run 0, 1, 2 in
    // the order the factors and covariates are added.
    const auto next_source = [&](const std::string& name, const char* kind) {
        source = static_cast<int>(design.sources.size());
        design.sources.push_back(shown_utf8(name));
        design.source_kinds.push_back(kind);
    };
    add("intercept", [](std::size_t) { return 1.0; });
    // A column for each level of the factor that the used crosses within
    // the group have, but the first: its effect against the first.
    const auto add_levels = [&](const FactorColumn& factor, auto&& in_group,
                                const std::string& suffix) {
        // Only levels that occur among used crosses in the group count, and the first of those is
        // the reference with no column. Example: levels {a, b, c} with used crosses at b and c
        // only gives one column, for c, and b is the reference.
        std::vector<char> seen(factor.levels.size(), 0);
        for (const std::size_t i : rows) {
            if (in_group(i)) seen[static_cast<std::size_t>(factor.level[i])] = 1;
        }
        bool first = true;
        for (std::size_t l = 0; l < factor.levels.size(); ++l) {
            if (!seen[l]) continue;
            if (first) {
                first = false;
                continue;
            }
            const int level = static_cast<int>(l);
            add(level_name(factor, level) + suffix, [&factor, level, &in_group](std::size_t i) {
                return in_group(i) && factor.level[i] == level ? 1.0 : 0.0;
            });
        }
    };
    const auto everywhere = [](std::size_t) { return true; };
    if (trial.environment) {
        next_source(trial.environment->name, "environment");
        add_levels(*trial.environment, everywhere, "");
    }
    // One block source covers every block column, including the nested columns of all
    // environments.
    if (trial.block) next_source(trial.block->name, "block");
    if (trial.block && !trial.environment) add_levels(*trial.block, everywhere, "");
    if (trial.block && trial.environment) {
        // A block is nested in its environment: each environment's own.
        const FactorColumn& env = *trial.environment;
        // Each environment level gets its own reference block, the first block seen there; an
        // environment with one block, or with no used crosses, adds no column.
        for (std::size_t e = 0; e < env.levels.size(); ++e) {
            const int level = static_cast<int>(e);
            add_levels(*trial.block,
                       [&env, level](std::size_t i) { return env.level[i] == level; },
                       " in " + level_name(env, level));
        }
    }
    for (const NumberColumn& covariate : trial.covariates) {
        next_source(covariate.name, "covariate");
        add(shown_utf8(covariate.name), [&covariate](std::size_t i) { return covariate.values[i]; });
    }
    // z is n rows by one column per added term, copied in the order the terms were added.
    design.z.resize(n, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t c = 0; c < columns.size(); ++c) {
        design.z.col(static_cast<Eigen::Index>(c)) = columns[c];
    }
    if (trial.weight) {
        // Weights follow the same row order as z, one per used cross.
        for (const std::size_t i : rows) design.weights.push_back(trial.weight->values[i]);
        design.weight = shown_utf8(trial.weight->name);
    }
    if (genetics.maternal) {
        // An index outside the labels (none in a table's used crosses) adds nothing.
        const auto alleles = static_cast<Eigen::Index>(table.labels.size());
        // One column per label; each row counts how many of the cross's first two allele entries
        // are each allele, so a row's entries sum to at most 2, and entries outside 0 .. labels -
        // 1 are skipped.
        design.maternal = Eigen::MatrixXd::Zero(n, alleles);
        for (Eigen::Index r = 0; r < n; ++r) {
            const std::array<int, 4>& cross = table.alleles[rows[static_cast<std::size_t>(r)]];
            for (int parent = 0; parent < 2; ++parent) {
                if (cross[static_cast<std::size_t>(parent)] >= 0 && cross[static_cast<std::size_t>(parent)] < alleles) {
                    design.maternal(r, cross[static_cast<std::size_t>(parent)]) += 1.0;
                }
            }
        }
    }
    if (genetics.gxe && trial.environment) {
        const FactorColumn& env = *trial.environment;
        // -1 marks environment levels that no used cross has; the others are numbered from 0 in
        // level order. Example: levels {n, s, e} with used crosses only in n and e gives n to 0, e
        // to 1, and environments ["n", "e"].
        std::vector<int> index(env.levels.size(), -1);
        for (const std::size_t i : rows) index[static_cast<std::size_t>(env.level[i])] = 0;
        for (std::size_t l = 0; l < index.size(); ++l) {
            if (index[l] < 0) continue;
            index[l] = static_cast<int>(design.environments.size());
            design.environments.push_back(shown_utf8(env.levels[l]));
        }
        for (const std::size_t i : rows) {
            design.environment.push_back(index[static_cast<std::size_t>(env.level[i])]);
        }
    }
    if (trial.within) {
        design.within = shown_utf8(trial.within->name);
        // Within blocks that are nested in environments: each environment's
        // own block, not the blocks of one label across environments.
        const bool nested = trial.environment && trial.block && trial.within->name == trial.block->name;
        const auto blocks = static_cast<int>(trial.block ? trial.block->levels.size() : 0);
        for (const std::size_t i : rows) {
            // env * blocks + block gives each environment-and-block pair its own group. Example:
            // with 3 block levels, environment 1 and block 2 make group 5.
            design.group.push_back(nested ? trial.environment->level[i] * blocks + trial.block->level[i]
                                          : trial.within->level[i]);
        }
        if (nested) design.within += " within " + shown_utf8(trial.environment->name);
        // A cell of the factors in the model (the whole trial without them)
        // with two groups: the model does not hold the groups' means.
        std::map<std::pair<int, int>, int> group_of_cell;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::size_t i = rows[r];
            const std::pair<int, int> cell{trial.environment ? trial.environment->level[i] : 0,
                                           trial.block ? trial.block->level[i] : 0};
            const auto [at, added] = group_of_cell.emplace(cell, design.group[r]);
            // emplace keeps the first group seen for the cell; a later cross of the same cell in
            // another group means the model's terms do not hold that group's mean.
            if (!added && at->second != design.group[r]) design.groups_in_model = false;
        }
    }
    return design;
}
