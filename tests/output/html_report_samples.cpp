/*
 * Builds fixed sample report inputs for the page tests, with no analysis behind them. A seeded
 * generator supplies the noise. made_up_trait draws allele and pair effects with Bonferroni-style
 * family-wise p-values, a simulated null R squared distribution and its permutation p-value, then
 * fills the effects table. fill_table derives the table from the alleles and pairs, and it appends
 * rather than replaces, so any later change to labels or flags needs the rows cleared and rebuilt.
 * All three samples share the settings that run_header writes.
 */
#include "output/html_report_samples.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// A small fixed generator, so that the pages are the same on every machine.
class Numbers {
public:
    // The same seed gives the same sequence, so each sample page is the same from run to run.
    explicit Numbers(std::uint64_t seed) : state_(seed) {}
    double uniform() {  // in (0, 1)
        // A 64-bit linear congruential step. Unsigned overflow wraps modulo 2^64.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits plus one half, divided by 2^53, fall strictly between 0 and 1. This
        // keeps the log in normal() finite.
        return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
    }
    double normal() {
        // Box–Muller transform: two uniforms make one standard normal draw, and the second draw of
        // the pair is not used.
        return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    }

private:
    std::uint64_t state_;
};

// A normal-approximation p from the z statistic. An se of 0 with a non-zero estimate gives p = 0,
// while 0 / 0 gives NaN.
double two_sided_p(double estimate, double se) { return std::erfc(std::fabs(estimate / se) / std::sqrt(2.0)); }

std::string text(double value) {
    if (std::isnan(value)) return "NA";
    char buffer[32];
    // Four significant digits, so 0.41270 shows as 0.4127.
    std::snprintf(buffer, sizeof buffer, "%.4g", value);
    return buffer;
}

// The effects table as the TSV would give it: alleles, then pairs.
void fill_table(HtmlTrait& t) {
    t.table_columns = {"term", "kind", "estimate", "SE", "p", "family-wise p"};
    double order = 0;
    auto row = [&](const std::string& term, const char* kind, bool estimable, double e, double se,
                   double p, double pf) {
        // An unestimable row shows NA in every figure column and sorts on NaN there.
        const double na = NAN;
        HtmlTableRow r;
        r.cells = {term, kind, text(estimable ? e : na), text(estimable ? se : na),
                   text(estimable ? p : na), text(estimable ? pf : na)};
        // The keys are the row's position, then 0 for alleles and 1 for pairs (told apart by the
        // kind's first letter), then the figures themselves.
        r.sort_keys = {order++, kind[0] == 'a' ? 0.0 : 1.0, estimable ? e : na, estimable ? se : na,
                       estimable ? p : na, estimable ? pf : na};
        t.table_rows.push_back(r);
    };
    for (const auto& a : t.alleles) row(a.label, "allele", a.estimable, a.estimate, a.se, a.p, a.p_family);
    for (const auto& p : t.pairs) {
        // Pair terms join their alleles' labels with ":", so the labels must be final before
        // fill_table runs.
        row(t.alleles[p.i].label + ":" + t.alleles[p.j].label, "pair", p.estimable, p.estimate, p.se, p.p,
            p.p_family);
    }
}

// Null R squared of a model with `parameters` terms over `crosses` crosses:
// roughly Beta((p - 1) / 2, (n - p) / 2), made from sums of squared normals.
std::vector<double> null_r_squared(Numbers& numbers, int permutations, int parameters, int crosses) {
    std::vector<double> values;
    for (int k = 0; k < permutations; ++k) {
        double model = 0, rest = 0;
        // Model and residual are sums of parameters − 1 and crosses − parameters squared normals.
        // With rank 5 and 36 crosses, that is 4 and 31 draws, and R squared is model over the
        // total.
        for (int d = 0; d < parameters - 1; ++d) model += std::pow(numbers.normal(), 2);
        for (int d = 0; d < crosses - parameters; ++d) rest += std::pow(numbers.normal(), 2);
        values.push_back(model / (model + rest));
    }
    return values;
}

