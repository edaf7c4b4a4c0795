// quenx: quen's analysis with a command line, the exact least-squares fit,
// any number of permutations and machine-readable output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "data/cross_data.h"
#include "data/cross_table.h"
#include "data/escape.h"
#include "analysis/warnings.h"
#include "analysis/analysis.h"
#include "analysis/effect_analysis.h"
#include "output/html_input.h"
#include "output/kept_fits.h"
#include "programs/quenx/options.h"
#include "output/outputs.h"
#include "programs/quenx/progress_bar.h"
#include "programs/quenx/split_run.h"
#include "analysis/table_analysis.h"
#include "output/table_outputs.h"
#include "platform/clock_seed.h"
#include "platform/cpu_count.h"

namespace {

// quenx takes any data that fits in memory, up to a cap on the alleles that
// keeps a mistyped header from asking for terabytes: 200 alleles are 20,100
// parameters, and every cross of them takes some 0.5 MB.
constexpr ReadLimits QUENX_LIMITS{200, std::numeric_limits<std::int32_t>::max(), true};

// Writes text to standard output and makes sure it got there; a failure is
// named with the system's reason (a full disk, a closed pipe).
int print_to_stdout(const std::string& text) {
    const std::string error = write_to_stdout(text);
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

// Writes the output set with standard output's text written after every file
// is on disk and before any is put in place: standard output that cannot be
// written leaves the old set whole. Returns the exit status, having said why.
int commit_with_summary(const std::string& prefix, const OutputFiles& files,
                        const std::string& summary_text) {
    OutputCalls calls;
    calls.before_commit = [&summary_text] { return write_to_stdout(summary_text); };
    const std::string error = write_output_files(prefix, files, calls);
    if (error.empty()) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

// The whole of standard input; false, with the system's reason in error, when
// it cannot be read (a folder, or closed).
bool read_standard_input(std::string& text, int& error) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// How messages and outputs name standard input.
constexpr const char* STANDARD_INPUT_NAME = "(standard input)";

// The first bytes of a data file, enough to tell its format; false when the
// file cannot be opened or read (the reader then says why, as it always has).
bool read_start(const std::string& path, std::string& start) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    char buffer[65536];
    in.read(buffer, sizeof buffer);
    start.assign(buffer, static_cast<std::size_t>(in.gcount()));
    return !in.bad();
}

// A table, unless the text starts with an integer, as today's format does,
// or holds nothing but blanks, which today's reader refuses as it always has.
bool is_table(std::string_view start) {
    const std::size_t first = start.find_first_not_of(" \t\r\n\v\f");
    return first != std::string_view::npos && !is_numeric_format(start);
}

// The first option that only a table takes, or "" when none is given.
std::string table_option_given(const QuenxSettings& s) {
    if (!s.allele_columns.empty()) return "--alleles";
    if (!s.trait_columns.empty()) return "--trait";
    if (!s.missing_values.empty()) return "--na";
    if (s.bounds_given) return "--bounds";
    if (s.budget_given) return "--budget";
    if (!s.environment.empty()) return "--env";
    if (!s.block.empty()) return "--block";
    if (!s.covariates.empty()) return "--covariate";
    if (!s.weight.empty()) return "--weight";
    if (!s.within.empty()) return "--permute-within";
    if (!s.by.empty()) return "--by";
    if (s.maternal) return "--maternal";
    if (s.gxe) return "--gxe";
    return "";
}

// Runs the analysis with the progress bar, ending it on every path. Returns
// false, having said why, when memory ran out.
template <typename Work>
bool with_progress(const QuenxSettings& settings, Work&& work) {
    ProgressBar bar(stderr);
    const bool show_progress = !settings.quiet && isatty(2);
    const PermutationProgress progress = [&bar, show_progress](int done, int total) {
        if (show_progress) bar.show(done, total);
    };
    try {
        work(progress);
    } catch (const std::bad_alloc& shortage) {
        // The analysis names the storage it could not have.
        bar.finish();
        std::fprintf(stderr, "Error: %s\n",
                     dynamic_cast<const AnalysisOutOfMemory*>(&shortage) != nullptr
                         ? shortage.what()
                         : "not enough memory for the analysis");
        return false;
    } catch (const std::exception&) {
        // The progress line ends before the message that main prints.
        bar.finish();
        throw;
    }
    bar.finish();
    return true;
}

// --keep-permutations: PREFIX.permutations.tsv, started before the analysis
// so that a folder it cannot be written in stops the run before the work.
// Null without the option, or (having said why) when it cannot be started.
std::unique_ptr<KeptFits> start_kept_fits(const QuenxSettings& settings, bool table,
                                          std::vector<std::string> terms, bool& failed) {
    failed = false;
    if (!settings.keep_permutations) return nullptr;
    KeptFitsLayout layout;
    layout.trait_column = table;
    layout.intercept = settings.coding != Coding::legacy;
    layout.terms = std::move(terms);
    // Permutation 0 once: in the whole run, or in chunk 1's file.
    layout.observed = settings.chunk <= 1;
    auto kept = std::make_unique<KeptFits>(settings.prefix, std::move(layout));
    if (!kept->error().empty()) {
        std::fprintf(stderr, "%s\n", kept->error().c_str());
        failed = true;
        return nullptr;
    }
    return kept;
}

// The line that names the kept fits' file, for standard output.
std::string kept_fits_line(const QuenxSettings& settings) {
    if (!settings.keep_permutations) return "";
    return "Every fit's estimates in " + escape_bytes(settings.prefix, Keep::utf8) +
           KEPT_FITS_EXTENSION + "\n";
}

// The data as quenx takes it in: its name as messages show it, and whether
// it is a table. Standard input, and a file that is not a regular one (a
// pipe, as <(...) gives), can be read only once: they are read whole, and
// the text is what the reader reads.
struct DataInput {
    bool from_standard_input = false;
    bool read_whole = false;
    std::string text;  // the whole text when read_whole
    bool table = false;
    std::string shown_name;
};

// The format, from the first field: today's numeric one, or a table. The
// exit status, having said why, when standard input cannot be read.
std::optional<int> take_input(const QuenxSettings& settings, DataInput& input) {
    input.from_standard_input = settings.data_file == STANDARD_INPUT;
    struct stat data_stat {};
    input.read_whole =
        input.from_standard_input ||
        (::stat(settings.data_file.c_str(), &data_stat) == 0 && !S_ISREG(data_stat.st_mode) &&
         !S_ISDIR(data_stat.st_mode));
    if (input.read_whole) {
        if (input.from_standard_input) {
            int error = 0;
            if (!read_standard_input(input.text, error)) {
                std::fprintf(stderr, "Error: %s: cannot read: %s\n", STANDARD_INPUT_NAME,
                             std::strerror(error));
                return 1;
            }
        } else {
            std::ifstream in(settings.data_file, std::ios::binary);
            // One that cannot be opened is the reader's to report, as always.
            if (in) {
                std::ostringstream all;
                all << in.rdbuf();
                input.text = all.str();
            } else {
                input.read_whole = false;
            }
        }
        input.table = is_table(input.text);
    } else {
        std::string start;
        input.table = read_start(settings.data_file, start) && is_table(start);
    }
    input.shown_name = input.from_standard_input ? std::string(STANDARD_INPUT_NAME)
                                                 : escape_bytes(settings.data_file, Keep::utf8);
    return std::nullopt;
}

// Options the data's format cannot take, and outputs that would replace
// what they must not: the exit status, having said why, before any work.
std::optional<int> refuse_before_work(const QuenxSettings& settings, const DataInput& input) {
    const std::string& shown_name = input.shown_name;
    if (const std::string option = table_option_given(settings); !input.table && !option.empty()) {
        std::fprintf(stderr,
                     "Error: %s: %s is in the numeric format (its header gives the bounds and "
                     "the budget, its records one trait); --alleles, --trait, --na, --bounds, "
                     "--budget and a field trial's --env, --block, --covariate, --weight, "
                     "--permute-within, --maternal and --gxe are for tables\n",
                     option.c_str(), shown_name.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    // The part file's checksum is of the file's bytes, which standard input
    // cannot give again to the merge.
    if (settings.chunk > 0 && input.read_whole) {
        std::fprintf(stderr,
                     "Error: --chunk: %s is not a regular file; the merge checks the parts "
                     "against the data file's checksum\n",
                     shown_name.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    // The results must never replace the data they came from (standard
    // input redirected from a file is that file).
    const std::string clash =
        settings.chunk > 0
            ? part_replaces_data(settings.prefix, settings.data_file)
            : output_replaces_data(settings.prefix,
                                   input.from_standard_input ? "/dev/stdin" : settings.data_file,
                                   settings.report, input.table);
    if (!clash.empty()) {
        std::fprintf(stderr, "%s\n", clash.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    if (const std::string kept_clash =
            settings.keep_permutations ? kept_fits_replace_data(settings.prefix, settings.data_file) : "";
        !kept_clash.empty()) {
        std::fprintf(stderr, "%s\n", kept_clash.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    // Nor any file that quenx did not write.
    if (const std::string foreign = replaces_foreign_file(
            settings.prefix, output_extensions(settings.chunk > 0, settings.report, input.table,
                                               settings.keep_permutations,
                                               chunk_streams_estimates(settings)));
        !foreign.empty()) {
        std::fprintf(stderr, "%s\n", foreign.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    return std::nullopt;
}

// The data, read into the one model from the text already in hand or from
// the file: a table, or the numeric format with the reader's warnings that
// concern this run. The exit status, having said why, when they cannot be.
std::optional<int> read_data(const QuenxSettings& settings, const DataInput& input,
                             CrossTable& table, std::vector<std::string>& data_warnings) {
    const std::string& shown_name = input.shown_name;
    if (input.table) {
        TableOptions options{settings.allele_columns, settings.trait_columns,
                             settings.missing_values};
        options.environment = settings.environment;
        options.block = settings.block;
        options.covariates = settings.covariates;
        options.weight = settings.weight;
        options.within = settings.within;
        options.by = settings.by;
        TableOutcome read;
        if (input.read_whole) {
            read = read_cross_table(input.text, shown_name, options);
        } else {
            std::ifstream in(settings.data_file, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "Error: Cannot open %s file!\n", shown_name.c_str());
                return 1;
            }
            read = read_cross_table(in, shown_name, options);
        }
        if (!read.table) {
            std::fprintf(stderr, "Error: %s\n", read.error.c_str());
            return 1;
        }
        table = std::move(*read.table);
        return std::nullopt;
    }
    DataOutcome data;
    try {
        if (input.read_whole) {
            std::istringstream in(input.text);
            data = parse_numeric_table(in, shown_name.c_str(), table, QUENX_LIMITS);
        } else {
            data = read_numeric_table(settings.data_file, table, QUENX_LIMITS);
        }
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Error: %s: not enough memory to read it\n", shown_name.c_str());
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
    data_warnings = data.warnings;
    // The starting simplex's warning concerns the simplex alone.
    if (settings.method == Method::simplex && !data.simplex_start_warning.empty()) {
        data_warnings.push_back(data.simplex_start_warning);
    }
    return std::nullopt;
}

RunRequest request_of(const QuenxSettings& settings) {
    RunRequest request;
    request.method = settings.method;
    request.coding = settings.coding;
    request.reference = settings.reference_name;
    request.reference_number = settings.reference_label;
    request.test = settings.test;
    request.rng = settings.rng;
    if (settings.bounds_given) {
        request.lower = settings.lower;
        request.upper = settings.upper;
    }
    if (settings.budget_given) request.budget = settings.budget;
    request.genetics.maternal = settings.maternal;
    request.genetics.gxe = settings.gxe;
    return request;
}

// The run's model and choices from the options; the exit status, having
// said why, when the data cannot be run so. Then what is used of the data:
// the reader's warnings, or which of a table's columns are traits.
std::optional<int> plan_data_run(const QuenxSettings& settings, const CrossTable& table,
                                 const std::string& shown_name,
                                 const std::vector<std::string>& data_warnings, RunPlan& plan) {
    plan = plan_run(table, shown_name, request_of(settings));
    if (!plan.problem.none()) {
        std::fprintf(stderr, "Error: %s\n", plan.problem.message.c_str());
        return plan.problem.of_options ? OPTIONS_ERROR_STATUS : 1;
    }
    for (const auto& warning : data_warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    if (table.format == SourceFormat::numeric) return std::nullopt;
    if (const std::string found = describe_traits_found(table); !found.empty()) {
        std::fprintf(stderr, "%s\n", found.c_str());
    }
    for (const TableTrait& trait : table.traits) {
        std::fprintf(stderr, "%s\n", describe_trait_use(trait).c_str());
    }
    const std::string left_out = describe_left_out(table);
    if (!left_out.empty()) std::fprintf(stderr, "%s\n", left_out.c_str());
    return std::nullopt;
}

// What a run works from: run_data's findings for its two endings.
struct RunJob {
    const QuenxSettings& settings;
    const CrossTable& table;
    const RunPlan& plan;
    const std::string& data_checksum;
    const std::vector<std::string>& data_warnings;
    KeptFits* kept;
    const TraitFitSink& keep_fits;
};

// What the analysis of each trait is asked, from the options and the plan.
AnalysisOptions analysis_options(const QuenxSettings& settings, const RunJob& job,
                                 const PermutationProgress& progress) {
    AnalysisOptions options;
    options.method = settings.method;
    options.seed = settings.seed;
    options.permutations = settings.permutations;
    options.threads = settings.threads;
    options.progress = progress;
    options.choices = job.plan.choices;
    options.keep_permutation_r_squared = settings.report;
    return options;
}

// --chunk: this job's share of every trait, written as its part.
int run_chunk(const RunJob& job) {
    const QuenxSettings& settings = job.settings;
    const TraitFitSink& keep_fits = job.keep_fits;
    // The raw test's estimates go to the part's estimates file as they come.
    std::unique_ptr<StagedFile> estimates;
    TraitFitSink chunk_fits = keep_fits;
    if (chunk_streams_estimates(settings)) {
        estimates = start_part_estimates(settings.prefix);
        if (!estimates->error().empty()) {
            std::fprintf(stderr, "%s\n", estimates->error().c_str());
            return 1;
        }
        const int m =
            static_cast<int>(parameters_of(static_cast<std::int64_t>(job.table.labels.size())));
        chunk_fits = [&keep_fits, &estimates, m](const std::string& trait,
                                                 const CodedFits& fits) {
            if (keep_fits) keep_fits(trait, fits);
            append_part_estimates(*estimates, fits, m);
        };
    }
    std::vector<TraitPart> parts;
    if (!with_progress(settings, [&](const PermutationProgress& progress) {
            parts = analyse_table_part(
                job.table, job.plan.model, analysis_options(settings, job, progress),
                chunk_range(settings.chunk, settings.chunks, settings.permutations), chunk_fits,
                estimates == nullptr);
        })) {
        return 1;
    }
    ChunkRun chunk{settings, job.table, job.plan, job.data_checksum, job.data_warnings};
    return write_chunk_part(chunk, parts, job.kept ? job.kept->file() : nullptr,
                            kept_fits_line(settings), estimates.get());
}

// A whole run: every trait analysed, the outputs of the data's format written.
int run_whole(const RunJob& job, const DataInput& input) {
    const QuenxSettings& settings = job.settings;
    std::vector<TraitAnalysis> traits;
    if (!with_progress(settings, [&](const PermutationProgress& progress) {
            traits = analyse_table(job.table, job.plan.model,
                                   analysis_options(settings, job, progress), job.keep_fits);
        })) {
        return 1;
    }
    RunRecord record;
    record.format = job.table.format;
    // JSON strings are UTF-8: a data file name that is not is written with those bytes escaped.
    record.info.data_file =
        shown_utf8(input.from_standard_input ? input.shown_name : settings.data_file);
    record.info.seed = settings.seed;
    record.info.rng = settings.rng;
    record.info.method = settings.method;
    record.info.permutations = settings.permutations;
    record.info.threads = settings.threads;
    record.info.coding = coding_name(job.plan.choices);
    record.info.model = job.plan.model;
    record.labels = job.table.labels;
    record.left_out = job.table.left_out;
    record.data_warnings = job.data_warnings;
    record.bounds_given = settings.bounds_given;
    for (const std::string& line : run_warning_lines(traits, record)) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    OutputFiles files = run_files(traits, record, job.data_checksum, settings.report);
    if (job.kept) files.permutations = job.kept->file();
    // The summary names the files by the prefix, shown as every message shows it.
    return commit_with_summary(settings.prefix, files,
                               run_summary(traits, record,
                                           escape_bytes(settings.prefix, Keep::utf8),
                                           settings.report) +
                                   kept_fits_line(settings));
}

// A run on either format: every trait in turn, the whole run or one chunk.
int run_data(const QuenxSettings& settings, const DataInput& input) {
    CrossTable table;
    std::vector<std::string> data_warnings;
    if (const auto status = read_data(settings, input, table, data_warnings)) return *status;
    // Of the bytes just read, before a long analysis gives them time to change.
    const std::string data_checksum = !settings.report && settings.chunk == 0 ? ""
                                      : input.read_whole ? sha256_hex(input.text)
                                                         : file_sha256(settings.data_file);
    RunPlan plan;
    if (const auto status = plan_data_run(settings, table, input.shown_name, data_warnings, plan)) {
        return *status;
    }

    // Numbered alleles' terms are named as quen names them ("1-2"), in a file
    // without a trait column.
    const bool numeric = table.format == SourceFormat::numeric;
    std::vector<std::string> terms;
    if (settings.keep_permutations) {
        const int n = static_cast<int>(table.labels.size());
        // A trial's maternal effects come after the pairs.
        const int m = static_cast<int>(parameters_of(n)) + (settings.maternal ? n : 0);
        for (int j = 0; j < m; ++j) {
            terms.push_back(numeric ? parameter_name(j, n) : tsv_text(parameter_name(j, table.labels)));
        }
    }
    bool kept_failed = false;
    const std::unique_ptr<KeptFits> kept =
        start_kept_fits(settings, !numeric, std::move(terms), kept_failed);
    if (kept_failed) return 1;
    TraitFitSink keep_fits;
    if (kept) {
        keep_fits = [&kept, numeric](const std::string& trait, const CodedFits& fits) {
            kept->take(numeric ? "" : tsv_text(trait), fits);
        };
    }
    const RunJob job{settings, table, plan, data_checksum, data_warnings, kept.get(), keep_fits};
    if (settings.chunk > 0) return run_chunk(job);
    return run_whole(job, input);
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
    DataInput input;
    if (const auto status = take_input(settings, input)) return *status;
    if (const auto status = refuse_before_work(settings, input)) return *status;
    std::fprintf(stderr, "%s\n", describe_settings(settings).c_str());
    if (!threads_warning.empty()) std::fprintf(stderr, "%s\n", threads_warning.c_str());

    return run_data(settings, input);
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
