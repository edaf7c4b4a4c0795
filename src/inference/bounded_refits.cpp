#include "inference/bounded_refits.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "exact/bounded_least_squares.h"
#include "exact/linear_bound.h"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Permutations per unit of work: each costs one bounded solve per effect, so
// small blocks keep the threads evenly loaded.
constexpr int BLOCK_PERMUTATIONS = 4;

double ordered_sum(const VectorXd& v) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) s += v(i);
    return s;
}

bool exceeds(double abs_t_star, double threshold) { return !(abs_t_star < threshold); }

void withhold(EffectTests& out, const std::string& why) {
    out.bounds = BoundCheck::active;
    out.max_abs_t.clear();
    out.warning = "a bound is active in the least-squares fit: " + why +
                  "; the estimates, standard errors and t here are those of the unbounded model, "
                  "and no per-effect permutation test is made";
}

}  // namespace

void bounded_refit_tests(const MatrixXd& a, int alleles, const VectorXd& y,
                         const PermutationSource& permutations, const EffectTestOptions& options,
                         const std::vector<double>& factor, EffectTests& out) {
    const int N = static_cast<int>(a.rows());
    const int m = static_cast<int>(a.cols());
    const int K = permutations.count;
    const int df = out.residual_df;
    const EffectTests unbounded = out;  // what a withholding leaves
    const CodingKind kind = options.coding.kind;
    const auto at = [](int i) { return static_cast<std::size_t>(i); };

    if (!(options.lower < options.upper)) {
        withhold(out, "the box is one point, which fixes every effect");
        return;
    }
    const bool sum_to_zero = kind == CodingKind::sum_to_zero;
    if (sum_to_zero && !(options.lower <= 0.0 && options.upper >= 0.0)) {
        withhold(out,
                 "in coding sum-to-zero no allele effects that sum to zero lie in a box that "
                 "excludes 0, so the bounded model is not refitted");
        return;
    }

    if (sum_to_zero && std::any_of(out.coding.summed.begin(), out.coding.summed.end(),
                                   [](char in) { return in == 0; })) {
        withhold(out, "the crosses do not determine every allele's effect, which the box "
                      "bounds in coding sum-to-zero, so the bounded model is not refitted");
        return;
    }

    // The boxed variables: legacy's are A's columns; reference's the effects
    // other than the reference allele; sum-to-zero's the alleles but the
    // last, each less the last one's column, and the pairs, with the last
    // allele's effect, minus the sum of the others, under the linear bound.
    // With an intercept it is taken out by centring the columns (the
    // least-squares intercept of any fit is then the mean of the residual,
    // which centring makes 0).
    const bool intercept = kind != CodingKind::legacy;
    const int derived = sum_to_zero ? alleles - 1 : -1;
    std::vector<int> effect_of;  // variable -> effect
    for (int j = 0; j < m; ++j) {
        if (!out.effects[at(j)].fixed && j != derived) effect_of.push_back(j);
    }
    const int v_count = static_cast<int>(effect_of.size());
    std::vector<int> variable_of(at(m), -1);
    for (int v = 0; v < v_count; ++v) variable_of[at(effect_of[at(v)])] = v;
    // The design of a sum-to-zero model over alleles 0..last (the others
    // held at 0) and the pairs `pairs`, in that order, and its linear bound.
    const auto sum_to_zero_columns = [&](int last, const std::vector<int>& pairs) {
        MatrixXd columns(N, last + static_cast<int>(pairs.size()));
        for (int k = 0; k < last; ++k) columns.col(k) = a.col(k) - a.col(last);
        for (std::size_t t = 0; t < pairs.size(); ++t) columns.col(last + static_cast<int>(t)) = a.col(pairs[t]);
        return columns;
    };
    // With an intercept the columns are centred (make_centred_problem); the
    // problem's A is what the fits multiply.
    const auto make_problem = [&](const MatrixXd& columns, int allele_columns) {
        auto problem = intercept ? make_centred_problem(columns, options.lower, options.upper, 0.0)
                                 : make_exact_problem(columns, options.lower, options.upper, 0.0);
        if (sum_to_zero && allele_columns > 0) {
            VectorXd s = VectorXd::Zero(columns.cols());
            s.head(allele_columns).setConstant(-1.0);
            problem->linear_bound = make_linear_bound(*problem, s);
        }
        return problem;
    };
    std::vector<int> all_pairs;
    for (int j = alleles; j < m; ++j) all_pairs.push_back(j);
    // The boxed variables' columns before any centring.
    const MatrixXd raw = sum_to_zero ? sum_to_zero_columns(derived, all_pairs)
                                     : MatrixXd(a(Eigen::all, effect_of));
    const double mean = ordered_sum(y) / N;
    const VectorXd response = y.array() - mean;
    // Which effects get a test, with the divisor of their statistic.
    std::vector<int> tested;
    for (int j = 0; j < m; ++j) {
        const EffectResult& e = out.effects[at(j)];
        if (!e.fixed && e.estimable && std::isfinite(factor[at(j)]) && factor[at(j)] > 0) {
            tested.push_back(j);
        }
    }
    const int J = static_cast<int>(tested.size());
    const long refits = static_cast<long>(J) * K;
    if (options.max_bounded_refits > 0 && refits > options.max_bounded_refits) {
        withhold(out, "its tests would need " + std::to_string(J) + " x " + std::to_string(K) +
                          " = " + std::to_string(refits) + " bounded refits, above the limit of " +
                          std::to_string(options.max_bounded_refits));
        return;
    }

    const auto full = make_problem(raw, sum_to_zero ? derived : 0);
    const MatrixXd& x = full->a;
    VectorXd column_mean = VectorXd::Zero(v_count);
    for (int v = 0; v < v_count && intercept; ++v) column_mean(v) = full->column_mean[at(v)];
    if (sum_to_zero && derived > 0 && !full->linear_bound) {
        withhold(out, "the crosses do not determine the last allele's effect, which the box "
                      "bounds in coding sum-to-zero, so the bounded model is not refitted");
        return;
    }
    // A box solve, then the linear bound when the problem has one.
    const auto solve = [](const ExactProblem& problem, const double* phenotypes,
                          ExactWorkspace& workspace, const ExactSolution* warm) {
        ExactSolution s = solve_exact(problem, phenotypes, workspace, warm);
        impose_linear_bound(problem, phenotypes, workspace, s);
        return s;
    };
    // Effect j's estimate in a solution of the full problem.
    const auto effect_value = [&](int j, const ExactSolution& s) {
        return j == derived ? linear_value(*full->linear_bound, s.parameters)
                            : s.parameters[at(variable_of[at(j)])];
    };
    ExactWorkspace observed_workspace;
    const ExactSolution observed = solve(*full, response.data(), observed_workspace, nullptr);
    if (!observed.certified) {
        withhold(out, "the bounded fit of the observed data could not be certified");
        return;
    }
    const double rss = observed.rss;
    const double sigma = df > 0 ? std::sqrt(rss / df) : NaN;

    // The bounded fit: estimates in the coding, residuals, R squared.
    VectorXd b(v_count);
    for (int v = 0; v < v_count; ++v) b(v) = observed.parameters[at(v)];
    const VectorXd residual = response - x * b;
    out.residuals = residual;
    out.fitted = y - residual;
    out.rss = rss;
    out.r_squared = 1.0 - out.rss / out.tss;
    if (intercept) {
        double shift = 0.0;
        for (int v = 0; v < v_count; ++v) shift += column_mean(v) * b(v);
        out.intercept = EffectResult{};
        out.intercept.estimable = true;
        out.intercept.estimate = mean - shift;
    }
    for (int j = 0; j < m; ++j) {
        EffectResult& e = out.effects[at(j)];
        if (e.fixed) continue;
        const double kept_factor = factor[at(j)];
        const bool estimable = e.estimable;
        e = EffectResult{};
        e.estimable = estimable;
        if (!estimable) continue;
        e.estimate = effect_value(j, observed);
        e.scale = sigma * kept_factor;
        e.t = e.estimate / e.scale;
    }

    // Each tested effect's reduced fit: the bounded model without it (its
    // column left out; in sum-to-zero, the last allele's effect held at 0
    // makes the others sum to zero, with the last but one under the bound).
    MatrixXd reduced_fitted(N, J);
    MatrixXd reduced_residual(N, J);
    std::vector<char> usable(at(J), 1);
    int unusable = 0;
    for (int jj = 0; jj < J; ++jj) {
        const int j = tested[at(jj)];
        VectorXd fitted = VectorXd::Zero(N);
        MatrixXd z;  // before centring
        int allele_columns = 0;
        if (j == derived) {
            z = sum_to_zero_columns(derived - 1, all_pairs);
            allele_columns = derived - 1;
        } else {
            const int v = variable_of[at(j)];
            std::vector<int> rest;
            for (int w = 0; w < v_count; ++w) {
                if (w != v) rest.push_back(w);
            }
            z = raw(Eigen::all, rest);
            allele_columns = sum_to_zero ? derived - (j < derived ? 1 : 0) : 0;
        }
        if (z.cols() > 0) {
            const auto reduced = make_problem(z, allele_columns);
            ExactWorkspace workspace;
            const ExactSolution s = solve(*reduced, response.data(), workspace, nullptr);
            if (!s.certified || (sum_to_zero && allele_columns > 0 && !reduced->linear_bound)) {
                usable[at(jj)] = 0;
                ++unusable;
            }
            fitted = reduced->a * Eigen::Map<const VectorXd>(s.parameters.data(), static_cast<Eigen::Index>(s.parameters.size()));
        }
        reduced_fitted.col(jj) = fitted;
        reduced_residual.col(jj) = response - fitted;
        if (!std::isfinite(out.effects[at(j)].t)) usable[at(jj)] = 0;
    }

    out.bounds = BoundCheck::refitted;
    out.max_abs_t.assign(at(K), NaN);
    if (options.keep_permuted_t) out.permuted_t = MatrixXd::Constant(m, K, NaN);
    MatrixXd t_star = MatrixXd::Constant(J, K, NaN);
    std::vector<long> uncertified(at((K + BLOCK_PERMUTATIONS - 1) / BLOCK_PERMUTATIONS), 0);
    std::vector<long> iterations(uncertified.size(), 0);
    const int blocks = static_cast<int>(uncertified.size());

    std::atomic<int> next_block{1};  // after the pilot
    std::mutex failure_mutex;
    std::exception_ptr failure;
    int failed_block = blocks;
    // One block's refits; the pilot block 0 is run first and alone.
    const auto worker = [&](bool pilot) {
        ExactWorkspace workspace;
        std::vector<int> order(at(N));
        std::vector<char> seen(at(N));
        VectorXd permuted(N);
        for (;;) {
            const int block = pilot ? 0 : next_block.fetch_add(1);
            if (block >= blocks) return;
            try {
                const int first = block * BLOCK_PERMUTATIONS;
                const int last = std::min(K, first + BLOCK_PERMUTATIONS);
                for (int f = first; f < last; ++f) {
                    permutations.write(f, order.data());
                    std::fill(seen.begin(), seen.end(), 0);
                    for (int i = 0; i < N; ++i) {
                        const int o = order[at(i)];
                        if (o < 0 || o >= N || seen[at(o)]) {
                            throw std::invalid_argument("effect tests: permutation " + std::to_string(f) +
                                                        " is not an order of 0.." + std::to_string(N - 1));
                        }
                        seen[at(o)] = 1;
                    }
                    for (int jj = 0; jj < J; ++jj) {
                        if (!usable[at(jj)]) continue;
                        for (int i = 0; i < N; ++i) {
                            permuted(i) = reduced_fitted(i, jj) + reduced_residual(order[at(i)], jj);
                        }
                        // The free intercept absorbs the mean; the centred
                        // columns cannot.
                        if (intercept) permuted.array() -= ordered_sum(permuted) / N;
                        const ExactSolution s = solve(*full, permuted.data(), workspace, &observed);
                        iterations[at(block)] += s.iterations;
                        if (!s.certified ||
                            (options.refit_fails && options.refit_fails(tested[at(jj)], f))) {
                            ++uncertified[at(block)];
                            continue;  // NaN: counts as extreme
                        }
                        const double scale = std::sqrt(s.rss / df) * factor[at(tested[at(jj)])];
                        t_star(jj, f) = effect_value(tested[at(jj)], s) / scale;
                    }
                }
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                if (block < failed_block) {
                    failed_block = block;
                    failure = std::current_exception();
                }
                return;
            }
            if (pilot) return;
        }
    };
    if (blocks > 0) {
        worker(true);
        if (failure) std::rethrow_exception(failure);
        // The pilot's subproblem solves per refit, times the size of one
        // solve, for all the refits: a deterministic estimate of the work.
        const int pilot_refits = J * std::min(K, BLOCK_PERMUTATIONS);
        const double k = std::min(N, v_count);
        const double work = pilot_refits > 0 ? static_cast<double>(iterations[0]) / pilot_refits *
                                                   static_cast<double>(refits) * k * v_count
                                             : 0.0;
        out.refit_work = work;
        if (options.max_refit_work > 0 && work > options.max_refit_work) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "its %ld bounded refits would take about %.3g units of work (subproblem "
                          "solves x their size, from the first %d permutations), above the limit "
                          "of %.3g",
                          refits, work, std::min(K, BLOCK_PERMUTATIONS), options.max_refit_work);
            out = unbounded;
            out.refit_work = work;
            withhold(out, text);
            return;
        }
        const int threads = std::max(1, std::min(options.threads, blocks - 1));
        std::vector<std::thread> pool;
        for (int t = 1; t < threads; ++t) pool.emplace_back(worker, false);
        worker(false);
        for (std::thread& t : pool) t.join();
        if (failure) std::rethrow_exception(failure);
    }
    for (long i : iterations) out.refit_iterations += i;

    // Counts from the stored statistics, in a fixed order.
    for (long u : uncertified) out.uncertified_refits += u;
    std::vector<double> threshold(at(J));
    for (int jj = 0; jj < J; ++jj) {
        threshold[at(jj)] = std::abs(out.effects[at(tested[at(jj)])].t) * (1.0 - TIE_TOLERANCE);
    }
    for (int f = 0; f < K; ++f) {
        double largest = 0.0;
        bool any = false;
        for (int jj = 0; jj < J; ++jj) {
            if (!usable[at(jj)]) continue;
            any = true;
            const double size = std::abs(t_star(jj, f));
            largest = std::isnan(size) ? INF : std::max(largest, size);
            if (options.keep_permuted_t) out.permuted_t(tested[at(jj)], f) = t_star(jj, f);
        }
        out.max_abs_t[at(f)] = any ? largest : NaN;
    }
    for (int jj = 0; jj < J; ++jj) {
        if (!usable[at(jj)]) continue;
        EffectResult& e = out.effects[at(tested[at(jj)])];
        e.tested = true;
        if (K == 0) continue;
        for (int f = 0; f < K; ++f) {
            if (exceeds(std::abs(t_star(jj, f)), threshold[at(jj)])) ++e.exceedances;
            if (exceeds(out.max_abs_t[at(f)], threshold[at(jj)])) ++e.max_t_exceedances;
        }
        e.p_two_sided = permutation_p(e.exceedances, K);
        e.p_max_t = permutation_p(e.max_t_exceedances, K);
    }

    out.warning =
        "a bound is active in the observed fit: the per-effect tests refit the bounded model "
        "for every permutation and are conditional on the box; estimates are the bounded fit's, "
        "and t is the estimate over the bounded fit's residual standard deviation times the "
        "unbounded standard-error factor (not a t-statistic: no standard error is given)";
    if (unusable > 0) {
        out.warning += "; " + std::to_string(unusable) +
                       " effect(s) not tested: their reduced bounded fit could not be certified";
    }
    if (out.uncertified_refits > 0) {
        out.warning += "; " + std::to_string(out.uncertified_refits) + " of " +
                       std::to_string(static_cast<long>(J) * K) +
                       " bounded refits could not be certified and count as exceeding the "
                       "observed t, which makes the p-values conservative";
    }
}
