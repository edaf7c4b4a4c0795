// Exact fits of many phenotype vectors of one problem at once: the
// permutation fits, which differ only in the order of the phenotypes.
//
// A block of vectors goes through one product with the thin Q (level 3)
// and, for the unconstrained solutions, one triangular solve with many
// right-hand sides. A vector whose unconstrained solution lies strictly
// inside the box has it as its bounded optimum; only the others go through
// the bounded iterations, from the same reduced phenotypes. Every solution
// is certified as the single solves' are.
//
// Crosses of the same parental genotypes have the same design row. With D
// distinct rows, Q's rows repeat within each group, so Q^T y needs only the
// group sums of y (O(N)) and a D-row product: the grouped form.
#pragma once

#include <Eigen/Dense>
#include <memory>
#include <vector>

#include "exact/bounded_least_squares.h"

// Vectors per block. A block is always solved at its full width, the unused
// columns zero, and a vector keeps its column, so the bits of its answer
// depend on the vector and its column only, never on how many threads or
// which other vectors shared its block. Narrower with very many crosses,
// so that a thread's blocks stay near 64 MB (BatchedExact::width).
inline constexpr int EXACT_BLOCK = 256;

// Grouping is taken when the distinct rows are at most this fraction of
// the crosses (the measured crossover is in README.md).
inline constexpr double GROUPING_FRACTION = 0.9;

enum class RowGrouping { automatic, never, always };

// What the block solves of one problem share. Built once; read only after.
struct BatchedExact {
    int crosses = 0;     // N
    int parameters = 0;  // m
    int reduced_rows = 0;  // k = min(N, m)
    int rank = 0;
    int groups = 0;      // D: distinct design rows when grouped, else N
    bool grouped = false;
    int width = EXACT_BLOCK;  // vectors per block: a power of 2, 8 to EXACT_BLOCK
    std::vector<int> group_of_row;  // N, ascending first appearance; empty when not grouped
    std::vector<int> group_size;    // D
    std::vector<int> group_start;   // D + 1 offsets into rows_by_group, when grouped
    std::vector<int> rows_by_group; // the rows of group 0, ascending, then of group 1, ...
    // Row g of Q's first k columns (the mean of its group's rows when grouped): D x k.
    Eigen::MatrixXd q_rows;
    // The unconstrained solution: P R^-1 d with A of full column rank,
    // else the minimum-norm one through the pseudo-inverse of R P^T (m x k).
    bool full_rank = false;
    Eigen::MatrixXd r_factor;  // m x m, upper triangular, when of full rank
    Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic> columns;
    Eigen::MatrixXd pseudo_inverse;
    // Row g of A (the first row of its group), sparse, for the certificate.
    std::vector<int> row_start;
    std::vector<int> entry_column;
    std::vector<double> entry_value;
    std::vector<int> column_start;  // the same entries by column: m + 1 offsets
    std::vector<int> column_row;    // the group of each
    std::vector<double> column_value;
    std::vector<long double> column_norm;  // sum over the crosses of a_ij^2
};

// The number of distinct rows of the problem's A.
int distinct_design_rows(const ExactProblem& problem);

// automatic groups when distinct_design_rows <= GROUPING_FRACTION x N.
std::unique_ptr<BatchedExact> make_batched_exact(const ExactProblem& problem,
                                                 RowGrouping grouping = RowGrouping::automatic);

// Working storage of one thread's block solves, sized at the first block.
struct BatchWorkspace {
    Eigen::MatrixXd sums;            // D x width: centred phenotypes, summed by group
    Eigen::MatrixXd reduced;         // k x width: Q^T (y - mean)
    Eigen::MatrixXd unconstrained;   // m x width
    Eigen::MatrixXd residual_sums;   // D x width, for the certificate's projection
    Eigen::MatrixXd correlations;    // m x width: A^T r, the same with A of full rank
    Eigen::MatrixXd projected;       // k x width
    std::vector<long double> fitted, residual_sum, gradient;
    ExactWorkspace exact;            // the bounded iterations'
};

// Solves phenotype vectors phenotypes[0..count-1] (N values each), which
// take columns offset..offset+count-1 of a block (offset + count <=
// batched.width), into solutions[0..count-1]. Those that leave the box start
// the bounded iterations from warm_start (may be null).
void solve_exact_block(const ExactProblem& problem, const BatchedExact& batched,
                       const double* const* phenotypes, int count, int offset,
                       const ExactSolution* warm_start, BatchWorkspace& workspace,
                       ExactSolution* solutions);
