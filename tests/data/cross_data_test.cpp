/*
 * Tests how cross data text is parsed into a DataSet and its companion run storage: header fields,
 * design rows, phenotypes, their mean, and the warnings and refusals. Each test builds text, runs
 * parse_cross_data through the parse helper, and checks the outcome's status, error and warnings,
 * as well as the values left in storage. The helper also records the filled data set in read_last,
 * so each check on read_last reads the most recent parse. A streambuf that never runs out shows
 * how far the reader consumes its input, both when it stops cleanly and when it gives up on a
 * field that never ends.
 */
#include "data/cross_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The data set that the last parse of a test filled.
const DataSet* read_last = nullptr;

// Keeps the storage on the heap so that its address survives when a Parsed is returned by value;
// read_last and the design pointers depend on that address staying fixed.
struct Parsed {
    std::unique_ptr<RunStorage> storage = make_storage();
    DataOutcome outcome;
};

// Parses the text into fresh storage under the fixed file name quendata.txt, which every expected
// message repeats. It then points read_last at the result.
Parsed parse(const std::string& text) {
    Parsed parsed;
    std::istringstream in(text);
    parsed.outcome = parse_cross_data(in, "quendata.txt", parsed.storage->data);
    // The unique_ptr is moved on return, not the RunStorage, so this pointer stays valid for as
    // long as the returned Parsed lives.
    read_last = &parsed.storage->data;
    return parsed;
}

// Copies one design row, whose width is the parameter count the parser derived from the allele
// count.
std::vector<double> design_row(const Parsed& parsed, int row) {
    return std::vector<double>(parsed.storage->design[row],
                               parsed.storage->design[row] + parsed.storage->data.parameters);
}

// Three alleles, two crosses, bounds -5 to 5 and a budget of 500, followed by two crosses, each
// given as two parents' alleles and a phenotype.
const char* const WORKED_EXAMPLE =
    "3 2 -5.0 5.0 500\n"
    "1 2 1 3 12.5\n"
    "2 2 2 3 8.0\n";

TEST(CrossData, WorkedExample) {
    const Parsed parsed = parse(WORKED_EXAMPLE);
    ASSERT_EQ(parsed.outcome.status, DataStatus::ok) << parsed.outcome.error;
    EXPECT_TRUE(parsed.outcome.warnings.empty());
    EXPECT_EQ(read_last->alleles, 3);
    EXPECT_EQ(read_last->crosses, 2);
    EXPECT_EQ(bits(read_last->lower), bits(-5.0));
    EXPECT_EQ(bits(read_last->upper), bits(5.0));
    EXPECT_EQ(read_last->budget, 500);
    EXPECT_EQ(read_last->parameters, 6);
    // Parents (1,2) and (1,3) give four allele pairings, each adding 0.25, so the row sums to 1.
    // Parents (2,2) and (2,3) give two pairings twice each, so two cells get 0.5.
    EXPECT_EQ(design_row(parsed, 0), (std::vector<double>{0.25, 0, 0, 0.25, 0.25, 0.25}));
    EXPECT_EQ(design_row(parsed, 1), (std::vector<double>{0, 0.5, 0, 0, 0, 0.5}));
    // The mean is (12.5 + 8.0) / 2 = 10.25.
    EXPECT_EQ(bits(read_last->mean), bits(10.25));
    for (const double* vector : {parsed.storage->observed_phenotypes.data()}) {
        EXPECT_EQ(bits(vector[0]), bits(12.5));
        EXPECT_EQ(bits(vector[1]), bits(8.0));
    }
}

