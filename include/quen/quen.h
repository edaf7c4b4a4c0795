// quen as a library: crosses in (a table, quen's numeric file or columns of
// values), one analysis by the exact bounded least squares or by the
// two-pass simplex with permutation tests, results out as values. One data
// type (Table), one settings (TableSettings), one results (TableResults).
// Nothing here prints; what a program shows comes from the results, the
// warnings in them and the observer's calls. Analyses share no state: two
// can run at once on two threads.
//
// The numeric-only names at the end (DataSet, Settings, Results, read_data,
// data_from_arrays, analyse) are kept for this release as thin wrappers, for
// code written against them; new code uses the table names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quen {

// The largest data that quenx and the library take: 200 alleles (20,100
// parameters); crosses are bounded by memory alone.
inline constexpr int MAX_ALLELES = 200;

enum class Method { exact, simplex };
enum class Coding { sum_to_zero, reference, legacy };
enum class Test { effect, raw };

// Where the permutations come from. philox: permutation k of the seed is
// Random123's Philox permutation (seed, k), uniform at any number of crosses.
// legacy: quen's own stream (15-bit draws, which cannot reach every order
// beyond 32,768 crosses and repeat in long runs), to reproduce quen or a
// result made before philox; the simplex's fits draw from it.
enum class Rng { philox, legacy };
enum class Bound { free, lower, upper };

// Where a table's crosses came from.
enum class Format {
    table,    // a delimited text with a header row
    numeric,  // quen's numeric file: labels "1" to n, one trait "phenotype", its box and budget
    columns,  // columns of values (table_from_columns)
};

// Hears how many permutations are done, from one thread at a time.
using Observer = std::function<void(int done, int total)>;

// Asked during a run whether to stop it: often (before each permutation of
// the tests, after each block of fits, in every phase) and from any of the
// run's threads, possibly at once, so it must be cheap and thread-safe. Once
// it says true, every thread leaves its work at its next look and
// analyse_table throws Stopped: no results, nothing kept. For an
// interactive caller's interrupt (an R session's Ctrl-C).
using StopRequest = std::function<bool()>;

// What analyse_table throws when its StopRequest stopped it.
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("the analysis was stopped") {}
};

// ---- The data: crosses, their allele labels and their traits.

// Which columns hold what, and which fields are missing.
struct TableOptions {
    // The four allele columns: the first parent's two, then the second
    // parent's two; none: "p1a", "p1b", "p2a", "p2b".
    std::vector<std::string> alleles = {};
    // The trait columns, in this order; none: every other column whose values
    // are numbers or missing (but identifiers: "id", "rep", ... by name, or
    // ten or more rows of distinct whole numbers).
    std::vector<std::string> traits = {};
    // Fields read as missing besides "", "NA" and ".".
    std::vector<std::string> missing = {};
    // A field trial's columns (none named: no trial terms): the environment
    // and the block (factors; a block is nested in its environment), the
    // covariates (numbers) and the weight (a number above 0: weighted least
    // squares; for plot means over n plants give n). A cross missing any of
    // them is left out of every trait. With any, analyse_table fits them
    // beside the genetic effects and its tests keep them in every model.
    std::string environment = {};
    std::string block = {};
    std::vector<std::string> covariates = {};
    std::string weight = {};
    // The column whose levels the permutations stay within; none: the
    // environment's when one is named; "": across every cross.
    std::optional<std::string> permute_within = {};
    // A column each of whose levels is analysed on its own: every trait
    // becomes one per level, named "yield@north".
    std::string by = {};
};

// How one trait uses the crosses: a cross missing its value or any allele is
// left out of that trait's analysis.
struct TraitUse {
    std::string name;
    long long used = 0;
    long long dropped = 0;
    long long dropped_missing_allele = 0;
    long long dropped_missing_value = 0;
    // The first few dropped: line numbers of a text, row numbers (from 1) of columns.
    std::vector<long long> first_dropped_lines;
    // The line quenx prints for it on standard error ("rows" for columns).
    std::string description;
};

// Crosses as read: read-only, cheap to copy (copies share it).
class Table {
public:
    // The distinct allele labels in natural order ("S2" before "S10").
    const std::vector<std::string>& labels() const;
    const std::vector<TraitUse>& traits() const;
    // Columns neither alleles nor traits, in header order.
    const std::vector<std::string>& left_out() const;
    long long crosses() const;  // rows read
    Format format() const;
    const std::string& name() const;  // as given to the reader
    // The numeric file's box and budget, from its header; for the other
    // formats no box (infinite bounds) and the default budget, 20000.
    double lower_bound() const;
    double upper_bound() const;
    int budget() const;

    struct Data;  // the library's own
    std::shared_ptr<const Data> data;
};

