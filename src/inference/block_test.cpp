/*
 * Computes a permutation F test for adding a block of columns to a reduced linear model, and
 * least-squares estimates of coefficient combinations. block_f_test checks its input, scales rows
 * by the square roots of the weights and builds orthonormal bases of both column spans. It then
 * derives every residual sum of squares from squared projections of the reduced residual.
 * Permutations run in blocks of 256 spread over threads, each block counting its own exceedances.
 */
#include "inference/block_test.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <exception>
#include <mutex>
#include <thread>

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Permutations a block of products takes at once.
constexpr int BLOCK = 256;
constexpr double ESTIMABLE_TOLERANCE = 1e-8;

// A fixed order of additions, from index 0 up, used for every sum of squares, so observed and
// permuted statistics are computed alike.
double ordered_squares(const VectorXd& v) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) s += v(i) * v(i);
    return s;
}

// The first `rank` columns of the pivoted QR's Q: an orthonormal basis of
// the columns' span.
MatrixXd span_basis(const MatrixXd& x, int& rank) {
    const Eigen::ColPivHouseholderQR<MatrixXd> qr(x);
    rank = static_cast<int>(qr.rank());
    // Q times the first rank columns of the identity keeps Q's first rank columns.
    return qr.householderQ() * MatrixXd::Identity(x.rows(), rank);
}

void check(const MatrixXd& reduced, const MatrixXd& block, const VectorXd& y,
           const VectorXd& weights, const PermutationSource& permutations, int threads) {
    const auto fail = [](const std::string& what) { throw std::invalid_argument("block test: " + what); };
    if (reduced.rows() != y.size() || block.rows() != y.size()) fail("the columns and phenotypes differ in rows");
    if (y.size() < 1) fail("no rows");
    if (!reduced.allFinite() || !block.allFinite() || !y.allFinite()) fail("a value is not finite");
    if (weights.size() > 0 &&
        (weights.size() != y.size() || !weights.allFinite() || !(weights.array() > 0.0).all())) {
        fail("the weights must be one positive number per phenotype");
    }
    if (permutations.count < 0 || (permutations.count > 0 && !permutations.write)) fail("no permutations");
    if (threads < 1) fail("at least one thread is needed");
}

}  // namespace

BlockTest block_f_test(const MatrixXd& reduced, const MatrixXd& block, const VectorXd& y,
                       const VectorXd& weights, const PermutationSource& permutations, int threads) {
    check(reduced, block, y, weights, permutations, threads);
    const auto N = static_cast<int>(y.size());
    const VectorXd root = weights.size() > 0 ? VectorXd(weights.cwiseSqrt()) : VectorXd::Ones(N);
    MatrixXd full(N, reduced.cols() + block.cols());
    full << reduced, block;
    // Scaling rows by sqrt(w) turns weighted into ordinary least squares; the reduced basis is
    // taken from scaled columns too.
    full = root.asDiagonal() * full;
    const VectorXd response = root.cwiseProduct(y);
    int reduced_rank = 0, full_rank = 0;
    const MatrixXd qr = span_basis(root.asDiagonal() * reduced, reduced_rank);
    const MatrixXd qf = span_basis(full, full_rank);

    BlockTest out;
    out.df = full_rank - reduced_rank;
    out.residual_df = N - full_rank;
    out.permutations = permutations.count;
    // The reduced model's residual, which the permutations exchange; the
    // reduced fit is in both models' span, so each permuted data set's RSS
    // are those of its permuted residual v: |v|^2 - |Q' v|^2.
    const VectorXd e0 = response - qr * (qr.transpose() * response);
    // With df = 2, residual_df = 10, |v|^2 = 12, |Qr'v|^2 = 1 and |Qf'v|^2 = 5, F = (4 / 2) / (7 /
    // 10), about 2.857.
    const auto statistic = [&](double vv, double in_reduced, double in_full) {
        return ((in_full - in_reduced) / out.df) / ((vv - in_full) / out.residual_df);
    };
    const double vv = ordered_squares(e0);
    const double in_reduced = ordered_squares(qr.transpose() * e0);
    const double in_full = ordered_squares(qf.transpose() * e0);
    // For e0 itself the reduced projection is near 0, as e0 is already orthogonal to the reduced
    // span.
    out.reduced_rss = vv - in_reduced;
    out.full_rss = vv - in_full;
    // With no degrees of freedom to test or to estimate error, f and p stay NaN and no permutation
    // runs.
    if (out.df <= 0 || out.residual_df <= 0) return out;
    out.f = statistic(vv, in_reduced, in_full);
    // A zero full RSS, for example, gives a non-finite F; it is reported as NaN, again with no
    // permutations.
    if (!std::isfinite(out.f)) {
        out.f = NaN;
        return out;
    }
    const int K = permutations.count;
    if (K == 0) return out;
    const double threshold = out.f * (1.0 - TIE_TOLERANCE);
    // Ceiling division: K = 600 gives 3 blocks, the last with 600 - 512 = 88 permutations.
    const int blocks = (K + BLOCK - 1) / BLOCK;
    std::vector<long> counts(static_cast<std::size_t>(blocks), 0);
    const auto run = [&](int b) {
        const int first = b * BLOCK;
        const int used = std::min(BLOCK, K - first);
        MatrixXd v(N, used);
        std::vector<int> order(static_cast<std::size_t>(N));
        for (int p = 0; p < used; ++p) {
            // Permutation number first + p, so the same permutations are drawn however blocks are
            // shared among threads.
            permutations.write(first + p, order.data());
            for (int i = 0; i < N; ++i) {
                const int from = order[static_cast<std::size_t>(i)];
                if (from < 0 || from >= N) throw std::invalid_argument("block test: an order that is not a permutation");
                v(i, p) = e0(from);
            }
        }
        const MatrixXd a = qr.transpose() * v;
        const MatrixXd c = qf.transpose() * v;
        long count = 0;
        for (int p = 0; p < used; ++p) {
            const double f = statistic(ordered_squares(v.col(p)), ordered_squares(a.col(p)),
                                       ordered_squares(c.col(p)));
            // Negated, so a NaN permuted F is counted as an exceedance.
            if (!(f < threshold)) ++count;
        }
        // Each block writes only its own slot, so counts needs no lock and the total does not
        // depend on the thread count.
        counts[static_cast<std::size_t>(b)] = count;
    };
    const int workers = std::max(1, std::min(threads, blocks));
    std::vector<std::thread> pool;
    std::exception_ptr failure;
    std::mutex lock;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            try {
                // Worker w takes blocks w, w + workers, and so on; an exception ends that worker's
                // remaining blocks.
                for (int b = w; b < blocks; b += workers) run(b);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(lock);
                // Only the first exception is kept; it is rethrown after every thread has joined.
                if (!failure) failure = std::current_exception();
            }
        });
    }
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    for (const long c : counts) out.exceedances += c;
    out.p = permutation_p(out.exceedances, K);
    return out;
}