// All four texts hold the same values. They differ only in whitespace, line breaks, explicit plus
// signs and exponent notation, such as 12.50e0 and .8e1 for 8.0.
TEST(CrossData, LayoutOfWhitespaceChangesNothing) {
    const std::string layouts[] = {
        "3 2 -5.0 5.0 500 1 2 1 3 12.5 2 2 2 3 8.0",
        "3\n2\n-5.0\n5.0\n500\n1\n2\n1\n3\n12.5\n2\n2\n2\n3\n8.0",
        "\t 3 2\r\n-5.0 5.0\r\n500 1 2\n\n 1 3 12.5 2\t\t2 2 3\n8.0\n\n",
        "3 2 -5 +5 +500\n1 2 +1 3 12.50e0\n2 2 2 3 .8e1",
    };
    const Parsed reference = parse(WORKED_EXAMPLE);
    // Saved now, because each parse in the loop moves read_last to the newest data set.
    const double reference_mean = read_last->mean;
    for (const std::string& text : layouts) {
        const Parsed parsed = parse(text);
        ASSERT_EQ(parsed.outcome.status, DataStatus::ok) << parsed.outcome.error;
        EXPECT_EQ(read_last->alleles, 3);
        EXPECT_EQ(read_last->crosses, 2);
        EXPECT_EQ(bits(read_last->lower), bits(-5.0));
        EXPECT_EQ(bits(read_last->upper), bits(5.0));
        EXPECT_EQ(read_last->budget, 500);
        EXPECT_EQ(bits(read_last->mean), bits(reference_mean));
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(design_row(parsed, row), design_row(reference, row)) << text;
            EXPECT_EQ(bits(parsed.storage->observed_phenotypes[row]),
                      bits(reference.storage->observed_phenotypes[row]));
            EXPECT_EQ(bits(parsed.storage->observed_phenotypes[row]),
                      bits(reference.storage->observed_phenotypes[row]));
        }
    }
}

// Each phenotype is divided by the cross count before it is added. With ten values of 1, each 1/10
// is rounded, and the running sum ends one step below 1.0.
TEST(CrossData, MeanIsTheSumOfRoundedQuotientsInFileOrder) {
    std::string text = "1 10 -5 5 100\n";
    for (int i = 0; i < 10; ++i) text += "1 1 1 1 1\n";
    const Parsed parsed = parse(text);
    ASSERT_EQ(parsed.outcome.status, DataStatus::ok);
    // Ten quotients 0.1 add up to just below 1, not to 1.
    EXPECT_EQ(bits(read_last->mean), bits(std::nextafter(1.0, 0.0)));
}

TEST(CrossData, RealsAreReadInSinglePrecisionAndWidened) {
    const Parsed parsed = parse("1 2 0.1 5 100\n1 1 1 1 0.1\n1 1 1 1 16777217\n");
    ASSERT_EQ(parsed.outcome.status, DataStatus::ok);
    const double tenth = 0.100000001490116119384765625;
    EXPECT_EQ(bits(read_last->lower), bits(tenth));
    EXPECT_EQ(bits(read_last->upper), bits(5.0));
    EXPECT_EQ(bits(parsed.storage->observed_phenotypes[0]), bits(tenth));
    // 2^24 + 1 has no single-precision value; the nearest is 2^24.
    EXPECT_EQ(bits(parsed.storage->observed_phenotypes[1]), bits(16777216.0));
    // With two crosses, the mean is the sum of each widened value divided by 2.
    EXPECT_EQ(bits(read_last->mean), bits(16777216.0 / 2 + tenth / 2));
}

// The header announces two crosses, so the parser stops after the second phenotype. Malformed text
// after it produces neither an error nor a warning.
TEST(CrossData, TextAfterTheLastRecordIsNeverRead) {
    std::string text = WORKED_EXAMPLE;
    text += "7 x 1e999 -- whatever\n";
    const Parsed parsed = parse(text);
    EXPECT_EQ(parsed.outcome.status, DataStatus::ok) << parsed.outcome.error;
    EXPECT_TRUE(parsed.outcome.warnings.empty());
}

// Serves the text, then endless digits; counts the characters taken.
class EndlessText : public std::streambuf {
public:
    // Takes the text by value and moves it in. Once the text runs out, every further character is
    // '9'.
    explicit EndlessText(std::string text) : text_(std::move(text)) {}
    std::size_t taken() const { return taken_; }

protected:
    // Serves one character per call. Because the get area is a single character, each character
    // the reader takes passes through here and is counted.
    int_type underflow() override {
        if (taken_ >= LIMIT) return traits_type::eof();  // keeps a runaway reader finite
        current_ = taken_ < text_.size() ? text_[taken_] : '9';
        // The get area is only current_, so the next read calls underflow again.
        setg(&current_, &current_, &current_ + 1);
        ++taken_;
        return traits_type::to_int_type(current_);
    }

private:
    // 1 << 20 characters, far more than any field limit, so a reader that never stops still ends
    // with eof.
    static constexpr std::size_t LIMIT = 1 << 20;
    std::string text_;
    std::size_t taken_ = 0;
    char current_ = 0;
};

