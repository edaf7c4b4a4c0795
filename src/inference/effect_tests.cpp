#include "inference/effect_tests.h"
#include "inference/bounded_refits.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A contrast c is estimable when c lies in the row space of the model; the
// part of it that does not, relative to its size, must be below this.
constexpr double ESTIMABLE_TOLERANCE = 1e-8;

// Columns of the permutation blocks: enough permutations for the level-3
// products to pay, few enough that a block stays in a few megabytes.
constexpr int BLOCK_COLUMNS = 4096;
constexpr int MAX_BLOCK_PERMUTATIONS = 256;

// One column of the model in the chosen coding: a combination of the columns
// of [1, A] (source 0 the ones, source 1 + k column k of A).
struct ColumnTerm {
    int source;
    double coefficient;
};

struct Parameterisation {
    std::vector<std::vector<ColumnTerm>> columns;  // q
    // Effect j = sum of coefficient x b[source] over contrasts[j]: a cell or
    // two each (the last allele's in sum-to-zero has n - 1), so that the
    // effects cost O(m) to hold where a dense q x m matrix of them would take
    // 3.2 GB at 200 alleles.
    std::vector<std::vector<ColumnTerm>> contrasts;  // m
    std::vector<char> fixed;                       // m
    int intercept = -1;                            // column of the intercept, or -1
    // Columns first_nuisance.. are the nuisance terms' (sources m + 1 ..).
    int first_nuisance = 0;
};

// The coding's columns, then one per nuisance term.
Parameterisation parameterise_genetic(int m, int n, const EffectCoding& coding);

Parameterisation parameterise(int m, int n, const EffectCoding& coding, int nuisance) {
    Parameterisation p = parameterise_genetic(m, n, coding);
    p.first_nuisance = static_cast<int>(p.columns.size());
    for (int c = 0; c < nuisance; ++c) p.columns.push_back({{m + 1 + c, 1.0}});
    return p;
}

Parameterisation parameterise_genetic(int m, int n, const EffectCoding& coding) {
    Parameterisation p;
    p.fixed.assign(static_cast<std::size_t>(m), 0);
    p.contrasts.assign(static_cast<std::size_t>(m), {});
    const auto put = [&p](int column, int effect, double coefficient) {
        p.contrasts[static_cast<std::size_t>(effect)].push_back({column, coefficient});
    };
    const int pairs_end = n + n * (n - 1) / 2;
    if (coding.kind == Coding::legacy) {
        for (int j = 0; j < m; ++j) {
            p.columns.push_back({{1 + j, 1.0}});
            put(j, j, 1.0);
        }
        return p;
    }
    // Intercept, n - 1 free allele effects, the pairs: m columns again.
    p.intercept = 0;
    p.columns.push_back({{0, 1.0}});
    // The block of n allele-like effects from effect `first` on (the
    // alleles', or the maternal ones'), as the coding has them.
    const auto code_alleles = [&](int first, const std::vector<char>& summed) {
        if (coding.kind == Coding::sum_to_zero) {
            // The last summed allele's effect is minus the sum of the other
            // summed ones: its column is subtracted from each of theirs. An
            // allele outside the sum keeps its own column.
            const auto in_sum = [&](int k) { return summed[static_cast<std::size_t>(k)] != 0; };
            int last = n - 1;
            while (last > 0 && !in_sum(last)) --last;
            for (int k = 0; k < n; ++k) {
                if (k == last) continue;
                const int column = static_cast<int>(p.columns.size());
                if (in_sum(k)) {
                    p.columns.push_back({{1 + first + k, 1.0}, {1 + first + last, -1.0}});
                    put(column, first + last, -1.0);
                } else {
                    p.columns.push_back({{1 + first + k, 1.0}});
                }
                put(column, first + k, 1.0);
            }
            if (n == 1) p.fixed[static_cast<std::size_t>(first)] = 1;
        } else {
            for (int k = 0; k < n; ++k) {
                if (k == coding.reference) continue;
                put(static_cast<int>(p.columns.size()), first + k, 1.0);
                p.columns.push_back({{1 + first + k, 1.0}});
            }
            p.fixed[static_cast<std::size_t>(first + coding.reference)] = 1;
        }
    };
    code_alleles(0, coding.summed);
    for (int t = n; t < pairs_end; ++t) {
        put(static_cast<int>(p.columns.size()), t, 1.0);
        p.columns.push_back({{1 + t, 1.0}});
    }
    if (coding.maternal) code_alleles(pairs_end, coding.maternal_summed);
    return p;
}

