/*
 * Builds one self-contained HTML page, with inline CSS and a small sorting script, that reports a
 * run: its settings and warnings, then one section per trait. Each section holds a model line, SVG
 * charts of allele effects, pair effects and, where present, per-environment effects and the
 * permutation distribution of R², followed by a sortable effects table. Every chart maps numbers
 * to pixels with LinearScale, and its axes come from nice_step, nice_ticks and nice_domain, which
 * round spans to 1, 2 or 5 times a power of ten. Text taken from the input passes through escape
 * before it enters markup. html_report runs check on every trait before it writes anything, so the
 * drawing code can index alleles by pair indices and table cells by column without further tests;
 * it then appends the sections to one string in a fixed order.
 */
#include "output/html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "data/escape.h"
#include "output/append.h"

namespace html {

// Maps the domain [d0, d1] linearly onto the range [r0, r1], which may run backwards, as the
// histogram's count axis does from bottom to top. For example, with domain 0..10 and range
// 100..200, the value 2.5 gives 125. A zero-width domain has no slope, so every value maps to the
// middle of the range instead of dividing by zero.
double LinearScale::operator()(double value) const {
    if (d1 == d0) return (r0 + r1) / 2;
    return r0 + (value - d0) / (d1 - d0) * (r1 - r0);
}

// Picks an interval spacing that gives roughly target_count intervals over the span. For lo 0, hi
// 7.3 and 6 intervals, raw is 1.217, magnitude 1 and ratio 1.217, which is below √2, so the step
// is 1. A raw value of 0.37 gives magnitude 0.1 and ratio 3.7, which is at least √10, so the step
// is 0.5.
double nice_step(double lo, double hi, int target_count) {
    // A zero or negative target is raised to 1 so that the division below stays defined.
    const int count = std::max(target_count, 1);
    // Each end divided first, so that a span beyond the largest double still has a step.
    const double raw = std::fabs(hi / count - lo / count);
    // An empty span, a NaN or an infinite bound falls back to a step of 1 rather than taking the
    // logarithm of zero or infinity.
    if (!(raw > 0) || !std::isfinite(raw)) return 1.0;
    // The largest power of ten not above raw, so the ratio lies in [1, 10).
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double ratio = raw / magnitude;
    // Round to the nearest of 1, 2, 5, 10 on a log scale.
    const double factor = ratio >= std::sqrt(50.0) ? 10 : ratio >= std::sqrt(10.0) ? 5
                          : ratio >= std::sqrt(2.0) ? 2 : 1;
    return factor * magnitude;
}

namespace {

// k steps: divides by the step's inverse when that is a whole number, so that
// 3 steps of 0.1 come out as 0.3 and not 0.30000000000000004.
double multiple(double k, double step) {
    // Only steps below one can have a whole-number inverse worth dividing by. The steps nice_step
    // produces, such as 0.5, 0.2 and 0.02, have the inverses 2, 5 and 50; any other step falls
    // through to plain multiplication.
    if (step < 1) {
        const double inverse = std::round(1 / step);
        if (std::fabs(inverse * step - 1) < 1e-9) return k / inverse;
    }
    return k * step;
}

}  // namespace

// Returns every multiple of the nice step inside [lo, hi]. For lo -0.3, hi 1.7 and a target of 6,
// the step is 0.5, first is 0 and last is 3, so the ticks are 0, 0.5, 1 and 1.5. Non-finite bounds
// give no ticks, and reversed bounds are swapped first.
std::vector<double> nice_ticks(double lo, double hi, int target_count) {
    std::vector<double> ticks;
    if (!std::isfinite(lo) || !std::isfinite(hi)) return ticks;
    if (hi < lo) std::swap(lo, hi);
    const double step = nice_step(lo, hi, target_count);
    // The 1e-9 slack keeps a bound that sits on a multiple up to rounding; for example, hi / step
    // of 2.9999999999 still yields the tick at 3 steps.
    const double first = std::ceil(lo / step - 1e-9);
    const double last = std::floor(hi / step + 1e-9);
    // A NaN difference also fails this comparison, so both a runaway count and a NaN count return
    // an empty list instead of looping.
    if (!(last - first <= 10.0 * std::max(target_count, 1) + 10)) return ticks;  // lost precision
    // Counted in whole numbers: far from zero, first + 1 can equal first.
    const int count = static_cast<int>(last - first);
    for (int k = 0; k <= count; ++k) ticks.push_back(multiple(first + k, step));
    return ticks;
}

// Widens [lo, hi] outward to the nearest multiples of the step, so that both ends of an axis fall
// on ticks. For example, -0.3 and 1.7 with 6 ticks give a step of 0.5, hence floor(-0.6) and
// ceil(3.4), and the domain [-0.5, 2]. Non-finite bounds are returned as given.
std::pair<double, double> nice_domain(double lo, double hi, int target_count) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return {lo, hi};
    if (hi < lo) std::swap(lo, hi);
    const double step = nice_step(lo, hi, target_count);
    return {multiple(std::floor(lo / step + 1e-9), step), multiple(std::ceil(hi / step - 1e-9), step)};
}

// Formats a tick with just enough decimals for its step; NaN and the infinities are named the same
// way as in figure.
std::string tick_label(double value, double step) {
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value > 0 ? "Inf" : "-Inf";
    // The threshold scales with the step: with a step of 0.1, anything smaller than 1e-7 in size
    // prints as 0.
    if (std::fabs(value) < std::fabs(step) * 1e-6) value = 0;  // no "-0"
    char text[64];
    // Decimals are ceil(-log10(step)): a step of 0.5 gives 1, a step of 0.02 gives 2, and a step
    // of 5 gives a negative count that is clamped to 0 below.
    const double decimals = std::isfinite(step) && step > 0 ? std::ceil(-std::log10(step) - 1e-9) : 0;
    // Very fine steps or values of a billion or more switch to three significant digits, which
    // keeps the text well inside the 64-byte buffer.
    if (decimals > 9 || std::fabs(value) >= 1e9) {
        std::snprintf(text, sizeof text, "%.3g", value);
    } else {
        std::snprintf(text, sizeof text, "%.*f", static_cast<int>(std::max(decimals, 0.0)), value);
    }
    return text;
}

