// quenx's command line: parsed into settings, or into the one message to
// print and the exit status to end with. Reads no file and touches none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/settings.h"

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

// quenx merge PART... [-o PREFIX] [--report] [-q]: the parts of one split run
// into the result files that the whole run writes.
struct MergeSettings {
    std::vector<std::string> parts;
    std::string prefix = "quenx";
    bool report = false;
    bool quiet = false;
};

struct MergeOptionsOutcome {
    OptionsEnd end = OptionsEnd::run;
    std::string text;
    MergeSettings settings;
};

// The merge's command line, the word "merge" already taken off.
MergeOptionsOutcome parse_merge_options(int argc, const char* const* argv);

// The options in effect, for the first line on standard error.
std::string describe_settings(const QuenxSettings& settings);
