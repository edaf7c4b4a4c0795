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

// Hears how many more permutations are done, from one thread at a time.
using PermutationsDone = std::function<void(int count)>;

// Permutations 1..permutations of the run whose random state at fit 0 was
// first_state, solved on `workers` threads in chunks. Each optimum depends
// only on its permutation and `start`, never on the thread that found it.
void solve_permutation_optima(const ExactProblem& problem,
                              const PhenotypeVector& observed_phenotypes,
                              std::uint32_t first_state, const ExactSolution& start,
                              int permutations, int workers, const PermutationOptimum& visit,
                              const PermutationsDone& done = {});

// The same for permutations first..last of that run only: a job's share.
void solve_permutation_range(const ExactProblem& problem,
                             const PhenotypeVector& observed_phenotypes,
                             std::uint32_t first_state, const ExactSolution& start, int first,
                             int last, int workers, const PermutationOptimum& visit,
                             const PermutationsDone& done = {});
