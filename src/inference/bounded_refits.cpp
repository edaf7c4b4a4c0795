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

double ordered_squares(const VectorXd& v) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) s += v(i) * v(i);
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

std::size_t at(int i) { return static_cast<std::size_t>(i); }

// Why the bounded model is not refitted at all, before anything is fitted;
// empty when it may be.
std::string refusal_before_fit(const EffectTestOptions& options, const EffectTests& out) {
    if (!(options.lower < options.upper)) {
        return "the box is one point, which fixes every effect";
    }
    const bool sum_to_zero = options.coding.kind == Coding::sum_to_zero;
    if (sum_to_zero && !(options.lower <= 0.0 && options.upper >= 0.0)) {
        return "in coding sum-to-zero no allele effects that sum to zero lie in a box that "
               "excludes 0, so the bounded model is not refitted";
    }
    if (sum_to_zero && options.coding.maternal) {
        return "in coding sum-to-zero the maternal effects would need a second sum under the "
               "box, which the exact solver does not take, so the bounded model is not refitted";
    }
    if (sum_to_zero && std::any_of(out.coding.summed.begin(), out.coding.summed.end(),
                                   [](char in) { return in == 0; })) {
        return "the crosses do not determine every allele's effect, which the box "
               "bounds in coding sum-to-zero, so the bounded model is not refitted";
    }
    return "";
}

// A box solve, then the linear bound when the problem has one.
ExactSolution solve(const ExactProblem& problem, const double* phenotypes,
                    ExactWorkspace& workspace, const ExactSolution* warm) {
    ExactSolution s = solve_exact(problem, phenotypes, workspace, warm);
    impose_linear_bound(problem, phenotypes, workspace, s);
    return s;
}

// An orthonormal basis of the span of `columns`.
MatrixXd span_basis(const MatrixXd& columns) {
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(columns);
    return qr.householderQ() * MatrixXd::Identity(columns.rows(), qr.rank());
}

// x less its projection on the span of the orthonormal `basis`, in place.
template <class X>
void residualise(const MatrixXd& basis, X& x) {
    if (basis.cols() == 0) return;
    const MatrixXd coefficients = basis.transpose() * x;
    x.noalias() -= basis * coefficients;
}

// The bounded model and its observed fit. The boxed variables: legacy's are
// A's columns; reference's the effects other than the reference allele;
// sum-to-zero's the alleles but the last, each less the last one's column,
// and the pairs, with the last allele's effect, minus the sum of the
// others, under the linear bound. With an intercept it is taken out by
// centring the columns (the least-squares intercept of any fit is then the
// mean of the residual, which centring makes 0).
struct BoundedModel {
    const MatrixXd& a;
    const EffectTestOptions& options;
    const PermutationSource& permutations;
    const std::vector<double>& factor;  // per effect, the divisor of its statistic
    int N = 0;
    int m = 0;
    int K = 0;
    int df = 0;
    bool sum_to_zero = false;
    bool intercept = false;
    int derived = -1;             // sum-to-zero's last allele
    std::vector<int> effect_of;   // variable -> effect
    int v_count = 0;
    std::vector<int> variable_of;  // effect -> variable, or -1
    std::vector<int> all_pairs;
    MatrixXd raw;  // the boxed variables' columns before any centring
    double mean = 0.0;
    VectorXd response;
    // A field trial's model (nuisance terms, weights or its global test):
    // every column and the response whitened (rows times sqrt(w)) and
    // residualised on the whitened span of the intercept and the nuisance
    // terms, which is what centring does for the intercept alone. The
    // response is then the nuisance model's residual e0, which the global
    // test permutes.
    bool residualised = false;
    bool global = false;   // the global test of the genetic effects, refitted
    VectorXd root;         // sqrt(w); empty: unweighted
    MatrixXd free_columns; // the whitened intercept and nuisance columns
    MatrixXd basis;        // an orthonormal basis of their span
    Eigen::CompleteOrthogonalDecomposition<MatrixXd> free_fit;  // of free_columns
    VectorXd whitened_y;   // the phenotypes, whitened
    VectorXd nuisance_fit; // the nuisance model's fit of them, whitened_y less e0
    std::vector<int> tested;  // which effects get a test
    int J = 0;
    long refits = 0;
    std::unique_ptr<ExactProblem> full;
    ExactSolution observed;

