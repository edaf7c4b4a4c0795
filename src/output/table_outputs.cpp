/*
 * Turns each trait's analysis into the table format's outputs: the per-term TSV, the per-trait
 * model TSV, the JSON, the text report and the console lines. The run_* functions choose between
 * this layout and the numeric one from RunRecord.format. term_rows and model_row build each value
 * once, as a string. The TSV writers join those strings, and table_json parses the same strings
 * back through json_field, so the JSON carries the TSV's values in its column order. Field-trial
 * columns are added only for traits with a trial result, and the model header takes them from the
 * first such trait.
 */
#include "output/table_outputs.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "data/escape.h"
#include "analysis/warnings.h"
#include "output/outputs.h"
#include "inference/permutation_p_values.h"

namespace {

// Each field is followed by the separator, and the last separator is then turned into the newline;
// for example {"a","b"} gives "a\tb\n". An empty list gives an empty string, not a blank line.
std::string join(const std::vector<std::string>& fields, char separator) {
    std::string line;
    for (const std::string& field : fields) line += field + separator;
    if (!line.empty()) line.back() = '\n';
    return line;
}


using ojson = nlohmann::ordered_json;

// JSON strings are UTF-8: text from a file that is not (a label, a name) is
// written with those bytes escaped, as the messages show them.
std::string utf8(const std::string& text) {
    return is_utf8(text) ? text : escape_bytes(text, Keep::utf8);
}

std::vector<std::string> utf8(std::vector<std::string> texts) {
    for (std::string& text : texts) text = utf8(text);
    return texts;
}

ojson number(double value) {
    // JSON has no NaN or infinity, so only finite values stay numbers; the others become the
    // string that shortest gives for them.
    if (std::isfinite(value)) return value;
    return shortest(value);
}

// A TSV field as the JSON holds it: NA as null, TRUE/FALSE as booleans,
// numbers as numbers, words as strings; the JSON then says what the TSV
// says, key by key in the TSV's order.
ojson json_field(const std::string& field, bool text) {
    // Text columns are never parsed, so a trait named TRUE or 12 stays a string.
    if (text) return utf8(field);
    if (field == "NA") return nullptr;
    if (field == "TRUE") return true;
    if (field == "FALSE") return false;
    // Counts stay integers: a field of digits alone is one.
    if (!field.empty() && field.size() < 19 &&
        field.find_first_not_of("0123456789") == std::string::npos) {
        return std::stoll(field);
    }
    char* end = nullptr;
    const double value = std::strtod(field.c_str(), &end);
    // strtod must consume the whole field: "1.5x" stops early and stays a string, as does a parse
    // to infinity or NaN. An empty field fails both numeric tests and stays the empty string.
    if (!field.empty() && end == field.c_str() + field.size() && std::isfinite(value)) {
        return value;
    }
    return field;
}

// The positions matter: term_rows fills them in this order, and table_json treats indices 0 to 4
// and 7 as text.
const std::vector<std::string> TERM_COLUMNS = {
    "trait", "term", "kind", "allele_1", "allele_2", "estimate", "se", "bound", "estimable",
    "p_legacy", "p_two_sided", "p_max_t", "t", "fixed"};

// model_row fills exactly these positions, and table_json replaces the last one, the warning
// count, with the warning lines themselves.
const std::vector<std::string> MODEL_COLUMNS = {
    "trait",     "crosses_used", "crosses_dropped", "rank",     "parameters", "r_squared",
    "r_squared_p_two_sided", "r_squared_p_legacy", "rss", "tss", "warnings"};

// The rows of one trait, as fields in TERM_COLUMNS order.
std::vector<std::vector<std::string>> term_rows(const TraitAnalysis& trait,
                                                const std::vector<std::string>& labels) {
    const AnalysisResult& r = trait.result;
    std::vector<std::vector<std::string>> rows;
    const std::string name = tsv_text(trait.use.name);
    // Starting at -1 puts the intercept row before the parameters, but only when the model has an
    // intercept.
    for (int j = r.has_intercept ? -1 : 0; j < r.parameters; ++j) {
        // Positions 1 to 10 of these fields supply kind and the columns from estimate to fixed.
        const std::vector<std::string> f = tsv_fields(r, j);
        std::string allele_1 = "NA", allele_2 = "NA";
        // The maternal check comes first, so a maternal term names its one allele in both columns,
        // whatever range its index is in.
        if (const int k = maternal_of(j, r.alleles); k >= 0) {
            allele_1 = allele_2 = tsv_text(labels[static_cast<std::size_t>(k)]);
        } else if (j >= 0 && j < r.alleles) {
            allele_1 = allele_2 = tsv_text(labels[static_cast<std::size_t>(j)]);
        } else if (j >= r.alleles) {
            int a = 0, b = 0;
            pair_of(j, r.alleles, a, b);
            allele_1 = tsv_text(labels[static_cast<std::size_t>(a)]);
            allele_2 = tsv_text(labels[static_cast<std::size_t>(b)]);
        }
        const std::string term = j < 0 ? "intercept" : tsv_text(parameter_name(j, labels));
        rows.push_back({name, term, f[1], allele_1, allele_2, f[2], f[3], f[4], f[5], f[6], f[7],
                        f[8], f[9], f[10]});
    }
    // A field trial's terms after the genetic effects: free, not tested.
    if (r.trial) {
        for (const NuisanceResult& t : r.trial->terms) {
            // A term that is not estimable, or a NaN value, prints NA rather than a number.
            const auto value = [&t](double v) { return t.estimable && !std::isnan(v) ? shortest(v) : "NA"; };
            rows.push_back({name, tsv_text(t.term), t.kind, "NA", "NA", value(t.estimate),
                            value(t.se), t.estimable ? "free" : "NA", t.estimable ? "TRUE" : "FALSE",
                            "NA", "NA", "NA", value(t.t), "FALSE"});
        }
        // Each environment's allele effects, from the allele-by-environment model.
        if (r.trial->gxe) {
            for (const EnvironmentEffect& e : r.trial->gxe->effects) {
                const bool fixed = e.fixed;
                // Each effect's allele index picks its label, which fills both allele columns.
                // fixed is written as TRUE or FALSE, while trial terms above are always FALSE.
                const auto value = [&e](double v) { return e.estimable && !std::isnan(v) ? shortest(v) : "NA"; };
                const std::string label = tsv_text(labels[static_cast<std::size_t>(e.allele)]);
                rows.push_back({name, tsv_text(e.term), "allele_in_environment", label, label,
                                value(e.estimate), value(e.se), e.estimable ? "free" : "NA",
                                e.estimable ? "TRUE" : "FALSE", "NA", "NA", "NA", value(e.t),
                                fixed ? "TRUE" : "FALSE"});
            }
        }
    }
    return rows;
}

// A field trial's columns of PREFIX.model.tsv, after the others: the
// genetic effects' partial R squared, the global test's F and degrees of
// freedom, the nuisance model's RSS, the permutations' groups, the weight
// column, and each source's share (share_site, ...) of the first trait's
// sources, which every trait has.
std::vector<std::string> trial_columns(const std::vector<TraitAnalysis>& traits) {
    // The first trait with a trial result sets the header: seven fixed columns, one share per
    // source of that trait, then four gxe columns if it has a gxe result. trial_fields appends
    // values in the same order.
    for (const TraitAnalysis& trait : traits) {
        if (!trait.result.trial) continue;
        std::vector<std::string> columns{"genetic_partial_r_squared", "global_f", "genetic_df",
                                         "residual_df", "nuisance_rss", "permuted_within",
                                         "weight"};
        for (const SourceShare& share : trait.result.trial->shares) {
            columns.push_back("share_" + tsv_text(share.source));
        }
        if (trait.result.trial->gxe) {
            for (const char* c : {"gxe_f", "gxe_df", "gxe_residual_df", "gxe_p"}) columns.push_back(c);
        }
        return columns;
    }
    // With no trial trait, the model TSV has only MODEL_COLUMNS.
    return {};
}

std::vector<std::string> trial_fields(const TrialResult& t) {
    // The order follows trial_columns. A NaN global F, or an empty permutation-group or weight
    // name, shows as NA.
    std::vector<std::string> fields{shortest(t.genetic_partial_r_squared),
                                    std::isnan(t.global_f) ? "NA" : shortest(t.global_f),
                                    std::to_string(t.genetic_df),
                                    std::to_string(t.residual_df),
                                    shortest(t.nuisance_rss),
                                    t.permuted_within.empty() ? "NA" : tsv_text(t.permuted_within),
                                    t.weight.empty() ? "NA" : tsv_text(t.weight)};
    for (const SourceShare& share : t.shares) fields.push_back(shortest(share.share));
    if (t.gxe) {
        const GxeResult& g = *t.gxe;
        fields.push_back(std::isnan(g.f) ? "NA" : shortest(g.f));
        fields.push_back(std::to_string(g.df));
        fields.push_back(std::to_string(g.residual_df));
        fields.push_back(std::isnan(g.p) ? "NA" : shortest(g.p));
    }
    return fields;
}

std::vector<std::string> model_row(const TraitAnalysis& trait) {
    const AnalysisResult& r = trait.result;
    // A trial run shows NA for the legacy p-value, and also for a NaN two-sided p. Other runs
    // print the legacy p unrounded, worked out with the permutation count.
    return {tsv_text(trait.use.name),
            std::to_string(trait.use.used_count),
            std::to_string(trait.use.dropped_count),
            std::to_string(r.rank),
            std::to_string(r.parameters),
            shortest(reported_r_squared(r)),
            r.trial && std::isnan(r.r_squared_p_two_sided) ? "NA" : shortest(r.r_squared_p_two_sided),
            r.trial ? "NA" : shortest(legacy_p_without_rounding(r.r_squared_p_legacy, r.permutations)),
            shortest(r.rss),
            shortest(r.tss),
            std::to_string(r.warnings.size())};
}

// A field trial's part of a trait's JSON (its terms are among "terms").
ojson trial_json(const TrialResult& t) {
    // NaN values here go through number and come out as JSON strings, not null as the TSV's NA
    // would give.
    ojson trial;
    trial["r_squared_p_two_sided_from"] =
        "the global test of every genetic effect given the trial's terms: Freedman-Lane "
        "permutations of the residuals of the model of the trial's terms alone, statistic F";
    trial["global_f"] = number(t.global_f);
    trial["genetic_df"] = t.genetic_df;
    trial["residual_df"] = t.residual_df;
    trial["genetic_partial_r_squared"] = number(t.genetic_partial_r_squared);
    trial["nuisance_rss"] = number(t.nuisance_rss);
    ojson shares = ojson::object();
    // Shares are keyed by source name, so a repeated source name overwrites the earlier share in
    // this object.
    for (const SourceShare& share : t.shares) shares[utf8(share.source)] = number(share.share);
    trial["shares"] = shares;
    trial["permuted_within"] = t.permuted_within.empty() ? ojson(nullptr) : ojson(utf8(t.permuted_within));
    trial["weight"] = t.weight.empty() ? ojson(nullptr) : ojson(utf8(t.weight));
    trial["maternal"] = t.maternal;
    if (t.gxe) {
        const GxeResult& g = *t.gxe;
        ojson gxe;
        gxe["p_from"] =
            "whether the allele effects differ between environments: the allele-by-environment "
            "columns given every other term, Freedman-Lane permutations of the residuals of the "
            "model of common allele effects, statistic F";
        gxe["f"] = number(g.f);
        gxe["df"] = g.df;
        gxe["residual_df"] = g.residual_df;
        gxe["p"] = number(g.p);
        trial["gxe"] = gxe;
    }
    return trial;
}

}  // namespace

