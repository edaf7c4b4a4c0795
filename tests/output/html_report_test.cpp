/*
 * Checks the drawing helpers of the html namespace one by one, then whole pages built from the
 * sample inputs. The helpers cover scales, tick steps, ticks and domains, tick labels, colours,
 * escaping, label thinning and cutting, and histograms. Pages are checked by counting and locating
 * markup in the output: the order of the parts, one heat-map cell per pair, markers for
 * significance, escaped labels, and no external resource. Thin or inconsistent input must give a
 * complete page that says what is missing, or an invalid_argument exception.
 */
#include "output/html_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "output/html_report_samples.h"

namespace {

using namespace html;

// Matches do not overlap, because the search resumes past the end of each one: "aa" occurs twice
// in "aaaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

TEST(HtmlPieces, LinearScale) {
    // Each scale is domain then range: {0, 1, 200, 0} maps 0.25 to 200 + 0.25 × (0 − 200) = 150.
    struct Case {
        LinearScale scale;
        double value, expected;
    } cases[] = {
        {{0, 10, 0, 100}, 5, 50},       {{0, 10, 0, 100}, 0, 0},    {{0, 10, 0, 100}, 10, 100},
        {{0, 1, 200, 0}, 0.25, 150},    // a y axis: up is smaller
        {{-2, 2, 10, 50}, -1, 20},      {{0, 1, 0, 10}, 2, 20},     // beyond the domain
        {{3, 3, 0, 10}, 3, 5},          {{3, 3, 0, 10}, 7, 5},      // one-point domain: the middle
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.scale(c.value), c.expected) << c.value;
}

TEST(HtmlPieces, NiceStepIsOneTwoOrFiveTimesAPowerOfTen) {
    struct Case {
        double lo, hi;
        int target;
        double expected;
    } cases[] = {
        {0, 1, 10, 0.1},  {0, 1, 5, 0.2},      {0, 1, 2, 0.5},     {0, 100, 4, 20},
        {-3, 7, 5, 2},    {0, 0.037, 4, 0.01}, {0, 1e6, 5, 2e5},   {7, -3, 5, 2},
        {5, 5, 4, 1},     {0, INFINITY, 4, 1}, {0, NAN, 4, 1},     {0, 1, 0, 1},
        {-1e308, 1e308, 4, 5e307},  // a span beyond the largest double
    };
    // 100 over 4 is 25, yet the expected step is 20. Reversed ends give the same step as the
    // sorted ones, and an empty, infinite or NaN span, or a target of 0, gives 1.
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(nice_step(c.lo, c.hi, c.target), c.expected) << c.lo << " " << c.hi << " " << c.target;
    }
}

TEST(HtmlPieces, NiceTicksAreExactDecimalsWithinTheRange) {
    struct Case {
        double lo, hi;
        int target;
        std::vector<double> expected;
    } cases[] = {
        {0, 1, 5, {0, 0.2, 0.4, 0.6, 0.8, 1}},
        {1, 0, 5, {0, 0.2, 0.4, 0.6, 0.8, 1}},
        {-0.35, 0.72, 4, {-0.2, 0, 0.2, 0.4, 0.6}},
        {0.1, 0.3, 2, {0.1, 0.2, 0.3}},  // 0.3 / 0.1 falls just short of 3
        {-1500, 2600, 4, {-1000, 0, 1000, 2000}},
        {2, 2, 4, {2}},
        {0, NAN, 4, {}},
    };
    // Ticks are multiples of the step inside the range: −0.35 to 0.72 with step 0.2 gives −0.2 to
    // 0.6. A NaN end gives no ticks.
    for (const auto& c : cases) EXPECT_EQ(nice_ticks(c.lo, c.hi, c.target), c.expected) << c.lo << " " << c.hi;
}

TEST(HtmlPieces, NiceDomainWidensToWholeSteps) {
    struct Case {
        double lo, hi;
        int target;
        double d0, d1;
    } cases[] = {
        {0.03, 0.87, 5, 0, 1}, {-1.3, 2.1, 6, -1.5, 2.5}, {0, 0.8, 4, 0, 0.8}, {0, 1.21, 4, 0, 1.4},
    };
    // Ends move outward to whole steps: 0.03 to 0.87 becomes 0 to 1, and 1.21 rises to 1.4. Ends
    // already on a step, as in 0 to 0.8, stay.
    for (const auto& c : cases) {
        const auto [d0, d1] = nice_domain(c.lo, c.hi, c.target);
        EXPECT_EQ(d0, c.d0) << c.lo << " " << c.hi;
        EXPECT_EQ(d1, c.d1) << c.lo << " " << c.hi;
    }
}

