// The public face of the library: a thin layer over the readers, quenx's
// analysis and its outputs. Every format becomes one Table; a numeric file
// keeps its data set as read, so that its analysis and outputs are quenx's
// for that file to the byte.
#include "quen/quen.h"

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "analysis/analysis.h"
#include "analysis/effect_analysis.h"
#include "analysis/settings.h"
#include "analysis/table_analysis.h"
#include "analysis/warnings.h"
#include "data/cross_data.h"
#include "data/cross_table.h"
#include "data/design_matrix.h"
#include "data/escape.h"
#include "inference/permutation_p_values.h"
#include "output/outputs.h"
#include "output/table_outputs.h"
#include "platform/cpu_count.h"

namespace quen {

struct Table::Data {
    CrossTable table;  // a numeric file's: its labels and one trait, no rows kept
    std::vector<TraitUse> traits;
    std::string name;
    Format format = Format::table;
    std::optional<::DataSet> numeric;   // the numeric file as read
    std::vector<std::string> warnings;  // the reader's
};

struct TableResults::Detail {
    std::vector<TraitAnalysis> traits;
    CrossTable table;  // the labels and left-out columns, for the JSON (no rows kept)
    TableRunInfo info;
    // A numeric file's run, whose outputs are the numeric layout's.
    bool numeric = false;
    QuenxSettings settings;
};

struct DataSet::Data {
    Table table;
};

struct Results::Detail {
    AnalysisResult result;
    QuenxSettings settings;
};

namespace {

constexpr ReadLimits LIBRARY_LIMITS{MAX_ALLELES, 2147483647, true};
constexpr const char* PHENOTYPE = "phenotype";

double not_a_number() { return std::numeric_limits<double>::quiet_NaN(); }

// JSON strings are UTF-8: text that is not is written with those bytes escaped.
std::string json_text(const std::string& text) {
    return is_utf8(text) ? text : escape_bytes(text, Keep::utf8);
}

TraitUse use_of(const TableTrait& trait, Format format) {
    TraitUse use;
    use.name = trait.name;
    use.used = trait.used_count;
    use.dropped = trait.dropped_count;
    use.dropped_missing_allele = trait.dropped_missing_allele;
    use.dropped_missing_value = trait.dropped_missing_value;
    use.first_dropped_lines.assign(trait.first_dropped_lines.begin(),
                                   trait.first_dropped_lines.end());
    use.description = describe_trait_use(trait, format == Format::columns ? "row" : "line");
    return use;
}

TableRead table_read(TableOutcome outcome, const std::string& name, Format format) {
    TableRead read;
    if (!outcome.table) {
        read.error = "Error: " + outcome.error;
        return read;
    }
    auto data = std::make_shared<Table::Data>();
    data->table = std::move(*outcome.table);
    data->name = name;
    data->format = format;
    for (const TableTrait& trait : data->table.traits) data->traits.push_back(use_of(trait, format));
    read.ok = true;
    read.table.data = std::move(data);
    return read;
}

// A numeric data set as a table: labels "1" to n, one trait "phenotype"
// that every cross uses, the set kept for the analysis.
TableRead numeric_read(DataOutcome outcome, ::DataSet&& set, const std::string& name) {
    TableRead read;
    read.ok = outcome.status == DataStatus::ok;
    read.error = outcome.error;
    read.warnings = outcome.warnings;
    if (!read.ok) return read;
    auto data = std::make_shared<Table::Data>();
    for (int a = 1; a <= set.alleles; ++a) data->table.labels.push_back(std::to_string(a));
    TableTrait trait;
    trait.name = PHENOTYPE;
    trait.used_count = set.crosses;
    data->table.traits.push_back(trait);
    data->traits.push_back(use_of(trait, Format::numeric));
    data->name = name;
    data->format = Format::numeric;
    data->numeric = std::move(set);
    data->warnings = outcome.warnings;
    read.table.data = std::move(data);
    return read;
}

const Table::Data& data_of(const Table& table) {
    if (!table.data) throw std::invalid_argument("quen::analyse_table: the table is empty");
    return *table.data;
}

}  // namespace

// ---- The data

const std::vector<std::string>& Table::labels() const { return data->table.labels; }
const std::vector<TraitUse>& Table::traits() const { return data->traits; }
const std::vector<std::string>& Table::left_out() const { return data->table.left_out; }
long long Table::crosses() const {
    return data->numeric ? data->numeric->crosses
                         : static_cast<long long>(data->table.alleles.size());
}
Format Table::format() const { return data->format; }
const std::string& Table::name() const { return data->name; }
double Table::lower_bound() const {
    return data->numeric ? data->numeric->lower : -std::numeric_limits<double>::infinity();
}
double Table::upper_bound() const {
    return data->numeric ? data->numeric->upper : std::numeric_limits<double>::infinity();
}
int Table::budget() const { return data->numeric ? data->numeric->budget : DEFAULT_TABLE_BUDGET; }

TableRead read_table_text(std::string_view text, const std::string& name,
                          const TableOptions& options) {
    // A text of blanks alone goes to the numeric reader, which has always refused it.
    const bool blank = text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
    if (blank || is_numeric_format(text)) {
        std::istringstream in{std::string(text)};
        ::DataSet set;
        DataOutcome outcome = parse_cross_data(in, name.c_str(), set, LIBRARY_LIMITS);
        return numeric_read(std::move(outcome), std::move(set), name);
    }
    return table_read(read_cross_table(text, name, {options.alleles, options.traits, options.missing}),
                      name, Format::table);
}

TableRead read_table(std::istream& in, const std::string& name, const TableOptions& options) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return read_table_text(text, name, options);
}

