#include "analysis/analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "analysis/warnings.h"
#include "permutation/permutation_optima.h"
#include "analysis/short_fits.h"
#include "exact/linear_bound.h"
#include "inference/effect_tests.h"
#include "fit/model.h"
#include "permutation/fit_loop.h"
#include "permutation/shuffle.h"
#include "permutation/workers.h"
#include "analysis/effect_analysis.h"
#include "analysis/trial_analysis.h"
#include "inference/permutation_p_values.h"
#include "random/philox_permutation.h"
#include "random/random_source.h"

namespace {

BoundState bound_of(double value, double lower, double upper) {
    if (value == lower) return BoundState::lower;
    if (value == upper) return BoundState::upper;
    return BoundState::free;
}

// quen's constant-parameter warning, over the parameters that have estimates:
// same[p] when parameter p took its observed value in every permutation fit.
std::string constant_warning(const std::vector<char>& same, const std::vector<char>& estimable,
                             int alleles, const std::vector<std::string>& labels) {
    std::string names;
    int count = 0;
    for (std::size_t p = 0; p < estimable.size(); ++p) {
        if (!estimable[p] || !same[p]) continue;
        if (!names.empty()) names += ", ";
        names += parameter_name(static_cast<int>(p), alleles, labels);
        ++count;
    }
    if (count == 0) return "";
    return "Warning: " + names + (count == 1 ? " has" : " have") +
           " the same value in the observed fit and in every permutation fit: a p-value of 0 "
           "there says that nothing varied, not that an estimate is significant";
}

std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
    return text;
}

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g MB", bytes / 1e6);
    return text;
}

// Runs work, and names `storage` when it runs out of memory (a shortage
// already named passes through).
template <typename Work>
auto naming_shortage(const std::string& storage, Work&& work) {
    try {
        return work();
    } catch (const AnalysisOutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw AnalysisOutOfMemory(storage);
    }
}

// Why a parameter has no standard error. In the order the causes rule one
// another out: the method, identifiability, the box, then the data's size.
std::string missing_se_reason(const AnalysisResult& result, Method method,
                              const ParameterResult& p, bool box_fixes_all) {
    if (method == Method::simplex) return "the simplex method gives no standard errors";
    if (!p.estimable) return "not estimable: the crosses do not determine it";
    if (box_fixes_all) return "the bounds are equal: they fix every parameter";
    const std::string spread = ", where a standard error does not describe the estimate's spread";
    if (p.bound == BoundState::lower) return "on the lower bound" + spread;
    if (p.bound == BoundState::upper) return "on the upper bound" + spread;
    if (result.crosses <= result.rank) {
        return "no degrees of freedom for the residual variance: " +
               std::to_string(result.crosses) + " crosses, rank " + std::to_string(result.rank);
    }
    if (!std::isfinite(result.rss)) return "the residual sum of squares is not a number";
    return "the free parameters' columns do not determine it";
}

// Sum-to-zero over some of the alleles: which were left out, and why.
std::string summed_warning(const ExactProblem& problem, const EffectChoices& choices,
                           const std::vector<std::string>& labels) {
    const int n = problem.alleles;
    std::vector<int> out;
    for (int k = 0; k < n; ++k) {
        if (!in_sum(choices, k)) out.push_back(k);
    }
    if (choices.coding != Coding::sum_to_zero || out.empty()) return "";
    std::string named;
    for (std::size_t t = 0; t < out.size() && t < MAX_NAMES; ++t) {
        const int k = out[t];
        int crosses = 0;
        for (int i = 0; i < problem.crosses; ++i) crosses += problem.a(i, k) != 0.0 ? 1 : 0;
        named += (t == 0 ? "" : ", ") + parameter_name(k, n, labels) + " (carried by " +
                 (crosses == 0 ? "no cross"
                               : std::to_string(crosses) + (crosses == 1 ? " cross" : " crosses")) +
                 ")";
    }
    if (out.size() > MAX_NAMES) named += " and " + std::to_string(out.size() - MAX_NAMES) + " more";
    return "Warning: sum-to-zero coding sums the effects of the " +
           std::to_string(n - static_cast<int>(out.size())) +
           " alleles whose differences the crosses determine; the crosses do not tie " + named +
           " to them, so " + (out.size() == 1 ? "its effect has" : "their effects have") +
           " no estimate, standard error or p-value";
}

}  // namespace

void permutation_for_fit(const DataSet& data, std::uint32_t seed, int fit,
                         PhenotypeVector& phenotypes, Rng rng) {
    if (rng == Rng::philox) {
        philox_shuffle_phenotypes(phenotypes, data.phenotypes, seed, static_cast<std::uint64_t>(fit));
        return;
    }
    std::uint32_t state = state_before_shuffle_for_fit(seed, fit, data.parameters, data.crosses);
    shuffle_phenotypes(phenotypes, data.phenotypes, state);
}

FitRange chunk_range(int chunk, int chunks, int permutations) {
    const auto k = static_cast<std::int64_t>(permutations);
    FitRange range;
    range.first = static_cast<int>((chunk - 1) * k / chunks) + 1;
    range.last = static_cast<int>(chunk * k / chunks);
    return range;
}

namespace {

// Permutations that each thread solves between two deliveries to the sink:
// enough to keep the threads busy to the end of a round, few enough that
// the round's estimates stay small.
constexpr int ROUND_FITS_PER_THREAD = 256;

}  // namespace

void solve_permutation_fits(const ExactPermutationRun& run, int first, int last,
                            ExactFitBlock& block) {
    const int width = run.batched.width;
    const auto count = static_cast<std::size_t>(last - first + 1);
    if (block.phenotypes.size() < count) block.phenotypes.resize(count);
    if (block.solutions.size() < count) block.solutions.resize(count);
    std::vector<PhenotypeVector*> outputs;
    for (int f = first; f <= last; ++f) {
        outputs.push_back(&block.phenotypes[static_cast<std::size_t>(f - first)]);
    }
    if (run.rng == Rng::philox) {
        philox_shuffle_phenotypes_together(outputs.data(), run.data.phenotypes, run.seed,
                                           static_cast<std::uint64_t>(first),
                                           static_cast<int>(count));
    } else {
        std::vector<std::uint32_t> states;
        for (int f = first; f <= last; ++f) {
            states.push_back(state_before_shuffle_for_fit(run.seed, f, run.data.parameters,
                                                          run.data.crosses));
        }
        shuffle_phenotypes_together(outputs.data(), run.data.phenotypes, states.data(),
                                    static_cast<int>(count));
    }
    std::vector<const double*> vectors;
    for (const PhenotypeVector* phenotypes : outputs) vectors.push_back(phenotypes->data());
    // Split at the blocks' fixed boundaries.
    for (int f = first; f <= last;) {
        const int offset = (f - 1) % width;
        const int end = std::min(last, f + (width - offset) - 1);
        const auto t = static_cast<std::size_t>(f - first);
        solve_exact_block(run.problem, run.batched, vectors.data() + t, end - f + 1, offset,
                          &run.start, block.solver, block.solutions.data() + t);
        f = end + 1;
    }
    // A bound beyond the box (sum-to-zero's last allele) after the box:
    // each solve that breaks it is moved onto it.
    if (run.problem.linear_bound) {
        for (std::size_t t = 0; t < count; ++t) {
            impose_linear_bound(run.problem, vectors[t], block.solver.exact, block.solutions[t]);
        }
    }
}

double centred_r_squared(const ExactProblem& problem, const double* parameters,
                         const PhenotypeVector& phenotypes) {
    double explained = 0.0;
    double total = 0.0;
    for (int i = 0; i < problem.crosses; ++i) {
        double deviation = 0.0;
        for (int e = problem.row_start[static_cast<std::size_t>(i)];
             e < problem.row_start[static_cast<std::size_t>(i) + 1]; ++e) {
            deviation += problem.entry_value[static_cast<std::size_t>(e)] *
                         parameters[problem.entry_column[static_cast<std::size_t>(e)]];
        }
        explained += deviation * deviation;
        const double spread = phenotypes[static_cast<std::size_t>(i)] - problem.phenotype_mean;
        total += spread * spread;
    }
    return explained / total;
}