TEST(HtmlPieces, TickLabels) {
    struct Case {
        double value, step;
        const char* expected;
    } cases[] = {
        {0.2, 0.2, "0.2"},     {1, 0.2, "1.0"},          {-1e-17, 0.1, "0.0"},  {-0.0, 1, "0"},
        {1500, 500, "1500"},   {0.00025, 0.00005, "0.00025"}, {0.5, 0.5, "0.5"}, {3, 1, "3"},
        {-0.6, 0.2, "-0.6"},   {2e9, 1e9, "2e+09"},       {NAN, 1, "NaN"},       {-INFINITY, 1, "-Inf"},
    };
    // The step sets the decimals, so with step 0.2 the value 1 prints as 1.0. A tiny negative
    // rounding error prints as 0.0, not −0.0.
    for (const auto& c : cases) EXPECT_EQ(tick_label(c.value, c.step), c.expected) << c.value;
}

// Blends from the near-white centre towards red for positive values or blue for negative ones,
// clamped at plus or minus limit. A limit that is zero, negative or NaN leaves every value at the
// centre colour.
TEST(HtmlPieces, DivergingColour) {
    struct Case {
        double value, limit;
        const char* expected;
    } cases[] = {
        {0, 1, "#f7f7f7"},         // centre
        {1, 1, "#b2182b"},         {-1, 1, "#2166ac"},     // endpoints
        {5, 1, "#b2182b"},         {-7, 2, "#2166ac"},     // clamped
        {INFINITY, 1, "#b2182b"},  {-INFINITY, 1, "#2166ac"},
        // Halfway: 247 + (178 - 247) / 2 = 212.5 -> d5, 135.5 -> 88, 145 -> 91.
        {0.5, 1, "#d58891"},
        // A quarter towards blue: 247 - 214 / 4 = 193.5 -> c2, 211.25 -> d3, 228.25 -> e4.
        {-0.25, 1, "#c2d3e4"},
        {NAN, 1, "#999999"},                                // no value: grey
        {0.3, 0, "#f7f7f7"},       {0.3, NAN, "#f7f7f7"},  {-2, -1, "#f7f7f7"},  // no scale
    };
    for (const auto& c : cases) EXPECT_EQ(diverging_colour(c.value, c.limit), c.expected) << c.value << " " << c.limit;
}

TEST(HtmlPieces, Escape) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b", "a&amp;b"},
        {"&amp;", "&amp;amp;"},
        {"\"x\" 'y'", "&quot;x&quot; &#39;y&#39;"},
        {"S\x01x\x7f", "S\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {"tab\tline\r\n", "tab\tline\r\n"},
        {"\xC2\xB5m \xC3\xA9t\xC3\xA9", "\xC2\xB5m \xC3\xA9t\xC3\xA9"},  // UTF-8 kept
        // Not UTF-8: each such byte as \xHH, as the other outputs show it.
        {"S\xE9 <b>", "S\\xE9 &lt;b&gt;"},
        {"\xC3\xA9\xFF\x01", "\xC3\xA9\\xFF\\x01"},
        {"", ""},
    };
    // & is escaped even when it already begins an entity. In valid UTF-8 a control byte other than
    // tab, CR or LF becomes U+FFFD, but after an invalid byte a control byte is written as \x01
    // text.
    for (const auto& c : cases) EXPECT_EQ(escape(c.text), c.expected) << c.text;
}

TEST(HtmlPieces, LabelStride) {
    struct Case {
        int count;
        double length, spacing;
        int expected;
    } cases[] = {
        {3, 132, 14, 1},  {10, 140, 14, 1},  // all fit, exactly
        {59, 708, 14, 2}, {60, 600, 14, 2},  {60, 300, 14, 3}, {60, 60, 14, 14},
        {1, 5, 14, 1},    {10, 0, 14, 10},   {0, 100, 14, 1},
    };
    // 60 labels at 14 pixels each need 840 pixels. In 300 that is 2.8, so every third label is
    // drawn. The stride never exceeds the count and never falls below 1.
    for (const auto& c : cases) {
        EXPECT_EQ(label_stride(c.count, c.length, c.spacing), c.expected) << c.count << " " << c.length;
    }
}

