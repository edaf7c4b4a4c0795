// The public face of the library: a thin layer over the reader, quenx's
// analysis and its outputs.
#include "quen/quen.h"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "data/cross_data.h"
#include "data/design_matrix.h"
#include "data/escape.h"
#include "analysis/warnings.h"
#include "analysis/analysis.h"
#include "analysis/settings.h"
#include "output/outputs.h"
#include "inference/permutation_p_values.h"
#include "analysis/table_analysis.h"
#include "output/table_outputs.h"

namespace quen {

struct DataSet::Data {
    ::DataSet set;
    std::vector<std::string> warnings;  // the reader's, kept for the results
};

struct Results::Detail {
    AnalysisResult result;
    QuenxSettings settings;
};

namespace {

constexpr ReadLimits LIBRARY_LIMITS{MAX_ALLELES, 2147483647, true};

ReadResult finish(DataOutcome outcome, ::DataSet&& set) {
    ReadResult read;
    read.ok = outcome.status == DataStatus::ok;
    read.error = outcome.error;
    read.warnings = outcome.warnings;
    if (read.ok) {
        auto data = std::make_shared<DataSet::Data>();
        data->set = std::move(set);
        data->warnings = outcome.warnings;
        read.data.data = std::move(data);
    }
    return read;
}

const ::DataSet& set_of(const DataSet& data) {
    if (!data.data) throw std::invalid_argument("quen::analyse: the data set is empty");
    return data.data->set;
}

}  // namespace

int DataSet::alleles() const { return data->set.alleles; }
int DataSet::crosses() const { return data->set.crosses; }
int DataSet::parameters() const { return data->set.parameters; }
double DataSet::lower_bound() const { return data->set.lower; }
double DataSet::upper_bound() const { return data->set.upper; }
int DataSet::budget() const { return data->set.budget; }
double DataSet::phenotype_mean() const { return data->set.mean; }
const std::vector<double>& DataSet::phenotypes() const { return data->set.phenotypes; }

ReadResult read_data(std::istream& in, const std::string& name) {
    ::DataSet set;
    DataOutcome outcome = parse_cross_data(in, name.c_str(), set, LIBRARY_LIMITS);
    return finish(std::move(outcome), std::move(set));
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
    return finish(std::move(outcome), std::move(set));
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
    detail->settings.method = settings.method == Method::exact ? ::Method::exact : ::Method::simplex;
    detail->settings.permutations = settings.permutations;
    detail->settings.seed = settings.seed;
    detail->settings.threads = settings.threads;
    AnalysisResult& r = detail->result;
    r = ::analyse(set, detail->settings.method, settings.seed, settings.permutations,
                  settings.threads, observer);
    // The data's warnings first, as quenx's JSON keeps them.
    r.warnings.insert(r.warnings.begin(), data.data->warnings.begin(), data.data->warnings.end());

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
    for (std::size_t j = 0; j < r.parameter.size(); ++j) {
        const ParameterResult& p = r.parameter[j];
        Parameter out;
        out.name = parameter_name(static_cast<int>(j), r.alleles);
        out.estimable = p.estimable;
        out.estimate = p.estimate;
        out.standard_error = p.se;
        out.bound = p.bound == BoundState::lower   ? Bound::lower
                    : p.bound == BoundState::upper ? Bound::upper
                                                   : Bound::free;
        out.p_legacy = p.p_legacy;
        out.p_two_sided = p.p_two_sided;
        out.p_max_t = p.p_max_t;
        results.parameters.push_back(out);
    }
    results.detail = std::move(detail);
    return results;
}

std::string Results::text() const { return text_report(detail->result); }
std::string Results::tsv() const { return tsv_report(detail->result); }
std::string Results::json() const { return json_report(detail->result, detail->settings); }

// ---- Tables

struct Table::Data {
    CrossTable table;
    std::vector<TraitUse> traits;
    std::string name;
};

struct TableResults::Detail {
    std::vector<TraitAnalysis> traits;
    std::vector<std::string> labels;
    CrossTable table;  // the labels and left-out columns, for the JSON (no rows kept)
    TableRunInfo info;
};

namespace {

TableRead finish_table(TableOutcome outcome, const std::string& name) {
    TableRead read;
    if (!outcome.table) {
        read.error = "Error: " + outcome.error;
        return read;
    }
    auto data = std::make_shared<Table::Data>();
    data->table = std::move(*outcome.table);
    data->name = name;
    for (const TableTrait& trait : data->table.traits) {
        TraitUse use;
        use.name = trait.name;
        use.used = trait.used_count;
        use.dropped = trait.dropped_count;
        use.dropped_missing_allele = trait.dropped_missing_allele;
        use.dropped_missing_value = trait.dropped_missing_value;
        use.first_dropped_lines.assign(trait.first_dropped_lines.begin(),
                                       trait.first_dropped_lines.end());
        use.description = describe_trait_use(trait);
        data->traits.push_back(std::move(use));
    }
    read.ok = true;
    read.table.data = std::move(data);
    return read;
}

::TableOptions table_options(const TableOptions& options) {
    return {options.alleles, options.traits, options.missing};
}

double not_a_number() { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace

const std::vector<std::string>& Table::labels() const { return data->table.labels; }
const std::vector<TraitUse>& Table::traits() const { return data->traits; }
const std::vector<std::string>& Table::left_out() const { return data->table.left_out; }
long long Table::crosses() const { return static_cast<long long>(data->table.alleles.size()); }

TableRead read_table(std::istream& in, const std::string& name, const TableOptions& options) {
    return finish_table(read_cross_table(in, name, table_options(options)), name);
}

TableRead read_table_text(std::string_view text, const std::string& name,
                          const TableOptions& options) {
    return finish_table(read_cross_table(text, name, table_options(options)), name);
}

TableResults analyse_table(const Table& table, const TableSettings& settings,
                           const std::string& data_name, const Observer& observer) {
    if (!table.data) throw std::invalid_argument("quen::analyse_table: the table is empty");
    if (settings.permutations < 1 || settings.permutations > MAX_PERMUTATIONS) {
        throw std::invalid_argument("quen::analyse_table: permutations outside 1 to " +
                                    std::to_string(MAX_PERMUTATIONS));
    }
    if (settings.threads < 1 || settings.threads > MAX_THREADS) {
        throw std::invalid_argument("quen::analyse_table: threads outside 1 to " +
                                    std::to_string(MAX_THREADS));
    }
    if (std::isnan(settings.lower_bound) || std::isnan(settings.upper_bound) ||
        !(settings.lower_bound < settings.upper_bound)) {
        throw std::invalid_argument("quen::analyse_table: the lower bound must be below the upper");
    }
    const bool simplex = settings.method == Method::simplex;
    if (simplex && (settings.coding != Coding::legacy || settings.test != Test::raw)) {
        throw std::invalid_argument(
            "quen::analyse_table: the simplex method takes the legacy coding and the raw test only");
    }
    if (settings.budget < 1) throw std::invalid_argument("quen::analyse_table: budget below 1");
    const CrossTable& cross_table = table.data->table;
    EffectChoices choices;
    choices.coding = settings.coding == Coding::legacy      ? ::Coding::legacy
                     : settings.coding == Coding::reference ? ::Coding::reference
                                                            : ::Coding::sum_to_zero;
    choices.test = settings.test == Test::raw ? TestKind::raw : TestKind::effect;
    if (choices.coding == ::Coding::reference) {
        choices.reference_name = settings.reference;
        choices.reference_label = label_number(cross_table.labels, settings.reference);
        // Named in the outputs as they show the label (bytes not UTF-8 as \xHH).
        if (choices.reference_label > 0) {
            choices.reference_name = shown_utf8(
                cross_table.labels[static_cast<std::size_t>(choices.reference_label - 1)]);
        }
    }
    TableModel model;
    model.lower = settings.lower_bound;
    model.upper = settings.upper_bound;
    model.budget = settings.budget;
    const ::Method method = simplex ? ::Method::simplex : ::Method::exact;
    const std::string name = data_name.empty() ? table.data->name : data_name;
    const std::string problem = table_run_problem(cross_table, name, method, model, choices);
    if (!problem.empty()) throw std::invalid_argument(problem);

    auto detail = std::make_shared<TableResults::Detail>();
    detail->traits = ::analyse_table(cross_table, model, method, settings.seed,
                                     settings.permutations, settings.threads, observer, choices);
    detail->labels = cross_table.labels;
    detail->table.labels = cross_table.labels;
    detail->table.left_out = cross_table.left_out;
    detail->info.data_file = name;
    detail->info.seed = settings.seed;
    detail->info.method = method;
    detail->info.permutations = settings.permutations;
    detail->info.threads = settings.threads;
    detail->info.coding = coding_name(choices);
    detail->info.model = model;

    TableResults results;
    for (const TraitAnalysis& trait : detail->traits) {
        const AnalysisResult& r = trait.result;
        TraitResults out;
        out.model.trait = trait.use.name;
        out.model.crosses_used = trait.use.used_count;
        out.model.crosses_dropped = trait.use.dropped_count;
        out.model.rank = r.rank;
        out.model.parameters = r.parameters;
        out.model.r_squared = reported_r_squared(r);
        out.model.r_squared_p_two_sided = r.r_squared_p_two_sided;
        out.model.r_squared_p_legacy =
            legacy_p_without_rounding(r.r_squared_p_legacy, r.permutations);
        out.model.residual_sum_of_squares = r.rss;
        out.model.total_sum_of_squares = r.tss;
        out.warnings = r.warnings;
        // Values as the TSV gives them, NaN where it says NA.
        for (int j = r.has_intercept ? -1 : 0; j < r.parameters; ++j) {
            const std::vector<std::string> f = tsv_fields(r, j);
            const auto value = [](const std::string& field) {
                return field == "NA" ? not_a_number() : std::strtod(field.c_str(), nullptr);
            };
            Term term;
            term.trait = trait.use.name;
            term.kind = f[1];
            if (j < 0) {
                term.term = "intercept";
            } else {
                term.term = term_name(j, cross_table.labels);
                int a = j, b = j;
                if (j >= r.alleles) pair_of(j, r.alleles, a, b);
                // As the term name and quenx's TSV show them.
                term.allele_1 = shown_utf8(cross_table.labels[static_cast<std::size_t>(a)]);
                term.allele_2 = shown_utf8(cross_table.labels[static_cast<std::size_t>(b)]);
            }
            term.estimable = f[5] == "TRUE";
            term.estimate = value(f[2]);
            term.standard_error = value(f[3]);
            term.bound = f[4] == "lower" ? Bound::lower : f[4] == "upper" ? Bound::upper : Bound::free;
            term.p_legacy = value(f[6]);
            term.p_two_sided = value(f[7]);
            term.p_max_t = value(f[8]);
            term.t = value(f[9]);
            term.fixed = f[10] == "TRUE";
            out.terms.push_back(std::move(term));
        }
        results.traits.push_back(std::move(out));
    }
    results.detail = std::move(detail);
    return results;
}

std::string TableResults::tsv() const { return table_tsv(detail->traits, detail->labels); }
std::string TableResults::model_tsv() const { return table_model_tsv(detail->traits); }
std::string TableResults::json() const {
    return table_json(detail->traits, detail->table.labels, detail->table.left_out, detail->info);
}
std::string TableResults::text() const { return table_text(detail->traits, detail->labels); }

}  // namespace quen
