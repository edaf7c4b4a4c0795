/*
 * Exercises parse_options and describe_settings through one helper that adds the program name and
 * fixes what the clock and the processor count supply. Each test reads an OptionsOutcome. Its end
 * says whether to run, to print text such as help, or to stop with an error; its text holds that
 * message; its settings hold the parsed values. Between them the tests cover defaults, short and
 * long spellings, method-dependent defaults of coding, test and random number generator, one-line
 * refusals, repeated options, escaped control bytes and the table options.
 */
#include "programs/quenx/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes the vector by value, so the inserted "quenx" becomes argv[0] of this copy only. The 777
// and 3 are what parse_options is told the clock seed and processor count are, and the defaults
// test expects them back. args.data() stays valid through the call because nothing is inserted
// after it is taken.
OptionsOutcome parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quenx");
    return parse_options(static_cast<int>(args.size()), args.data(), 777u, 3);
}

TEST(QuenxOptions, DefaultsComeFromTheClockAndTheProcessors) {
    const OptionsOutcome o = parse({});
    ASSERT_EQ(o.end, OptionsEnd::run);
    EXPECT_EQ(o.settings.data_file, "quendata.txt");
    EXPECT_EQ(o.settings.method, Method::exact);
    EXPECT_EQ(o.settings.permutations, 1000);
    // The seed comes from the clock argument, 777, when -s is absent; the thread count likewise
    // comes from the processor argument, 3.
    EXPECT_EQ(o.settings.seed, 777u);
    EXPECT_EQ(o.settings.prefix, "quenx");
    EXPECT_EQ(o.settings.threads, 3);
    EXPECT_FALSE(o.settings.quiet);
    EXPECT_FALSE(o.settings.report);
    // --report and -q given together are accepted, and --report is the one checked.
    const OptionsOutcome r = parse({"--report", "-q"});
    ASSERT_EQ(r.end, OptionsEnd::run) << r.text;
    EXPECT_TRUE(r.settings.report);
}

TEST(QuenxOptions, EveryOptionInShortAndLongForm) {
    // Each number sits at the top of its range: 1000000 is the most permutations accepted and
    // 4294967295 the largest seed. "my data.txt" stays one data file, space included.
    const OptionsOutcome a = parse({"-m", "simplex", "-p", "1000000", "-s", "4294967295", "-o",
                                    "out/run1", "-t", "2", "-q", "my data.txt"});
    ASSERT_EQ(a.end, OptionsEnd::run) << a.text;
    EXPECT_EQ(a.settings.method, Method::simplex);
    EXPECT_EQ(a.settings.permutations, 1000000);
    EXPECT_EQ(a.settings.seed, 4294967295u);
    EXPECT_EQ(a.settings.prefix, "out/run1");
    EXPECT_EQ(a.settings.threads, 2);
    EXPECT_TRUE(a.settings.quiet);
    EXPECT_EQ(a.settings.data_file, "my data.txt");

    // Long forms take their value either after = or as the next word, and --seed=0 shows that the
    // least seed is accepted.
    const OptionsOutcome b = parse({"--method=exact", "--permutations", "1", "--seed=0", "--out",
                                    "x", "--threads=1", "--quiet"});
    ASSERT_EQ(b.end, OptionsEnd::run) << b.text;
    EXPECT_EQ(b.settings.method, Method::exact);
    EXPECT_EQ(b.settings.permutations, 1);
    EXPECT_EQ(b.settings.seed, 0u);
    EXPECT_EQ(b.settings.prefix, "x");
    EXPECT_EQ(b.settings.threads, 1);
}