TEST(HtmlPieces, ShortenLabelCountsCharactersNotBytes) {
    struct Case {
        const char* text;
        int max_chars;
        const char* expected;
    } cases[] = {
        {"S10", 14, "S10"},
        {"abcdefghijklmnop", 5, "abcd\xE2\x80\xA6"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4, "\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
        {"abc", 1, "\xE2\x80\xA6"},
        {"", 3, ""},
    };
    // A longer text keeps max_chars − 1 characters and an ellipsis. A text exactly max_chars
    // characters long is kept whole.
    for (const auto& c : cases) EXPECT_EQ(shorten_label(c.text, c.max_chars), c.expected) << c.text;
}

TEST(HtmlPieces, HistogramBinsEveryFiniteValueAndReachesTheObserved) {
    // The edges run from the smallest value up to the observed 0.5 in steps of 0.1. NaN and
    // infinity are counted apart in not_finite.
    const Histogram h = make_histogram({0.1, 0.15, 0.2, 0.25, 0.3, NAN, INFINITY}, 0.5, 5);
    EXPECT_EQ(h.edges, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}));
    EXPECT_EQ(h.counts, (std::vector<int>{2, 2, 1, 0}));  // 0.2 opens its bin
    EXPECT_EQ(h.not_finite, 2);

    const Histogram top = make_histogram({0, 0.5, 1}, 0.25, 2);  // the last bin is closed
    EXPECT_EQ(top.edges, (std::vector<double>{0, 0.5, 1}));
    EXPECT_EQ(top.counts, (std::vector<int>{1, 2}));

    const Histogram same = make_histogram({0.2, 0.2}, 0.2, 10);
    ASSERT_FALSE(same.counts.empty());
    EXPECT_LE(same.edges.front(), 0.2);
    EXPECT_GT(same.edges.back(), 0.2);
    // The two equal values may land in the first bin or the last. The sum covers both ends, counts
    // a single bin once, and must come to 2.
    EXPECT_EQ(same.counts[0] + same.counts.back() - (same.counts.size() == 1 ? same.counts[0] : 0), 2);

    // No values and a NaN observed value: no bins at all.
    EXPECT_TRUE(make_histogram({}, NAN, 10).counts.empty());

    // Ends far apart or far from zero: a bounded number of bins, every value in one.
    for (const auto& values : {std::vector<double>{-1e308, 1e308}, std::vector<double>{1e16, 1e16 + 2},
                               std::vector<double>{-1e-300, 1e-300}}) {
        // The observed value is the first value, so the range is only the values' own span.
        const Histogram far = make_histogram(values, values[0], 20);
        EXPECT_LE(far.counts.size(), 210u);
        int total = 0;
        for (const int c : far.counts) total += c;
        EXPECT_EQ(total, 2) << values[0];
    }
    // Ticks over a span this small, this far from zero, must stay bounded too.
    EXPECT_LE(nice_ticks(1e16, 1e16 + 2, 5).size(), 60u);
}