ExactFits stream_exact_fits(const ExactFitJob& job, FitRange range, const FitSink& sink,
                            const PermutationProgress& progress) {
    const ExactProblem& problem = job.problem;
    const DataSet& data = job.data;
    const std::uint32_t seed = job.seed;
    const int threads = job.threads;
    const Rng rng = job.rng;
    const int m = problem.parameters;
    const PhenotypeVector& observed_phenotypes = data.phenotypes;
    auto terms = std::make_unique<DesignTerms>();
    index_design(data, *terms);

    const auto fit_r_squared = [&](const double* parameters, const PhenotypeVector& phenotypes) {
        if (!problem.centred) return r_squared(parameters, *terms, phenotypes);
        return centred_r_squared(problem, parameters, phenotypes);
    };

    ExactFits fits;
    {
        ExactWorkspace workspace;
        fits.observed = solve_exact(problem, observed_phenotypes.data(), workspace);
        impose_linear_bound(problem, observed_phenotypes.data(), workspace, fits.observed);
    }
    const ExactSolution& start = fits.observed;
    {
        const double observed_r_squared =
            fit_r_squared(start.parameters.data(), observed_phenotypes);
        sink(FitBlock{0, 1, start.parameters.data(), &observed_r_squared});
    }
    if (range.count() <= 0) return fits;

    const auto batched = make_batched_exact(problem);
    const ExactPermutationRun run{problem, *batched, data, seed, start, rng};
    const int width = batched->width;
    const int workers = std::max(threads, 1);
    // Rounds of whole solver blocks, so that no block is solved twice; fit f
    // has the same bits whatever the range and the rounds.
    const int round = std::max(ROUND_FITS_PER_THREAD / width, 1) * width * workers;
    // A round that starts inside a block runs to the end of its last block.
    const std::size_t held = static_cast<std::size_t>(std::min(round + width, range.count()));
    std::vector<double> estimates(static_cast<std::size_t>(m) * held);
    std::vector<double> r_squared_by_fit(held);
    std::vector<std::unique_ptr<ExactFitBlock>> storage(static_cast<std::size_t>(workers));
    std::atomic<int> uncertified{0};
    std::mutex progress_lock;
    int done = 0;
    for (int first = range.first; first <= range.last;) {
        // To the end of the block that holds fit first + round - 1.
        const int round_end = ((first - 1 + round - 1) / width + 1) * width;
        const int last = std::min(range.last, round_end);
        const int count = last - first + 1;
        const int first_block = (first - 1) / width;
        const int pieces = (last - 1) / width - first_block + 1;
        std::atomic<int> next{0};
        const auto work = [&](int worker) {
            auto& block = storage[static_cast<std::size_t>(worker)];
            if (!block) block = std::make_unique<ExactFitBlock>();
            for (int b = next.fetch_add(1); b < pieces; b = next.fetch_add(1)) {
                const int piece_first = std::max(first, 1 + (first_block + b) * width);
                const int piece_last = std::min(last, (first_block + b + 1) * width);
                solve_permutation_fits(run, piece_first, piece_last, *block);
                for (int f = piece_first; f <= piece_last; ++f) {
                    const auto t = static_cast<std::size_t>(f - piece_first);
                    const auto i = static_cast<std::size_t>(f - first);
                    const ExactSolution& s = block->solutions[t];
                    if (!s.certified) ++uncertified;
                    for (int p = 0; p < m; ++p) {
                        estimates[static_cast<std::size_t>(p) * static_cast<std::size_t>(count) + i] =
                            s.parameters[static_cast<std::size_t>(p)];
                    }
                    r_squared_by_fit[i] = fit_r_squared(s.parameters.data(), block->phenotypes[t]);
                }
                const std::lock_guard<std::mutex> hold(progress_lock);
                done += piece_last - piece_first + 1;
                if (progress) progress(done, range.count());
            }
        };
        run_on_workers(std::clamp(threads, 1, std::max(pieces, 1)), work);
        sink(FitBlock{first, count, estimates.data(), r_squared_by_fit.data()});
        if (last == range.last) break;
        first = last + 1;
    }
    fits.uncertified_permutations = uncertified.load();
    return fits;
}

ExactFits run_exact_fits(const ExactFitJob& job, int permutations, double* estimates,
                         double* r_squared_by_fit, const PermutationProgress& progress) {
    const int m = job.problem.parameters;
    const std::size_t stride = static_cast<std::size_t>(permutations) + 1;
    const FitSink store = [&](const FitBlock& block) {
        const auto count = static_cast<std::size_t>(block.count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t f = static_cast<std::size_t>(block.first) + i;
            for (int p = 0; p < m; ++p) {
                estimates[static_cast<std::size_t>(p) * stride + f] =
                    block.estimates[static_cast<std::size_t>(p) * count + i];
            }
            r_squared_by_fit[f] = block.r_squared[i];
        }
    };
    return stream_exact_fits(job, FitRange{1, permutations}, store, progress);
}

double estimate_storage_bytes(int permutations, int parameters) {
    // Each fit's estimates, its R squared, and its largest scaled estimate for max-T.
    return (static_cast<double>(permutations) + 1.0) * (parameters + 2.0) * sizeof(double);
}

namespace {

// Counts a range's fits into its partial as they come, in the coding's
// effects; fit 0 first, which every count is made against.
class PartialCounter {
public:
    PartialCounter(PermutationPartial& partial, int parameters, int alleles, double mean,
                   const EffectChoices& choices, bool keep_estimates, bool keep_r_squared,
                   const CodedFitSink& fits)
        : fits_(fits),
          partial_(partial),
          m_(parameters),
          alleles_(alleles),
          mean_(mean),
          choices_(choices),
          keep_estimates_(keep_estimates),
          keep_r_squared_(keep_r_squared) {
        const auto m = static_cast<std::size_t>(parameters);
        partial_.at_least.assign(m, 0);
        partial_.as_extreme.assign(m, 0);
        partial_.same.assign(m, 1);
    }

    // Fit 0's estimates in the coding, and its R squared.
    std::vector<double> observed;
    double observed_r_squared = 0.0;

    // Fits of the legacy parameters, recoded here.
    void take(const FitBlock& block) {
        const auto count = static_cast<std::size_t>(block.count);
        const auto m = static_cast<std::size_t>(m_);
        coded_.assign(block.estimates, block.estimates + m * count);
        recode_fits(coded_.data(), count, block.count, alleles_, mean_, choices_, intercept_);
        count_coded(block);
    }

