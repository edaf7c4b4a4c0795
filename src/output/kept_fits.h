// PREFIX.permutations.tsv (--keep-permutations): the fits themselves, for
// users who want the null distribution and not only the p-values. One row
// per fit in fit order, permutation 0 the observed data, written as the fits
// stream past, so that the file costs disk and not memory.
#pragma once

#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "output/output_set.h"

inline constexpr const char* KEPT_FITS_EXTENSION = ".permutations.tsv";

struct KeptFitsLayout {
    bool trait_column = false;  // a table's: the trait of each row first
    bool intercept = false;     // the coding has one (not legacy)
    std::vector<std::string> terms;  // the parameters' names, in their order
    bool observed = true;       // write fit 0 (a chunk after the first leaves it to chunk 1)
};

class KeptFits {
public:
    // Starts PREFIX.permutations.tsv as an unnamed file with its header; the
    // file goes into place with the run's other files (file()).
    KeptFits(const std::string& prefix, KeptFitsLayout layout);
    // "" while every write has succeeded, else the "Error: ..." line.
    const std::string& error() const { return file_.error(); }
    // The rows of a block of fits; trait is "" for numeric data.
    void take(const std::string& trait, const CodedFits& fits);
    // The file, for the set that puts it in place.
    StagedFile* file() { return &file_; }

private:
    KeptFitsLayout layout_;
    StagedFile file_;
    std::string rows_;
};

// "" when PREFIX.permutations.tsv is not the data file, else the
// "Error: --out: ..." line.
std::string kept_fits_replace_data(const std::string& prefix, const std::string& data_file);
