// The exact bounded least-squares fit of the genotype-value model.
//
// The prediction minus phenotype_mean is linear in the parameters: the
// design matrix times the genotype values, which are themselves a linear map
// of the parameters (2 p_k for allele k, p_c + p_a + p_b for the pair (a, b)
// in column c). So the fit is
//
//     minimise || (y - mean) - A p ||^2   subject to  lower <= p <= upper
//
// with A = design * map, fixed by the crosses. A is factored once per data
// set (column-pivoted QR); each phenotype vector then costs one product with
// Q^T and a bounded-variable active-set solve on the small triangular factor.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/data_set.h"

// The two factorizations every solver here uses, compiled once (in
// exact/factorizations.cpp) rather than in each file that uses them.
extern template class Eigen::ColPivHouseholderQR<Eigen::MatrixXd>;
extern template class Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>;

enum class BoundState : std::uint8_t { free, lower, upper };

struct LinearBound;  // linear_bound.h

// Everything the solves of one data set share. Built once; read only after.
struct ExactProblem {
    int crosses = 0;     // N
    int alleles = 0;     // n
    int parameters = 0;  // m
    // The box as the clamp of the fit error leaves it: with the lower bound
    // above the upper one, every parameter is fixed at the lower bound.
    double lower = 0.0;
    double upper = 0.0;
    double phenotype_mean = 0.0;
    // A's columns are centred and the fit has a free intercept besides them
    // (phenotype_mean minus the column means times p): the intercept takes
    // one more degree of freedom from the residual than rank counts.
    bool centred = false;
    // A centred problem's columns before centring, sparse, row by row, and
    // their means, with the centred columns' squared norms: the
    // certificate's products run over a cross's few entries and subtract
    // the mean's share, instead of over the dense centred columns.
    std::vector<int> sparse_start;  // N + 1 offsets
    std::vector<int> sparse_column;
    std::vector<double> sparse_value;
    std::vector<double> column_mean;
    std::vector<long double> centred_norm;

    Eigen::MatrixXd a;                                // N x m
    // The non-zero entries of A row by row (a cross touches a dozen columns
    // at most), for the certificate's extended-precision products.
    std::vector<int> row_start;  // N + 1 offsets into the two below
    std::vector<int> entry_column;
    std::vector<double> entry_value;
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr;  // of a
    Eigen::MatrixXd reduced;                          // k x m, R P^T, k = min(N, m)
    int rank = 0;
    // Parameters with a component in the null space of A: the crosses do not
    // determine them, whatever the phenotypes.
    std::vector<char> undetermined;
    // The alleles' names for messages when the data label them (a table's
    // labels); empty: 1 to n.
    std::vector<std::string> labels;
    // One more bound besides the box, lower <= s^T p <= upper, that the
    // solves take up only through impose_linear_bound (linear_bound.h);
    // null: none.
    std::shared_ptr<const LinearBound> linear_bound;
};

// The problem of a fit with a free intercept: A is `columns`, each less its
// mean (summed in row order, divided once), and the certificate keeps `columns` sparse with their
// means (centred is set; column_mean holds the means).
std::unique_ptr<ExactProblem> make_centred_problem(const Eigen::MatrixXd& columns, double lower,
                                                   double upper, double phenotype_mean);

// Factors any N x m matrix as the problem's A (alleles is left 0).
std::unique_ptr<ExactProblem> make_exact_problem(Eigen::MatrixXd a, double lower, double upper,
                                                 double phenotype_mean);

// The legacy design A (N x m) of rows 0..crosses-1 and columns 0..m-1 of
// the design: 2 for the homozygote's allele, 1 for each allele of a
// heterozygote and its pair.
Eigen::MatrixXd legacy_design(const Design& design, int crosses, int alleles);

// Builds A from rows 0..crosses-1 and columns 0..m-1 of the design and
// factors it. Pure: takes every setting it needs.
std::unique_ptr<ExactProblem> make_exact_problem(const Design& design, int crosses, int alleles,
                                                 double lower, double upper,
                                                 double phenotype_mean);

