/*
 * Turns a cross table into per-trait data sets and analyses, and turns a run request into a model
 * and choices or a refusal. plan_run settles the box, budget, genetics and reference allele, then
 * asks table_run_problem, whose first finding wins. analyse_table and analyse_table_part go
 * through each_trait. For each trait, each_trait copies the options, rescales progress over all
 * traits, wraps the fit sink with the trait's name and builds the trial design when it is needed.
 * trait_data then builds that trait's design and reports a shortage of memory with its size.
 */
#include "analysis/table_analysis.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "data/cross_data.h"
#include "data/design_matrix.h"
#include "data/escape.h"
#include "analysis/trial_design.h"
#include "analysis/warnings.h"
#include "inference/permutation_p_values.h"

DataSet trait_data_set(const CrossTable& table, std::size_t t, const TableModel& model) {
    const TableTrait& trait = table.traits.at(t);
    DataSet set;
    // Every label in the table is an allele of every trait, even one seen only in crosses this
    // trait drops.
    set.alleles = static_cast<std::int32_t>(table.labels.size());
    set.parameters = static_cast<std::int32_t>(parameters_of(set.alleles));
    set.lower = model.lower;
    set.upper = model.upper;
    set.budget = model.budget;
    set.crosses = static_cast<std::int32_t>(trait.used_count);
    // Numbered alleles are named by number ("1-2"), as quen names them.
    if (table.format == SourceFormat::table) set.labels = table.labels;
    // One design row per used cross: row advances only on used crosses, so used_count must equal
    // the number of set used flags.
    set.design.assign(static_cast<std::size_t>(set.crosses),
                      static_cast<std::size_t>(set.parameters));
    set.phenotypes.reserve(static_cast<std::size_t>(set.crosses));
    std::size_t row = 0;
    for (std::size_t i = 0; i < table.alleles.size(); ++i) {
        if (!trait.used[i]) continue;
        const std::array<int, 4>& a = table.alleles[i];
        set.phenotypes.push_back(trait.values[i]);
        add_design_row(set.design[row], set.alleles, a[0], a[1], a[2], a[3]);
        ++row;
    }
    set.mean = file_order_mean(set.phenotypes);
    return set;
}

int label_number(const std::vector<std::string>& labels, const std::string& label) {
    // An exact match wins; the shown form is tried only when no label matches byte for byte.
    auto at = std::find(labels.begin(), labels.end(), label);
    // A label that is not UTF-8 may be given as the outputs show it (S\xE9);
    // the reader refuses a table where that could name two labels.
    if (at == labels.end()) {
        at = std::find_if(labels.begin(), labels.end(),
                          [&](const std::string& given) { return shown_utf8(given) == label; });
    }
    // 1-based: for labels {"A", "B"}, "B" gives 2 and "C" gives 0.
    return at == labels.end() ? 0 : static_cast<int>(at - labels.begin()) + 1;
}