TableRead table_from_columns(const std::vector<Column>& columns, const std::string& name,
                             const TableOptions& options) {
    std::vector<TableColumn> given;
    given.reserve(columns.size());
    for (const Column& column : columns) {
        given.push_back({column.name, column.is_text, column.text, column.numbers});
    }
    return table_read(cross_table_from_columns(given, name,
                                               {options.alleles, options.traits, options.missing}),
                      name, Format::columns);
}

DefaultThreads default_threads() {
    DefaultThreads out;
    out.threads = ::default_threads(std::getenv("SLURM_CPUS_PER_TASK"), available_cpus(),
                                    out.warning);
    return out;
}

// ---- The analysis

namespace {

// The settings as the engine takes them, checked: what is out of range
// throws, naming the setting.
struct Run {
    ::Method method = ::Method::exact;
    EffectChoices choices;
    TableModel model;
};

void check_counts(const TableSettings& settings) {
    if (settings.permutations < 1 || settings.permutations > MAX_PERMUTATIONS) {
        throw std::invalid_argument("quen::analyse_table: permutations outside 1 to " +
                                    std::to_string(MAX_PERMUTATIONS));
    }
    if (settings.threads < 1 || settings.threads > MAX_THREADS) {
        throw std::invalid_argument("quen::analyse_table: threads outside 1 to " +
                                    std::to_string(MAX_THREADS));
    }
}

Run run_of(const Table::Data& data, const TableSettings& settings) {
    check_counts(settings);
    Run run;
    const bool simplex = settings.method == Method::simplex;
    run.method = simplex ? ::Method::simplex : ::Method::exact;
    const Coding coding = settings.coding.value_or(simplex ? Coding::legacy : Coding::sum_to_zero);
    const Test test = settings.test.value_or(simplex ? Test::raw : Test::effect);
    if (simplex && (coding != Coding::legacy || test != Test::raw)) {
        throw std::invalid_argument(
            "quen::analyse_table: the simplex method takes the legacy coding and the raw test only");
    }
    run.choices.coding = coding == Coding::legacy      ? ::Coding::legacy
                         : coding == Coding::reference ? ::Coding::reference
                                                       : ::Coding::sum_to_zero;
    run.choices.test = test == Test::raw ? TestKind::raw : TestKind::effect;
    const Rng rng = settings.rng.value_or(simplex ? Rng::legacy : Rng::philox);
    if (simplex && rng != Rng::legacy) {
        throw std::invalid_argument(
            "quen::analyse_table: the simplex method draws from the legacy stream only");
    }
    run.choices.rng = rng == Rng::philox ? ::Rng::philox : ::Rng::legacy;
    const std::vector<std::string>& labels = data.table.labels;
    if (run.choices.coding == ::Coding::reference) {
        run.choices.reference_label = label_number(labels, settings.reference);
        if (data.numeric) {
            if (run.choices.reference_label == 0) {
                throw std::invalid_argument(
                    "--coding: reference=" + escape_bytes(settings.reference, Keep::utf8) +
                    ": the data have " + std::to_string(labels.size()) + " alleles (labels 1 to " +
                    std::to_string(labels.size()) + ")");
            }
        } else {
            // Named in the outputs as they show the label (bytes not UTF-8 as \xHH).
            run.choices.reference_name =
                run.choices.reference_label > 0
                    ? shown_utf8(labels[static_cast<std::size_t>(run.choices.reference_label - 1)])
                    : settings.reference;
        }
    }
    if (data.numeric && (settings.lower_bound || settings.upper_bound || settings.budget)) {
        throw std::invalid_argument(
            "quen::analyse_table: bounds and budget: quen's numeric format has its own in its header");
    }
    run.model.lower = settings.lower_bound.value_or(-std::numeric_limits<double>::infinity());
    run.model.upper = settings.upper_bound.value_or(std::numeric_limits<double>::infinity());
    run.model.budget = settings.budget.value_or(DEFAULT_TABLE_BUDGET);
    if (std::isnan(run.model.lower) || std::isnan(run.model.upper) ||
        !(run.model.lower < run.model.upper)) {
        throw std::invalid_argument("quen::analyse_table: the lower bound must be below the upper");
    }
    if (run.model.budget < 1) throw std::invalid_argument("quen::analyse_table: budget below 1");
    return run;
}

// One term of a result as typed values, NaN where quenx's TSV says NA.
Term term_of(const AnalysisResult& r, int j, const std::vector<std::string>& labels) {
    Term term;
    if (j < 0) {
        const ParameterResult& i = r.intercept;
        term.term = term.kind = "intercept";
        term.estimable = i.estimable;
        term.estimate = i.estimable ? i.estimate : not_a_number();
        term.standard_error = i.estimable ? i.se : not_a_number();
        term.t = i.estimable ? i.t : not_a_number();
        term.p_legacy = term.p_two_sided = term.p_max_t = not_a_number();
        return term;
    }
    const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
    const bool e = p.estimable;
    int a = j, b = j;
    if (j >= r.alleles) pair_of(j, r.alleles, a, b);
    // As the term name and quenx's JSON show them.
    term.term = term_name(j, labels);
    term.kind = j < r.alleles ? "allele" : "pair";
    term.allele_1 = shown_utf8(labels[static_cast<std::size_t>(a)]);
    term.allele_2 = shown_utf8(labels[static_cast<std::size_t>(b)]);
    term.estimable = e;
    term.estimate = e ? p.estimate : not_a_number();
    term.standard_error = e ? p.se : not_a_number();
    term.bound = !e                               ? Bound::free
                 : p.bound == BoundState::lower   ? Bound::lower
                 : p.bound == BoundState::upper   ? Bound::upper
                                                  : Bound::free;
    term.p_legacy =
        e && !p.fixed ? legacy_p_without_rounding(p.p_legacy, r.permutations) : not_a_number();
    term.p_two_sided = e ? p.p_two_sided : not_a_number();
    term.p_max_t = e ? p.p_max_t : not_a_number();
    term.t = e ? p.t : not_a_number();
    term.fixed = p.fixed;
    return term;
}

TraitResults trait_results(const TraitAnalysis& trait, const std::vector<std::string>& labels) {
    const AnalysisResult& r = trait.result;
    TraitResults out;
    TraitModel& m = out.model;
    m.trait = trait.use.name;
    m.crosses_used = trait.use.used_count;
    m.crosses_dropped = trait.use.dropped_count;
    m.rank = r.rank;
    m.parameters = r.parameters;
    m.r_squared = reported_r_squared(r);
    m.r_squared_p_two_sided = r.r_squared_p_two_sided;
    m.r_squared_p_legacy = legacy_p_without_rounding(r.r_squared_p_legacy, r.permutations);
    m.residual_sum_of_squares = r.rss;
    m.total_sum_of_squares = r.tss;
    m.phenotype_mean = r.phenotype_mean;
    m.optimum_certified = r.optimum_certified;
    m.per_effect_tests_withheld = r.effect_tests_withheld;
    m.test = r.method == ::Method::exact && r.choices.test == TestKind::effect ? Test::effect
                                                                               : Test::raw;
    out.warnings = r.warnings;
    out.permutation_r_squared = r.permutation_r_squared;
    for (int j = r.has_intercept ? -1 : 0; j < r.parameters; ++j) {
        Term term = term_of(r, j, labels);
        term.trait = trait.use.name;
        out.terms.push_back(std::move(term));
    }
    return out;
}

// A numeric file's analysis, as quenx runs it on that file: the reader's
// warnings first in the results (but the simplex's starting-vertex warning
// for the exact method).
TraitAnalysis numeric_analysis(const Table::Data& data, const Run& run,
                               const TableSettings& settings, const Observer& observer) {
    TraitAnalysis trait;
    trait.use = data.table.traits[0];
    AnalysisResult& r = trait.result;
    r = ::analyse(*data.numeric, run.method, settings.seed, settings.permutations,
                  settings.threads, observer, run.choices, settings.keep_permutation_r_squared);
    std::vector<std::string> first;
    for (const std::string& warning : data.warnings) {
        if (run.method == ::Method::exact && is_starting_simplex_warning(warning)) continue;
        first.push_back(warning);
    }
    r.warnings.insert(r.warnings.begin(), first.begin(), first.end());
    return trait;
}

}  // namespace

