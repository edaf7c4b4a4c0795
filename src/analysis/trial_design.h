// The part of a field trial's model beside the genotype, for one trait:
// the columns of its nuisance terms over the crosses the trait uses, and
// their weights. The genetic effects are estimated with these terms free
// (src/analysis/README.md, Field trials).
#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <string>
#include <vector>

#include "data/cross_table.h"

struct TrialDesign {
    // Used crosses (in row order) x terms: the intercept; each environment
    // but the first (its effect against the first); within each
    // environment, each block but the first present there (a block is
    // nested in its environment); each covariate as read.
    Eigen::MatrixXd z;
    // The terms' names as the outputs write them: "intercept",
    // "site=south", "rep=2 in site=north" ("rep=2" without an environment),
    // "stand".
    std::vector<std::string> terms;
    // One per used cross: the weight column's value; empty without one.
    std::vector<double> weights;
    std::string weight;  // the weight column's name, "" without one
    // Per term, the factor or covariate it belongs to (-1: the intercept),
    // whose share of the variance the outputs give under sources' names:
    // "site", "rep", "stand".
    std::vector<int> source;
    std::vector<std::string> sources;
    std::vector<std::string> source_kinds;  // "environment", "block" or "covariate"
    // The permutations' groups: the column's name ("rep within site" for the
    // blocks nested in the environments), and one level per used cross;
    // empty: the permutations take every cross.
    std::string within;
    std::vector<int> group;
    // Whether the model holds the groups' means: each cell of the trial's
    // factors (environment by block) lies in one group.
    bool groups_in_model = true;
    // Maternal allele effects (the first parent is the mother): used crosses
    // x alleles, how many of the mother's two alleles are each allele; no
    // columns without them.
    Eigen::MatrixXd maternal;
    // The allele-by-environment test: each used cross's environment (0 ..
    // environments - 1, in the order of the levels the used crosses have)
    // and the environments' names; empty without it.
    std::vector<int> environment;
    std::vector<std::string> environments;
};

// What a trial's genetic part has beside the alleles and pairs.
struct TrialGenetics {
    bool maternal = false;  // the mother's allele effects
    bool gxe = false;       // allele effects per environment, tested against common ones
};

// The trial design of trait t of the table; the intercept alone when the
// table names no trial column. gxe needs the table's environment.
TrialDesign trial_design(const CrossTable& table, std::size_t t, TrialGenetics genetics = {});