const std::vector<std::string>& table_term_columns() { return TERM_COLUMNS; }

std::vector<std::vector<std::string>> table_term_rows(const TraitAnalysis& trait,
                                                      const std::vector<std::string>& labels) {
    return term_rows(trait, labels);
}

std::string table_tsv(const std::vector<TraitAnalysis>& traits,
                      const std::vector<std::string>& labels) {
    // The header is written even when there are no traits; each trait's rows then follow in the
    // order of the traits.
    std::string out = join(TERM_COLUMNS, '\t');
    for (const TraitAnalysis& trait : traits) {
        for (const auto& row : term_rows(trait, labels)) out += join(row, '\t');
    }
    return out;
}

std::string table_model_tsv(const std::vector<TraitAnalysis>& traits) {
    std::vector<std::string> columns = MODEL_COLUMNS;
    const std::vector<std::string> trial = trial_columns(traits);
    columns.insert(columns.end(), trial.begin(), trial.end());
    std::string out = join(columns, '\t');
    for (const TraitAnalysis& trait : traits) {
        std::vector<std::string> row = model_row(trait);
        // Trial fields follow the model fields, in the same order as the header columns from
        // trial_columns.
        if (trait.result.trial) {
            const std::vector<std::string> more = trial_fields(*trait.result.trial);
            row.insert(row.end(), more.begin(), more.end());
        }
        out += join(row, '\t');
    }
    return out;
}

