// The public face of the library: a thin layer over the readers, quenx's
// analysis and its outputs. Every format becomes one Table, the numeric one
// too (SourceFormat::numeric), and every analysis is the engine's run of
// that table, so that its results and outputs are quenx's to the byte.
#include "quen/quen.h"

#include <array>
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
#include "data/escape.h"
#include "inference/permutation_p_values.h"
#include "output/outputs.h"
#include "output/table_outputs.h"
#include "platform/cpu_count.h"
#include "platform/run_stop.h"

namespace quen {

// What a read keeps for a Table: the engine's CrossTable, one TraitUse per trait built at read
// time, and the reader's warnings. A null data pointer is an empty Table, which data_of refuses.
struct Table::Data {
    CrossTable table;  // a numeric file's too: labels 1 to n, one trait
    std::vector<TraitUse> traits;
    std::string name;
    Format format = Format::table;
    std::vector<std::string> warnings;  // the reader's
    // Kept apart from warnings: it is added to a run's data warnings only when the simplex method
    // runs.
    std::string simplex_start_warning;  // the reader's, for the simplex alone
};

// The engine's per-trait results and run record, which the tsv, json and text renderers read
// later.
struct TableResults::Detail {
    std::vector<TraitAnalysis> traits;
    RunRecord record;  // what the outputs show besides, in the data's format
};

struct DataSet::Data {
    Table table;
    // Computed once when the data set is read, with file_order_mean over the one trait's values.
    double mean = 0.0;  // of the phenotypes, as the reader sums them
};

// The settings are kept beside the result because json_report needs them.
struct Results::Detail {
    AnalysisResult result;
    QuenxSettings settings;
};

namespace {

constexpr ReadLimits LIBRARY_LIMITS{MAX_ALLELES, 2147483647, true};
constexpr const char* PHENOTYPE = "phenotype";

double not_a_number() { return std::numeric_limits<double>::quiet_NaN(); }

// The reader's options from the library's.
::TableOptions reader_options(const TableOptions& options) {
    ::TableOptions read;
    read.alleles = options.alleles;
    read.traits = options.traits;
    read.missing = options.missing;
    read.environment = options.environment;
    read.block = options.block;
    read.covariates = options.covariates;
    read.weight = options.weight;
    // Permutation strata default to the environment column when permute_within is unset.
    read.within = options.permute_within ? *options.permute_within : options.environment;
    read.by = options.by;
    return read;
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
    // Column input names dropped entries by row; text and numeric input name them by line.
    use.description = describe_trait_use(trait, format == Format::columns ? "row" : "line");
    return use;
}

TableRead table_read(TableOutcome outcome, const std::string& name, Format format) {
    TableRead read;
    // A failed read has only an error, prefixed "Error: ", and no table.
    if (!outcome.table) {
        read.error = "Error: " + outcome.error;
        return read;
    }
    auto data = std::make_shared<Table::Data>();
    data->table = std::move(*outcome.table);
    data->name = name;
    data->format = format;
    // One TraitUse per trait of the read table, in its order.
    for (const TableTrait& trait : data->table.traits) data->traits.push_back(use_of(trait, format));
    read.ok = true;
    read.table.data = std::move(data);
    return read;
}

// The numeric format as a table (labels "1" to n, one trait "phenotype"
// that every cross uses, the header's box and budget) with the reader's warnings.
TableRead numeric_read(DataOutcome outcome, CrossTable&& table, const std::string& name) {
    TableRead read;
    // Error and warnings are copied even on failure, so a caller sees why a numeric read was
    // refused.
    read.ok = outcome.status == DataStatus::ok;
    read.error = outcome.error;
    read.warnings = every_warning(outcome);
    if (!read.ok) return read;
    auto data = std::make_shared<Table::Data>();
    data->table = std::move(table);
    // A successful numeric read has exactly its one trait at index 0.
    data->traits.push_back(use_of(data->table.traits[0], Format::numeric));
    data->name = name;
    data->format = Format::numeric;
    // Only outcome.warnings is kept here; the simplex start warning is kept separately so an exact
    // run leaves it out.
    data->warnings = outcome.warnings;
    data->simplex_start_warning = outcome.simplex_start_warning;
    read.table.data = std::move(data);
    return read;
}

bool is_numeric(const Table::Data& data) { return data.table.format == SourceFormat::numeric; }

const Table::Data& data_of(const Table& table) {
    // The message names analyse_table, the only caller of data_of shown.
    if (!table.data) throw std::invalid_argument("quen::analyse_table: the table is empty");
    return *table.data;
}

}  // namespace

// ---- The data

const std::vector<std::string>& Table::labels() const { return data->table.labels; }
// These accessors read through data without a check, so they are for Tables from a successful
// read.
const std::vector<TraitUse>& Table::traits() const { return data->traits; }
const std::vector<std::string>& Table::left_out() const { return data->table.left_out; }
long long Table::crosses() const { return static_cast<long long>(data->table.alleles.size()); }
Format Table::format() const { return data->format; }
const std::string& Table::name() const { return data->name; }
double Table::lower_bound() const {
    // A numeric file's bounds and budget come from its header; other formats report no bounds and
    // the default budget.
    return is_numeric(*data) ? data->table.header.lower : -std::numeric_limits<double>::infinity();
}
double Table::upper_bound() const {
    return is_numeric(*data) ? data->table.header.upper : std::numeric_limits<double>::infinity();
}
int Table::budget() const {
    return is_numeric(*data) ? data->table.header.budget : DEFAULT_TABLE_BUDGET;
}

TableRead read_table_text(std::string_view text, const std::string& name,
                          const TableOptions& options) {
    // A text of blanks alone goes to the numeric reader, which has always refused it.
    const bool blank = text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
    // The numeric reader takes a stream, so the text is copied into one.
    if (blank || is_numeric_format(text)) {
        std::istringstream in{std::string(text)};
        CrossTable numeric;
        DataOutcome outcome = parse_numeric_table(in, name.c_str(), numeric, LIBRARY_LIMITS);
        return numeric_read(std::move(outcome), std::move(numeric), name);
    }
    return table_read(read_cross_table(text, name, reader_options(options)),
                      name, Format::table);
}

TableRead read_table(std::istream& in, const std::string& name, const TableOptions& options) {
    // Reads the whole stream into one string, so equal bytes give the same result here as through
    // read_table_text.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return read_table_text(text, name, options);
}

TableRead table_from_columns(const std::vector<Column>& columns, const std::string& name,
                             const TableOptions& options) {
    std::vector<TableColumn> given;
    given.reserve(columns.size());
    for (const Column& column : columns) {
        // Each column's fields are copied into the reader's own column type in the same order.
        given.push_back({column.name, column.is_text, column.text, column.numbers});
    }
    return table_read(cross_table_from_columns(given, name, reader_options(options)),
                      name, Format::columns);
}

DefaultThreads default_threads() {
    DefaultThreads out;
    // The callee picks the count from the environment variable and the available CPUs and may fill
    // out.warning.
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
    // Built by plan_run; analyse_table passes its model and choices to the engine.
    RunPlan plan;
};

void check_counts(const TableSettings& settings) {
    // Both limits are inclusive, so 1 and MAX_PERMUTATIONS are accepted.
    if (settings.permutations < 1 || settings.permutations > MAX_PERMUTATIONS) {
        throw std::invalid_argument("quen::analyse_table: permutations outside 1 to " +
                                    std::to_string(MAX_PERMUTATIONS));
    }
    if (settings.threads < 1 || settings.threads > MAX_THREADS) {
        throw std::invalid_argument("quen::analyse_table: threads outside 1 to " +
                                    std::to_string(MAX_THREADS));
    }
}

Run run_of(const Table::Data& data, const TableSettings& settings, const std::string& name) {
    check_counts(settings);
    Run run;
    const bool simplex = settings.method == Method::simplex;
    run.method = simplex ? ::Method::simplex : ::Method::exact;
    // Defaults follow the method: simplex takes the legacy coding, raw test and legacy stream;
    // exact takes sum-to-zero, the effect test and philox. Explicit choices that conflict with
    // simplex throw.
    const Coding coding = settings.coding.value_or(simplex ? Coding::legacy : Coding::sum_to_zero);
    const Test test = settings.test.value_or(simplex ? Test::raw : Test::effect);
    if (simplex && (coding != Coding::legacy || test != Test::raw)) {
        throw std::invalid_argument(
            "quen::analyse_table: the simplex method takes the legacy coding and the raw test only");
    }
    const Rng rng = settings.rng.value_or(simplex ? Rng::legacy : Rng::philox);
    if (simplex && rng != Rng::legacy) {
        throw std::invalid_argument(
            "quen::analyse_table: the simplex method draws from the legacy stream only");
    }
    // A numeric table's header fixes these, so giving any of them throws, even a value equal to
    // the header's.
    if (is_numeric(data) && (settings.lower_bound || settings.upper_bound || settings.budget)) {
        throw std::invalid_argument(
            "quen::analyse_table: bounds and budget: quen's numeric format has its own in its header");
    }
    const double lower = settings.lower_bound.value_or(-std::numeric_limits<double>::infinity());
    const double upper = settings.upper_bound.value_or(std::numeric_limits<double>::infinity());
    // The infinite defaults pass, since -inf < inf; equal bounds such as 2 and 2, or a NaN, throw.
    if (std::isnan(lower) || std::isnan(upper) || !(lower < upper)) {
        throw std::invalid_argument("quen::analyse_table: the lower bound must be below the upper");
    }
    // An unset budget is allowed; 0 or a negative one is not.
    if (settings.budget && *settings.budget < 1) {
        throw std::invalid_argument("quen::analyse_table: budget below 1");
    }
    RunRequest request;
    request.method = run.method;
    request.coding = coding == Coding::legacy      ? ::Coding::legacy
                     : coding == Coding::reference ? ::Coding::reference
                                                   : ::Coding::sum_to_zero;
    request.reference = settings.reference;
    request.test = test == Test::raw ? TestKind::raw : TestKind::effect;
    request.rng = rng == Rng::philox ? ::Rng::philox : ::Rng::legacy;
    // The request receives the optionals as given. The infinities filled in above serve only the
    // check.
    request.lower = settings.lower_bound;
    request.upper = settings.upper_bound;
    request.budget = settings.budget;
    request.genetics.maternal = settings.maternal;
    request.genetics.gxe = settings.gxe;
    run.plan = plan_run(data.table, name, request);
    // plan_run reports problems it finds in the table or the request as data, and they are thrown
    // here with its message.
    if (!run.plan.problem.none()) throw std::invalid_argument(run.plan.problem.message);
    return run;
}

// One term of a result as typed values, NaN where quenx's TSV says NA.
Term term_of(const AnalysisResult& r, int j, const std::vector<std::string>& labels) {
    Term term;
    // A negative j stands for the intercept, which has no alleles and no permutation p-values.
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
    // A maternal term gives both allele columns its one allele k; an index at or past the allele
    // count is a pair, split by pair_of; any other j is a main effect and keeps a = b = j.
    if (const int k = maternal_of(j, r.alleles); k >= 0) {
        a = b = k;
    } else if (j >= r.alleles) {
        pair_of(j, r.alleles, a, b);
    }
    // As the term name and quenx's JSON show them.
    term.term = parameter_name(j, labels);
    term.kind = parameter_kind(j, r.alleles);
    term.allele_1 = shown_utf8(labels[static_cast<std::size_t>(a)]);
    term.allele_2 = shown_utf8(labels[static_cast<std::size_t>(b)]);
    term.estimable = e;
    term.estimate = e ? p.estimate : not_a_number();
    term.standard_error = e ? p.se : not_a_number();
    // A non-estimable term is always reported as free.
    term.bound = !e                               ? Bound::free
                 : p.bound == BoundState::lower   ? Bound::lower
                 : p.bound == BoundState::upper   ? Bound::upper
                                                  : Bound::free;
    // Fixed terms have no legacy p. The rest have quen's K = 1000 rounding removed, so 130 of 1000
    // reads 0.13.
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
    // The effect test is reported only for the exact method; everything else reports raw.
    m.test = r.method == ::Method::exact && r.choices.test == TestKind::effect ? Test::effect
                                                                               : Test::raw;
    for (const Warning& warning : r.warnings) {
        out.warnings.push_back(warning.line);
        out.warning_kinds.push_back(warning_kind_name(warning.kind));
    }
    out.permutation_r_squared = r.permutation_r_squared;
    // Starting at -1 puts the intercept first when the model has one.
    for (int j = r.has_intercept ? -1 : 0; j < r.parameters; ++j) {
        Term term = term_of(r, j, labels);
        term.trait = trait.use.name;
        out.terms.push_back(std::move(term));
    }
    // Trial models have no legacy R squared p, so it is set to NaN. Nuisance terms follow the
    // genetic ones, then any allele-by-environment effects.
    if (r.trial) {
        const TrialResult& t = *r.trial;
        m.trial = true;
        m.r_squared_p_legacy = not_a_number();
        m.genetic_partial_r_squared = t.genetic_partial_r_squared;
        m.nuisance_rss = t.nuisance_rss;
        m.global_f = t.global_f;
        m.genetic_df = t.genetic_df;
        m.residual_df = t.residual_df;
        m.permuted_within = t.permuted_within;
        m.weight = t.weight;
        for (const SourceShare& share : t.shares) m.shares.emplace_back(share.source, share.share);
        for (const NuisanceResult& n : t.terms) {
            Term term;
            term.trait = trait.use.name;
            term.term = n.term;
            term.kind = n.kind;
            term.estimable = n.estimable;
            term.estimate = n.estimable ? n.estimate : not_a_number();
            term.standard_error = n.estimable ? n.se : not_a_number();
            term.t = n.estimable ? n.t : not_a_number();
            term.p_legacy = term.p_two_sided = term.p_max_t = not_a_number();
            out.terms.push_back(std::move(term));
        }
        m.maternal = t.maternal;
        if (t.gxe) {
            m.gxe = true;
            m.gxe_f = t.gxe->f;
            m.gxe_df = t.gxe->df;
            m.gxe_residual_df = t.gxe->residual_df;
            m.gxe_p = t.gxe->p;
            for (const EnvironmentEffect& e : t.gxe->effects) {
                Term term;
                term.trait = trait.use.name;
                term.term = e.term;
                term.kind = "allele_in_environment";
                // Each effect concerns one allele, so both allele columns show its label.
                term.allele_1 = term.allele_2 = shown_utf8(labels[static_cast<std::size_t>(e.allele)]);
                term.estimable = e.estimable;
                term.estimate = e.estimable ? e.estimate : not_a_number();
                term.standard_error = e.estimable ? e.se : not_a_number();
                term.t = e.estimable ? e.t : not_a_number();
                term.fixed = e.fixed;
                term.p_legacy = term.p_two_sided = term.p_max_t = not_a_number();
                out.terms.push_back(std::move(term));
            }
        }
    }
    return out;
}

}  // namespace

