// quenx's exact permutation fits in blocks, against their floor and against
// the one-by-one solves they replace, all in one run (the machine is noisy:
// the ratios are what to read).
//
// 1. 24 alleles x 1000 crosses: the floor, one level-3 product of Q^T with
//    K permuted vectors plus one triangular solve of the K right-hand sides
//    (in slices of 4096 columns, so that the vectors fit in memory), and the
//    fits (run_exact_fits) at K = 100,000, on one thread; their ratio.
// 2. A replicated diallel, 10 parents, 20 replicates of each of the 55
//    crosses: the block solves with and without grouping the repeated rows.
// 3. The crossover of grouping: N = 1000 crosses of D distinct rows (of
//    fewer distinct ones where two crosses happen to coincide).
//
// Run: build/bench/quen_batched_bench [permutations [fits]]   (default 100000;
// fits: only the fits at full size, for a profiler)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/cross_data.h"
#include "permutation/permutation_optima.h"
#include "exact/batched_solver.h"
#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "analysis/analysis.h"

#include "generated_crosses.h"

namespace {

// Processor time of the whole process: on a machine shared with other work
// it counts what this run did, not how long it waited. Every figure below is
// of one thread, except the one that says otherwise.
struct Clock {
    double cpu;
    std::chrono::steady_clock::time_point wall;
};

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Clock start_clock() { return {cpu_now(), std::chrono::steady_clock::now()}; }

double seconds_since(const Clock& start) { return cpu_now() - start.cpu; }

double wall_seconds_since(const Clock& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start.wall).count();
}

void load(const std::string& text, DataSet& data) {
    std::istringstream in(text);
    const ReadLimits quenx_limits{200, std::numeric_limits<std::int32_t>::max(), true};
    const DataOutcome outcome = parse_cross_data(in, "generated", data, quenx_limits);
    if (outcome.status != DataStatus::ok) {
        std::fprintf(stderr, "generated data refused: %s\n", outcome.error.c_str());
        std::exit(1);
    }
}

std::unique_ptr<ExactProblem> problem_of(const DataSet& data) {
    return make_exact_problem(data.design, data.crosses, data.alleles, data.lower, data.upper,
                              data.mean);
}

// The floor: Q^T times K permuted vectors and R^-1 times the result.
double floor_seconds(const ExactProblem& problem, const DataSet& data, int permutations) {
    const int n = problem.crosses, m = problem.parameters;
    const int slice = 4096;
    const Eigen::MatrixXd qt =
        (problem.qr.householderQ() * Eigen::MatrixXd::Identity(n, m)).transpose();
    const Eigen::MatrixXd r = problem.qr.matrixR().topLeftCorner(m, m).triangularView<Eigen::Upper>();
    Eigen::MatrixXd y(n, slice);
    PhenotypeVector permuted;
    for (int c = 0; c < slice; ++c) {
        permutation_for_fit(data, 1u, c + 1, permuted);
        for (int i = 0; i < n; ++i) y(i, c) = permuted[static_cast<std::size_t>(i)] - data.mean;
    }
    Eigen::MatrixXd d(m, slice);
    double checksum = 0.0;
    const auto start = start_clock();
    for (int done = 0; done < permutations; done += slice) {
        const int width = std::min(slice, permutations - done);
        d.leftCols(width).noalias() = qt * y.leftCols(width);
        r.triangularView<Eigen::Upper>().solveInPlace(d.leftCols(width));
        checksum += d(0, 0);
    }
    const double seconds = seconds_since(start);
    if (checksum == 0.123456789) std::printf(" ");
    return seconds;
}

// The shuffles alone, one by one and four interleaved, K of them.
void shuffle_seconds(const DataSet& data, int permutations, double& alone, double& together) {
    PhenotypeVector permuted;
    double checksum = 0.0;
    auto start = start_clock();
    for (int f = 1; f <= permutations; ++f) {
        std::uint32_t state = state_before_shuffle_for_fit(1u, f, data.parameters, data.crosses);
        shuffle_phenotypes(permuted, data.phenotypes, state);
        checksum += permuted[0];
    }
    alone = seconds_since(start);
    std::vector<PhenotypeVector> block(256);
    std::vector<PhenotypeVector*> outputs;
    for (auto& v : block) outputs.push_back(&v);
    std::vector<std::uint32_t> states(256);
    start = start_clock();
    for (int f = 1; f <= permutations; f += 256) {
        const int count = std::min(256, permutations - f + 1);
        for (int i = 0; i < count; ++i) {
            states[static_cast<std::size_t>(i)] =
                state_before_shuffle_for_fit(1u, f + i, data.parameters, data.crosses);
        }
        shuffle_phenotypes_together(outputs.data(), data.phenotypes, states.data(), count);
        checksum -= block[0][0];
    }
    together = seconds_since(start);
    if (checksum == 0.123456789) std::printf(" ");
}