namespace {

// The counts and first dropped lines of a trait, without its values.
TableTrait use_of(const TableTrait& trait) {
    // Values and used flags are left out, so the per-cross data are not kept in each
    // TraitAnalysis.
    TableTrait use;
    use.name = trait.name;
    use.used_count = trait.used_count;
    use.dropped_count = trait.dropped_count;
    use.dropped_missing_allele = trait.dropped_missing_allele;
    use.dropped_missing_value = trait.dropped_missing_value;
    use.dropped_missing_trial = trait.dropped_missing_trial;
    use.trial_columns = trait.trial_columns;
    use.first_dropped_lines = trait.first_dropped_lines;
    return use;
}

// Trait t's data set, its design built here; a shortage of memory for it
// is named with its size.
DataSet trait_data(const CrossTable& table, std::size_t t, const TableModel& model) {
    try {
        return trait_data_set(table, t, model);
    } catch (const std::bad_alloc&) {
        // Counts are widened to 64 bits before the size is estimated, since crosses times
        // parameters can be large.
        const std::int64_t crosses = table.traits[t].used_count;
        const std::int64_t m = parameters_of(static_cast<std::int64_t>(table.labels.size()));
        char size[64];
        std::snprintf(size, sizeof size, "%.3g GB", analysis_bytes(crosses, m) / 1e9);
        throw AnalysisOutOfMemory("not enough memory for the design of " +
                                  std::to_string(crosses) + " crosses of " + std::to_string(m) +
                                  " parameters (" + size + ")");
    }
}

// Calls work(t, trait_options) for each trait in turn, one design at a
// time: the options' progress counted over all traits, its fits named.
template <typename Work>
void each_trait(const CrossTable& table, const TableModel& model, const AnalysisOptions& options,
                const TraitFitSink& fits, Work&& work) {
    const int traits = static_cast<int>(table.traits.size());
    for (int t = 0; t < traits; ++t) {
        // A copy per trait, so the caller's options keep their own progress and fits.
        AnalysisOptions trait = options;
        const PermutationProgress& progress = options.progress;
        // The lambda holds a reference to the caller's progress, which outlives it because work
        // runs before each_trait moves on.
        trait.progress = [&progress, t, traits](int done, int total) {
            // Example: 3 traits with 1000 permutations each, trait 1 at 250 reports 1250 of 3000;
            // this assumes every trait reports the same total.
            if (progress) progress(t * total + done, traits * total);
        };
        const std::string& name = table.traits[static_cast<std::size_t>(t)].name;
        // options.fits is cleared so that only the named sink hears fits. It is given only when
        // one is passed.
        trait.fits = {};
        if (fits) trait.fits = [&fits, &name](const CodedFits& block) { fits(name, block); };
        // A field trial's terms over the crosses this trait uses.
        if (table.trial.any() || model.genetics.maternal || model.genetics.gxe) {
            trait.trial = trial_design(table, static_cast<std::size_t>(t), model.genetics);
        }
        work(static_cast<std::size_t>(t), trait);
    }
}

}  // namespace

std::vector<TraitAnalysis> analyse_table(const CrossTable& table, const TableModel& model,
                                         const AnalysisOptions& options,
                                         const TraitFitSink& fits) {
    std::vector<TraitAnalysis> out;
    each_trait(table, model, options, fits, [&](std::size_t t, const AnalysisOptions& trait) {
        // The data set is a temporary that ends with this statement, so only one trait's design
        // exists at a time.
        out.push_back({use_of(table.traits[t]), analyse(trait_data(table, t, model), trait)});
    });
    return out;
}

std::vector<TraitPart> analyse_table_part(const CrossTable& table, const TableModel& model,
                                          const AnalysisOptions& options, FitRange range,
                                          const TraitFitSink& fits, bool keep_raw_estimates) {
    std::vector<TraitPart> out;
    each_trait(table, model, options, fits, [&](std::size_t t, const AnalysisOptions& trait) {
        // Same as analyse_table, but over range only, with keep_raw_estimates passed on.
        out.push_back({use_of(table.traits[t]),
                       analyse_part(trait_data(table, t, model), trait, range,
                                    keep_raw_estimates)});
    });
    return out;
}