TableResults analyse_table(const Table& table, const TableSettings& settings,
                           const std::string& data_name, const Observer& observer) {
    const Table::Data& data = data_of(table);
    const Run run = run_of(data, settings);
    const CrossTable& cross_table = data.table;
    const std::string name = data_name.empty() ? data.name : data_name;
    auto detail = std::make_shared<TableResults::Detail>();
    if (data.numeric) {
        detail->numeric = true;
        detail->traits.push_back(numeric_analysis(data, run, settings, observer));
        QuenxSettings& s = detail->settings;
        s.data_file = json_text(name);
        s.method = run.method;
        s.permutations = settings.permutations;
        s.seed = settings.seed;
        s.rng = run.choices.rng;
        s.threads = settings.threads;
    } else {
        const RunProblem problem =
            table_run_problem(cross_table, name, run.method, run.model, run.choices);
        if (!problem.none()) throw std::invalid_argument(problem.message);
        detail->traits = ::analyse_table(cross_table, run.model, run.method, settings.seed,
                                         settings.permutations, settings.threads, observer,
                                         run.choices, settings.keep_permutation_r_squared);
    }
    detail->table.labels = cross_table.labels;
    detail->table.left_out = cross_table.left_out;
    detail->info.data_file = name;
    detail->info.seed = settings.seed;
    detail->info.rng = run.choices.rng;
    detail->info.method = run.method;
    detail->info.permutations = settings.permutations;
    detail->info.threads = settings.threads;
    detail->info.coding = coding_name(run.choices);
    detail->info.model = run.model;

    TableResults results;
    for (const std::string& label : cross_table.labels) results.labels.push_back(shown_utf8(label));
    results.coding = detail->info.coding;
    results.rng = run.choices.rng == ::Rng::philox ? Rng::philox : Rng::legacy;
    for (const TraitAnalysis& trait : detail->traits) {
        results.traits.push_back(trait_results(trait, cross_table.labels));
    }
    results.detail = std::move(detail);
    return results;
}

