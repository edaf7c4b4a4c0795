// The permutations' shuffles alone, quen's stream beside the counter-based
// one (src/random/philox_permutation.h): 24 alleles x 1000 crosses,
// K = 100,000 permutations per iteration, in blocks of 256 as quenx's
// workers take them. The figure to read is ns_per_shuffle.
// Run: build/bench/quen_shuffle_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "data/cross_data.h"
#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "random/philox_permutation.h"

#include "generated_crosses.h"

namespace {

// Each iteration shuffles for fits or counters 1 to 100,000, and per_shuffle divides the
// iteration's time by this count.
constexpr int PERMUTATIONS = 100000;
// Blocks of 256 leave a short last block: 390 full blocks cover 99,840 permutations, so the block
// starting at 99,841 holds 160.
constexpr int BLOCK = 256;
constexpr std::uint32_t SEED = 20261211u;

// The data set is built once, on the first call, and shared by every benchmark; a refused parse
// exits so that no benchmark times a partial data set.
const DataSet& data() {
    static const DataSet loaded = [] {
        DataSet d;
        std::istringstream in(additive_cross_data(24, 1000, 100000));
        if (parse_cross_data(in, "generated", d).status != DataStatus::ok) {
            std::fprintf(stderr, "generated data refused\n");
            std::exit(1);
        }
        return d;
    }();
    return loaded;
}

// outputs points into vectors, which is sized once at construction and never resized here, so the
// pointers stay valid for the Block's life.
struct Block {
    std::vector<PhenotypeVector> vectors = std::vector<PhenotypeVector>(BLOCK);
    std::vector<PhenotypeVector*> outputs;
    Block() {
        for (auto& v : vectors) outputs.push_back(&v);
    }
};

// The counter's value per iteration is PERMUTATIONS times 1e-9; as a rate it is divided by the
// time and then inverted, giving nanoseconds per shuffle: 5 ms an iteration gives 5e-3 / (1e5 x
// 1e-9) = 50 ns.
void per_shuffle(benchmark::State& state, double checksum) {
    state.counters["ns_per_shuffle"] =
        benchmark::Counter(PERMUTATIONS * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
    // Keeping checksum alive stops the shuffles whose first values feed it from being dropped as
    // unused work.
    benchmark::DoNotOptimize(checksum);
}

// quen's stream, one shuffle at a time from each fit's jumped state.
void BM_legacy_alone(benchmark::State& state) {
    const DataSet& d = data();
    PhenotypeVector permuted;
    double checksum = 0.0;
    for (auto _ : state) {
        for (int f = 1; f <= PERMUTATIONS; ++f) {
            // The state is rebuilt for each fit from SEED, f and the data's sizes, and that time
            // counts as part of the shuffle.
            std::uint32_t s = state_before_shuffle_for_fit(SEED, f, d.parameters, d.crosses);
            shuffle_phenotypes(permuted, d.phenotypes, s);
            checksum += permuted[0];
        }
    }
    per_shuffle(state, checksum);
}

// quen's stream as quenx shuffles today: four rank searches interleaved.
void BM_legacy_together(benchmark::State& state) {
    const DataSet& d = data();
    Block block;
    std::vector<std::uint32_t> states(BLOCK);
    double checksum = 0.0;
    for (auto _ : state) {
        for (int f = 1; f <= PERMUTATIONS; f += BLOCK) {
            const int count = std::min(BLOCK, PERMUTATIONS - f + 1);
            for (int i = 0; i < count; ++i) {
                // Every fit's state in the block is prepared before the one shared call, which
                // takes them as an array of count.
                states[static_cast<std::size_t>(i)] =
                    state_before_shuffle_for_fit(SEED, f + i, d.parameters, d.crosses);
            }
            shuffle_phenotypes_together(block.outputs.data(), d.phenotypes, states.data(), count);
            checksum += block.vectors[0][0];
        }
    }
    per_shuffle(state, checksum);
}

void BM_philox_alone(benchmark::State& state) {
    const DataSet& d = data();
    PhenotypeVector permuted;
    double checksum = 0.0;
    for (auto _ : state) {
        for (int k = 1; k <= PERMUTATIONS; ++k) {
            // The counter k alone picks the permutation, so nothing carries from one shuffle to
            // the next.
            philox_shuffle_phenotypes(permuted, d.phenotypes, SEED, static_cast<std::uint64_t>(k));
            checksum += permuted[0];
        }
    }
    per_shuffle(state, checksum);
}

void BM_philox_together(benchmark::State& state) {
    const DataSet& d = data();
    Block block;
    double checksum = 0.0;
    for (auto _ : state) {
        for (int k = 1; k <= PERMUTATIONS; k += BLOCK) {
            const int count = std::min(BLOCK, PERMUTATIONS - k + 1);
            // Unlike the legacy block, no per-fit states are prepared: the block's first k and its
            // size are passed directly.
            philox_shuffle_phenotypes_together(block.outputs.data(), d.phenotypes, SEED,
                                               static_cast<std::uint64_t>(k), count);
            checksum += block.vectors[0][0];
        }
    }
    per_shuffle(state, checksum);
}

}  // namespace

BENCHMARK(BM_legacy_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_legacy_together)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_philox_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_philox_together)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
