// Generated data for the benchmarks that time quen's fits.
#pragma once

#include <cstdio>
#include <random>
#include <sstream>
#include <string>

// A data file of crosses of random parents, bounds -10 and 10; each allele
// adds its own effect, so the data carry a signal for the fits to find. The
// same arguments give the same text.
inline std::string additive_cross_data(int alleles, int crosses, int budget) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> allele(1, alleles);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::ostringstream text;
    text << alleles << ' ' << crosses << " -10 10 " << budget << '\n';
    for (int i = 0; i < crosses; ++i) {
        int a[4];
        double phenotype = 20.0;
        for (int& x : a) {
            x = allele(random);
            phenotype += 0.25 * (x % 5);
        }
        char value[32];
        std::snprintf(value, sizeof value, "%.2f", phenotype + noise(random));
        text << a[0] << ' ' << a[1] << ' ' << a[2] << ' ' << a[3] << ' ' << value << '\n';
    }
    return text.str();
}