    // Fits already in the coding's effects, with their intercepts.
    void take_coded(const FitBlock& block, const double* intercept) {
        const auto count = static_cast<std::size_t>(block.count);
        coded_.assign(block.estimates, block.estimates + static_cast<std::size_t>(m_) * count);
        intercept_.assign(intercept, intercept + count);
        count_coded(block);
    }

private:
    void count_coded(const FitBlock& block) {
        const auto count = static_cast<std::size_t>(block.count);
        const auto m = static_cast<std::size_t>(m_);
        if (fits_) {
            fits_({block.first, block.count, coded_.data(), block.r_squared,
                   intercept_.empty() ? nullptr : intercept_.data()});
        }
        const std::size_t slots = static_cast<std::size_t>(partial_.range.count()) + 1;
        if (block.first == 0) {
            observed.assign(coded_.begin(), coded_.begin() + static_cast<std::ptrdiff_t>(m));
            observed_r_squared = block.r_squared[0];
            for (std::size_t p = 0; p < m && keep_estimates_; ++p) {
                partial_.estimates[p * slots] = observed[p];
            }
            if (keep_r_squared_) partial_.r_squared[0] = observed_r_squared;
            return;
        }
        const std::size_t slot = static_cast<std::size_t>(block.first - partial_.range.first) + 1;
        for (std::size_t p = 0; p < m; ++p) {
            const double value = observed[p];
            const double size = std::fabs(value);
            const double* v = coded_.data() + p * count;
            std::int64_t at_least = 0, as_extreme = 0;
            bool same = partial_.same[p] != 0;
            for (std::size_t i = 0; i < count; ++i) {
                if (v[i] >= value) ++at_least;
                if (!(std::fabs(v[i]) < size)) ++as_extreme;
                if (!(v[i] == value)) same = false;
            }
            partial_.at_least[p] += at_least;
            partial_.as_extreme[p] += as_extreme;
            partial_.same[p] = same ? 1 : 0;
            if (keep_estimates_) {
                std::copy(v, v + count, partial_.estimates.begin() +
                                            static_cast<std::ptrdiff_t>(p * slots + slot));
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const double r = block.r_squared[i];
            if (r >= observed_r_squared) ++partial_.r_squared_at_least;
            if (!(r < observed_r_squared)) ++partial_.r_squared_not_below;
            if (keep_r_squared_) partial_.r_squared[slot + i] = r;
        }
    }

    const CodedFitSink& fits_;  // the caller's, which outlives the counter
    PermutationPartial& partial_;
    int m_;
    int alleles_;
    double mean_;
    EffectChoices choices_;
    bool keep_estimates_;
    bool keep_r_squared_;
    std::vector<double> coded_;
    std::vector<double> intercept_;
};

}  // namespace

namespace {

// What one range's analysis works from: analyse_in_range's arguments.
struct RangeJob {
    const DataSet& data;
    Method method;
    std::uint32_t seed;
    int permutations;
    FitRange range;
    int threads;
    const PermutationProgress& progress;
    bool keep_permutation_r_squared;
    const CodedFitSink& fits;
    const FitProgress& each_fit;
    bool keep_estimates;
    // What one unit of a sum of squares here is in the caller's units, for
    // the numbers that warnings print.
    double squares_unit;
};

// The part's fields that no fit decides, and what it will keep of the fits.
AnalysisPart start_part(const RangeJob& job, const EffectChoices& choices) {
    const DataSet& data = job.data;
    AnalysisPart part;
    ObservedAnalysis& observed = part.observed;
    part.partial.range = job.range;
    AnalysisResult& result = observed.result;
    result.method = job.method;
    result.alleles = data.alleles;
    result.crosses = data.crosses;
    result.parameters = data.parameters;
    result.permutations = job.permutations;
    result.phenotype_mean = data.mean;
    observed.seed = job.seed;
    observed.labels = data.labels;
    observed.budget = data.budget;
    // The per-effect test's p-values are counts; the raw test's max-T and the
    // simplex's check need every permutation's estimates.
    observed.per_effect = job.method == Method::exact && choices.test == TestKind::effect;
    observed.keep_estimates =
        !observed.per_effect && (job.keep_estimates || job.method == Method::simplex);
    observed.keep_r_squared = job.keep_permutation_r_squared || job.method == Method::simplex;
    observed.report_r_squared = job.keep_permutation_r_squared;
    return part;
}

// What the range keeps of its fits, taken (and written, so that an
// overcommitting system commits the pages now) before the first fit.
void reserve_kept_fits(const RangeJob& job, AnalysisPart& part) {
    const ObservedAnalysis& observed = part.observed;
    if (!observed.keep_estimates && !observed.keep_r_squared) return;
    const int count = job.range.count();
    const int m = job.data.parameters;
    const std::size_t slots = static_cast<std::size_t>(count) + 1;
    const double kept_bytes =
        job.keep_permutation_r_squared ? count * double(sizeof(double)) : 0.0;
    naming_shortage("--permutations: not enough memory to keep " + std::to_string(count) +
                        " permutations of " + std::to_string(m) + " parameters (" +
                        gigabytes(estimate_storage_bytes(count, m) + kept_bytes) +
                        (job.keep_permutation_r_squared ? ", with their R squared for --report"
                                                        : "") +
                        ")",
                    [&] {
                        if (observed.keep_estimates) {
                            part.partial.estimates.assign(static_cast<std::size_t>(m) * slots, 0.0);
                        }
                        if (observed.keep_r_squared) part.partial.r_squared.assign(slots, 0.0);
                    });
}

// The problems the fits solve. In sum-to-zero and reference coding the box
// is on the coding's effects (coded_design). A fit whose unbounded
// estimates, recoded, lie strictly inside that box is its bounded optimum,
// and the legacy problem without its box gives it fastest. So when the
// observed fit's do, every fit is made that way and only those that leave
// the box are solved again on the coded problem (`checked`); when they do
// not, the bound is active and every fit is solved on the coded problem
// (`coded_fit`). The legacy problem keeps its box for the per-effect tests'
// refits, and gives the rank and the estimability.
struct FitPlan {
    std::unique_ptr<ExactProblem> problem;  // the legacy parameters'
    CodedDesign own;                        // the coding's, when it boxes its effects
    bool coded_fit = false;
    bool checked = false;
    double box_lower = 0.0;
    double box_upper = 0.0;
    // A box of one point fixes every parameter, whatever the crosses.
    bool box_fixes_all = false;

    // Takes the legacy problem's box off, or puts it back.
    void unbox(bool off) {
        problem->lower = off ? -std::numeric_limits<double>::infinity() : box_lower;
        problem->upper = off ? std::numeric_limits<double>::infinity() : box_upper;
    }
    const ExactProblem& fit_problem() const { return coded_fit ? *own.problem : *problem; }
};

// Sets choices.summed for sum-to-zero: the alleles whose differences the
// crosses determine (one allele they leave open takes no others with it).
FitPlan plan_fits(const RangeJob& job, EffectChoices& choices) {
    const DataSet& data = job.data;
    const int n = data.alleles;
    const int m = data.parameters;
    FitPlan plan;
    plan.problem = naming_shortage(
        "not enough memory to factor the design of " + std::to_string(data.crosses) +
            " crosses and " + std::to_string(m) + " parameters",
        [&] {
            return make_exact_problem(data.design, data.crosses, n, data.lower, data.upper,
                                      data.mean);
        });
    ExactProblem& problem = *plan.problem;
    problem.labels = data.labels;
    if (job.method == Method::exact && choices.coding == Coding::sum_to_zero) {
        choices.summed = sum_to_zero_alleles(problem.a, n);
    }
    plan.box_lower = problem.lower;
    plan.box_upper = problem.upper;
    plan.box_fixes_all = !(problem.lower < problem.upper);
    if (job.method != Method::exact || choices.coding == Coding::legacy) return plan;
    plan.own = naming_shortage("not enough memory to factor the " + coding_name(choices) +
                                   "-coded design of " + std::to_string(data.crosses) +
                                   " crosses and " + std::to_string(m - 1) + " effects",
                               [&] { return coded_design(problem, choices); });
    if (!plan.own.problem) return plan;
    plan.unbox(true);
    ExactWorkspace workspace;
    std::vector<double> first = solve_exact(problem, data.phenotypes.data(), workspace).parameters;
    plan.unbox(false);
    std::vector<double> intercept;
    recode_fits(first.data(), 1, 1, n, data.mean, choices, intercept);
    plan.checked = inside_coded_box(plan.own, first.data(), 1, plan.box_lower, plan.box_upper);
    plan.coded_fit = !plan.checked;
    return plan;
}

std::string solver_shortage(const FitPlan& plan, int threads) {
    return "not enough memory for the exact solver's working storage (up to " +
           megabytes(workspace_bytes(plan.fit_problem())) + " per thread, " +
           std::to_string(threads) +
           (threads == 1 ? " thread)" : " threads); try fewer --threads");
}

// Fit 0 as the range's fits leave it.
struct ObservedFit {
    ExactSolution optimum;
    std::vector<double> se;
    std::vector<BoundState> bound;
    // Fit 0's estimates as the fit gives them: legacy parameters, or the
    // coding's effects for a coded fit.
    std::vector<double> estimates;
    double intercept = 0.0;  // of a coded or checked fit
};

// A checked block's fits, recoded; those that leave the coding's box are
// solved again on the coded problem, from their phenotypes.
class CheckedFits {
public:
    CheckedFits(const RangeJob& job, const EffectChoices& choices, const FitPlan& plan)
        : job_(job), choices_(choices), plan_(plan) {}

    int refitted = 0;     // fits solved again on the coded problem
    int uncertified = 0;  // of those

