// What a run is asked to do: the method, the coding and test, the input's
// reading and the outputs. The command line fills it (programs/quenx), the
// library and the R package too; the analysis and the outputs read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inference/coding.h"
#include "random/philox_permutation.h"

enum class Method { exact, simplex };


// Which permutation test gives p_two_sided and p_max_t: per-effect
// Freedman-Lane (effect) or the whole-phenotype shuffle of every fit (raw).
enum class TestKind { effect, raw };

// Where the permutations come from (src/random/README.md): philox, the
// counter-based stream whose permutation k is a function of (seed, k) alone
// and uniform at any number of crosses; or legacy, the stream that quen
// draws from, for a run that must reproduce quen or a result made before
// the counter-based stream (and for the simplex, whose fits draw from it).
enum class Rng { philox, legacy };

inline constexpr int MAX_PERMUTATIONS = 1000000;
inline constexpr int MAX_THREADS = 1024;

// What the analysis does beyond the legacy raw test; the defaults are the
// legacy run's.
struct EffectChoices {
    Coding coding = Coding::legacy;
    int reference_label = 0;  // 1-based allele label, for Coding::reference
    TestKind test = TestKind::raw;
    // The reference allele's label as the outputs name it, when the data
    // label alleles by text (a table); empty: the number reference_label.
    std::string reference_name = {};
    // Sum-to-zero: the alleles whose effects sum to zero, 1 for each, as the
    // analysis finds them (sum_to_zero_alleles); empty: every allele.
    std::vector<char> summed = {};
    Rng rng = Rng::legacy;
};

struct QuenxSettings {
    std::string data_file = "quendata.txt";
    Method method = Method::exact;
    int permutations = 1000;
    std::uint32_t seed = 0;
    std::string prefix = "quenx";
    int threads = 1;
    bool quiet = false;
    Coding coding = Coding::sum_to_zero;
    // The reference allele's label (1 to the number of alleles), checked
    // against the data once it is read.
    int reference_label = 0;
    TestKind test = TestKind::effect;
    bool report = false;  // also PREFIX.html, the page of plots
    bool keep_permutations = false;  // also PREFIX.permutations.tsv, every fit
    Rng rng = Rng::philox;  // legacy for the simplex
    // The reference allele's label as given, for a table (any text).
    std::string reference_name;
    // For a table: the allele columns (none: the default names), the trait
    // columns (none: every numeric one) and fields read as missing besides
    // the default ones.
    std::vector<std::string> allele_columns;
    std::vector<std::string> trait_columns;
    std::vector<std::string> missing_values;
    // For a table: the box (none given: unbounded) and the simplex budget;
    // today's format has both in its header.
    bool bounds_given = false;
    double lower = 0.0, upper = 0.0;
    bool budget_given = false;
    int budget = 0;
    // For a table: a field trial's columns (none named: no trial terms),
    // and the permutations' groups ("" none; --env's column when only
    // --env is given).
    std::string environment, block, weight, within;
    // For a table: the column each of whose levels is analysed on its own
    // ("": none).
    std::string by;
    std::vector<std::string> covariates;
    // For a table: the mother's (first parent's) allele effects in the
    // model, and the allele-by-environment test.
    bool maternal = false;
    bool gxe = false;
    // --chunk I/N: make only chunk I of N of the permutations and write
    // PREFIX.part.json for `quenx merge`; 0/0 for the whole run.
    int chunk = 0;
    int chunks = 0;
};

// The data file name that reads standard input.
inline constexpr const char* STANDARD_INPUT = "-";

inline const char* method_name(Method method) {
    return method == Method::exact ? "exact" : "simplex";
}

// "legacy", "sum-to-zero" or "reference=LABEL".
inline std::string coding_name(Coding coding, int reference_label) {
    switch (coding) {
        case Coding::legacy: return "legacy";
        case Coding::sum_to_zero: return "sum-to-zero";
        case Coding::reference: break;
    }
    return "reference=" + std::to_string(reference_label);
}

// The coding as the outputs name it, the reference by its label.
inline std::string coding_name(const EffectChoices& choices) {
    if (choices.coding == Coding::reference && !choices.reference_name.empty()) {
        return "reference=" + choices.reference_name;
    }
    return coding_name(choices.coding, choices.reference_label);
}

inline const char* test_name(TestKind test) {
    return test == TestKind::effect ? "effect" : "raw";
}

// "philox" or "legacy", as --rng takes it.
inline const char* rng_name(Rng rng) { return rng == Rng::philox ? "philox" : "legacy"; }

// The generator and the version of the way it makes permutations, as the
// results record them: a stream whose permutations change takes a new name.
inline std::string rng_stream(Rng rng) {
    return rng == Rng::philox ? std::string(PHILOX_STREAM) : "quen lcg32 15-bit v1";
}