double fits_seconds(const ExactProblem& problem, const DataSet& data, int permutations,
                    int threads, int& uncertified) {
    // Several threads: the time a user waits.
    const std::size_t stride = static_cast<std::size_t>(permutations) + 1;
    std::vector<double> estimates(stride * static_cast<std::size_t>(problem.parameters));
    std::vector<double> r_squared(stride);
    const auto start = start_clock();
    const ExactFits fits = run_exact_fits({problem, data, 1u, threads}, permutations,
                                          estimates.data(), r_squared.data());
    const double seconds = threads == 1 ? seconds_since(start) : wall_seconds_since(start);
    uncertified = fits.uncertified_permutations;
    return seconds;
}

// Today's one-by-one solves of the same permutations, on one thread.
double one_by_one_seconds(const ExactProblem& problem, const DataSet& data, int permutations) {
    ExactWorkspace workspace;
    const ExactSolution start = solve_exact(problem, data.phenotypes.data(), workspace);
    double checksum = 0.0;
    const auto begin = start_clock();
    solve_permutation_range(
        {problem, data.phenotypes, 1u, start}, 1, permutations,
        [&](int, const PhenotypeVector&, const ExactSolution& s) { checksum += s.parameters[0]; });
    const double seconds = seconds_since(begin);
    if (checksum == 0.123456789) std::printf(" ");
    return seconds;
}

// Block solves alone (the phenotypes permuted beforehand), one thread.
double block_seconds(const ExactProblem& problem, const BatchedExact& batched,
                     const DataSet& data, int permutations) {
    ExactWorkspace single;
    const ExactSolution start = solve_exact(problem, data.phenotypes.data(), single);
    const int width = batched.width;
    std::vector<PhenotypeVector> y(static_cast<std::size_t>(width));
    std::vector<const double*> vectors;
    for (int c = 0; c < width; ++c) {
        permutation_for_fit(data, 1u, c + 1, y[static_cast<std::size_t>(c)]);
        vectors.push_back(y[static_cast<std::size_t>(c)].data());
    }
    BatchWorkspace workspace;
    std::vector<ExactSolution> solutions(static_cast<std::size_t>(width));
    double checksum = 0.0;
    const auto begin = start_clock();
    for (int done = 0; done < permutations; done += width) {
        solve_exact_block(problem, batched, vectors.data(), width, 0, &start, workspace,
                          solutions.data());
        checksum += solutions[0].parameters[0];
    }
    const double seconds = seconds_since(begin);
    if (checksum == 0.123456789) std::printf(" ");
    return seconds;
}

// 10 parents of distinct genotypes of 6 alleles, each of their 55 crosses
// (selfs included) `replicates` times, additive effects plus noise.
std::string diallel(int replicates) {
    std::mt19937 random(55);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int parent[10][2] = {{1, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5},
                               {5, 6}, {6, 6}, {1, 4}, {2, 5}, {3, 6}};
    std::ostringstream text;
    text << 6 << ' ' << 55 * replicates << " -10 10 200\n";
    for (int r = 0; r < replicates; ++r) {
        for (int a = 0; a < 10; ++a) {
            for (int b = a; b < 10; ++b) {
                double phenotype = 20.0 + noise(random);
                for (const int x : {parent[a][0], parent[a][1], parent[b][0], parent[b][1]}) {
                    phenotype += 0.25 * (x % 3);
                }
                char value[32];
                std::snprintf(value, sizeof value, "%.3f", phenotype);
                text << parent[a][0] << ' ' << parent[a][1] << ' ' << parent[b][0] << ' '
                     << parent[b][1] << ' ' << value << '\n';
            }
        }
    }
    return text.str();
}