    BoundedModel(const MatrixXd& a_, const EffectTestOptions& options_,
                 const PermutationSource& permutations_, const std::vector<double>& factor_)
        : a(a_), options(options_), permutations(permutations_), factor(factor_) {}

    // The design of a sum-to-zero model over alleles 0..last (the others
    // held at 0) and the pairs `pairs`, in that order, and its linear bound.
    MatrixXd sum_to_zero_columns(int last, const std::vector<int>& pairs) const {
        MatrixXd columns(N, last + static_cast<int>(pairs.size()));
        for (int k = 0; k < last; ++k) columns.col(k) = a.col(k) - a.col(last);
        for (std::size_t t = 0; t < pairs.size(); ++t) columns.col(last + static_cast<int>(t)) = a.col(pairs[t]);
        return columns;
    }
    // With an intercept the columns are centred (make_centred_problem), or
    // whitened and residualised on `span` (the model's basis by default);
    // the problem's A is what the fits multiply.
    std::unique_ptr<ExactProblem> make_problem(const MatrixXd& columns, int allele_columns,
                                               const MatrixXd* span = nullptr) const {
        std::unique_ptr<ExactProblem> problem;
        if (residualised) {
            MatrixXd whitened = root.size() > 0 ? MatrixXd(root.asDiagonal() * columns) : columns;
            residualise(span != nullptr ? *span : basis, whitened);
            problem = make_exact_problem(std::move(whitened), options.lower, options.upper, 0.0);
        } else {
            problem = intercept ? make_centred_problem(columns, options.lower, options.upper, 0.0)
                                : make_exact_problem(columns, options.lower, options.upper, 0.0);
        }
        if (sum_to_zero && allele_columns > 0) {
            VectorXd s = VectorXd::Zero(columns.cols());
            s.head(allele_columns).setConstant(-1.0);
            problem->linear_bound = make_linear_bound(*problem, s);
        }
        return problem;
    }
    // Effect j's estimate in a solution of the full problem.
    double effect_value(int j, const ExactSolution& s) const {
        return j == derived ? linear_value(*full->linear_bound, s.parameters)
                            : s.parameters[at(variable_of[at(j)])];
    }
};

// The model's variables, columns and response, and the effects that get a
// test (those with a divisor of their statistic).
void set_up_model(int alleles, const VectorXd& y, const EffectTests& out, BoundedModel& model) {
    const MatrixXd& a = model.a;
    const std::vector<double>& factor = model.factor;
    const int m = static_cast<int>(a.cols());
    model.N = static_cast<int>(a.rows());
    model.m = m;
    model.K = model.permutations.count;
    model.df = out.residual_df;
    const Coding kind = model.options.coding.kind;
    model.sum_to_zero = kind == Coding::sum_to_zero;
    model.intercept = kind != Coding::legacy;
    model.derived = model.sum_to_zero ? alleles - 1 : -1;
    for (int j = 0; j < m; ++j) {
        if (!out.effects[at(j)].fixed && j != model.derived) model.effect_of.push_back(j);
    }
    model.v_count = static_cast<int>(model.effect_of.size());
    model.variable_of.assign(at(m), -1);
    for (int v = 0; v < model.v_count; ++v) model.variable_of[at(model.effect_of[at(v)])] = v;
    for (int j = alleles; j < m; ++j) model.all_pairs.push_back(j);
    model.raw = model.sum_to_zero ? model.sum_to_zero_columns(model.derived, model.all_pairs)
                                  : MatrixXd(a(Eigen::all, model.effect_of));
    model.mean = ordered_sum(y) / model.N;
    model.response = y.array() - model.mean;
    const NuisanceTerms& nuisance = model.options.nuisance;
    model.residualised = nuisance.any() || model.options.global_test;
    if (model.residualised) {
        const int N = model.N;
        model.free_columns.resize(N, 1 + nuisance.columns.cols());
        model.free_columns.col(0).setOnes();
        model.free_columns.rightCols(nuisance.columns.cols()) = nuisance.columns;
        if (nuisance.weights.size() > 0) {
            model.root = nuisance.weights.cwiseSqrt();
            model.free_columns = model.root.asDiagonal() * model.free_columns;
            model.response = model.root.cwiseProduct(y);
        } else {
            model.response = y;
        }
        model.basis = span_basis(model.free_columns);
        model.free_fit.compute(model.free_columns);
        model.whitened_y = model.response;
        residualise(model.basis, model.response);
        model.nuisance_fit = model.whitened_y - model.response;
        model.global = std::isfinite(out.global_f);
    }
    for (int j = 0; j < m; ++j) {
        const EffectResult& e = out.effects[at(j)];
        if (!e.fixed && e.estimable && std::isfinite(factor[at(j)]) && factor[at(j)] > 0) {
            model.tested.push_back(j);
        }
    }
    model.J = static_cast<int>(model.tested.size());
    model.refits = static_cast<long>(model.J + (model.global ? 1 : 0)) * model.K;
}

