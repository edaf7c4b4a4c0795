// Reading a wide table: the time per column must not grow with the number of
// columns (a header of 40,000 trait columns once took 8 s in a pairwise
// duplicate check).
#include <benchmark/benchmark.h>

#include <string>

#include "data/cross_table.h"

namespace {

// A header of the four allele columns and `columns` traits, three rows.
std::string wide_table(int columns) {
    std::string text = "p1a,p1b,p2a,p2b";
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "," + string.
    for (int c = 0; c < columns; ++c) {
        text += ",t";
        text += std::to_string(c);
    }
    text += "\n";
    const char* const alleles[] = {"A,A,B,B", "A,B,A,B", "B,B,A,A"};
    for (int r = 0; r < 3; ++r) {
        text += alleles[r];
        for (int c = 0; c < columns; ++c) {
            text += ',';
            text += std::to_string(r + c % 7);
            text += ".5";
        }
        text += "\n";
    }
    return text;
}

void ReadWideTable(benchmark::State& state) {
    const std::string text = wide_table(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const TableOutcome outcome = read_cross_table(std::string_view(text), "wide.csv", {});
        if (!outcome.table) state.SkipWithError(outcome.error.c_str());
        benchmark::DoNotOptimize(outcome.table);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(ReadWideTable)->Arg(10000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
