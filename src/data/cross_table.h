// Crosses as a delimited table with a header row, the way spreadsheets, R
// and pandas keep them: one row per cross, four allele columns found by
// name, any number of trait columns, missing values allowed.
//
// A pure function of the text and the options: no globals, no printing, no
// exceptions to the caller. Either the table comes back whole or one message
// says what is wrong, naming the file, the line and the column by its header
// name.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The allele columns when the options name none: the first parent's two
// alleles, then the second parent's two.
inline constexpr std::array<const char*, 4> DEFAULT_ALLELE_COLUMNS = {"p1a", "p1b", "p2a", "p2b"};

// Fields read as missing besides the ones added by the options. Compared with
// the field trimmed of surrounding blanks, case and all: "na" is text.
inline constexpr std::array<const char*, 3> DEFAULT_MISSING_VALUES = {"", "NA", "."};

// How many dropped line numbers each trait keeps for its summary.
inline constexpr std::size_t DROPPED_LINES_KEPT = 5;

// A field longer than this is refused: no label, name or number needs it,
// and a text that never ends must not be held whole.
inline constexpr std::size_t MAX_TABLE_FIELD_LENGTH = 65536;

inline constexpr int NO_ALLELE = -1;

struct TableOptions {
    // Four column names, or none for DEFAULT_ALLELE_COLUMNS.
    std::vector<std::string> alleles = {};
    // The trait columns in the order wanted; none: every column besides the
    // alleles whose values are numbers or missing, with at least one number,
    // but identifiers and replicates (is_identifier_name, and a column of ten
    // or more rows of distinct whole numbers unless no other trait is left).
    std::vector<std::string> traits = {};
    // Added to DEFAULT_MISSING_VALUES (trimmed of surrounding blanks).
    std::vector<std::string> missing = {};
    // A field trial's columns beside the genotype, by name ("" and none: not
    // in the model): the environment and the block, factors whose levels
    // are any text; the covariates, numbers; the weight, a number above 0.
    // None of them is a trait, and a cross missing any of them is dropped
    // for every trait.
    std::string environment = {};
    std::string block = {};
    std::vector<std::string> covariates = {};
    std::string weight = {};
    // The factor whose levels the permutations stay within (exchangeability
    // blocks): the environment's or the block's column, or one of its own;
    // "": none.
    std::string within = {};
    // A factor each of whose levels is analysed on its own: every trait
    // becomes one trait per level, named "yield@north", of the crosses of
    // that level ("": none).
    std::string by = {};
};

// A factor of the trial (environment, block): its levels in natural order,
// and each cross's level, NO_LEVEL where the field is missing.
inline constexpr int NO_LEVEL = -1;
struct FactorColumn {
    std::string name;
    std::vector<std::string> levels;
    std::vector<int> level;
};

// A column of numbers of the trial (a covariate, the weight); NaN missing.
struct NumberColumn {
    std::string name;
    std::vector<double> values;
};

// The trial's columns that the table's options named.
struct TrialColumns {
    std::optional<FactorColumn> environment;
    std::optional<FactorColumn> block;
    std::vector<NumberColumn> covariates;
    std::optional<NumberColumn> weight;
    // The permutations' groups (the environment's or block's column, or its own).
    std::optional<FactorColumn> within;
    // The factor whose levels split every trait (TableOptions::by).
    std::optional<FactorColumn> by;

    bool any() const { return environment || block || !covariates.empty() || weight || within; }
    // Whether cross i has a value in every one of them.
    bool complete(std::size_t i) const;
    // Their names in the order environment, block, covariates, weight, the
    // permutations' groups and the levels' column, each once.
    std::vector<std::string> names() const;
};

struct TableTrait {
    std::string name;
    std::vector<double> values;  // one per cross; NaN where the field is missing
    // One per cross: 1 when the cross has the value and all four alleles.
    std::vector<char> used;
    std::int64_t used_count = 0;
    std::int64_t dropped_count = 0;           // crosses not used
    std::int64_t dropped_missing_allele = 0;  // of them, those without all four alleles
    std::int64_t dropped_missing_value = 0;   // of the others, those missing the value
    std::int64_t dropped_missing_trial = 0;   // the rest: a trial column's field is missing
    // The trial columns a cross needs besides its alleles and value, by name
    // (TrialColumns::names), for the summary.
    std::vector<std::string> trial_columns;
    std::vector<std::int64_t> first_dropped_lines;  // at most DROPPED_LINES_KEPT, in order
};

// The format a table came from: a delimited table with a header row, or
// quen's numeric file, which the reader puts into the same model (labels
// "1" to "n", one trait "phenotype" that every cross has).
enum class SourceFormat { table, numeric };

