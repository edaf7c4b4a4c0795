/*
 * Turns the quenx command line into settings, or into text to print or an error. CLI11 fills the
 * text fields of GivenOptions and notes which options appeared. Each settling step then checks its
 * share of that text and writes QuenxSettings. The steps run in a fixed order, since later steps
 * read what earlier ones settled, and the first refusal becomes an "Error: " outcome. The merge
 * command's options are parsed the same way with fewer checks, and describe_settings renders
 * settled values as one line of text.
 */
#include "programs/quenx/options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "analysis/table_analysis.h"
#include "data/escape.h"

namespace {

// A whole decimal number, digits only, within [low, high]. CLI11's own
// conversion accepts signs, spaces and hexadecimal; a seed must be what it says.
bool parse_whole(const std::string& text, std::uint64_t low, std::uint64_t high,
                 std::uint64_t& value) {
    // Twenty digits is the most a 64-bit value can have, so a longer text is refused before
    // conversion, even one padded with leading zeros; "007" is still accepted as 7.
    if (text.empty() || text.size() > 20) return false;
    for (const char c : text) {
        // Checking every byte first refuses "-1", "+5", " 5" and "0x10" outright, whatever
        // from_chars would make of them.
        if (c < '0' || c > '9') return false;
    }
    // A 20-digit text above 18446744073709551615 fails here with result_out_of_range rather than
    // wrapping.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low &&
           value <= high;
}

// Flattens a CLI11 message for the single "Error: " line: "bad\nvalue\n" becomes "bad value", the
// trailing space from the last newline being trimmed.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A value as the messages echo it: control bytes escaped, so that it stays on
// its line and sends the terminal nothing.
std::string shown(const std::string& value) { return escape_bytes(value, Keep::utf8); }

// The parts of a comma list, as given (blanks kept: column names are exact).
std::vector<std::string> comma_list(const std::string& text) {
    // Every comma starts a new part, so "a,,b" gives three parts with an empty middle one, "a,"
    // gives "a" and "", and "" gives one empty part. On the last part end is npos, and substr
    // clamps the huge length to the rest of the text.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(',', start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// A finite decimal number, whole text: "1.5", "-10", "2e3".
bool parse_finite(const std::string& text, double& value) {
    // from_chars skips no whitespace, so " 1" fails. "1e999" fails as out of range, and "inf" or
    // "nan" parse but fail the isfinite test.
    if (text.empty() || text.front() == '+') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// An option of one value given more than once is refused by name, with the
// values given, rather than by CLI11's count: each such option (not the
// flags, which may repeat, nor --trait and --na, which take every value)
// keeps its values, and given_twice names the first one given twice.
void take_every_value(CLI::App& app) {
    // Only options still on CLI11's Throw policy are switched: positionals and flags (no expected
    // value) are skipped, and so are the TakeAll options. Under TakeLast a repeated option no
    // longer fails the parse, and every value it was given stays in results() for given_twice.
    // This must run after every option is declared and before parsing.
    for (CLI::Option* option : app.get_options()) {
        if (option->get_positional() || option->get_expected_max() == 0 ||
            option->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw) {
            continue;
        }
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
}

// Finds the options take_every_value switched to TakeLast, in declaration order, and reports the
// first given two or more times. For "-p 10 -p 20" the message lists '10', '20', each escaped and
// quoted. It returns "" when no such option repeats.
std::string given_twice(const CLI::App& app) {
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional() || option->get_expected_max() == 0 ||
            option->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeLast ||
            option->count() < 2) {
            continue;
        }
        std::string values;
        for (const std::string& value : option->results()) {
            values += (values.empty() ? "'" : ", '") + escape_bytes(value, Keep::utf8) + "'";
        }
        return option->get_name() + ": given " + std::to_string(option->count()) + " times (" +
               values + "); give it once";
    }
    return "";
}

// Every refusal reaches the caller through here, so all share the "Error: " prefix.
OptionsOutcome error(const std::string& message) {
    OptionsOutcome outcome;
    outcome.end = OptionsEnd::error;
    outcome.text = "Error: " + message;
    return outcome;
}

}  // namespace

namespace {

// The run's options as given: text, checked once parsing is done, so that
// every refusal has the same form and names its option; `given` says which
// options with defaults were on the command line.
struct GivenOptions {
    // Fields with a default here are used as they stand. The others start empty and are read only
    // when their _given option shows they appeared.
    std::string data_file = "quendata.txt";
    std::string method = "exact";
    std::string permutations, seed, threads;
    std::string prefix = "quenx";
    std::string coding, test, chunk, rng;
    bool quiet = false;
    bool report = false;
    bool keep_permutations = false;
    std::string alleles, bounds, budget;
    std::vector<std::string> traits, missing;
    std::string environment, block, weight, within, by;
    std::vector<std::string> covariates;
    bool maternal = false;
    bool gxe = false;
    // These point at options owned by the CLI::App that declare_options filled. They stay valid
    // only while that app lives, and given() reads through them.
    const CLI::Option* within_given = nullptr;
    const CLI::Option* permutations_given = nullptr;
    const CLI::Option* seed_given = nullptr;
    const CLI::Option* threads_given = nullptr;
    const CLI::Option* coding_given = nullptr;
    const CLI::Option* test_given = nullptr;
    const CLI::Option* rng_given = nullptr;
    const CLI::Option* alleles_given = nullptr;
    const CLI::Option* bounds_given = nullptr;
    const CLI::Option* budget_given = nullptr;
    const CLI::Option* chunk_given = nullptr;
};

// A count above zero means the option appeared at least once, even with an empty value, so "--seed
// ''" counts as given and is then refused by its check.
bool given(const CLI::Option* option) { return option->count() > 0; }

// The run's options and their help, each into its field of `g`.
void declare_options(CLI::App& app, GivenOptions& g) {
    // The positional DATA_FILE fills g.data_file. The returned option pointers are kept for those
    // options whose default must be told apart from an explicit value.
    app.add_option("DATA_FILE", g.data_file, "the cross data file, numeric or a table with a header row; - reads standard input "
                   "(default quendata.txt)")
        ->type_name("FILE");
    app.add_option("-m,--method", g.method, "exact or simplex (default exact)")
        ->type_name("exact|simplex");
    // The pointer, not the text, tells a missing --permutations (default 1000) from one given with
    // a bad value.
    g.permutations_given = app.add_option(
        "-p,--permutations", g.permutations, "permutations, 1 to 1000000 (default 1000)")
        ->type_name("K");
    g.seed_given = app.add_option(
        "-s,--seed", g.seed, "random seed, 0 to 4294967295 (default the clock's second)")
        ->type_name("N");
    app.add_option("-o,--out", g.prefix, "writes PREFIX.txt, PREFIX.tsv and PREFIX.json, and PREFIX.model.tsv for a table "
                   "(default quenx)")
        ->type_name("PREFIX");
    g.threads_given = app.add_option(
        "-t,--threads", g.threads, "worker threads (default SLURM_CPUS_PER_TASK or the processors)")
        ->type_name("N");
    g.coding_given =
        app.add_option("--coding", g.coding,
                       "allele effects: sum-to-zero (default for exact), reference=LABEL, or "
                       "legacy (mean plus genotype values; the only one for simplex)")
            ->type_name("legacy|sum-to-zero|reference=LABEL");
    g.test_given =
        app.add_option("--test", g.test,
                       "p_two_sided and p_max_t: effect (per-effect Freedman-Lane, default for "
                       "exact) or raw (whole-phenotype shuffle; the only one for simplex)")
            ->type_name("effect|raw");
    g.rng_given =
        app.add_option("--rng", g.rng,
                       "the permutations' random stream: philox (counter-based, uniform at any "
                       "size; default for exact) or legacy (quen's, to reproduce quen or a "
                       "result made before philox; the only one for simplex)")
            ->type_name("philox|legacy");
    g.alleles_given =
        app.add_option("--alleles", g.alleles,
                       "table: the columns of the first parent's two alleles and the second "
                       "parent's two (default p1a,p1b,p2a,p2b)")
            ->type_name("A,B,C,D");
    // expected(1) with allow_extra_args(false) makes each --trait take exactly one argument, so
    // following positionals are not swallowed. TakeAll keeps every repetition, and
    // take_every_value leaves it alone.
    app.add_option("--trait", g.traits,
                   "table: a trait column, or a comma list of them; repeatable (default every "
                   "column of numbers besides the alleles, identifiers and replicates)")
        ->type_name("NAME")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--na", g.missing,
                   "table: a field read as missing besides empty, NA and .; repeatable")
        ->type_name("TEXT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    g.bounds_given =
        app.add_option("--bounds", g.bounds,
                       "table: the box of the parameters (default none: unbounded least squares; "
                       "the simplex needs one)")
            ->type_name("L,U");
    g.budget_given =
        app.add_option("--budget", g.budget,
                       "table: evaluations of one simplex minimisation (default 20000)")
            ->type_name("B");
    app.add_option("--env", g.environment,
                   "table: the environment column (site, year), a factor in the model; the "
                   "permutations stay within its levels unless --permute-within says otherwise")
        ->type_name("COL");
    app.add_option("--block", g.block,
                   "table: the block (replicate) column, a factor in the model, nested in the "
                   "environment when --env is given")
        ->type_name("COL");
    app.add_option("--covariate", g.covariates,
                   "table: a numeric column in the model (stand count, flowering date); repeatable")
        ->type_name("COL")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--weight", g.weight,
                   "table: a column of positive weights, for weighted least squares; for plot "
                   "means over n plants give n")
        ->type_name("COL");
    app.add_flag("--maternal", g.maternal,
                 "table: maternal allele effects in the model: the first parent is the mother, "
                 "and each of her two alleles adds its maternal effect");
    app.add_flag("--gxe", g.gxe,
                 "table: test whether the allele effects differ between the --env "
                 "environments, and give each environment's allele effects");
    app.add_option("--by", g.by,
                   "table: analyse each level of this column on its own, as if each were a "
                   "trait named TRAIT@LEVEL")
        ->type_name("COL");
    g.within_given =
        app.add_option("--permute-within", g.within,
                       "table: the permutations exchange crosses only within the levels of this "
                       "column (default the --env column; none: across every cross)")
            ->type_name("COL|none");
    g.chunk_given =
        app.add_option("--chunk", g.chunk,
                       "make only chunk I of N of the permutations (1 <= I <= N <= K; chunk I "
                       "takes permutations floor((I-1)K/N)+1 to floor(IK/N)) and write "
                       "PREFIX.part.json, for quenx merge")
            ->type_name("I/N");
    app.add_flag("-q,--quiet", g.quiet, "no progress display");
    app.add_flag("--report", g.report,
                 "also PREFIX.html: one self-contained page with the settings, the model line and "
                 "plots of the effects, of R squared under permutation and the effects table");
    app.add_flag("--keep-permutations", g.keep_permutations,
                 "also PREFIX.permutations.tsv: every fit's R squared and estimates, as the "
                 "outputs code them, one row per permutation (0: the observed data); large: "
                 "about 20 bytes per permutation and parameter");
}

// The data file, the method, the counts and the outputs. Each settling step
// returns the refusal's message, or "" when the values are sound.
std::string settle_run(const GivenOptions& g, std::uint32_t default_seed, int default_threads,
                       QuenxSettings& s) {
    // The file name is copied before its check, so an error leaves it in the settings, but error()
    // returns a fresh outcome anyway.
    s.data_file = g.data_file;
    if (g.data_file.empty()) return "DATA_FILE: the file name is empty";
    if (g.method == "exact") {
        s.method = Method::exact;
    } else if (g.method == "simplex") {
        s.method = Method::simplex;
    } else {
        return "--method: '" + shown(g.method) + "' is neither exact nor simplex";
    }
    std::uint64_t value = 0;
    // Each count takes its default only when the option is absent. A given value must parse in
    // full within its range, or the step returns the refusal and settles nothing further.
    if (!given(g.permutations_given)) {
        s.permutations = 1000;
    } else if (parse_whole(g.permutations, 1, MAX_PERMUTATIONS, value)) {
        s.permutations = static_cast<int>(value);
    } else {
        return "--permutations: '" + shown(g.permutations) +
               "' is not a whole number from 1 to " + std::to_string(MAX_PERMUTATIONS);
    }
    if (!given(g.seed_given)) {
        s.seed = default_seed;
    } else if (parse_whole(g.seed, 0, std::numeric_limits<std::uint32_t>::max(), value)) {
        s.seed = static_cast<std::uint32_t>(value);
    } else {
        return "--seed: '" + shown(g.seed) + "' is not a whole number from 0 to 4294967295";
    }
    if (!given(g.threads_given)) {
        // A default of zero or below is raised to one thread.
        s.threads = default_threads < 1 ? 1 : default_threads;
    } else if (parse_whole(g.threads, 1, MAX_THREADS, value)) {
        s.threads = static_cast<int>(value);
    } else {
        return "--threads: '" + shown(g.threads) + "' is not a whole number from 1 to " +
               std::to_string(MAX_THREADS);
    }
    if (g.prefix.empty()) return "--out: the prefix is empty";
    // A trailing slash alone is refused: "out/" names a folder, while "out/run" is a prefix inside
    // one.
    if (g.prefix.back() == '/') {
        return "--out: '" + shown(g.prefix) + "' names a folder, not a file prefix";
    }
    s.prefix = g.prefix;
    s.quiet = g.quiet;
    s.report = g.report;
    s.keep_permutations = g.keep_permutations;
    return "";
}

// The coding, the test and the random stream, each with the method's
// default; the simplex fits quen's parameters and permutes whole phenotypes,
// nothing else.
std::string settle_choices(const GivenOptions& g, QuenxSettings& s) {
    // Reads s.method, so settle_run must have run first. Each choice is settled and then checked
    // against the simplex, which allows only legacy coding, the raw test and the legacy stream.
    const bool simplex = s.method == Method::simplex;
    const std::string& coding = g.coding;
    if (!given(g.coding_given)) {
        s.coding = simplex ? Coding::legacy : Coding::sum_to_zero;
    } else if (coding == "legacy") {
        s.coding = Coding::legacy;
    } else if (coding == "sum-to-zero") {
        s.coding = Coding::sum_to_zero;
    } else if (coding.rfind("reference=", 0) == 0) {
        // A whole number for today's format, any label for a table; which
        // one the data have is known once they are read.
        const std::string label = coding.substr(10);
        if (label.empty()) {
            return "--coding: '" + shown(coding) + "': the reference allele's label is empty";
        }
        s.coding = Coding::reference;
        s.reference_name = label;
        std::uint64_t value = 0;
        s.reference_label = parse_whole(label, 1, std::numeric_limits<std::int32_t>::max(), value)
                                ? static_cast<int>(value)
                                : 0;
    } else {
        return "--coding: '" + shown(coding) +
               "' is none of legacy, sum-to-zero and reference=LABEL";
    }
    // Reached with simplex only when --coding was given, because the simplex default is already
    // legacy, so the message always echoes the given text.
    if (simplex && s.coding != Coding::legacy) {
        return "--coding: '" + shown(coding) +
               "' needs --method exact; --method simplex fits the legacy coding only";
    }
    if (!given(g.test_given)) {
        s.test = simplex ? TestKind::raw : TestKind::effect;
    } else if (g.test == "effect") {
        s.test = TestKind::effect;
    } else if (g.test == "raw") {
        s.test = TestKind::raw;
    } else {
        return "--test: '" + shown(g.test) + "' is neither effect nor raw";
    }
    if (simplex && s.test != TestKind::raw) {
        // Only an explicit --test effect can reach here under the simplex, so naming 'effect' is
        // exact.
        return "--test: 'effect' needs --method exact; --method simplex has the raw test only";
    }
    if (!given(g.rng_given)) {
        s.rng = simplex ? Rng::legacy : Rng::philox;
    } else if (g.rng == "philox") {
        s.rng = Rng::philox;
    } else if (g.rng == "legacy") {
        s.rng = Rng::legacy;
    } else {
        return "--rng: '" + shown(g.rng) + "' is neither philox nor legacy";
    }
    // The simplex's own fits draw their starting points from quen's stream,
    // which its permutations share.
    if (simplex && s.rng != Rng::legacy) {
        return "--rng: 'philox' needs --method exact; --method simplex draws from the legacy "
               "stream only";
    }
    return "";
}

// A field trial's columns, and the permutations' groups. The simplex has
// no trial terms.
std::string settle_trial(const GivenOptions& g, QuenxSettings& s) {
    // The columns are copied first, so the settings hold them even when the step returns early
    // because no trial term was asked for.
    s.environment = g.environment;
    s.block = g.block;
    s.weight = g.weight;
    s.covariates = g.covariates;
    s.maternal = g.maternal;
    s.gxe = g.gxe;
    // The list order decides which option is named in a refusal. With --weight and --block both
    // given, the message names --block.
    const std::pair<const char*, bool> named[] = {
        {"--env", !g.environment.empty()},
        {"--block", !g.block.empty()},
        {"--covariate", !g.covariates.empty()},
        {"--weight", !g.weight.empty()},
        {"--maternal", g.maternal},
        {"--gxe", g.gxe},
        // --permute-within none alone asks for nothing beyond a plain run.
        {"--permute-within", given(g.within_given) && g.within != "none"},
    };
    const char* first = nullptr;
    for (const auto& [option, is_given] : named) {
        if (is_given && first == nullptr) first = option;
    }
    // With no trial term the permutation grouping is left untouched and no checks follow.
    if (first == nullptr) return "";
    // This check precedes the method, coding and test checks, so a missing --env is reported even
    // under the simplex.
    if (g.gxe && g.environment.empty()) {
        return "--gxe: the allele-by-environment test needs the environments: give --env COL";
    }
    // Each refusal names the option refused and, in brackets, the trial's.
    const std::string terms = std::string("a field trial's terms (") + first + ")";
    if (s.method == Method::simplex) return "--method simplex: " + terms + " need the exact method";
    if (s.coding == Coding::legacy) {
        return "--coding legacy: " + terms +
               " need a coding with an intercept: sum-to-zero or reference=LABEL";
    }
    if (s.test == TestKind::raw) {
        return "--test raw: the whole-phenotype shuffle ignores " + terms +
               "; their tests are --test effect's";
    }
    // The bounds text is not parsed yet, because settle_table parses it after this step, so the
    // option's presence is what counts here.
    if (given(g.bounds_given) && g.maternal && s.coding == Coding::sum_to_zero) {
        return std::string(MATERNAL_BOX_REFUSAL);
    }
    // Given "none" means across every cross (empty), a given column is used as is, and when absent
    // the environment column is used, which may itself be empty.
    s.within = given(g.within_given) ? (g.within == "none" ? "" : g.within) : g.environment;
    if (given(g.within_given) && g.within.empty()) {
        return "--permute-within: an empty name; give a column, or none";
    }
    return "";
}

// A table's columns, missing values, box and budget.
std::string settle_table(const GivenOptions& g, QuenxSettings& s) {
    // Blank parts are kept, so "a,,c,d" passes as four names, while "p1a,p1b,p2a" names three and
    // is refused.
    if (given(g.alleles_given)) {
        s.allele_columns = comma_list(g.alleles);
        if (s.allele_columns.size() != 4) {
            return "--alleles: '" + shown(g.alleles) + "' names " +
                   std::to_string(s.allele_columns.size()) +
                   " columns; 4 are needed, the first parent's two then the second's";
        }
    }
    // Each --trait may hold a comma list: "--trait y1,y2 --trait y3" gives y1, y2, y3 in that
    // order. "y1," is refused for its empty name.
    for (const std::string& list : g.traits) {
        for (const std::string& name : comma_list(list)) {
            if (name.empty()) return "--trait: '" + shown(list) + "' has an empty name";
            s.trait_columns.push_back(name);
        }
    }
    s.missing_values = g.missing;
    s.by = g.by;
    // The trial is settled between the column lists and the bounds, so a trial refusal is reported
    // before a bad --bounds.
    if (const std::string trial = settle_trial(g, s); !trial.empty()) return trial;
    if (given(g.bounds_given)) {
        // "0,1" and "-1e3,1e3" pass, while "1,0", "1,1" and "0,1,2" are refused. s.lower may
        // already be written when the upper part fails, but bounds_given is set only on success.
        const std::vector<std::string> parts = comma_list(g.bounds);
        if (parts.size() != 2 || !parse_finite(parts[0], s.lower) ||
            !parse_finite(parts[1], s.upper) || !(s.lower < s.upper)) {
            return "--bounds: '" + shown(g.bounds) +
                   "' is not two finite numbers L,U with L below U";
        }
        s.bounds_given = true;
    }
    if (given(g.budget_given)) {
        std::uint64_t value = 0;
        if (!parse_whole(g.budget, 1, std::numeric_limits<std::int32_t>::max(), value)) {
            return "--budget: '" + shown(g.budget) + "' is not a whole number from 1 to " +
                   std::to_string(std::numeric_limits<std::int32_t>::max());
        }
        s.budget_given = true;
        s.budget = static_cast<int>(value);
    }
    return "";
}

// --chunk I/N, against the permutations already settled.
std::string settle_chunk(const GivenOptions& g, QuenxSettings& s) {
    // Reads s.permutations, so settle_run must have run. Without --chunk, chunk and chunks keep
    // their values from the settings type.
    if (!given(g.chunk_given)) return "";
    const std::string& chunk = g.chunk;
    const std::size_t slash = chunk.find('/');
    std::uint64_t i = 0, n = 0;
    // The text must split at the first '/' into two whole numbers, so "2/", "/3", "0/3" and
    // "2/3/4" are all refused.
    if (slash == std::string::npos ||
        !parse_whole(chunk.substr(0, slash), 1, MAX_PERMUTATIONS, i) ||
        !parse_whole(chunk.substr(slash + 1), 1, MAX_PERMUTATIONS, n)) {
        return "--chunk: '" + shown(chunk) + "' is not I/N, two whole numbers from 1";
    }
    if (i > n) {
        return "--chunk: '" + shown(chunk) + "': chunk " + std::to_string(i) + " of " +
               std::to_string(n) + " does not exist";
    }
    // A chunk count above the permutations would leave chunks empty. With K=2 and N=3, chunk 1
    // spans floor(0)+1=1 to floor(2/3)=0, which is nothing. With K=10 and N=3, the chunks are 1–3,
    // 4–6 and 7–10.
    if (n > static_cast<std::uint64_t>(s.permutations)) {
        return "--chunk: '" + shown(chunk) + "': " + std::to_string(n) + " chunks of " +
               std::to_string(s.permutations) + " permutations would leave some empty";
    }
    s.chunk = static_cast<int>(i);
    s.chunks = static_cast<int>(n);
    return "";
}

}  // namespace