void check_inputs(const MatrixXd& a, int alleles, const VectorXd& y,
                  const PermutationSource& permutations, const EffectTestOptions& options) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument(what); };
    if (alleles < 1) fail("effect tests: the number of alleles must be at least 1");
    const bool maternal = options.coding.maternal;
    const long m = static_cast<long>(alleles) + static_cast<long>(alleles) * (alleles - 1) / 2 +
                   (maternal ? alleles : 0);
    if (a.cols() != m) {
        fail("effect tests: the design has " + std::to_string(a.cols()) + " columns, " +
             std::to_string(alleles) + " alleles need " + std::to_string(m));
    }
    if (maternal && options.coding.kind == Coding::legacy) {
        fail("effect tests: maternal effects need a coding with an intercept");
    }
    if (a.rows() != y.size()) {
        fail("effect tests: the design has " + std::to_string(a.rows()) + " rows and there are " +
             std::to_string(y.size()) + " phenotypes");
    }
    if (a.rows() < 1) fail("effect tests: no crosses");
    if (!a.allFinite()) fail("effect tests: the design has a value that is not finite");
    if (!y.allFinite()) fail("effect tests: a phenotype is not finite");
    if (options.coding.kind == Coding::reference &&
        (options.coding.reference < 0 || options.coding.reference >= alleles)) {
        fail("effect tests: reference allele " + std::to_string(options.coding.reference) +
             " is not one of 0.." + std::to_string(alleles - 1));
    }
    if (options.coding.kind == Coding::sum_to_zero && !options.coding.summed.empty() &&
        (options.coding.summed.size() != static_cast<std::size_t>(alleles) ||
         std::none_of(options.coding.summed.begin(), options.coding.summed.end(),
                      [](char in) { return in != 0; }))) {
        fail("effect tests: the summed alleles must be " + std::to_string(alleles) +
             " flags, at least one of them set");
    }
    if (maternal && options.coding.kind == Coding::sum_to_zero &&
        !options.coding.maternal_summed.empty() &&
        (options.coding.maternal_summed.size() != static_cast<std::size_t>(alleles) ||
         std::none_of(options.coding.maternal_summed.begin(), options.coding.maternal_summed.end(),
                      [](char in) { return in != 0; }))) {
        fail("effect tests: the summed maternal alleles must be " + std::to_string(alleles) +
             " flags, at least one of them set");
    }
    if (options.threads < 1) fail("effect tests: at least one thread is needed");
    if (permutations.count < 0) fail("effect tests: a negative number of permutations");
    if (permutations.count > 0 && !permutations.write) fail("effect tests: no permutation source");
    if (std::isnan(options.lower) || std::isnan(options.upper)) {
        fail("effect tests: a bound is not a number");
    }
    const NuisanceTerms& nuisance = options.nuisance;
    if (options.global_test && options.coding.kind == Coding::legacy) {
        fail("effect tests: the global test needs a coding with an intercept");
    }
    if (!nuisance.any()) return;
    if (options.coding.kind == Coding::legacy) {
        fail("effect tests: nuisance terms and weights need a coding with an intercept");
    }
    if (nuisance.columns.cols() > 0 && nuisance.columns.rows() != y.size()) {
        fail("effect tests: the nuisance terms have " + std::to_string(nuisance.columns.rows()) +
             " rows and there are " + std::to_string(y.size()) + " phenotypes");
    }
    if (!nuisance.columns.allFinite()) fail("effect tests: a nuisance value is not finite");
    if (nuisance.group.size() != static_cast<std::size_t>(nuisance.columns.cols()) ||
        std::any_of(nuisance.group.begin(), nuisance.group.end(), [](int g) { return g < 0; })) {
        fail("effect tests: each nuisance column needs a group, 0 or more");
    }
    if (nuisance.weights.size() > 0 &&
        (nuisance.weights.size() != y.size() ||
         !(nuisance.weights.array() > 0.0).all() || !nuisance.weights.allFinite())) {
        fail("effect tests: the weights must be one positive number per phenotype");
    }
}

// Sum in index order.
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

// An effect of the coefficients b: a dense product as it has always been
// taken where the crosses are at least the columns, the contrast's few
// cells where they are fewer.
double contrast_value(const std::vector<ColumnTerm>& terms, const VectorXd& b, bool sparse) {
    if (sparse) {
        double sum = 0.0;
        for (const ColumnTerm& term : terms) sum += term.coefficient * b(term.source);
        return sum;
    }
    VectorXd c = VectorXd::Zero(b.size());
    for (const ColumnTerm& term : terms) c(term.source) = term.coefficient;
    return c.dot(b);
}

bool exceeds(double abs_t_star, double threshold) { return !(abs_t_star < threshold); }

// What one permutation block leaves behind.
struct BlockCounts {
    std::vector<long> exceedances;  // per tested effect
    long global = 0;                // F* >= F
};

}  // namespace

std::vector<char> sum_to_zero_alleles(const MatrixXd& a, int alleles, int first) {
    const int n = alleles;
    const int N = static_cast<int>(a.rows());
    const int m = static_cast<int>(a.cols());
    std::vector<char> every(static_cast<std::size_t>(std::max(n, 0)), 1);
    if (n < 2 || N < 1 || first < 0 || m < first + n) return every;
    // The row space of [1, A] is the column space of its transpose; the
    // trailing columns of the transpose's Q span the null space, and an
    // allele difference e_j - e_k is determined when its null-space
    // coordinates, those of allele j less those of allele k, vanish. They
    // are computed for the alleles' coordinates alone, without
    // cancellation.
    MatrixXd transposed(m + 1, N);
    transposed.row(0).setOnes();
    transposed.bottomRows(m) = a.transpose();
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(transposed);
    const int r = static_cast<int>(qr.rank());
    if (r >= m + 1) return every;
    MatrixXd unit = MatrixXd::Zero(m + 1, n);
    for (int k = 0; k < n; ++k) unit(1 + first + k, k) = 1.0;
    const MatrixXd coordinates = qr.householderQ().adjoint() * unit;
    const MatrixXd null_part = coordinates.bottomRows(m + 1 - r);  // column k: allele k's
    // Classes of alleles whose differences are determined, each by its first allele.
    std::vector<int> first_of;
    std::vector<int> size;
    std::vector<int> class_of(static_cast<std::size_t>(n), -1);
    for (int k = 0; k < n; ++k) {
        for (std::size_t c = 0; c < first_of.size(); ++c) {
            const double miss = (null_part.col(k) - null_part.col(first_of[c])).norm();
            if (miss <= ESTIMABLE_TOLERANCE * std::sqrt(2.0)) {
                class_of[static_cast<std::size_t>(k)] = static_cast<int>(c);
                ++size[c];
                break;
            }
        }
        if (class_of[static_cast<std::size_t>(k)] < 0) {
            class_of[static_cast<std::size_t>(k)] = static_cast<int>(first_of.size());
            first_of.push_back(k);
            size.push_back(1);
        }
    }
    std::size_t largest = 0;
    for (std::size_t c = 1; c < size.size(); ++c) {
        if (size[c] > size[largest]) largest = c;
    }
    if (size[largest] < 2) return every;
    std::vector<char> summed(static_cast<std::size_t>(n), 0);
    for (int k = 0; k < n; ++k) {
        summed[static_cast<std::size_t>(k)] =
            class_of[static_cast<std::size_t>(k)] == static_cast<int>(largest) ? 1 : 0;
    }
    return summed;
}

PermutationSource permutations_from_list(std::vector<std::vector<int>> list) {
    PermutationSource source;
    source.count = static_cast<int>(list.size());
    auto shared = std::make_shared<const std::vector<std::vector<int>>>(std::move(list));
    source.write = [shared](int f, int* order) {
        const auto& p = (*shared)[static_cast<std::size_t>(f)];
        std::copy(p.begin(), p.end(), order);
    };
    return source;
}

double permutation_p(long count, int permutations) {
    if (permutations <= 0) return NaN;
    return (1.0 + static_cast<double>(count)) / (static_cast<double>(permutations) + 1.0);
}

