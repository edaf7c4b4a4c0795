// quenx: quen's analysis with a command line, the exact least-squares fit,
// any number of permutations and machine-readable output.
#include <cstdio>
#include <new>
#include <unistd.h>

#include "data/cross_data.h"
#include "quenx/analysis.h"
#include "quenx/options.h"
#include "quenx/outputs.h"
#include "quenx/progress_bar.h"
#include "run/clock_seed.h"
#include "run/cpu_count.h"
#include "run_settings.h"
#include "run_storage.h"

namespace {

// Several megabytes at full capacity: static rather than on the stack.
RunStorage storage;

}  // namespace

int main(int argc, char** argv) {
    const OptionsOutcome options = parse_options(argc, argv, clock_seed(), available_cpus());
    if (options.end == OptionsEnd::print) {
        std::fputs(options.text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options.end == OptionsEnd::error) {
        std::fprintf(stderr, "%s\n", options.text.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    const QuenxSettings& settings = options.settings;
    std::fprintf(stderr, "%s\n", describe_settings(settings).c_str());

    const DataOutcome data = read_cross_data(settings.data_file, storage.design,
                                             storage.observed_phenotypes, storage.phenotypes);
    if (data.status == DataStatus::cannot_open) {
        std::fprintf(stderr, "Error: Cannot open %s file!\n", settings.data_file.c_str());
        return 1;
    }
    if (data.status == DataStatus::refused) {
        std::fprintf(stderr, "%s\n", data.error.c_str());
        return 1;
    }
    for (const auto& warning : data.warnings) std::fprintf(stderr, "%s\n", warning.c_str());

    ProgressBar bar(stderr);
    const bool show_progress = !settings.quiet && isatty(2);
    const PermutationProgress progress = [&bar, show_progress](int done, int total) {
        if (show_progress) bar.show(done, total);
    };
    AnalysisResult result;
    try {
        result = analyse(storage, settings.method, settings.seed, settings.permutations,
                         settings.threads, progress);
    } catch (const std::bad_alloc& shortage) {
        // The analysis names the storage it could not have.
        bar.finish();
        std::fprintf(stderr, "Error: %s\n",
                     dynamic_cast<const AnalysisOutOfMemory*>(&shortage) != nullptr
                         ? shortage.what()
                         : "not enough memory for the analysis");
        return 1;
    }
    bar.finish();
    for (const auto& warning : result.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    // The JSON keeps every warning of the run, the reader's first.
    result.warnings.insert(result.warnings.begin(), data.warnings.begin(), data.warnings.end());

    const OutputFiles files{text_report(result), tsv_report(result), json_report(result, settings)};
    const std::string error = write_output_files(settings.prefix, files);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::fputs(summary(result, settings).c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "Error: standard output: cannot write\n");
        return 1;
    }
    return 0;
}