// The bounded fit of the observed data; why it cannot be used, or empty.
std::string fit_observed(BoundedModel& model) {
    const EffectTestOptions& options = model.options;
    if (options.max_bounded_refits > 0 && model.refits > options.max_bounded_refits) {
        return "its tests would need " + std::to_string(model.J) + " x " + std::to_string(model.K) +
               " = " + std::to_string(model.refits) + " bounded refits, above the limit of " +
               std::to_string(options.max_bounded_refits);
    }
    model.full = model.make_problem(model.raw, model.sum_to_zero ? model.derived : 0);
    if (model.sum_to_zero && model.derived > 0 && !model.full->linear_bound) {
        return "the crosses do not determine the last allele's effect, which the box "
               "bounds in coding sum-to-zero, so the bounded model is not refitted";
    }
    ExactWorkspace observed_workspace;
    model.observed = solve(*model.full, model.response.data(), observed_workspace, nullptr);
    if (!model.observed.certified) return "the bounded fit of the observed data could not be certified";
    return "";
}

// The free coefficients (the intercept, then the nuisance terms) that go
// with genetic variables b in a residualised model: least squares of the
// whitened response less the whitened genetic fit on the free columns.
VectorXd free_coefficients(const BoundedModel& model, const VectorXd& whitened, const VectorXd& b) {
    VectorXd genetic = model.raw * b;
    if (model.root.size() > 0) genetic = genetic.cwiseProduct(model.root);
    return model.free_fit.solve(whitened - genetic);
}

// The global F of a residualised fit: rss0 the nuisance model's, rss the
// bounded full model's.
double global_f(const BoundedModel& model, const EffectTests& out, double rss0, double rss) {
    if (out.global_df <= 0 || model.df <= 0) return NaN;
    return ((rss0 - rss) / out.global_df) / (rss / model.df);
}

// Which bound effect j rests on in a solution of the full problem.
int bound_side(const BoundedModel& model, int j, const ExactSolution& s) {
    const BoundState state = j == model.derived ? s.linear_state : s.state[at(model.variable_of[at(j)])];
    return state == BoundState::lower ? -1 : state == BoundState::upper ? 1 : 0;
}

VectorXd variables(const ExactSolution& s) {
    return Eigen::Map<const VectorXd>(s.parameters.data(), static_cast<Eigen::Index>(s.parameters.size()));
}