// If the reader looked even one character past the trailing space, it would take a '9' and taken()
// would exceed the text size.
TEST(CrossData, ReadingStopsAtTheEndOfTheLastRecord) {
    // The last field ends at its first whitespace: nothing after that is taken.
    std::string text = WORKED_EXAMPLE;
    // This space ends the last phenotype, 8.0. Without it, the endless '9's would continue the
    // field.
    text += ' ';
    EndlessText source(text);
    std::istream in(&source);
    auto storage = make_storage();
    const DataOutcome outcome = parse_cross_data(in, "quendata.txt", storage->data);
    read_last = &storage->data;
    EXPECT_EQ(outcome.status, DataStatus::ok) << outcome.error;
    // Taking no more characters than the text holds shows that nothing from the endless part was
    // consumed.
    EXPECT_LE(source.taken(), text.size());
}

// The budget field starts after the fourth space and never ends. The parser must refuse it by its
// length, not wait for the end of input.
TEST(CrossData, AFieldThatNeverEndsIsRefusedAtTheLimit) {
    // Endless digits in the last header field: the reader must give up as soon
    // as the field passes the limit, not read on to the end of the source.
    const std::string text = "3 2 -5 5 ";
    EndlessText source(text);
    std::istream in(&source);
    auto storage = make_storage();
    const DataOutcome outcome = parse_cross_data(in, "quendata.txt", storage->data);
    read_last = &storage->data;
    EXPECT_EQ(outcome.status, DataStatus::refused);
    // Built by appending: GCC 12 misreads a literal + string + literal at -O3
    // as an out-of-bounds copy.
    std::string expected = "Error: quendata.txt: header, maximum evaluations: \"";
    // The error quotes only the first 40 characters of an overlong field, followed by an ellipsis.
    expected.append(40, '9');
    expected += "...\" is longer than 1024 characters";
    EXPECT_EQ(outcome.error, expected);
    // The reader may take the 1025th field character, which shows the field is longer than 1024,
    // but nothing beyond it.
    EXPECT_LE(source.taken(), text.size() + 1025);
}

// The parameter count is n(n+1)/2 for n alleles: 1 gives 1, 2 gives 3, 3 gives 6 and 24 gives 300.
TEST(CrossData, ParameterCountFollowsAlleleCount) {
    const struct {
        const char* header;
        int parameters;
    } cases[] = {{"1 1 -5 5 1\n1 1 1 1 2\n", 1},
                 {"2 1 -5 5 1\n1 1 1 1 2\n", 3},
                 {"3 1 -5 5 1\n1 1 1 1 2\n", 6},
                 {"24 1 -5 5 1\n1 1 1 1 2\n", 300}};
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.header);
        ASSERT_EQ(parsed.outcome.status, DataStatus::ok);
        EXPECT_EQ(read_last->parameters, c.parameters) << c.header;
    }
}

// 24 alleles and 1000 crosses, the upper limits that the refusal cases show.
TEST(CrossData, FullCapacityIsAccepted) {
    std::string text = "24 1000 -5 5 1\n";
    for (int i = 0; i < 1000; ++i) {
        // Each allele lands in 1 to 24: i % 24 + 1 and (i * 7) % 24 + 1 never leave that range.
        text += std::to_string(i % 24 + 1) + " 24 " + std::to_string((i * 7) % 24 + 1) + " 1 " +
                std::to_string(i) + ".5\n";
    }
    const Parsed parsed = parse(text);
    ASSERT_EQ(parsed.outcome.status, DataStatus::ok) << parsed.outcome.error;
    EXPECT_EQ(bits(parsed.storage->observed_phenotypes[999]), bits(999.5));
    double row_sum = 0;
    for (double cell : design_row(parsed, 999)) row_sum += cell;
    // With every allele in range, all four pairings add 0.25, so the row sums to exactly 1.0.
    EXPECT_EQ(row_sum, 1.0);
}