std::vector<CombinationEstimate> estimate_combinations(
    const MatrixXd& x, const VectorXd& y, const VectorXd& weights,
    const std::vector<std::vector<CombinationTerm>>& combinations) {
    const auto N = static_cast<int>(y.size());
    if (x.rows() != N || (weights.size() > 0 && weights.size() != N)) {
        throw std::invalid_argument("combinations: the columns, phenotypes and weights differ in rows");
    }
    const VectorXd root = weights.size() > 0 ? VectorXd(weights.cwiseSqrt()) : VectorXd::Ones(N);
    const MatrixXd xw = root.asDiagonal() * x;
    const VectorXd response = root.cwiseProduct(y);
    // A complete orthogonal decomposition copes with rank-deficient designs; its pseudo-inverse
    // gives the minimum-norm least-squares b.
    const Eigen::CompleteOrthogonalDecomposition<MatrixXd> cod(xw);
    const int rank = static_cast<int>(cod.rank());
    const MatrixXd pinv = cod.pseudoInverse();  // q x N
    const VectorXd b = pinv * response;
    const double rss = ordered_squares(response - xw * b);
    // With no residual degrees of freedom, sigma and so every se is NaN.
    const double sigma = N > rank ? std::sqrt(rss / (N - rank)) : NaN;
    // c' b is the same for every least-squares b when c lies in the row
    // space of X: c = X^+ (X c). Taken in that order, not through the q x q
    // projector, which at 200 alleles would take gigabytes.
    std::vector<CombinationEstimate> out;
    for (const std::vector<CombinationTerm>& terms : combinations) {
        VectorXd c = VectorXd::Zero(x.cols());
        for (const CombinationTerm& t : terms) c(t.column) += t.coefficient;
        CombinationEstimate e;
        const VectorXd image = xw * c;
        // pinv * (X c) is c's projection on the row space of X, so it returns c exactly when c is
        // estimable; the check allows ESTIMABLE_TOLERANCE times max(1, |c|).
        e.estimable = (pinv * image - c).norm() <= ESTIMABLE_TOLERANCE * std::max(1.0, c.norm());
        if (e.estimable) {
            e.estimate = c.dot(b);
            // c' (X'WX)^+ c equals |(X^+)' c|^2 for the weighted X, so the se needs only the
            // pseudo-inverse already at hand.
            e.se = sigma * (pinv.transpose() * c).norm();
            e.t = e.estimate / e.se;
        }
        out.push_back(e);
    }
    return out;
}