// Interpolates each channel from the light centre towards blue for negative values or red for
// positive ones, by the magnitude of value / limit clamped to [-1, 1]. For example, value 0.5 with
// limit 1 gives the red channel 247 + 0.5 × (178 − 247) = 212.5, rounded to 213, and the result is
// #d58891. NaN is grey; a limit that is not positive and finite leaves t at 0, so every value gets
// the centre colour.
std::string diverging_colour(double value, double limit) {
    if (std::isnan(value)) return "#999999";
    struct Rgb {
        double r, g, b;
    };
    static constexpr Rgb negative{33, 102, 172}, centre{247, 247, 247}, positive{178, 24, 43};
    double t = 0;
    if (limit > 0 && std::isfinite(limit)) t = std::clamp(value / limit, -1.0, 1.0);
    const Rgb& end = t < 0 ? negative : positive;
    const double f = std::fabs(t);
    auto channel = [f](double from, double to) {
        return static_cast<int>(std::lround(from + f * (to - from)));
    };
    // The channels stay between their two ends, each within 0..255, so "#rrggbb" plus its
    // terminator fits in 8 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", channel(centre.r, end.r),
                  channel(centre.g, end.g), channel(centre.b, end.b));
    return text;
}

// Makes text fit for both element content and quoted attribute values. The five markup characters
// become entities; tab, newline and carriage return pass through; every other control byte and DEL
// becomes a fixed three-byte sequence. Bytes of 0x80 and above are copied unchanged.
std::string escape(const std::string& raw) {
    // The page is UTF-8: bytes that are not are shown as every output shows
    // them, \xHH.
    const std::string text = shown_utf8(raw);
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\t': case '\n': case '\r': out += ch; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// Returns how many labels to advance between drawn labels so that neighbours stand at least
// min_spacing apart. For example, 50 labels over 400 px with a minimum of 14 gives a spacing of 8,
// and 14 / 8 = 1.75 rounds up to 2, so every second label is drawn. The result always lies in [1,
// count]: a minimum that is not positive gives 1, and a length that is not positive gives count.
int label_stride(int count, double length, double min_spacing) {
    if (count <= 1 || !(min_spacing > 0)) return 1;
    if (!(length > 0)) return count;
    const double spacing = length / count;
    if (spacing >= min_spacing) return 1;
    return static_cast<int>(std::clamp(std::ceil(min_spacing / spacing - 1e-9), 1.0, double(count)));
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10, so a
// multi-byte character is never split. If the text is too long, it keeps max_chars − 1 characters
// and appends a three-byte marker, making max_chars in all. For example, "abcdefgh" with a limit
// of 5 gives "abcd" plus the marker; with a limit of 1, any longer text becomes the marker alone.
std::string shorten_label(const std::string& text, int max_chars) {
    max_chars = std::max(max_chars, 1);
    int chars = 0;
    std::size_t cut = text.size();  // byte where character max_chars begins
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars - 1) cut = i;
        ++chars;
    }
    if (chars <= max_chars) return text;
    return text.substr(0, cut) + "\xE2\x80\xA6";
}

// Bins the finite values over a range that also covers `also`, so a marker drawn at that value
// lies on the axis. Non-finite values are only counted. For values between 0.02 and 0.31, `also`
// at 0.45 and a target of 30, the step is 0.02, start is 1 and there are 22 bins, with edges from
// 0.02 to 0.46. With no finite value, and `also` not finite either, edges and counts come back
// empty.
Histogram make_histogram(const std::vector<double>& values, double also, int target_bins) {
    Histogram h;
    double lo = INFINITY, hi = -INFINITY;
    for (const double v : values) {
        if (!std::isfinite(v)) {
            ++h.not_finite;
            continue;
        }
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (std::isfinite(also)) {
        lo = std::min(lo, also);
        hi = std::max(hi, also);
    }
    if (!(lo <= hi)) return h;  // nothing to bin
    // A single distinct value gets a width of its own, so the step is not 0. For example, 0.4
    // becomes [0.4, 0.44], and 0 becomes [0, 1].
    if (hi == lo) hi = lo + (lo == 0 ? 1 : std::fabs(lo) * 0.1);
    const double step = nice_step(lo, hi, target_bins);
    const double start = std::floor(lo / step + 1e-9);
    // About target_bins; bounded should the division have lost all precision.
    const double wanted = std::ceil(hi / step - 1e-9) - start;
    const int bins = static_cast<int>(std::clamp(wanted, 1.0, 10.0 * std::max(target_bins, 1) + 10));
    for (int k = 0; k <= bins; ++k) h.edges.push_back(multiple(start + k, step));
    h.counts.assign(static_cast<std::size_t>(bins), 0);
    for (const double v : values) {
        if (!std::isfinite(v)) continue;
        // Clamping to the last bin makes that bin closed: a value equal to the top edge is counted
        // there, not dropped.
        int k = static_cast<int>(std::clamp(std::floor((v - h.edges[0]) / step), 0.0, bins - 1.0));
        // The division can land a value on an edge in the neighbouring bin.
        while (k + 1 < bins && v >= h.edges[static_cast<std::size_t>(k) + 1]) ++k;
        while (k > 0 && v < h.edges[static_cast<std::size_t>(k)]) --k;
        ++h.counts[static_cast<std::size_t>(k)];
    }
    return h;
}

}  // namespace html