std::string table_json(const std::vector<TraitAnalysis>& traits,
                       const std::vector<std::string>& labels,
                       const std::vector<std::string>& left_out, const TableRunInfo& info,
                       int merged_chunks) {
    ojson root;
    root["version"] = QUEN_VERSION;
    root["data_file"] = utf8(info.data_file);
    root["format"] = "table";
    root["seed"] = info.seed;
    root["rng"] = rng_name(info.rng);
    root["rng_stream"] = rng_stream(info.rng);
    root["method"] = method_name(info.method);
    root["permutations"] = info.permutations;
    // A merge has no single thread count, so threads is null and merged_chunks records the number
    // of parts; a whole run records its threads instead.
    if (merged_chunks > 0) {
        root["threads"] = nullptr;
        root["merged_chunks"] = merged_chunks;
    } else {
        root["threads"] = info.threads;
    }
    root["coding"] = info.coding;
    root["lower_bound"] = number(info.model.lower);
    root["upper_bound"] = number(info.model.upper);
    // The budget belongs to the simplex method, so exact runs leave this key out.
    if (info.method == Method::simplex) root["budget"] = info.model.budget;
    root["permutations_per_trait"] =
        "each trait is analysed on its own used crosses with the run's seed: a run of that "
        "trait alone (--trait NAME) gives the same results";
    root["alleles"] = utf8(labels);
    root["left_out_columns"] = utf8(left_out);
    ojson list = ojson::array();
    for (const TraitAnalysis& trait : traits) {
        const AnalysisResult& r = trait.result;
        ojson entry;
        const std::vector<std::string> model = model_row(trait);
        // The model row's strings are parsed back by json_field with only index 0, the trait name,
        // kept as text. The keys therefore follow MODEL_COLUMNS, and counts stay integers.
        for (std::size_t k = 0; k < MODEL_COLUMNS.size(); ++k) {
            // Where the TSV counts the warnings, the JSON gives them.
            entry[MODEL_COLUMNS[k]] = MODEL_COLUMNS[k] == "warnings"
                                          ? ojson(utf8(warning_lines(r.warnings)))
                                          : json_field(model[k], k == 0);
        }
        entry["crosses_dropped_missing_allele"] = trait.use.dropped_missing_allele;
        entry["crosses_dropped_missing_value"] = trait.use.dropped_missing_value;
        if (!trait.use.trial_columns.empty()) {
            entry["crosses_dropped_missing_trial"] = trait.use.dropped_missing_trial;
        }
        entry["first_dropped_lines"] = trait.use.first_dropped_lines;
        // Only exact runs carry a chosen test; every other method is reported as the raw test.
        entry["test"] = test_name(r.method == Method::exact ? r.choices.test : TestKind::raw);
        entry["p_two_sided_and_p_max_t_from"] = test_description(r);
        entry["per_effect_tests_withheld"] = r.effect_tests_withheld;
        entry["optimum_certified"] = r.optimum_certified;
        entry["phenotype_mean"] = number(r.phenotype_mean);
        if (r.trial) entry["trial"] = trial_json(*r.trial);
        ojson terms = ojson::array();
        for (const auto& row : term_rows(trait, labels)) {
            ojson term;
            for (std::size_t k = 0; k < TERM_COLUMNS.size(); ++k) {
                // In the text columns, NA becomes null for the alleles and the bound (indices 3, 4
                // and 7), while trait, term and kind stay strings. In the numeric columns, NA
                // becomes null through json_field.
                const bool text = k <= 4 || k == 7;  // trait, term, kind, alleles, bound
                term[TERM_COLUMNS[k]] = text && row[k] == "NA" && k >= 3
                                            ? ojson(nullptr)
                                            : json_field(row[k], text);
            }
            terms.push_back(term);
        }
        entry["terms"] = terms;
        list.push_back(entry);
    }
    root["traits"] = list;
    // The JSON is written with two-space indentation and ends with a newline.
    return root.dump(2) + "\n";
}