struct TableRead {
    bool ok = false;
    // When not ok: one "Error: NAME: line L, column \"C\": ..." line.
    std::string error;
    std::vector<std::string> warnings;  // "Warning: ..." lines (the numeric reader's)
    Table table;  // when ok
};

// Reads crosses in either format, told apart as quenx tells them: a text
// whose first field is an integer is quen's numeric file, anything else a
// table (comma, tab or semicolon, found from the header line; RFC 4180
// quotes; a byte-order mark, CRLF and # comment lines allowed). name is the
// file name that messages and the JSON give. The options are a table's; a
// numeric file takes none.
TableRead read_table(std::istream& in, const std::string& name, const TableOptions& options = {});
TableRead read_table_text(std::string_view text, const std::string& name,
                          const TableOptions& options = {});

// One column of values, as a data frame holds it.
struct Column {
    std::string name;  // "" for an unnamed column
    bool is_text = false;
    // A text column (the allele columns are): each field absent (missing) or
    // read as the table reader reads a field ("", "NA", "." are missing).
    std::vector<std::optional<std::string>> text;
    // A column of numbers: NaN is missing, an infinity is not a number.
    std::vector<double> numbers;
};

// Crosses given as columns, read through the table reader's checks: the
// options choose the allele and trait columns as for a text, and a refusal
// names the column and the row ("Error: NAME: row 4, column \"p1b\": ...").
TableRead table_from_columns(const std::vector<Column>& columns, const std::string& name,
                             const TableOptions& options = {});

// ---- The settings of one analysis.

struct TableSettings {
    Method method = Method::exact;
    int permutations = 1000;
    std::uint32_t seed = 0;
    int threads = 1;
    // None: the method's own, sum-to-zero with the per-effect test for the
    // exact method, legacy with the raw test for the simplex (which takes
    // nothing else).
    std::optional<Coding> coding;
    std::string reference;  // the reference allele's label, for Coding::reference
    std::optional<Test> test;
    // None: philox for the exact method, legacy for the simplex (which takes
    // nothing else).
    std::optional<Rng> rng;
    // The box of every effect in the coding (in sum-to-zero the last
    // allele's too; the intercept is free), and the evaluations of one
    // simplex minimisation. None: the data's (a numeric file's header), else
    // no box (unbounded least squares) and 20000. A numeric file takes its
    // own only; the simplex needs finite bounds.
    std::optional<double> lower_bound;
    std::optional<double> upper_bound;
    std::optional<int> budget;
    // Keep every permutation's R squared (K doubles a trait), for a plot.
    bool keep_permutation_r_squared = false;
    // A field trial's genetic terms (a table's, exact method): the mother's
    // (first parent's) allele effects after the pairs, terms of kind
    // "maternal"; and the test whether the allele effects differ between
    // the environments (TableOptions::environment needed), with each
    // environment's allele effects as terms of kind "allele_in_environment".
    bool maternal = false;
    bool gxe = false;
};

// Threads when none are asked for, as quenx counts them: Slurm's
// SLURM_CPUS_PER_TASK within the affinity mask, or the mask; the warning
// ("Warning: ...") when Slurm's value is refused or cut, else empty.
struct DefaultThreads {
    int threads = 1;
    std::string warning;
};
DefaultThreads default_threads();

// ---- The results: per trait, the model line, the terms and the warnings.

// One row of the tidy effects table.
struct Term {
    std::string trait;
    std::string term;      // "intercept", "S3" or "S3:S10"; a trial's "site=south"
    // "intercept", "allele" or "pair"; a field trial's terms (after the
    // pairs, free, not tested): "environment", "block" or "covariate".
    std::string kind;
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
    double phenotype_mean = 0.0;
    bool optimum_certified = false;  // the exact solve of the observed data
    bool per_effect_tests_withheld = false;  // a bound is active in the observed fit
    Test test = Test::effect;  // the test that gave p_two_sided and p_max_t
    // A field trial's model (TableOptions::environment, ...): whether there is
    // one; then r_squared_p_two_sided is the global test's (every genetic
    // effect 0 given the trial's terms, Freedman-Lane, statistic F) and
    // r_squared_p_legacy NaN; the sums of squares are weighted.
    bool trial = false;
    double genetic_partial_r_squared = 0.0;  // 1 - RSS / RSS of the trial's terms alone
    double nuisance_rss = 0.0;               // RSS of the trial's terms alone
    double global_f = 0.0;
    int genetic_df = 0;
    int residual_df = 0;
    std::string permuted_within;  // the permutations' groups' column; "" none
    std::string weight;           // the weight column; "" none
    // Each environment, block and covariate column: its share of the total
    // sum of squares given every other term.
    std::vector<std::pair<std::string, double>> shares;
    bool maternal = false;  // the terms end with the maternal effects
    // TableSettings::gxe: the allele-by-environment F test (Freedman-Lane,
    // the common allele effects' model's residuals permuted) and its p-value.
    bool gxe = false;
    double gxe_f = 0.0;
    int gxe_df = 0;
    int gxe_residual_df = 0;
    double gxe_p = 0.0;
};