TEST(QuenxOptions, CodingAndTestDefaultByMethod) {
    struct Case {
        std::vector<const char*> args;
        Coding coding;
        int reference;
        TestKind test;
        const char* described;  // the end of the settings line
    };
    // With no method the run is exact, with coding sum-to-zero, test effect and rng philox. -m
    // simplex alone switches all three to legacy, raw and legacy, and under exact each can still
    // be set on its own.
    const Case cases[] = {
        {{}, Coding::sum_to_zero, 0, TestKind::effect, ", coding sum-to-zero, test effect, rng philox"},
        {{"-m", "simplex"}, Coding::legacy, 0, TestKind::raw, ", coding legacy, test raw, rng legacy"},
        {{"-m", "simplex", "--coding", "legacy", "--test", "raw", "--rng", "legacy"},
         Coding::legacy, 0, TestKind::raw, ", coding legacy, test raw, rng legacy"},
        {{"--coding", "legacy"}, Coding::legacy, 0, TestKind::effect,
         ", coding legacy, test effect, rng philox"},
        {{"--test", "raw", "--rng=legacy"}, Coding::sum_to_zero, 0, TestKind::raw,
         ", coding sum-to-zero, test raw, rng legacy"},
        {{"--coding=reference=12", "--test=effect", "--rng", "philox"}, Coding::reference, 12,
         TestKind::effect, ", coding reference=12, test effect, rng philox"},
        {{"--coding", "reference=S 3"}, Coding::reference, 0, TestKind::effect,
         ", coding reference=S 3, test effect, rng philox"},
    };
    for (const auto& c : cases) {
        const OptionsOutcome o = parse(c.args);
        ASSERT_EQ(o.end, OptionsEnd::run) << o.text;
        EXPECT_EQ(o.settings.coding, c.coding);
        // reference_label is 12 for reference=12 but 0 for reference=S 3, whose label is not a
        // number yet still appears whole in the settings line.
        EXPECT_EQ(o.settings.reference_label, c.reference);
        EXPECT_EQ(o.settings.test, c.test);
        const std::string line = describe_settings(o.settings);
        // Only the end of the settings line is compared. A line shorter than the expected tail
        // makes size() minus n wrap around, substr then throws std::out_of_range, and gtest
        // reports that as a failure.
        EXPECT_EQ(line.substr(line.size() - std::string(c.described).size()), c.described);
    }
}