RunProblem table_run_problem(const CrossTable& table, const std::string& file_name,
                             Method method, const TableModel& model,
                             const EffectChoices& choices) {
    const std::size_t n = table.labels.size();
    // Too many labels is a fault of the data, so of_options is false. Every later finding is an
    // option's.
    if (n > static_cast<std::size_t>(MAX_TABLE_ALLELES)) {
        return {file_name + ": " + std::to_string(n) + " distinct allele labels; at most " +
                    std::to_string(MAX_TABLE_ALLELES) + " can be analysed (" +
                    std::to_string(parameters_of(MAX_TABLE_ALLELES)) + " parameters)",
                false};
    }
    // Checked before the trial-term block, so a missing environment column is named before any
    // other clash.
    if (model.genetics.gxe && !table.trial.environment) {
        return {"--gxe: the allele-by-environment test needs the environments: give --env COL", true};
    }
    if (table.trial.any() || model.genetics.maternal || model.genetics.gxe) {
        const std::string terms =
            "a field trial's terms (--env, --block, --covariate, --weight, --permute-within, "
            "--maternal, --gxe)";
        if (method == Method::simplex) {
            return {"--method simplex: " + terms + " need the exact method", true};
        }
        if (choices.coding == Coding::legacy) {
            return {"--coding legacy: " + terms +
                        " need a coding with an intercept: sum-to-zero or reference=LABEL",
                    true};
        }
        if (choices.test == TestKind::raw) {
            return {"--test raw: the whole-phenotype shuffle ignores " + terms +
                        "; their tests are --test effect's",
                    true};
        }
        // A box counts as present when either bound is finite.
        if ((std::isfinite(model.lower) || std::isfinite(model.upper)) && model.genetics.maternal &&
            choices.coding == Coding::sum_to_zero) {
            return {MATERNAL_BOX_REFUSAL, true};
        }
    }
    // Both bounds must be finite, since the simplex draws its starting points in the box.
    if (method == Method::simplex && !(std::isfinite(model.lower) && std::isfinite(model.upper))) {
        return {"--method simplex: a table needs finite --bounds L,U, where the simplex draws its "
                "starting points",
                true};
    }
    // Numeric files check their reference in plan_run. Here a table's reference is looked up by
    // its shown name, which plan_run set to the label's shown form when it was found.
    if (table.format == SourceFormat::table && choices.coding == Coding::reference &&
        label_number(table.labels, choices.reference_name) == 0) {
        std::string listing;
        // Lists at most the first ten labels, then ", ..." when there are more.
        for (std::size_t k = 0; k < n && k < 10; ++k) {
            listing += (k == 0 ? "" : ", ") + quote_text(table.labels[k]);
        }
        if (n > 10) listing += ", ...";
        return {"--coding: reference=" + quote_text(choices.reference_name) + ": " + file_name +
                    " has no allele labelled so; its labels are " + listing,
                true};
    }
    return {};
}

RunPlan plan_run(const CrossTable& table, const std::string& file_name,
                 const RunRequest& request) {
    RunPlan plan;
    const bool numeric = table.format == SourceFormat::numeric;
    if (numeric) {
        // The numeric format takes its header's box and budget and ignores the request's. Genetics
        // stay at their defaults.
        plan.model = {table.header.lower, table.header.upper, table.header.budget};
    } else {
        if (request.lower) plan.model.lower = *request.lower;
        if (request.upper) plan.model.upper = *request.upper;
        if (request.budget) plan.model.budget = *request.budget;
        plan.model.genetics = request.genetics;
    }
    EffectChoices& choices = plan.choices;
    choices.coding = request.coding;
    choices.test = request.test;
    choices.rng = request.rng;
    if (request.coding == Coding::reference) {
        const int n = static_cast<int>(table.labels.size());
        if (numeric) {
            // Numbered alleles: "03" is allele 3, as a number.
            choices.reference_label = request.reference_number > 0
                                          ? request.reference_number
                                          : label_number(table.labels, request.reference);
            if (choices.reference_label < 1 || choices.reference_label > n) {
                plan.problem = {"--coding: reference=" + escape_bytes(request.reference, Keep::utf8) +
                                    ": the data have " + std::to_string(n) +
                                    " alleles (labels 1 to " + std::to_string(n) + ")",
                                true};
                // The refusal is returned at once: table_run_problem is not consulted.
                return plan;
            }
        } else {
            choices.reference_label = label_number(table.labels, request.reference);
            // Named in the outputs as they show the label (bytes not UTF-8 as \xHH).
            choices.reference_name =
                choices.reference_label > 0
                    ? shown_utf8(table.labels[static_cast<std::size_t>(choices.reference_label - 1)])
                    : request.reference;
        }
    }
    // Runs even for the numeric format, which still meets the allele cap and the simplex box
    // check.
    plan.problem = table_run_problem(table, file_name, request.method, plan.model, choices);
    return plan;
}
