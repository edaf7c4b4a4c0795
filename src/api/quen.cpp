// The public face of the library: a thin layer over the reader, quenx's
// analysis and its outputs.
#include "quen/quen.h"

#include <cmath>
#include <stdexcept>

#include "data/cross_data.h"
#include "data/design_matrix.h"
#include "diagnostics/diagnostics.h"
#include "quenx/analysis.h"
#include "quenx/options.h"
#include "quenx/outputs.h"

namespace quen {

// Holds a successfully parsed data set together with the warnings its reader produced, so that
// analyse can later put those warnings ahead of its own.
struct DataSet::Data {
    ::DataSet set;
    std::vector<std::string> warnings;  // the reader's, kept for the results
};

// Keeps the internal analysis result and the settings it ran with, so the text, TSV and JSON
// reports can be built from them after analyse returns.
struct Results::Detail {
    AnalysisResult result;
    QuenxSettings settings;
};

namespace {

// With the sanity cap on, an allele count above MAX_ALLELES is refused with the parameter count
// and a memory estimate rather than a plain range message; the cross limit is the largest 32-bit
// int.
constexpr ReadLimits LIBRARY_LIMITS{MAX_ALLELES, 2147483647, true};

// Status, error and warnings are always copied, but the data set is moved into shared storage only
// on success; on failure read.data stays empty, and set_of later rejects it.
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

// Throws invalid_argument for a handle with no data, such as one from a failed read.
const ::DataSet& set_of(const DataSet& data) {
    if (!data.data) throw std::invalid_argument("quen::analyse: the data set is empty");
    return data.data->set;
}

}  // namespace

// These accessors dereference data without set_of's check, so they need a DataSet from a
// successful read.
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
    // The given name stands for the file name in every message.
    DataOutcome outcome = parse_cross_data(in, name.c_str(), set, LIBRARY_LIMITS);
    return finish(std::move(outcome), std::move(set));
}

// parents holds four 1-based allele numbers per cross, in file order: the first parent's two, then
// the second parent's two.
ReadResult data_from_arrays(int alleles, double lower_bound, double upper_bound, int budget,
                            const std::vector<int>& parents, const std::vector<double>& phenotypes) {
    ReadResult read;
    // Returns read with only the error set; warnings already gathered in outcome are dropped.
    const auto refuse = [&read](const std::string& what) {
        read.error = "Error: arrays: " + what;
        return read;
    };
    if (alleles < 1 || alleles > MAX_ALLELES) {
        return refuse("allele count " + std::to_string(alleles) + " is outside 1 to " +
                      std::to_string(MAX_ALLELES));
    }
    if (phenotypes.empty()) return refuse("there are no crosses");
    // For example, 3 phenotypes need exactly 12 allele numbers; 11 or 13 are refused.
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
    // The same parameter count the file reader computes.
    set.parameters = alleles + static_cast<std::int32_t>(pair_count(alleles, 2));
    set.lower = lower_bound;
    set.upper = upper_bound;
    set.budget = budget;
    // Every row is sized before the loop, so add_design_row writes into an existing row instead of
    // appending.
    set.design.assign(phenotypes.size(), static_cast<std::size_t>(set.parameters));
    set.phenotypes = phenotypes;
    DataOutcome outcome;
    for (std::size_t i = 0; i < phenotypes.size(); ++i) {
        // Checked inside the loop, so a bad phenotype at cross 5 is refused even after warnings
        // for crosses 1 to 4.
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
            // The subtraction is done in 64 bits, so that even INT_MIN minus 1 cannot overflow; an
            // out-of-range number only warns and still reaches add_design_row.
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
    // Settings are checked before any analysis work starts, and a bad value throws instead of
    // returning an error.
    if (settings.permutations < 1 || settings.permutations > MAX_PERMUTATIONS) {
        throw std::invalid_argument("quen::analyse: permutations outside 1 to " +
                                    std::to_string(MAX_PERMUTATIONS));
    }
    if (settings.threads < 1 || settings.threads > MAX_THREADS) {
        throw std::invalid_argument("quen::analyse: threads outside 1 to " +
                                    std::to_string(MAX_THREADS));
    }
    auto detail = std::make_shared<Results::Detail>();
    // Every value other than Method::exact maps to the simplex method.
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
    // The reported R² comes from reported_r_squared and is not copied straight from a field.
    results.r_squared = reported_r_squared(r);
    results.r_squared_p_legacy = r.r_squared_p_legacy;
    results.r_squared_p_two_sided = r.r_squared_p_two_sided;
    results.residual_sum_of_squares = r.rss;
    results.phenotype_mean = r.phenotype_mean;
    results.warnings = r.warnings;
    // One public Parameter per internal entry, in the same order; its name comes from the index
    // and the allele count.
    for (std::size_t j = 0; j < r.parameter.size(); ++j) {
        const ParameterResult& p = r.parameter[j];
        Parameter out;
        out.name = parameter_name(static_cast<int>(j), r.alleles);
        out.estimable = p.estimable;
        out.estimate = p.estimate;
        out.standard_error = p.se;
        // Every bound state other than lower and upper is reported as free.
        out.bound = p.bound == BoundState::lower   ? Bound::lower
                    : p.bound == BoundState::upper ? Bound::upper
                                                   : Bound::free;
        out.p_legacy = p.p_legacy;
        out.p_two_sided = p.p_two_sided;
        out.p_max_t = p.p_max_t;
        results.parameters.push_back(out);
    }
    // The detail keeps the merged warnings, so the reports list the same warnings as
    // results.warnings.
    results.detail = std::move(detail);
    return results;
}

// These need detail, so they work only on a Results returned by analyse.
std::string Results::text() const { return text_report(detail->result); }
std::string Results::tsv() const { return tsv_report(detail->result); }
std::string Results::json() const { return json_report(detail->result, detail->settings); }

}  // namespace quen