namespace {

// The unbounded least-squares fit in the chosen coding, and what each
// effect's contrast is solved with.
struct CodedModel {
    int N = 0;
    int q = 0;
    VectorXd root;  // sqrt of the weights; empty: unweighted
    MatrixXd model;
    double mean = 0.0;
    VectorXd response;
    Eigen::ColPivHouseholderQR<MatrixXd> qr;
    int r = 0;
    int df = 0;
    VectorXd z;  // Q^T response
    VectorXd e;  // the residual
    double sigma = NaN;
    MatrixXd r11, r12;
    Eigen::VectorXi pivot;
    bool wide = false;
    MatrixXd beyond;            // R11^-1 R12, wide only
    std::vector<int> position;  // of column c among the pivoted ones, wide only
};

// Fits the model, sets out's fit (rank, residuals, sums of squares), and
// readies the contrasts' solves.
// Source s of the model's columns: the ones (0), A's column s - 1, or the
// nuisance term s - m - 1.
VectorXd source_column(const MatrixXd& a, const NuisanceTerms& nuisance, int s) {
    const auto m = static_cast<int>(a.cols());
    if (s == 0) return VectorXd::Ones(a.rows());
    if (s <= m) return a.col(s - 1);
    return nuisance.columns.col(s - m - 1);
}

// Sum of w_i x_i in index order.
double weighted_sum(const VectorXd& w, const VectorXd& x) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < x.size(); ++i) s += w(i) * x(i);
    return s;
}

void fit_coded_model(const MatrixXd& a, const VectorXd& y, const Parameterisation& par,
                     const NuisanceTerms& nuisance, bool legacy, CodedModel& fit,
                     EffectTests& out) {
    const int N = static_cast<int>(a.rows());
    const int q = static_cast<int>(par.columns.size());
    fit.N = N;
    fit.q = q;
    // The model in the chosen coding, and the response it is fitted to: in
    // legacy the mean is a fixed offset, elsewhere the intercept is free.
    fit.model = MatrixXd::Zero(N, q);
    for (int c = 0; c < q; ++c) {
        for (const ColumnTerm& term : par.columns[static_cast<std::size_t>(c)]) {
            fit.model.col(c) += term.coefficient * source_column(a, nuisance, term.source);
        }
    }
    const bool weighted = nuisance.weights.size() > 0;
    if (weighted) {
        // Weighted least squares as ordinary least squares of the whitened rows.
        fit.root = nuisance.weights.cwiseSqrt();
        fit.model = fit.root.asDiagonal() * fit.model;
        fit.mean = weighted_sum(nuisance.weights, y) / ordered_sum(nuisance.weights);
        fit.response = fit.root.cwiseProduct(y);
    } else {
        fit.mean = ordered_sum(y) / N;
        fit.response = legacy ? VectorXd(y.array() - fit.mean) : y;
    }

    fit.qr.compute(fit.model);
    const int r = static_cast<int>(fit.qr.rank());
    fit.r = r;
    fit.df = N - r;
    out.rank = r;
    out.residual_df = fit.df;

    // Q^T response; the residual is Q times its part outside the first r.
    fit.z = fit.qr.householderQ().adjoint() * fit.response;
    VectorXd outside = fit.z;
    outside.head(r).setZero();
    fit.e = fit.qr.householderQ() * outside;
    out.residuals = weighted ? VectorXd(fit.e.cwiseQuotient(fit.root)) : fit.e;
    out.fitted = y - out.residuals;
    out.rss = ordered_squares(fit.e);
    out.tss = total_sum_of_squares(y, nuisance.weights);
    out.r_squared = 1.0 - out.rss / out.tss;
    fit.sigma = fit.df > 0 ? std::sqrt(out.rss / fit.df) : NaN;

    // Each contrast c as a combination u of Q's first r columns: c' b = u' Q^T y
    // for every least-squares b when R11^T u = (P^T c)[0..r) and the rest of
    // P^T c is matched by R12^T u; otherwise c is not estimable.
    fit.r11 = fit.qr.matrixR().topLeftCorner(r, r).triangularView<Eigen::Upper>();
    fit.r12 = fit.qr.matrixR().topRightCorner(r, q - r);
    fit.pivot = fit.qr.colsPermutation().indices();
    // Fewer crosses than columns: the rank is at most N, and each effect's
    // check against R12 (r x (q - r)) would cost O(r q), O(r q^2) in all
    // (91 s at 200 alleles and 59 crosses). There R12^T u is taken as
    // (R11^-1 R12)^T of P^T c's first r entries, a row of it per non-zero
    // cell of c, so that the check costs O(q) per effect. u itself, and so
    // every estimate, comes the same way on both routes; only N >= q keeps
    // the product with R12 that it has always had.
    fit.wide = N < q;
    if (fit.wide) {
        fit.beyond = fit.r11.triangularView<Eigen::Upper>().solve(fit.r12);
        fit.position.assign(static_cast<std::size_t>(q), 0);
        for (int i = 0; i < q; ++i) fit.position[static_cast<std::size_t>(fit.pivot(i))] = i;
    }
}

// The contrast `terms` as its combination u of Q's first r columns, and
// whether it is estimable.
VectorXd combination(const CodedModel& fit, const std::vector<ColumnTerm>& terms,
                     bool& estimable) {
    const int q = fit.q;
    const int r = fit.r;
    if (!fit.wide) {
        VectorXd c = VectorXd::Zero(q);
        for (const ColumnTerm& term : terms) c(term.source) = term.coefficient;
        VectorXd pc(q);
        for (int i = 0; i < q; ++i) pc(i) = c(fit.pivot(i));
        VectorXd u = fit.r11.transpose().triangularView<Eigen::Lower>().solve(pc.head(r));
        const double miss = (fit.r12.transpose() * u - pc.tail(q - r)).norm();
        estimable = u.allFinite() && miss <= ESTIMABLE_TOLERANCE * pc.norm();
        return u;
    }
    VectorXd head = VectorXd::Zero(r);
    VectorXd miss = VectorXd::Zero(q - r);
    double squares = 0.0;
    for (const ColumnTerm& term : terms) {
        const int i = fit.position[static_cast<std::size_t>(term.source)];
        squares += term.coefficient * term.coefficient;
        if (i < r) {
            head(i) = term.coefficient;
        } else {
            miss(i - r) = -term.coefficient;
        }
    }
    VectorXd u = fit.r11.transpose().triangularView<Eigen::Lower>().solve(head);
    for (const ColumnTerm& term : terms) {
        const int i = fit.position[static_cast<std::size_t>(term.source)];
        if (i < r) miss += term.coefficient * fit.beyond.row(i).transpose();
    }
    estimable = u.allFinite() && miss.norm() <= ESTIMABLE_TOLERANCE * std::sqrt(squares);
    return u;
}

