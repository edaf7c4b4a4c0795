// One self-contained HTML page of a run's results, for looking rather than
// reading: per trait the model line, allele effects with intervals, the pair
// effects as a heat map, the permutation distribution of R squared and the
// effects table. Inline SVG, CSS and one small script; nothing is fetched.
// Works from plain values, so that it can be filled from any run's results.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct HtmlAlleleEffect {
    std::string label;
    double estimate = 0.0;
    double se = 0.0;
    double p = 0.0;         // the effect's own p-value
    double p_family = 0.0;  // family-wise: below 0.05 marks the point
    bool estimable = true;  // otherwise no point or interval is drawn
};

struct HtmlPairEffect {
    int i = 0, j = 0;  // allele positions in HtmlTrait::alleles, i != j
    double estimate = 0.0;
    double se = 0.0;
    double p = 0.0;
    double p_family = 0.0;
    bool estimable = true;  // otherwise the cell is hatched
};

// One row of the effects table: its cells as shown, and per cell the number
// it sorts by (NaN: no number, sorts last either way).
struct HtmlTableRow {
    std::vector<std::string> cells;
    std::vector<double> sort_keys;
};

// One environment's allele effects (a field trial's allele-by-environment
// model), in the order of HtmlTrait::alleles.
struct HtmlEnvironment {
    std::string name;
    std::vector<HtmlAlleleEffect> alleles;
};

struct HtmlTrait {
    std::string name;
    double r_squared = 0.0;
    double r_squared_p = 0.0;
    int crosses = 0;     // used for this trait
    int rank = 0;        // of the design
    int parameters = 0;  // the rank's "of"
    std::vector<std::string> warnings;  // this trait's own
    std::vector<HtmlAlleleEffect> alleles;  // in label order
    std::vector<HtmlPairEffect> pairs;
    std::vector<double> permutation_r_squared;  // one per permutation
    std::vector<std::string> table_columns;
    std::vector<HtmlTableRow> table_rows;  // in the order the page first shows
    // A field trial's model: what its section shows (what, value), in this
    // order; r_squared_p is then the global F test's, and there is no R
    // squared under permutation. Empty without a trial.
    std::vector<std::pair<std::string, std::string>> trial;
    std::vector<HtmlEnvironment> environments;  // the allele-by-environment model's
};

struct HtmlReportInput {
    std::string title;  // e.g. the program and the data file
    std::vector<std::pair<std::string, std::string>> settings;  // shown in this order
    std::uint32_t seed = 0;
    std::string data_checksum;
    std::vector<std::string> warnings;  // the run's, before any trait's
    std::vector<HtmlTrait> traits;
};

// The whole page. Throws std::invalid_argument for input that cannot be drawn
// truthfully: a pair naming an allele that is not there or the same allele
// twice, the same pair twice, or a table row whose cells and keys do not
// match the columns.
std::string html_report(const HtmlReportInput& input);

// The pieces, exposed for their tests.
namespace html {

// Maps [d0, d1] onto [r0, r1] linearly; a domain of one point maps to the
// middle of the range.
struct LinearScale {
    double d0, d1, r0, r1;
    double operator()(double value) const;
};

// The step of about target_count intervals over [lo, hi]: 1, 2 or 5 times a
// power of ten. 1 when the span is zero or an end is not finite.
double nice_step(double lo, double hi, int target_count);

// Multiples of nice_step(lo, hi, target_count) within [lo, hi] (ends
// included up to rounding), ascending.
std::vector<double> nice_ticks(double lo, double hi, int target_count);

// [lo, hi] widened outwards to multiples of its nice step.
std::pair<double, double> nice_domain(double lo, double hi, int target_count);

// A tick's text: as many decimals as the step needs, never "-0".
std::string tick_label(double value, double step);

// "#rrggbb" of value on a blue-white-red scale: -limit blue, 0 near-white,
// +limit red, linear between, clamped beyond; grey for NaN; the centre for every
// value when limit is not a positive finite number.
std::string diverging_colour(double value, double limit);

// Text safe in element content and in quoted attributes: & < > " ' as
// references, control characters other than tab and line breaks as U+FFFD.
std::string escape(const std::string& text);

// Every how many labels one is drawn so that labels at least min_spacing
// apart fit along a length holding count of them (1 when all fit).
int label_stride(int count, double length, double min_spacing);

// At most max_chars characters (UTF-8 code points) of text, the last one "…"
// when it was cut.
std::string shorten_label(const std::string& text, int max_chars);

struct Histogram {
    std::vector<double> edges;  // counts.size() + 1, ascending
    std::vector<int> counts;    // bin k: [edges[k], edges[k + 1]), the last one closed
    int not_finite = 0;         // values left out
};

// Bins of a nice width about target_bins of which cover the finite values
// and also the value `also` (the observed one), so that it lies on the axis.
Histogram make_histogram(const std::vector<double>& values, double also, int target_bins);

}  // namespace html