namespace {

using namespace html;

using report_text::append;

// A figure as people read it: significant digits, names for the non-finite.
std::string figure(double value, int digits = 4) {
    // Uses the given number of significant digits; with 4, the value 0.123456 prints as 0.1235.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

// A sort key that reads back as the same double in the page's script; ""
// for no number.
std::string sort_key(double value) {
    if (std::isnan(value)) return "";
    // "Infinity" and "-Infinity" are the spellings that JavaScript's Number accepts; %.17g is
    // enough digits to give back the same double.
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

constexpr double FONT_SIZE = 11;
constexpr double CHAR_WIDTH = 0.62 * FONT_SIZE;  // a generous average, for margins
constexpr int LABEL_CHARS = 14;                  // longer labels are cut, whole in the hover

// Counts one unit per UTF-8 lead byte. Fourteen characters, the most a shortened label has, give
// 14 × 6.82 = 95.48 px.
double text_width(const std::string& shown) {
    int chars = 0;
    for (const char c : shown) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return chars * CHAR_WIDTH;
}

// The widest shortened label; callers add a gap to it to get the left margin of a plot.
double longest_label(const std::vector<HtmlAlleleEffect>& alleles) {
    double width = 0;
    for (const auto& a : alleles) width = std::max(width, text_width(shorten_label(a.label, LABEL_CHARS)));
    return width;
}

// An axis label: cut to LABEL_CHARS, the whole label on hover.
void label_text(std::string& out, double x, double y, const char* anchor, const std::string& label,
                const std::string& transform = "") {
    // The transform is inserted verbatim as extra attribute text, so it has to begin with a space,
    // as the one built in heat_map does. The hover title carries the whole label.
    append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\"%s>%s<title>%s</title></text>\n", x,
           y, anchor, transform.c_str(), escape(shorten_label(label, LABEL_CHARS)).c_str(),
           escape(label).c_str());
}

// NaN compares false here, so a missing family-wise p is drawn as not significant.
bool significant(double p_family) { return p_family < 0.05; }

// Settings appear in the order of in.settings, followed by the seed and the checksum; if there are
// no warnings, a single "none" line stands in their place.
void settings_block(std::string& out, const HtmlReportInput& in) {
    out += "<section class=\"run\">\n<h2>Run</h2>\n<table class=\"settings\">\n";
    for (const auto& [key, value] : in.settings) {
        append(out, "<tr><th>%s</th><td>%s</td></tr>\n", escape(key).c_str(), escape(value).c_str());
    }
    append(out, "<tr><th>seed</th><td>%u</td></tr>\n", static_cast<unsigned>(in.seed));
    append(out, "<tr><th>data checksum</th><td><code>%s</code></td></tr>\n",
           escape(in.data_checksum).c_str());
    out += "</table>\n";
    if (in.warnings.empty()) {
        out += "<p class=\"none\">No warnings for the run.</p>\n";
    } else {
        for (const auto& w : in.warnings) append(out, "<p class=\"warning\">%s</p>\n", escape(w).c_str());
    }
    out += "</section>\n";
}

// The p-value is attributed to permutation only when the trait has no trial terms; this matches
// r_squared_histogram, which draws nothing when trial terms exist.
void model_line(std::string& out, const HtmlTrait& t) {
    append(out,
           "<p class=\"model\">R&sup2; = <b>%s</b> (%s p = %s) &middot; %d crosses used "
           "&middot; rank %d",
           figure(t.r_squared).c_str(), t.trial.empty() ? "permutation" : "global F test's",
           figure(t.r_squared_p, 3).c_str(), t.crosses, t.rank);
    // The parameter count appears only when it is positive.
    if (t.parameters > 0) append(out, " of %d parameters", t.parameters);
    out += "</p>\n";
    for (const auto& w : t.warnings) append(out, "<p class=\"warning\">%s</p>\n", escape(w).c_str());
}

// A horizontal axis at y with ticks, and grid lines up to grid_top.
void x_axis(std::string& out, const LinearScale& x, double y, double grid_top, int tick_count,
            const std::string& title) {
    // The step is computed with the same arguments nice_ticks uses, so each label shows as many
    // decimals as the tick spacing needs. Grid lines run from grid_top down to the axis, tick
    // labels sit 14 px below it and the title 32 px below. The title is written as markup, which
    // is why callers pass entities such as &#177;.
    const double step = nice_step(x.d0, x.d1, tick_count);
    for (const double v : nice_ticks(x.d0, x.d1, tick_count)) {
        const double px = x(v);
        append(out, "<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>\n", px, px,
               grid_top, y);
        append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", px, y + 14,
               tick_label(v, step).c_str());
    }
    append(out, "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>\n", x.r0, x.r1,
           y, y);
    append(out, "<text class=\"axis-title\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
           (x.r0 + x.r1) / 2, y + 32, title.c_str());
}

// Widens [lo, hi] to every drawn effect's 95% interval.
void widen_to_intervals(const std::vector<HtmlAlleleEffect>& effects, double& lo, double& hi) {
    // lo and hi are widened in place, so callers seed them with 0 to keep zero on the axis.
    // Effects that cannot be estimated, or have no finite estimate, are skipped. An SE that is not
    // finite contributes the estimate alone.
    for (const auto& a : effects) {
        if (!a.estimable || !std::isfinite(a.estimate)) continue;
        const double half = std::isfinite(a.se) ? 1.96 * a.se : 0;
        lo = std::min(lo, a.estimate - half);
        hi = std::max(hi, a.estimate + half);
    }
}

// One row per allele, 22 px high for up to 20 alleles and 16 px otherwise, with the domain rounded
// by nice_domain. For example, intervals that together span [-0.3, 1.7] give an axis from -0.5 to
// 2. Each allele is a group whose hover title gives its numbers; the band rectangle is filled on
// hover through the style sheet.
void allele_plot(std::string& out, const HtmlTrait& t) {
    const auto& alleles = t.alleles;
    const int n = static_cast<int>(alleles.size());
    double lo = 0, hi = 0;  // zero always on the axis
    widen_to_intervals(alleles, lo, hi);
    // With no drawable interval, lo and hi are both 0, so the domain becomes [0, 1] rather than a
    // degenerate scale.
    if (lo == hi) hi = lo + 1;
    const auto [d0, d1] = nice_domain(lo, hi, 6);
    const double row = n <= 20 ? 22 : 16;
    const double left = longest_label(alleles) + 14, plot_width = 560, top = 26;
    const double height = top + n * row + 44;
    const LinearScale x{d0, d1, left, left + plot_width};
    out += "<h3>Allele effects</h3>\n";
    append(out,
           "<svg class=\"alleles\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
           "role=\"img\" aria-label=\"allele effects with 95%% intervals\">\n",
           left + plot_width + 20, height, left + plot_width + 20, height);
    // The key, above the plot.
    append(out,
           "<circle class=\"sig\" cx=\"%.1f\" cy=\"10\" r=\"4\"/><text x=\"%.1f\" y=\"14\">family-wise "
           "p &lt; 0.05</text><circle class=\"nonsig\" cx=\"%.1f\" cy=\"10\" r=\"4\"/><text x=\"%.1f\" "
           "y=\"14\">otherwise</text>\n",
           left + 4, left + 12, left + 136, left + 144);
    // The axis lies 4 px below the last row; its grid lines start at the plot's top.
    x_axis(out, x, top + n * row + 4, top, 6, "estimate &#177; 1.96 SE");
    append(out, "<line class=\"zero\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>\n", x(0), x(0),
           top, top + n * row + 4);
    for (int k = 0; k < n; ++k) {
        const auto& a = alleles[static_cast<std::size_t>(k)];
        // The vertical centre of row k.
        const double y = top + (k + 0.5) * row;
        append(out, "<g class=\"allele\"><title>%s", escape(a.label).c_str());
        if (a.estimable) {
            append(out, ": estimate %s, SE %s, interval [%s, %s], p %s, family-wise p %s",
                   figure(a.estimate, 6).c_str(), figure(a.se, 4).c_str(),
                   figure(a.estimate - 1.96 * a.se, 4).c_str(),
                   figure(a.estimate + 1.96 * a.se, 4).c_str(), figure(a.p, 3).c_str(),
                   figure(a.p_family, 3).c_str());
        } else {
            out += ": not estimable from these crosses";
        }
        out += "</title>\n";
        append(out, "<rect class=\"band\" x=\"0\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n",
               y - row / 2, left + plot_width, row);
        append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 8, y + 4,
               escape(shorten_label(a.label, LABEL_CHARS)).c_str());
        // Missing estimates get a text note placed just right of the zero line, in place of a
        // point.
        if (!a.estimable || !std::isfinite(a.estimate)) {
            append(out, "<text class=\"na\" x=\"%.1f\" y=\"%.1f\">%s</text>\n", x(0) + 6, y + 4,
                   a.estimable ? "no finite estimate" : "not estimable");
        } else {
            // The interval is drawn only when the SE is finite; the point is drawn either way.
            if (std::isfinite(a.se)) {
                append(out, "<line class=\"interval\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>\n",
                       x(a.estimate - 1.96 * a.se), x(a.estimate + 1.96 * a.se), y, y);
            }
            append(out, "<circle class=\"%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"/>\n",
                   significant(a.p_family) ? "sig" : "nonsig", x(a.estimate), y);
        }
        out += "</g>\n";
    }
    out += "</svg>\n";
}