// The page of three alleles: every part, the escaped labels, one cell per
// estimable pair.
TEST(HtmlReport, ThreeAllelePage) {
    // The sample's labels carry markup and quotes, so the counts below check escaping as well as
    // structure.
    const HtmlReportInput input = sample_three_alleles();
    const std::string page = html_report(input);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
    // Settings, seed, checksum and both warnings come before the first trait.
    const auto trait = page.find("<section class=\"trait\"");
    ASSERT_NE(trait, std::string::npos);
    for (const char* top : {"<th>method</th><td>exact</td>", "<th>seed</th><td>20261211</td>",
                            "sha256:3f9a1c0e", "crosses &lt;3&gt;.csv",
                            "Warning: 2 crosses with a missing trait value were left out"}) {
        const auto at = page.find(top);
        EXPECT_NE(at, std::string::npos) << top;
        EXPECT_LT(at, trait) << top;
    }
    EXPECT_NE(page.find("Warning: the pair A1:B&amp;b is not estimable"), std::string::npos);
    EXPECT_NE(page.find("R&sup2; = <b>0.4127</b>"), std::string::npos);
    EXPECT_NE(page.find("36 crosses used &middot; rank 5 of 6 parameters"), std::string::npos);
    EXPECT_NE(page.find("<h2>Trait yield &amp; &lt;b&gt;height&lt;/b&gt;</h2>"), std::string::npos);

    // The four pictures and the table, in this order.
    std::size_t last = trait;
    for (const char* part : {"<svg class=\"alleles\"", "<div class=\"scroll heat\">", "<svg class=\"histogram\"",
                             "<table class=\"effects\">"}) {
        const auto at = page.find(part);
        EXPECT_NE(at, std::string::npos) << part;
        EXPECT_GT(at, last) << part;
        last = at;
    }
    // The cell count is tied to estimable_pairs, so changing the sample's flags keeps this check
    // true.
    EXPECT_EQ(count(page, "<rect class=\"cell\""), estimable_pairs(input));
    EXPECT_EQ(count(page, "<rect class=\"cell\""), 2);
    EXPECT_EQ(count(page, "<rect class=\"cell-na\""), 1);
    // The hatch pattern fills the one unestimable cell and the key's swatch.
    EXPECT_EQ(count(page, "fill=\"url(#hatch-1)\""), 2);  // the cell and the legend's swatch
    EXPECT_EQ(count(page, "<line class=\"observed\""), 1);
    // Each bar's title ends in "permutations", so the bar and title counts must agree.
    EXPECT_EQ(count(page, "<rect class=\"bar\""), count(page, "permutations</title></rect>"));
    // A1 alone has a family-wise p below 0.05 (and the key shows one of each).
    EXPECT_EQ(count(page, "<circle class=\"sig\""), 2);
    EXPECT_EQ(count(page, "<circle class=\"nonsig\""), 3);
    // The pair B&b : <script> (family-wise p 0.009) is marked.
    EXPECT_EQ(count(page, "<circle class=\"mark\""), 2);  // and the legend's
    // Six rows: three alleles and three pairs.
    EXPECT_EQ(count(page, "<tr><td data-key="), 6);

    // A label's markup is text, in content and in titles alike.
    EXPECT_EQ(count(page, "<script"), 1);  // the page's own
    EXPECT_EQ(count(page, "</script>"), 1);
    // At least four escaped copies, because the label appears in visible text and in hover titles.
    EXPECT_GE(count(page, "&lt;script&gt;alert(1)&lt;/script&gt;"), 4);
    EXPECT_NE(page.find("<title>&lt;script&gt;alert(1)&lt;/script&gt; : B&amp;b &quot;q&quot; &#39;x&#39;: "
                        "estimate -1.21, SE 0.38, p 0.002, family-wise p 0.009</title>"),
              std::string::npos);
    // Alleles in label order in the allele plot.
    const auto plot = page.find("<svg class=\"alleles\"");
    // Each label is looked for after the plot's start, as the text of an element.
    const auto a1 = page.find(">A1<", plot), script = page.find(">&lt;script&gt;", plot),
               b = page.find(">B&amp;b", plot);
    EXPECT_LT(a1, script);
    EXPECT_LT(script, b);

    // Nothing is fetched: no source, link, import or external url.
    for (const char* external : {"src=", "<link", "@import", "http:", "https:", "url(h", "url(/", "url(."}) {
        EXPECT_EQ(page.find(external), std::string::npos) << external;
    }
}

// The sixty-allele sample has 60 × 59 / 2 = 1770 pairs. The cell and cell-na rectangles together
// must cover every one.
TEST(HtmlReport, OneCellPerEstimablePairWithManyAlleles) {
    for (const auto& input : {sample_thirty_alleles_two_traits(), sample_sixty_alleles()}) {
        const std::string page = html_report(input);
        EXPECT_EQ(count(page, "<rect class=\"cell\""), estimable_pairs(input));
        int pairs = 0;
        for (const auto& t : input.traits) pairs += static_cast<int>(t.pairs.size());
        EXPECT_EQ(count(page, "<rect class=\"cell\"") + count(page, "<rect class=\"cell-na\""), pairs);
        EXPECT_EQ(count(page, "<section class=\"trait\""), static_cast<int>(input.traits.size()));
    }
}

// A field trial's trait: its section's lines, escaped; a point (and an
// interval) per estimable allele effect per environment, each environment
// in the key; its R squared's p-value is the global test's, with no
// permutation histogram.
TEST(HtmlReport, ATrialsTraitShowsItsTestsAndEachEnvironmentsAlleleEffects) {
    const HtmlReportInput input = sample_thirty_alleles_two_traits();
    const std::string page = html_report(input);
    const HtmlTrait& trial = input.traits[1];
    EXPECT_EQ(count(page, "<h3>Trial terms</h3>"), 1);
    EXPECT_EQ(count(page, "<h3>Allele effects per environment</h3>"), 1);
    // The trial's permutation values were cleared, so only the first trait's histogram appears.
    EXPECT_EQ(count(page, "<h3>R&sup2; under permutation</h3>"), 1);  // the first trait's
    EXPECT_EQ(count(page, "global F test's p = "), 1);
    EXPECT_NE(page.find("<th>share of the sum of squares: site &amp; &lt;year&gt;</th>"), std::string::npos);
    // The environment name "south & <b>east</b>" must appear only escaped.
    EXPECT_EQ(page.find("<b>east</b>"), std::string::npos);
    int estimable = 0;
    for (const HtmlEnvironment& e : trial.environments) {
        for (const HtmlAlleleEffect& a : e.alleles) estimable += a.estimable;
        // The key names it, whole on hover.
        std::string key = "<title>";
        key += escape(e.name);
        key += "</title></text>";
        EXPECT_NE(page.find(key), std::string::npos) << e.name;
    }
    // 30 alleles in each of 4 environments, less the one unestimable allele in each.
    EXPECT_EQ(estimable, 4 * 30 - 4);
    EXPECT_EQ(count(page, "<g class=\"environment-effect\">"), estimable);
}