// The bounded fit in out: estimates in the coding, residuals, R squared;
// in a residualised model the intercept and nuisance terms that go with it
// and the global F against the nuisance model.
void set_bounded_fit(const BoundedModel& model, const VectorXd& y, EffectTests& out) {
    const std::vector<double>& factor = model.factor;
    const int v_count = model.v_count;
    const ExactSolution& observed = model.observed;
    const double rss = observed.rss;
    const double sigma = model.df > 0 ? std::sqrt(rss / model.df) : NaN;
    const VectorXd b = variables(observed);
    const VectorXd residual = model.response - model.full->a * b;
    out.residuals = residual;
    out.fitted = y - residual;
    out.rss = rss;
    out.r_squared = 1.0 - out.rss / out.tss;
    if (model.residualised) {
        // Back from the whitened rows to the phenotypes' units.
        if (model.root.size() > 0) out.residuals = residual.cwiseQuotient(model.root);
        out.fitted = y - out.residuals;
        const VectorXd gamma = free_coefficients(model, model.whitened_y, b);
        const bool estimable = out.intercept.estimable;
        out.intercept = EffectResult{};
        out.intercept.estimable = estimable;
        if (estimable) out.intercept.estimate = gamma(0);
        for (std::size_t c = 0; c < out.nuisance.size(); ++c) {
            EffectResult& e = out.nuisance[c];
            const bool determined = e.estimable;
            e = EffectResult{};
            e.estimable = determined;
            if (determined) e.estimate = gamma(static_cast<Eigen::Index>(c) + 1);
        }
        out.global_f = global_f(model, out, out.nuisance_rss, rss);
    } else if (model.intercept) {
        double shift = 0.0;
        for (int v = 0; v < v_count; ++v) shift += model.full->column_mean[at(v)] * b(v);
        out.intercept = EffectResult{};
        out.intercept.estimable = true;
        out.intercept.estimate = model.mean - shift;
    }
    for (int j = 0; j < model.m; ++j) {
        EffectResult& e = out.effects[at(j)];
        if (e.fixed) continue;
        const double kept_factor = factor[at(j)];
        const bool estimable = e.estimable;
        e = EffectResult{};
        e.estimable = estimable;
        if (!estimable) continue;
        e.estimate = model.effect_value(j, observed);
        e.bound = bound_side(model, j, observed);
        e.scale = sigma * kept_factor;
        e.t = e.estimate / e.scale;
    }
}

// A residualised model's standard errors, as a bounded fit without a
// trial has them: those of least squares with the effects on a bound held
// there, the intercept, the nuisance terms and the other effects free (and,
// in sum-to-zero with the last allele on a bound, the others' sum held),
// with the bounded fit's residual variance on the model's degrees of
// freedom. An effect on a bound has none: a standard error does not
// describe its spread. Left NaN where the free columns are not of full rank.
void set_bounded_errors(const BoundedModel& model, EffectTests& out) {
    const ExactSolution& observed = model.observed;
    if (model.df <= 0) return;
    std::vector<int> loose;  // variables off the bounds
    for (int v = 0; v < model.v_count; ++v) {
        if (observed.state[at(v)] == BoundState::free) loose.push_back(v);
    }
    const Eigen::Index f0 = model.free_columns.cols();
    const auto columns = f0 + static_cast<Eigen::Index>(loose.size());
    MatrixXd w(model.N, columns);
    w.leftCols(f0) = model.free_columns;
    for (std::size_t t = 0; t < loose.size(); ++t) {
        const VectorXd column = model.raw.col(loose[t]);
        w.col(f0 + static_cast<Eigen::Index>(t)) =
            model.root.size() > 0 ? VectorXd(column.cwiseProduct(model.root)) : column;
    }
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(w);
    if (qr.rank() < columns) return;
    // (W^T W)^-1 = U U^T with U = P R^-1, from the factor rather than the
    // product, which would square the condition number.
    const MatrixXd r = qr.matrixR().topLeftCorner(columns, columns).triangularView<Eigen::Upper>();
    const MatrixXd u = qr.colsPermutation() *
                       MatrixXd(r.triangularView<Eigen::Upper>().solve(MatrixXd::Identity(columns, columns)));
    MatrixXd covariance = u * u.transpose();
    // Sum-to-zero's last allele: minus the sum of the free allele effects
    // (those on a bound are constants).
    VectorXd sum = VectorXd::Zero(columns);
    for (std::size_t t = 0; t < loose.size(); ++t) {
        if (model.sum_to_zero && loose[t] < model.derived) sum(f0 + static_cast<Eigen::Index>(t)) = -1.0;
    }
    const bool derived_on_bound = model.sum_to_zero && observed.linear_state != BoundState::free;
    if (derived_on_bound) {
        // The last allele's bound holds the sum: least squares under it.
        const VectorXd c = covariance * sum;
        const double spread = sum.dot(c);
        if (spread > 0.0) covariance -= c * c.transpose() / spread;
    }
    const double sigma = std::sqrt(observed.rss / model.df);
    const auto error = [&](Eigen::Index k) { return sigma * std::sqrt(std::max(covariance(k, k), 0.0)); };
    // The free terms' t as the unbounded fit gives theirs: not tested.
    if (out.intercept.estimable) {
        out.intercept.se = error(0);
        out.intercept.t = out.intercept.estimate / out.intercept.se;
    }
    for (std::size_t c = 0; c < out.nuisance.size(); ++c) {
        EffectResult& e = out.nuisance[c];
        if (!e.estimable) continue;
        e.se = error(static_cast<Eigen::Index>(c) + 1);
        e.t = e.estimate / e.se;
    }
    for (std::size_t t = 0; t < loose.size(); ++t) {
        EffectResult& e = out.effects[at(model.effect_of[at(loose[t])])];
        if (e.estimable) e.se = error(f0 + static_cast<Eigen::Index>(t));
    }
    if (model.sum_to_zero && model.derived >= 0 && !derived_on_bound) {
        EffectResult& e = out.effects[at(model.derived)];
        if (e.estimable) e.se = sigma * std::sqrt(std::max(sum.dot(covariance * sum), 0.0));
    }
}

