// The file that one job of a split run writes (PREFIX.part.json): its share
// of the permutations as counts, with the observed fit and every setting
// that the jobs of one run must share, so that `quenx merge` can finish the
// run without the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/settings.h"
#include "analysis/table_analysis.h"
#include "output/table_outputs.h"

inline constexpr const char* PART_FORMAT = "quenx part";
// 2: every part carries the checksum of its own content ("content_sha256"),
// the data file's absolute path and its kept permutations' file.
// 3: the raw test's permutation estimates are in a file beside the part
// (PREFIX.part.estimates), which the part names with its size and SHA-256.
// 4: the permutations' stream ("rng", "philox" or "legacy"). A part of
// version 3 was made on the legacy stream, the only one then, and is read
// as such.
// 5: each list of warnings has its kinds beside it ("warnings_before_kinds");
// the warnings of an older part read as of kind other.
// 6: a field trial's terms, maternal effects and allele-by-environment
// test; a part without them is written as 5, which every reader of 5 takes.
inline constexpr int PART_FORMAT_VERSION = 6;
inline constexpr int PART_FORMAT_VERSION_WITHOUT_TRIAL = 5;
inline constexpr int OLDEST_PART_FORMAT_VERSION = 3;

// The raw test's estimates beside a part: this header, then every
// permutation's estimates of the chunk as little-endian doubles, trait by
// trait, fit by fit in permutation order, the parameters of a fit together
// (fit 0's are in the part). 16 bytes, so that the doubles are aligned.
inline constexpr const char* PART_ESTIMATES_EXTENSION = ".part.estimates";
inline constexpr char PART_ESTIMATES_HEADER[] = "quenx estimates\n";
inline constexpr std::size_t PART_ESTIMATES_HEADER_BYTES = sizeof PART_ESTIMATES_HEADER - 1;

// What a part says about the run it belongs to.
struct PartRun {
    int chunk = 0;
    int chunks = 0;
    std::string data_file;    // as the JSON report writes it
    std::string data_sha256;  // of the bytes that were read
    // The data file's absolute path when the chunk ran ("" when it could not
    // be resolved), so that a merge from another folder still finds it.
    std::string data_path;
    // --keep-permutations: the chunk's PREFIX.permutations.tsv, by its name
    // in the part's folder, with its size and SHA-256.
    bool kept = false;
    std::string kept_file;
    std::uint64_t kept_bytes = 0;
    std::string kept_sha256;
    // The raw test's estimates file, by its name in the part's folder, with
    // its size and SHA-256; the traits' partials then keep none.
    bool estimates = false;
    std::string estimates_file;
    std::uint64_t estimates_bytes = 0;
    std::string estimates_sha256;
    std::uint32_t seed = 0;
    int permutations = 0;
    Method method = Method::exact;
    Coding coding = Coding::sum_to_zero;
    int reference_label = 0;
    TestKind test = TestKind::effect;
    Rng rng = Rng::legacy;  // the permutations' stream
    bool report = false;  // carries every permutation's R squared, for the page
    int threads = 1;      // of this job; need not agree
    std::vector<std::string> data_warnings;  // the reader's, as the JSON report keeps them
    // A table's run: what its outputs show besides the traits' analyses.
    bool table = false;
    std::vector<std::string> labels;    // the alleles' labels, in the table's order
    std::vector<std::string> left_out;  // the columns neither allele nor trait
    TableModel model;
    bool bounds_given = false;  // --bounds, which the page shows
    std::string coding_text;    // as the outputs name it: "reference=S3"
};

// One trait's analysis in a part: a numeric data file has one, a table one
// per trait it analyses.
struct PartTrait {
    std::string name;  // "" for the data file's one phenotype
    TableTrait use;    // a table's: the crosses it used and dropped (no values)
    ObservedAnalysis observed;
    PermutationPartial partial;
};

struct PartFile {
    PartRun run;
    std::vector<PartTrait> traits;
    // The observed sections as written, trait by trait, and a table's
    // section: parts of one run hold the same, to the byte.
    std::vector<std::string> observed_text;
    std::string table_text;
};

// The part as JSON. Every double is written as a hexadecimal float string
// ("%a"), which reads back to the same bits, NaN and infinities included.
std::string part_json(const PartRun& run, const std::vector<PartTrait>& traits);

// Reads a part. On failure returns false with `error` saying what is wrong
// (without the file's name, which the caller adds): a part whose content is
// not that of its checksum (edited or damaged), and one of another format
// version, are refused.
bool parse_part(const std::string& text, PartFile& part, std::string& error);