std::string TableResults::tsv() const {
    if (detail->numeric) return tsv_report(detail->traits[0].result);
    return table_tsv(detail->traits, detail->table.labels);
}
std::string TableResults::model_tsv() const { return table_model_tsv(detail->traits); }
std::string TableResults::json() const {
    if (detail->numeric) {
        AnalysisResult result = detail->traits[0].result;
        for (std::string& warning : result.warnings) warning = json_text(warning);
        return json_report(result, detail->settings);
    }
    return table_json(detail->traits, detail->table.labels, detail->table.left_out, detail->info);
}
std::string TableResults::text() const {
    if (detail->numeric) return text_report(detail->traits[0].result);
    return table_text(detail->traits, detail->table.labels);
}

// ---- The numeric-only names of before, over the one model

namespace {

ReadResult old_read(TableRead read) {
    ReadResult out;
    out.ok = read.ok;
    out.error = std::move(read.error);
    out.warnings = std::move(read.warnings);
    if (out.ok) {
        auto data = std::make_shared<DataSet::Data>();
        data->table = std::move(read.table);
        out.data.data = std::move(data);
    }
    return out;
}

const ::DataSet& set_of(const DataSet& data) {
    if (!data.data) throw std::invalid_argument("quen::analyse: the data set is empty");
    return *data.data->table.data->numeric;
}

Parameter parameter_of(const AnalysisResult& r, int j) {
    const ParameterResult& p = r.parameter[static_cast<std::size_t>(j)];
    Parameter out;
    out.name = parameter_name(j, r.alleles);
    out.estimable = p.estimable;
    out.estimate = p.estimate;
    out.standard_error = p.se;
    out.bound = p.bound == BoundState::lower   ? Bound::lower
                : p.bound == BoundState::upper ? Bound::upper
                                               : Bound::free;
    out.p_legacy = p.p_legacy;
    out.p_two_sided = p.p_two_sided;
    out.p_max_t = p.p_max_t;
    return out;
}

}  // namespace