HtmlTrait made_up_trait(Numbers& numbers, const std::string& name, int alleles, int crosses,
                        double observed_r_squared, int unestimable_every) {
    HtmlTrait t;
    t.name = name;
    t.crosses = crosses;
    // Every allele plus every unordered pair: 30 alleles give 30 + 435 = 465 parameters.
    t.parameters = alleles + alleles * (alleles - 1) / 2;
    // Each p is multiplied by the whole parameter count and capped at 1.
    const int family = t.parameters;
    for (int k = 0; k < alleles; ++k) {
        HtmlAlleleEffect a;
        a.label = "S";
        a.label += std::to_string(k + 1);  // not "S" + ...: a false -Wrestrict in GCC 12
        a.se = 0.25 + 0.3 * numbers.uniform();
        // Alleles k = 2, 9, 16 and so on get a true effect of 1.6, so some come out significant.
        a.estimate = (k % 7 == 2 ? 1.6 : 0.0) + 0.9 * numbers.normal() * a.se;
        a.p = two_sided_p(a.estimate, a.se);
        a.p_family = std::fmin(1.0, a.p * family);
        t.alleles.push_back(a);
    }
    int unestimable = 0;
    for (int i = 0; i < alleles; ++i) {
        for (int j = i + 1; j < alleles; ++j) {
            HtmlPairEffect p;
            p.i = i;
            p.j = j;
            p.se = 0.4 + 0.5 * numbers.uniform();
            // Pairs whose index sum is 3 modulo 11 get a true effect of 2.8.
            p.estimate = ((i + j) % 11 == 3 ? 2.8 : 0.0) + 0.8 * numbers.normal();
            p.p = two_sided_p(p.estimate, p.se);
            p.p_family = std::fmin(1.0, p.p * family);
            // Zero turns this off. Otherwise pair (i, j) is unestimable when i × alleles + j is a
            // multiple of unestimable_every: with 30 alleles and 37, pair (1, 7) gives 37.
            p.estimable = unestimable_every == 0 || (i * alleles + j) % unestimable_every != 0;
            unestimable += !p.estimable;
            t.pairs.push_back(p);
        }
    }
    // Each unestimable pair lowers the rank by one, and the null R squared below is drawn at that
    // rank.
    t.rank = t.parameters - unestimable;
    t.r_squared = observed_r_squared;
    t.permutation_r_squared = null_r_squared(numbers, 1000, t.rank, crosses);
    int as_large = 0;
    for (double v : t.permutation_r_squared) as_large += v >= observed_r_squared;
    // The count is taken over 1000 draws. The +1 in numerator and denominator keeps p above zero:
    // with no draw as large, p = 1 / 1001.
    t.r_squared_p = (1.0 + as_large) / (1.0 + 1000);
    fill_table(t);
    return t;
}

void run_header(HtmlReportInput& in, const std::string& data) {
    in.title = "quenx report: " + data;
    in.settings = {{"data file", data}, {"method", "exact"}, {"permutations", "1000"},
                   {"bounds", "-10 to 10"}, {"threads", "2"}};
    in.seed = 20261211;
    in.data_checksum = "sha256:3f9a1c0e5b7d2a4468e0c1f2b3a4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6";
}

}  // namespace

