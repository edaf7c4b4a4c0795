// A table's traits as analyses: each trait's used crosses become one data
// set, analysed as quenx analyses today's format; output/table_outputs.h
// writes the results.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "data/cross_table.h"
#include "analysis/analysis.h"

// Evaluations of one simplex minimisation when a table run names no --budget.
inline constexpr int DEFAULT_TABLE_BUDGET = 20000;

// What today's format keeps in its header and a table takes from the options.
// The default box is no box: unbounded least squares, which the exact solver
// handles with infinite bounds.
struct TableModel {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    int budget = DEFAULT_TABLE_BUDGET;
    // Maternal effects and the allele-by-environment test (trial_design.h).
    TrialGenetics genetics = {};
};

// The data set of one trait: the crosses it uses, in row order, with every
// allele of the table (an allele that only dropped crosses carry has no
// estimate). The mean is summed as the file reader sums it.
DataSet trait_data_set(const CrossTable& table, std::size_t trait, const TableModel& model);

// The 1-based number of a label among the table's labels, 0 when absent; a
// label that is not UTF-8 is also found as the outputs show it.
int label_number(const std::vector<std::string>& labels, const std::string& label);

struct TraitAnalysis {
    TableTrait use;  // name, counts and first dropped lines (values and flags cleared)
    AnalysisResult result;
};

// Hears every fit of every trait (CodedFits), with the trait's name.
using TraitFitSink = std::function<void(const std::string& trait, const CodedFits&)>;

// Every trait of the table, one after another, each analysed as `options`
// ask. Each trait is analysed with the same seed on its own used crosses, so
// its permutations are its own and a run that asks for that trait alone
// (--trait NAME) gives the same numbers. The design of one trait is held at
// a time. options.progress hears the permutations done over all traits,
// trait after trait, of their total; `fits` (not options.fits) hears every
// fit with its trait's name. Throws what analyse throws.
std::vector<TraitAnalysis> analyse_table(const CrossTable& table, const TableModel& model,
                                         const AnalysisOptions& options,
                                         const TraitFitSink& fits = {});

// One job's share of a split run (--chunk): every trait's observed analysis
// and its counts over `range` of the K permutations, with the same seeds as
// analyse_table, so that finish_analysis of the parts gives its results.
struct TraitPart {
    TableTrait use;
    AnalysisPart part;
};
std::vector<TraitPart> analyse_table_part(const CrossTable& table, const TableModel& model,
                                          const AnalysisOptions& options, FitRange range,
                                          const TraitFitSink& fits = {},
                                          bool keep_raw_estimates = true);


// What stands in the way of a table's run, if anything: one message without
// "Error: " that names the option or the file, and whose it is. The options
// ask what the data cannot give (a simplex run without a finite box, a
// reference label that the table does not have), or the data hold more
// allele labels than quenx takes.
// A box with maternal effects needs the reference coding: in sum-to-zero
// their own sum would be a second constraint under the box.
inline constexpr const char* MATERNAL_BOX_REFUSAL =
    "--bounds: with --maternal the box needs --coding reference=LABEL: in sum-to-zero the "
    "maternal effects' own sum would be a second constraint under the box";

struct RunProblem {
    std::string message;  // empty: the table can be analysed so
    bool of_options = false;
    bool none() const { return message.empty(); }
};
RunProblem table_run_problem(const CrossTable& table, const std::string& file_name,
                             Method method, const TableModel& model,
                             const EffectChoices& choices);

// What a run asks of the analysis: the command line, the library and the R
// package each fill it from their own options.
struct RunRequest {
    Method method = Method::exact;
    Coding coding = Coding::sum_to_zero;
    // The reference allele as given: its label, and the whole number it
    // reads as (0 when it is none), which a numeric file's labels 1 to n take.
    std::string reference;
    int reference_number = 0;
    TestKind test = TestKind::effect;
    Rng rng = Rng::philox;
    // A table's box and budget; the numeric format has its header's.
    std::optional<double> lower, upper;
    std::optional<int> budget;
    // A table's maternal effects and allele-by-environment test.
    TrialGenetics genetics = {};
};

// The model and choices of a run on this table, or what stands in the way.
struct RunPlan {
    TableModel model;
    EffectChoices choices;
    RunProblem problem;
};

// The one way from a request to what the analysis takes: the numeric
// format's header box and budget or the request's (no box by default), the
// reference allele found among the labels and named as the outputs show it,
// and table_run_problem's findings; for the numeric format a reference
// outside 1 to n is refused as an option, naming the labels it has.
RunPlan plan_run(const CrossTable& table, const std::string& file_name,
                 const RunRequest& request);

// quenx's cap on the alleles of one analysis, as for today's format.
inline constexpr int MAX_TABLE_ALLELES = 200;