std::string table_text(const std::vector<TraitAnalysis>& traits,
                       const std::vector<std::string>& labels) {
    std::string out;
    for (const TraitAnalysis& trait : traits) {
        // A comment line naming the trait and its used and dropped counts comes before each
        // trait's report.
        out += "# trait " + quote_text(trait.use.name) + ": " +
               std::to_string(trait.use.used_count) + " crosses used, " +
               std::to_string(trait.use.dropped_count) + " dropped\n";
        out += text_report(trait.result, labels);
    }
    return out;
}

std::vector<std::string> table_warning_lines(const std::vector<TraitAnalysis>& traits) {
    std::vector<std::string> lines;
    for (const TraitAnalysis& trait : traits) {
        for (const Warning& warning : trait.result.warnings) {
            lines.push_back("Warning: trait " + quote_text(trait.use.name) + ": " +
                            warning_text(warning));
        }
    }
    return lines;
}

std::string table_summary(const std::vector<TraitAnalysis>& traits,
                          const std::vector<std::string>& labels, const TableRunInfo& info,
                          const std::string& prefix, bool report) {
    std::string out;
    // Each line is built in this buffer, and snprintf cuts off anything past 255 characters.
    char line[256];
    std::snprintf(line, sizeof line,
                  "quenx %s: %zu alleles (%d parameters), %zu %s, %d permutations each, "
                  "seed %u, coding %s\n",
                  info.method == Method::exact ? "exact least squares" : "two-pass simplex",
                  labels.size(),
                  traits.empty() || !traits[0].result.trial
                      ? static_cast<int>(parameters_of(static_cast<std::int64_t>(labels.size())))
                      : traits[0].result.parameters,
                  traits.size(), traits.size() == 1 ? "trait" : "traits", info.permutations,
                  info.seed, info.coding.c_str());
    out += line;
    for (const TraitAnalysis& trait : traits) {
        const AnalysisResult& r = trait.result;
        std::snprintf(line, sizeof line,
                      ": %lld crosses, R squared %.4f (p_two_sided %.4g), rank %d of %d\n",
                      static_cast<long long>(trait.use.used_count), reported_r_squared(r),
                      r.r_squared_p_two_sided, r.rank, r.parameters);
        // The quoted trait name is added outside snprintf, so only the numeric part is limited by
        // the buffer.
        out += "trait " + quote_text(trait.use.name) + line;
    }
    // The HTML file is listed only when report is set.
    out += "Results in " + prefix + ".txt, " + prefix + ".tsv, " + prefix + ".model.tsv, " +
           prefix + ".json" + (report ? ", " + prefix + ".html" : "") + "\n";
    return out;
}