int DataSet::alleles() const { return set_of(*this).alleles; }
int DataSet::crosses() const { return set_of(*this).crosses; }
int DataSet::parameters() const { return set_of(*this).parameters; }
double DataSet::lower_bound() const { return set_of(*this).lower; }
double DataSet::upper_bound() const { return set_of(*this).upper; }
int DataSet::budget() const { return set_of(*this).budget; }
double DataSet::phenotype_mean() const { return set_of(*this).mean; }
const std::vector<double>& DataSet::phenotypes() const { return set_of(*this).phenotypes; }
const Table& DataSet::table() const { return data->table; }

ReadResult read_data(std::istream& in, const std::string& name) {
    ::DataSet set;
    DataOutcome outcome = parse_cross_data(in, name.c_str(), set, LIBRARY_LIMITS);
    return old_read(numeric_read(std::move(outcome), std::move(set), name));
}

ReadResult data_from_arrays(int alleles, double lower_bound, double upper_bound, int budget,
                            const std::vector<int>& parents, const std::vector<double>& phenotypes) {
    ReadResult read;
    const auto refuse = [&read](const std::string& what) {
        read.error = "Error: arrays: " + what;
        return read;
    };
    if (alleles < 1 || alleles > MAX_ALLELES) {
        return refuse("allele count " + std::to_string(alleles) + " is outside 1 to " +
                      std::to_string(MAX_ALLELES));
    }
    if (phenotypes.empty()) return refuse("there are no crosses");
    if (parents.size() != 4 * phenotypes.size()) {
        return refuse(std::to_string(parents.size()) + " allele numbers for " +
                      std::to_string(phenotypes.size()) + " crosses; each cross needs 4");
    }
    if (!std::isfinite(lower_bound) || !std::isfinite(upper_bound)) {
        return refuse("the bounds must be finite");
    }
    ::DataSet set;
    set.alleles = alleles;
    set.crosses = static_cast<std::int32_t>(phenotypes.size());
    set.parameters = alleles + static_cast<std::int32_t>(pair_count(alleles, 2));
    set.lower = lower_bound;
    set.upper = upper_bound;
    set.budget = budget;
    set.design.assign(phenotypes.size(), static_cast<std::size_t>(set.parameters));
    set.phenotypes = phenotypes;
    DataOutcome outcome;
    for (std::size_t i = 0; i < phenotypes.size(); ++i) {
        if (!std::isfinite(phenotypes[i])) {
            return refuse("cross " + std::to_string(i + 1) + ", phenotype: not a finite number");
        }
        std::int64_t a[4];
        for (int k = 0; k < 4; ++k) {
            const int number = parents[4 * i + static_cast<std::size_t>(k)];
            if (number < 1 || number > alleles) {
                outcome.warnings.push_back("Warning: arrays: cross " + std::to_string(i + 1) +
                                           ": allele " + std::to_string(number) +
                                           " is outside 1 to " + std::to_string(alleles) +
                                           "; it adds nothing to the design row");
            }
            a[k] = static_cast<std::int64_t>(number) - 1;
        }
        // Summed as rounded quotients in order, as the file reader does.
        set.mean = phenotypes[i] / static_cast<double>(set.crosses) + set.mean;
        add_design_row(set.design[i], alleles, a[0], a[1], a[2], a[3]);
    }
    // Named as before in the JSON; the messages above say "arrays".
    return old_read(numeric_read(std::move(outcome), std::move(set), "quendata.txt"));
}

