// One data set, as read: its sizes, bounds, budget and mean, the design and
// the phenotypes in file order. Read-only once read; everything sized by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

// Doubles laid out row by row; m[i] is row i, so that m[i][j] reads as for a
// two-dimensional array.
class RowMatrix {
public:
    RowMatrix() = default;
    RowMatrix(std::size_t rows, std::size_t columns, double fill = 0.0)
        : rows_(rows), columns_(columns), values_(rows * columns, fill) {}

    void assign(std::size_t rows, std::size_t columns, double fill = 0.0) {
        rows_ = rows;
        columns_ = columns;
        values_.assign(rows * columns, fill);
    }
    // Rows added one at a time, as a reader meets them.
    void append_row(std::size_t columns) {
        columns_ = columns;
        values_.resize((rows_ + 1) * columns, 0.0);
        ++rows_;
    }
    double* operator[](std::size_t i) { return values_.data() + i * columns_; }
    const double* operator[](std::size_t i) const { return values_.data() + i * columns_; }
    std::size_t rows() const { return rows_; }
    std::size_t columns() const { return columns_; }
    double* data() { return values_.data(); }
    const double* data() const { return values_.data(); }

private:
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    std::vector<double> values_;
};

using Design = RowMatrix;                  // crosses x parameters
using PhenotypeVector = std::vector<double>;  // one per cross
using Simplex = RowMatrix;                 // (parameters + 1) vertices x parameters
using VertexErrors = std::vector<double>;  // one per vertex
using Estimates = RowMatrix;               // parameters x fits
using FitRSquared = std::vector<double>;   // one per fit
using PValues = std::vector<double>;       // parameters, then R squared

struct DataSet {
    std::int32_t alleles = 0;     // n
    std::int32_t crosses = 0;     // N
    std::int32_t parameters = 0;  // m = n + n(n - 1)/2
    double lower = 0.0;           // no estimate below it
    double upper = 0.0;           // nor above it
    std::int32_t budget = 0;      // evaluations of one minimisation
    double mean = 0.0;            // of the phenotypes, summed in file order
    Design design;                // N x m offspring genotype probabilities
    PhenotypeVector phenotypes;   // N, file order
    // The alleles' names when the data label them (a table); empty: 1 to n.
    std::vector<std::string> labels;
};

// The mean as the readers sum it: rounded quotients in order, not a total
// divided once, so that every route to a data set gives the same bits.
inline double file_order_mean(const std::vector<double>& values) {
    const double count = static_cast<double>(values.size());
    double mean = 0.0;
    for (const double value : values) mean = value / count + mean;
    return mean;
}

// n + n(n - 1)/2 in 64 bits, for any allele count that a file can name.
inline std::int64_t parameters_of(std::int64_t alleles) {
    return alleles + alleles * (alleles - 1) / 2;
}

// Working storage of `size` doubles: on the stack up to what quen's largest
// data need, on the heap beyond, so that the hot loops at quen's sizes never
// allocate.
class Scratch {
public:
    explicit Scratch(std::size_t size) {
        if (size <= INLINE) {
            pointer_ = local_;
        } else {
            heap_.resize(size);
            pointer_ = heap_.data();
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    double* data() { return pointer_; }
    double& operator[](std::size_t i) { return pointer_[i]; }

private:
    static constexpr std::size_t INLINE = 304;  // 300 parameters and a few spare
    double local_[INLINE];
    std::vector<double> heap_;
    double* pointer_;
};

// Doubles aligned to the widest vector, so that no load straddles two cache
// lines; zeroed when made.
class AlignedDoubles {
public:
    AlignedDoubles() = default;
    explicit AlignedDoubles(std::size_t size) { resize(size); }
    AlignedDoubles(const AlignedDoubles&) = delete;
    AlignedDoubles& operator=(const AlignedDoubles&) = delete;
    ~AlignedDoubles() { release(); }
    void resize(std::size_t size) {
        release();
        values_ = static_cast<double*>(::operator new[](size * sizeof(double) + 64,
                                                        std::align_val_t{64}));
        size_ = size;
        for (std::size_t i = 0; i < size; ++i) values_[i] = 0.0;
    }
    double* data() { return values_; }
    const double* data() const { return values_; }
    double& operator[](std::size_t i) { return values_[i]; }
    const double& operator[](std::size_t i) const { return values_[i]; }
    std::size_t size() const { return size_; }

private:
    void release() {
        if (values_ != nullptr) ::operator delete[](values_, std::align_val_t{64});
        values_ = nullptr;
        size_ = 0;
    }
    double* values_ = nullptr;
    std::size_t size_ = 0;
};
