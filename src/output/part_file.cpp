/*
 * Writes and reads the part file of one chunk of a permutation run. The file is JSON holding the
 * run's settings, each trait's observed fit and that chunk's permutation counts. part_json builds
 * it with PartWriter and partial_json, then adds a SHA-256 of its own serialised content.
 * parse_part reverses this in a fixed order: JSON parse, then check_envelope (format, version,
 * checksum), then read_run, then read_traits, which needs the run already filled for the chunk's
 * range, labels and estimates flag. parameter_fields and observed_fields list the fields once, so
 * writing and reading walk the same names. Doubles travel as hexadecimal float text so they read
 * back to the same bits, and text that is not UTF-8 travels as hex bytes.
 */
#include "output/part_file.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "data/escape.h"
#include "output/output_set.h"

namespace {

using nlohmann::json;

// The key of the whole-part checksum. part_json adds it after every other field, and
// check_envelope erases it before recomputing, so the checksum never covers itself.
constexpr const char* CONTENT_SHA256 = "content_sha256";

// What is wrong with a part, for parse_part's message.
struct PartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "%a" writes the double's exact binary value in hexadecimal, for example 0.5 as "0x1p-1", and
// strtod in read_hex reads that back to the same bits. NaN and the infinities come out in printf's
// spelling, which strtod also accepts. The longest finite form, such as
// "-0x1.fffffffffffffp+1023", is about 24 characters, well within 40.
std::string hex(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// Keeps the order of the values, which readers depend on for the row-by-row layout.
json hex_array(const std::vector<double>& values) {
    json out = json::array();
    for (const double v : values) out.push_back(hex(v));
    return out;
}

// A table's labels and names go back into the outputs byte for byte: as a
// JSON string when they are UTF-8, else as {"bytes": "HEX"}.
json exact_text(const std::string& text) {
    // Text that is_utf8 accepts goes out unchanged as a JSON string. Only the other texts take the
    // object form below.
    if (is_utf8(text)) return text;
    std::string hex_digits;
    char two[3];
    // Each byte becomes two lowercase hex digits, for example byte 0xE9 becomes "e9". Reading
    // through unsigned char keeps bytes above 0x7f in 0 to 255, and lowercase is the only case
    // that read_exact_text accepts.
    for (const unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex_digits += two;
    }
    return {{"bytes", hex_digits}};
}

json exact_texts(const std::vector<std::string>& texts) {
    json out = json::array();
    for (const std::string& text : texts) out.push_back(exact_text(text));
    return out;
}

// Serves both the int64 counts and the int short-fit gains, keeping each as a JSON integer so that
// get_counts can range-check it.
template <typename T>
json number_array(const std::vector<T>& values) {
    json out = json::array();
    for (const T v : values) out.push_back(v);
    return out;
}

// Any non-zero char is written as true; get_flags gives back 1 or 0.
json flag_array(const std::vector<char>& values) {
    json out = json::array();
    for (const char v : values) out.push_back(v != 0);
    return out;
}

// The return after the switch covers BoundState::free and any value outside the three names, so
// every state gets a word that read_bound accepts.
const char* bound_text(BoundState state) {
    switch (state) {
        case BoundState::lower: return "lower";
        case BoundState::upper: return "upper";
        case BoundState::free: break;
    }
    return "free";
}

// The permutation values, fit 0's left out: the observed section has them.
std::vector<double> without_fit_0(const std::vector<double>& values, std::size_t rows,
                                  std::size_t slots) {
    std::vector<double> out;
    if (values.empty()) return out;
    out.reserve(rows * (slots - 1));
    for (std::size_t j = 0; j < rows; ++j) {
        out.insert(out.end(), values.begin() + static_cast<std::ptrdiff_t>(j * slots + 1),
                   values.begin() + static_cast<std::ptrdiff_t>((j + 1) * slots));
    }
    return out;
}

json partial_json(const PermutationPartial& p, std::size_t parameters,
                  const std::optional<TrialResult>& trial) {
    // One slot per permutation in the range plus one for fit 0, matching the layout that
    // without_fit_0 strips.
    const auto slots = static_cast<std::size_t>(p.range.count()) + 1;
    json out = {
        {"first_permutation", p.range.first},
        {"last_permutation", p.range.last},
        {"at_least", number_array(p.at_least)},
        {"as_extreme", number_array(p.as_extreme)},
        {"same", flag_array(p.same)},
        {"r_squared_at_least", p.r_squared_at_least},
        {"r_squared_not_below", p.r_squared_not_below},
        {"uncertified", p.uncertified},
        {"effect_exceedances", number_array(p.effect_exceedances)},
        {"effect_max_t_exceedances", number_array(p.effect_max_t_exceedances)},
        {"estimates", hex_array(without_fit_0(p.estimates, parameters, slots))},
        {"r_squared", hex_array(without_fit_0(p.r_squared, 1, slots))},
        {"spent_budgets", p.spent_budgets},
        {"smallest_spent_error", hex(p.smallest_spent_error)},
        {"short_fits", p.short_fits},
        {"short_fit_gains", number_array(p.short_fit_gains)},
    };
    // A field trial's global test; nothing without one.
    if (trial) out["global_at_least"] = p.global_at_least;
    // The allele-by-environment count exists only inside a trial, so the trial check comes first.
    // read_partial applies the same two conditions when it reads these counts.
    if (trial && trial->gxe) out["gxe_at_least"] = p.gxe_at_least;
    return out;
}

// Reading: every field present and of its kind, or a PartError naming it.
const json& field(const json& object, const char* name) {
    // A value that is not an object, or lacks the key, becomes a PartError here instead of
    // reaching at(). Every reader goes through this, so parse_part can turn each missing field
    // into its "corrupt part" message.
    if (!object.is_object() || !object.contains(name)) {
        throw PartError(std::string("the field \"") + name + "\" is missing");
    }
    return object.at(name);
}

// Marked noreturn so that callers can use it as a branch that ends the read, with nothing after
// it.
[[noreturn]] void wrong(const char* name, const char* kind) {
    throw PartError(std::string("the field \"") + name + "\" is not " + kind);
}

// strtod must consume the whole string, and the string must not be empty. Both the hex form and
// plain decimal are accepted, but "0x1p-1 " fails because strtod stops before the trailing space.
// The same name is used for a scalar field and for each element of a list.
double read_hex(const json& value, const char* name) {
    if (!value.is_string()) wrong(name, "a number written as text");
    const std::string& text = value.get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) wrong(name, "a number written as text");
    return v;
}

double get_hex(const json& object, const char* name) { return read_hex(field(object, name), name); }

// Both bounds are inclusive. The message gives the value found and the range allowed, for example
// "is 0, outside 1 to 1000".
std::int64_t get_integer(const json& object, const char* name, std::int64_t low, std::int64_t high) {
    const json& v = field(object, name);
    if (!v.is_number_integer()) wrong(name, "a whole number");
    const std::int64_t value = v.get<std::int64_t>();
    if (value < low || value > high) {
        throw PartError(std::string("the field \"") + name + "\" is " + std::to_string(value) +
                        ", outside " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

// Every caller passes bounds that lie inside int, so the narrowing cast after the check cannot
// change the value.
int get_int(const json& object, const char* name, std::int64_t low, std::int64_t high) {
    return static_cast<int>(get_integer(object, name, low, high));
}

bool get_bool(const json& object, const char* name) {
    const json& v = field(object, name);
    if (!v.is_boolean()) wrong(name, "true or false");
    return v.get<bool>();
}

std::string get_string(const json& object, const char* name) {
    const json& v = field(object, name);
    if (!v.is_string()) wrong(name, "text");
    return v.get<std::string>();
}

// The size must match exactly, not be at least the given size. Sizes come from counts read
// earlier, so a list written for a different parameter count is refused.
const json& get_array(const json& object, const char* name, std::size_t size) {
    const json& v = field(object, name);
    if (!v.is_array()) wrong(name, "a list");
    if (v.size() != size) {
        throw PartError(std::string("the list \"") + name + "\" has " + std::to_string(v.size()) +
                        " entries, not " + std::to_string(size));
    }
    return v;
}

std::vector<double> get_hex_array(const json& object, const char* name, std::size_t size) {
    std::vector<double> out;
    out.reserve(size);
    for (const json& v : get_array(object, name, size)) out.push_back(read_hex(v, name));
    return out;
}

// Each element must be a JSON boolean; numbers such as 0 or 1 are refused rather than converted.
std::vector<char> get_flags(const json& object, const char* name, std::size_t size) {
    std::vector<char> out;
    for (const json& v : get_array(object, name, size)) {
        if (!v.is_boolean()) wrong(name, "a list of true and false");
        out.push_back(v.get<bool>() ? 1 : 0);
    }
    return out;
}

// Each element is range-checked as int64 before it is narrowed to T. This lets short_fit_gains use
// the signed range -n to n while the other counts use 0 to n.
template <typename T>
std::vector<T> get_counts(const json& object, const char* name, std::size_t size, std::int64_t low,
                          std::int64_t high) {
    std::vector<T> out;
    for (const json& v : get_array(object, name, size)) {
        if (!v.is_number_integer()) wrong(name, "a list of whole numbers");
        const std::int64_t value = v.get<std::int64_t>();
        if (value < low || value > high) wrong(name, "a list of counts within the permutations");
        out.push_back(static_cast<T>(value));
    }
    return out;
}

// Inverse of exact_text. A string is taken as it is; otherwise the value must be an object with
// exactly one key, "bytes", whose text is an even number of lowercase hex digits. Uppercase
// digits, stray keys or an odd length are refused as "not text".
std::string read_exact_text(const json& v, const char* name) {
    if (v.is_string()) return v.get<std::string>();
    if (!v.is_object() || v.size() != 1 || !v.contains("bytes") || !v["bytes"].is_string()) {
        wrong(name, "text");
    }
    const std::string& digits = v["bytes"].get_ref<const std::string&>();
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
        wrong(name, "text");
    }
    std::string text;
    for (std::size_t k = 0; k < digits.size(); k += 2) {
        // Each pair of digits is one byte, for example "e9" becomes 233, which is stored in a
        // char.
        text += static_cast<char>(std::stoi(digits.substr(k, 2), nullptr, 16));
    }
    return text;
}

std::vector<std::string> get_exact_texts(const json& object, const char* name) {
    const json& v = field(object, name);
    if (!v.is_array()) wrong(name, "a list");
    std::vector<std::string> out;
    for (const json& text : v) out.push_back(read_exact_text(text, name));
    return out;
}

// Only the two spellings that method_name is expected to write are accepted; anything else names
// the bad value in the error.
Method read_method(const std::string& text) {
    if (text == "exact") return Method::exact;
    if (text == "simplex") return Method::simplex;
    throw PartError("the method \"" + text + "\" is neither exact nor simplex");
}

// reference_label is reset first, so the legacy and sum-to-zero codings leave it at 0.
// "reference=" is 10 characters long. The label must be at least one digit, digits only, with a
// total length under 20, so at most 9 digits, which always fits atoi's int. For example,
// "reference=3" sets label 3, while "reference=" or "reference=x" throws.
void read_coding(const std::string& text, Coding& coding, int& reference_label) {
    reference_label = 0;
    if (text == "legacy") {
        coding = Coding::legacy;
    } else if (text == "sum-to-zero") {
        coding = Coding::sum_to_zero;
    } else if (text.rfind("reference=", 0) == 0 && text.size() > 10 &&
               text.find_first_not_of("0123456789", 10) == std::string::npos && text.size() < 20) {
        coding = Coding::reference;
        reference_label = std::atoi(text.c_str() + 10);
    } else {
        throw PartError("the coding \"" + text + "\" is none of legacy, sum-to-zero and reference=LABEL");
    }
}

// The permutations' stream of a part, or of one of its traits: a part made
// before the field existed was made on the legacy stream.
Rng read_rng(const json& j) {
    // A missing "rng" key means the legacy stream. A key that is present but not text still fails
    // through get_string.
    if (!j.contains("rng")) return Rng::legacy;
    const std::string text = get_string(j, "rng");
    if (text == "philox") return Rng::philox;
    if (text == "legacy") return Rng::legacy;
    throw PartError("the random stream \"" + text + "\" is neither philox nor legacy");
}

TestKind read_test(const std::string& text) {
    if (text == "effect") return TestKind::effect;
    if (text == "raw") return TestKind::raw;
    throw PartError("the test \"" + text + "\" is neither effect nor raw");
}

BoundState read_bound(const std::string& text) {
    if (text == "free") return BoundState::free;
    if (text == "lower") return BoundState::lower;
    if (text == "upper") return BoundState::upper;
    throw PartError("the bound \"" + text + "\" is none of free, lower and upper");
}

// Every field of a parameter's and of the observed section's, in one list
// that the writer and the reader both walk, so that what is written is what
// is read. Io is PartWriter or PartReader: each of its calls takes the
// field's name and the value's place (and, reading, what the value may be).
template <typename Io, typename Parameter>
void parameter_fields(Io& io, Parameter& p) {
    // The order here is the order PartWriter inserts keys. It also sets which missing field a
    // reader reports first.
    io.hex("estimate", p.estimate);
    io.hex("se", p.se);
    io.bound("bound", p.bound);
    io.flag("estimable", p.estimable);
    io.hex("t", p.t);
    io.flag("fixed", p.fixed);
    io.text("se_reason", p.se_reason);
    io.hex("p_legacy", p.p_legacy);
    io.hex("p_two_sided", p.p_two_sided);
    io.hex("p_max_t", p.p_max_t);
}

template <typename Io, typename Observed>
void observed_fields(Io& io, Observed& o) {
    // Fields are read in dependency order. alleles and parameters come first because m sizes every
    // list below, and trial is read before the maternal check that needs it.
    auto& r = o.result;
    io.method("method", r.method);
    io.integer("alleles", r.alleles, 1, 100000);
    io.integer("crosses", r.crosses, 1, std::numeric_limits<int>::max());
    io.integer("parameters", r.parameters, 1, std::numeric_limits<int>::max());
    // A field trial's maternal effects add one per allele; the trial says so below.
    const std::int64_t genetic = static_cast<std::int64_t>(r.alleles) * (r.alleles + 1) / 2;
    if (r.parameters != genetic && r.parameters != genetic + r.alleles) {
        throw PartError(std::to_string(r.alleles) + " alleles do not have " +
                        std::to_string(r.parameters) + " parameters");
    }
    const auto m = static_cast<std::size_t>(r.parameters);
    io.integer("permutations", r.permutations, 1, MAX_PERMUTATIONS);
    // The rank may be anything from 0 up to the number of parameters, both included.
    io.integer("rank", r.rank, 0, r.parameters);
    io.hex("rss", r.rss);
    io.hex("optimum_rss", r.optimum_rss);
    io.hex("tss", r.tss);
    io.hex("phenotype_mean", r.phenotype_mean);
    io.hex("r_squared", r.r_squared);
    io.flag("optimum_certified", r.optimum_certified);
    io.coding("coding", r.choices.coding, r.choices.reference_label);
    io.test("test", r.choices.test);
    io.rng("rng", r.choices.rng);
    io.flag("has_intercept", r.has_intercept);
    io.parameter("intercept", r.intercept);
    io.flag("effect_tests_withheld", r.effect_tests_withheld);
    io.flag("effect_tests_refitted", r.effect_tests_refitted);
    io.parameters("parameter", r.parameter, m);
    io.hexes("estimates", o.observed, m);
    io.flags("raw_tested", o.raw_tested, m);
    io.flags("effect_tested", o.effect_tested, m);
    io.flag("per_effect", o.per_effect);
    io.flag("keep_estimates", o.keep_estimates);
    io.flag("keep_r_squared", o.keep_r_squared);
    io.flag("report_r_squared", o.report_r_squared);
    // The seed is bounded to the uint32 range that run.seed holds.
    io.integer("seed", o.seed, 0, std::numeric_limits<std::uint32_t>::max());
    io.integer("spent_budgets_fit_0", o.spent_budgets_fit_0, 0, 2);
    io.hex("smallest_spent_error_fit_0", o.smallest_spent_error_fit_0);
    io.integer("budget", o.budget, 0, std::numeric_limits<std::int32_t>::max());
    // judged is only present for the simplex method, as m flags; otherwise it must be an empty
    // list.
    io.flags("judged", o.judged, r.method == Method::simplex ? m : 0);
    io.trial("trial", r.trial);
    // Extra parameters beyond the genetic count must come with a trial that declares maternal
    // effects, and such a trial must come with them. Either mismatch is refused. This also runs
    // while writing, where any mismatch throws PartError.
    if ((r.parameters != genetic) != (r.trial && r.trial->maternal)) {
        throw PartError(std::to_string(r.alleles) + " alleles do not have " +
                        std::to_string(r.parameters) + " parameters" +
                        (r.trial && r.trial->maternal ? " with maternal effects" : ""));
    }
    if (r.trial && r.trial->gxe) {
        // Allele indices are 0-based and must fall below the allele count.
        for (const EnvironmentEffect& e : r.trial->gxe->effects) {
            if (e.allele >= r.alleles) throw PartError("an environment's allele is not one of the alleles");
        }
    }
    // Each warnings call writes or reads two keys: the lines under the name, and their kinds under
    // NAME_kinds.
    io.warnings("warnings_before", o.warnings_before);
    io.warnings("warnings_between", o.warnings_between);
    io.warnings("warnings_after", o.warnings_after);
    io.texts("labels", o.labels);
}

// Writes each field as the part keeps it: doubles as hexadecimal floats,
// text that is not UTF-8 as its bytes.
struct PartWriter {
    // Each call sets one key of this object; nested parameters get their own writer, whose object
    // is then moved in.
    json out = json::object();
    // The free function is written as ::hex because this member's name hides it inside the struct;
    // the same holds in trial below.
    void hex(const char* name, double v) { out[name] = ::hex(v); }
    void flag(const char* name, bool v) { out[name] = v; }
    template <typename T>
    void integer(const char* name, T v, std::int64_t, std::int64_t) { out[name] = v; }
    void text(const char* name, const std::string& v) { out[name] = v; }
    void bound(const char* name, BoundState v) { out[name] = bound_text(v); }
    void method(const char* name, Method v) { out[name] = method_name(v); }
    void coding(const char* name, Coding v, int reference) { out[name] = coding_name(v, reference); }
    void test(const char* name, TestKind v) { out[name] = test_name(v); }
    void rng(const char* name, Rng v) { out[name] = rng_name(v); }
    void parameter(const char* name, const ParameterResult& v) {
        PartWriter w;
        parameter_fields(w, v);
        out[name] = std::move(w.out);
    }
    void parameters(const char* name, const std::vector<ParameterResult>& v, std::size_t) {
        json list = json::array();
        for (const ParameterResult& p : v) {
            PartWriter w;
            parameter_fields(w, p);
            list.push_back(std::move(w.out));
        }
        out[name] = std::move(list);
    }
    void hexes(const char* name, const std::vector<double>& v, std::size_t) { out[name] = hex_array(v); }
    void flags(const char* name, const std::vector<char>& v, std::size_t) { out[name] = flag_array(v); }
    void texts(const char* name, const std::vector<std::string>& v) { out[name] = exact_texts(v); }
    // A field trial's part of the result; nothing without one.
    void trial(const char* name, const std::optional<TrialResult>& v) {
        // No trial writes no key. PartReader::trial treats a missing key as no trial.
        if (!v) return;
        json terms = json::array();
        for (const NuisanceResult& t : v->terms) {
            terms.push_back({{"term", exact_text(t.term)}, {"kind", t.kind},
                             {"estimate", ::hex(t.estimate)}, {"se", ::hex(t.se)},
                             {"t", ::hex(t.t)}, {"estimable", t.estimable}});
        }
        json shares = json::array();
        for (const SourceShare& s : v->shares) {
            shares.push_back({{"source", exact_text(s.source)}, {"share", ::hex(s.share)}});
        }
        out[name] = {{"terms", std::move(terms)},
                     {"shares", std::move(shares)},
                     {"genetic_partial_r_squared", ::hex(v->genetic_partial_r_squared)},
                     {"nuisance_rss", ::hex(v->nuisance_rss)},
                     {"global_f", ::hex(v->global_f)},
                     {"genetic_df", v->genetic_df},
                     {"residual_df", v->residual_df},
                     {"weight", exact_text(v->weight)},
                     {"permuted_within", exact_text(v->permuted_within)}};
        // Maternal effects and the allele-by-environment test; nothing without them.
        if (v->maternal) out[name]["maternal"] = true;
        if (v->gxe) {
            json effects = json::array();
            for (const EnvironmentEffect& e : v->gxe->effects) {
                effects.push_back({{"term", exact_text(e.term)}, {"allele", e.allele},
                                   {"environment", exact_text(e.environment)},
                                   {"estimate", ::hex(e.estimate)}, {"se", ::hex(e.se)},
                                   {"t", ::hex(e.t)}, {"estimable", e.estimable},
                                   {"fixed", e.fixed}});
            }
            out[name]["gxe"] = {{"f", ::hex(v->gxe->f)},
                                {"df", v->gxe->df},
                                {"residual_df", v->gxe->residual_df},
                                {"effects", std::move(effects)}};
        }
    }
    // The lines under the name, their kinds beside them under NAME_kinds.
    void warnings(const char* name, const std::vector<Warning>& v) {
        // Lines and kinds are parallel lists of the same length, which PartReader::warnings
        // checks.
        out[name] = exact_texts(warning_lines(v));
        json kinds = json::array();
        for (const Warning& w : v) kinds.push_back(warning_kind_name(w.kind));
        out[std::string(name) + "_kinds"] = std::move(kinds);
    }
};

// Reads each field, checked to be present, of its kind and within what it may be.
struct PartReader {
    // A reference into the parsed document, which must outlive the reader. Every read is checked
    // against it.
    const json& in;
    void hex(const char* name, double& v) { v = get_hex(in, name); }
    void flag(const char* name, bool& v) { v = get_bool(in, name); }
    template <typename T>
    void integer(const char* name, T& v, std::int64_t low, std::int64_t high) {
        v = static_cast<T>(get_integer(in, name, low, high));
    }
    void text(const char* name, std::string& v) { v = get_string(in, name); }
    void bound(const char* name, BoundState& v) { v = read_bound(get_string(in, name)); }
    void method(const char* name, Method& v) { v = read_method(get_string(in, name)); }
    void coding(const char* name, Coding& v, int& reference) {
        read_coding(get_string(in, name), v, reference);
    }
    void test(const char* name, TestKind& v) { v = read_test(get_string(in, name)); }
    // A part made before the stream was recorded was made on the legacy one.
    void rng(const char*, Rng& v) { v = read_rng(in); }
    void parameter(const char* name, ParameterResult& v) { v = read_parameter(field(in, name)); }
    void parameters(const char* name, std::vector<ParameterResult>& v, std::size_t size) {
        // Appends one ParameterResult per list entry; the list must have exactly size entries.
        for (const json& p : get_array(in, name, size)) v.push_back(read_parameter(p));
    }
    void hexes(const char* name, std::vector<double>& v, std::size_t size) {
        v = get_hex_array(in, name, size);
    }
    void flags(const char* name, std::vector<char>& v, std::size_t size) {
        v = get_flags(in, name, size);
    }
    void texts(const char* name, std::vector<std::string>& v) { v = get_exact_texts(in, name); }
    void trial(const char* name, std::optional<TrialResult>& v) {
        // Cleared first, so a part without a trial never keeps a previous one.
        v.reset();
        if (!in.contains(name)) return;
        const json& j = field(in, name);
        TrialResult t;
        const json& terms = field(j, "terms");
        if (!terms.is_array()) wrong("terms", "a list");
        for (const json& term : terms) {
            const std::string kind = get_string(term, "kind");
            // Only these three kinds of nuisance term are accepted.
            if (kind != "environment" && kind != "block" && kind != "covariate") {
                wrong("kind", "environment, block or covariate");
            }
            t.terms.push_back({read_exact_text(field(term, "term"), "term"), kind,
                               get_hex(term, "estimate"), get_hex(term, "se"), get_hex(term, "t"),
                               get_bool(term, "estimable")});
        }
        const json& shares = field(j, "shares");
        if (!shares.is_array()) wrong("shares", "a list");
        for (const json& share : shares) {
            t.shares.push_back({read_exact_text(field(share, "source"), "source"),
                                get_hex(share, "share")});
        }
        t.genetic_partial_r_squared = get_hex(j, "genetic_partial_r_squared");
        t.nuisance_rss = get_hex(j, "nuisance_rss");
        t.global_f = get_hex(j, "global_f");
        t.genetic_df = get_int(j, "genetic_df", 0, std::numeric_limits<int>::max());
        t.residual_df = get_int(j, "residual_df", 0, std::numeric_limits<int>::max());
        t.weight = read_exact_text(field(j, "weight"), "weight");
        t.permuted_within = read_exact_text(field(j, "permuted_within"), "permuted_within");
        // A missing key means no maternal effects, matching the writer, which omits false.
        t.maternal = j.contains("maternal") && get_bool(j, "maternal");
        if (j.contains("gxe")) {
            const json& g = field(j, "gxe");
            GxeResult gxe;
            gxe.f = get_hex(g, "f");
            gxe.df = get_int(g, "df", 0, std::numeric_limits<int>::max());
            gxe.residual_df = get_int(g, "residual_df", 0, std::numeric_limits<int>::max());
            const json& effects = field(g, "effects");
            if (!effects.is_array()) wrong("effects", "a list");
            for (const json& e : effects) {
                EnvironmentEffect effect;
                effect.term = read_exact_text(field(e, "term"), "term");
                effect.allele = get_int(e, "allele", 0, 100000);
                effect.environment = read_exact_text(field(e, "environment"), "environment");
                effect.estimate = get_hex(e, "estimate");
                effect.se = get_hex(e, "se");
                effect.t = get_hex(e, "t");
                effect.estimable = get_bool(e, "estimable");
                effect.fixed = get_bool(e, "fixed");
                gxe.effects.push_back(std::move(effect));
            }
            t.gxe = std::move(gxe);
        }
        v = std::move(t);
    }
    // A part made before warnings had kinds has none: they read as other.
    void warnings(const char* name, std::vector<Warning>& v) {
        const std::vector<std::string> lines = get_exact_texts(in, name);
        const std::string kinds_name = std::string(name) + "_kinds";
        // A part without the kinds list reads every warning as other. With the list present, it
        // must have exactly one name per line.
        const bool with_kinds = in.contains(kinds_name);
        const json* kinds =
            with_kinds ? &get_array(in, kinds_name.c_str(), lines.size()) : nullptr;
        v.clear();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            WarningKind kind = WarningKind::other;
            if (kinds != nullptr) {
                if (!(*kinds)[i].is_string()) wrong(kinds_name.c_str(), "a list of names");
                kind = warning_kind_named((*kinds)[i].get<std::string>());
            }
            v.push_back({kind, lines[i]});
        }
    }

    // Starts from a value-initialised ParameterResult and fills every field through
    // parameter_fields, so each field is present and checked.
    static ParameterResult read_parameter(const json& j) {
        ParameterResult p{};
        PartReader reader{j};
        parameter_fields(reader, p);
        return p;
    }
};

json observed_json(const ObservedAnalysis& o) {
    PartWriter writer;
    observed_fields(writer, o);
    return std::move(writer.out);
}

// Beyond the field checks, the observed fit must agree with the run's own header. That covers
// method, permutation count, seed, coding, the report flag, and the test for the exact method
// only.
ObservedAnalysis read_observed(const json& j, const PartRun& run) {
    ObservedAnalysis o;
    PartReader reader{j};
    observed_fields(reader, o);
    // Copies the fit-0 budget count read at the observed level into the result as well.
    o.result.spent_budgets_fit_0 = o.spent_budgets_fit_0;
    const AnalysisResult& r = o.result;
    // The observed section must be of the run that the part names.
    if (r.method != run.method || r.permutations != run.permutations || o.seed != run.seed ||
        r.choices.coding != run.coding || r.choices.reference_label != run.reference_label ||
        (r.method == Method::exact && r.choices.test != run.test) ||
        o.report_r_squared != run.report) {
        throw PartError("the observed fit is not of the settings that the part names");
    }
    // The raw test's estimates are in the part, or in its estimates file.
    if ((o.per_effect && o.keep_estimates) ||
        (r.method == Method::simplex && !o.keep_estimates) ||
        o.keep_r_squared != (o.report_r_squared || r.method == Method::simplex)) {
        throw PartError("what the part keeps does not fit its method and test");
    }
    return o;
}

// Inverse of partial_json. The range the part names must equal the range that chunk_range gives
// for this chunk, and every count is bounded by n, the number of permutations in that range.
PermutationPartial read_partial(const json& j, const ObservedAnalysis& o, FitRange range) {
    PermutationPartial p;
    p.range.first = get_int(j, "first_permutation", 1, MAX_PERMUTATIONS);
    p.range.last = get_int(j, "last_permutation", 1, MAX_PERMUTATIONS);
    if (p.range.first != range.first || p.range.last != range.last) {
        throw PartError("permutations " + std::to_string(p.range.first) + " to " +
                        std::to_string(p.range.last) + " are not its chunk's " +
                        std::to_string(range.first) + " to " + std::to_string(range.last));
    }
    const auto m = static_cast<std::size_t>(o.result.parameters);
    const auto count = static_cast<std::size_t>(range.count());
    const auto n = static_cast<std::int64_t>(count);
    p.at_least = get_counts<std::int64_t>(j, "at_least", m, 0, n);
    p.as_extreme = get_counts<std::int64_t>(j, "as_extreme", m, 0, n);
    p.same = get_flags(j, "same", m);
    p.r_squared_at_least = get_integer(j, "r_squared_at_least", 0, n);
    p.r_squared_not_below = get_integer(j, "r_squared_not_below", 0, n);
    p.uncertified = get_int(j, "uncertified", 0, n);
    p.effect_exceedances = get_counts<std::int64_t>(j, "effect_exceedances", m, 0, n);
    p.effect_max_t_exceedances = get_counts<std::int64_t>(j, "effect_max_t_exceedances", m, 0, n);
    if (o.result.trial) p.global_at_least = get_integer(j, "global_at_least", 0, n);
    if (o.result.trial && o.result.trial->gxe) p.gxe_at_least = get_integer(j, "gxe_at_least", 0, n);
    // Fit 0's values are the observed section's.
    const std::vector<double> estimates =
        get_hex_array(j, "estimates", o.keep_estimates ? m * count : 0);
    if (o.keep_estimates) {
        p.estimates.reserve(m * (count + 1));
        // Rebuilds each row with fit 0 first, taken from the observed estimates. For example, with
        // m 2 and count 3, the file's [a1 a2 a3 b1 b2 b3] becomes [o0 a1 a2 a3 o1 b1 b2 b3]. This
        // is the inverse of without_fit_0.
        for (std::size_t r = 0; r < m; ++r) {
            p.estimates.push_back(o.observed[r]);
            p.estimates.insert(p.estimates.end(),
                               estimates.begin() + static_cast<std::ptrdiff_t>(r * count),
                               estimates.begin() + static_cast<std::ptrdiff_t>((r + 1) * count));
        }
    }
    const std::vector<double> r_squared =
        get_hex_array(j, "r_squared", o.keep_r_squared ? count : 0);
    if (o.keep_r_squared) {
        // Fit 0's R squared comes from the observed result, placed ahead of the chunk's count
        // values.
        p.r_squared.push_back(o.result.r_squared);
        p.r_squared.insert(p.r_squared.end(), r_squared.begin(), r_squared.end());
    }
    // Up to two budgets per permutation, matching the 0 to 2 range allowed for fit 0.
    p.spent_budgets = get_int(j, "spent_budgets", 0, 2 * n);
    p.smallest_spent_error = get_hex(j, "smallest_spent_error");
    p.short_fits = get_int(j, "short_fits", 0, n);
    // Only the simplex method carries gains, m + 1 of them, each between -n and n; otherwise the
    // list must be empty.
    p.short_fit_gains = get_counts<int>(j, "short_fit_gains",
                                        o.result.method == Method::simplex ? m + 1 : 0, -n, n);
    return p;
}

// The table's labels, columns, bounds, budget and coding text. read_table_section reads the same
// keys back.
json table_json_section(const PartRun& run) {
    return {
        {"alleles", exact_texts(run.labels)},
        {"left_out_columns", exact_texts(run.left_out)},
        {"lower_bound", hex(run.model.lower)},
        {"upper_bound", hex(run.model.upper)},
        {"bounds_given", run.bounds_given},
        {"budget", run.model.budget},
        {"coding", exact_text(run.coding_text)},
    };
}

json use_json(const TableTrait& use) {
    json out = {
        {"used_count", use.used_count},
        {"dropped_count", use.dropped_count},
        {"dropped_missing_allele", use.dropped_missing_allele},
        {"dropped_missing_value", use.dropped_missing_value},
        {"first_dropped_lines", use.first_dropped_lines},
    };
    // A field trial's columns, which a cross needs too; nothing without them.
    if (!use.trial_columns.empty()) {
        out["dropped_missing_trial"] = use.dropped_missing_trial;
        out["trial_columns"] = exact_texts(use.trial_columns);
    }
    return out;
}

// Inverse of table_json_section. It fills the labels that read_run's coding check and read_traits'
// allele check need.
void read_table_section(const json& j, PartRun& run) {
    run.labels = get_exact_texts(j, "alleles");
    run.left_out = get_exact_texts(j, "left_out_columns");
    run.model.lower = get_hex(j, "lower_bound");
    run.model.upper = get_hex(j, "upper_bound");
    run.bounds_given = get_bool(j, "bounds_given");
    run.model.budget = get_int(j, "budget", 0, std::numeric_limits<std::int32_t>::max());
    run.coding_text = read_exact_text(field(j, "coding"), "coding");
}

// The name is passed in rather than read here. Each dropped sub-count may be at most
// dropped_count, and the used count must equal the crosses of the trait's observed fit.
TableTrait read_use(const json& j, const std::string& name, std::int64_t crosses) {
    TableTrait use;
    use.name = name;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    use.used_count = get_integer(j, "used_count", 0, most);
    use.dropped_count = get_integer(j, "dropped_count", 0, most);
    use.dropped_missing_allele = get_integer(j, "dropped_missing_allele", 0, use.dropped_count);
    use.dropped_missing_value = get_integer(j, "dropped_missing_value", 0, use.dropped_count);
    if (j.contains("trial_columns")) {
        use.trial_columns = get_exact_texts(j, "trial_columns");
        use.dropped_missing_trial = get_integer(j, "dropped_missing_trial", 0, use.dropped_count);
    }
    if (use.used_count != crosses) {
        throw PartError("the trait uses " + std::to_string(use.used_count) +
                        " crosses, its observed fit " + std::to_string(crosses));
    }
    const json& lines = field(j, "first_dropped_lines");
    if (!lines.is_array()) wrong("first_dropped_lines", "a list");
    // Line numbers are 1-based, so 0 and negative values are refused.
    for (const json& line : lines) {
        if (!line.is_number_integer() || line.get<std::int64_t>() < 1) {
            wrong("first_dropped_lines", "a list of line numbers");
        }
        use.first_dropped_lines.push_back(line.get<std::int64_t>());
    }
    return use;
}

// A file that a part names beside itself: its name in the part's folder, its
// size and its SHA-256. `file` and `checksum` name them in the messages.
struct SideFile {
    std::string file;
    std::uint64_t bytes = 0;
    std::string sha256;
};

SideFile read_side_file(const json& object, const char* file, const char* checksum) {
    SideFile side;
    side.file = read_exact_text(field(object, "file"), "file");
    // A non-empty name with no '/' can only name something directly in the part's folder.
    if (side.file.empty() || side.file.find('/') != std::string::npos) {
        throw PartError(std::string(file) + " is not a name in the part's folder");
    }
    side.bytes = static_cast<std::uint64_t>(
        get_integer(object, "bytes", 0, std::numeric_limits<std::int64_t>::max()));
    side.sha256 = get_string(object, "sha256");
    // Exactly 64 lowercase hex digits are accepted, the same form that read_run requires of
    // data_sha256.
    if (side.sha256.size() != 64 ||
        side.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw PartError(std::string(checksum) + " is not 64 hexadecimal digits");
    }
    return side;
}

}  // namespace

// Builds the whole part as text. Each trait gets its name, its table use in table mode, its
// observed fit and its permutation section.
std::string part_json(const PartRun& run, const std::vector<PartTrait>& traits) {
    json traits_json = json::array();
    bool trial = false;
    for (const PartTrait& t : traits) {
        // The format version depends on whether any trait has a trial: PART_FORMAT_VERSION with
        // one, PART_FORMAT_VERSION_WITHOUT_TRIAL otherwise.
        trial = trial || t.observed.result.trial.has_value();
        // In table mode the name may hold any bytes and goes through exact_text; in numeric mode
        // it is a plain string, which read_traits reads with get_string.
        json entry = {{"name", run.table ? exact_text(t.name) : json(t.name)}};
        if (run.table) entry["use"] = use_json(t.use);
        entry["observed"] = observed_json(t.observed);
        // The parameter count for the permutation rows is the size of the observed estimates
        // vector.
        entry["permutations"] = partial_json(t.partial, t.observed.observed.size(), t.observed.result.trial);
        traits_json.push_back(std::move(entry));
    }
    json root = {
        {"format", PART_FORMAT},
        {"format_version", trial ? PART_FORMAT_VERSION : PART_FORMAT_VERSION_WITHOUT_TRIAL},
        {"quenx_version", QUEN_VERSION},
        {"chunk", run.chunk},
        {"chunks", run.chunks},
        {"data_file", run.data_file},
        {"data_format", run.table ? "table" : "numeric"},
        {"data_sha256", run.data_sha256},
        {"seed", run.seed},
        {"permutations", run.permutations},
        {"method", method_name(run.method)},
        {"coding", coding_name(run.coding, run.reference_label)},
        {"test", test_name(run.test)},
        {"rng", rng_name(run.rng)},
        {"rng_stream", rng_stream(run.rng)},
        {"report", run.report},
        {"threads", run.threads},
        {"data_warnings", exact_texts(run.data_warnings)},
        {"data_path", exact_text(run.data_path)},
        {"traits", traits_json},
    };
    if (run.table) root["table"] = table_json_section(run);
    // Always present, and null when there is no file. read_run requires the key and takes null as
    // no file; the estimates file below works the same way.
    root["kept_permutations"] = nullptr;
    if (run.kept) {
        root["kept_permutations"] = {{"file", exact_text(run.kept_file)},
                                     {"bytes", run.kept_bytes},
                                     {"sha256", run.kept_sha256}};
    }
    root["estimates_file"] = nullptr;
    if (run.estimates) {
        root["estimates_file"] = {{"file", exact_text(run.estimates_file)},
                                  {"bytes", run.estimates_bytes},
                                  {"sha256", run.estimates_sha256}};
    }
    // The checksum is of the part as written without it, which a reader
    // forms again by taking it out: any edit of a value or a key shows.
    root[CONTENT_SHA256] = sha256_hex(root.dump(1));
    return root.dump(1) + "\n";
}

namespace {

// The part's envelope: its format, a version this quenx reads, and the
// checksum of its content, which is taken out of root. "" when sound, else
// the refusal.
std::string check_envelope(json& root) {
    if (!root.is_object() || !root.contains("format") || root["format"] != PART_FORMAT) {
        return "not a quenx part file: it has no \"format\": \"quenx part\"";
    }
    const int version = get_int(root, "format_version", 0, std::numeric_limits<int>::max());
    if (version < OLDEST_PART_FORMAT_VERSION || version > PART_FORMAT_VERSION) {
        return "part format version " + std::to_string(version) + ", this quenx reads " +
               std::to_string(OLDEST_PART_FORMAT_VERSION) + " to " +
               std::to_string(PART_FORMAT_VERSION) +
               " (the raw test's estimates beside the part, the permutations' stream, the "
               "warnings' kinds, a field trial's terms); make the chunks again with this quenx";
    }
    if (!root.contains(CONTENT_SHA256) || !root[CONTENT_SHA256].is_string()) {
        return "corrupt part: it has no checksum (\"content_sha256\")";
    }
    const std::string written = root[CONTENT_SHA256].get<std::string>();
    // Erasing the key restores the object exactly as it was hashed in part_json. It also leaves
    // root without the checksum for the reads that follow.
    root.erase(CONTENT_SHA256);
    if (sha256_hex(root.dump(1)) != written) {
        return "corrupt part: its content is not that of its checksum (edited or damaged); "
               "make its chunk again";
    }
    return "";
}

// The run's fields: what every chunk of one run shares.
void read_run(const json& root, PartFile& part) {
    PartRun& run = part.run;
    // The ranges chain: at least one permutation, at most one chunk per permutation, and a chunk
    // number from 1 to chunks.
    run.permutations = get_int(root, "permutations", 1, MAX_PERMUTATIONS);
    run.chunks = get_int(root, "chunks", 1, run.permutations);
    run.chunk = get_int(root, "chunk", 1, run.chunks);
    run.data_file = get_string(root, "data_file");
    const std::string data_format = get_string(root, "data_format");
    if (data_format != "numeric" && data_format != "table") {
        throw PartError("the data format \"" + data_format + "\" is neither numeric nor table");
    }
    run.table = data_format == "table";
    if (run.table) {
        read_table_section(field(root, "table"), run);
        // Besides the parsed fields, the table section is kept as its serialised JSON in
        // part.table_text.
        part.table_text = field(root, "table").dump();
    }
    run.data_sha256 = get_string(root, "data_sha256");
    if (run.data_sha256.size() != 64 ||
        run.data_sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw PartError("the data checksum is not 64 hexadecimal digits");
    }
    run.seed = static_cast<std::uint32_t>(
        get_integer(root, "seed", 0, std::numeric_limits<std::uint32_t>::max()));
    run.method = read_method(get_string(root, "method"));
    read_coding(get_string(root, "coding"), run.coding, run.reference_label);
    run.test = read_test(get_string(root, "test"));
    run.rng = read_rng(root);
    run.report = get_bool(root, "report");
    run.threads = get_int(root, "threads", 1, MAX_THREADS);
    run.data_warnings = get_exact_texts(root, "data_warnings");
    run.data_path = read_exact_text(field(root, "data_path"), "data_path");
    const json& kept = field(root, "kept_permutations");
    run.kept = !kept.is_null();
    if (run.kept) {
        const SideFile side =
            read_side_file(kept, "the kept permutations' file", "the kept permutations' checksum");
        run.kept_file = side.file;
        run.kept_bytes = side.bytes;
        run.kept_sha256 = side.sha256;
    }
    const json& estimates = field(root, "estimates_file");
    run.estimates = !estimates.is_null();
    if (run.estimates) {
        const SideFile side =
            read_side_file(estimates, "the estimates file", "the estimates file's checksum");
        run.estimates_file = side.file;
        run.estimates_bytes = side.bytes;
        run.estimates_sha256 = side.sha256;
    }
    if (run.table) {
        // With a reference coding whose label lies within the labels, the table's coding text must
        // be "reference=" followed by shown_utf8 of that 1-based label. For example, label 2 uses
        // run.labels[1]. Every other case must equal coding_name's spelling.
        const bool by_label = run.coding == Coding::reference && run.reference_label >= 1 &&
                              static_cast<std::size_t>(run.reference_label) <= run.labels.size();
        const std::string expected =
            by_label ? "reference=" +
                           shown_utf8(run.labels[static_cast<std::size_t>(run.reference_label - 1)])
                     : coding_name(run.coding, run.reference_label);
        if (run.coding_text != expected) {
            throw PartError("the table's coding \"" + run.coding_text + "\" is not the run's");
        }
    }
}

// Every trait's observed analysis and its permutations' counts over the
// chunk's range.
void read_traits(const json& root, PartFile& part) {
    const PartRun& run = part.run;
    const json& traits = field(root, "traits");
    if (!traits.is_array() || traits.empty()) wrong("traits", "a list of at least one trait");
    // The permutations that this chunk covers, computed from the run's fields rather than read
    // from the part; read_partial compares the part's own range against it.
    const FitRange range = chunk_range(run.chunk, run.chunks, run.permutations);
    part.traits.clear();
    part.observed_text.clear();
    for (const json& t : traits) {
        PartTrait trait;
        trait.name = run.table ? read_exact_text(field(t, "name"), "name") : get_string(t, "name");
        trait.observed = read_observed(field(t, "observed"), run);
        if (run.table) {
            // Each trait's allele count must equal the number of table labels.
            if (static_cast<std::size_t>(trait.observed.result.alleles) != run.labels.size()) {
                throw PartError("the trait's alleles are not the table's labels");
            }
            trait.use = read_use(field(t, "use"), trait.name, trait.observed.result.crosses);
            // The outputs name a reference allele by its label.
            trait.observed.result.choices.reference_name =
                run.coding == Coding::reference ? run.coding_text.substr(10) : "";
        }
        // Raw-test estimates kept nowhere, or in two places, cannot be a chunk's.
        const bool streamed = !trait.observed.per_effect && !trait.observed.keep_estimates;
        if (streamed != run.estimates) {
            throw PartError(run.estimates ? "it names an estimates file that its test does not use"
                                          : "its raw test's estimates are neither in it nor "
                                            "in an estimates file");
        }
        trait.partial = read_partial(field(t, "permutations"), trait.observed, range);
        // The observed section, followed by the use section in table mode, is also kept as
        // serialised text, one entry per trait in trait order.
        part.observed_text.push_back(field(t, "observed").dump() +
                                     (run.table ? field(t, "use").dump() : ""));
        part.traits.push_back(std::move(trait));
    }
}

}  // namespace

// Returns true with error left empty on success. On failure error holds the message, and part may
// already be partly filled. A JSON syntax error gives the "not JSON" message; a PartError from any
// read is prefixed with "corrupt part: ".
bool parse_part(const std::string& text, PartFile& part, std::string& error) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception&) {
        error = "not a quenx part file: it is not JSON";
        return false;
    }
    try {
        // An envelope refusal comes back as text and ends the parse before any run or trait field
        // is read.
        error = check_envelope(root);
        if (!error.empty()) return false;
        read_run(root, part);
        read_traits(root, part);
    } catch (const PartError& e) {
        error = std::string("corrupt part: ") + e.what();
        return false;
    }
    return true;
}