// Each nuisance group's sum of squares given every other term, as the
// unbounded model's (EffectTests::group_sum_of_squares) but of bounded
// fits: the bounded RSS without the group and those nested in it, less
// the bounded RSS without those nested in it alone. NaN where a fit could
// not be certified.
void set_bounded_shares(const BoundedModel& model, EffectTests& out) {
    const NuisanceTerms& nuisance = model.options.nuisance;
    const auto p = static_cast<int>(nuisance.columns.cols());
    // The bounded RSS with the groups for which `drop` is true left out.
    const auto rss_without = [&](auto&& drop) {
        std::vector<Eigen::Index> kept{0};
        for (int c = 0; c < p; ++c) {
            if (!drop(nuisance.group[at(c)])) kept.push_back(c + 1);
        }
        if (static_cast<int>(kept.size()) == p + 1) return model.observed.rss;
        const MatrixXd span = span_basis(model.free_columns(Eigen::all, kept));
        const auto problem =
            model.make_problem(model.raw, model.sum_to_zero ? model.derived : 0, &span);
        VectorXd response = model.whitened_y;
        residualise(span, response);
        ExactWorkspace workspace;
        const ExactSolution s = solve(*problem, response.data(), workspace, nullptr);
        return s.certified ? s.rss : NaN;
    };
    const auto nested_in = [&nuisance](int g) {
        return at(g) < nuisance.nested_in.size() ? nuisance.nested_in[at(g)] : -1;
    };
    for (std::size_t g = 0; g < out.group_sum_of_squares.size(); ++g) {
        const int group = static_cast<int>(g);
        const double base = rss_without([&](int h) { return nested_in(h) == group; });
        const double dropped =
            rss_without([&](int h) { return h == group || nested_in(h) == group; });
        out.group_sum_of_squares[g] = dropped - base;
    }
}

// Each tested effect's reduced fit, whose residuals the permutations shuffle.
struct ReducedFits {
    MatrixXd fitted;    // N x J
    MatrixXd residual;  // N x J
    std::vector<char> usable;
    int unusable = 0;
};

// The bounded model without each tested effect (its column left out; in
// sum-to-zero, the last allele's effect held at 0 makes the others sum to
// zero, with the last but one under the bound).
ReducedFits reduced_fits(const BoundedModel& model, const EffectTests& out) {
    const int N = model.N;
    const int J = model.J;
    const int derived = model.derived;
    ReducedFits r;
    r.fitted.resize(N, J);
    r.residual.resize(N, J);
    r.usable.assign(at(J), 1);
    for (int jj = 0; jj < J; ++jj) {
        const int j = model.tested[at(jj)];
        VectorXd fitted = VectorXd::Zero(N);
        MatrixXd z;  // before centring
        int allele_columns = 0;
        if (j == derived) {
            z = model.sum_to_zero_columns(derived - 1, model.all_pairs);
            allele_columns = derived - 1;
        } else {
            const int v = model.variable_of[at(j)];
            std::vector<int> rest;
            for (int w = 0; w < model.v_count; ++w) {
                if (w != v) rest.push_back(w);
            }
            z = model.raw(Eigen::all, rest);
            allele_columns = model.sum_to_zero ? derived - (j < derived ? 1 : 0) : 0;
        }
        if (z.cols() > 0) {
            const auto reduced = model.make_problem(z, allele_columns);
            ExactWorkspace workspace;
            const ExactSolution s = solve(*reduced, model.response.data(), workspace, nullptr);
            if (!s.certified ||
                (model.sum_to_zero && allele_columns > 0 && !reduced->linear_bound)) {
                r.usable[at(jj)] = 0;
                ++r.unusable;
            }
            fitted = reduced->a * Eigen::Map<const VectorXd>(s.parameters.data(), static_cast<Eigen::Index>(s.parameters.size()));
        }
        r.fitted.col(jj) = fitted;
        r.residual.col(jj) = model.response - fitted;
        if (!std::isfinite(out.effects[at(j)].t)) r.usable[at(jj)] = 0;
    }
    return r;
}