// Each refusal must end with an error and name the option in its long form, even when it was given
// as -m, -p or -s, or else name the extra data file. Values with a sign, a leading space, an
// exponent, a hex prefix or trailing letters are refused, as are values outside their ranges.
// Under simplex the exact-only coding, test and rng values are refused too.
TEST(QuenxOptions, RefusalsNameTheOptionOnOneLine) {
    const struct {
        std::vector<const char*> args;
        const char* named;  // must appear in the message
    } cases[] = {
        {{"--method", "fast"}, "--method"},
        {{"-m", "Exact"}, "--method"},
        {{"--permutations", "0"}, "--permutations"},
        {{"--permutations", "1000001"}, "--permutations"},
        {{"-p", "-5"}, "--permutations"},
        {{"-p", "12x"}, "--permutations"},
        {{"-p", "1e3"}, "--permutations"},
        {{"--seed", "4294967296"}, "--seed"},
        {{"--seed", "-1"}, "--seed"},
        {{"--seed", "+3"}, "--seed"},
        {{"--seed", "0x10"}, "--seed"},
        {{"--seed", ""}, "--seed"},
        {{"--threads", "0"}, "--threads"},
        {{"--threads", "1025"}, "--threads"},
        {{"--threads", "two"}, "--threads"},
        {{"--out", ""}, "--out"},
        {{"--out", "results/"}, "--out"},
        {{"--seed"}, "--seed"},
        {{"--colour"}, "--colour"},
        {{"a.txt", "b.txt"}, "b.txt"},
        {{"--threads", ""}, "--threads"},
        {{"-p", " 5"}, "--permutations"},
        {{"--coding", "sum"}, "--coding"},
        {{"--coding", "reference="}, "--coding"},
        // reference=0 and reference=a are labels a table may have: refused
        // for today's format once it is read (program test).
        {{"--alleles", "a,b,c"}, "--alleles"},
        {{"--alleles", "a,b,c,d,e"}, "--alleles"},
        {{"--trait", "yield,,height"}, "--trait"},
        {{"--trait", ""}, "--trait"},
        {{"--bounds", "1"}, "--bounds"},
        {{"--bounds", "2,1"}, "--bounds"},
        {{"--bounds", "1,1"}, "--bounds"},
        {{"--bounds", "-1,inf"}, "--bounds"},
        {{"--bounds", "-1,2,3"}, "--bounds"},
        {{"--bounds", "a,2"}, "--bounds"},
        {{"--budget", "0"}, "--budget"},
        {{"--budget", "2147483648"}, "--budget"},
        {{"--coding", "Legacy"}, "--coding"},
        {{"-m", "simplex", "--coding", "sum-to-zero"}, "--coding"},
        {{"-m", "simplex", "--coding", "reference=1"}, "--coding"},
        {{"--test", "exact"}, "--test"},
        {{"--test", ""}, "--test"},
        {{"-m", "simplex", "--test", "effect"}, "--test"},
        {{"--rng", "Philox"}, "--rng"},
        {{"--rng", ""}, "--rng"},
        {{"-m", "simplex", "--rng", "philox"}, "--rng"},
    };
    for (const auto& c : cases) {
        const OptionsOutcome o = parse(c.args);
        std::string shown;
        // The arguments joined by spaces, so a failure says which case it was.
        for (const char* a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(o.end, OptionsEnd::error) << shown;
        // rfind from position 0 can only match at the start, so this is a starts-with test.
        EXPECT_EQ(o.text.rfind("Error: ", 0), 0u) << shown << ": " << o.text;
        EXPECT_NE(o.text.find(c.named), std::string::npos) << shown << ": " << o.text;
        // With no line break anywhere, the message stays on one line.
        EXPECT_EQ(o.text.find('\n'), std::string::npos) << shown << ": " << o.text;
    }
}

// An option of one value given twice is named with its values, not with
// CLI11's count; --trait and --na take every value given.
TEST(QuenxOptions, AnOptionGivenTwiceIsNamedWithItsValues) {
    // A repeated option is reported with every value quoted, in the order given. The third case
    // shows that control bytes are escaped here too: ESC comes out as \x1B.
    const struct {
        std::vector<const char*> args;
        const char* message;
    } cases[] = {
        {{"-p", "5", "-p", "6"}, "Error: --permutations: given 2 times ('5', '6'); give it once"},
        {{"--seed", "1", "-s", "1", "-s", "2"},
         "Error: --seed: given 3 times ('1', '1', '2'); give it once"},
        {{"--coding", "legacy", "--coding", "sum\x1b"},
         "Error: --coding: given 2 times ('legacy', 'sum\\x1B'); give it once"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.args).text, c.message);
    // --trait splits on commas and gathers values across repeats, giving a, b, c; --na gathers x
    // and y.
    const OptionsOutcome twice = parse({"--trait", "a", "--trait", "b,c", "--na", "x", "--na", "y"});
    ASSERT_EQ(twice.end, OptionsEnd::run) << twice.text;
    EXPECT_EQ(twice.settings.trait_columns, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(twice.settings.missing_values, (std::vector<std::string>{"x", "y"}));
}

// True when no byte of the text is a control byte: it stays on its line and
// sends a terminal nothing.
bool no_control_bytes(const std::string& text) {
    for (const char c : text) {
        // Converting to unsigned char matters where plain char is signed: there, bytes from 0x80
        // up would be negative and would pass u < 0x20 as controls.
        const unsigned char u = static_cast<unsigned char>(c);
        // Only C0 bytes and DEL count here, so a text holding escaped C1 bytes passes.
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

// Refused values are echoed in quotes, with each control byte written as \x and two uppercase hex
// digits: newline becomes \x0A, carriage return \x0D, tab \x09. In the threads case the lone 0x9B,
// which is not valid UTF-8, is escaped as well.
TEST(QuenxOptions, EchoedValuesHaveTheirControlBytesEscaped) {
    const struct {
        std::vector<const char*> args;
        const char* message;
    } refused[] = {
        {{"-m", "ex\nact"}, "Error: --method: 'ex\\x0Aact' is neither exact nor simplex"},
        {{"-p", "\x1b[2J5"}, "Error: --permutations: '\\x1B[2J5' is not a whole number from 1 to 1000000"},
        {{"-s", "1\r2"}, "Error: --seed: '1\\x0D2' is not a whole number from 0 to 4294967295"},
        {{"-t", "\x7f\x9b"}, "Error: --threads: '\\x7F\\x9B' is not a whole number from 1 to 1024"},
        {{"-o", "r\tx/"}, "Error: --out: 'r\\x09x/' names a folder, not a file prefix"},
        // A C1 control in valid UTF-8 is escaped; a printable character is not.
        {{"-m", "\xc2\x9b\xc3\xa9"}, "Error: --method: '\\xC2\\x9B\xc3\xa9' is neither exact nor simplex"},
    };
    for (const auto& c : refused) {
        const OptionsOutcome o = parse(c.args);
        EXPECT_EQ(o.end, OptionsEnd::error) << c.message;
        EXPECT_EQ(o.text, c.message);
    }
    // CLI11's own messages echo what they refuse.
    const OptionsOutcome unknown = parse({"--fa\x1b]0;x\x07st"});
    EXPECT_EQ(unknown.end, OptionsEnd::error);
    EXPECT_TRUE(no_control_bytes(unknown.text)) << unknown.text;
    EXPECT_NE(unknown.text.find("\\x1B]0;x\\x07"), std::string::npos) << unknown.text;

    // An accepted prefix keeps its raw bytes in settings. Only the settings line escapes them,
    // turning the newline in the data name into \x0A and its backslash into \x5C.
    const OptionsOutcome run = parse({"-o", "out\x1b[1m", "da\nta\\.txt"});
    ASSERT_EQ(run.end, OptionsEnd::run) << run.text;
    EXPECT_EQ(run.settings.prefix, "out\x1b[1m");
    const std::string line = describe_settings(run.settings);
    EXPECT_NE(line.find(", data da\\x0Ata\\x5C.txt, output prefix out\\x1B[1m"), std::string::npos)
        << line;
    EXPECT_TRUE(no_control_bytes(line)) << line;
}

TEST(QuenxOptions, HelpAndVersionArePrinted) {
    const OptionsOutcome help = parse({"--help"});
    EXPECT_EQ(help.end, OptionsEnd::print);
    // Help must list every option named here, and DATA_FILE too.
    for (const char* option : {"--method", "--permutations", "--seed", "--out", "--threads",
                               "--coding", "--test",
                               "--quiet", "--report", "DATA_FILE"}) {
        EXPECT_NE(help.text.find(option), std::string::npos) << option;
    }
    const OptionsOutcome version = parse({"--version"});
    EXPECT_EQ(version.end, OptionsEnd::print);
    // The version text starts with the program name and a space.
    EXPECT_EQ(version.text.rfind("quenx ", 0), 0u) << version.text;
}

}  // namespace

// --alleles splits on commas but keeps spaces, so " mB" keeps its leading blank, and --bounds
// reads 1e3 as 1000. "-" is accepted as a data file name. With no table options, both given flags
// stay false and the column lists stay empty.
TEST(QuenxOptions, TableOptions) {
    const OptionsOutcome o =
        parse({"--alleles", "mA, mB,fA,fB", "--trait", "yield,height", "--trait", "a b",
               "--na", "-9", "--na=n/a", "--bounds", "-2.5,1e3", "--budget", "500", "t.csv"});
    ASSERT_EQ(o.end, OptionsEnd::run) << o.text;
    const QuenxSettings& s = o.settings;
    EXPECT_EQ(s.allele_columns, (std::vector<std::string>{"mA", " mB", "fA", "fB"}));
    EXPECT_EQ(s.trait_columns, (std::vector<std::string>{"yield", "height", "a b"}));
    EXPECT_EQ(s.missing_values, (std::vector<std::string>{"-9", "n/a"}));
    EXPECT_TRUE(s.bounds_given);
    EXPECT_EQ(s.lower, -2.5);
    EXPECT_EQ(s.upper, 1000.0);
    EXPECT_TRUE(s.budget_given);
    EXPECT_EQ(s.budget, 500);
    EXPECT_EQ(s.data_file, "t.csv");
    const OptionsOutcome none = parse({"-"});
    ASSERT_EQ(none.end, OptionsEnd::run);
    EXPECT_FALSE(none.settings.bounds_given || none.settings.budget_given);
    EXPECT_TRUE(none.settings.allele_columns.empty() && none.settings.trait_columns.empty());
    EXPECT_EQ(none.settings.data_file, "-");
    // Each --trait and --na takes one value: the next word is the data file.
    const OptionsOutcome one = parse({"--trait", "yield", "--na", "-9", "crosses.csv"});
    ASSERT_EQ(one.end, OptionsEnd::run) << one.text;
    EXPECT_EQ(one.settings.trait_columns, (std::vector<std::string>{"yield"}));
    EXPECT_EQ(one.settings.data_file, "crosses.csv");
}