OptionsOutcome parse_options(int argc, const char* const* argv, std::uint32_t default_seed,
                             int default_threads) {
    CLI::App app{"quenx: allele and dominance effects at one locus, with exact least squares "
                 "and permutation p-values",
                 "quenx"};
    app.set_version_flag("--version", "quenx " QUEN_VERSION);
    GivenOptions g;
    declare_options(app, g);
    // Must come after declare_options, since it rewrites the policies of the options that already
    // exist, and before parse, which applies them.
    take_every_value(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        OptionsOutcome outcome;
        outcome.end = OptionsEnd::print;
        outcome.text = app.help();
        return outcome;
    } catch (const CLI::CallForVersion&) {
        OptionsOutcome outcome;
        outcome.end = OptionsEnd::print;
        outcome.text = std::string("quenx ") + QUEN_VERSION + "\n";
        return outcome;
    } catch (const CLI::ParseError& e) {
        // CLI11's message may span lines and echo raw arguments, so it is flattened and escaped
        // before use.
        return error(shown(one_line(e.what())));
    }
    // Repeats are refused only after a successful parse, naming the option and its values.
    if (const std::string twice = given_twice(app); !twice.empty()) return error(twice);

    OptionsOutcome outcome;
    // Settings are written straight into the outcome that is returned on success. On any refusal,
    // error() builds a new outcome instead.
    QuenxSettings& s = outcome.settings;
    // In this order, each step reading what the ones before settled.
    std::string refused = settle_run(g, default_seed, default_threads, s);
    if (refused.empty()) refused = settle_choices(g, s);
    if (refused.empty()) refused = settle_table(g, s);
    if (refused.empty()) refused = settle_chunk(g, s);
    if (!refused.empty()) return error(refused);
    return outcome;
}