    void take(const FitBlock& block, ObservedFit& fit0, PartialCounter& counter) {
        const DataSet& data = job_.data;
        const int m = data.parameters;
        const auto count = static_cast<std::size_t>(block.count);
        coded_.assign(block.estimates, block.estimates + static_cast<std::size_t>(m) * count);
        recode_fits(coded_.data(), count, block.count, data.alleles, data.mean, choices_,
                    intercepts_);
        r_squared_.assign(block.r_squared, block.r_squared + count);
        for (std::size_t i = 0; i < count; ++i) {
            if (inside_coded_box(plan_.own, coded_.data() + i, count, plan_.box_lower,
                                 plan_.box_upper)) {
                continue;
            }
            refit(block.first + static_cast<int>(i), i, count);
        }
        if (block.first == 0) {
            for (int p = 0; p < m; ++p) {
                fit0.estimates[static_cast<std::size_t>(p)] =
                    coded_[static_cast<std::size_t>(p) * count];
            }
            fit0.intercept = intercepts_[0];
        }
        counter.take_coded(FitBlock{block.first, block.count, coded_.data(), r_squared_.data()},
                           intercepts_.data());
    }

private:
    // Fit f, at place i of a block of count, solved on the coded problem.
    void refit(int f, std::size_t i, std::size_t count) {
        const DataSet& data = job_.data;
        const int m = data.parameters;
        const ExactProblem& coded = *plan_.own.problem;
        if (f == 0) {
            phenotypes_ = data.phenotypes;
        } else {
            permutation_for_fit(data, job_.seed, f, phenotypes_, choices_.rng);
        }
        ExactSolution s = solve_exact(coded, phenotypes_.data(), workspace_);
        impose_linear_bound(coded, phenotypes_.data(), workspace_, s);
        if (!s.certified) ++uncertified;
        ++refitted;
        const double r2 = centred_r_squared(coded, s.parameters.data(), phenotypes_);
        expand_coded_fits(plan_.own, m, FitBlock{f, 1, s.parameters.data(), &r2}, data.mean,
                          one_fit_, one_intercept_);
        for (int p = 0; p < m; ++p) {
            coded_[static_cast<std::size_t>(p) * count + i] = one_fit_[static_cast<std::size_t>(p)];
        }
        intercepts_[i] = one_intercept_[0];
        r_squared_[i] = r2;
    }