HtmlReportInput sample_three_alleles() {
    HtmlReportInput in;
    // The data name, the trait name and the labels below carry <, &, and both kinds of quote, so
    // the page's escaping is exercised everywhere they appear.
    run_header(in, "crosses <3>.csv");
    in.warnings = {"Warning: 2 crosses with a missing trait value were left out"};
    HtmlTrait t;
    t.name = "yield & <b>height</b>";
    t.crosses = 36;
    t.rank = 5;
    t.parameters = 6;
    t.r_squared = 0.4127;
    t.warnings = {"Warning: the pair A1:B&b is not estimable from these crosses"};
    t.alleles = {{"A1", 0.84, 0.31, 0.011, 0.033, true},
                 {"<script>alert(1)</script>", -0.42, 0.35, 0.23, 0.52, true},
                 {"B&b \"q\" 'x'", 0.15, 0.29, 0.61, 0.94, true}};
    // The pair (0, 2) is unestimable, which matches the trait's warning and its rank of 5 out of
    // 6.
    t.pairs = {{0, 1, 0.62, 0.41, 0.14, 0.36, true},
               {0, 2, 0.0, 0.0, 0.0, 0.0, false},
               {1, 2, -1.21, 0.38, 0.002, 0.009, true}};
    Numbers numbers(3);
    t.permutation_r_squared = null_r_squared(numbers, 1000, t.rank, 36);
    int as_large = 0;
    for (double v : t.permutation_r_squared) as_large += v >= t.r_squared;
    // The same (1 + count) / (1 + 1000) rule as made_up_trait.
    t.r_squared_p = (1.0 + as_large) / 1001.0;
    fill_table(t);
    in.traits.push_back(t);
    return in;
}

HtmlReportInput sample_thirty_alleles_two_traits() {
    HtmlReportInput in;
    run_header(in, "trial_2026.csv");
    Numbers numbers(30);
    in.traits.push_back(made_up_trait(numbers, "yield", 30, 2400, 0.3120, 37));
    in.traits.push_back(made_up_trait(numbers, "height", 30, 2380, 0.2140, 0));
    in.traits.back().warnings = {"Warning: 14 permutation fits were not certified optimal"};
    // The second trait is a field trial's, with four environments' allele
    // effects (one not estimable in each): no R squared under permutation.
    HtmlTrait& trial = in.traits.back();
    // Cleared after made_up_trait filled it, so this trait has no permutation histogram and its
    // p-value is shown as the global test's.
    trial.permutation_r_squared.clear();
    trial.trial = {{"global F test of the genetic effects given the trial's terms",
                    "F 1.87 on 464 and 1900 degrees of freedom, p 0.001"},
                   {"share of the sum of squares: site & <year>", "0.41"}};
    for (const char* name : {"north", "south & <b>east</b>", "west", "1999"}) {
        // Each environment copies the trial's allele effects and adds normal noise with standard
        // deviation 0.5.
        HtmlEnvironment environment{name, trial.alleles};
        for (auto& a : environment.alleles) a.estimate += 0.5 * numbers.normal();
        // The environment's index plus 3 picks the allele, so indices 3, 4, 5 and 6 across the
        // four environments: one unestimable allele in each.
        environment.alleles[trial.environments.size() + 3].estimable = false;
        trial.environments.push_back(environment);
    }
    return in;
}

HtmlReportInput sample_sixty_alleles() {
    HtmlReportInput in;
    run_header(in, "diversity_panel.tsv");
    Numbers numbers(60);
    in.traits.push_back(made_up_trait(numbers, "flowering time", 60, 9000, 0.2410, 53));
    auto& t = in.traits.back();
    // Labels at k = 0, 9, 18 and so on (S1, S10, …) are lengthened so the heat map has labels to
    // cut.
    for (std::size_t k = 0; k < t.alleles.size(); k += 9) t.alleles[k].label = "landrace_" + t.alleles[k].label + "_Sahel_2019";
    t.alleles[4].estimable = false;
    // The labels and allele 5's flag changed after made_up_trait built the table. fill_table
    // appends, so the old rows are cleared first.
    t.table_rows.clear();
    fill_table(t);
    return in;
}

int estimable_pairs(const HtmlReportInput& input) {
    int count = 0;
    for (const auto& t : input.traits) {
        // Each estimable pair adds one to the count.
        for (const auto& p : t.pairs) count += p.estimable;
    }
    return count;
}