// The observed estimate, standard error and t of the contrast c; its u.
VectorXd observe(const CodedModel& fit, const std::vector<ColumnTerm>& c, EffectResult& result) {
    VectorXd u = combination(fit, c, result.estimable);
    if (!result.estimable) return u;
    result.estimate = u.dot(fit.z.head(fit.r));
    result.se = fit.sigma * u.norm();
    result.t = result.estimate / result.se;
    return u;
}

// The effects a permutation test can be made of, and what it needs of each.
struct TestedEffects {
    std::vector<int> tested;     // effect indices
    std::vector<VectorXd> unit;  // u / |u| of each tested effect
    std::vector<double> shift;   // s = u' z / |u|: the reduced residual is e + s g
    std::vector<double> factor;  // per effect, |u|: SE = sigma |u|
};

// Every effect's observed statistics, and the intercept's; which are tested.
TestedEffects observe_effects(const CodedModel& fit, const Parameterisation& par, int m,
                              EffectTests& out) {
    TestedEffects t;
    t.factor.assign(static_cast<std::size_t>(m), NaN);
    for (int j = 0; j < m; ++j) {
        EffectResult& result = out.effects[static_cast<std::size_t>(j)];
        if (par.fixed[static_cast<std::size_t>(j)]) {
            result.fixed = true;
            result.estimable = true;
            result.estimate = 0.0;
            continue;
        }
        const VectorXd u = observe(fit, par.contrasts[static_cast<std::size_t>(j)], result);
        if (result.estimable) t.factor[static_cast<std::size_t>(j)] = u.norm();
        if (result.estimable && fit.df > 0 && std::isfinite(result.t)) {
            t.tested.push_back(j);
            const double norm = u.norm();
            t.unit.push_back(u / norm);
            t.shift.push_back(u.dot(fit.z.head(fit.r)) / norm);
        }
    }
    if (par.intercept >= 0) {
        observe(fit, {{par.intercept, 1.0}}, out.intercept);
    }
    return t;
}

// With nuisance terms, the model of the intercept and the nuisance terms
// alone, whose residual e0 the global test permutes: its columns as
// sources of [1, A, nuisance], and its pivoted QR.
struct NullModel {
    std::vector<int> sources;
    Eigen::ColPivHouseholderQR<MatrixXd> qr;
    int r = 0;
    MatrixXd r11;
    VectorXd e;
    double rss = NaN;
};

NullModel fit_null_model(const MatrixXd& a, const NuisanceTerms& nuisance, const CodedModel& fit) {
    const int m = static_cast<int>(a.cols());
    NullModel null;
    null.sources.push_back(0);
    for (int c = 0; c < nuisance.columns.cols(); ++c) null.sources.push_back(m + 1 + c);
    MatrixXd model(fit.N, static_cast<Eigen::Index>(null.sources.size()));
    for (std::size_t c = 0; c < null.sources.size(); ++c) {
        model.col(static_cast<Eigen::Index>(c)) = source_column(a, nuisance, null.sources[c]);
    }
    if (fit.root.size() > 0) model = fit.root.asDiagonal() * model;
    null.qr.compute(model);
    null.r = static_cast<int>(null.qr.rank());
    VectorXd outside = null.qr.householderQ().adjoint() * fit.response;
    outside.head(null.r).setZero();
    null.e = null.qr.householderQ() * outside;
    null.rss = ordered_squares(null.e);
    null.r11 = null.qr.matrixR().topLeftCorner(null.r, null.r).triangularView<Eigen::Upper>();
    return null;
}

// The residual sum of squares of the model without some of its columns.
double rss_without(const CodedModel& fit, const std::vector<char>& dropped) {
    std::vector<Eigen::Index> kept;
    for (int c = 0; c < fit.q; ++c) {
        if (!dropped[static_cast<std::size_t>(c)]) kept.push_back(c);
    }
    const MatrixXd model = fit.model(Eigen::all, kept);
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(model);
    VectorXd outside = qr.householderQ().adjoint() * fit.response;
    outside.head(qr.rank()).setZero();
    return ordered_squares(outside);
}

// The nuisance terms' estimates, the model of them alone and the global F,
// and each group's share: the full model's RSS without its columns.
void observe_nuisance(const CodedModel& fit, const Parameterisation& par, const MatrixXd& a,
                      const NuisanceTerms& nuisance, NullModel& null, EffectTests& out) {
    const auto p = static_cast<int>(nuisance.columns.cols());
    out.nuisance.assign(static_cast<std::size_t>(p), EffectResult{});
    for (int c = 0; c < p; ++c) {
        observe(fit, {{par.first_nuisance + c, 1.0}}, out.nuisance[static_cast<std::size_t>(c)]);
    }
    null = fit_null_model(a, nuisance, fit);
    out.nuisance_rank = null.r;
    out.nuisance_rss = null.rss;
    out.global_df = fit.r - null.r;
    if (out.global_df > 0 && fit.df > 0) {
        out.global_f = ((null.rss - out.rss) / out.global_df) / (out.rss / fit.df);
    }
    int groups = 0;
    for (const int g : nuisance.group) groups = std::max(groups, g + 1);
    const auto nested_in = [&nuisance](int g) {
        return static_cast<std::size_t>(g) < nuisance.nested_in.size()
                   ? nuisance.nested_in[static_cast<std::size_t>(g)]
                   : -1;
    };
    // The model's columns of the groups for which `take` is true.
    const auto without = [&](auto&& take) {
        std::vector<char> dropped(static_cast<std::size_t>(fit.q), 0);
        bool any = false;
        for (int c = 0; c < p; ++c) {
            if (take(nuisance.group[static_cast<std::size_t>(c)])) {
                dropped[static_cast<std::size_t>(par.first_nuisance + c)] = 1;
                any = true;
            }
        }
        return any ? rss_without(fit, dropped) : out.rss;
    };
    for (int g = 0; g < groups; ++g) {
        const double base = without([&](int h) { return nested_in(h) == g; });
        const double dropped = without([&](int h) { return h == g || nested_in(h) == g; });
        out.group_sum_of_squares.push_back(dropped - base);
    }
}

