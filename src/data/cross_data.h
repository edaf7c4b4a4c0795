// The cross data file: header, cross records, and the derived run settings.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "data/cross_table.h"
#include "data/data_set.h"

inline constexpr const char* DATA_FILE_NAME = "quendata.txt";
inline constexpr const char* MISSING_DATA_MESSAGE = "Error: Cannot open quendata.txt file!";

enum class DataStatus { ok, cannot_open, refused };

// The largest data that a reader accepts. quen's own limits are part of what
// it is: 24 alleles and 1000 crosses, refused as outside 1 to the limit. A
// sanity cap instead refuses with the memory that the data would take.
struct ReadLimits {
    std::int32_t max_alleles;
    std::int32_t max_crosses;
    bool sanity_cap = false;  // the allele limit is a cap on memory, not a format limit
};

inline constexpr std::int32_t QUEN_MAX_ALLELES = 24;
inline constexpr std::int32_t QUEN_MAX_CROSSES = 1000;
inline constexpr ReadLimits QUEN_LIMITS{QUEN_MAX_ALLELES, QUEN_MAX_CROSSES, false};

// Bytes that an analysis of these sizes holds at least: the design, the
// exact method's copy of it and its factorization.
double analysis_bytes(std::int64_t crosses, std::int64_t parameters);

struct DataOutcome {
    DataStatus status = DataStatus::ok;
    std::string error;                  // one "Error: ..." line when refused
    std::string reason;                 // cannot_open: "Error: <file>: <the system's reason>",
                                        // empty when the file does not exist
    std::vector<std::string> warnings;  // "Warning: ..." lines; the run goes on
    // The warning that the simplex's random starting vertices will collapse
    // onto a bound ("" when they will not): it concerns the simplex alone,
    // and comes after the others.
    std::string simplex_start_warning;
};

// Every warning of the outcome in the order they are printed.
std::vector<std::string> every_warning(const DataOutcome& outcome);

// Reads the header and the cross records from text into data: sizes, bounds,
// budget, the design and the phenotypes, and computes the phenotype mean.
// Nothing after the last record is read. A malformed file, or one beyond the
// limits, is refused with a message that names file_name, the record and the
// field. Storage grows with the records read, never with what the header
// announces; std::bad_alloc when it cannot be had.
DataOutcome parse_cross_data(std::istream& in, const char* file_name, DataSet& data,
                             const ReadLimits& limits = QUEN_LIMITS);

// The same text read into the table model (SourceFormat::numeric): labels
// "1" to "n", each cross's alleles, one trait "phenotype" used by every
// cross, and the header's box and budget; the same messages and warnings.
// No design is built: trait_data_set builds it as for any table, to the
// same bits.
DataOutcome parse_numeric_table(std::istream& in, const char* file_name, CrossTable& table,
                                const ReadLimits& limits = QUEN_LIMITS);
DataOutcome read_numeric_table(const std::string& path, CrossTable& table,
                               const ReadLimits& limits = QUEN_LIMITS);

// The trait name that a numeric file's one trait takes in the model.
inline constexpr const char* NUMERIC_TRAIT = "phenotype";

// Opens the file at path and parses it, naming the file in every message as
// escape_bytes(path, Keep::utf8) shows it; the file is open only within the
// call. A file that exists but cannot be opened or read as a file (no
// permission, a loop of links, a folder) is cannot_open with the system's
// reason.
DataOutcome read_cross_data(const std::string& path, DataSet& data,
                            const ReadLimits& limits = QUEN_LIMITS);