// What the numeric format's header holds besides its sizes: the box of
// every estimate and the simplex's budget. A table takes them from options.
struct NumericHeader {
    double lower = 0.0;
    double upper = 0.0;
    std::int32_t budget = 0;
};

struct CrossTable {
    // The distinct allele labels of the crosses with all four alleles, in
    // natural order; an allele's index is its place here.
    std::vector<std::string> labels;
    // One per cross: the first parent's two allele indices, then the second
    // parent's; all four NO_ALLELE when any of the four is missing. The
    // numeric format's numbers outside 1 to n become n, which, like any
    // index outside the labels, adds nothing to the design row.
    std::vector<std::array<int, 4>> alleles;
    // One per cross: the line its row starts on (a table's; the numeric
    // format drops no cross and keeps none).
    std::vector<std::int64_t> lines;
    std::vector<TableTrait> traits;   // in the order of the options, or of the header
    // Columns neither allele nor trait, in header order; an unnamed column
    // appears as "(column N)", N counted from 1.
    std::vector<std::string> left_out;
    // One per left-out column: why a column of numbers is not a trait ("an
    // identifier", "line 7: \"12.5 kg\" is not a number"); empty otherwise.
    std::vector<std::string> left_out_reasons;
    // True when the traits were found by their values, not named.
    bool traits_by_value = false;
    std::int64_t crosses_missing_allele = 0;
    char delimiter = ',';
    std::int64_t header_line = 0;
    SourceFormat format = SourceFormat::table;
    NumericHeader header;  // the numeric format's; unused for a table
    TrialColumns trial;    // a table's, as its options named them
};

struct TableOutcome {
    std::optional<CrossTable> table;
    // When table is empty: one line without a trailing newline, as
    // "FILE: line 7, column \"yield\": \"1.5x\" is not a number". Callers
    // print it after "Error: " like every other refused input.
    std::string error;
};

// Reads the whole text. file_name only names the file in messages.
TableOutcome read_cross_table(std::istream& in, const std::string& file_name,
                              const TableOptions& options);
TableOutcome read_cross_table(std::string_view text, const std::string& file_name,
                              const TableOptions& options);

// A column given as values rather than text (a data frame's): text, each
// field absent or a string read as the reader reads a field; or numbers, NaN
// missing (an infinity is "Inf", which is not a number).
struct TableColumn {
    std::string name;
    bool is_text = false;
    std::vector<std::optional<std::string>> text;
    std::vector<double> numbers;
    std::size_t rows() const { return is_text ? text.size() : numbers.size(); }
};

// The columns as a table, through the reader's checks: its messages name the
// row (from 1; "column names" for the names) instead of the line, and the
// dropped crosses' "lines" are rows.
TableOutcome cross_table_from_columns(const std::vector<TableColumn>& columns,
                                     const std::string& name, const TableOptions& options);

// True when the first field of the text (separated by whitespace) is an
// integer, an optional sign and decimal digits: the numeric format that
// parse_cross_data reads. Such a text goes to that reader, which stays as it
// is; any other text is a table.
bool is_numeric_format(std::string_view text);

// Natural order of allele labels: runs of ASCII digits compare by their
// value, other text by its bytes, and a number sorts before text at the same
// place; labels that are still equal ("S02" and "S2") then compare by their
// bytes, so the order is total and does not depend on the order of the rows.
bool natural_less(std::string_view a, std::string_view b);

// The text as messages quote it: in double quotes, at most 40 characters,
// control bytes, quotes, backslashes and bytes that are not UTF-8 as \xNN;
// other UTF-8 characters as they are.
std::string quote_text(std::string_view text);

// One line each for standard error (no trailing newline):
//   trait "yield": 18 crosses used, 2 dropped (1 missing an allele, 1 missing the value) at lines 4, 9
// and, with trial columns, how many lack one of them: "..., 1 missing the
// value, 2 missing site, rep or stand) at ..."
std::string describe_trait_use(const TableTrait& trait);
// The same with the places named by `unit` ("row" for a table from columns).
std::string describe_trait_use(const TableTrait& trait, const std::string& unit);
//   columns left out (neither alleles nor traits): "id" (an identifier), "notes"
// Empty when no column is left out.
std::string describe_left_out(const CrossTable& table);
//   traits found by their values: "yield", "height"; --trait NAME,... chooses them
// Empty when the traits were named.
std::string describe_traits_found(const CrossTable& table);

// Names that say a column identifies rows or replicates rather than
// measuring a trait: "id", "rep", "replicate", "replication", in any case.
// Such a column is a trait only when named as one.
bool is_identifier_name(std::string_view name);
