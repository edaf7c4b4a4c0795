// Warnings about what a run's figures can and cannot mean: each function
// takes what it judges and returns the "Warning: " line to print, or an
// empty string when there is nothing to say. Printing is the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/parameter_names.h"
#include "exact/bounded_least_squares.h"

// What a warning of an analysis is about: one name each, for callers that
// act on some and not others (the R package's condition classes, a writer
// that shows some). Its words are the line the analysis made.
enum class WarningKind {
    data,                      // the data reader's
    rank,                      // the crosses do not determine every parameter
    summed,                    // sum-to-zero sums over a subset of the alleles
    uncertified_fit,           // the observed optimum could not be certified
    optimum,                   // the simplex's fit 0 stopped short of the optimum
    on_bound,                  // estimates on a bound of the box
    tests_withheld,            // no per-effect test: a bound is active
    tests_refitted,            // per-effect tests refit the bounded model
    refits_uncertified,        // bounded refits that could not be certified
    box_on_legacy,             // the box could not be put on the coding's effects
    worse_than_mean,           // the bounded fit is worse than the mean
    short_fits,                // simplex permutation fits short of their optimum
    spent_budgets,             // simplex minimisations out of budget
    exact_fit,                 // budgets spent on an exact fit
    uncertified_permutations,  // permutation solves that could not be certified
    constant,                  // parameters that no permutation moves
    r_squared,                 // R squared that is not a proportion
    scaled_sums,               // sums of squares beyond the doubles' range
    permuted_within,           // the permutations' groups are not in the model
    no_gxe_test,               // the allele-by-environment test has no degrees of freedom
    other,                     // of a part made before warnings had kinds
};

// The kind's name in outputs and parts ("on_bound"), and back (other for
// a name it does not know).
const char* warning_kind_name(WarningKind kind);
WarningKind warning_kind_named(const std::string& name);

struct Warning {
    WarningKind kind = WarningKind::other;
    std::string line;  // "Warning: ..." as printed
};

// The words of a warning without "Warning: ", for a line that names its
// trait first or a caller with its own prefix.
std::string warning_text(const Warning& warning);

// The warnings' lines, in order.
std::vector<std::string> warning_lines(const std::vector<Warning>& warnings);

// Lines of one kind as warnings (the reader's, as data).
std::vector<Warning> as_warnings(WarningKind kind, const std::vector<std::string>& lines);

// Adds the warning when line holds one (not "").
void add_warning(std::vector<Warning>& warnings, WarningKind kind, const std::string& line);


// The crosses determine fewer parameters than the model has: the rank, and
// the parameters whose estimates only the random start decides.
std::string rank_warning(const ExactProblem& problem);

// How far fit 0 stopped from the bounded least-squares optimum. Warns when
// its residual sum of squares is more than OPTIMUM_MARGIN of the total sum of
// squares above the optimum's; compares single estimates only when the
// optimum is unique. No warning when the total sum of squares is 0 or the
// optimum could not be certified.
inline constexpr double OPTIMUM_MARGIN = 1e-6;
std::string optimum_warning(const ExactProblem& problem, const ExactSolution& optimum,
                            const double* fit_estimates, double fit_rss);

// Whether a fit's residual sum of squares stands more than the margin above
// its own optimum.
bool short_of_optimum(const ExactSolution& optimum, double fit_rss);

// A p-value as the reports print it: three decimals ("0.003").
std::string printed_p_value(double p);

// A printed p-value that changes when the permutation fits that stopped short
// are replaced by their optima.
struct PValueChange {
    int parameter;  // -1 for R squared
    std::string printed;    // as the report prints it
    std::string at_optima;  // as it would print with the optima
};

// Which program's run the permutation warning speaks of, for how to repeat it.
enum class RunOf { quen, quenx_simplex };

// The permutation fits that stopped short of their own optimum, out of how
// many, when replacing them by their optima changes a printed p-value: each
// such p-value as printed and at the optima, and the seed (the random state
// at fit 0) with the quenx commands that repeat the run and analyse the same
// permutations exactly. Empty when no printed p-value changes.
std::string permutation_optimum_warning(int short_fits, int permutations,
                                        const std::vector<PValueChange>& changes, int alleles,
                                        std::uint32_t seed, RunOf run,
                                        const std::vector<std::string>& labels = {});

// Parameters (numbered from 0) whose value is the same in fit 0 and in every
// permutation fit: their p-value says that nothing varied, not that the
// estimate is extreme.
std::string constant_parameters_warning(const std::vector<int>& constant, int alleles);

// Parameters on the lower bound in fit 0 that vary over the permutation fits:
// every permutation estimate is at or above the bound, so quen's folded tail
// prints 0.000 for them whatever the effect. The constant ones are left to
// the warning above.
std::string lower_bound_p_warning(const std::vector<int>& on_lower, int alleles);

// All phenotypes equal (one cross among such data sets): nothing to explain.
bool phenotypes_do_not_vary(const double* phenotypes, int crosses);

// R squared of fit 0 that is not a proportion (not a number, infinite, or
// above 1), with the reason; no_variation says that the phenotypes are all
// equal (one cross among such data sets).
std::string r_squared_warning(double r_squared, bool no_variation);

// A minimisation spent its budget while its best error was already below
// EXACT_FIT_LEVEL of the total sum of squares: the data are fitted exactly and
// the relative convergence test cannot be met.
inline constexpr double EXACT_FIT_LEVEL = 1e-12;
bool spent_on_exact_fit(double spent_best_error, double tss);
std::string exact_fit_warning();
