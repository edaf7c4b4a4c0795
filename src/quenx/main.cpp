// quenx: quen's analysis with a command line, the exact least-squares fit,
// any number of permutations and machine-readable output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "data/cross_data.h"
#include "data/escape.h"
#include "quenx/analysis.h"
#include "quenx/effect_analysis.h"
#include "quenx/html_input.h"
#include "quenx/options.h"
#include "quenx/outputs.h"
#include "quenx/progress_bar.h"
#include "quenx/split_run.h"
#include "run/clock_seed.h"
#include "run/cpu_count.h"

namespace {

// quenx takes any data that fits in memory, up to a cap on the alleles that
// keeps a mistyped header from asking for terabytes: 200 alleles are 20,100
// parameters, and every cross of them takes some 0.5 MB.
constexpr ReadLimits QUENX_LIMITS{200, std::numeric_limits<std::int32_t>::max(), true};

// Writes text to standard output and makes sure it got there; a failure is
// named with the system's reason (a full disk, a closed pipe).
int print_to_stdout(const std::string& text) {
    errno = 0;
    int error = std::fputs(text.c_str(), stdout) == EOF ? errno : 0;
    if (std::fflush(stdout) != 0 && error == 0) error = errno;
    if (error == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "Error: standard output: cannot write: %s\n",
                 std::strerror(error != 0 ? error : EIO));
    return 1;
}

int run_quenx(int argc, char** argv) {
    std::string threads_warning;
    const int threads = default_threads(std::getenv("SLURM_CPUS_PER_TASK"), available_cpus(),
                                        threads_warning);
    const OptionsOutcome options = parse_options(argc, argv, clock_seed(), threads);
    if (options.end == OptionsEnd::print) return print_to_stdout(options.text);
    if (options.end == OptionsEnd::error) {
        std::fprintf(stderr, "%s\n", options.text.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    const QuenxSettings& settings = options.settings;
    // Before any work: the results must never replace the data they came from.
    const std::string clash =
        settings.chunk > 0 ? part_replaces_data(settings.prefix, settings.data_file)
                           : output_replaces_data(settings.prefix, settings.data_file, settings.report);
    if (!clash.empty()) {
        std::fprintf(stderr, "%s\n", clash.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    std::fprintf(stderr, "%s\n", describe_settings(settings).c_str());
    if (!threads_warning.empty()) std::fprintf(stderr, "%s\n", threads_warning.c_str());

    DataSet data_set;
    DataOutcome data;
    try {
        data = read_cross_data(settings.data_file, data_set, QUENX_LIMITS);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr,
                     "Error: %s: not enough memory for %d crosses of %d parameters (%.3g GB)\n",
                     settings.data_file.c_str(), data_set.crosses, data_set.parameters,
                     analysis_bytes(data_set.crosses, data_set.parameters) / 1e9);
        return 1;
    }
    if (data.status == DataStatus::cannot_open) {
        std::fprintf(stderr, "Error: Cannot open %s file!\n",
                     escape_bytes(settings.data_file, Keep::utf8).c_str());
        // A file that is there but cannot be read: the system's reason, as quen gives it.
        if (!data.reason.empty()) std::fprintf(stderr, "%s\n", data.reason.c_str());
        return 1;
    }
    if (data.status == DataStatus::refused) {
        std::fprintf(stderr, "%s\n", data.error.c_str());
        return 1;
    }
    // Of the bytes just read, before a long analysis gives them time to change.
    const std::string data_checksum =
        settings.report || settings.chunk > 0 ? file_sha256(settings.data_file) : "";
    if (settings.coding == Coding::reference && settings.reference_label > data_set.alleles) {
        std::fprintf(stderr, "Error: --coding: reference=%d: the data have %d alleles (labels 1 to %d)\n",
                     settings.reference_label, data_set.alleles, data_set.alleles);
        return OPTIONS_ERROR_STATUS;
    }
    // The starting simplex's warning concerns the simplex alone.
    std::vector<std::string> data_warnings;
    for (const auto& warning : data.warnings) {
        if (settings.method == Method::exact && is_starting_simplex_warning(warning)) continue;
        data_warnings.push_back(warning);
    }
    for (const auto& warning : data_warnings) std::fprintf(stderr, "%s\n", warning.c_str());

    ProgressBar bar(stderr);
    const bool show_progress = !settings.quiet && isatty(2);
    const PermutationProgress progress = [&bar, show_progress](int done, int total) {
        if (show_progress) bar.show(done, total);
    };
    AnalysisResult result;
    AnalysisPart part;  // --chunk: this job's share
    try {
        const EffectChoices choices{settings.coding, settings.reference_label, settings.test};
        if (settings.chunk > 0) {
            part = analyse_part(data_set, settings.method, settings.seed, settings.permutations,
                                chunk_range(settings.chunk, settings.chunks, settings.permutations),
                                settings.threads, progress, choices, settings.report);
        } else {
            result = analyse(data_set, settings.method, settings.seed, settings.permutations,
                             settings.threads, progress, choices, settings.report);
        }
    } catch (const std::bad_alloc& shortage) {
        // The analysis names the storage it could not have.
        bar.finish();
        std::fprintf(stderr, "Error: %s\n",
                     dynamic_cast<const AnalysisOutOfMemory*>(&shortage) != nullptr
                         ? shortage.what()
                         : "not enough memory for the analysis");
        return 1;
    } catch (const std::exception&) {
        // The progress line ends before the message that main prints.
        bar.finish();
        throw;
    }
    bar.finish();
    if (settings.chunk > 0) return write_chunk_part(settings, part, data_checksum, data_warnings);
    for (const auto& warning : result.warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    // The JSON keeps every warning of the run, the reader's first.
    result.warnings.insert(result.warnings.begin(), data_warnings.begin(), data_warnings.end());

    // JSON strings are UTF-8: a data file name that is not, and any warning
    // that quotes it, is written with those bytes escaped.
    QuenxSettings for_json = settings;
    for_json.data_file = json_text(settings.data_file);
    for (auto& warning : result.warnings) warning = json_text(warning);
    OutputFiles files{text_report(result), tsv_report(result), ""};
    const std::string run_id = make_run_id(settings.seed);
    if (settings.report) files.html = report_page(result, for_json, data_checksum, run_id);
    // The JSON, renamed into place last, names the run and the files that
    // belong with it, so that a set mixed by a SIGKILL between the renames
    // can be told.
    files.json = with_manifest(json_report(result, for_json), run_id, files.text, files.tsv,
                               files.html);
    const std::string error = write_output_files(settings.prefix, files);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The summary names the files by the prefix, shown as every message shows it.
    QuenxSettings shown = settings;
    shown.prefix = escape_bytes(settings.prefix, Keep::utf8);
    return print_to_stdout(summary(result, shown));
}

}  // namespace

int main(int argc, char** argv) {
    // Whatever fails unforeseen ends the run with a message, never an abort.
    try {
        if (argc > 1 && std::strcmp(argv[1], "merge") == 0) return run_merge(argc - 1, argv + 1);
        return run_quenx(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", escape_bytes(e.what(), Keep::utf8).c_str());
        return 1;
    }
}
