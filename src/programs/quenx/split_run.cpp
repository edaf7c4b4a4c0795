/*
 * Writes one chunk's part of a split run, and merges a run's parts into the result files the whole
 * run writes. A chunk records its settings, data checksum and each trait's observed and partial
 * results in a ".part.json" file, optionally naming a kept-permutations file and a raw-test
 * estimates file beside it, each with its size and SHA-256. run_merge first reads every part,
 * places each under its chunk number in `holder`, checks that all belong to one run, and refuses
 * outputs that would replace a part, its files or the data. Only then does it stream the estimates
 * for max-T and finish each trait, so an error stops the merge before any result is written.
 */
#include "programs/quenx/split_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "data/escape.h"
#include "output/html_input.h"
#include "output/output_set.h"
#include "output/outputs.h"
#include "output/part_file.h"
#include "inference/permutation_p_values.h"
#include "output/results_file.h"

namespace {

// Appended to the output prefix for a part's own file, both when a chunk writes it and when that
// name is checked against the data file.
const char* const PART_EXTENSION = ".part.json";

// Compares device and inode, so two spellings of one path, or a link and its target, count as the
// same file; false whenever either stat fails, as it does for an output not yet written.
bool same_file(const std::string& a, const std::string& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// Paths and names go through escape_bytes, keeping UTF-8, before they appear in a message.
std::string shown(const std::string& text) { return escape_bytes(text, Keep::utf8); }

bool read_file(const std::string& path, std::string& content, std::string& reason) {
    // Cleared so that a failed open that sets no errno falls back to ENOENT rather than to a value
    // left by an earlier call.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = std::strerror(errno != 0 ? errno : ENOENT);
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Only bad() is tested: reaching the end of the file is the normal way for the copy to stop,
    // and a read error falls back to EIO when errno is unset.
    if (in.bad()) {
        reason = std::strerror(errno != 0 ? errno : EIO);
        return false;
    }
    content = bytes.str();
    return true;
}

// Why `part` is not of the run that `first` belongs to, or "".
std::string foreign(const PartFile& part, const PartFile& first) {
    // Fields are checked in a fixed order and only the first difference is reported; a part with
    // seed 7 against a first part with seed 8 gives "its seed is 7, not 8".
    const PartRun& a = part.run;
    const PartRun& b = first.run;
    if (a.data_sha256 != b.data_sha256) return "its data checksum differs";
    if (a.data_file != b.data_file) return "its data file is " + a.data_file + ", not " + b.data_file;
    if (a.seed != b.seed) {
        return "its seed is " + std::to_string(a.seed) + ", not " + std::to_string(b.seed);
    }
    if (a.permutations != b.permutations) {
        return "it has " + std::to_string(a.permutations) + " permutations, not " +
               std::to_string(b.permutations);
    }
    if (a.method != b.method) return std::string("its method is ") + method_name(a.method);
    if (a.coding != b.coding || a.reference_label != b.reference_label) {
        return "its coding is " + coding_name(a.coding, a.reference_label);
    }
    if (a.test != b.test) return std::string("its test is ") + test_name(a.test);
    if (a.rng != b.rng) {
        return std::string("its permutations come from the ") + rng_name(a.rng) + " stream, not " +
               rng_name(b.rng);
    }
    if (a.chunks != b.chunks) {
        return "it is one of " + std::to_string(a.chunks) + " chunks, not " +
               std::to_string(b.chunks);
    }
    if (a.report != b.report) {
        return std::string("it was made ") + (a.report ? "with" : "without") + " --report";
    }
    if (a.table != b.table) return std::string("its data are ") + (a.table ? "a table" : "in the numeric format");
    // The table's text is compared whole, so the message cannot say which of the listed fields
    // differs.
    if (part.table_text != first.table_text) {
        return "its table's alleles, columns, bounds, budget or coding differ";
    }
    // Sizes are compared first so that the loop below can index both trait lists with the same t.
    if (part.traits.size() != first.traits.size()) return "it has other traits";
    for (std::size_t t = 0; t < part.traits.size(); ++t) {
        if (part.traits[t].name != first.traits[t].name) return "it has other traits";
        if (part.observed_text[t] != first.observed_text[t]) return "its observed fit differs";
    }
    if (a.data_warnings != b.data_warnings) return "its data warnings differ";
    return "";
}

}  // namespace

// "" when prefix.part.json and the data file are not one file, which includes the case where the
// part does not exist yet.
std::string part_replaces_data(const std::string& prefix, const std::string& data_file) {
    const std::string path = prefix + PART_EXTENSION;
    if (!same_file(path, data_file)) return "";
    return "Error: --out: " + shown(path) + " is the data file " + shown(data_file) +
           "; choose another prefix";
}

namespace {

// The data file's absolute path, every link resolved, or "".
std::string absolute_path(const std::string& path) {
    // With a null buffer realpath allocates the result, which is freed once copied; "" when it
    // cannot resolve the path, for example when the file is gone.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return "";
    std::string out = resolved;
    std::free(resolved);
    return out;
}

// The last component of a path.
std::string base_name(const std::string& path) {
    // "runs/a.permutations.tsv" gives "a.permutations.tsv"; a name without a slash is returned
    // unchanged.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder of a path, with its slash: "" for a name alone.
std::string folder_of(const std::string& path) {
    // "runs/a.part.json" gives "runs/", so a file named in a part is looked for in the part's own
    // folder.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Takes everything the merge compares or reports straight from the settings; the reference label,
// warnings and table fields are filled in afterwards by write_chunk_part.
PartRun part_run(const QuenxSettings& settings, const std::string& data_checksum) {
    PartRun run;
    run.data_path = absolute_path(settings.data_file);
    run.chunk = settings.chunk;
    run.chunks = settings.chunks;
    run.data_file = json_text(settings.data_file);
    run.data_sha256 = data_checksum;
    run.seed = settings.seed;
    run.permutations = settings.permutations;
    run.method = settings.method;
    run.coding = settings.coding;
    run.reference_label = settings.reference_label;
    run.test = settings.test;
    run.rng = settings.rng;
    run.report = settings.report;
    run.threads = settings.threads;
    return run;
}

PartTrait part_trait(std::string name, const AnalysisPart& part) {
    // The use is left empty here; write_chunk_part sets it only for table data.
    return {std::move(name), {}, part.observed, part.partial};
}

// Writes the part, with the kept permutations and the streamed estimates,
// and says on standard output where they went, before they are put in place.
int write_part(const std::string& prefix, PartRun run, const std::vector<PartTrait>& traits,
               StagedFile* kept, const std::string& kept_line, StagedFile* estimates) {
    const std::string path = prefix + PART_EXTENSION;
    // The estimates file is finished before the kept one; either failure prints its line and ends
    // with status 1 before the part is written.
    if (estimates != nullptr) {
        if (const std::string error = estimates->finish(); !error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        run.estimates = true;
        // Only the base name is stored: the merge joins it to the part's folder, so the part and
        // its files can be moved together.
        run.estimates_file = base_name(estimates->path());
        run.estimates_bytes = estimates->bytes();
        run.estimates_sha256 = estimates->sha256();
    }
    if (kept != nullptr) {
        // The part names the file, its size and digest: the merge joins the files.
        if (const std::string error = kept->finish(); !error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        run.kept = true;
        run.kept_file = base_name(kept->path());
        run.kept_bytes = kept->bytes();
        run.kept_sha256 = kept->sha256();
    }
    // The permutation range of this chunk, shown so that the user can see which share of the run
    // it covered.
    const FitRange range = chunk_range(run.chunk, run.chunks, run.permutations);
    const std::string out = "quenx chunk " + std::to_string(run.chunk) + "/" +
                            std::to_string(run.chunks) + ": permutations " +
                            std::to_string(range.first) + " to " + std::to_string(range.last) +
                            " of " + std::to_string(run.permutations) + ", seed " +
                            std::to_string(run.seed) + "\nPart in " + shown(path) +
                            "; quenx merge joins the parts of chunks 1 to " +
                            std::to_string(run.chunks) + "\n" + kept_line;
    OutputCalls calls;
    // The summary goes to standard output before the files are put in place, through the
    // before_commit hook of write_part_files.
    calls.before_commit = [&out] { return write_to_stdout(out); };
    const std::string error =
        write_part_files(prefix, part_json(run, traits), kept, calls, estimates);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

// Streaming applies only to a chunk (chunk 0 is an unsplit run), with the exact method and the raw
// test; any other combination writes no estimates file.
bool chunk_streams_estimates(const QuenxSettings& settings) {
    return settings.chunk > 0 && settings.method == Method::exact &&
           settings.test == TestKind::raw;
}

std::unique_ptr<StagedFile> start_part_estimates(const std::string& prefix) {
    // The file is the machine's doubles copied byte for byte, so the build stops on a big-endian
    // machine instead of writing a file the header would misdescribe.
    static_assert(std::endian::native == std::endian::little,
                  "the estimates file holds the machine's doubles as little-endian");
    auto file = std::make_unique<StagedFile>(prefix + PART_ESTIMATES_EXTENSION);
    // The fixed header comes first; streamed_max_t checks it on every pass before reading any
    // fits.
    file->append(std::string_view(PART_ESTIMATES_HEADER, PART_ESTIMATES_HEADER_BYTES));
    return file;
}

void append_part_estimates(StagedFile& file, const CodedFits& fits, int parameters) {
    // A block whose first fit is 0 adds nothing, so each trait's share of the file is exactly the
    // chunk_range count that estimates_sources expects.
    if (fits.first == 0) return;
    const auto m = static_cast<std::size_t>(parameters);
    const auto count = static_cast<std::size_t>(fits.count);
    std::vector<double> by_fit(m * count);
    // The fits arrive parameter-major and are written fit-major: with 2 parameters and 3 fits,
    // by_fit[1*2+0] takes estimates[0*3+1], the first parameter of the second fit.
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t p = 0; p < m; ++p) by_fit[i * m + p] = fits.estimates[p * count + i];
    }
    file.append(std::string_view(reinterpret_cast<const char*>(by_fit.data()),
                                 by_fit.size() * sizeof(double)));
}

int write_chunk_part(const ChunkRun& chunk, const std::vector<TraitPart>& parts,
                     StagedFile* kept, const std::string& kept_line, StagedFile* estimates) {
    const QuenxSettings& settings = chunk.settings;
    // Only table data carry labels, left-out rows, model, bounds and coding text; a numeric part
    // leaves them at their defaults.
    const bool table = chunk.table.format == SourceFormat::table;
    PartRun run = part_run(settings, chunk.data_checksum);
    // The reference label actually chosen by the plan replaces the one from the settings, so parts
    // are compared by what was used.
    run.reference_label = chunk.plan.choices.reference_label;
    run.data_warnings = chunk.data_warnings;
    if (table) {
        run.table = true;
        run.labels = chunk.table.labels;
        run.left_out = chunk.table.left_out;
        run.model = chunk.plan.model;
        run.bounds_given = settings.bounds_given;
        run.coding_text = coding_name(chunk.plan.choices);
    }
    std::vector<PartTrait> traits;
    // One entry per trait, in the chunk's order, which the merge relies on when it compares traits
    // by index.
    for (const TraitPart& p : parts) {
        // The numeric format's one trait has no name or use in the part.
        PartTrait trait = part_trait(table ? p.use.name : "", p.part);
        if (table) trait.use = p.use;
        traits.push_back(std::move(trait));
    }
    return write_part(settings.prefix, run, traits, kept, kept_line, estimates);
}

namespace {

// The chunks' kept permutations joined into the whole run's file: its
// header once, then trait by trait each chunk's rows of that trait in chunk
// order (chunk 1's with permutation 0 first), which is the whole run's order.
// Every chunk's file is read once from start to end and must be the one its
// part names, by size and SHA-256. "" or the one "Error: " line naming it.
std::string join_kept_fits(const MergeSettings& settings, const std::vector<PartFile>& parts,
                           const std::vector<int>& holder, StagedFile& out) {
    // position is where the next read of this chunk's file resumes; digest and bytes take in every
    // byte read, for the check against the part after the last row.
    struct Source {
        std::string part_path, path;
        std::streampos position = 0;
        Sha256 digest;
        std::uint64_t bytes = 0;
        long long rows_per_trait = 0;
    };
    std::vector<Source> sources;
    for (const int i : holder) {
        const PartFile& part = parts[static_cast<std::size_t>(i)];
        Source source;
        source.part_path = settings.parts[static_cast<std::size_t>(i)];
        source.path = folder_of(source.part_path) + part.run.kept_file;
        // Chunk 1's file also holds permutation 0's row for each trait, so it carries one row per
        // trait more: with a range of 250 permutations, chunk 1 gives 251 rows and the others 250.
        source.rows_per_trait =
            chunk_range(part.run.chunk, part.run.chunks, part.run.permutations).count() +
            (part.run.chunk == 1 ? 1 : 0);
        sources.push_back(std::move(source));
    }
    // Copies the next `rows` lines of a source into out; "" or the error
    // line. Reopened each time, so that many chunks need no more descriptors.
    const auto copy = [&out](Source& source, long long rows) -> std::string {
        // Opened and sought afresh for each trait's rows, then the position is saved again with
        // tellg.
        std::ifstream in(source.path, std::ios::binary);
        if (!in || !in.seekg(source.position)) {
            return "Error: " + shown(source.path) + ": cannot read the kept permutations of " +
                   shown(source.part_path);
        }
        std::string line;
        for (long long r = 0; r < rows; ++r) {
            if (!std::getline(in, line)) {
                return "Error: " + shown(source.path) + ": ends before the rows of " +
                       shown(source.part_path) + "'s permutations";
            }
            // getline drops the newline, so it is put back before the line is hashed, counted and
            // copied; a file whose last line lacks one ends up one byte longer here than on disk
            // and fails the size check.
            line += '\n';
            source.digest.add(line);
            source.bytes += line.size();
            out.append(line);
        }
        source.position = in.tellg();
        return "";
    };
    std::string header;
    // Every chunk's file must begin with the same header line; the first one is written to the
    // output once and the rest are only compared.
    for (std::size_t c = 0; c < sources.size(); ++c) {
        Source& source = sources[c];
        std::ifstream in(source.path, std::ios::binary);
        std::string line;
        if (!in || !std::getline(in, line)) {
            return "Error: " + shown(source.path) + ": cannot read the kept permutations of " +
                   shown(source.part_path);
        }
        line += '\n';
        if (c == 0) {
            header = line;
            out.append(header);
        } else if (line != header) {
            return "Error: " + shown(source.path) + ": its header is not that of " +
                   shown(sources.front().path);
        }
        source.digest.add(line);
        source.bytes += line.size();
        source.position = in.tellg();
    }
    // Trait-major, chunk-minor: with two traits and two chunks the output holds chunk 1 trait 1,
    // chunk 2 trait 1, chunk 1 trait 2, chunk 2 trait 2.
    for (std::size_t t = 0; t < parts.front().traits.size(); ++t) {
        for (Source& source : sources) {
            if (std::string error = copy(source, source.rows_per_trait); !error.empty()) {
                return error;
            }
        }
    }
    // After the last row nothing may be left, and the bytes read and their SHA-256 must equal what
    // the part recorded, so a swapped or extended file is caught.
    for (std::size_t c = 0; c < sources.size(); ++c) {
        Source& source = sources[c];
        const PartRun& run = parts[static_cast<std::size_t>(holder[c])].run;
        std::ifstream in(source.path, std::ios::binary);
        in.seekg(source.position);
        const bool at_end = in && in.peek() == std::char_traits<char>::eof();
        if (!at_end || source.bytes != run.kept_bytes || source.digest.hex() != run.kept_sha256) {
            return "Error: " + shown(source.path) + ": not the kept permutations that " +
                   shown(source.part_path) + " names (their size or SHA-256 differs)";
        }
    }
    // finish() gives "" or the staged file's own error line.
    return out.finish();
}

// The parts' estimates files, where the raw test's estimates are: by
// chunk, its path, its part's, what the part says of it and its fits per
// trait.
struct EstimatesSource {
    std::string part_path, path;
    std::uint64_t bytes = 0;
    std::string sha256;
    // Fits per trait in this chunk's file; every trait takes this many rows of m doubles.
    std::size_t fits = 0;
};

std::vector<EstimatesSource> estimates_sources(const MergeSettings& settings,
                                               const std::vector<PartFile>& parts,
                                               const std::vector<int>& holder) {
    std::vector<EstimatesSource> sources;
    for (const int i : holder) {
        const PartFile& part = parts[static_cast<std::size_t>(i)];
        EstimatesSource source;
        source.part_path = settings.parts[static_cast<std::size_t>(i)];
        source.path = folder_of(source.part_path) + part.run.estimates_file;
        source.bytes = part.run.estimates_bytes;
        source.sha256 = part.run.estimates_sha256;
        // chunk_range's count alone, without chunk 1's extra row, since the observed fit is not
        // streamed into the estimates.
        source.fits = static_cast<std::size_t>(
            chunk_range(part.run.chunk, part.run.chunks, part.run.permutations).count());
        sources.push_back(std::move(source));
    }
    return sources;
}

// Every trait's raw-test max-T p-values from the chunks' estimates files:
// three passes (four where a trait's values lie beyond 2^+-256; StreamedMaxT),
// each reading every file from start to end in
// chunk order, a megabyte of fits at a time, so that each trait hears its
// permutations in order: the whole run's bits. Each pass checks each file's
// header, size and SHA-256 against its part, so that a file damaged, or
// changed between passes, is refused. "" or the one "Error: " line naming
// the file in `error`.
std::vector<std::vector<double>> streamed_max_t(const std::vector<EstimatesSource>& sources,
                                                const std::vector<PartTrait>& traits,
                                                std::string& error) {
    // m, the number of parameters, is taken from the first trait; every trait's rows in the files
    // are m doubles wide.
    const std::size_t m = traits.front().observed.observed.size();
    std::vector<StreamedMaxT> max_t;
    for (const PartTrait& trait : traits) {
        // Each trait gets its own accumulator, told the run's permutation count and first given
        // its observed values.
        max_t.emplace_back(static_cast<int>(m), trait.observed.result.permutations);
        max_t.back().observe(trait.observed.observed, trait.observed.raw_tested);
    }
    // About 2^17 doubles a block, one megabyte: with m = 4 a block is 32768 fits; with m above
    // 2^17 it is still one fit.
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{1} << 17) / m);
    std::vector<double> by_fit(block * m), by_parameter(block * m);
    const auto finished = [&max_t] {
        return std::all_of(max_t.begin(), max_t.end(),
                           [](const StreamedMaxT& trait) { return trait.finished(); });
    };
    // Each pass reads every file in chunk order and ends with end_pass on every trait; the loop
    // stops once every accumulator says it is finished.
    while (!finished()) {
        for (const EstimatesSource& source : sources) {
            const std::string changed = "Error: " + shown(source.path) +
                                        ": not the estimates that " + shown(source.part_path) +
                                        " names (their size or SHA-256 differs)";
            std::ifstream in(source.path, std::ios::binary);
            if (!in) {
                error = "Error: " + shown(source.path) + ": cannot read the estimates of " +
                        shown(source.part_path);
                return {};
            }
            Sha256 digest;
            std::uint64_t bytes = 0;
            char header[PART_ESTIMATES_HEADER_BYTES];
            // A file too short for the header, or with another header, is reported as not the
            // estimates its part names.
            if (!in.read(header, sizeof header) ||
                std::string_view(header, sizeof header) != PART_ESTIMATES_HEADER) {
                error = changed;
                return {};
            }
            digest.add(std::string_view(header, sizeof header));
            bytes += sizeof header;
            // Within a file each trait's fits follow the previous trait's, so the traits are read
            // in turn, block by block.
            for (StreamedMaxT& trait : max_t) {
                for (std::size_t done = 0; done < source.fits;) {
                    const std::size_t count = std::min(block, source.fits - done);
                    const std::size_t size = count * m * sizeof(double);
                    char* const raw = reinterpret_cast<char*>(by_fit.data());
                    if (!in.read(raw, static_cast<std::streamsize>(size))) {
                        error = changed;
                        return {};
                    }
                    digest.add(std::string_view(raw, size));
                    bytes += size;
                    // Back to parameter-major order for add, undoing the transpose made when the
                    // chunk wrote the file.
                    for (std::size_t i = 0; i < count; ++i) {
                        for (std::size_t p = 0; p < m; ++p) {
                            by_parameter[p * count + i] = by_fit[i * m + p];
                        }
                    }
                    trait.add(by_parameter.data(), count);
                    done += count;
                }
            }
            // Checked again on every pass, so a file changed between passes fails on the pass that
            // reads it.
            if (in.peek() != std::char_traits<char>::eof() || bytes != source.bytes ||
                digest.hex() != source.sha256) {
                error = changed;
                return {};
            }
        }
        for (StreamedMaxT& trait : max_t) trait.end_pass();
    }
    std::vector<std::vector<double>> out;
    for (const StreamedMaxT& trait : max_t) out.push_back(trait.p_values());
    return out;
}

// The whole run's result of trait `trait` from the parts: their counts, and
// the max-T p-values when they come from the estimates files (`max_t`
// non-empty).
AnalysisResult finish_trait(const std::vector<PartFile>& parts, const std::vector<int>& holder,
                            const std::vector<std::vector<double>>& max_t, std::size_t trait) {
    // The observed fit is the first part's; the partial counts are gathered in chunk order through
    // holder.
    const ObservedAnalysis& observed = parts.front().traits[trait].observed;
    std::vector<PermutationPartial> partials;
    for (const int i : holder) {
        partials.push_back(parts[static_cast<std::size_t>(i)].traits[trait].partial);
    }
    // Without estimates files the two-argument finish_analysis is used, so the max-T values come
    // from the partials alone.
    if (max_t.empty()) return finish_analysis(observed, partials);
    return finish_analysis(observed, partials, max_t[trait]);
}

// Puts the merged files in place, with the joined kept permutations when the
// parts have them, and writes standard output's text before they are.
int commit_merge(const MergeSettings& settings, const std::vector<PartFile>& parts,
                 const std::vector<int>& holder, OutputFiles& files, std::string out) {
    std::unique_ptr<StagedFile> kept;
    // The kept file is joined only when the parts have one; check_part_kinds has already made
    // every part agree on that.
    if (parts.front().run.kept) {
        kept = std::make_unique<StagedFile>(settings.prefix + ".permutations.tsv");
        // A staged file that could not be started is reported before any chunk's file is read.
        std::string error = kept->error();
        if (error.empty()) error = join_kept_fits(settings, parts, holder, *kept);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        files.permutations = kept.get();
        // The extra line reaches standard output only if the commit below gets as far as
        // before_commit.
        out += "Every fit's estimates in " + shown(settings.prefix) + ".permutations.tsv\n";
    }
    OutputCalls calls;
    calls.before_commit = [&out] { return write_to_stdout(out); };
    const std::string error = write_output_files(settings.prefix, files, calls);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}

// The merge of a run's parts, checked to be one whole run: the files that
// run writes in its data's format, and its lines on standard error and output.
int merge_run(const MergeSettings& settings, const std::vector<PartFile>& parts,
              const std::vector<int>& holder, const std::vector<std::vector<double>>& max_t) {
    const PartFile& first = parts.front();
    const PartRun& part_run = first.run;
    std::vector<TraitAnalysis> traits;
    for (std::size_t t = 0; t < first.traits.size(); ++t) {
        TraitAnalysis trait{first.traits[t].use, finish_trait(parts, holder, max_t, t)};
        // Without --report the permutations' R squared values are cleared, so the merge writes no
        // more than a run without --report.
        if (!settings.report) trait.result.permutation_r_squared.clear();
        traits.push_back(std::move(trait));
    }
    RunRecord record;
    record.format = part_run.table ? SourceFormat::table : SourceFormat::numeric;
    record.info.data_file = part_run.data_file;
    record.info.seed = part_run.seed;
    record.info.rng = part_run.rng;
    record.info.method = part_run.method;
    record.info.permutations = part_run.permutations;
    record.info.threads = part_run.threads;
    // Table parts carry the coding's text from the chunk; for numeric data it is rebuilt from the
    // coding and reference label.
    record.info.coding = part_run.table ? part_run.coding_text
                                        : coding_name(part_run.coding, part_run.reference_label);
    record.info.model = part_run.model;
    record.labels = part_run.labels;
    record.left_out = part_run.left_out;
    record.data_warnings = part_run.data_warnings;
    record.bounds_given = part_run.bounds_given;
    record.merged_chunks = part_run.chunks;
    // Data warnings come first on standard error, then the run's own warning lines.
    for (const auto& warning : record.data_warnings) std::fprintf(stderr, "%s\n", warning.c_str());
    for (const std::string& line : run_warning_lines(traits, record)) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    OutputFiles files = run_files(traits, record, part_run.data_sha256, settings.report);
    return commit_merge(settings, parts, holder, files,
                        run_summary(traits, record, shown(settings.prefix), settings.report));
}

// Every part file, read and parsed; the exit status, having said why, when
// one cannot be.
std::optional<int> read_parts(const MergeSettings& settings, std::vector<PartFile>& parts) {
    // Sized up front so that parts[i] matches settings.parts[i], the index every later message
    // uses for naming a file.
    parts.resize(settings.parts.size());
    for (std::size_t i = 0; i < settings.parts.size(); ++i) {
        const std::string& path = settings.parts[i];
        std::string content, reason;
        if (!read_file(path, content, reason)) {
            std::fprintf(stderr, "Error: %s: cannot read: %s\n", shown(path).c_str(), reason.c_str());
            return 1;
        }
        std::string error;
        bool parsed = false;
        // Running out of memory while parsing becomes an ordinary error message for that file
        // rather than ending the program.
        try {
            parsed = parse_part(content, parts[i], error);
        } catch (const std::bad_alloc&) {
            error = "not enough memory to read it";
        }
        if (!parsed) {
            std::fprintf(stderr, "Error: %s: %s\n", shown(path).c_str(), error.c_str());
            return 1;
        }
    }
    return std::nullopt;
}

// holder[c]: the part that holds chunk c + 1. Every part must be of the
// first one's run, and every chunk held once.
std::optional<int> place_chunks(const MergeSettings& settings, const std::vector<PartFile>& parts,
                                std::vector<int>& holder) {
    const PartFile& first = parts.front();
    const std::string& first_path = settings.parts.front();
    const int chunks = first.run.chunks;
    // -1 marks a chunk that no part holds yet; the number of slots is the first part's chunk
    // count, which every other part must share.
    holder.assign(static_cast<std::size_t>(chunks), -1);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& path = settings.parts[i];
        // Foreign parts are refused before they are placed, so a duplicate chunk is only ever
        // reported between parts of one run.
        const std::string why = foreign(parts[i], first);
        if (!why.empty()) {
            std::fprintf(stderr, "Error: %s: not of the same run as %s: %s\n", shown(path).c_str(),
                         shown(first_path).c_str(), why.c_str());
            return 1;
        }
        // Chunk k goes to holder[k - 1]; a second part with the same chunk is refused, naming the
        // part that holds it.
        int& slot = holder[static_cast<std::size_t>(parts[i].run.chunk - 1)];
        if (slot >= 0) {
            std::fprintf(stderr, "Error: %s: chunk %d/%d again; %s has it already\n",
                         shown(path).c_str(), parts[i].run.chunk, chunks,
                         shown(settings.parts[static_cast<std::size_t>(slot)]).c_str());
            return 1;
        }
        slot = static_cast<int>(i);
    }
    // A gap is reported with its range: with four chunks and parts for 1, 2 and 4, chunk 3/4 is
    // missing.
    for (int c = 0; c < chunks; ++c) {
        if (holder[static_cast<std::size_t>(c)] < 0) {
            const FitRange range = chunk_range(c + 1, chunks, first.run.permutations);
            std::fprintf(stderr, "Error: chunk %d/%d (permutations %d to %d) is missing\n", c + 1,
                         chunks, range.first, range.last);
            return 1;
        }
    }
    return std::nullopt;
}

// What the parts hold must give what the merge is asked for, alike in all.
std::optional<int> check_part_kinds(const MergeSettings& settings,
                                    const std::vector<PartFile>& parts) {
    const PartFile& first = parts.front();
    const std::string& first_path = settings.parts.front();
    // The report page needs the R squared values that only parts made with --report carry; since
    // all parts match the first, checking the first suffices.
    if (settings.report && !first.run.report) {
        std::fprintf(stderr,
                     "Error: %s: made without --report, so the parts have no R squared values "
                     "for the page; make the chunks with --report\n",
                     shown(first_path).c_str());
        return 1;
    }
    // A numeric data file has a single trait, so a numeric part with another count is refused.
    if (!first.run.table && first.traits.size() != 1) {
        std::fprintf(stderr, "Error: %s: %zu traits; a part of a numeric data file has one\n",
                     shown(first_path).c_str(), first.traits.size());
        return 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Either every part has kept permutations or none does, so the joined file covers the
        // whole run or is not written.
        if (parts[i].run.kept != first.run.kept) {
            std::fprintf(stderr, "Error: %s: made %s --keep-permutations, %s %s\n",
                         shown(settings.parts[i]).c_str(), parts[i].run.kept ? "with" : "without",
                         shown(first_path).c_str(), first.run.kept ? "with" : "without");
            return 1;
        }
    }
    return std::nullopt;
}

// The results must never replace a part, the kept permutations of one, the
// data they came from, or a file that quenx did not write.
std::optional<int> refuse_clashes(const MergeSettings& settings,
                                  const std::vector<PartFile>& parts) {
    const PartFile& first = parts.front();
    // The extensions the merge would write, for this report setting, data format and
    // kept-permutation setting.
    const std::vector<std::string> extensions =
        output_extensions(false, settings.report, first.run.table, first.run.kept);
    for (const std::string& extension : extensions) {
        const std::string output = settings.prefix + extension;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& path = settings.parts[i];
            const std::string kept_path = folder_of(path) + parts[i].run.kept_file;
            if (same_file(output, path)) {
                std::fprintf(stderr, "Error: --out: %s is the part file %s; choose another prefix\n",
                             shown(output).c_str(), shown(path).c_str());
                // Clashes end with the options error status 2, as a bad command line does, while
                // read and format errors end with 1.
                return OPTIONS_ERROR_STATUS;
            }
            if (parts[i].run.kept && same_file(output, kept_path)) {
                std::fprintf(stderr,
                             "Error: --out: %s is the kept permutations of the part file %s; "
                             "choose another prefix\n",
                             shown(output).c_str(), shown(path).c_str());
                return OPTIONS_ERROR_STATUS;
            }
        }
    }
    // The data file by the absolute path the chunk resolved: the name the
    // part shows is relative to the chunk's folder, not the merge's.
    const std::string clash = output_replaces_data(settings.prefix, first.run.data_path,
                                                   settings.report, first.run.table);
    if (!clash.empty()) {
        std::fprintf(stderr, "%s\n", clash.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    if (const std::string foreign = replaces_foreign_file(settings.prefix, extensions);
        !foreign.empty()) {
        std::fprintf(stderr, "%s\n", foreign.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    return std::nullopt;
}

// The raw test's max-T from the chunks' estimates files, before anything is
// written (none without them); every part must have one, or none.
std::optional<int> merged_max_t(const MergeSettings& settings, const std::vector<PartFile>& parts,
                                const std::vector<int>& holder,
                                std::vector<std::vector<double>>& max_t) {
    const PartFile& first = parts.front();
    const std::string& first_path = settings.parts.front();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].run.estimates != first.run.estimates) {
            std::fprintf(stderr, "Error: %s: %s an estimates file, %s %s\n",
                         shown(settings.parts[i]).c_str(), parts[i].run.estimates ? "with" : "without",
                         shown(first_path).c_str(), first.run.estimates ? "with" : "without");
            return 1;
        }
    }
    // Without estimates files max_t stays empty and finish_trait uses the partials alone.
    if (first.run.estimates) {
        std::string error;
        max_t = streamed_max_t(estimates_sources(settings, parts, holder), first.traits, error);
        if (!error.empty()) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    return std::nullopt;
}

}  // namespace

// Each step either returns the exit status after printing its error line, or lets the next run;
// nothing is written before merge_run.
int run_merge(int argc, const char* const* argv) {
    const MergeOptionsOutcome options = parse_merge_options(argc, argv);
    if (options.end == OptionsEnd::print) {
        std::fputs(options.text.c_str(), stdout);
        // A failed flush of the help or version text ends with status 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options.end == OptionsEnd::error) {
        std::fprintf(stderr, "%s\n", options.text.c_str());
        return OPTIONS_ERROR_STATUS;
    }
    const MergeSettings& settings = options.settings;
    // The first line on standard error gives the count of parts, "part" or "parts", and the
    // prefix.
    std::fprintf(stderr, "quenx merge: %zu part%s, output prefix %s\n", settings.parts.size(),
                 settings.parts.size() == 1 ? "" : "s", shown(settings.prefix).c_str());

    std::vector<PartFile> parts;
    if (const auto status = read_parts(settings, parts)) return *status;
    std::vector<int> holder;
    if (const auto status = place_chunks(settings, parts, holder)) return *status;
    if (const auto status = check_part_kinds(settings, parts)) return *status;
    if (const auto status = refuse_clashes(settings, parts)) return *status;
    std::vector<std::vector<double>> max_t;
    if (const auto status = merged_max_t(settings, parts, holder, max_t)) return *status;
    return merge_run(settings, parts, holder, max_t);
}