TEST(HtmlReport, SixtyAllelesThinTheHeatMapLabels) {
    const std::string page = html_report(sample_sixty_alleles());
    const auto heat = page.find("<div class=\"scroll heat\">");
    const auto end = page.find("</svg></div>", heat);
    const std::string map = page.substr(heat, end - heat);
    // 59 rows and 59 columns: at 12 pixels a cell every other label is drawn.
    const int labels = count(map, "</title></text>");  // axis labels carry their whole text
    EXPECT_LT(labels, 59 + 59);
    EXPECT_GT(labels, 59);
    // A cut label shows whole on hover.
    EXPECT_NE(map.find("landrace_S10_\xE2\x80\xA6<title>landrace_S10_Sahel_2019</title>"), std::string::npos);
    // Allele 5 is index 4, set unestimable in the sample.
    EXPECT_NE(page.find("not estimable</text>"), std::string::npos);  // allele 5
}

// Little or odd input still makes a whole page that says what is missing.
TEST(HtmlReport, SaysWhatThereIsNothingToDraw) {
    // The first trait is left entirely default. The second has one allele and nothing finite to
    // plot.
    HtmlReportInput input;
    input.title = "nothing";
    input.traits.resize(2);
    input.traits[0].name = "empty";
    input.traits[1].name = "one allele, no finite figures";
    input.traits[1].r_squared = NAN;
    input.traits[1].alleles = {{"S1", NAN, NAN, NAN, NAN, true}};
    input.traits[1].permutation_r_squared = {NAN, INFINITY};
    const std::string page = html_report(input);
    // Neither trait has two alleles: the first has none and the second has one.
    EXPECT_EQ(count(page, "Fewer than two alleles: no pairs."), 2);
    // The second trait's values are only NaN and infinity, so neither trait has a finite value to
    // bin.
    EXPECT_EQ(count(page, "No permutation values to show."), 2);
    EXPECT_EQ(count(page, "no finite estimate"), 1);
    EXPECT_EQ(count(page, "No warnings for the run."), 1);
    // NaN figures must be written another way, never in the printf spelling.
    EXPECT_EQ(page.find("nan"), std::string::npos);  // no printf spelling of NaN anywhere
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
}

TEST(HtmlReport, RefusesInputItCannotDrawTruthfully) {
    struct Case {
        const char* name;
        void (*spoil)(HtmlReportInput&);
    } cases[] = {
        {"same allele twice", [](HtmlReportInput& in) { in.traits[0].pairs[0].j = 0; }},
        {"allele beyond the last", [](HtmlReportInput& in) { in.traits[0].pairs[0].j = 3; }},
        {"negative allele", [](HtmlReportInput& in) { in.traits[0].pairs[0].i = -1; }},
        {"pair given twice", [](HtmlReportInput& in) {
             // (1, 0) names the same pair as (0, 1), already stored at index 0, so the pair
             // appears twice.
             in.traits[0].pairs[2].i = 1;
             in.traits[0].pairs[2].j = 0;
         }},
        {"row short of a cell", [](HtmlReportInput& in) { in.traits[0].table_rows[3].cells.pop_back(); }},
        {"row short of a key", [](HtmlReportInput& in) { in.traits[0].table_rows[0].sort_keys.pop_back(); }},
    };
    for (const auto& c : cases) {
        HtmlReportInput input = sample_three_alleles();
        c.spoil(input);
        EXPECT_THROW(html_report(input), std::invalid_argument) << c.name;
    }
    HtmlReportInput reversed = sample_three_alleles();
    // The swap leaves (2, 1). The page must read it as (1, 2) and give the very same output.
    std::swap(reversed.traits[0].pairs[2].i, reversed.traits[0].pairs[2].j);  // (2, 1) is the pair (1, 2)
    EXPECT_EQ(html_report(reversed), html_report(sample_three_alleles()));
}

}  // namespace