    const RangeJob& job_;
    const EffectChoices& choices_;
    const FitPlan& plan_;
    std::vector<double> coded_;
    std::vector<double> intercepts_;
    std::vector<double> r_squared_;
    PhenotypeVector phenotypes_;
    ExactWorkspace workspace_;
    std::vector<double> one_fit_;
    std::vector<double> one_intercept_;
};

// The exact method: fit 0 and the range's fits, streamed to the counter.
ObservedFit fit_exact_range(const RangeJob& job, const EffectChoices& choices, FitPlan& plan,
                            PartialCounter& counter, AnalysisPart& part) {
    const DataSet& data = job.data;
    const int m = data.parameters;
    ObservedFit fit0;
    fit0.estimates.assign(static_cast<std::size_t>(m), 0.0);
    CheckedFits checked(job, choices, plan);
    std::vector<double> expanded;
    std::vector<double> intercepts;
    const FitSink sink = [&](const FitBlock& block) {
        if (plan.checked) {
            checked.take(block, fit0, counter);
            return;
        }
        if (plan.coded_fit) {
            expand_coded_fits(plan.own, m, block, data.mean, expanded, intercepts);
            if (block.first == 0) {
                std::copy(expanded.begin(), expanded.begin() + m, fit0.estimates.begin());
                fit0.intercept = intercepts[0];
            }
            counter.take_coded(FitBlock{block.first, block.count, expanded.data(), block.r_squared},
                               intercepts.data());
            return;
        }
        if (block.first == 0) std::copy(block.estimates, block.estimates + m, fit0.estimates.begin());
        counter.take(block);
    };
    const ExactProblem& fit_problem = plan.fit_problem();
    plan.unbox(plan.checked);
    const ExactFits fits = naming_shortage(solver_shortage(plan, job.threads), [&] {
        return stream_exact_fits({fit_problem, data, job.seed, job.threads, choices.rng},
                                 job.range, sink, job.progress);
    });
    plan.unbox(false);
    fit0.optimum = fits.observed;
    part.partial.uncertified = fits.uncertified_permutations + checked.uncertified;
    part.observed.result.rss = fit0.optimum.rss;
    double derived_se = std::nan("");
    fit0.se = linearly_bound_standard_errors(fit_problem, fit0.optimum, &derived_se);
    fit0.bound = fit0.optimum.state;
    if (plan.coded_fit) {
        fit0.se = expand_coded(plan.own, m, fit0.se, std::nan(""));
        fit0.bound = expand_coded(plan.own, m, fit0.bound, BoundState::free);
        if (plan.own.derived >= 0) {
            fit0.se[static_cast<std::size_t>(plan.own.derived)] = derived_se;
            fit0.bound[static_cast<std::size_t>(plan.own.derived)] = fit0.optimum.linear_state;
        }
    }
    return fit0;
}

// The range's simplex fits against their own optima, on the legacy
// parameters: a fit that stopped short is counted, and replaced by its
// optimum in the tally.
void judge_simplex_fits(const RangeJob& job, const FitPlan& plan, const ExactSolution& optimum,
                        std::vector<double>& fit_estimates, std::vector<double>& fit_r_squared,
                        PermutationPartial& partial) {
    const DataSet& data = job.data;
    const int m = data.parameters;
    const int count = job.range.count();
    const std::size_t slots = static_cast<std::size_t>(count) + 1;
    naming_shortage(solver_shortage(plan, job.threads), [&] {
        auto terms = std::make_unique<DesignTerms>();
        index_design(data, *terms);
        ShortFitTally tally(fit_estimates.data(), slots, fit_r_squared.data(), count, m);
        std::atomic<int> uncertified{0};
        const PermutationOptimum judge = [&](int f, const PhenotypeVector& phenotypes,
                                             const ExactSolution& s) {
            if (!s.certified) ++uncertified;
            const std::size_t slot = static_cast<std::size_t>(f - job.range.first) + 1;
            std::vector<double> fitted(static_cast<std::size_t>(m));
            for (int p = 0; p < m; ++p) {
                fitted[static_cast<std::size_t>(p)] =
                    fit_estimates[static_cast<std::size_t>(p) * slots + slot];
            }
            if (!short_of_optimum(s, fit_error(fitted.data(), *terms, phenotypes))) return;
            tally.replace(static_cast<int>(slot), s.parameters.data(),
                          r_squared(s.parameters.data(), *terms, phenotypes));
        };
        solve_permutation_range({*plan.problem, data.phenotypes, job.seed, optimum, job.threads},
                                job.range.first, job.range.last, judge);
        partial.short_fits = tally.short_fits();
        partial.short_fit_gains = tally.gains();
        partial.uncertified = uncertified.load();
    });
}

// The simplex: fit 0 and the range's fits on the legacy parameters, each
// judged against its own exact optimum, then counted as the exact method's.
ObservedFit fit_simplex_range(const RangeJob& job, const FitPlan& plan, PartialCounter& counter,
                              AnalysisPart& part) {
    const DataSet& data = job.data;
    const int m = data.parameters;
    const int count = job.range.count();
    const std::size_t slots = static_cast<std::size_t>(count) + 1;
    ObservedAnalysis& observed = part.observed;
    PermutationPartial& partial = part.partial;
    const ExactProblem& problem = *plan.problem;
    ObservedFit fit0;
    fit0.se.assign(static_cast<std::size_t>(m), std::nan(""));
    fit0.estimates.assign(static_cast<std::size_t>(m), 0.0);
    fit0.optimum = naming_shortage(solver_shortage(plan, job.threads), [&] {
        ExactWorkspace workspace;
        return solve_exact(problem, data.phenotypes.data(), workspace);
    });
    // Fit 0 and the range's fits, at slots 0 and 1..count.
    std::vector<double> fit_estimates(static_cast<std::size_t>(m) * slots);
    std::vector<double> fit_r_squared(slots);
    const FitRecords records{fit_estimates.data(), slots, fit_r_squared.data()};
    const FitProgress heard = [&](int fit, const FitOutcome& outcome) {
        if (job.each_fit) job.each_fit(fit, outcome);
        if (fit == 0) {
            observed.spent_budgets_fit_0 = outcome.budget_messages;
            observed.smallest_spent_error_fit_0 = outcome.spent_best_error;
            return;
        }
        partial.spent_budgets += outcome.budget_messages;
        if (outcome.spent_best_error < partial.smallest_spent_error) {
            partial.smallest_spent_error = outcome.spent_best_error;
        }
        if (job.progress) job.progress(fit, count);
    };
    FitRun run;
    run.random_state = job.seed;
    run.settings.workers = job.threads;
    if (run_fits(data, run, count + 1, records, heard, job.range.first) == FITS_OUT_OF_MEMORY) {
        throw AnalysisOutOfMemory("not enough memory for the simplex fits' working storage "
                                  "on " + std::to_string(job.threads) +
                                  (job.threads == 1 ? " thread" : " threads; try fewer --threads"));
    }
    for (int j = 0; j < m; ++j) {
        fit0.estimates[static_cast<std::size_t>(j)] =
            fit_estimates[static_cast<std::size_t>(j) * slots];
    }
    AnalysisResult& result = observed.result;
    result.rss = fit_error(data, fit0.estimates.data(), data.phenotypes);
    fit0.bound.resize(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j) {
        fit0.bound[static_cast<std::size_t>(j)] =
            bound_of(fit0.estimates[static_cast<std::size_t>(j)], data.lower, data.upper);
    }
    result.spent_budgets_fit_0 = observed.spent_budgets_fit_0;
    // Phenotypes that do not vary leave nothing to explain, and the mean's
    // rounding would make noise look like a distance from an optimum; an
    // observed optimum that could not be certified is no start to judge from.
    partial.short_fit_gains.assign(static_cast<std::size_t>(m) + 1, 0);
    if (fit0.optimum.certified && !phenotypes_do_not_vary(data.phenotypes.data(), data.crosses)) {
        judge_simplex_fits(job, plan, fit0.optimum, fit_estimates, fit_r_squared, partial);
    }
    observed.judged.assign(static_cast<std::size_t>(m), 1);
    for (int j = 0; j < m; ++j) {
        if (problem.undetermined[static_cast<std::size_t>(j)] && !plan.box_fixes_all) {
            observed.judged[static_cast<std::size_t>(j)] = 0;
        }
    }
    // The fits, as the exact method's come, to the counts.
    std::vector<double> block(static_cast<std::size_t>(m) * static_cast<std::size_t>(count));
    for (int j = 0; j < m; ++j) {
        for (int i = 0; i < count; ++i) {
            block[static_cast<std::size_t>(j) * static_cast<std::size_t>(count) +
                  static_cast<std::size_t>(i)] =
                fit_estimates[static_cast<std::size_t>(j) * slots + static_cast<std::size_t>(i) + 1];
        }
    }
    counter.take(FitBlock{0, 1, fit0.estimates.data(), fit_r_squared.data()});
    counter.take(FitBlock{job.range.first, count, block.data(), fit_r_squared.data() + 1});
    return fit0;
}

// Parameters that the crosses determine (all of them when the box is one
// point), 1 for each.
std::vector<char> estimable_parameters(const FitPlan& plan, int parameters) {
    std::vector<char> estimable(static_cast<std::size_t>(parameters), 1);
    for (int j = 0; j < parameters; ++j) {
        if (plan.problem->undetermined[static_cast<std::size_t>(j)] && !plan.box_fixes_all) {
            estimable[static_cast<std::size_t>(j)] = 0;
        }
    }
    return estimable;
}

// The per-effect tests' counts of the range, into the part.
void keep_effect_counts(const CodedEffects& coded, int parameters, AnalysisPart& part) {
    const auto m = static_cast<std::size_t>(parameters);
    part.observed.raw_tested = coded.raw_tested;
    part.observed.effect_tested.assign(m, 0);
    part.partial.effect_exceedances.assign(m, 0);
    part.partial.effect_max_t_exceedances.assign(m, 0);
    if (!coded.per_effect || coded.withheld) return;
    for (std::size_t u = 0; u < m; ++u) {
        const EffectResult& e = coded.tests.effects[u];
        part.observed.effect_tested[u] = e.tested ? 1 : 0;
        part.partial.effect_exceedances[u] = e.exceedances;
        part.partial.effect_max_t_exceedances[u] = e.max_t_exceedances;
    }
}

// The observed fit once the coding has settled it: what the result's rows
// and the observed fit's warnings are made from.
struct SettledFit {
    const RangeJob& job;
    const EffectChoices& choices;
    const FitPlan& plan;
    const ObservedFit& fit0;
    const std::vector<char>& estimable;
    const std::vector<double>& estimates;  // in the coding
    const CodedEffects& coded;
};

// One row per parameter: estimate, standard error (or why there is none)
// and bound; the p-values are finish_analysis's.
void fill_parameters(const SettledFit& settled, AnalysisResult& result) {
    const RangeJob& job = settled.job;
    const EffectChoices& choices = settled.choices;
    const ObservedFit& fit0 = settled.fit0;
    const std::vector<char>& estimable = settled.estimable;
    const std::vector<double>& observed = settled.estimates;
    const CodedEffects& coded = settled.coded;
    const int n = job.data.alleles;
    const int m = job.data.parameters;
    const double none = std::nan("");
    const bool bounded_coding =
        choices.coding == Coding::sum_to_zero &&
        std::any_of(fit0.bound.begin(), fit0.bound.end(),
                    [](BoundState b) { return b != BoundState::free; });
    result.parameter.resize(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j) {
        const std::size_t u = static_cast<std::size_t>(j);
        ParameterResult& r = result.parameter[u];
        r.estimable = estimable[u] != 0;
        r.estimate = observed[u];
        r.se = r.estimable ? fit0.se[u] : none;
        r.bound = fit0.bound[u];
        r.p_legacy = r.p_two_sided = r.p_max_t = none;  // finish_analysis's
        set_effect_result(coded, j, r);
        r.p_legacy = r.p_two_sided = r.p_max_t = none;
        if (!std::isnan(r.se)) continue;
        r.se_reason = r.fixed ? "the reference allele: 0 by the coding"
                      : !r.estimable && j < n && !in_sum(choices, j)
                          ? "not estimable: the crosses do not tie this allele to the "
                            "alleles whose effects sum to zero"
                      : bounded_coding && r.estimable && job.method == Method::exact
                          ? "a bound is active: the coded estimates re-express the bounded "
                            "legacy fit, which has no standard errors in this coding"
                          : missing_se_reason(result, job.method, r, settled.plan.box_fixes_all);
    }
}

// The warnings of the observed fit, in the order a reader needs them;
// finish_analysis puts those that the permutations decide between these.
void add_observed_warnings(const SettledFit& settled, ObservedAnalysis& observed) {
    const RangeJob& job = settled.job;
    const EffectChoices& choices = settled.choices;
    const FitPlan& plan = settled.plan;
    const ObservedFit& fit0 = settled.fit0;
    const std::vector<char>& estimable = settled.estimable;
    const std::vector<double>& estimates = settled.estimates;
    const CodedEffects& coded = settled.coded;
    const DataSet& data = job.data;
    const int m = data.parameters;
    const ExactProblem& problem = *plan.problem;
    const AnalysisResult& result = observed.result;
    const auto add = [](std::vector<Warning>& to, WarningKind kind, const std::string& line) {
        add_warning(to, kind, line);
    };
    if (job.method == Method::simplex) {
        add(observed.warnings_before, WarningKind::rank, rank_warning(problem));
        if (!phenotypes_do_not_vary(data.phenotypes.data(), data.crosses)) {
            add(observed.warnings_before, WarningKind::optimum,
                optimum_warning(problem, fit0.optimum, estimates.data(), result.rss));
        }
    } else {
        std::vector<int> undetermined;
        for (int j = 0; j < m; ++j) {
            if (!estimable[static_cast<std::size_t>(j)]) undetermined.push_back(j);
        }
        if (!undetermined.empty()) {
            // A long list is cut to its first names and counted: the rows
            // say which the others are.
            const std::string count = undetermined.size() > MAX_NAMES
                                          ? std::to_string(undetermined.size()) + " parameters: "
                                          : "";
            add(observed.warnings_before, WarningKind::rank,
                "Warning: the crosses determine the parameters only to rank " +
                    std::to_string(problem.rank) + " of " + std::to_string(m) +
                    "; the data cannot determine " + count +
                    join_names(undetermined, data.alleles, data.labels) +
                    ": they have no estimate, standard error or p-value");
        }
        add(observed.warnings_before, WarningKind::summed,
            summed_warning(problem, choices, data.labels));
        if (!fit0.optimum.certified) {
            char gap[32];
            std::snprintf(gap, sizeof gap, "%.3g", fit0.optimum.gap_bound * job.squares_unit);
            add(observed.warnings_before, WarningKind::uncertified_fit,
                std::string("Warning: the solver could not certify the observed fit as the "
                            "least-squares optimum: its residual sum of squares may lie up to ") +
                    gap + " above the optimum's");
        }
    }
    for (const Warning& warning : coded.warnings) {
        add(observed.warnings_between, warning.kind, warning.line);
    }
    const bool bounded = std::any_of(fit0.bound.begin(), fit0.bound.end(),
                                     [](BoundState b) { return b != BoundState::free; });
    add(observed.warnings_between, WarningKind::worse_than_mean,
        worse_than_mean_warning(bounded, result.rss * job.squares_unit,
                                result.tss * job.squares_unit));
    add(observed.warnings_after, WarningKind::r_squared,
        r_squared_warning(result.r_squared,
                          phenotypes_do_not_vary(data.phenotypes.data(), data.crosses)));
}

// analyse_part for data whose phenotypes lie in the safe range (phenotype
// scale). Without keep_estimates the raw test's partial carries no
// permutation's estimates, and its max-T is left to a StreamedMaxT that
// hears the fits.
AnalysisPart analyse_in_range(const RangeJob& job, const EffectChoices& asked) {
    const DataSet& data = job.data;
    const int m = data.parameters;
    const FitRange range = job.range;
    EffectChoices choices = asked;  // with the summed alleles once the design is known
    AnalysisPart part = start_part(job, choices);
    reserve_kept_fits(job, part);
    FitPlan plan = plan_fits(job, choices);
    AnalysisResult& result = part.observed.result;
    result.rank = plan.problem->rank;
    std::vector<char> estimable = estimable_parameters(plan, m);

    PartialCounter counter(part.partial, m, data.alleles, data.mean, choices,
                           part.observed.keep_estimates, part.observed.keep_r_squared, job.fits);
    ObservedFit fit0 = job.method == Method::exact
                           ? fit_exact_range(job, choices, plan, counter, part)
                           : fit_simplex_range(job, plan, counter, part);
    result.optimum_rss = fit0.optimum.rss;
    result.optimum_certified = fit0.optimum.certified;
    result.tss = fit0.optimum.tss;
    result.r_squared = counter.observed_r_squared;

    // The coding's effects and the per-effect tests (effect_analysis.h),
    // which also settle the estimability and standard errors in the coding.
    std::vector<double> coded_observed = fit0.estimates;
    const CodedEffects coded =
        code_effects({*plan.problem, data.phenotypes, job.seed, range, job.threads, job.method,
                      choices},
                     {fit0.bound, coded_observed.data(), estimable, fit0.se,
                      plan.coded_fit || plan.checked ? &fit0.intercept : nullptr});
    part.observed.observed = coded_observed;
    keep_effect_counts(coded, m, part);
    const SettledFit settled{job, choices, plan, fit0, estimable, coded_observed, coded};
    fill_parameters(settled, result);
    set_coded_summary(coded, result);
    add_observed_warnings(settled, part.observed);
    return part;
}

// Phenotypes are analysed as they are when their largest magnitude lies
// within 2^-256 to 2^256: sums of squares of a million crosses, and a float
// bound times a gradient, stay far from overflow and underflow. Outside it,
// they are scaled by an even power of two 2^e into 0.5 to 2 (even, so that
// square roots scale exactly too): exact, and every estimate, standard error
// and sum of squares comes back exactly as 2^-e or 2^-2e times the scaled
// run's, while t, p-values and R squared are the scaled run's themselves.
constexpr int SAFE_EXPONENT = 256;

int phenotype_scale_exponent(const DataSet& data) {
    double largest = 0.0;
    for (int i = 0; i < data.crosses; ++i) {
        const double y = std::fabs(data.phenotypes[static_cast<std::size_t>(i)]);
        if (y > largest) largest = y;  // NaN never is
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    int exponent = 0;
    std::frexp(largest, &exponent);  // largest = f 2^exponent, f in [0.5, 1)
    if (exponent <= SAFE_EXPONENT && exponent > -SAFE_EXPONENT) return 0;
    return -2 * static_cast<int>(std::floor(exponent / 2.0));
}

// x 2^e, a bound that overflows held at the largest double (no fit reaches it).
double scaled(double x, int e) {
    const double y = std::ldexp(x, e);
    if (std::isinf(y) && std::isfinite(x)) return std::copysign(std::numeric_limits<double>::max(), x);
    return y;
}

void scale_values(std::vector<double>& values, int e) {
    for (double& v : values) v = std::ldexp(v, e);
}

// The scaled run's part in the phenotypes' own units: what carries the
// phenotypes' unit times 2^e, sums of squares times 2^2e.
void unscale_part(AnalysisPart& part, int e, double mean) {
    AnalysisResult& r = part.observed.result;
    const double scaled_tss = r.tss;
    r.rss = std::ldexp(r.rss, 2 * e);
    r.optimum_rss = std::ldexp(r.optimum_rss, 2 * e);
    r.tss = std::ldexp(r.tss, 2 * e);
    if (std::isfinite(scaled_tss) && scaled_tss > 0.0 && (std::isinf(r.tss) || !(r.tss > 0.0))) {
        add_warning(
            part.observed.warnings_after, WarningKind::scaled_sums,
            std::string("Warning: the sums of squares of these phenotypes lie ") +
            (std::isinf(r.tss) ? "above the largest" : "below the smallest") +
            " double, so rss and tss are reported as " + (std::isinf(r.tss) ? "Inf" : "0") +
            "; estimates, standard errors, t, R squared and the p-values were computed with "
            "the phenotypes scaled by 2^" + std::to_string(-e) + " and are not affected");
    }
    r.phenotype_mean = mean;
    const auto unscale = [e](ParameterResult& p) {
        p.estimate = std::ldexp(p.estimate, e);
        p.se = std::ldexp(p.se, e);
    };
    unscale(r.intercept);
    for (ParameterResult& p : r.parameter) unscale(p);
    scale_values(part.observed.observed, e);
    part.observed.smallest_spent_error_fit_0 = std::ldexp(part.observed.smallest_spent_error_fit_0, 2 * e);
    part.partial.smallest_spent_error = std::ldexp(part.partial.smallest_spent_error, 2 * e);
    scale_values(part.partial.estimates, e);
}

// analyse_in_range on phenotypes brought into the safe range, and its part
// back in the phenotypes' own units.
AnalysisPart analyse_range(const DataSet& data, const AnalysisOptions& o, FitRange range,
                           bool keep_estimates) {
    if (range.first < 1 || range.last > o.permutations || range.count() < 1) {
        throw std::invalid_argument("permutations " + std::to_string(range.first) + " to " +
                                    std::to_string(range.last) + " are not a share of 1 to " +
                                    std::to_string(o.permutations));
    }
    if (o.trial) return analyse_trial_part(data, *o.trial, o, range);
    const int e = phenotype_scale_exponent(data);
    if (e == 0) {
        return analyse_in_range({data, o.method, o.seed, o.permutations, range, o.threads,
                                 o.progress, o.keep_permutation_r_squared, o.fits, o.each_fit,
                                 keep_estimates, 1.0},
                                o.choices);
    }
    DataSet inside = data;
    for (double& y : inside.phenotypes) y = std::ldexp(y, e);
    inside.mean = std::ldexp(data.mean, e);
    inside.lower = scaled(data.lower, e);
    inside.upper = scaled(data.upper, e);
    // The fits as the caller's sink takes them, in the phenotypes' units.
    std::vector<double> estimates, intercepts;
    const CodedFitSink& fits = o.fits;
    const CodedFitSink unscaled = !fits ? CodedFitSink{} : CodedFitSink([&](const CodedFits& b) {
        const auto count = static_cast<std::size_t>(b.count);
        estimates.assign(b.estimates, b.estimates + static_cast<std::size_t>(data.parameters) * count);
        scale_values(estimates, -e);
        CodedFits out = b;
        out.estimates = estimates.data();
        if (b.intercept != nullptr) {
            intercepts.assign(b.intercept, b.intercept + count);
            scale_values(intercepts, -e);
            out.intercept = intercepts.data();
        }
        fits(out);
    });
    AnalysisPart part = analyse_in_range({inside, o.method, o.seed, o.permutations, range,
                                          o.threads, o.progress, o.keep_permutation_r_squared,
                                          unscaled, o.each_fit, keep_estimates,
                                          std::ldexp(1.0, -2 * e)},
                                         o.choices);
    unscale_part(part, -e, data.mean);
    return part;
}

AnalysisResult finish_with(const ObservedAnalysis& observed,
                           const std::vector<PermutationPartial>& partials,
                           const std::vector<double>* streamed_max_t);

}  // namespace

AnalysisPart analyse_part(const DataSet& data, const AnalysisOptions& options, FitRange range,
                          bool keep_raw_estimates) {
    return analyse_range(data, options, range, keep_raw_estimates);
}

AnalysisResult finish_analysis(const ObservedAnalysis& observed,
                               const std::vector<PermutationPartial>& partials) {
    return finish_with(observed, partials, nullptr);
}

AnalysisResult finish_analysis(const ObservedAnalysis& observed,
                               const std::vector<PermutationPartial>& partials,
                               const std::vector<double>& max_t) {
    if (max_t.size() != static_cast<std::size_t>(observed.result.parameters)) {
        throw std::invalid_argument("the max-T p-values are not one per parameter");
    }
    return finish_with(observed, partials, &max_t);
}

namespace {

// The partials must cover permutations 1 to k in order, each with the sizes
// the observed analysis promises; anything else is refused before a count
// is summed.
void check_partials(const ObservedAnalysis& observed,
                    const std::vector<PermutationPartial>& partials) {
    const AnalysisResult& skeleton = observed.result;
    const int k = skeleton.permutations;
    const auto mu = static_cast<std::size_t>(skeleton.parameters);
    const auto refuse = [](const std::string& why) {
        throw std::invalid_argument("the permutation counts do not fit together: " + why);
    };
    int next = 1;
    for (const PermutationPartial& p : partials) {
        const auto slots = static_cast<std::size_t>(p.range.count()) + 1;
        if (p.range.first != next || p.range.count() < 1) {
            refuse("permutation " + std::to_string(next) + " is not where it should be");
        }
        next = p.range.last + 1;
        if (p.at_least.size() != mu || p.as_extreme.size() != mu || p.same.size() != mu ||
            p.effect_exceedances.size() != mu || p.effect_max_t_exceedances.size() != mu ||
            p.estimates.size() != (observed.keep_estimates ? mu * slots : 0) ||
            p.r_squared.size() != (observed.keep_r_squared ? slots : 0) ||
            (skeleton.method == Method::simplex && p.short_fit_gains.size() != mu + 1)) {
            refuse("permutations " + std::to_string(p.range.first) + " to " +
                   std::to_string(p.range.last) + " have the wrong sizes");
        }
    }
    if (next != k + 1) refuse("they cover 1 to " + std::to_string(next - 1) + " of " + std::to_string(k));
}

// The partials' counts summed over the whole run, fit 0's own counts
// (spent budgets, smallest spent error) included.
struct RunCounts {
    std::vector<std::int64_t> at_least, as_extreme, effect, effect_max;
    std::vector<char> same;
    std::vector<int> gains;  // per parameter, R squared last
    std::int64_t r_squared_at_least = 0, r_squared_not_below = 0, global_at_least = 0,
                 gxe_at_least = 0;
    int uncertified = 0, spent = 0, short_fits = 0;
    double smallest_spent_error = 0.0;
};

RunCounts sum_counts(const ObservedAnalysis& observed,
                     const std::vector<PermutationPartial>& partials) {
    const auto mu = static_cast<std::size_t>(observed.result.parameters);
    RunCounts c;
    c.at_least.assign(mu, 0);
    c.as_extreme.assign(mu, 0);
    c.effect.assign(mu, 0);
    c.effect_max.assign(mu, 0);
    c.same.assign(mu, 1);
    c.gains.assign(mu + 1, 0);
    c.spent = observed.spent_budgets_fit_0;
    c.smallest_spent_error = observed.smallest_spent_error_fit_0;
    for (const PermutationPartial& p : partials) {
        for (std::size_t j = 0; j < mu; ++j) {
            c.at_least[j] += p.at_least[j];
            c.as_extreme[j] += p.as_extreme[j];
            c.effect[j] += p.effect_exceedances[j];
            c.effect_max[j] += p.effect_max_t_exceedances[j];
            if (!p.same[j]) c.same[j] = 0;
        }
        for (std::size_t j = 0; j < p.short_fit_gains.size(); ++j) c.gains[j] += p.short_fit_gains[j];
        c.r_squared_at_least += p.r_squared_at_least;
        c.r_squared_not_below += p.r_squared_not_below;
        c.global_at_least += p.global_at_least;
        c.gxe_at_least += p.gxe_at_least;
        c.uncertified += p.uncertified;
        c.spent += p.spent_budgets;
        c.short_fits += p.short_fits;
        if (p.smallest_spent_error < c.smallest_spent_error) {
            c.smallest_spent_error = p.smallest_spent_error;
        }
    }
    return c;
}

// Every permutation's values, fit 0 first, where a statistic needs them
// (estimates: parameter j's fit i at [j * stride + i]); null where none are
// kept. The one partial's own storage when there is one, else the partials
// joined here. Not copied: the pointers may point into the joined vectors.
struct KeptFits {
    std::size_t stride = 0;  // k + 1
    std::vector<double> joined_estimates, joined_r_squared;
    const double* estimates = nullptr;
    const double* r_squared_by_fit = nullptr;