struct ExactSolution {
    std::vector<double> parameters;  // m, inside the box
    std::vector<BoundState> state;   // which bound each parameter rests on, if any
    double rss = 0.0;       // residual sum of squares at parameters
    double tss = 0.0;       // total sum of squares about phenotype_mean
    // rss can be at most this much above the true bounded optimum: the
    // smallest of the convex (gradient) bound over the box, the part of the
    // residual that A could still explain, and the convex bound of the
    // problem with the free parameters' bounds dropped (see README.md).
    double gap_bound = 0.0;
    double kkt_violation = 0.0;  // largest breach of the optimality conditions, scaled
    bool certified = false;      // gap_bound within CERTIFY_TOLERANCE of the scale
    int iterations = 0;          // least-squares subproblems solved
    // The problem's linear bound, when it has one: where s^T p rests, and
    // the multiplier that holds it there (0 when free).
    BoundState linear_state = BoundState::free;
    double multiplier = 0.0;
};

// A solve is certified when its gap bound is at most this fraction of
// max(tss, rss).
inline constexpr double CERTIFY_TOLERANCE = 1e-10;

// A parameter whose squared component in the null space of A exceeds this
// is not determined by the crosses (the components are those of unit vectors).
inline constexpr double NULL_LEVERAGE = 1e-8;

// Factorizations a workspace keeps at most. The one solves use most, the
// warm start's free set, stays in; the rest of an active-set path rarely
// comes back, so a few slots do what thousands did.
inline constexpr int WORKSPACE_FACTORIZATIONS = 16;

// Working storage of one thread's solves: factorizations of the free
// columns' subproblems, kept for the next solve with the same free set, the
// least recently used one giving way when all WORKSPACE_FACTORIZATIONS
// slots are taken. Its size is bounded by workspace_bytes, however many
// solves it serves.
struct ExactWorkspace {
    struct Factorization {
        std::vector<char> free_set;  // the key: which columns are free
        Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> factor;
        std::uint64_t last_use = 0;
    };
    std::vector<Factorization> cache;  // at most WORKSPACE_FACTORIZATIONS
    std::uint64_t uses = 0;
};

// An upper bound on the bytes a workspace's factorizations hold for this
// problem, for a message when they cannot be had.
double workspace_bytes(const ExactProblem& problem);

// The bounded optimum for phenotypes[0..N-1], by Stark and Parker's
// bounded-variable least squares. A warm start (an earlier solution of the
// same problem) begins from its point and bound states; the answer depends
// only on the phenotypes and the warm start, never on the workspace's cache.
ExactSolution solve_exact(const ExactProblem& problem, const double* phenotypes,
                          ExactWorkspace& workspace, const ExactSolution* warm_start = nullptr);

// The same solve from the reduced phenotypes d, the first min(N, m) entries
// of Q^T (phenotypes - mean), found elsewhere (a block of them at once); the
// phenotypes themselves are for the certificate.
ExactSolution solve_exact_reduced(const ExactProblem& problem, const Eigen::VectorXd& d,
                                  const double* phenotypes, ExactWorkspace& workspace,
                                  const ExactSolution* warm_start = nullptr);

// Checks a point against the optimality conditions and bounds its distance
// from the optimum, with A itself in extended precision. Fills rss, tss,
// gap_bound, kkt_violation and certified of the solution.
void certify_solution(const ExactProblem& problem, const double* phenotypes,
                      ExactSolution& solution);

// Standard errors of the free parameters: se_j = sqrt(rss / (N - rank) x
// (N - rank - 1 when centred)
// [(A_F^T A_F)^+]_jj) over the free columns F, with the pseudo-inverse where
// A_F is rank-deficient. NaN where that is undefined: a parameter on a bound,
// one that A_F does not determine (a component in its null space), every one
// when N is not above the rank of A or the box is one point.
std::vector<double> standard_errors(const ExactProblem& problem, const ExactSolution& solution);

// 1 for each parameter with a component in the null space of the k x m
// reduced factor of rank `rank` (more than NULL_LEVERAGE of it).
std::vector<char> undetermined_parameters(const Eigen::MatrixXd& reduced, int rank);