// Pair effects as the lower triangle: allele j's row, allele i's column, i < j.
void heat_map(std::string& out, const HtmlTrait& t, int trait_number) {
    const int n = static_cast<int>(t.alleles.size());
    out += "<h3>Pair effects</h3>\n";
    // With fewer than two alleles there is no pair to place, and m would be 0.
    if (n < 2) {
        out += "<p class=\"none\">Fewer than two alleles: no pairs.</p>\n";
        return;
    }
    const int m = n - 1;  // rows and columns
    const double cell = std::clamp(std::round(600.0 / m), 12.0, 44.0);
    const double label = longest_label(t.alleles);
    const double left = label + 12, top = 12;
    const double grid = cell * m;
    const double bottom = label * 0.71 + 24;
    const int stride = label_stride(m, grid, FONT_SIZE + 3);

    double largest = 0;
    for (const auto& p : t.pairs) {
        if (p.estimable && std::isfinite(p.estimate)) largest = std::max(largest, std::fabs(p.estimate));
    }
    // The scale's ends are whole legend steps, so that both carry a tick.
    const double legend_step = largest > 0 ? nice_step(0, largest, 2) : 0.5;
    const int legend_steps = largest > 0 ? static_cast<int>(std::ceil(largest / legend_step - 1e-9)) : 2;
    const double limit = legend_steps * legend_step;

    // The legend fits in the empty upper triangle of a large map, else beside it.
    const double legend_width = 200;
    // 340 px is the grid width from which the legend, which is 200 px wide, is put inside the map.
    const bool legend_inside = grid >= 340;
    const double legend_x = legend_inside ? left + grid - legend_width - 10 : left + grid + 24;
    const double legend_y = top + 4;
    const double width = legend_inside ? left + grid + 16 : legend_x + legend_width + 24;
    // Small maps are made tall enough for the legend, which needs about 110 px.
    const double height = std::max(top + grid + bottom, legend_y + 110);
    // The pattern id and the gradient id both carry the trait number, so several heat maps on one
    // page do not share ids.
    const std::string hatch = "hatch-" + std::to_string(trait_number);

    append(out, "<div class=\"scroll heat\"><svg width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "role=\"img\" aria-label=\"pair effects\">\n",
           width, height, width, height);
    // The gradient stops are diverging_colour at -1, 0 and 1, so the bar matches the cell
    // colouring across [-limit, limit].
    append(out,
           "<defs><pattern id=\"%s\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#ffffff\"/>"
           "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#8c8c8c\" stroke-width=\"2\"/></pattern>"
           "<linearGradient id=\"scale-%d\"><stop offset=\"0\" stop-color=\"%s\"/><stop offset=\"0.5\" "
           "stop-color=\"%s\"/><stop offset=\"1\" stop-color=\"%s\"/></linearGradient></defs>\n",
           hatch.c_str(), trait_number, diverging_colour(-1, 1).c_str(), diverging_colour(0, 1).c_str(),
           diverging_colour(1, 1).c_str());

    // Axis labels: rows are alleles 2..n, columns alleles 1..n-1.
    for (int r = 0; r < m; ++r) {
        // Rows at multiples of the stride are labelled, and the last row always is. A row too
        // close to the last is dropped: with m = 6 and a stride of 3, row 3 is only 2 rows from
        // row 5, so only rows 0 and 5 are labelled.
        if (r % stride != 0 && r != m - 1) continue;
        if (r != m - 1 && stride > 1 && m - 1 - r < stride) continue;  // too close to the last
        // Row r holds allele r + 1, because allele 0 never has a row.
        label_text(out, left - 6, top + (r + 0.5) * cell + 4, "end", t.alleles[static_cast<std::size_t>(r) + 1].label);
    }
    for (int c = 0; c < m; ++c) {
        if (c % stride != 0 && c != m - 1) continue;
        if (c != m - 1 && stride > 1 && m - 1 - c < stride) continue;
        // Each column label is anchored at its end and rotated by -45° about that point, below the
        // grid.
        const double x = left + (c + 0.5) * cell + 4, y = top + grid + 10;
        char transform[64];
        std::snprintf(transform, sizeof transform, " transform=\"rotate(-45 %.1f %.1f)\"", x, y);
        label_text(out, x, y, "end", t.alleles[static_cast<std::size_t>(c)].label, transform);
    }

    // Pairs may come in either order, and min/max normalises them. check has already rejected
    // out-of-range, equal and repeated indices. Pairs that t.pairs does not list leave their cells
    // blank.
    for (const auto& p : t.pairs) {
        const int i = std::min(p.i, p.j), j = std::max(p.i, p.j);
        const double x = left + i * cell, y = top + (j - 1) * cell;
        const std::string names = escape(t.alleles[static_cast<std::size_t>(i)].label) + " : " +
                                  escape(t.alleles[static_cast<std::size_t>(j)].label);
        if (!p.estimable) {
            append(out,
                   "<rect class=\"cell-na\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                   "fill=\"url(#%s)\"><title>%s: not estimable from these crosses</title></rect>\n",
                   x, y, cell, cell, hatch.c_str(), names.c_str());
            continue;
        }
        append(out,
               "<rect class=\"cell\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\">"
               "<title>%s: estimate %s, SE %s, p %s, family-wise p %s</title></rect>\n",
               x, y, cell, cell, diverging_colour(p.estimate, limit).c_str(), names.c_str(),
               figure(p.estimate, 6).c_str(), figure(p.se, 4).c_str(), figure(p.p, 3).c_str(),
               figure(p.p_family, 3).c_str());
        if (significant(p.p_family)) {
            // The mark radius is 14% of the cell, clamped to 2..4.5 px; a 30 px cell gives 4.2.
            append(out, "<circle class=\"mark\" cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\"/>\n", x + cell / 2,
                   y + cell / 2, std::clamp(cell * 0.14, 2.0, 4.5));
        }
    }

    // Legend: the colour bar with its ticks, the hatch and the mark.
    const double bar_x = legend_x, bar_y = legend_y + 14, bar_w = legend_width, bar_h = 12;
    append(out, "<g class=\"legend\"><text x=\"%.1f\" y=\"%.1f\">pair effect estimate</text>\n", bar_x,
           legend_y + 8);
    append(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"url(#scale-%d)\" "
                "stroke=\"#666\" stroke-width=\"0.5\"/>\n",
           bar_x, bar_y, bar_w, bar_h, trait_number);
    // Maps the legend range [-limit, limit] onto the bar.
    const LinearScale lx{-limit, limit, bar_x, bar_x + bar_w};
    const double widest = text_width(tick_label(-limit, legend_step)) + 10;
    // The labels crowd when each of the 2 × legend_steps intervals is narrower than the widest
    // label plus 10 px. For example, a limit of 1 in 2 steps needs (27.28 + 10) × 4 ≈ 149 px,
    // which fits the 200 px bar.
    const bool crowded = widest * 2 * legend_steps > bar_w;
    for (int k = -legend_steps; k <= legend_steps; ++k) {
        const double v = k * legend_step;
        append(out, "<line class=\"axis\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>", lx(v),
               lx(v), bar_y + bar_h, bar_y + bar_h + 4);
        // When the names would crowd: the ends, 0, and halfway if that is a tick.
        if (crowded && k != 0 && std::abs(k) != legend_steps &&
            !(legend_steps % 2 == 0 && std::abs(k) == legend_steps / 2)) {
            continue;
        }
        append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", lx(v),
               bar_y + bar_h + 16, tick_label(v, legend_step).c_str());
    }
    append(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"12\" height=\"12\" fill=\"url(#%s)\" stroke=\"#666\" "
                "stroke-width=\"0.5\"/><text x=\"%.1f\" y=\"%.1f\">not estimable</text>\n",
           bar_x, bar_y + 38, hatch.c_str(), bar_x + 18, bar_y + 48);
    append(out, "<circle class=\"mark\" cx=\"%.1f\" cy=\"%.1f\" r=\"3\"/><text x=\"%.1f\" y=\"%.1f\">"
                "family-wise p &lt; 0.05</text></g>\n",
           bar_x + 6, bar_y + 62, bar_x + 18, bar_y + 66);
    out += "</svg></div>\n";
}

