#include "fit/model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>


namespace {

// Parameters no larger than this keep every term finite, so a term whose
// design cell is zero is a signed zero.
constexpr double SMALL_ENOUGH = 1e300;

}  // namespace

bool clamp_parameters(const DataSet& data, double* parameters) {
    const int m = data.parameters;
    const double lower = data.lower;
    const double upper = data.upper;
    bool small = true;
    // Selects and unconditional stores rather than branches, which a random
    // vertex mispredicts; the same values either way.
    for (int j = 0; j < m; ++j) {
        double x = parameters[j];
        x = x > upper ? upper : x;
        // Worded "not at least" so that a NaN parameter lands on the lower bound.
        x = !(x >= lower) ? lower : x;
        parameters[j] = x;
        small = small & (std::fabs(x) <= SMALL_ENOUGH);
    }
    return small;
}

double sum_squared_residuals(const DataSet& data, const double* parameters,
                             const PhenotypeVector& phenotypes) {
    double sum = 0.0;
    for (int i = 0; i < data.crosses; ++i) {
        const double residual =
            predict_phenotype(data, parameters, data.design[static_cast<std::size_t>(i)]) -
            phenotypes[static_cast<std::size_t>(i)];
        sum += residual * residual;
    }
    return sum;
}

namespace {

// Of the phenotypes about the data's mean, the denominator of R squared.
double total_sum_of_squares(const DataSet& data, const PhenotypeVector& phenotypes) {
    double total = 0.0;
    for (int i = 0; i < data.crosses; ++i) {
        const double deviation = phenotypes[static_cast<std::size_t>(i)] - data.mean;
        total += deviation * deviation;
    }
    return total;
}

}  // namespace

double predict_phenotype(const DataSet& data, const double* parameters, const double* design_row) {
    const int n = data.alleles;
    double value = data.mean;
    for (int k = 0; k < n; ++k) {
        // A homozygote carries its allele's effect twice.
        value += 2.0 * parameters[k] * design_row[k];
    }
    int c = n;
    for (int a = 0; a < n - 1; ++a) {
        for (int b = a + 1; b < n; ++b) {
            value += ((parameters[c] + parameters[b]) + parameters[a]) * design_row[c];
            ++c;
        }
    }
    return value;
}

double fit_error(const DataSet& data, double* parameters, const PhenotypeVector& phenotypes) {
    clamp_parameters(data, parameters);
    return sum_squared_residuals(data, parameters, phenotypes);
}

namespace {

// The kind of cell x among terms' kinds, added if there is room; -1 if not.
int cell_kind_of(DesignTerms& terms, double x) {
    for (int k = 0; k < terms.cell_kinds; ++k) {
        if (std::memcmp(&terms.cell_kind[k], &x, sizeof x) == 0) return k;
    }
    if (terms.cell_kinds == MAX_CELL_KINDS) return -1;
    terms.cell_kind[terms.cell_kinds] = x;
    return terms.cell_kinds++;
}

}  // namespace

void index_design(const DataSet& data, DesignTerms& terms, Evaluation evaluation) {
    const int m = data.parameters;
    const int crosses = data.crosses;
    const Design& design = data.design;
    const auto rows = static_cast<std::size_t>(crosses);
    terms.data = &data;
    terms.walk_whole_row.assign(rows, 0);
    terms.column.resize(rows);
    terms.cell.resize(rows);
    terms.product.resize(rows);
    terms.any_whole_row = false;
    terms.cell_kinds = 0;
    cell_kind_of(terms, 0.0);
    for (int i = 0; i < crosses; ++i) {
        int count = 0;
        bool whole = evaluation == Evaluation::dense;
        for (int j = 0; j < m && !whole; ++j) {
            const double x = design[static_cast<std::size_t>(i)][j];
            if (x == 0.0) continue;
            if (count == MAX_CROSS_TERMS || !std::isfinite(x)) {
                whole = true;
                break;
            }
            const int kind = cell_kind_of(terms, x);
            if (kind < 0) {
                whole = true;
                break;
            }
            terms.column[i][count] = j;
            terms.cell[i][count] = x;
            terms.product[i][count] = static_cast<unsigned>(j * MAX_CELL_KINDS + kind);
            ++count;
        }
        terms.walk_whole_row[i] = whole;
        terms.any_whole_row = terms.any_whole_row || whole;
        for (; count < MAX_CROSS_TERMS; ++count) {
            terms.column[i][count] = m;
            terms.cell[i][count] = 0.0;
            terms.product[i][count] = static_cast<unsigned>(m * MAX_CELL_KINDS);
        }
    }
    // The products used, numbered in column order.
    std::vector<int> number(static_cast<std::size_t>(m + 1) * MAX_CELL_KINDS, -1);
    for (int i = 0; i < crosses; ++i) {
        for (int t = 0; t < MAX_CROSS_TERMS; ++t) number[terms.product[i][t]] = 0;
    }
    terms.product_column.assign(number.size(), 0);
    terms.product_kind.assign(number.size(), 0);
    terms.product_count = 0;
    for (int p = 0; p < (m + 1) * MAX_CELL_KINDS; ++p) {
        if (number[static_cast<std::size_t>(p)] < 0) continue;
        number[static_cast<std::size_t>(p)] = terms.product_count;
        terms.product_column[terms.product_count] = p / MAX_CELL_KINDS;
        terms.product_kind[terms.product_count] = p % MAX_CELL_KINDS;
        ++terms.product_count;
    }
    for (int i = 0; i < crosses; ++i) {
        for (int t = 0; t < MAX_CROSS_TERMS; ++t) {
            terms.product[i][t] = static_cast<unsigned>(number[terms.product[i][t]]) * 8;
        }
    }
}

