// quen as a library: read a data set, analyse it by the exact bounded least
// squares or by the two-pass simplex with permutation tests, and get the
// results as a value. Nothing here prints; what a program shows comes from
// the results, the warnings in them and the observer's calls. Analyses share
// no state: two can run at once on two threads.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quen {

// The largest data that quenx and the library take: 200 alleles (20,100
// parameters); crosses are bounded by memory alone.
inline constexpr int MAX_ALLELES = 200;

// One data set as read: read-only, cheap to copy (copies share it).
class DataSet {
public:
    int alleles() const;
    int crosses() const;
    int parameters() const;  // alleles + alleles (alleles - 1) / 2
    double lower_bound() const;
    double upper_bound() const;
    int budget() const;  // evaluations of one simplex minimisation
    double phenotype_mean() const;
    const std::vector<double>& phenotypes() const;

    struct Data;  // the library's own
    std::shared_ptr<const Data> data;
};

struct ReadResult {
    bool ok = false;
    std::string error;                  // one "Error: ..." line when not ok
    std::vector<std::string> warnings;  // "Warning: ..." lines
    DataSet data;                       // when ok
};

// Reads quen's data format (header: alleles, crosses, lower bound, upper
// bound, budget; then one record per cross: four allele numbers and the
// phenotype) from a stream; name is the file name that messages give.
ReadResult read_data(std::istream& in, const std::string& name);

// The same data from arrays: parents[4 i .. 4 i + 3] are cross i's allele
// numbers (from 1), phenotypes[i] its phenotype, taken as given (in double
// precision, where the file format reads single).
ReadResult data_from_arrays(int alleles, double lower_bound, double upper_bound, int budget,
                            const std::vector<int>& parents, const std::vector<double>& phenotypes);

enum class Method { exact, simplex };

struct Settings {
    Method method = Method::exact;
    int permutations = 1000;
    std::uint32_t seed = 0;
    int threads = 1;
};

// Hears how many permutations are done, from one thread at a time.
using Observer = std::function<void(int done, int total)>;

enum class Bound { free, lower, upper };

struct Parameter {
    std::string name;  // "3" for allele 3, "1-3" for the pair of alleles 1 and 3
    bool estimable = false;  // determined by the crosses
    double estimate = 0.0;
    double standard_error = 0.0;  // NaN where there is none
    Bound bound = Bound::free;
    double p_legacy = 0.0;
    double p_two_sided = 0.0;
    double p_max_t = 0.0;  // family-wise (single-step max-T)
};

struct Results {
    Method method = Method::exact;
    int alleles = 0;
    int crosses = 0;
    int permutations = 0;
    int rank = 0;
    double r_squared = 0.0;
    double r_squared_p_legacy = 0.0;
    double r_squared_p_two_sided = 0.0;
    double residual_sum_of_squares = 0.0;
    double phenotype_mean = 0.0;
    std::vector<Parameter> parameters;
    std::vector<std::string> warnings;  // "Warning: ..." lines, the data's first

    // quenx's outputs of these results, byte for byte.
    std::string text() const;  // the layout of quen's results file
    std::string tsv() const;
    std::string json() const;

    struct Detail;  // the library's own
    std::shared_ptr<const Detail> detail;
};

// The analysis of one data set. Throws std::bad_alloc when the memory for it
// cannot be had, std::invalid_argument for settings out of range.
Results analyse(const DataSet& data, const Settings& settings, const Observer& observer = {});

// ---- Tables: crosses as a delimited table with a header row, several traits.

// Which columns hold what, and which fields are missing.
struct TableOptions {
    // The four allele columns: the first parent's two, then the second
    // parent's two; none: "p1a", "p1b", "p2a", "p2b".
    std::vector<std::string> alleles;
    // The trait columns, in this order; none: every other column whose values
    // are numbers or missing.
    std::vector<std::string> traits;
    // Fields read as missing besides "", "NA" and ".".
    std::vector<std::string> missing;
};

// How one trait uses the crosses: a cross missing its value or any allele is
// left out of that trait's analysis.
struct TraitUse {
    std::string name;
    long long used = 0;
    long long dropped = 0;
    long long dropped_missing_allele = 0;
    long long dropped_missing_value = 0;
    std::vector<long long> first_dropped_lines;  // the first few, by line number
    std::string description;  // the line quenx prints for it on standard error
};