MergeOptionsOutcome parse_merge_options(int argc, const char* const* argv) {
    CLI::App app{"quenx merge: the part files of one run split with --chunk I/N into the result "
                 "files that the whole run writes",
                 "quenx merge"};
    std::vector<std::string> parts;
    std::string prefix = "quenx";
    bool quiet = false, report = false;
    // required() makes a missing PART a ParseError, which the catch below turns into an error
    // outcome.
    app.add_option("PART", parts, "the part files, PREFIX.part.json of chunks 1 to N, each once")
        ->type_name("FILE")
        ->required();
    app.add_option("-o,--out", prefix,
                   "writes PREFIX.txt, PREFIX.tsv and PREFIX.json (default quenx)")
        ->type_name("PREFIX");
    app.add_flag("-q,--quiet", quiet, "accepted for symmetry with quenx; merging shows no progress");
    app.add_flag("--report", report,
                 "also PREFIX.html; the parts must have been made with --report");
    MergeOptionsOutcome outcome;
    // Marks the shared outcome as an error and returns a copy of it, so partly filled settings are
    // never returned.
    const auto fail = [&outcome](const std::string& message) {
        outcome.end = OptionsEnd::error;
        outcome.text = "Error: " + message;
        return outcome;
    };
    // PART is positional and the two flags expect no value, so only a repeated --out is refused
    // here.
    take_every_value(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        outcome.end = OptionsEnd::print;
        outcome.text = app.help();
        return outcome;
    } catch (const CLI::ParseError& e) {
        return fail(shown(one_line(e.what())));
    }
    if (const std::string twice = given_twice(app); !twice.empty()) return fail(twice);
    // Same prefix rules as settle_run, so a merge writes where the whole run would have.
    if (prefix.empty()) return fail("--out: the prefix is empty");
    if (prefix.back() == '/') {
        return fail("--out: '" + shown(prefix) + "' names a folder, not a file prefix");
    }
    outcome.settings.parts = parts;
    outcome.settings.prefix = prefix;
    outcome.settings.quiet = quiet;
    outcome.settings.report = report;
    return outcome;
}