// N crosses drawn from D distinct random crosses of 12 alleles.
std::string repeated_rows(int crosses, int distinct) {
    std::mt19937 random(static_cast<unsigned>(distinct));
    std::uniform_int_distribution<int> allele(1, 12);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::array<int, 4>> kinds(static_cast<std::size_t>(distinct));
    for (auto& k : kinds) {
        for (int& x : k) x = allele(random);
    }
    std::ostringstream text;
    text << 12 << ' ' << crosses << " -10 10 200\n";
    for (int i = 0; i < crosses; ++i) {
        const auto& k = kinds[static_cast<std::size_t>(i % distinct)];
        char value[32];
        std::snprintf(value, sizeof value, "%.3f", 20.0 + 0.25 * (k[0] % 5) + noise(random));
        text << k[0] << ' ' << k[1] << ' ' << k[2] << ' ' << k[3] << ' ' << value << '\n';
    }
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const int permutations = argc > 1 ? std::atoi(argv[1]) : 100000;
    if (argc > 2 && std::string(argv[2]) == "fits") {
        // Only the fits at full size, for a profiler.
        DataSet data;
        load(additive_cross_data(24, 1000, 200), data);
        const auto problem = problem_of(data);
        int uncertified = 0;
        std::printf("%.3f s\n", fits_seconds(*problem, data, permutations, 1, uncertified));
        return 0;
    }

    {
        DataSet data;
        load(additive_cross_data(24, 1000, 200), data);
        const auto problem = problem_of(data);
        std::printf("24 alleles, 1000 crosses (rank %d of %d), K = %d, one thread\n",
                    problem->rank, problem->parameters, permutations);
        const double floor = floor_seconds(*problem, data, permutations);
        int uncertified = 0;
        const double fits = fits_seconds(*problem, data, permutations, 1, uncertified);
        const int sample = std::min(permutations, 2000);
        const double old = one_by_one_seconds(*problem, data, sample) * permutations / sample;
        std::printf("  floor (Q^T product + triangular solve)  %8.2f s\n", floor);
        std::printf("  fits in blocks (run_exact_fits)         %8.2f s  = %.2f x the floor"
                    " (%d uncertified)\n", fits, fits / floor, uncertified);
        std::printf("  one by one (from %d permutations)     %8.2f s  = %.2f x the floor\n",
                    sample, old, old / floor);
        double alone = 0.0, together = 0.0;
        shuffle_seconds(data, permutations, alone, together);
        std::printf("  shuffles alone, one by one              %8.2f s  = %.2f x the floor\n",
                    alone, alone / floor);
        std::printf("  shuffles alone, four interleaved        %8.2f s  = %.2f x the floor\n",
                    together, together / floor);
        const double two = fits_seconds(*problem, data, permutations, 2, uncertified);
        std::printf("  fits in blocks on 2 threads (wall)      %8.2f s\n", two);
    }

    {
        DataSet data;
        load(diallel(20), data);
        const auto problem = problem_of(data);
        const int k = std::max(permutations / 5, 256);
        const auto grouped = make_batched_exact(*problem, RowGrouping::always);
        const auto plain = make_batched_exact(*problem, RowGrouping::never);
        std::printf("diallel: 10 parents, 20 x 55 crosses (%d distinct rows, rank %d of %d), "
                    "K = %d, one thread\n",
                    grouped->groups, problem->rank, problem->parameters, k);
        const double without = block_seconds(*problem, *plain, data, k);
        const double with = block_seconds(*problem, *grouped, data, k);
        std::printf("  block solves without grouping  %8.3f s\n", without);
        std::printf("  block solves with grouping     %8.3f s  (%.1f x faster)\n", with,
                    without / with);
        int uncertified = 0;
        const double fits = fits_seconds(*problem, data, k, 1, uncertified);
        std::printf("  whole fits (grouped, with permuting and R squared) %8.3f s\n", fits);
    }

    std::printf("grouping crossover: 1000 crosses of D distinct rows, 12 alleles, K = %d\n",
                std::max(permutations / 10, 256));
    for (const int distinct : {100, 250, 500, 750, 900, 1000, 1200, 1500}) {
        DataSet data;
        load(repeated_rows(1000, distinct), data);
        const auto problem = problem_of(data);
        const int k = std::max(permutations / 10, 256);
        const auto grouped = make_batched_exact(*problem, RowGrouping::always);
        const auto plain = make_batched_exact(*problem, RowGrouping::never);
        const double without = block_seconds(*problem, *plain, data, k);
        const double with = block_seconds(*problem, *grouped, data, k);
        std::printf("  D = %4d (%4d distinct): without %7.3f s, with %7.3f s, ratio %.2f\n",
                    distinct, grouped->groups, without, with, without / with);
    }
    return 0;
}