// Each text parses with status ok. The warnings must match exactly and in file order, so a
// missing, extra or reworded warning fails the case.
TEST(CrossData, OddButHarmlessInputIsWarnedAbout) {
    const struct {
        const char* text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"3 1 -5 5 100\n1 4 2 2 1.5\n",
         {"Warning: quendata.txt: cross 1, first parent's second allele: 4 is outside 1 to 3; "
          "it adds nothing to the design row"}},
        {"3 2 -5 5 100\n1 1 1 1 1.5\n0 1 1 -2147483648 1.5\n",
         {"Warning: quendata.txt: cross 2, first parent's first allele: 0 is outside 1 to 3; "
          "it adds nothing to the design row",
          "Warning: quendata.txt: cross 2, second parent's second allele: -2147483648 is "
          "outside 1 to 3; it adds nothing to the design row"}},
        {"1 1 5 -5.0 100\n1 1 1 1 1.5\n",
         {"Warning: quendata.txt: header: lower bound 5 is above upper bound -5.0; every "
          "estimate will be the lower bound"}},
        {"1 2 -5 5 100\n1 1 1 1 1.5\n1 1 1 1 -1.5\n",
         {"Warning: quendata.txt: the phenotype mean is exactly 0; every random starting "
          "vertex will be the zero vector"}},
        // Equal bounds are not crossed, and they fix every estimate whatever the start.
        {"1 1 5 5.0 100\n1 1 1 1 1.5\n", {}},
        // Mean 4: three quarters of [0, 4) lie above 1.
        {"1 2 -1 1 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n",
         {"Warning: quendata.txt: the phenotype mean is 4 and the bounds are -1 to 1: most "
          "random starting coordinates, drawn between 0 and the mean, lie above the upper bound "
          "and start on it; the starting simplex is likely to collapse onto that bound, where "
          "the fit cannot move, and then the estimates will not be least-squares ones"}},
        {"1 2 -5 5 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n", {}},
        // A negative mean draws in (mean, 0]: here most of it lies below the lower bound.
        {"1 2 -1 1.0e1 100\n1 1 1 1 -3.5\n1 1 1 1 -4.5\n",
         {"Warning: quendata.txt: the phenotype mean is -4 and the bounds are -1 to 1.0e1: most "
          "random starting coordinates, drawn between 0 and the mean, lie below the lower bound "
          "and start on it; the starting simplex is likely to collapse onto that bound, where "
          "the fit cannot move, and then the estimates will not be least-squares ones"}},
        // A lower bound above 0 catches the draws near 0, with the mean inside the bounds.
        {"1 2 3.5 10 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n",
         {"Warning: quendata.txt: the phenotype mean is 4 and the bounds are 3.5 to 10: most "
          "random starting coordinates, drawn between 0 and the mean, lie below the lower bound "
          "and start on it; the starting simplex is likely to collapse onto that bound, where "
          "the fit cannot move, and then the estimates will not be least-squares ones"}},
        // Exactly half the draws (those of [2, 4)) lie above 2: not most.
        {"1 2 -2 2 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n", {}},
        // Most, but with 6 parameters a coordinate seldom starts on the bound in all 7
        // vertices: 3 of every 5 draws above the bound leave a 3% chance of that.
        {"3 2 -5 5 100\n1 1 1 1 12\n1 1 1 1 13\n", {}},
        // 19 of every 20 draws above the bound: most of the 6 columns start on it.
        {"3 2 -5 5 100\n1 1 1 1 99\n1 1 1 1 101\n",
         {"Warning: quendata.txt: the phenotype mean is 100 and the bounds are -5 to 5: most "
          "random starting coordinates, drawn between 0 and the mean, lie above the upper bound "
          "and start on it; the starting simplex is likely to collapse onto that bound, where "
          "the fit cannot move, and then the estimates will not be least-squares ones"}},
        // Crossed bounds and a mean of 0 already say what happens: no second warning.
        {"1 2 1 -1 100\n1 1 1 1 3.5\n1 1 1 1 4.5\n",
         {"Warning: quendata.txt: header: lower bound 1 is above upper bound -1; every "
          "estimate will be the lower bound"}},
        {"1 2 1 5 100\n1 1 1 1 1.5\n1 1 1 1 -1.5\n",
         {"Warning: quendata.txt: the phenotype mean is exactly 0; every random starting "
          "vertex will be the zero vector"}},
        {"1 1 -5 5 0\n1 1 1 1 1.5\n",
         {"Warning: quendata.txt: header, maximum evaluations: 0 leaves no budget; every "
          "minimisation stops at once and the estimates stay near the random start"}},
        {"1 1 -5 5 -2147483648\n1 1 1 1 1.5\n",
         {"Warning: quendata.txt: header, maximum evaluations: -2147483648 leaves no budget; "
          "every minimisation stops at once and the estimates stay near the random start"}},
        {"1 1 -5 5 1\n1 1 1 1 1.5\n", {}},
        {"1 3 -5 5 100\n1 1 1 1 1.5\n1 1 1 1 2.5\n1 1 1 1 1e-50\n",
         {"Warning: quendata.txt: cross 3, phenotype: \"1e-50\" is too small for single "
          "precision and is read as 0"}},
        {"1 1 -1E-46 0.000000000000000000000000000000000000000000000001 100\n1 1 1 1 1.5\n",
         {"Warning: quendata.txt: header, lower bound: \"-1E-46\" is too small for single "
          "precision and is read as 0",
          "Warning: quendata.txt: header, upper bound: "
          "\"0.00000000000000000000000000000000000000...\" is too small for single precision "
          "and is read as 0"}},
        // Zero written as zero, and the smallest values single precision holds, are no loss.
        {"1 3 -1e-45 5 100\n1 1 1 1 0.000e-60\n1 1 1 1 -00.0\n1 1 1 1 1.5\n", {}},
    };
    // every_warning gathers the outcome's warnings for a single comparison, so order matters.
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.outcome.status, DataStatus::ok) << parsed.outcome.error;
        EXPECT_EQ(every_warning(parsed.outcome), c.warnings) << c.text;
    }
}

