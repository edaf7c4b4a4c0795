// The exact optimum of every permutation of a run, made again from the
// random state that made it and warm-started from the observed optimum:
// what both programs judge their permutation fits by.
#pragma once

#include <cstdint>
#include <functional>

#include "data/data_set.h"
#include "exact/bounded_least_squares.h"

// Hears of permutation f, its phenotypes and its optimum, on the worker that
// solved it: calls come from several threads at once, each with its own f.
using PermutationOptimum =
    std::function<void(int fit, const PhenotypeVector& phenotypes, const ExactSolution& optimum)>;

// The optima of one run's permutations: the problem, the observed
// phenotypes, the random state at fit 0 from which every permutation is made
// again, the start every solve is warm-started from (the observed optimum),
// and the threads that solve them.
struct PermutationOptimaJob {
    const ExactProblem& problem;
    const PhenotypeVector& observed_phenotypes;
    std::uint32_t first_state;
    const ExactSolution& start;
    int workers = 1;
};

// Permutations first..last of the run (1-based), solved on the job's
// workers in chunks. Each optimum depends only on its permutation and the
// start, never on the thread that found it.
void solve_permutation_range(const PermutationOptimaJob& job, int first, int last,
                             const PermutationOptimum& visit);
