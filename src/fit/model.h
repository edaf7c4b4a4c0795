// Genotype-value model: predicted phenotypes, the bounded fit error that the
// simplex drives down, and the coefficient of determination of a fit.
#pragma once

#include <array>
#include <vector>

#include "data/data_set.h"

// The data's phenotype mean plus every genotype value weighted by its
// probability in the cross's design row, each term added in parameter order.
double predict_phenotype(const DataSet& data, const double* parameters, const double* design_row);

// Clamps parameters 0..m-1 into the data's bounds in place, then returns the
// sum of squared residuals over the data's crosses.
double fit_error(const DataSet& data, double* parameters, const PhenotypeVector& phenotypes);

// The non-zero cells of each used design row, at most four for any cross, so
// that the fit error need not walk every zero-probability term. Built from a
// design and valid while that design is unchanged.
inline constexpr int MAX_CROSS_TERMS = 4;
// Data files give cells of 0.25, 0.5, 0.75 and 1.
inline constexpr int MAX_CELL_KINDS = 8;

struct DesignTerms {
    const DataSet* data;  // whose design the terms index
    // Rows with more non-zero cells, or a cell that is not finite, are walked whole.
    std::vector<char> walk_whole_row;
    bool any_whole_row;  // whether any of rows 0..N-1 is walked whole
    // Cross i adds genotype_value[column] * cell for its terms in ascending
    // column order; unused slots name column m, whose value is 0, with cell 0.
    std::vector<std::array<int, MAX_CROSS_TERMS>> column;
    std::vector<std::array<double, MAX_CROSS_TERMS>> cell;
    // The distinct cells of the indexed terms, bit for bit, 0 (the unused
    // slots' cell) first; a row with a cell beyond the first
    // MAX_CELL_KINDS is walked whole.
    int cell_kinds;
    double cell_kind[MAX_CELL_KINDS];
    // The products of a genotype value and a cell that the terms use, each
    // once, in column order: product p is the value of column
    // product_column[p] times cell_kind[product_kind[p]]. The vector lanes
    // make them once per evaluation, so that the pass over the crosses only
    // adds; term t of cross i takes product product[i][t] / 8 (the table
    // holds eight lanes per product; unsigned, so that it needs no sign
    // extension).
    int product_count;
    std::vector<int> product_column;
    std::vector<int> product_kind;
    std::vector<std::array<unsigned, MAX_CROSS_TERMS>> product;
};

// Sparse: the non-zero cells only. Dense: every row walked whole, the
// reference that the sparse evaluation must match bit for bit.
enum class Evaluation { sparse, dense };

// Indexes rows 0..N-1, columns 0..m-1 of the design.
void index_design(const DataSet& data, DesignTerms& terms,
                  Evaluation evaluation = Evaluation::sparse);

// The same value, bit for bit, and the same clamp as fit_error on the design
// that the terms were built from; walks whole rows where skipping zero terms
// could change a bit.
double fit_error(double* parameters, const DesignTerms& terms, const PhenotypeVector& phenotypes);

// Clamps parameters 0..m-1 into the data's bounds in place, as fit_error
// does. Returns whether every clamped parameter is small enough (at most
// 1e300) for the zero terms of a row to be skipped.
bool clamp_parameters(const DataSet& data, double* parameters);

// The factor that multiplies each design cell in predict_phenotype, computed
// exactly as there, into values[0..m-1] of n alleles; values[m] is 0 for
// unused slots.
void genotype_values(int alleles, const double* parameters, double* values);

// Sum of squared residuals over every term of every row: the fit error of
// parameters that are already clamped.
double sum_squared_residuals(const DataSet& data, const double* parameters,
                             const PhenotypeVector& phenotypes);

// Explained over total sum of squares about the data's mean; reads the
// parameters unchanged and guards no division.
double r_squared(const DataSet& data, const double* parameters,
                 const PhenotypeVector& phenotypes);

// The same value, bit for bit, from the indexed design.
double r_squared(const double* parameters, const DesignTerms& terms,
                 const PhenotypeVector& phenotypes);