// A table as read: read-only, cheap to copy (copies share it).
class Table {
public:
    // The distinct allele labels in natural order ("S2" before "S10").
    const std::vector<std::string>& labels() const;
    const std::vector<TraitUse>& traits() const;
    // Columns neither alleles nor traits, in header order.
    const std::vector<std::string>& left_out() const;
    long long crosses() const;  // rows read

    struct Data;  // the library's own
    std::shared_ptr<const Data> data;
};

struct TableRead {
    bool ok = false;
    // When not ok: one "Error: NAME: line L, column \"C\": ..." line.
    std::string error;
    Table table;  // when ok
};

// Reads a table (comma, tab or semicolon, found from the header line; RFC
// 4180 quotes; a byte-order mark, CRLF and # comment lines allowed). name is
// the file name that messages give.
TableRead read_table(std::istream& in, const std::string& name, const TableOptions& options = {});
TableRead read_table_text(std::string_view text, const std::string& name,
                          const TableOptions& options = {});

enum class Coding { sum_to_zero, reference, legacy };
enum class Test { effect, raw };

struct TableSettings {
    Method method = Method::exact;
    int permutations = 1000;
    std::uint32_t seed = 0;
    int threads = 1;
    Coding coding = Coding::sum_to_zero;  // the simplex method takes legacy only
    std::string reference;                // the reference allele's label, for Coding::reference
    Test test = Test::effect;             // the simplex method takes raw only
    // The box of every effect in the coding (in sum-to-zero the last
    // allele's too; the intercept is free). No box by default: unbounded
    // least squares. The simplex method needs finite bounds.
    double lower_bound = -std::numeric_limits<double>::infinity();
    double upper_bound = std::numeric_limits<double>::infinity();
    int budget = 20000;  // evaluations of one simplex minimisation
};

// One row of the tidy effects table.
struct Term {
    std::string trait;
    std::string term;      // "intercept", "S3" or "S3:S10"
    std::string kind;      // "intercept", "allele" or "pair"
    std::string allele_1;  // "S3" for an allele, "S3" of "S3:S10"; empty for the intercept
    std::string allele_2;  // "S3" for an allele, "S10" of "S3:S10"
    bool estimable = false;
    double estimate = 0.0;        // NaN where there is none
    double standard_error = 0.0;  // NaN where there is none
    Bound bound = Bound::free;
    double p_legacy = 0.0;     // NaN where there is none
    double p_two_sided = 0.0;  // NaN where there is none
    double p_max_t = 0.0;      // family-wise (single-step max-T); NaN where there is none
    double t = 0.0;            // NaN where there is none
    bool fixed = false;        // the reference allele: 0 by the coding
};

// One trait's model line.
struct TraitModel {
    std::string trait;
    long long crosses_used = 0;
    long long crosses_dropped = 0;
    int rank = 0;
    int parameters = 0;
    double r_squared = 0.0;
    double r_squared_p_two_sided = 0.0;
    double r_squared_p_legacy = 0.0;
    double residual_sum_of_squares = 0.0;
    double total_sum_of_squares = 0.0;
};

struct TraitResults {
    TraitModel model;
    std::vector<Term> terms;            // the intercept (if any), alleles, pairs
    std::vector<std::string> warnings;  // "Warning: ..." lines
};

struct TableResults {
    std::vector<TraitResults> traits;  // in the table's trait order

    // quenx's outputs of these results, byte for byte.
    std::string tsv() const;        // PREFIX.tsv: one row per trait and term
    std::string model_tsv() const;  // PREFIX.model.tsv: one row per trait
    std::string json() const;       // PREFIX.json, without the file manifest
    std::string text() const;       // PREFIX.txt: each trait's report in turn

    struct Detail;  // the library's own
    std::shared_ptr<const Detail> detail;
};

// Every trait of the table, one after the other. Each trait is analysed on
// its own used crosses with the same seed, so that its permutations are its
// own and an analysis of that trait alone gives the same numbers. data_name
// is the file name that the JSON gives. Throws std::invalid_argument for
// settings out of range (its message names the setting: a reference label
// that the table lacks, a simplex run without finite bounds, more than
// MAX_ALLELES labels) and std::bad_alloc when the memory cannot be had.
TableResults analyse_table(const Table& table, const TableSettings& settings,
                           const std::string& data_name = "", const Observer& observer = {});

}  // namespace quen