// The box. The unbounded fit is the bounded one when it lies strictly
// inside; otherwise the effect tests of this model are not those of the
// bounded fit, and none are made.
void check_box(const CodedModel& fit, const Parameterisation& par, int m,
               const EffectTestOptions& options, EffectTests& out) {
    const bool bounded = options.lower > -INF || options.upper < INF;
    if (!bounded) return;
    bool inside = options.lower < options.upper;
    const auto strictly_inside = [&](double v) {
        return v > options.lower && v < options.upper;
    };
    bool all_estimable = true;
    for (int j = 0; j < m && inside; ++j) {
        const EffectResult& result = out.effects[static_cast<std::size_t>(j)];
        if (result.fixed) continue;
        if (!result.estimable) {
            all_estimable = false;
            continue;
        }
        inside = strictly_inside(result.estimate);
    }
    if (inside && !all_estimable) {
        // Undetermined effects: a least-squares solution inside the box is
        // enough, and the minimum-norm one is tried.
        const VectorXd b = fit.model.completeOrthogonalDecomposition().solve(fit.response);
        for (int j = 0; j < m && inside; ++j) {
            if (par.fixed[static_cast<std::size_t>(j)]) continue;
            inside = strictly_inside(
                contrast_value(par.contrasts[static_cast<std::size_t>(j)], b, fit.wide));
        }
    }
    out.bounds = inside ? BoundCheck::inactive : BoundCheck::active;
    if (!inside) {
        out.warning =
            "a bound is active in the least-squares fit (or could not be ruled out): the "
            "estimates, standard errors and t here are those of the unbounded model, and no "
            "per-effect permutation test is made; tests of the bounded fit would be "
            "conditional on the box";
    }
}

// What every permutation's products start from. The vectors whose permuted
// products with the model are needed: the full residual e and each tested
// effect's unit direction g = Q u / |u|, transposed so that row k of the
// data is a contiguous column. And [1, A]'s non-zero cells of each row, and
// for each of the first r pivoted columns of the model the columns of
// [1, A] it combines: Q_r^T x is then R11^-T (P^T model^T x)[0..r), with
// model^T x from a sparse pass.
struct PermutedProducts {
    int width = 0;     // J + 1, and one more for the global test's e0
    MatrixXd by_row;   // width x N
    VectorXd row_sums;
    std::vector<int> row_start;
    std::vector<int> cell_column;
    std::vector<double> cell_value;
    std::vector<std::vector<ColumnTerm>> pivoted;
    int sources = 0;  // columns of [1, A, nuisance]
    // The global test: its model of the nuisance alone, whose e0 is the
    // last x; null while there is none.
    const NullModel* null = nullptr;
};

PermutedProducts prepare_products(const MatrixXd& a, const NuisanceTerms& nuisance,
                                  const Parameterisation& par, const CodedModel& fit,
                                  const TestedEffects& t, const NullModel* null) {
    const int N = fit.N;
    const int m = static_cast<int>(a.cols());
    const int r = fit.r;
    const int J = static_cast<int>(t.tested.size());
    const bool weighted = fit.root.size() > 0;
    PermutedProducts p;
    p.null = null;
    p.width = J + 1 + (null != nullptr ? 1 : 0);
    p.sources = m + 1 + static_cast<int>(nuisance.columns.cols());
    MatrixXd columns(N, p.width);
    columns.col(0) = fit.e;
    if (J > 0) {
        MatrixXd padded = MatrixXd::Zero(N, J);
        for (int jj = 0; jj < J; ++jj) padded.col(jj).head(r) = t.unit[static_cast<std::size_t>(jj)];
        columns.middleCols(1, J) = fit.qr.householderQ() * padded;
    }
    if (null != nullptr) columns.col(J + 1) = null->e;
    p.by_row = columns.transpose();
    // Permutation does not change the sums over rows, which the intercept
    // takes; weighted, the intercept's column is sqrt(w), one cell per row.
    p.row_sums = VectorXd::Zero(p.width);
    if (!weighted) {
        for (int i = 0; i < N; ++i) p.row_sums += p.by_row.col(i);
    }

    p.row_start.assign(static_cast<std::size_t>(N) + 1, 0);
    const auto cell = [&p, &fit, weighted](int i, int source, double value) {
        if (value == 0.0) return;
        p.cell_column.push_back(source);
        p.cell_value.push_back(weighted ? value * fit.root(i) : value);
    };
    for (int i = 0; i < N; ++i) {
        if (weighted) cell(i, 0, 1.0);
        for (int k = 0; k < m; ++k) cell(i, 1 + k, a(i, k));
        for (Eigen::Index c = 0; c < nuisance.columns.cols(); ++c) {
            cell(i, m + 1 + static_cast<int>(c), nuisance.columns(i, c));
        }
        p.row_start[static_cast<std::size_t>(i) + 1] = static_cast<int>(p.cell_column.size());
    }
    p.pivoted.resize(static_cast<std::size_t>(r));
    for (int i = 0; i < r; ++i) {
        p.pivoted[static_cast<std::size_t>(i)] = par.columns[static_cast<std::size_t>(fit.pivot(i))];
    }
    return p;
}

// One thread's scratch for its blocks.
struct BlockScratch {
    MatrixXd sparse_sums;  // [1, A, nuisance]^T Pi x, transposed
    MatrixXd block;
    MatrixXd solved;
    std::vector<double> null_explained;  // per permutation of the block: |Q0_r^T Pi e0|^2
    std::vector<int> order;
    std::vector<char> seen;
};

// What the permutation blocks share: the fit, the products, the effects
// tested and their thresholds, and the result the t* and max |t*| go into.
struct BlockJob {
    const CodedModel& fit;
    const PermutedProducts& products;
    const TestedEffects& effects;
    const std::vector<double>& threshold;
    double global_threshold;
    const PermutationSource& permutations;
    bool keep_permuted_t;
    int per_block;
    EffectTests& out;
};

// Permutation f's order, refused unless it is one of 0..N-1.
void read_order(const BlockJob& job, int f, BlockScratch& s) {
    const int N = job.fit.N;
    job.permutations.write(f, s.order.data());
    std::fill(s.seen.begin(), s.seen.end(), 0);
    for (int i = 0; i < N; ++i) {
        const int o = s.order[static_cast<std::size_t>(i)];
        if (o < 0 || o >= N || s.seen[static_cast<std::size_t>(o)]) {
            throw std::invalid_argument("effect tests: permutation " + std::to_string(f) +
                                        " is not an order of 0.." + std::to_string(N - 1));
        }
        s.seen[static_cast<std::size_t>(o)] = 1;
    }
}