struct TraitResults {
    TraitModel model;
    std::vector<Term> terms;            // the intercept (if any), alleles, pairs
    std::vector<std::string> warnings;  // "Warning: ..." lines
    // One per warning, what it is about: "data" (the reader's), "rank",
    // "on_bound", "tests_withheld", "spent_budgets", ... (docs/library.md).
    std::vector<std::string> warning_kinds;
    // Every permutation's R squared, when the settings keep them.
    std::vector<double> permutation_r_squared;
};

struct TableResults {
    std::vector<TraitResults> traits;  // in the table's trait order
    std::vector<std::string> labels;   // as the outputs show them (bytes not UTF-8 as \xHH)
    std::string coding;                // "sum-to-zero", "legacy" or "reference=LABEL"
    Rng rng = Rng::philox;             // the permutations' stream

    // quenx's outputs of these results, byte for byte: those of a table, or
    // of a numeric file (text, TSV with its "parameter" column, JSON) when
    // the data came as one; model_tsv() is a table's layout for both.
    std::string tsv() const;        // PREFIX.tsv
    std::string model_tsv() const;  // PREFIX.model.tsv: one row per trait
    std::string json() const;       // PREFIX.json, without the file manifest
    std::string text() const;       // PREFIX.txt

    struct Detail;  // the library's own
    std::shared_ptr<const Detail> detail;
};

// Every trait of the table, one after the other. Each trait is analysed on
// its own used crosses with the same seed, so that its permutations are its
// own and an analysis of that trait alone gives the same numbers. data_name,
// when given, is the file name that the JSON gives instead of the table's.
// Throws std::invalid_argument for settings out of range (its message names
// the setting: a reference label that the table lacks, a simplex run without
// finite bounds, more than MAX_ALLELES labels) and std::bad_alloc when the
// memory cannot be had; Stopped when stop asked it to stop.
TableResults analyse_table(const Table& table, const TableSettings& settings,
                           const std::string& data_name = "", const Observer& observer = {},
                           const StopRequest& stop = {});

// ---- Kept for one release: the numeric-only names of before, as wrappers.

// A numeric data set as read: a Table of format numeric with the old
// accessors. Read-only, cheap to copy (copies share it).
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
    const Table& table() const;  // the same data in the one model

    struct Data;  // the library's own
    std::shared_ptr<const Data> data;
};

struct ReadResult {
    bool ok = false;
    std::string error;                  // one "Error: ..." line when not ok
    std::vector<std::string> warnings;  // "Warning: ..." lines
    DataSet data;                       // when ok
};

// Reads quen's numeric format only (header: alleles, crosses, lower bound,
// upper bound, budget; then one record per cross: four allele numbers and
// the phenotype); name is the file name that messages and the JSON give.
// read_table reads this format too.
ReadResult read_data(std::istream& in, const std::string& name);

// The same data from arrays: parents[4 i .. 4 i + 3] are cross i's allele
// numbers (from 1), phenotypes[i] its phenotype, taken as given (in double
// precision, where the file format reads single). Messages name it
// "arrays"; the JSON's data_file is "quendata.txt", as before.
// table_from_columns is the one model's way in from values.
ReadResult data_from_arrays(int alleles, double lower_bound, double upper_bound, int budget,
                            const std::vector<int>& parents, const std::vector<double>& phenotypes);

// The old settings: no coding and no test, because the old analyse below
// always fits the legacy coding with the raw test.
struct Settings {
    Method method = Method::exact;
    int permutations = 1000;
    std::uint32_t seed = 0;
    int threads = 1;
};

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

    // quenx's outputs of these results, byte for byte, as quenx writes them
    // for `--coding legacy --test raw`.
    std::string text() const;  // the layout of quen's results file
    std::string tsv() const;
    std::string json() const;

    struct Detail;  // the library's own
    std::shared_ptr<const Detail> detail;
};

// The old analysis of a numeric data set: ALWAYS the legacy coding with the
// raw test, whatever the method, unlike analyse_table, whose defaults for
// the exact method are sum-to-zero with the per-effect test: its numbers are
// analyse_table's of data.table() with Coding::legacy and Test::raw.
// Throws std::bad_alloc when the memory for it cannot be had,
// std::invalid_argument for settings out of range.
Results analyse(const DataSet& data, const Settings& settings, const Observer& observer = {});

}  // namespace quen