// Parents (1,4) and (2,2): only the two pairings of allele 1 with allele 2 are in range. Each adds
// 0.25 to the same cell, giving 0.5, and the pairings with 4 are dropped.
TEST(CrossData, OutOfRangeAllelesStillLeaveTheRestOfTheRow) {
    const Parsed parsed = parse("3 1 -5 5 100\n1 4 2 2 1.5\n");
    EXPECT_EQ(design_row(parsed, 0), (std::vector<double>{0, 0, 0, 0.5, 0, 0}));
}

// Each text is refused at the first field that fails, and the error names that field's place in
// the file.
TEST(CrossData, RefusedFiles) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "header, allele count: the file ends before this field"},
        {"3 2 -5 5", "header, maximum evaluations: the file ends before this field"},
        {"3 2 -5 5 500\n1 2 1 3 12.5\n2 2 2",
         "cross 2, second parent's second allele: the file ends here, but the header "
         "announces 2 crosses"},
        {"3 2 -5 5 500\n1 2 1 3 12.5\n2 2 2 3",
         "cross 2, phenotype: the file ends here, but the header announces 2 crosses"},
        {"three 2 -5 5 500", "header, allele count: \"three\" is not an integer"},
        {"3 2.0 -5 5 500", "header, cross count: \"2.0\" is not an integer"},
        {"3 2 -5,0 5 500", "header, lower bound: \"-5,0\" is not a number"},
        {"3 2 -5 inf 500", "header, upper bound: \"inf\" is not a number"},
        {"3 2 -5 5 1e3", "header, maximum evaluations: \"1e3\" is not an integer"},
        {"3 2 -5 5 500\n1 2 1 3 nan", "cross 1, phenotype: \"nan\" is not a number"},
        {"3 2 -5 5 500\n1 2 1 3 0x1p3", "cross 1, phenotype: \"0x1p3\" is not a number"},
        {"3 2 -5 5 500\n1 2 1 3 1.5e", "cross 1, phenotype: \"1.5e\" is not a number"},
        {"3 2 -5 5 500\n1 2 1 3 .", "cross 1, phenotype: \".\" is not a number"},
        {"3 2 -5 5 500\n1 2 1 3 12.5;", "cross 1, phenotype: \"12.5;\" is not a number"},
        {"3 2 -5 5 500\n1 2 1 - 12.5", "cross 1, second parent's second allele: \"-\" is not an integer"},
        {"3 2 -5 5 500\n1 a\x01 1 3 12.5",
         "cross 1, first parent's second allele: \"a\\x01\" is not an integer"},
        {"0 2 -5 5 500", "header, allele count: 0 is outside 1 to 24"},
        {"25 2 -5 5 500", "header, allele count: 25 is outside 1 to 24"},
        {"3 0 -5 5 500", "header, cross count: 0 is outside 1 to 1000"},
        {"3 -4 -5 5 500", "header, cross count: -4 is outside 1 to 1000"},
        {"3 1001 -5 5 500", "header, cross count: 1001 is outside 1 to 1000"},
        {"3 2 -5 5 2147483648",
         "header, maximum evaluations: \"2147483648\" does not fit in a 32-bit integer"},
        {"3 2 -5 5 500\n-2147483649 1 1 1 1",
         "cross 1, first parent's first allele: \"-2147483649\" does not fit in a 32-bit "
         "integer"},
        {"3 2 -3.5e38 5 500", "header, lower bound: \"-3.5e38\" is too large for single precision"},
        {"3 2 -5 5 500\n1 2 1 3 1e39", "cross 1, phenotype: \"1e39\" is too large for single precision"},
        {"3 2 5 -5 500\n0 2 1 3 1.5\n2 2 2 3 x",
         "cross 2, phenotype: \"x\" is not a number"},
    };
    for (const auto& c : cases) {
        const Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.outcome.status, DataStatus::refused) << c.text;
        EXPECT_EQ(parsed.outcome.error, std::string("Error: quendata.txt: ") + c.error);
        // A refused file carries no warnings. The last case has crossed bounds and an allele of 0
        // before its bad phenotype, yet it reports only the error.
        EXPECT_TRUE(parsed.outcome.warnings.empty()) << c.text;
    }
}

