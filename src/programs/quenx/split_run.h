// A run split over jobs: `quenx --chunk I/N` writes one job's part, and
// `quenx merge` turns the parts of one run into the files that the whole
// run writes, byte for byte.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/data_set.h"
#include "analysis/analysis.h"
#include "programs/quenx/options.h"
#include "output/output_set.h"
#include "analysis/table_analysis.h"

// Whether a chunk of these settings streams its permutations' estimates to
// PREFIX.part.estimates (the exact method's raw test, whose max-T needs them
// all) instead of keeping them.
bool chunk_streams_estimates(const QuenxSettings& settings);

// PREFIX.part.estimates, its header written; its error() says when it
// cannot be started.
std::unique_ptr<StagedFile> start_part_estimates(const std::string& prefix);

// Appends a block of fits (fit 0's left out: the part has them) fit by fit.
void append_part_estimates(StagedFile& file, const CodedFits& fits, int parameters);

// What a chunk's part says of its run besides the traits' parts.
struct ChunkRun {
    const QuenxSettings& settings;
    const CrossTable& table;  // its format, labels and left-out columns
    const RunPlan& plan;
    const std::string& data_checksum;
    const std::vector<std::string>& data_warnings;  // the numeric reader's
};

// Writes PREFIX.part.json for the analysis of one chunk, every trait's part
// with what the outputs show besides (a table's labels, model and each
// trait's use of the crosses), with its kept permutations
// (PREFIX.permutations.tsv, when kept is given) and its streamed estimates
// (PREFIX.part.estimates, when estimates is given) as one set, and prints
// where it went (and kept_line) before they are put in place; returns the
// exit status.
int write_chunk_part(const ChunkRun& chunk, const std::vector<TraitPart>& parts,
                     StagedFile* kept = nullptr, const std::string& kept_line = "",
                     StagedFile* estimates = nullptr);

// "" when PREFIX.part.json is not the data file, else the one "Error: --out:" line.
std::string part_replaces_data(const std::string& prefix, const std::string& data_file);

// quenx merge, its arguments after the word "merge"; returns the exit status.
int run_merge(int argc, const char* const* argv);
