// The distributions the validation needs: Student's t for the ordinary
// least-squares p-values, the binomial for rejection counts and their
// intervals. All from the regularized incomplete beta function, evaluated by
// its continued fraction (modified Lentz).
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>

namespace simulated {

// I_x(a, b).
inline double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const auto fraction = [](double a, double b, double x) {
        constexpr double tiny = 1e-300;
        double c = 1.0;
        double d = 1.0 - (a + b) * x / (a + 1.0);
        if (std::abs(d) < tiny) d = tiny;
        d = 1.0 / d;
        double h = d;
        for (int m = 1; m <= 10000; ++m) {
            const double m2 = 2.0 * m;
            double term = m * (b - m) * x / ((a + m2 - 1.0) * (a + m2));
            d = 1.0 + term * d;
            if (std::abs(d) < tiny) d = tiny;
            c = 1.0 + term / c;
            if (std::abs(c) < tiny) c = tiny;
            d = 1.0 / d;
            h *= d * c;
            term = -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1.0));
            d = 1.0 + term * d;
            if (std::abs(d) < tiny) d = tiny;
            c = 1.0 + term / c;
            if (std::abs(c) < tiny) c = tiny;
            d = 1.0 / d;
            const double step = d * c;
            h *= step;
            if (std::abs(step - 1.0) < 1e-15) break;
        }
        return h;
    };
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                  a * std::log(x) + b * std::log1p(-x));
    if (x < (a + 1.0) / (a + b + 2.0)) return front * fraction(a, b, x) / a;
    return 1.0 - front * fraction(b, a, 1.0 - x) / b;
}

// P(|T| >= |t|) for Student's t with df degrees of freedom.
inline double student_t_two_sided_p(double t, int df) {
    if (std::isnan(t) || df <= 0) return std::nan("");
    return incomplete_beta(0.5 * df, 0.5, df / (df + t * t));
}

// P(X <= k) for X binomial(n, p).
inline double binomial_cdf(long k, long n, double p) {
    if (k < 0) return 0.0;
    if (k >= n) return 1.0;
    return incomplete_beta(static_cast<double>(n - k), static_cast<double>(k + 1), 1.0 - p);
}

// The central interval of counts that a binomial(n, p0) count falls in with
// probability at least `level`: at most (1 - level) / 2 below and above.
inline std::pair<long, long> binomial_acceptance(long n, double p0, double level) {
    const double tail = 0.5 * (1.0 - level);
    long low = 0;
    while (low < n && binomial_cdf(low, n, p0) <= tail) ++low;
    long high = n;
    while (high > 0 && 1.0 - binomial_cdf(high - 1, n, p0) <= tail) --high;
    return {low, high};
}

// Clopper and Pearson's interval for a proportion of k in n.
inline std::pair<double, double> clopper_pearson(long k, long n, double level) {
    const double tail = 0.5 * (1.0 - level);
    // P(X >= k | p) rises with p, P(X <= k | p) falls: bisect each.
    const auto solve = [](auto f, double target) {
        double lo = 0.0, hi = 1.0;
        for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (lo + hi);
            (f(mid) < target ? lo : hi) = mid;
        }
        return 0.5 * (lo + hi);
    };
    const double lower = k == 0 ? 0.0 : solve([&](double p) { return 1.0 - binomial_cdf(k - 1, n, p); }, tail);
    const double upper =
        k == n ? 1.0 : solve([&](double p) { return 1.0 - binomial_cdf(k, n, p); }, 1.0 - tail);
    return {lower, upper};
}

}  // namespace simulated
