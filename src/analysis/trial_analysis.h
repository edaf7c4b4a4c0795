// A field trial's analysis of one trait: the genetic effects with the
// trial's nuisance terms free beside them and its weights, their per-effect
// Freedman-Lane tests with the nuisance terms in every reduced model, and
// the global test of the genetic effects given the nuisance terms
// (src/analysis/README.md, Field trials).
#pragma once

#include "analysis/analysis.h"
#include "analysis/trial_design.h"
#include "data/data_set.h"

// The observed analysis and the counts of permutations range.first ..
// range.last, as analyse_part gives them for data without a trial: the
// exact method's unbounded fit in sum-to-zero or reference coding (the
// caller refuses anything else), the permutations within trial.group when
// it has groups; range is a share of 1..K (analyse_part checks it).
// finish_analysis makes the result; R squared's p-value is
// the global test's, and no whole-phenotype shuffle gives p_legacy.
AnalysisPart analyse_trial_part(const DataSet& data, const TrialDesign& trial,
                                const AnalysisOptions& options, FitRange range);