// 2 p[k] for allele k, then ((p[c] + p[b]) + p[a]) for the pair (a, b) in column c.
void genotype_values(int alleles, const double* parameters, double* values) {
    const int n = alleles;
    for (int k = 0; k < n; ++k) values[k] = 2.0 * parameters[k];
    int c = n;
    for (int a = 0; a < n - 1; ++a) {
        for (int b = a + 1; b < n; ++b) {
            values[c] = (parameters[c] + parameters[b]) + parameters[a];
            ++c;
        }
    }
    values[c] = 0.0;
}

namespace {

// The prediction of cross i from its indexed cells, or from its whole row
// where the index says so. A skipped term is a signed zero, which leaves a
// running prediction as it is but for the sign of a zero prediction;
// squaring a residual or a deviation removes that sign.
double indexed_prediction(const double* parameters, const double* values,
                          const DesignTerms& terms, int i) {
    const DataSet& data = *terms.data;
    if (terms.walk_whole_row[i]) {
        return predict_phenotype(data, parameters, data.design[static_cast<std::size_t>(i)]);
    }
    double prediction = data.mean;
    for (int t = 0; t < MAX_CROSS_TERMS; ++t) {
        prediction += values[terms.column[i][t]] * terms.cell[i][t];
    }
    return prediction;
}

// Parameters no larger than this keep every genotype value finite.
bool small_enough(const double* parameters, int m) {
    for (int j = 0; j < m; ++j) {
        if (!(std::fabs(parameters[j]) <= SMALL_ENOUGH)) return false;
    }
    return true;
}

// The sum of squared residuals when no row is walked whole. A function of
// its own, with no call and nothing to destroy after the loop, so that the
// running sum stays in a register: the chain of additions is the whole cost
// of a cross.
[[gnu::noinline]] double indexed_sum(const DesignTerms& terms, const double* values,
                                     const double* phenotypes) {
    const int crosses = terms.data->crosses;
    const auto* const column = terms.column.data();
    const auto* const cell = terms.cell.data();
    const double mean = terms.data->mean;
    double sum = 0.0;
    for (int i = 0; i < crosses; ++i) {
        double prediction = mean;
        for (int t = 0; t < MAX_CROSS_TERMS; ++t) {
            prediction += values[column[i][t]] * cell[i][t];
        }
        const double residual = prediction - phenotypes[i];
        sum += residual * residual;
    }
    return sum;
}

}  // namespace

double fit_error(double* parameters, const DesignTerms& terms, const PhenotypeVector& phenotypes) {
    // With huge parameters a zero term could be inf * 0, a NaN: walk every term.
    const DataSet& data = *terms.data;
    if (!clamp_parameters(data, parameters)) {
        return sum_squared_residuals(data, parameters, phenotypes);
    }
    Scratch values(static_cast<std::size_t>(data.parameters) + 1);
    genotype_values(data.alleles, parameters, values.data());
    const int crosses = data.crosses;
    const double* const y = phenotypes.data();
    if (!terms.any_whole_row) return indexed_sum(terms, values.data(), y);
    double sum = 0.0;
    for (int i = 0; i < crosses; ++i) {
        const double residual = indexed_prediction(parameters, values.data(), terms, i) - y[i];
        sum += residual * residual;
    }
    return sum;
}

double r_squared(const DataSet& data, const double* parameters,
                 const PhenotypeVector& phenotypes) {
    const int crosses = data.crosses;
    const double total = total_sum_of_squares(data, phenotypes);
    double explained = 0.0;
    for (int i = 0; i < crosses; ++i) {
        const double deviation =
            predict_phenotype(data, parameters, data.design[static_cast<std::size_t>(i)]) -
            data.mean;
        explained += deviation * deviation;
    }
    return explained / total;
}

double r_squared(const double* parameters, const DesignTerms& terms,
                 const PhenotypeVector& phenotypes) {
    const DataSet& data = *terms.data;
    if (!small_enough(parameters, data.parameters)) return r_squared(data, parameters, phenotypes);
    Scratch values(static_cast<std::size_t>(data.parameters) + 1);
    genotype_values(data.alleles, parameters, values.data());
    const int crosses = data.crosses;
    const double total = total_sum_of_squares(data, phenotypes);
    double explained = 0.0;
    for (int i = 0; i < crosses; ++i) {
        const double deviation = indexed_prediction(parameters, values.data(), terms, i) - data.mean;
        explained += deviation * deviation;
    }
    return explained / total;
}
