/*
 * Writes the kept-fits file. The constructor stages it under the prefix and writes a header built
 * from the layout. take appends one tab-separated row per fit in a block, reusing one member
 * string for each row. Row columns follow the header's order: trait, permutation, r_squared,
 * intercept, then the terms. kept_fits_replace_data reports when that file is the data file
 * itself.
 */
#include "output/kept_fits.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstddef>

#include "data/escape.h"

namespace {

// The shortest text that reads back to the same double; NA for NaN, as the
// other TSV files write a missing value.
void add_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NA";
        return;
    }
    // The shortest form of any double fits in 32 characters.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

}  // namespace

KeptFits::KeptFits(const std::string& prefix, KeptFitsLayout layout)
    : layout_(std::move(layout)), file_(prefix + KEPT_FITS_EXTENSION) {
    std::string header = layout_.trait_column ? "trait\t" : "";
    header += "permutation\tr_squared";
    if (layout_.intercept) header += "\tintercept";
    for (const std::string& term : layout_.terms) header += '\t' + term;
    file_.append(header + '\n');
}

void KeptFits::take(const std::string& trait, const CodedFits& fits) {
    // A block starting at fit 0 is skipped whole when another chunk writes the observed fit.
    if (fits.first == 0 && !layout_.observed) return;
    const auto count = static_cast<std::size_t>(fits.count);
    for (std::size_t i = 0; i < count; ++i) {
        rows_.clear();
        if (layout_.trait_column) rows_ += trait + '\t';
        rows_ += std::to_string(fits.first + static_cast<int>(i));
        rows_ += '\t';
        add_number(rows_, fits.r_squared[i]);
        if (layout_.intercept) {
            rows_ += '\t';
            // A coding without an intercept array still fills the column, with NA.
            add_number(rows_, fits.intercept != nullptr ? fits.intercept[i] : std::nan(""));
        }
        for (std::size_t p = 0; p < layout_.terms.size(); ++p) {
            rows_ += '\t';
            // Estimates are stored by parameter: with count 3, parameter 1 of fit 2 is at index 5.
            add_number(rows_, fits.estimates[p * count + i]);
        }
        rows_ += '\n';
        file_.append(rows_);
    }
}

std::string kept_fits_replace_data(const std::string& prefix, const std::string& data_file) {
    const std::string path = prefix + KEPT_FITS_EXTENSION;
    struct stat data {}, output {};
    // If either file cannot be found, there is no clash to report.
    if (::stat(data_file.c_str(), &data) != 0 || ::stat(path.c_str(), &output) != 0) return "";
    // Matching device and inode catch the same file reached through another path or a hard link.
    if (output.st_dev != data.st_dev || output.st_ino != data.st_ino) return "";
    return "Error: --out: " + escape_bytes(path, Keep::utf8) + " is the data file " +
           escape_bytes(data_file, Keep::utf8) + "; choose another prefix";
}