// A field trial's terms: the global test, the partial R squared, the
// shares; the terms' estimates are rows of the effects table.
void trial_section(std::string& out, const HtmlTrait& t) {
    // Trial entries are listed as key/value rows in the order of t.trial.
    out += "<h3>Trial terms</h3>\n<table class=\"settings trial\">\n";
    for (const auto& [what, value] : t.trial) {
        append(out, "<tr><th>%s</th><td>%s</td></tr>\n", escape(what).c_str(), escape(value).c_str());
    }
    out += "</table>\n<p class=\"note\">The trial's terms' estimates are rows of the effects "
           "table (kind environment, block or covariate).</p>\n";
}

// Each allele's effect in each environment, with 95% intervals: one row
// per allele, a point per environment, coloured by environment.
void environment_plot(std::string& out, const HtmlTrait& t) {
    // Eight colours, cycled by index modulo 8, so a ninth environment reuses the first colour.
    static const char* const COLOURS[] = {"#1b9e77", "#d95f02", "#7570b3", "#e7298a",
                                          "#66a61e", "#e6ab02", "#a6761d", "#666666"};
    const auto& envs = t.environments;
    const int n = static_cast<int>(t.alleles.size());
    const int e_count = static_cast<int>(envs.size());
    double lo = 0, hi = 0;
    for (const auto& e : envs) widen_to_intervals(e.alleles, lo, hi);
    if (lo == hi) hi = lo + 1;
    const auto [d0, d1] = nice_domain(lo, hi, 6);
    // Points in one row are spaced 9 px apart, and each row has room for all of them: 3
    // environments give max(22, 36) = 36 px.
    const double step = 9, row = std::max(22.0, step * (e_count + 1));
    const double left = longest_label(t.alleles) + 14, plot_width = 560;
    // The key: one line per four environments.
    const int key_rows = (e_count + 3) / 4;
    const double top = 10 + 16 * key_rows;
    const double height = top + n * row + 44;
    const LinearScale x{d0, d1, left, left + plot_width};
    out += "<h3>Allele effects per environment</h3>\n";
    append(out,
           "<svg class=\"environments\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
           "role=\"img\" aria-label=\"allele effects per environment with 95%% intervals\">\n",
           left + plot_width + 20, height, left + plot_width + 20, height);
    for (int e = 0; e < e_count; ++e) {
        // The key is laid out four environments to a line, 140 px apart.
        const double kx = left + 4 + (e % 4) * 140, ky = 10 + 16 * (e / 4);
        append(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>", kx, ky,
               COLOURS[e % 8]);
        label_text(out, kx + 8, ky + 4, "start", envs[static_cast<std::size_t>(e)].name);
    }
    x_axis(out, x, top + n * row + 4, top, 6, "estimate &#177; 1.96 SE");
    append(out, "<line class=\"zero\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>\n", x(0), x(0),
           top, top + n * row + 4);
    for (int k = 0; k < n; ++k) {
        const double y0 = top + k * row;
        append(out, "<g class=\"allele\"><rect class=\"band\" x=\"0\" y=\"%.1f\" width=\"%.1f\" "
                    "height=\"%.1f\"/>\n",
               y0, left + plot_width, row);
        append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 8,
               y0 + row / 2 + 4,
               escape(shorten_label(t.alleles[static_cast<std::size_t>(k)].label, LABEL_CHARS)).c_str());
        for (int e = 0; e < e_count; ++e) {
            const auto& alleles = envs[static_cast<std::size_t>(e)].alleles;
            // An environment whose allele list is shorter than t.alleles simply has no point in
            // the later rows.
            if (static_cast<int>(alleles.size()) <= k) continue;
            const HtmlAlleleEffect& a = alleles[static_cast<std::size_t>(k)];
            // The environments' points centred in the allele's row.
            const double y = y0 + (row - step * (e_count - 1)) / 2 + step * e;
            // Unlike allele_plot, a missing estimate here is left out without a note.
            if (!a.estimable || !std::isfinite(a.estimate)) continue;
            append(out, "<g class=\"environment-effect\"><title>%s in %s: estimate %s, SE %s</title>",
                   escape(a.label).c_str(), escape(envs[static_cast<std::size_t>(e)].name).c_str(),
                   figure(a.estimate, 6).c_str(), figure(a.se, 4).c_str());
            if (std::isfinite(a.se)) {
                append(out, "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                            "stroke-width=\"1.5\"/>",
                       x(a.estimate - 1.96 * a.se), x(a.estimate + 1.96 * a.se), y, y, COLOURS[e % 8]);
            }
            append(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3.5\" fill=\"%s\"/></g>\n", x(a.estimate), y,
                   COLOURS[e % 8]);
        }
        out += "</g>\n";
    }
    out += "</svg>\n";
}