std::string tsv_text(std::string text) {
    // Bytes that are not UTF-8 as every output shows them: \xHH.
    text = shown_utf8(text);
    // Escaping comes first, then tabs and line ends become spaces, so "a\tb" becomes "a b" and a
    // row never splits.
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

QuenxSettings shown_settings(const RunRecord& record, const std::string& prefix, bool report) {
    // Only the values the numeric layout shows are copied. prefix and report keep their defaults
    // (empty and false) when called from run_json.
    QuenxSettings settings;
    settings.data_file = record.info.data_file;
    settings.seed = record.info.seed;
    settings.rng = record.info.rng;
    settings.method = record.info.method;
    settings.permutations = record.info.permutations;
    settings.threads = record.info.threads;
    settings.prefix = prefix;
    settings.report = report;
    settings.bounds_given = record.bounds_given;
    settings.lower = record.info.model.lower;
    settings.upper = record.info.model.upper;
    return settings;
}

std::string run_text(const std::vector<TraitAnalysis>& traits, const RunRecord& record) {
    // The numeric format holds one trait; at throws if traits is empty.
    if (record.format == SourceFormat::numeric) return text_report(traits.at(0).result);
    return table_text(traits, record.labels);
}

std::string run_tsv(const std::vector<TraitAnalysis>& traits, const RunRecord& record) {
    if (record.format == SourceFormat::numeric) return tsv_report(traits.at(0).result);
    return table_tsv(traits, record.labels);
}

std::string run_json(const std::vector<TraitAnalysis>& traits, const RunRecord& record) {
    // The table layout keeps every trait; the numeric one goes through json_report using only the
    // first trait's merged result.
    if (record.format == SourceFormat::table) {
        return table_json(traits, record.labels, record.left_out, record.info,
                          record.merged_chunks);
    }
    return json_report(numeric_run_result(traits, record), shown_settings(record),
                       record.merged_chunks);
}

AnalysisResult numeric_run_result(const std::vector<TraitAnalysis>& traits,
                                  const RunRecord& record) {
    // The first trait's result is copied, so the reader's warnings can be put in front without
    // changing the analysis.
    AnalysisResult result = traits.at(0).result;
    const std::vector<Warning> data = as_warnings(WarningKind::data, record.data_warnings);
    // The reader's warnings go in front of the analysis's own, each group keeping its order.
    result.warnings.insert(result.warnings.begin(), data.begin(), data.end());
    // Every line is escaped, not only the reader's, because the JSON and page need valid UTF-8.
    for (Warning& warning : result.warnings) warning.line = utf8(warning.line);
    return result;
}

std::vector<std::string> run_warning_lines(const std::vector<TraitAnalysis>& traits,
                                           const RunRecord& record) {
    // Numeric warnings print without a trait prefix, while table warnings name their trait.
    if (record.format == SourceFormat::numeric) return warning_lines(traits.at(0).result.warnings);
    return table_warning_lines(traits);
}

std::string run_summary(const std::vector<TraitAnalysis>& traits, const RunRecord& record,
                        const std::string& prefix, bool report) {
    if (record.format == SourceFormat::numeric) {
        // The numeric summary gets the prefix and report flag through shown_settings, so its file
        // list matches the table form.
        return summary(traits.at(0).result, shown_settings(record, prefix, report));
    }
    return table_summary(traits, record.labels, record.info, prefix, report);
}