// Rows p * width to p * width + width - 1 of the block: P^T model^T Pi x for
// each x, from a sparse pass over [1, A].
void permuted_rows(const BlockJob& job, int p, BlockScratch& s) {
    const PermutedProducts& pr = job.products;
    const int width = pr.width;
    s.sparse_sums.setZero();
    s.sparse_sums.col(0) = pr.row_sums;
    for (int i = 0; i < job.fit.N; ++i) {
        const auto source = pr.by_row.col(s.order[static_cast<std::size_t>(i)]);
        for (int c = pr.row_start[static_cast<std::size_t>(i)];
             c < pr.row_start[static_cast<std::size_t>(i) + 1]; ++c) {
            s.sparse_sums.col(pr.cell_column[static_cast<std::size_t>(c)]) +=
                pr.cell_value[static_cast<std::size_t>(c)] * source;
        }
    }
    auto rows = s.block.middleRows(static_cast<Eigen::Index>(p) * width, width);
    for (int i = 0; i < job.fit.r; ++i) {
        auto target = rows.col(i);
        target.setZero();
        for (const ColumnTerm& term : pr.pivoted[static_cast<std::size_t>(i)]) {
            target += term.coefficient * s.sparse_sums.col(term.source);
        }
    }
    if (pr.null != nullptr) {
        // |Q0_r^T Pi e0|^2 = |R0_11^-T (P0^T Z0^T Pi e0)[0..r0)|^2.
        const NullModel& null = *pr.null;
        VectorXd head(null.r);
        const auto pivot = null.qr.colsPermutation().indices();
        for (int i = 0; i < null.r; ++i) {
            head(i) = s.sparse_sums(width - 1, null.sources[static_cast<std::size_t>(pivot(i))]);
        }
        null.r11.transpose().triangularView<Eigen::Lower>().solveInPlace(head);
        s.null_explained[static_cast<std::size_t>(p)] = ordered_squares(head);
    }
}

// Each permutation's t* of every tested effect from the solved block: its
// exceedances counted into `mine`, its t* and max |t*| kept.
void tally_block(const BlockJob& job, int first, int used, const MatrixXd& solved,
                 const std::vector<double>& null_explained, BlockCounts& mine) {
    const int width = job.products.width;
    const int J = static_cast<int>(job.effects.tested.size());
    const int r = job.fit.r;
    const int df = job.fit.df;
    EffectTests& out = job.out;
    for (int p = 0; p < used; ++p) {
        const int f = first + p;
        const auto pe = solved.col(static_cast<Eigen::Index>(p) * width);
        double largest = 0.0;
        for (int jj = 0; jj < J; ++jj) {
            const auto pg = solved.col(static_cast<Eigen::Index>(p) * width + 1 + jj);
            const VectorXd& u = job.effects.unit[static_cast<std::size_t>(jj)];
            const double s = job.effects.shift[static_cast<std::size_t>(jj)];
            // Q_r^T Pi e_Z = Q_r^T Pi e + s Q_r^T Pi g.
            double numerator = 0.0;
            double explained = 0.0;
            for (int i = 0; i < r; ++i) {
                const double w = pe(i) + s * pg(i);
                numerator += u(i) * w;
                explained += w * w;
            }
            // |Pi e_Z|^2 = |e|^2 + s^2; the refit leaves what Q_r does not explain.
            const double rss_star = std::max(out.rss + s * s - explained, 0.0);
            const double t_star = numerator / std::sqrt(rss_star / df);
            const double size = std::abs(t_star);
            if (exceeds(size, job.threshold[static_cast<std::size_t>(jj)])) {
                ++mine.exceedances[static_cast<std::size_t>(jj)];
            }
            largest = std::isnan(size) ? INF : std::max(largest, size);
            if (job.keep_permuted_t) {
                out.permuted_t(job.effects.tested[static_cast<std::size_t>(jj)], f) = t_star;
            }
        }
        out.max_abs_t[static_cast<std::size_t>(f)] = J > 0 ? largest : NaN;
        if (job.products.null != nullptr) {
            // y* = H0 y + Pi e0: its residual is (I - H) Pi e0 in the full
            // model and (I - H0) Pi e0 in the nuisance model, and
            // |Pi e0|^2 = RSS0.
            const auto pe0 = solved.col(static_cast<Eigen::Index>(p) * width + width - 1);
            double explained = 0.0;
            for (int i = 0; i < r; ++i) explained += pe0(i) * pe0(i);
            const NullModel& null = *job.products.null;
            const double rss_star = std::max(null.rss - explained, 0.0);
            const double f_star = ((explained - null_explained[static_cast<std::size_t>(p)]) /
                                   out.global_df) /
                                  (rss_star / df);
            if (exceeds(f_star, job.global_threshold)) ++mine.global;
        }
    }
}

// Block b: its permutations' products, one triangular solve, their counts.
void run_block(const BlockJob& job, int b, BlockScratch& s, BlockCounts& mine) {
    const int K = job.permutations.count;
    const int first = b * job.per_block;
    const int used = std::min(job.per_block, K - first);
    for (int p = 0; p < used; ++p) {
        read_order(job, first + p, s);
        permuted_rows(job, p, s);
    }
    // Row (p, k) becomes (Q_r^T Pi x_k)^T: one triangular solve for the block.
    auto filled = s.block.topRows(static_cast<Eigen::Index>(used) * job.products.width);
    job.fit.r11.triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(filled);
    s.solved = filled.transpose();  // r x used * width
    tally_block(job, first, used, s.solved, s.null_explained, mine);
}