namespace {

// The trial's terms in effect, and where the permutations stay: said
// aloud, since permuting within environments is a default.
std::string trial_description(const QuenxSettings& s) {
    // add joins items with ", ". With environment "site" and block "rep", terms read "environment
    // site, block rep within the environment".
    std::string terms;
    const auto add = [&terms](const std::string& what) { terms += (terms.empty() ? "" : ", ") + what; };
    if (!s.environment.empty()) add("environment " + shown(s.environment));
    if (!s.block.empty()) {
        add("block " + shown(s.block) + (s.environment.empty() ? "" : " within the environment"));
    }
    for (const std::string& c : s.covariates) add("covariate " + shown(c));
    if (!s.weight.empty()) add("weights " + shown(s.weight));
    if (s.maternal) add("maternal effects of the first parent");
    if (s.gxe) add("allele by environment test");
    // --permute-within COL alone gives no terms but a grouping, so the text is just ",
    // permutations within each level of COL".
    if (terms.empty() && s.within.empty()) return "";
    if (!terms.empty()) terms = ", trial terms: " + terms;
    // Within the blocks, when they are nested in the environments, is
    // within each environment's own blocks.
    const bool nested = !s.environment.empty() && !s.block.empty() && s.within == s.block;
    return terms + ", permutations " +
           (s.within.empty() ? std::string("across every cross")
            : nested         ? "within each level of " + shown(s.block) + " within each level of " +
                           shown(s.environment)
                             : "within each level of " + shown(s.within));
}

}  // namespace

// One line that echoes every settled value, with escaped names. The chunk appears only when
// settle_chunk set it to 1 or more, and a single thread is written in the singular.
std::string describe_settings(const QuenxSettings& s) {
    return "quenx: seed " + std::to_string(s.seed) + ", method " + method_name(s.method) + ", " +
           std::to_string(s.permutations) + " permutations, " + std::to_string(s.threads) +
           (s.threads == 1 ? " thread" : " threads") + ", data " + shown(s.data_file) +
           ", output prefix " + shown(s.prefix) + ", coding " +
           coding_name({s.coding, s.reference_label, s.test, s.reference_name}) + ", test " +
           test_name(s.test) + ", rng " + rng_name(s.rng) +
           (s.chunk > 0 ? ", chunk " + std::to_string(s.chunk) + "/" + std::to_string(s.chunks)
                        : "") +
           (s.keep_permutations ? ", keeping every permutation's estimates" : "") +
           trial_description(s) +
           (s.by.empty() ? "" : ", each level of " + shown(s.by) + " on its own");
}
