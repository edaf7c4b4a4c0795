#include "output/results_lines.h"

#include "output/append.h"

namespace {

using report_text::append;

}  // namespace

std::string console_report(const DataSet& data, const Estimates& estimates,
                           const FitRSquared& fit_r_squared, const PValues& p_values) {
    const int m = data.parameters;
    std::string out;
    append(out, "%12.4f%12.3f\n%12.4f\n", fit_r_squared[0], p_values[m], data.mean);
    for (int j = 0; j < m; ++j) append(out, "%12.4f%12.3f\n", estimates[j][0], p_values[j]);
    return out;
}

std::string results_report(const DataSet& data, const Estimates& estimates,
                           const FitRSquared& fit_r_squared, const PValues& p_values) {
    const int n = data.alleles;
    const int m = data.parameters;
    std::string out;
    append(out, "%18.4f%12.3f\n%18.4f\n", fit_r_squared[0], p_values[m], data.mean);
    for (int a = 0; a < n; ++a) {
        append(out, "%6d%12.4f%12.3f\n", a + 1, estimates[a][0], p_values[a]);
    }
    int c = n;
    for (int a = 0; a < n - 1; ++a) {
        for (int b = a + 1; b < n; ++b) {
            append(out, "%3d%3d%12.4f%12.3f\n", a + 1, b + 1, estimates[c][0], p_values[c]);
            ++c;
        }
    }
    return out;
}