void r_squared_histogram(std::string& out, const HtmlTrait& t) {
    // The section is skipped when trial terms exist; model_line then credits the p-value to the
    // global F test.
    if (!t.trial.empty()) return;  // its p-value is the global F test's
    out += "<h3>R&sup2; under permutation</h3>\n";
    const Histogram h = make_histogram(t.permutation_r_squared, t.r_squared, 30);
    // No permutation values, or none finite while the observed value is not finite either, both
    // leave nothing to draw.
    if (t.permutation_r_squared.empty() || h.counts.empty()) {
        out += "<p class=\"none\">No permutation values to show.</p>\n";
        return;
    }
    const int most = *std::max_element(h.counts.begin(), h.counts.end());
    const double left = 52, top = 24, plot_w = 560, plot_h = 180;
    const LinearScale x{h.edges.front(), h.edges.back(), left, left + plot_w};
    // The count axis starts at zero. For example, a tallest bin of 37 gives a step of 10 and the
    // axis [0, 40].
    const auto [c0, c1] = nice_domain(0, std::max(most, 1), 4);
    const LinearScale y{c0, c1, top + plot_h, top};
    const double width = left + plot_w + 30, height = top + plot_h + 44;
    append(out, "<svg class=\"histogram\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "role=\"img\" aria-label=\"permutation distribution of R squared\">\n",
           width, height, width, height);
    // A step of at least 1 keeps the count labels free of decimals.
    const double count_step = std::max(1.0, nice_step(c0, c1, 4));
    for (const double v : nice_ticks(c0, c1, 4)) {
        // For example, a tallest bin of 1 gives ticks every 0.2, of which only 0 and 1 are drawn.
        if (v != std::round(v)) continue;  // whole counts only
        append(out, "<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
                    "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n",
               left, left + plot_w, y(v), y(v), left - 6, y(v) + 4, tick_label(v, count_step).c_str());
    }
    for (std::size_t k = 0; k < h.counts.size(); ++k) {
        const double x0 = x(h.edges[k]), x1 = x(h.edges[k + 1]);
        // Bars are inset by half a pixel on each side and are at least 0.5 px wide. The titles
        // show half-open intervals except for the last, which is closed, as in make_histogram's
        // binning.
        append(out, "<rect class=\"bar\" x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\">"
                    "<title>R&sup2; in [%s, %s%s: %d permutations</title></rect>\n",
               x0 + 0.5, y(h.counts[k]), std::max(x1 - x0 - 1, 0.5), y(0) - y(h.counts[k]),
               figure(h.edges[k]).c_str(), figure(h.edges[k + 1]).c_str(),
               k + 1 == h.counts.size() ? "]" : ")", h.counts[k]);
    }
    x_axis(out, x, top + plot_h, top + plot_h, 6, "R&sup2;");
    if (std::isfinite(t.r_squared)) {
        const double ox = x(t.r_squared);
        // In the right 30% of the plot the label goes on the left of the line, so it is not
        // clipped.
        const bool right_side = ox > left + plot_w * 0.7;
        append(out, "<line class=\"observed\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>"
                    "<text class=\"observed-label\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\">observed "
                    "%s, p = %s</text>\n",
               ox, ox, top - 4, top + plot_h, right_side ? ox - 4 : ox + 4, top + 6,
               right_side ? "end" : "start", figure(t.r_squared).c_str(),
               figure(t.r_squared_p, 3).c_str());
    }
    out += "</svg>\n";
    append(out, "<p class=\"note\">%zu permutations", t.permutation_r_squared.size());
    if (h.not_finite > 0) append(out, "; %d without a finite R&sup2; are not drawn", h.not_finite);
    out += ".</p>\n";
}