// The blocks shared out over `counts.size()` threads, one tally each; the
// first failing block's error is rethrown.
void run_blocks(const BlockJob& job, int blocks, std::vector<BlockCounts>& counts) {
    const int threads = static_cast<int>(counts.size());
    const int N = job.fit.N;
    std::atomic<int> next_block{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    int failed_block = blocks;
    const auto worker = [&](int w) {
        BlockScratch s;
        s.sparse_sums.resize(job.products.width, job.products.sources);
        s.null_explained.assign(static_cast<std::size_t>(job.per_block), 0.0);
        s.block.resize(static_cast<Eigen::Index>(job.per_block) * job.products.width, job.fit.r);
        s.order.assign(static_cast<std::size_t>(N), 0);
        s.seen.assign(static_cast<std::size_t>(N), 0);
        for (;;) {
            const int b = next_block.fetch_add(1);
            if (b >= blocks) return;
            try {
                run_block(job, b, s, counts[static_cast<std::size_t>(w)]);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                // The first failing block's error, whichever thread met it.
                if (b < failed_block) {
                    failed_block = b;
                    failure = std::current_exception();
                }
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker, t);
    worker(0);
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// The permutation tests of the tested effects: counts over the blocks, then
// p-values from the counts.
void permutation_tests(const CodedModel& fit, const TestedEffects& effects,
                       const PermutedProducts& products, const PermutationSource& permutations,
                       const EffectTestOptions& options, EffectTests& out) {
    const int K = permutations.count;
    const int J = static_cast<int>(effects.tested.size());
    const int width = products.width;
    const int per_block = std::clamp(BLOCK_COLUMNS / width, 1, MAX_BLOCK_PERMUTATIONS);
    const int blocks = (K + per_block - 1) / per_block;
    // One tally per thread, not per block: whole numbers add up the same in
    // any grouping, and memory stays O(m x threads) whatever K.
    const int threads = std::max(1, std::min(options.threads, blocks));
    std::vector<BlockCounts> counts(static_cast<std::size_t>(threads));
    for (BlockCounts& c : counts) c.exceedances.assign(static_cast<std::size_t>(J), 0);
    std::vector<double> threshold(static_cast<std::size_t>(J));
    for (int jj = 0; jj < J; ++jj) {
        threshold[static_cast<std::size_t>(jj)] =
            std::abs(out.effects[static_cast<std::size_t>(effects.tested[static_cast<std::size_t>(jj)])].t) *
            (1.0 - TIE_TOLERANCE);
    }
    const double global_threshold = out.global_f * (1.0 - TIE_TOLERANCE);
    const BlockJob job{fit,          products, effects,  threshold, global_threshold,
                       permutations, options.keep_permuted_t, per_block, out};
    run_blocks(job, blocks, counts);
    if (products.null != nullptr) {
        out.global_exceedances = 0;
        for (const BlockCounts& c : counts) out.global_exceedances += c.global;
        out.p_global = permutation_p(out.global_exceedances, K);
    }

    // Counts combined; p-values from the counts.
    for (int jj = 0; jj < J; ++jj) {
        EffectResult& result = out.effects[static_cast<std::size_t>(effects.tested[static_cast<std::size_t>(jj)])];
        long total = 0;
        for (const BlockCounts& c : counts) total += c.exceedances[static_cast<std::size_t>(jj)];
        result.exceedances = total;
        long max_total = 0;
        for (double largest : out.max_abs_t) {
            if (exceeds(largest, threshold[static_cast<std::size_t>(jj)])) ++max_total;
        }
        result.max_t_exceedances = max_total;
        result.p_two_sided = permutation_p(result.exceedances, K);
        result.p_max_t = permutation_p(result.max_t_exceedances, K);
    }
}

// The fits of the global test's permuted data sets (keep_global_fits):
// y* = H0 y + Pi e0 in the whitened rows, Q^T y* from the full model's
// reflectors, and every effect's contrast of it. Once per permutation, on
// one thread: a product of Q^T with one vector each, beside the
// permutation blocks' work.
void keep_global_fits(const CodedModel& fit, const Parameterisation& par, const NullModel& null,
                      const PermutationSource& permutations, const NuisanceTerms& nuisance,
                      EffectTests& out) {
    const int N = fit.N;
    const int r = fit.r;
    const auto m = static_cast<int>(out.effects.size());
    const int K = permutations.count;
    std::vector<VectorXd> u(static_cast<std::size_t>(m));
    std::vector<char> usable(static_cast<std::size_t>(m), 0);
    for (int j = 0; j < m; ++j) {
        const std::size_t at = static_cast<std::size_t>(j);
        if (out.effects[at].fixed) continue;
        bool estimable = false;
        u[at] = combination(fit, par.contrasts[at], estimable);
        usable[at] = estimable ? 1 : 0;
    }
    bool intercept_estimable = false;
    VectorXd u_intercept;
    if (par.intercept >= 0) u_intercept = combination(fit, {{par.intercept, 1.0}}, intercept_estimable);
    const VectorXd fitted0 = fit.response - null.e;  // H0 y, whitened
    const bool weighted = fit.root.size() > 0;
    GlobalFits& kept = out.global_fits;
    kept.estimates = MatrixXd::Constant(m, K, NaN);
    kept.intercept = VectorXd::Constant(K, NaN);
    kept.r_squared = VectorXd::Constant(K, NaN);
    std::vector<int> order(static_cast<std::size_t>(N));
    VectorXd y_star(N);
    for (int f = 0; f < K; ++f) {
        permutations.write(f, order.data());
        for (int i = 0; i < N; ++i) y_star(i) = fitted0(i) + null.e(order[static_cast<std::size_t>(i)]);
        const VectorXd z = fit.qr.householderQ().adjoint() * y_star;
        const auto head = z.head(r);
        for (int j = 0; j < m; ++j) {
            const std::size_t at = static_cast<std::size_t>(j);
            if (out.effects[at].fixed) kept.estimates(j, f) = 0.0;
            else if (usable[at]) kept.estimates(j, f) = u[at].dot(head);
        }
        if (intercept_estimable) kept.intercept(f) = u_intercept.dot(head);
        const double rss = ordered_squares(z.tail(N - r));
        // About the data's own (weighted) mean, as the observed fit's.
        const VectorXd y = weighted ? VectorXd(y_star.cwiseQuotient(fit.root)) : y_star;
        kept.r_squared(f) = 1.0 - rss / total_sum_of_squares(y, nuisance.weights);
    }
}

}  // namespace

EffectTests run_effect_tests(const MatrixXd& a, int alleles, const VectorXd& y,
                             const PermutationSource& permutations,
                             const EffectTestOptions& options) {
    check_inputs(a, alleles, y, permutations, options);
    const int m = static_cast<int>(a.cols());
    const int K = permutations.count;
    EffectCoding coding = options.coding;
    if (coding.kind == Coding::sum_to_zero && coding.summed.empty()) {
        coding.summed = sum_to_zero_alleles(a, alleles);
    }
    if (coding.maternal && coding.kind == Coding::sum_to_zero && coding.maternal_summed.empty()) {
        coding.maternal_summed = sum_to_zero_alleles(a, alleles, alleles + alleles * (alleles - 1) / 2);
    }
    const NuisanceTerms& nuisance = options.nuisance;
    const Parameterisation par =
        parameterise(m, alleles, coding, static_cast<int>(nuisance.columns.cols()));

    EffectTests out;
    out.coding = coding;
    out.crosses = static_cast<int>(a.rows());
    out.alleles = alleles;
    out.has_intercept = par.intercept >= 0;
    out.permutations = K;
    out.effects.assign(static_cast<std::size_t>(m), EffectResult{});

    CodedModel fit;
    fit_coded_model(a, y, par, nuisance, options.coding.kind == Coding::legacy, fit, out);
    const TestedEffects effects = observe_effects(fit, par, m, out);
    NullModel null;
    const bool trial = nuisance.any() || options.global_test;
    if (trial) observe_nuisance(fit, par, a, nuisance, null, out);
    check_box(fit, par, m, options, out);

    if (out.bounds == BoundCheck::active && options.bounded_refits) {
        bounded_refit_tests(a, alleles, y, permutations, options, effects.factor, out);
        return out;
    }

    if (options.keep_permuted_t) out.permuted_t = MatrixXd::Constant(m, K, NaN);
    out.max_abs_t.assign(static_cast<std::size_t>(K), NaN);
    if (K == 0 || out.bounds == BoundCheck::active) {
        if (out.bounds == BoundCheck::active) out.max_abs_t.clear();
        return out;
    }
    for (int j : effects.tested) out.effects[static_cast<std::size_t>(j)].tested = true;
    const bool global = trial && std::isfinite(out.global_f);
    const PermutedProducts products =
        prepare_products(a, nuisance, par, fit, effects, global ? &null : nullptr);
    permutation_tests(fit, effects, products, permutations, options, out);
    if (global && options.keep_global_fits) {
        keep_global_fits(fit, par, null, permutations, nuisance, out);
    }
    return out;
}

void merge_effect_tests(EffectTests& into, const EffectTests& more) {
    const auto refuse = [](const char* why) {
        throw std::invalid_argument(std::string("effect tests: cannot merge: ") + why);
    };
    if (into.effects.size() != more.effects.size() || into.crosses != more.crosses ||
        into.coding.kind != more.coding.kind || into.coding.reference != more.coding.reference ||
        into.coding.summed != more.coding.summed || into.coding.maternal != more.coding.maternal ||
        into.coding.maternal_summed != more.coding.maternal_summed) {
        refuse("different models");
    }
    if (into.bounds == BoundCheck::active || more.bounds == BoundCheck::active) {
        refuse("no tests were made");
    }
    for (std::size_t j = 0; j < into.effects.size(); ++j) {
        const EffectResult& x = into.effects[j];
        const EffectResult& y = more.effects[j];
        // The same data give the same observed statistics to the bit.
        if (x.tested != y.tested || (x.tested && !(x.t == y.t))) refuse("different observed statistics");
    }
    if (!(into.global_f == more.global_f) && !(std::isnan(into.global_f) && std::isnan(more.global_f))) {
        refuse("different observed statistics");
    }
    const int K = into.permutations + more.permutations;
    into.global_exceedances += more.global_exceedances;
    if (std::isfinite(into.global_f)) into.p_global = permutation_p(into.global_exceedances, K);
    for (std::size_t j = 0; j < into.effects.size(); ++j) {
        EffectResult& x = into.effects[j];
        const EffectResult& y = more.effects[j];
        if (!x.tested) continue;
        x.exceedances += y.exceedances;
        x.max_t_exceedances += y.max_t_exceedances;
        x.p_two_sided = permutation_p(x.exceedances, K);
        x.p_max_t = permutation_p(x.max_t_exceedances, K);
    }
    into.max_abs_t.insert(into.max_abs_t.end(), more.max_abs_t.begin(), more.max_abs_t.end());
    if (into.permuted_t.size() > 0 && more.permuted_t.size() > 0) {
        MatrixXd both(into.permuted_t.rows(), K);
        both << into.permuted_t, more.permuted_t;
        into.permuted_t = std::move(both);
    } else {
        into.permuted_t.resize(0, 0);
    }
    into.permutations = K;
}

PermutationSource permutations_within(PermutationSource whole, std::vector<int> group) {
    int groups = 0;
    for (const int g : group) {
        if (g < 0) throw std::invalid_argument("effect tests: a row's group is negative");
        groups = std::max(groups, g + 1);
    }
    // Each group's rows in row order: the places its permuted rows go to.
    auto rows_of = std::make_shared<std::vector<std::vector<int>>>(static_cast<std::size_t>(groups));
    for (std::size_t i = 0; i < group.size(); ++i) {
        (*rows_of)[static_cast<std::size_t>(group[i])].push_back(static_cast<int>(i));
    }
    auto shared_group = std::make_shared<const std::vector<int>>(std::move(group));
    PermutationSource source;
    source.count = whole.count;
    source.write = [whole = std::move(whole), shared_group, rows_of](int f, int* order) {
        const std::vector<int>& g = *shared_group;
        const std::size_t n = g.size();
        // Each call its own storage: calls come from several threads.
        std::vector<int> listed(n);
        whole.write(f, listed.data());
        std::vector<std::size_t> next(rows_of->size(), 0);
        for (const int row : listed) {
            if (row < 0 || static_cast<std::size_t>(row) >= n) {
                throw std::invalid_argument("effect tests: permutation " + std::to_string(f) +
                                            " is not an order of 0.." + std::to_string(n - 1));
            }
            const auto k = static_cast<std::size_t>(g[static_cast<std::size_t>(row)]);
            const std::vector<int>& places = (*rows_of)[k];
            if (next[k] >= places.size()) {
                throw std::invalid_argument("effect tests: permutation " + std::to_string(f) +
                                            " is not an order of 0.." + std::to_string(n - 1));
            }
            order[places[next[k]++]] = row;
        }
    };
    return source;
}

double total_sum_of_squares(const VectorXd& y, const VectorXd& weights) {
    const bool weighted = weights.size() > 0;
    const double mean = weighted ? weighted_sum(weights, y) / ordered_sum(weights)
                                 : ordered_sum(y) / static_cast<double>(y.size());
    const VectorXd centred = y.array() - mean;
    return weighted ? weighted_sum(weights, centred.cwiseProduct(centred)) : ordered_squares(centred);
}
