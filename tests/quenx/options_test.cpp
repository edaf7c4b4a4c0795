/*
 * Tests parse_options for quenx: its defaults, every option in short and long form, the refusals
 * it gives, and the help and version texts. The parse helper supplies the program name, a clock
 * seed of 777 and a processor count of 3. Each outcome is then checked by its end (run, error or
 * print), its settings and its text.
 */
#include "quenx/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Args arrive by value, so inserting the program name in front leaves the caller's list untouched.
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
    // The default seed and thread count are the 777u and 3 that parse hands in.
    EXPECT_EQ(o.settings.seed, 777u);
    EXPECT_EQ(o.settings.prefix, "quenx");
    EXPECT_EQ(o.settings.threads, 3);
    EXPECT_FALSE(o.settings.quiet);
}

TEST(QuenxOptions, EveryOptionInShortAndLongForm) {
    // Short forms, with the largest accepted permutations (1000000) and seed (4294967295); the
    // lone bare argument becomes the data file, space included.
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

    // Long forms accept both "--opt=value" and "--opt value".
    const OptionsOutcome b = parse({"--method=exact", "--permutations", "1", "--seed=0", "--out",
                                    "x", "--threads=1", "--quiet"});
    ASSERT_EQ(b.end, OptionsEnd::run) << b.text;
    EXPECT_EQ(b.settings.method, Method::exact);
    EXPECT_EQ(b.settings.permutations, 1);
    EXPECT_EQ(b.settings.seed, 0u);
    EXPECT_EQ(b.settings.prefix, "x");
    EXPECT_EQ(b.settings.threads, 1);
}

TEST(QuenxOptions, RefusalsNameTheOptionOnOneLine) {
    // The cases set permutations to 1..1000000 and threads to 1..1024, and the seed to what fits
    // in 32 bits unsigned. Each number must be plain decimal digits, with no sign, hex, exponent,
    // blank or leading space.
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
    };
    for (const auto& c : cases) {
        const OptionsOutcome o = parse(c.args);
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(o.end, OptionsEnd::error) << shown;
        // rfind from position 0 tests that the message starts with "Error: ".
        EXPECT_EQ(o.text.rfind("Error: ", 0), 0u) << shown << ": " << o.text;
        // A refused short form is still named by its long form, as "-m" reports "--method".
        EXPECT_NE(o.text.find(c.named), std::string::npos) << shown << ": " << o.text;
        EXPECT_EQ(o.text.find('\n'), std::string::npos) << shown << ": " << o.text;
    }
}

TEST(QuenxOptions, HelpAndVersionArePrinted) {
    const OptionsOutcome help = parse({"--help"});
    EXPECT_EQ(help.end, OptionsEnd::print);
    for (const char* option : {"--method", "--permutations", "--seed", "--out", "--threads",
                               "--quiet", "DATA_FILE"}) {
        EXPECT_NE(help.text.find(option), std::string::npos) << option;
    }
    // The version text must start with the program name and a space.
    const OptionsOutcome version = parse({"--version"});
    EXPECT_EQ(version.end, OptionsEnd::print);
    EXPECT_EQ(version.text.rfind("quenx ", 0), 0u) << version.text;
}

}  // namespace