// Each cell carries its numeric sort key in data-key, which the page's script reads when a
// column's button is clicked.
void effects_table(std::string& out, const HtmlTrait& t) {
    out += "<h3>Effects</h3>\n<p class=\"note\">Click a column's title to sort by it; again to reverse.</p>\n";
    out += "<div class=\"scroll table\"><table class=\"effects\">\n<thead><tr>";
    for (std::size_t c = 0; c < t.table_columns.size(); ++c) {
        append(out, "<th><button type=\"button\">%s</button></th>", escape(t.table_columns[c]).c_str());
    }
    out += "</tr></thead>\n<tbody>\n";
    for (const auto& row : t.table_rows) {
        out += "<tr>";
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            append(out, "<td data-key=\"%s\">%s</td>", sort_key(row.sort_keys[c]).c_str(),
                   escape(row.cells[c]).c_str());
        }
        out += "</tr>\n";
    }
    out += "</tbody></table></div>\n";
}

// Throws invalid_argument when a pair index is out of range, when a pair joins an allele to
// itself, when the same unordered pair appears twice (such as (2, 5) and (5, 2)), or when a table
// row's cell or sort-key count differs from the column count. Rows are numbered from 1 in the
// message.
void check(const HtmlTrait& t) {
    const int n = static_cast<int>(t.alleles.size());
    std::set<std::pair<int, int>> seen;
    for (const auto& p : t.pairs) {
        if (p.i < 0 || p.j < 0 || p.i >= n || p.j >= n || p.i == p.j) {
            throw std::invalid_argument("trait " + t.name + ": pair (" + std::to_string(p.i) + ", " +
                                        std::to_string(p.j) + ") does not name two of its " +
                                        std::to_string(n) + " alleles");
        }
        if (!seen.insert({std::min(p.i, p.j), std::max(p.i, p.j)}).second) {
            throw std::invalid_argument("trait " + t.name + ": pair (" + std::to_string(p.i) + ", " +
                                        std::to_string(p.j) + ") given twice");
        }
    }
    for (std::size_t r = 0; r < t.table_rows.size(); ++r) {
        const auto& row = t.table_rows[r];
        if (row.cells.size() != t.table_columns.size() || row.sort_keys.size() != t.table_columns.size()) {
            throw std::invalid_argument("trait " + t.name + ": table row " + std::to_string(r + 1) +
                                        " has " + std::to_string(row.cells.size()) + " cells and " +
                                        std::to_string(row.sort_keys.size()) + " sort keys for " +
                                        std::to_string(t.table_columns.size()) + " columns");
        }
    }
}