// What the refit blocks fill: every refit's t* (NaN when uncertified), and
// per block the uncertified refits and the solves' iterations.
struct Refits {
    MatrixXd t_star;  // J x K
    VectorXd f_star;  // K, the global test's (NaN when uncertified)
    std::vector<long> uncertified;
    std::vector<long> iterations;
};

// One thread's scratch for its blocks.
struct RefitScratch {
    ExactWorkspace workspace;
    std::vector<int> order;
    std::vector<char> seen;
    VectorXd permuted;
    VectorXd shuffled;  // the global test's permuted e0, before it is residualised
};

// The global test's refit of permutation f: y* = H0 y + Pi e0, whose
// residualised response is e0 permuted and residualised again; its F*,
// and with keep_global_fits the fit's effects, intercept and R squared.
void refit_global(const BoundedModel& model, int f, RefitScratch& s, Refits& refits, int block,
                  EffectTests& out) {
    const int N = model.N;
    for (int i = 0; i < N; ++i) s.shuffled(i) = model.response(s.order[at(i)]);
    s.permuted = s.shuffled;
    residualise(model.basis, s.permuted);
    const ExactSolution fit = solve(*model.full, s.permuted.data(), s.workspace, &model.observed);
    refits.iterations[at(block)] += fit.iterations;
    if (!fit.certified) {
        ++refits.uncertified[at(block)];
        return;  // NaN: counts as extreme
    }
    refits.f_star(f) = global_f(model, out, ordered_squares(s.permuted), fit.rss);
    if (!model.options.keep_global_fits) return;
    GlobalFits& kept = out.global_fits;
    for (int j = 0; j < model.m; ++j) {
        const EffectResult& e = out.effects[at(j)];
        kept.estimates(j, f) = e.fixed ? 0.0 : e.estimable ? model.effect_value(j, fit) : NaN;
    }
    // The whitened y*: the nuisance model's fit (y less e0) plus Pi e0.
    const VectorXd whitened = model.nuisance_fit + s.shuffled;
    const VectorXd gamma = free_coefficients(model, whitened, variables(fit));
    kept.intercept(f) = out.intercept.estimable ? gamma(0) : NaN;
    const VectorXd y_star = model.root.size() > 0 ? VectorXd(whitened.cwiseQuotient(model.root)) : whitened;
    kept.r_squared(f) = 1.0 - fit.rss / total_sum_of_squares(y_star, model.options.nuisance.weights);
}