    KeptFits() = default;
    KeptFits(const KeptFits&) = delete;
    KeptFits& operator=(const KeptFits&) = delete;
};

void join_kept_fits(const ObservedAnalysis& observed,
                    const std::vector<PermutationPartial>& partials, KeptFits& kept) {
    const auto mu = static_cast<std::size_t>(observed.result.parameters);
    const auto stride = static_cast<std::size_t>(observed.result.permutations) + 1;
    kept.stride = stride;
    if (!observed.keep_estimates && !observed.keep_r_squared) return;
    if (partials.size() == 1) {
        if (observed.keep_estimates) kept.estimates = partials.front().estimates.data();
        if (observed.keep_r_squared) kept.r_squared_by_fit = partials.front().r_squared.data();
        return;
    }
    if (observed.keep_estimates) {
        kept.joined_estimates.assign(mu * stride, 0.0);
        for (std::size_t j = 0; j < mu; ++j) {
            kept.joined_estimates[j * stride] = observed.observed[j];
        }
        kept.estimates = kept.joined_estimates.data();
    }
    if (observed.keep_r_squared) {
        kept.joined_r_squared.assign(stride, 0.0);
        kept.joined_r_squared[0] = observed.result.r_squared;
        kept.r_squared_by_fit = kept.joined_r_squared.data();
    }
    for (const PermutationPartial& p : partials) {
        const auto count = static_cast<std::size_t>(p.range.count());
        const auto at = static_cast<std::ptrdiff_t>(p.range.first);
        if (observed.keep_r_squared) {
            std::copy(p.r_squared.begin() + 1, p.r_squared.end(),
                      kept.joined_r_squared.begin() + at);
        }
        for (std::size_t j = 0; j < mu && observed.keep_estimates; ++j) {
            const auto from =
                p.estimates.begin() + static_cast<std::ptrdiff_t>(j * (count + 1) + 1);
            std::copy(from, from + static_cast<std::ptrdiff_t>(count),
                      kept.joined_estimates.begin() + static_cast<std::ptrdiff_t>(j * stride) + at);
        }
    }
}

// R squared's and every parameter's p-values from the counts; the max-T
// ones from streamed_max_t when given, else from the kept estimates.
void set_p_values(const ObservedAnalysis& observed, const RunCounts& c, const KeptFits& kept,
                  const std::vector<double>* streamed_max_t, AnalysisResult& result) {
    const int k = result.permutations;
    const int m = result.parameters;
    const auto mu = static_cast<std::size_t>(m);
    result.r_squared_p_legacy = legacy_r_squared_p_from_count(c.r_squared_at_least, k);
    result.r_squared_p_two_sided = p_from_count(result.r_squared, c.r_squared_not_below, k);
    if (observed.report_r_squared) {
        result.permutation_r_squared.assign(kept.r_squared_by_fit + 1,
                                            kept.r_squared_by_fit + kept.stride);
    }
    std::vector<double> max_t(mu, std::nan(""));
    if (kept.estimates != nullptr) {
        max_t = max_t_p_values(kept.estimates, kept.stride, k, m, observed.raw_tested);
    }
    if (streamed_max_t != nullptr) max_t = *streamed_max_t;
    const double none = std::nan("");
    for (std::size_t j = 0; j < mu; ++j) {
        ParameterResult& r = result.parameter[j];
        r.p_legacy = legacy_parameter_p_from_count(c.at_least[j], k);
        r.p_two_sided = r.estimable ? p_from_count(observed.observed[j], c.as_extreme[j], k) : none;
        r.p_max_t = max_t[j];
        r.constant = c.same[j] != 0;
        if (r.fixed) r.p_legacy = r.p_two_sided = r.p_max_t = none;
        if (observed.per_effect) {
            const bool tested = !result.effect_tests_withheld && observed.effect_tested[j];
            r.p_two_sided = tested ? permutation_p(c.effect[j], k) : none;
            r.p_max_t = tested ? permutation_p(c.effect_max[j], k) : none;
        }
        // A field trial's model makes no whole-phenotype shuffle.
        if (result.trial) r.p_legacy = none;
    }
    if (result.trial) {
        result.r_squared_p_legacy = none;
        // Withheld under a box: no permutation was made.
        result.r_squared_p_two_sided = std::isfinite(result.trial->global_f) &&
                                               !result.effect_tests_withheld
                                           ? permutation_p(c.global_at_least, k)
                                           : none;
        if (result.trial->gxe) {
            GxeResult& gxe = *result.trial->gxe;
            gxe.p = std::isfinite(gxe.f) ? permutation_p(c.gxe_at_least, k) : none;
        }
    }
}

// The simplex's permutation fits: short of their optimum, out of budget,
// or spent on an exact fit.
void add_simplex_fit_warnings(const ObservedAnalysis& observed, const RunCounts& c,
                              const KeptFits& kept, AnalysisResult& result) {
    const AnalysisResult& skeleton = observed.result;
    const int k = skeleton.permutations;
    const auto add = [&result](WarningKind kind, const std::string& line) {
        add_warning(result.warnings, kind, line);
    };
    result.spent_budgets = c.spent;
    result.short_permutation_fits = c.short_fits;
    result.uncertified_permutations = c.uncertified;
    result.short_fit_changes =
        short_fit_changes(kept.estimates, kept.stride, kept.r_squared_by_fit, k,
                          skeleton.parameters, c.gains,
                          {legacy_parameter_p, legacy_r_squared_p}, observed.judged);
    add(WarningKind::short_fits,
        permutation_optimum_warning(c.short_fits, k, result.short_fit_changes, skeleton.alleles,
                                    observed.seed, RunOf::quenx_simplex, observed.labels));
    if (c.spent > 0) {
        add(WarningKind::spent_budgets,
            "Warning: " + std::to_string(c.spent) + " of the " + std::to_string(2 * (k + 1)) +
            " minimisations (" + std::to_string(skeleton.spent_budgets_fit_0) +
            " of the observed fit's 2) ran out of their budget of " +
            std::to_string(observed.budget) +
            (observed.labels.empty()
                 ? " evaluations; raise the maximum evaluations (the last header field), or "
                   "use --method exact"
                 : " evaluations; raise --budget, or use --method exact"));
    }
    // A tss beyond the doubles' range (phenotypes near 1e300) judges nothing.
    if (std::isfinite(skeleton.tss) && spent_on_exact_fit(c.smallest_spent_error, skeleton.tss)) {
        add(WarningKind::exact_fit, exact_fit_warning());
    }
}

// The result's warnings in their order: the observed fit's before, the
// permutation fits', the observed fit's between, constant parameters, and
// the observed fit's after.
void set_warnings(const ObservedAnalysis& observed, const RunCounts& c, const KeptFits& kept,
                  AnalysisResult& result) {
    const AnalysisResult& skeleton = observed.result;
    std::vector<Warning>& w = result.warnings;
    w = observed.warnings_before;
    if (skeleton.method == Method::simplex) {
        add_simplex_fit_warnings(observed, c, kept, result);
    } else {
        result.uncertified_permutations = c.uncertified;
        if (c.uncertified > 0) {
            add_warning(w, WarningKind::uncertified_permutations,
                "Warning: " + std::to_string(c.uncertified) + " of the " +
                std::to_string(skeleton.permutations) +
                " permutation solves could not be certified as optimal; the p-values rest on them");
        }
    }
    w.insert(w.end(), observed.warnings_between.begin(), observed.warnings_between.end());
    add_warning(w, WarningKind::constant,
                constant_warning(c.same, observed.raw_tested, skeleton.alleles, observed.labels));
    w.insert(w.end(), observed.warnings_after.begin(), observed.warnings_after.end());
}

// finish_analysis; streamed_max_t, when given, holds the raw test's max-T
// p-values, which the partials' estimates would otherwise give.
AnalysisResult finish_with(const ObservedAnalysis& observed,
                           const std::vector<PermutationPartial>& partials,
                           const std::vector<double>* streamed_max_t) {
    check_partials(observed, partials);
    AnalysisResult result = observed.result;
    const RunCounts counts = sum_counts(observed, partials);
    KeptFits kept;
    join_kept_fits(observed, partials, kept);
    set_p_values(observed, counts, kept, streamed_max_t, result);
    set_warnings(observed, counts, kept, result);
    return result;
}

// The raw test's whole run without every permutation's estimates: the fits
// three times over (they depend on the fit's number alone, so each pass
// makes the same bits), the first counted as usual and heard by `fits`, all
// three by a StreamedMaxT. Progress runs over the three passes.
AnalysisResult analyse_streaming_max_t(const DataSet& data, const AnalysisOptions& options) {
    StreamedMaxT max_t(data.parameters, options.permutations);
    const PermutationProgress& progress = options.progress;
    // Heard from one thread at a time: a share of the passes, rising.
    int shown = 0;
    const auto pass_progress = [&](int pass) -> PermutationProgress {
        if (!progress) return {};
        return [&progress, &shown, &max_t, pass](int done, int total) {
            const long long overall = static_cast<long long>(pass) * total + done;
            const int share = static_cast<int>(overall / max_t.passes());
            if (share <= shown) return;
            shown = share;
            progress(share, total);
        };
    };
    const auto heard = [&](const CodedFits& block) {
        if (block.first > 0) max_t.add(block.estimates, static_cast<std::size_t>(block.count));
    };
    const FitRange all{1, options.permutations};
    AnalysisOptions first = options;
    first.progress = pass_progress(0);
    first.fits = [&](const CodedFits& block) {
        if (options.fits) options.fits(block);
        heard(block);
    };
    AnalysisPart part = analyse_range(data, first, all, false);
    max_t.observe(part.observed.observed, part.observed.raw_tested);
    max_t.end_pass();
    for (int pass = 1; !max_t.finished(); ++pass) {
        AnalysisOptions again = options;
        again.progress = pass_progress(pass);
        again.keep_permutation_r_squared = false;
        again.fits = heard;
        analyse_range(data, again, all, false);
        max_t.end_pass();
    }
    const std::vector<double> p = max_t.p_values();
    std::vector<PermutationPartial> partials;
    partials.push_back(std::move(part.partial));
    return finish_with(part.observed, partials, &p);
}

}  // namespace

AnalysisResult analyse(const DataSet& data, const AnalysisOptions& options) {
    if (options.method == Method::exact && options.choices.test == TestKind::raw &&
        options.permutations > 0 &&
        estimate_storage_bytes(options.permutations, data.parameters) >
            options.kept_estimates_bytes) {
        return analyse_streaming_max_t(data, options);
    }
    AnalysisPart part = analyse_range(data, options, FitRange{1, options.permutations}, true);
    std::vector<PermutationPartial> partials;
    partials.push_back(std::move(part.partial));
    return finish_analysis(part.observed, partials);
}