// The aria-sort selectors draw the arrows that the script sets; the .allele:hover .band rule gives
// the hover highlight in the allele plots.
constexpr const char* STYLE = R"(
body{font:14px/1.45 "DejaVu Sans",system-ui,sans-serif;color:#222;background:#fff;margin:0 auto;max-width:1100px;padding:12px 20px}
h1{font-size:1.5em;margin:.4em 0}h2{font-size:1.25em;border-bottom:2px solid #ccc;margin-top:1.6em}h3{font-size:1.05em;margin:1.2em 0 .3em}
table.settings th{text-align:left;font-weight:normal;color:#555;padding-right:16px}
.warning{background:#fff4dc;border-left:4px solid #d89000;padding:4px 8px;margin:4px 0}
.none,.note{color:#666}
.model{font-size:1.1em}
nav a{margin-right:12px}
.scroll{overflow:auto;max-width:100%}
.heat{max-height:820px}
.table{max-height:520px;border:1px solid #ddd;width:fit-content}
svg{display:block}
svg text{font-size:11px;fill:#222}
.axis-title{font-size:12px}
.grid{stroke:#e6e6e6}.axis{stroke:#555}.zero{stroke:#777;stroke-dasharray:4 3}
.band{fill:transparent}.allele:hover .band{fill:#f0f0f0}
.interval{stroke:#444;stroke-width:1.5}
.sig{fill:#b2182b;stroke:#b2182b}.nonsig{fill:#fff;stroke:#333;stroke-width:1.3}
.na{fill:#888;font-style:italic}
.cell,.cell-na{stroke:#fff;stroke-width:1}.cell:hover,.cell-na:hover{stroke:#000;stroke-width:2}
.mark{fill:#111;pointer-events:none}
.bar{fill:#8da9c4}.observed{stroke:#b2182b;stroke-width:2}.observed-label{fill:#b2182b;font-weight:bold}
table.effects{border-collapse:collapse;font-variant-numeric:tabular-nums}
table.effects th{position:sticky;top:0;background:#f4f4f4;border-bottom:1px solid #bbb}
table.effects th button{font:inherit;font-weight:bold;background:none;border:0;padding:3px 8px;cursor:pointer}
table.effects th[aria-sort=ascending] button::after{content:" \25B2"}
table.effects th[aria-sort=descending] button::after{content:" \25BC"}
table.effects td{padding:2px 8px;border-bottom:1px solid #eee;text-align:right;white-space:nowrap}
table.effects td:first-child{text-align:left}
)";

// Sorts a table by a column's data-key on a click of its title (again to
// reverse); rows without a number stay last. The last line marks the page
// as set up, for checks that load it.
constexpr const char* SCRIPT = R"(
(function () {
  function key(row, col) {
    var v = row.cells[col].getAttribute('data-key');
    return v === '' ? NaN : Number(v);
  }
  document.querySelectorAll('table.effects').forEach(function (table) {
    var heads = table.tHead.rows[0].cells;
    Array.prototype.forEach.call(heads, function (th, col) {
      th.querySelector('button').addEventListener('click', function () {
        var up = th.getAttribute('aria-sort') !== 'ascending';
        Array.prototype.forEach.call(heads, function (h) { h.removeAttribute('aria-sort'); });
        th.setAttribute('aria-sort', up ? 'ascending' : 'descending');
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        rows.sort(function (a, b) {
          var x = key(a, col), y = key(b, col);
          if (isNaN(x) || isNaN(y)) return isNaN(x) - isNaN(y);
          return (x < y ? -1 : x > y ? 1 : 0) * (up ? 1 : -1);
        });
        rows.forEach(function (r) { body.appendChild(r); });
      });
    });
  });
  document.documentElement.setAttribute('data-ready', '1');
})();
)";

}  // namespace

// All traits are checked before any output is built, so an invalid trait throws without a partial
// page.
std::string html_report(const HtmlReportInput& input) {
    for (const auto& t : input.traits) check(t);
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    append(out, "<title>%s</title>\n<style>%s</style>\n</head>\n<body>\n", escape(input.title).c_str(), STYLE);
    append(out, "<h1>%s</h1>\n", escape(input.title).c_str());
    // The navigation links appear only when there is more than one trait; their targets trait-1,
    // trait-2 and so on match the section ids written below.
    if (input.traits.size() > 1) {
        out += "<nav>Traits: ";
        for (std::size_t k = 0; k < input.traits.size(); ++k) {
            append(out, "<a href=\"#trait-%zu\">%s</a>", k + 1, escape(input.traits[k].name).c_str());
        }
        out += "</nav>\n";
    }
    settings_block(out, input);
    for (std::size_t k = 0; k < input.traits.size(); ++k) {
        const auto& t = input.traits[k];
        append(out, "<section class=\"trait\" id=\"trait-%zu\">\n<h2>Trait %s</h2>\n", k + 1,
               escape(t.name).c_str());
        model_line(out, t);
        allele_plot(out, t);
        // The one-based trait number makes the heat map's pattern and gradient ids unique within
        // the page.
        heat_map(out, t, static_cast<int>(k) + 1);
        if (!t.trial.empty()) trial_section(out, t);
        if (!t.environments.empty()) environment_plot(out, t);
        r_squared_histogram(out, t);
        effects_table(out, t);
        out += "</section>\n";
    }
    // The script comes last in the body, so the effects tables already exist when it looks them
    // up.
    append(out, "<script>%s</script>\n</body>\n</html>\n", SCRIPT);
    return out;
}