// Block `block`'s refits: each permutation of each usable effect's reduced
// residuals, added to its reduced fit and refitted on the full model.
void refit_block(const BoundedModel& model, const ReducedFits& reduced, int block,
                 RefitScratch& s, Refits& refits, EffectTests& out) {
    const PermutationSource& permutations = model.permutations;
    const std::vector<double>& factor = model.factor;
    const int N = model.N;
    const int K = model.K;
    const EffectTestOptions& options = model.options;
    const int first = block * BLOCK_PERMUTATIONS;
    const int last = std::min(K, first + BLOCK_PERMUTATIONS);
    for (int f = first; f < last; ++f) {
        permutations.write(f, s.order.data());
        std::fill(s.seen.begin(), s.seen.end(), 0);
        for (int i = 0; i < N; ++i) {
            const int o = s.order[at(i)];
            if (o < 0 || o >= N || s.seen[at(o)]) {
                throw std::invalid_argument("effect tests: permutation " + std::to_string(f) +
                                            " is not an order of 0.." + std::to_string(N - 1));
            }
            s.seen[at(o)] = 1;
        }
        for (int jj = 0; jj < model.J; ++jj) {
            if (!reduced.usable[at(jj)]) continue;
            for (int i = 0; i < N; ++i) {
                s.permuted(i) = reduced.fitted(i, jj) + reduced.residual(s.order[at(i)], jj);
            }
            // The free intercept absorbs the mean, the free nuisance terms
            // their share; the residualised columns cannot.
            if (model.residualised) residualise(model.basis, s.permuted);
            else if (model.intercept) s.permuted.array() -= ordered_sum(s.permuted) / N;
            const ExactSolution fit =
                solve(*model.full, s.permuted.data(), s.workspace, &model.observed);
            refits.iterations[at(block)] += fit.iterations;
            const int j = model.tested[at(jj)];
            if (!fit.certified || (options.refit_fails && options.refit_fails(j, f))) {
                ++refits.uncertified[at(block)];
                continue;  // NaN: counts as extreme
            }
            const double scale = std::sqrt(fit.rss / model.df) * factor[at(j)];
            refits.t_star(jj, f) = model.effect_value(j, fit) / scale;
        }
        if (model.global) refit_global(model, f, s, refits, block, out);
    }
}

// Every refit, in blocks: the pilot block 0 first and alone, whose work
// judges the rest against max_refit_work. Fills out.refit_work; returns why
// the refits are withheld, or empty.
std::string run_refits(const BoundedModel& model, const ReducedFits& reduced, Refits& refits,
                       EffectTests& out) {
    const int N = model.N;
    const int K = model.K;
    const EffectTestOptions& options = model.options;
    const int blocks = static_cast<int>(refits.uncertified.size());
    std::atomic<int> next_block{1};  // after the pilot
    std::mutex failure_mutex;
    std::exception_ptr failure;
    int failed_block = blocks;
    // One block's refits; the pilot block 0 is run first and alone.
    const auto worker = [&](bool pilot) {
        RefitScratch s;
        s.order.assign(at(N), 0);
        s.seen.assign(at(N), 0);
        s.permuted.resize(N);
        s.shuffled.resize(N);
        for (;;) {
            const int block = pilot ? 0 : next_block.fetch_add(1);
            if (block >= blocks) return;
            try {
                refit_block(model, reduced, block, s, refits, out);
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
    if (blocks == 0) return "";
    worker(true);
    if (failure) std::rethrow_exception(failure);
    // The pilot's subproblem solves per refit, times the size of one
    // solve, for all the refits: a deterministic estimate of the work.
    const int pilot_refits = (model.J + (model.global ? 1 : 0)) * std::min(K, BLOCK_PERMUTATIONS);
    const double k = std::min(N, model.v_count);
    const double work = pilot_refits > 0 ? static_cast<double>(refits.iterations[0]) / pilot_refits *
                                               static_cast<double>(model.refits) * k * model.v_count
                                         : 0.0;
    out.refit_work = work;
    if (options.max_refit_work > 0 && work > options.max_refit_work) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "its %ld bounded refits would take about %.3g units of work (subproblem "
                      "solves x their size, from the first %d permutations), above the limit "
                      "of %.3g",
                      model.refits, work, std::min(K, BLOCK_PERMUTATIONS), options.max_refit_work);
        return text;
    }
    const int threads = std::max(1, std::min(options.threads, blocks - 1));
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker, false);
    worker(false);
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return "";
}