// These are the extremes of each number kind: the lowest 32-bit budget, the highest 32-bit allele,
// the float limits as bounds, and a phenotype that underflows.
TEST(CrossData, LimitsOfTheNumberKindsAreAccepted) {
    const Parsed parsed = parse(
        "1 1 -3.4028234e38 3.4028235e38 -2147483648\n"
        "+2147483647 1 1 1 1e-50\n");
    ASSERT_EQ(parsed.outcome.status, DataStatus::ok) << parsed.outcome.error;
    EXPECT_EQ(read_last->budget, -2147483647 - 1);
    // 3.4028235e38 is just within float range and rounds to the largest float, shown here widened.
    EXPECT_EQ(bits(read_last->upper), bits(3.4028234663852886e38));
    // Too small for single precision underflows to zero, as the scan would.
    EXPECT_EQ(bits(parsed.storage->observed_phenotypes[0]), bits(0.0));
}

// A 2000-digit phenotype exceeds the 1024-character limit. It is reported by its length before any
// attempt to read it as a number.
TEST(CrossData, OverlongFieldIsRefusedAndQuotedShort) {
    // Texts built by appending: GCC 12 misreads a literal + string at -O3 as
    // an out-of-bounds copy.
    std::string text = "1 1 -5 5 100\n1 1 1 1 ";
    // Appended here rather than written as a literal, as the comment above gives the reason.
    text.append(2000, '7');
    const Parsed parsed = parse(text);
    std::string expected = "Error: quendata.txt: cross 1, phenotype: \"";
    expected.append(40, '7');
    expected += "...\" is longer than 1024 characters";
    EXPECT_EQ(parsed.outcome.error, expected);
}

}  // namespace
