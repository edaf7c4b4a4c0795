// The problem's factors: A's column-pivoted QR, its reduced k x m form and
// which parameters the crosses leave undetermined. Apart from the solver, so
// that the two heaviest pieces of linear algebra compile side by side.
#include "exact/bounded_least_squares.h"

#include <algorithm>

namespace {

// Columns `columns` of a, each less its mean, and the means.
Eigen::MatrixXd centred_columns(const Eigen::MatrixXd& a, const std::vector<int>& columns,
                                Eigen::VectorXd& means) {
    const Eigen::Index n = a.rows();
    const auto count = static_cast<Eigen::Index>(columns.size());
    Eigen::MatrixXd x(n, count);
    means.resize(count);
    for (Eigen::Index v = 0; v < count; ++v) {
        x.col(v) = a.col(columns[static_cast<std::size_t>(v)]);
        double sum = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) sum += x(i, v);
        means(v) = sum / static_cast<double>(n);
        x.col(v).array() -= means(v);
    }
    return x;
}

}  // namespace

std::unique_ptr<ExactProblem> make_exact_problem(Eigen::MatrixXd a, double lower, double upper,
                                                 double phenotype_mean) {
    auto problem = std::make_unique<ExactProblem>();
    const int m = static_cast<int>(a.cols());
    problem->crosses = static_cast<int>(a.rows());
    problem->parameters = m;
    problem->lower = lower;
    // What the clamp does when the bounds cross: everything ends on the lower one.
    problem->upper = lower > upper ? lower : upper;
    problem->phenotype_mean = phenotype_mean;
    problem->a = std::move(a);
    problem->row_start.assign(1, 0);
    for (int i = 0; i < problem->crosses; ++i) {
        for (int j = 0; j < m; ++j) {
            if (problem->a(i, j) != 0.0) {
                problem->entry_column.push_back(j);
                problem->entry_value.push_back(problem->a(i, j));
            }
        }
        problem->row_start.push_back(static_cast<int>(problem->entry_column.size()));
    }
    problem->qr.compute(problem->a);
    problem->rank = static_cast<int>(problem->qr.rank());

    const int k = std::min(problem->crosses, m);
    const Eigen::MatrixXd r = problem->qr.matrixR().topRows(k).triangularView<Eigen::Upper>();
    problem->reduced = r * problem->qr.colsPermutation().transpose();

    problem->undetermined = undetermined_parameters(problem->reduced, problem->rank);
    return problem;
}

std::unique_ptr<ExactProblem> make_centred_problem(const Eigen::MatrixXd& columns, double lower,
                                                   double upper, double phenotype_mean) {
    const int n = static_cast<int>(columns.rows());
    const int m = static_cast<int>(columns.cols());
    std::vector<int> all(static_cast<std::size_t>(m));
    for (int j = 0; j < m; ++j) all[static_cast<std::size_t>(j)] = j;
    Eigen::VectorXd means;
    auto problem = make_exact_problem(centred_columns(columns, all, means), lower, upper, phenotype_mean);
    problem->centred = true;
    problem->column_mean.assign(means.data(), means.data() + m);
    problem->centred_norm.assign(static_cast<std::size_t>(m), 0.0L);
    problem->sparse_start.assign(1, 0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < m; ++j) {
            const double value = columns(i, j);
            const long double centred = static_cast<long double>(value) - means(j);
            problem->centred_norm[static_cast<std::size_t>(j)] += centred * centred;
            if (value == 0.0) continue;
            problem->sparse_column.push_back(j);
            problem->sparse_value.push_back(value);
        }
        problem->sparse_start.push_back(static_cast<int>(problem->sparse_column.size()));
    }
    return problem;
}

double workspace_bytes(const ExactProblem& problem) {
    // A factor of k x f free columns holds its k x f matrix and a handful of
    // f-vectors; f is at most m.
    const double k = std::min(problem.crosses, problem.parameters);
    const double m = problem.parameters;
    return WORKSPACE_FACTORIZATIONS * ((k + 8.0) * m * sizeof(double) + m);
}

Eigen::MatrixXd legacy_design(const Design& design, int crosses, int alleles) {
    const int n = alleles;
    const int m = n + n * (n - 1) / 2;
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(crosses, m);
    for (int i = 0; i < crosses; ++i) {
        // 2 p_k for the homozygote of allele k; p_c + p_b + p_a for the pair (a, b).
        for (int k = 0; k < n; ++k) a(i, k) += 2.0 * design[i][k];
        int c = n;
        for (int first = 0; first < n - 1; ++first) {
            for (int second = first + 1; second < n; ++second) {
                const double x = design[i][c];
                a(i, c) += x;
                a(i, second) += x;
                a(i, first) += x;
                ++c;
            }
        }
    }
    return a;
}

std::unique_ptr<ExactProblem> make_exact_problem(const Design& design, int crosses, int alleles,
                                                 double lower, double upper,
                                                 double phenotype_mean) {
    auto problem = make_exact_problem(legacy_design(design, crosses, alleles), lower, upper,
                                      phenotype_mean);
    problem->alleles = alleles;
    return problem;
}
