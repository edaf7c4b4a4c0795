// The hot path of a run: the fit error, and whole minimisations, at a typical
// size and at full capacity. Run: build/bench/quen_bench
#include <benchmark/benchmark.h>

#include <memory>

#include "data/design_matrix.h"
#include "fit/lanes.h"
#include "fit/model.h"
#include "fit/simplex.h"
#include "random/random_source.h"

namespace {

// phenotypes and design are references into data. They are declared after it, so they bind to an
// initialised member. make_problem builds each Problem with make_unique and hands out the pointer,
// so the references stay bound to that object's own data.
struct Problem {
    DataSet data;
    PhenotypeVector& phenotypes = data.phenotypes;
    Design& design = data.design;
    Simplex simplex;
    VertexErrors vertex_errors;
    // Seed of random15 in make_problem; randomise_simplex draws from it afterwards.
    std::uint32_t random_state = 1;
};

// Random crosses of n alleles with phenotypes around 20.
std::unique_ptr<Problem> make_problem(int n, int crosses) {
    auto p = std::make_unique<Problem>();
    DataSet& d = p->data;
    d.alleles = n;
    d.crosses = crosses;
    // n allele effects plus one per unordered pair of alleles. For example, n = 8 gives 8 + 28 =
    // 36, and n = 24 gives 24 + 276 = 300.
    d.parameters = n + n * (n - 1) / 2;
    d.lower = -10.0;
    d.upper = 10.0;
    d.budget = 100000;
    const auto m = static_cast<std::size_t>(d.parameters);
    d.design.assign(static_cast<std::size_t>(crosses), m);
    d.phenotypes.assign(static_cast<std::size_t>(crosses), 0.0);
    // The simplex has m + 1 vertices of m coordinates, each vertex with its own error.
    p->simplex.assign(m + 1, m);
    p->vertex_errors.assign(m + 1, 0.0);
    std::uint32_t& state = p->random_state;
    double mean = 0.0;
    for (int i = 0; i < crosses; ++i) {
        // Four draws per cross, each reduced modulo n to an allele index from 0 to n − 1.
        const int p1 = random15(state) % n, p2 = random15(state) % n;
        const int q1 = random15(state) % n, q2 = random15(state) % n;
        add_design_row(d.design[i], n, p1, p2, q1, q2);
        // random15 % 1000 lies in 0..999, so phenotypes fall between 20.0 and 23.996.
        d.phenotypes[i] = 20.0 + (random15(state) % 1000) / 250.0;
        // Each phenotype adds its share phenotype / crosses, so after the loop mean is the
        // average.
        mean = d.phenotypes[i] / crosses + mean;
    }
    d.mean = mean;
    return p;
}

void BM_fit_error(benchmark::State& state) {
    auto p = make_problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    // The simplex is randomised once before timing, and every iteration evaluates the same vertex
    // 0.
    randomise_simplex(p->data, 0, p->simplex, p->random_state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fit_error(p->data, p->simplex[0], p->phenotypes));
    }
}
// The arguments are alleles and crosses. 24 × 1000 is the full-capacity size.
BENCHMARK(BM_fit_error)->Args({4, 36})->Args({8, 200})->Args({24, 1000});

// The same through the index of non-zero cells, as the minimiser evaluates.
void BM_fit_error_indexed(benchmark::State& state) {
    auto p = make_problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto terms = std::make_unique<DesignTerms>();
    // The index of non-zero cells is built from the design once, outside the timed loop.
    index_design(p->data, *terms);
    randomise_simplex(p->data, 0, p->simplex, p->random_state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(fit_error(p->simplex[0], *terms, p->phenotypes));
    }
    // One item per iteration, so the reported rate is fit-error evaluations per second, comparable
    // with the lanes' rate.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fit_error_indexed)->Args({4, 36})->Args({6, 100})->Args({8, 200})->Args({24, 1000});

// One pass of the lane evaluation: as many fit errors as lanes, each on its
// own point and phenotypes. Items are fit-error evaluations; compare their
// rate with the indexed one-fit evaluation above.
void BM_lane_fit_errors(benchmark::State& state) {
    const int lanes = static_cast<int>(state.range(0));
    // Lane widths this processor lacks are reported as skipped instead of timed.
    if (!lane_count_supported(lanes)) {
        state.SkipWithError("this processor has no such lane width");
        return;
    }
    auto p = make_problem(static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    auto terms = std::make_unique<DesignTerms>();
    index_design(p->data, *terms);
    auto data = std::make_unique<LaneData>();
    make_lane_data(*data, p->data, lanes);
    randomise_simplex(p->data, 0, p->simplex, p->random_state);
    double* points[MAX_LANES];
    const PhenotypeVector* phenotypes[MAX_LANES];
    for (int l = 0; l < lanes; ++l) {
        // Lane l takes vertex l mod (m + 1), so lanes wrap when they outnumber the vertices. Every
        // lane uses the same phenotypes, given both by pointer and through set_lane_phenotypes.
        points[l] = p->simplex[l % (p->data.parameters + 1)];
        phenotypes[l] = &p->phenotypes;
        set_lane_phenotypes(*data, l, p->phenotypes);
    }
    double errors[MAX_LANES];
    for (auto _ : state) {
        lane_fit_errors(points, phenotypes, *terms, *data, errors);
        benchmark::DoNotOptimize(errors);
    }
    // Each pass makes one evaluation per lane, so items are iterations × lanes.
    state.SetItemsProcessed(state.iterations() * lanes);
}
// Each lane width of 2, 4 and 8 is timed at 6 × 100, 8 × 200 and 24 × 1000.
BENCHMARK(BM_lane_fit_errors)
    ->ArgsProduct({{2, 4, 8}, {6}, {100}})
    ->ArgsProduct({{2, 4, 8}, {8}, {200}})
    ->ArgsProduct({{2, 4, 8}, {24}, {1000}});

// One two-pass fit, as the permutation loop makes 1001 of.
void BM_two_pass_fit(benchmark::State& state) {
    auto p = make_problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto terms = std::make_unique<DesignTerms>();
    index_design(p->data, *terms);
    const int m = p->data.parameters;
    for (auto _ : state) {
        // There are two passes, from start rows 0 and 1. Each randomises a fresh simplex and
        // computes its vertex errors with the dense fit_error before the indexed minimisation.
        for (int start_row : {0, 1}) {
            randomise_simplex(p->data, start_row, p->simplex, p->random_state);
            for (int r = 0; r <= m; ++r) {
                p->vertex_errors[r] = fit_error(p->data, p->simplex[r], p->phenotypes);
            }
            // The evaluation count is required by minimise_simplex but is not reported.
            std::int64_t evaluations = 0;
            minimise_simplex(p->simplex, p->vertex_errors, m, FIT_TOLERANCE, *terms,
                             p->phenotypes, evaluations);
        }
        // This keeps the minimised simplex observable, so the work is not optimised away.
        benchmark::DoNotOptimize(p->simplex[0][0]);
    }
}
// Timed in milliseconds, and only at the two smaller sizes.
BENCHMARK(BM_two_pass_fit)->Args({4, 36})->Args({8, 200})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