TableResults analyse_table(const Table& table, const TableSettings& settings,
                           const std::string& data_name, const Observer& observer,
                           const StopRequest& stop) {
    const Table::Data& data = data_of(table);
    // An empty data_name falls back to the table's own name.
    const std::string name = data_name.empty() ? data.name : data_name;
    // Settings are checked, and the run planned, before any work; a bad value throws
    // invalid_argument.
    const Run run = run_of(data, settings, name);
    const CrossTable& cross_table = data.table;
    auto detail = std::make_shared<TableResults::Detail>();
    AnalysisOptions options;
    options.method = run.method;
    options.seed = settings.seed;
    options.permutations = settings.permutations;
    options.threads = settings.threads;
    options.progress = observer;
    // The run's threads ask stop where they share out work; the fits' blocks
    // are asked here, as they are reported.
    const RunStop run_stop(stop);
    // The scope is installed only when a stop request is given; otherwise it gets nullptr.
    const RunStopScope stoppable(stop ? &run_stop : nullptr);
    if (stop) {
        // Each progress report calls the caller's observer, then checks the stop. The lambda
        // captures both by reference, and both live until this function returns.
        options.progress = [&observer, &run_stop](int done, int total) {
            if (observer) observer(done, total);
            run_stop.check();
        };
    }
    options.choices = run.plan.choices;
    options.keep_permutation_r_squared = settings.keep_permutation_r_squared;
    try {
        detail->traits = ::analyse_table(cross_table, run.plan.model, options);
    } catch (const RunStopped&) {
        // The engine's stop exception becomes the library's Stopped, and the partial results are
        // dropped.
        throw Stopped();
    }
    RunRecord& record = detail->record;
    record.format = cross_table.format;
    record.labels = cross_table.labels;
    record.left_out = cross_table.left_out;
    // The reader's warnings that concern the run: the starting simplex's
    // concerns the simplex alone.
    record.data_warnings = data.warnings;
    if (run.method == ::Method::simplex && !data.simplex_start_warning.empty()) {
        record.data_warnings.push_back(data.simplex_start_warning);
    }
    // Only a numeric file's name goes through shown_utf8 here; other names are kept as given.
    record.info.data_file = is_numeric(data) ? shown_utf8(name) : name;
    record.info.seed = settings.seed;
    record.info.rng = run.plan.choices.rng;
    record.info.method = run.method;
    record.info.permutations = settings.permutations;
    record.info.threads = settings.threads;
    record.info.coding = coding_name(run.plan.choices);
    record.info.model = run.plan.model;

    TableResults results;
    // The results show labels through shown_utf8, while the record keeps the raw labels for the
    // renderers.
    for (const std::string& label : cross_table.labels) results.labels.push_back(shown_utf8(label));
    results.coding = record.info.coding;
    results.rng = run.plan.choices.rng == ::Rng::philox ? Rng::philox : Rng::legacy;
    for (const TraitAnalysis& trait : detail->traits) {
        results.traits.push_back(trait_results(trait, cross_table.labels));
    }
    // A numeric file's warnings come first in its one trait's, as in its JSON.
    if (is_numeric(data)) {
        TraitResults& trait = results.traits[0];
        trait.warnings.insert(trait.warnings.begin(), record.data_warnings.begin(),
                              record.data_warnings.end());
        // Data warnings are inserted into both lists with one kind name each, so warnings and
        // warning_kinds stay parallel.
        trait.warning_kinds.insert(trait.warning_kinds.begin(), record.data_warnings.size(),
                                   warning_kind_name(WarningKind::data));
    }
    results.detail = std::move(detail);
    return results;
}

