// quenx's command line: parsed into settings, or into the one message to
// print and the exit status to end with. Reads no file and touches none.
#pragma once

#include <cstdint>
#include <string>

enum class Method { exact, simplex };

inline constexpr int MAX_PERMUTATIONS = 1000000;
inline constexpr int MAX_THREADS = 1024;

struct QuenxSettings {
    std::string data_file = "quendata.txt";
    Method method = Method::exact;
    int permutations = 1000;
    std::uint32_t seed = 0;
    std::string prefix = "quenx";
    int threads = 1;
    bool quiet = false;
};

enum class OptionsEnd {
    run,    // settings hold what to do
    print,  // --help or --version: print text to standard output, status 0
    error,  // print text (one "Error: " line) to standard error, status 2
};

struct OptionsOutcome {
    OptionsEnd end = OptionsEnd::run;
    std::string text;
    QuenxSettings settings;
};

inline constexpr int OPTIONS_ERROR_STATUS = 2;

// The defaults that come from outside the command line, passed in so that
// parsing stays a pure function: the clock's second and the processors.
OptionsOutcome parse_options(int argc, const char* const* argv, std::uint32_t default_seed,
                             int default_threads);

inline const char* method_name(Method method) {
    return method == Method::exact ? "exact" : "simplex";
}

// The options in effect, for the first line on standard error.
std::string describe_settings(const QuenxSettings& settings);