Results analyse(const DataSet& data, const Settings& settings, const Observer& observer) {
    const ::DataSet& set = set_of(data);
    if (settings.permutations < 1 || settings.permutations > MAX_PERMUTATIONS) {
        throw std::invalid_argument("quen::analyse: permutations outside 1 to " +
                                    std::to_string(MAX_PERMUTATIONS));
    }
    if (settings.threads < 1 || settings.threads > MAX_THREADS) {
        throw std::invalid_argument("quen::analyse: threads outside 1 to " +
                                    std::to_string(MAX_THREADS));
    }
    auto detail = std::make_shared<Results::Detail>();
    detail->settings.data_file = data.table().name();
    detail->settings.method = settings.method == Method::exact ? ::Method::exact : ::Method::simplex;
    detail->settings.permutations = settings.permutations;
    detail->settings.seed = settings.seed;
    detail->settings.threads = settings.threads;
    AnalysisResult& r = detail->result;
    // The legacy coding with the raw test: EffectChoices' defaults.
    r = ::analyse(set, detail->settings.method, settings.seed, settings.permutations,
                  settings.threads, observer);
    // The data's warnings first, as quenx's JSON keeps them.
    const std::vector<std::string>& first = data.data->table.data->warnings;
    r.warnings.insert(r.warnings.begin(), first.begin(), first.end());

    Results results;
    results.method = settings.method;
    results.alleles = r.alleles;
    results.crosses = r.crosses;
    results.permutations = r.permutations;
    results.rank = r.rank;
    results.r_squared = reported_r_squared(r);
    results.r_squared_p_legacy = r.r_squared_p_legacy;
    results.r_squared_p_two_sided = r.r_squared_p_two_sided;
    results.residual_sum_of_squares = r.rss;
    results.phenotype_mean = r.phenotype_mean;
    results.warnings = r.warnings;
    for (int j = 0; j < r.parameters; ++j) results.parameters.push_back(parameter_of(r, j));
    results.detail = std::move(detail);
    return results;
}

std::string Results::text() const { return text_report(detail->result); }
std::string Results::tsv() const { return tsv_report(detail->result); }
std::string Results::json() const { return json_report(detail->result, detail->settings); }

}  // namespace quen
