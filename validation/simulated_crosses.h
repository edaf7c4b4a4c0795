// Simulated crosses for the validation of the effect tests: parents of random
// genotypes, the legacy design A of their offspring, phenotypes from known
// effects plus normal noise, and random permutations. Everything from one
// 64-bit generator with its own uniform and normal draws, so that a seed
// gives the same data on every platform.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace simulated {

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    double uniform() {  // in (0, 1)
        return (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53;
    }
    int below(int n) {  // 0..n-1
        return static_cast<int>(uniform() * n);
    }
    double normal() {  // Box and Muller, one of the pair
        const double radius = std::sqrt(-2.0 * std::log(uniform()));
        return radius * std::cos(2.0 * 3.14159265358979323846 * uniform());
    }

private:
    std::mt19937_64 engine_;
};

inline int parameter_count(int alleles) { return alleles + alleles * (alleles - 1) / 2; }

// Column of the pair (first, second), first < second: pairs follow the
// alleles in the order (0,1), (0,2), ..., (1,2), ...
inline int pair_column(int alleles, int first, int second) {
    int column = alleles;
    for (int f = 0; f < first; ++f) column += alleles - 1 - f;
    return column + second - first - 1;
}

// Row i: each of the four parental combinations with probability 1/4; a
// homozygote kk adds 2 to column k, a heterozygote ab adds 1 to a, b and the
// pair's column.
inline Eigen::MatrixXd random_design(int alleles, int crosses, Random& random) {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(crosses, parameter_count(alleles));
    for (int i = 0; i < crosses; ++i) {
        int parent[4];
        for (int& x : parent) x = random.below(alleles);
        for (int s = 0; s < 2; ++s) {
            for (int t = 2; t < 4; ++t) {
                const int x = std::min(parent[s], parent[t]);
                const int y = std::max(parent[s], parent[t]);
                if (x == y) {
                    a(i, x) += 0.5;
                } else {
                    a(i, x) += 0.25;
                    a(i, y) += 0.25;
                    a(i, pair_column(alleles, x, y)) += 0.25;
                }
            }
        }
    }
    return a;
}

// mean + A effects + noise of the given standard deviation.
inline Eigen::VectorXd phenotypes(const Eigen::MatrixXd& a, const Eigen::VectorXd& effects,
                                  double mean, double noise, Random& random) {
    Eigen::VectorXd y = a * effects;
    for (Eigen::Index i = 0; i < y.size(); ++i) y(i) += mean + noise * random.normal();
    return y;
}

// Fisher and Yates.
inline std::vector<std::vector<int>> random_permutations(int n, int count, Random& random) {
    std::vector<std::vector<int>> list(static_cast<std::size_t>(count));
    for (auto& p : list) {
        p.resize(static_cast<std::size_t>(n));
        std::iota(p.begin(), p.end(), 0);
        for (int i = n - 1; i > 0; --i) std::swap(p[static_cast<std::size_t>(i)], p[static_cast<std::size_t>(random.below(i + 1))]);
    }
    return list;
}

}  // namespace simulated
