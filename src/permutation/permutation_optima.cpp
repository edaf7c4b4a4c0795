/*
 * Makes each permutation of a run again from its random state and solves its exact optimum on
 * worker threads. Workers take chunks of consecutive fit numbers from a shared atomic counter. For
 * each fit, the random state is jumped to the start of that fit's shuffle and the observed
 * phenotypes are shuffled into a buffer per worker. The solve is warm-started from the job's
 * start, and visit receives the result. A stopped run is checked once per chunk.
 */
#include "permutation/permutation_optima.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "permutation/workers.h"
#include "platform/run_stop.h"

namespace {

// Permutations a worker takes at a time: few enough to share the work
// evenly, enough that the shared counter is rarely touched.
constexpr int CHUNK = 16;

}  // namespace

void solve_permutation_range(const PermutationOptimaJob& job, int first_fit, int last_fit,
                             const PermutationOptimum& visit) {
    const ExactProblem& problem = job.problem;
    const int m = problem.parameters;
    const int crosses = problem.crosses;
    std::atomic<int> next{first_fit};
    const RunStop* stop = current_run_stop();
    const auto work = [&](int) {
        ExactWorkspace workspace;
        struct Permuted {
            PhenotypeVector values;
        };
        const auto permuted = std::make_unique<Permuted>();
        for (int first = next.fetch_add(CHUNK); first <= last_fit;
             first = next.fetch_add(CHUNK)) {
            check_run_stop(stop);
            const int last = std::min(first + CHUNK - 1, last_fit);
            for (int f = first; f <= last; ++f) {
                std::uint32_t state = state_before_shuffle_for_fit(job.first_state, f, m, crosses);
                shuffle_phenotypes(permuted->values, job.observed_phenotypes, state);
                visit(f, permuted->values,
                      solve_exact(problem, permuted->values.data(), workspace, &job.start));
            }
        }
    };
    // Rounds the chunk count up: fits 1..1000 give (999 + 16) / 16 = 63 chunks, so at most 63
    // workers.
    const int chunks = std::max(1, (last_fit - first_fit + CHUNK) / CHUNK);
    run_on_workers(std::clamp(job.workers, 1, chunks), work);
}