// Each renderer works from the kept detail, so every format comes from the same run.
std::string TableResults::tsv() const { return run_tsv(detail->traits, detail->record); }
std::string TableResults::model_tsv() const { return table_model_tsv(detail->traits); }
std::string TableResults::json() const { return run_json(detail->traits, detail->record); }
std::string TableResults::text() const { return run_text(detail->traits, detail->record); }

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
        // The mean is taken only for a successful read, from the one trait's values in file order.
        data->mean = file_order_mean(data->table.data->table.traits[0].values);
        out.data.data = std::move(data);
    }
    return out;
}

const CrossTable& numeric_of(const DataSet& data) {
    // Every DataSet accessor except table() goes through this, so an empty data set throws
    // invalid_argument.
    if (!data.data) throw std::invalid_argument("quen::analyse: the data set is empty");
    return data.data->table.data->table;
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

int DataSet::alleles() const { return static_cast<int>(numeric_of(*this).labels.size()); }
int DataSet::crosses() const { return static_cast<int>(numeric_of(*this).alleles.size()); }
int DataSet::parameters() const { return static_cast<int>(parameters_of(alleles())); }
double DataSet::lower_bound() const { return numeric_of(*this).header.lower; }
double DataSet::upper_bound() const { return numeric_of(*this).header.upper; }
int DataSet::budget() const { return numeric_of(*this).header.budget; }
// numeric_of is called only for its empty check; the mean itself was stored at read time.
double DataSet::phenotype_mean() const { numeric_of(*this); return data->mean; }
const std::vector<double>& DataSet::phenotypes() const {
    return numeric_of(*this).traits[0].values;
}
// Unlike the accessors above, table() does not check for an empty data set.
const Table& DataSet::table() const { return data->table; }

ReadResult read_data(std::istream& in, const std::string& name) {
    CrossTable numeric;
    DataOutcome outcome = parse_numeric_table(in, name.c_str(), numeric, LIBRARY_LIMITS);
    return old_read(numeric_read(std::move(outcome), std::move(numeric), name));
}

ReadResult data_from_arrays(int alleles, double lower_bound, double upper_bound, int budget,
                            const std::vector<int>& parents, const std::vector<double>& phenotypes) {
    ReadResult read;
    // Each refusal returns the read with only its error set, prefixed "Error: arrays: ".
    const auto refuse = [&read](const std::string& what) {
        read.error = "Error: arrays: " + what;
        return read;
    };
    if (alleles < 1 || alleles > MAX_ALLELES) {
        return refuse("allele count " + std::to_string(alleles) + " is outside 1 to " +
                      std::to_string(MAX_ALLELES));
    }
    if (phenotypes.empty()) return refuse("there are no crosses");
    // Four allele numbers per cross: 3 phenotypes need 12 entries.
    if (parents.size() != 4 * phenotypes.size()) {
        return refuse(std::to_string(parents.size()) + " allele numbers for " +
                      std::to_string(phenotypes.size()) + " crosses; each cross needs 4");
    }
    if (!std::isfinite(lower_bound) || !std::isfinite(upper_bound)) {
        return refuse("the bounds must be finite");
    }
    CrossTable numeric;
    numeric.format = SourceFormat::numeric;
    numeric.header = {lower_bound, upper_bound, budget};
    // Labels "1" to n, matching what the numeric file reader produces.
    for (int a = 1; a <= alleles; ++a) numeric.labels.push_back(std::to_string(a));
    TableTrait trait;
    trait.name = NUMERIC_TRAIT;
    DataOutcome outcome;
    for (std::size_t i = 0; i < phenotypes.size(); ++i) {
        // The first cross that is not finite stops the whole read; out-of-range allele numbers
        // only warn.
        if (!std::isfinite(phenotypes[i])) {
            return refuse("cross " + std::to_string(i + 1) + ", phenotype: not a finite number");
        }
        std::array<int, 4> cross{};
        for (int k = 0; k < 4; ++k) {
            const int number = parents[4 * i + static_cast<std::size_t>(k)];
            if (number < 1 || number > alleles) {
                outcome.warnings.push_back("Warning: arrays: cross " + std::to_string(i + 1) +
                                           ": allele " + std::to_string(number) +
                                           " is outside 1 to " + std::to_string(alleles) +
                                           "; it adds nothing to the design row");
            }
            // Outside 1 to n: index n, which adds nothing to the design row.
            cross[static_cast<std::size_t>(k)] = number >= 1 && number <= alleles ? number - 1 : alleles;
        }
        numeric.alleles.push_back(cross);
    }
    trait.values = phenotypes;
    // Every cross is marked used, since a non-finite phenotype has already been refused.
    trait.used.assign(phenotypes.size(), 1);
    trait.used_count = static_cast<std::int64_t>(phenotypes.size());
    numeric.traits.push_back(std::move(trait));
    // Named as before in the JSON; the messages above say "arrays".
    return old_read(numeric_read(std::move(outcome), std::move(numeric), "quendata.txt"));
}

// The older numeric-only entry point checks its own counts and runs the legacy coding with the raw
// test.
Results analyse(const DataSet& data, const Settings& settings, const Observer& observer) {
    const CrossTable& table = numeric_of(data);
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
    // Any method other than exact runs as simplex.
    detail->settings.method = settings.method == Method::exact ? ::Method::exact : ::Method::simplex;
    detail->settings.permutations = settings.permutations;
    detail->settings.seed = settings.seed;
    detail->settings.threads = settings.threads;
    AnalysisResult& r = detail->result;
    // The legacy coding with the raw test: EffectChoices' defaults.
    const TableModel model{table.header.lower, table.header.upper, table.header.budget};
    AnalysisOptions options;
    options.method = detail->settings.method;
    options.seed = settings.seed;
    options.permutations = settings.permutations;
    options.threads = settings.threads;
    options.progress = observer;
    // at(0) takes the one trait's result, and throws if the engine returns none.
    r = ::analyse_table(table, model, options).at(0).result;
    // The data's warnings first, as quenx's JSON keeps them: the starting
    // simplex's for the simplex alone.
    const Table::Data& read = *data.data->table.data;
    std::vector<std::string> first = read.warnings;
    if (detail->settings.method == ::Method::simplex && !read.simplex_start_warning.empty()) {
        first.push_back(read.simplex_start_warning);
    }
    const std::vector<Warning> data_warnings = as_warnings(WarningKind::data, first);
    // Data warnings go before the engine's own warnings, tagged with the data kind.
    r.warnings.insert(r.warnings.begin(), data_warnings.begin(), data_warnings.end());

    Results results;
    results.method = settings.method;
    results.alleles = r.alleles;
    results.crosses = r.crosses;
    results.permutations = r.permutations;
    results.rank = r.rank;
    results.r_squared = reported_r_squared(r);
    // Unlike trait_results, this keeps the legacy p with quen's rounding; parameter_of likewise
    // keeps raw estimates, even non-estimable ones.
    results.r_squared_p_legacy = r.r_squared_p_legacy;
    results.r_squared_p_two_sided = r.r_squared_p_two_sided;
    results.residual_sum_of_squares = r.rss;
    results.phenotype_mean = r.phenotype_mean;
    results.warnings = warning_lines(r.warnings);
    // Parameters only; this interface reports no intercept.
    for (int j = 0; j < r.parameters; ++j) results.parameters.push_back(parameter_of(r, j));
    results.detail = std::move(detail);
    return results;
}

std::string Results::text() const { return text_report(detail->result); }
std::string Results::tsv() const { return tsv_report(detail->result); }
// json_report also receives the kept settings, including the data file's name.
std::string Results::json() const { return json_report(detail->result, detail->settings); }

}  // namespace quen