// Counts from the stored statistics, in a fixed order, and the p-values.
void count_refits(const BoundedModel& model, const ReducedFits& reduced, const Refits& refits,
                  EffectTests& out) {
    const int K = model.K;
    const int J = model.J;
    const std::vector<int>& tested = model.tested;
    const MatrixXd& t_star = refits.t_star;
    for (long i : refits.iterations) out.refit_iterations += i;
    for (long u : refits.uncertified) out.uncertified_refits += u;
    std::vector<double> threshold(at(J));
    for (int jj = 0; jj < J; ++jj) {
        threshold[at(jj)] = std::abs(out.effects[at(tested[at(jj)])].t) * (1.0 - TIE_TOLERANCE);
    }
    for (int f = 0; f < K; ++f) {
        double largest = 0.0;
        bool any = false;
        for (int jj = 0; jj < J; ++jj) {
            if (!reduced.usable[at(jj)]) continue;
            any = true;
            const double size = std::abs(t_star(jj, f));
            largest = std::isnan(size) ? INF : std::max(largest, size);
            if (model.options.keep_permuted_t) out.permuted_t(tested[at(jj)], f) = t_star(jj, f);
        }
        out.max_abs_t[at(f)] = any ? largest : NaN;
    }
    for (int jj = 0; jj < J; ++jj) {
        if (!reduced.usable[at(jj)]) continue;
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
    if (model.global) {
        const double threshold = out.global_f * (1.0 - TIE_TOLERANCE);
        out.global_exceedances = 0;
        for (int f = 0; f < K; ++f) {
            if (exceeds(refits.f_star(f), threshold)) ++out.global_exceedances;
        }
        out.p_global = permutation_p(out.global_exceedances, K);
    }
}

void set_refit_warning(const BoundedModel& model, const ReducedFits& reduced, EffectTests& out) {
    out.warning =
        "a bound is active in the observed fit: the per-effect tests refit the bounded model "
        "for every permutation and are conditional on the box; estimates are the bounded fit's, "
        "and t is the estimate over the bounded fit's residual standard deviation times the "
        "unbounded standard-error factor (not a t-statistic: no standard error is given)";
    if (reduced.unusable > 0) {
        out.warning += "; " + std::to_string(reduced.unusable) +
                       " effect(s) not tested: their reduced bounded fit could not be certified";
    }
    if (out.uncertified_refits > 0) {
        out.warning += "; " + std::to_string(out.uncertified_refits) + " of " +
                       std::to_string(model.refits) +
                       " bounded refits could not be certified and count as exceeding the "
                       "observed t, which makes the p-values conservative";
    }
}

}  // namespace

void bounded_refit_tests(const MatrixXd& a, int alleles, const VectorXd& y,
                         const PermutationSource& permutations, const EffectTestOptions& options,
                         const std::vector<double>& factor, EffectTests& out) {
    const EffectTests unbounded = out;  // what a withholding leaves
    std::string refusal = refusal_before_fit(options, out);
    if (!refusal.empty()) {
        withhold(out, refusal);
        return;
    }
    BoundedModel model(a, options, permutations, factor);
    set_up_model(alleles, y, out, model);
    refusal = fit_observed(model);
    if (!refusal.empty()) {
        withhold(out, refusal);
        return;
    }
    set_bounded_fit(model, y, out);
    if (model.residualised) {
        set_bounded_errors(model, out);
        set_bounded_shares(model, out);
    }
    const ReducedFits reduced = reduced_fits(model, out);

    const int K = model.K;
    out.bounds = BoundCheck::refitted;
    out.max_abs_t.assign(at(K), NaN);
    if (options.keep_permuted_t) out.permuted_t = MatrixXd::Constant(model.m, K, NaN);
    Refits refits;
    refits.t_star = MatrixXd::Constant(model.J, K, NaN);
    refits.f_star = VectorXd::Constant(K, NaN);
    if (model.global && options.keep_global_fits) {
        out.global_fits.estimates = MatrixXd::Constant(model.m, K, NaN);
        out.global_fits.intercept = VectorXd::Constant(K, NaN);
        out.global_fits.r_squared = VectorXd::Constant(K, NaN);
    }
    refits.uncertified.assign(at((K + BLOCK_PERMUTATIONS - 1) / BLOCK_PERMUTATIONS), 0);
    refits.iterations.assign(refits.uncertified.size(), 0);
    refusal = run_refits(model, reduced, refits, out);
    if (!refusal.empty()) {
        // The work estimate stays beside what the unbounded model gives.
        const double work = out.refit_work;
        out = unbounded;
        out.refit_work = work;
        withhold(out, refusal);
        return;
    }
    count_refits(model, reduced, refits, out);
    set_refit_warning(model, reduced, out);
}
