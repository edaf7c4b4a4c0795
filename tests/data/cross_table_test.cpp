/*
 * Tests for the cross-table reader. Each test feeds text to read_cross_table, either from a string
 * view or from a stream, or feeds ready-made columns to cross_table_from_columns. It then compares
 * the resulting CrossTable or error message with expected text. The helpers flatten a table into
 * one summary line, so a whole table can be checked with a single string comparison. The cases
 * cover delimiters and layouts, physical line counting, quoting, missing values, natural label
 * order, choosing traits by their values, strict number parsing, every error message, recognising
 * the numeric format, quoting text in messages, and the trial's extra columns. The tests share
 * only constant texts such as BASIC_SUMMARY and TRIAL.
 */
#include "data/cross_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Every read gets the source name "crosses.csv", which is why each expected error message begins
// with that prefix.
TableOutcome read(const std::string& text, const TableOptions& options = {}) {
    return read_cross_table(std::string_view(text), "crosses.csv", options);
}

// Formats a value the way summary shows it: NaN becomes "NA", matching the missing-value notation
// in the expected strings.
std::string number_text(double value) {
    if (std::isnan(value)) return "NA";
    char text[32];
    // %.17g prints enough significant digits to round-trip any double. For example, 12.5 prints as
    // 12.5 and 8.0 prints as 8, while 0.1 prints as 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Everything the table holds but the line numbers, in one line; doubles in
// 17 digits, so equal text means equal bits.
std::string summary(const CrossTable& table) {
    // Sections appear in a fixed order (labels, crosses, one section per trait, left-out columns),
    // separated by "; ". Two tables with the same text therefore hold the same data in the same
    // order.
    std::string text = "labels";
    for (const std::string& label : table.labels) text += " " + label;
    text += "; crosses";
    for (std::size_t i = 0; i < table.alleles.size(); ++i) {
        text += i == 0 ? " " : ", ";
        // Each cross has four allele indices into labels: the first parent's two alleles, then the
        // second parent's two. A cross with a missing allele prints as -1 -1 -1 -1.
        for (int k = 0; k < 4; ++k) {
            if (k > 0) text += " ";
            text += std::to_string(table.alleles[i][k]);
        }
    }
    for (const TableTrait& trait : table.traits) {
        text += "; " + trait.name;
        for (std::size_t i = 0; i < trait.values.size(); ++i) {
            text += " ";
            text += number_text(trait.values[i]);
            // A trailing "x" marks a value whose cross is not used for this trait. So "2x" means
            // the value 2 was read but the cross was dropped, for example because an allele was
            // missing.
            if (!trait.used[i]) text += "x";
        }
    }
    text += "; left out";
    for (const std::string& name : table.left_out) text += " " + name;
    return text;
}

// A failed read is returned as "error: " plus the message rather than dereferenced. A mismatch
// then shows the reader's error instead of crashing on an empty optional.
std::string summary_of(const std::string& text, const TableOptions& options = {}) {
    const TableOutcome outcome = read(text, options);
    if (!outcome.table) return "error: " + outcome.error;
    return summary(*outcome.table);
}

// Returns "read" on success, so one table of cases can mix texts that must read with texts that
// must fail.
std::string error_of(const std::string& text, const TableOptions& options = {}) {
    const TableOutcome outcome = read(text, options);
    return outcome.table ? "read" : outcome.error;
}

// S10 sorts after S2 in natural order, so it gets index 2. The first row, S1,S2,S1,S10, therefore
// becomes 0 1 0 2, and yield 8.0 prints as 8.
const char* const BASIC_SUMMARY =
    "labels S1 S2 S10; crosses 0 1 0 2, 1 1 1 2; yield 12.5 8; height 3 4; left out";

TEST(CrossTable, DelimitersAndLayoutsGiveOneTable) {
    // Every layout encodes the same two crosses and two traits, so each one must produce
    // BASIC_SUMMARY exactly.
    const std::string layouts[] = {
        "p1a,p1b,p2a,p2b,yield,height\nS1,S2,S1,S10,12.5,3\nS2,S2,S2,S10,8.0,4\n",
        "p1a\tp1b\tp2a\tp2b\tyield\theight\nS1\tS2\tS1\tS10\t12.5\t3\nS2\tS2\tS2\tS10\t8.0\t4\n",
        "p1a;p1b;p2a;p2b;yield;height\nS1;S2;S1;S10;12.5;3\nS2;S2;S2;S10;8.0;4\n",
        // no line end at the end
        "p1a,p1b,p2a,p2b,yield,height\nS1,S2,S1,S10,12.5,3\nS2,S2,S2,S10,8.0,4",
        // byte-order mark, CRLF, a lone CR (old Mac), blanks around fields
        "\xEF\xBB\xBFp1a,p1b,p2a,p2b,yield,height\r\nS1,S2,S1,S10,12.5,3\rS2 , S2,\tS2,S10 , 8.0,4\r\n",
        // comments, blank lines and rows of empty fields anywhere
        "# crosses of 2026\n\n,,,\n  # more\np1a,p1b,p2a,p2b,yield,height\n\n# S1 x S1\n"
        "S1,S2,S1,S10,12.5,3\n   \n,,,,,\n , ,,,,\t\nS2,S2,S2,S10,8.0,4\n# end\n\n",
        // quoted fields, names included, and quoted blanks around the labels
        "\"p1a\",\"p1b\",p2a,p2b,\"yield\",height\n\"S1\",\" S2 \",S1,S10,\"12.5\",3\n"
        "S2,S2,  \"S2\"  ,S10,8.0,\"4\"\n",
        // columns in another order
        "yield,p2b,height,p1a,p2a,p1b\n12.5,S10,3,S1,S1,S2\n8.0,S10,4,S2,S2,S2\n",
        // numbers written otherwise
        "p1a,p1b,p2a,p2b,yield,height\nS1,S2,S1,S10,+1.25e1,3.\nS2,S2,S2,S10,8,.4E1\n",
    };
    // Streaming the layout text into the assertion shows which variant failed.
    for (const std::string& text : layouts) {
        EXPECT_EQ(summary_of(text), BASIC_SUMMARY) << text;
    }
    // The detected delimiter is kept on the table: a comma, a tab or a semicolon for the first
    // three layouts.
    EXPECT_EQ(read(layouts[0]).table->delimiter, ',');
    EXPECT_EQ(read(layouts[1]).table->delimiter, '\t');
    EXPECT_EQ(read(layouts[2]).table->delimiter, ';');
}

// A row's line number is the physical line where the row starts, counting CRLF, a lone CR and line
// ends inside quotes as line breaks.
TEST(CrossTable, LineNumbersCountEveryPhysicalLine) {
    const std::string text =
        "# comment\r\n"                        // 1
        "\r\n"                                 // 2
        "p1a,p1b,p2a,p2b,note,yield\r\n"       // 3
        "A,A,A,B,\"two\r\nlines\",1\r\n"       // 4-5
        "# comment\r"                          // 6
        "A,B,B,B,\"\",2\n"                     // 7
        "\n"                                   // 8
        "B,B,A,A,\"x, \"\"y\"\"\",3\n";        // 9
    const TableOutcome outcome = read(text);
    ASSERT_TRUE(outcome.table) << outcome.error;
    EXPECT_EQ(outcome.table->header_line, 3);
    EXPECT_EQ(outcome.table->lines, (std::vector<std::int64_t>{4, 7, 9}));
    // The note column holds text, so it is left out rather than read as a trait.
    EXPECT_EQ(summary(*outcome.table), "labels A B; crosses 0 0 0 1, 0 1 1 1, 1 1 0 0; yield 1 2 3; "
                                       "left out note");
}

// The delimiter is chosen by counting candidate characters outside quotes. A delimiter character
// inside a quoted name does not count.
TEST(CrossTable, DelimiterIsTheMostFrequentOutsideQuotes) {
    // The names hold other candidates inside quotes, and a semicolon table's
    // names may hold a comma.
    EXPECT_EQ(summary_of("\"yield; g\",p1a,p1b,p2a,p2b\n1,A,A,A,A\n2,A,A,A,B\n"),
              "labels A B; crosses 0 0 0 0, 0 0 0 1; yield; g 1 2; left out");
    // This header has one comma, inside a name, against four semicolons, so the semicolon wins and
    // the comma stays part of the trait's name.
    EXPECT_EQ(summary_of("yield (g, dry);p1a;p1b;p2a;p2b\n1;A;A;A;A\n2;A;A;A;B\n"),
              "labels A B; crosses 0 0 0 0, 0 0 0 1; yield (g, dry) 1 2; left out");
    // A space is never a delimiter here: "a b" stays one column name in a tab-separated header.
    EXPECT_EQ(summary_of("a b\tp1a\tp1b\tp2a\tp2b\n1\tA\tA\tA\tA\n2\tA\tA\tA\tB\n"),
              "labels A B; crosses 0 0 0 0, 0 0 0 1; a b 1 2; left out");
}

// Quoted fields can hold the delimiter, doubled quotes (read as one quote) and line ends.
TEST(CrossTable, QuotedFieldsKeepDelimitersQuotesAndLineEnds) {
    const TableOutcome outcome = read(
        "p1a,p1b,p2a,p2b,yield,note\n"
        "\"S,1\",\"say \"\"hi\"\"\",S3,S3,1,\"a\nb\"\n"
        "S3,S3,S3,S3,2,\"\"\"\"\n");
    ASSERT_TRUE(outcome.table) << outcome.error;
    // S3 comes first because at the second character a digit sorts before ','. "say ..." comes
    // last because 's' follows 'S' bytewise.
    EXPECT_EQ(outcome.table->labels, (std::vector<std::string>{"S3", "S,1", "say \"hi\""}))
        << "a number sorts before text at the same place";
    EXPECT_EQ(outcome.table->left_out, (std::vector<std::string>{"note"}));
    EXPECT_EQ(outcome.table->lines, (std::vector<std::int64_t>{2, 4}));
}

TEST(CrossTable, MissingValues) {
    const std::string header = "p1a,p1b,p2a,p2b,yield\n";
    // Default set: empty, NA and . (quoted or not); anything else is text.
    EXPECT_EQ(summary_of(header + "A,A,A,A,1\nA,A,A,B,2\nA,A,B,B,\nA,B,B,B,NA\nB,B,B,B,.\n"
                                  "B,B,B,A,\" NA \"\n"),
              "labels A B; crosses 0 0 0 0, 0 0 0 1, 0 0 1 1, 0 1 1 1, 1 1 1 1, 1 1 1 0; "
              "yield 1 2 NAx NAx NAx NAx; left out");
    // None of these strings is in the default missing set. With the trait named, each of them is
    // an error rather than a reason to leave the column out.
    for (const char* text : {"na", "NaN", "-", "N/A", "nan", "inf", "Inf", "NULL"}) {
        EXPECT_EQ(error_of(header + "A,A,A,A,1\nA,A,A,B,2\nA,A,B,B," + text + "\n",
                           {.traits = {"yield"}}),
                  std::string("crosses.csv: line 4, column \"yield\": \"") + text +
                      "\" is not a number");
    }
    // An added string, trimmed like the fields, adds to the set.
    TableOptions options;
    // " -99 " is trimmed like a field, so it matches -99. Added strings extend the default set
    // instead of replacing it: NA is still missing below.
    options.missing = {" -99 ", "N/A"};
    EXPECT_EQ(summary_of(header + "A,A,A,A,1\nA,A,A,B,-99\nA,A,B,B,N/A\nA,B,B,B,NA\nB,B,B,B,3\n",
                         options),
              "labels A B; crosses 0 0 0 0, 0 0 0 1, 0 0 1 1, 0 1 1 1, 1 1 1 1; "
              "yield 1 NAx NAx NAx 3; left out");
    // The set applies to the alleles too.
    EXPECT_EQ(summary_of(header + "A,A,A,A,1\nA,N/A,A,B,2\nA,A,B,B,3\n", options),
              "labels A B; crosses 0 0 0 0, -1 -1 -1 -1, 0 0 1 1; yield 1 2x 3; left out");
}

// A missing allele drops the cross from every trait. A missing value drops it only from the trait
// that lacks it.
TEST(CrossTable, MissingAlleleDropsTheCrossFromEveryTraitAMissingValueFromOne) {
    const TableOutcome outcome = read(
        "p1a,p1b,p2a,p2b,t1,t2\n"   // 1
        "A,A,A,A,1,10\n"            // 2
        "A,NA,A,B,2,20\n"           // 3: allele missing
        "A,A,B,B,NA,30\n"           // 4: t1 missing
        "A,B,B,B,4,\n"              // 5: t2 missing
        "B,B,B,B,5,50\n"            // 6
        "Z,.,C,C,6,60\n");          // 7: allele missing; Z and C come from nowhere else
    ASSERT_TRUE(outcome.table) << outcome.error;
    const CrossTable& table = *outcome.table;
    EXPECT_EQ(table.labels, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(table.crosses_missing_allele, 2);
    // Each cross missing an allele stores the same marker in all four slots, and its values are
    // still kept but marked unused.
    EXPECT_EQ(summary(table), "labels A B; crosses 0 0 0 0, -1 -1 -1 -1, 0 0 1 1, 0 1 1 1, 1 1 1 1, "
                              "-1 -1 -1 -1; t1 1 2x NAx 4 5 6x; t2 10 20x 30 NAx 50 60x; left out");
    const TableTrait& t1 = table.traits[0];
    EXPECT_EQ(t1.used_count, 3);
    EXPECT_EQ(t1.dropped_count, 3);
    EXPECT_EQ(t1.dropped_missing_allele, 2);
    EXPECT_EQ(t1.dropped_missing_value, 1);
    EXPECT_EQ(t1.first_dropped_lines, (std::vector<std::int64_t>{3, 4, 7}));
    EXPECT_EQ(table.traits[1].first_dropped_lines, (std::vector<std::int64_t>{3, 5, 7}));
    EXPECT_EQ(describe_trait_use(t1),
              "trait \"t1\": 3 crosses used, 3 dropped (2 missing an allele, 1 missing the value) "
              "at lines 3, 4, 7");
    // The used mask is exactly: all four alleles and the value.
    for (const TableTrait& trait : table.traits) {
        // Checking only the first allele slot is enough, because a missing allele fills all four
        // slots with NO_ALLELE.
        for (std::size_t i = 0; i < table.lines.size(); ++i) {
            EXPECT_EQ(trait.used[i] != 0, table.alleles[i][0] != NO_ALLELE && !std::isnan(trait.values[i]));
        }
    }
}

TEST(CrossTable, DroppedLinesKeepTheFirstFive) {
    std::string text = "p1a,p1b,p2a,p2b,y\nA,A,A,A,1\nA,A,A,B,2\n";
    for (int i = 0; i < 8; ++i) text += "A,A,B,B,NA\n";
    const TableOutcome outcome = read(text);
    ASSERT_TRUE(outcome.table) << outcome.error;
    const TableTrait& trait = outcome.table->traits[0];
    EXPECT_EQ(trait.dropped_count, 8);
    // Only the first five dropped lines are stored, while dropped_count still counts all eight.
    // describe_trait_use then appends "..." to the listed lines.
    EXPECT_EQ(trait.first_dropped_lines, (std::vector<std::int64_t>{4, 5, 6, 7, 8}));
    EXPECT_EQ(describe_trait_use(trait),
              "trait \"y\": 2 crosses used, 8 dropped (0 missing an allele, 8 missing the value) "
              "at lines 4, 5, 6, 7, 8, ...");
    // With nothing dropped, the description stops after the counts, with no parentheses and no
    // lines.
    const TableOutcome whole = read("p1a,p1b,p2a,p2b,y\nA,A,A,A,1\nA,A,A,B,2\n");
    EXPECT_EQ(describe_trait_use(whole.table->traits[0]), "trait \"y\": 2 crosses used, 0 dropped");
}

// Leading and trailing spaces and tabs are trimmed from labels, and the bytes of UTF-8 text are
// kept as given.
TEST(CrossTable, LabelsAreTrimmedTextUnicodeKept) {
    const TableOutcome outcome = read(
        "p1a,p1b,p2a,p2b,y\n"
        "  S-α  ,\"\tβ 2 \",Größe,\xC2\xA0x,1\n"  // a no-break space is content, not a blank
        "S-α,β 2,Größe,Größe,2\n");
    ASSERT_TRUE(outcome.table) << outcome.error;
    // By bytes, which for UTF-8 is the order of code points: U+00A0 before U+03B2.
    EXPECT_EQ(outcome.table->labels,
              (std::vector<std::string>{"Größe", "S-α", "\xC2\xA0x", "β 2"}));
    // Sorted, the labels are Größe 0, S-α 1, the no-break-space label 2 and β 2 3. The first row
    // therefore reads 1 3 0 2.
    EXPECT_EQ(summary(*outcome.table),
              "labels Größe S-α \xC2\xA0x β 2; crosses 1 3 0 2, 1 3 0 0; y 1 2; left out");
}

TEST(CrossTable, NaturalOrderOfLabels) {
    // Each list in the order expected; digit runs by value, a number before
    // text, equal values then by bytes.
    const std::vector<std::vector<std::string>> orders = {
        {"S1", "S2", "S3", "S10", "S11", "S20", "S100"},
        {"1", "2", "9", "10", "99", "100", "1000"},
        {"A", "A1", "A1a", "A1b", "A2", "Aa", "B"},
        {"S02", "S2", "S002x", "S2x", "S3"},
        {"x0", "x00", "x000", "x1"},
        {"7", "A", "a", "é"},
        {"S1-2", "S1-10", "S1.5", "S10-1"},
        {"99999999999999999999", "100000000000000000000", "100000000000000000001"},
        {"", "0", "00", "a"},
    };
    // Each expected list is shuffled five times and sorted again, so the result must not depend on
    // the order of the input.
    for (const auto& expected : orders) {
        std::vector<std::string> shuffled = expected;
        // A fixed seed makes the shuffles, and any failure they show, the same on every run.
        std::mt19937 generator(20261212);
        for (int round = 0; round < 5; ++round) {
            std::shuffle(shuffled.begin(), shuffled.end(), generator);
            std::vector<std::string> sorted = shuffled;
            std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
                return natural_less(a, b);
            });
            EXPECT_EQ(sorted, expected);
        }
    }
    // A strict total order on all of them together: irreflexive, exactly one
    // of a < b, b < a for distinct labels, transitive.
    std::vector<std::string> all;
    // Some strings appear in more than one list, such as "A", "a", "S2" and "S3". A bytewise sort
    // followed by unique leaves each one once.
    for (const auto& list : orders) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Checks irreflexivity, antisymmetry and transitivity over every pair and triple of these few
    // dozen labels. std::sort needs these properties from its comparator.
    for (const auto& a : all) {
        EXPECT_FALSE(natural_less(a, a)) << a;
        for (const auto& b : all) {
            if (a != b) {
                EXPECT_NE(natural_less(a, b), natural_less(b, a)) << a << " " << b;
            }
            for (const auto& c : all) {
                if (natural_less(a, b) && natural_less(b, c)) {
                    EXPECT_TRUE(natural_less(a, c)) << a << " " << b << " " << c;
                }
            }
        }
    }
    // The table's order does not depend on the order of its rows.
    const TableOutcome outcome = read(
        "p1a,p1b,p2a,p2b,y\nS10,S2,S02,S1,1\nS1,S1,S1,S1,2\nS100,S20,S3,S11,3\n");
    ASSERT_TRUE(outcome.table) << outcome.error;
    // S02 precedes S2 because their digit runs have equal value, and the tie is broken by bytes
    // ('0' before '2').
    EXPECT_EQ(outcome.table->labels,
              (std::vector<std::string>{"S1", "S02", "S2", "S3", "S10", "S11", "S20", "S100"}));
    // The first row, S10,S2,S02,S1, maps to indices 4, 2, 1, 0 in the sorted labels.
    EXPECT_EQ(outcome.table->alleles[0], (std::array<int, 4>{4, 2, 1, 0}));
}

TEST(CrossTable, LabelsOneToNAreNumberedInTheirOrder) {
    // Labels "1".."12" get indices 0..11, as today's numeric format numbers them.
    std::string text = "p1a,p1b,p2a,p2b,y\n";
    for (int a = 1; a <= 12; ++a) {
        // Row a holds a, 13-a, 1 and a. Because the labels sort by value, these map to a-1, 12-a,
        // 0 and a-1; for a=1 that gives 0, 11, 0, 0.
        text += std::to_string(a) + "," + std::to_string(13 - a) + ",1," + std::to_string(a) + ",1\n";
    }
    const TableOutcome outcome = read(text);
    ASSERT_TRUE(outcome.table) << outcome.error;
    for (int a = 1; a <= 12; ++a) {
        EXPECT_EQ(outcome.table->labels[a - 1], std::to_string(a));
        EXPECT_EQ(outcome.table->alleles[a - 1], (std::array<int, 4>{a - 1, 12 - a, 0, a - 1}));
    }
}

TEST(CrossTable, TraitsFoundByTheirValuesAndTheRestLeftOut) {
    const std::string text =
        "id,p1a,p1b,p2a,p2b,yield,site,empty,height,,code\n"
        "1,A,A,A,B,1.5,north,,10,,7\n"
        "2,A,B,A,B,NA,south,NA,11,,x7\n"
        "3,B,B,A,B,2.5,north,.,.,,8\n";
    // Without named traits, only columns whose every field is a number or a missing value become
    // traits. A column of only missing values, like "empty", is left out too.
    const TableOutcome outcome = read(text);
    ASSERT_TRUE(outcome.table) << outcome.error;
    // An id column is not a trait unless named (IdentifiersAndReplicates... below).
    EXPECT_EQ(summary(*outcome.table),
              "labels A B; crosses 0 0 0 1, 0 1 0 1, 1 1 0 1; yield 1.5 NAx 2.5; "
              "height 10 11 NAx; left out id site empty (column 10) code");
    // Each left-out column carries its reason: an identifier by name, or the first field that is
    // not a number with its line. An unnamed column is shown by its position.
    EXPECT_EQ(describe_left_out(*outcome.table),
              "columns left out (neither alleles nor traits): \"id\" (an identifier or "
              "replicate), \"site\", \"empty\", \"(column 10)\", \"code\" (line 3: \"x7\" is not "
              "a number)");
    // Picked traits come in the order asked for; every other column is left out.
    TableOptions options;
    // Once traits are named, the named ones come in the order given, and the other numeric columns
    // (here none besides these) join the left-out list.
    options.traits = {"height", "yield"};
    const TableOutcome picked = read(text, options);
    ASSERT_TRUE(picked.table) << picked.error;
    EXPECT_EQ(summary(*picked.table),
              "labels A B; crosses 0 0 0 1, 0 1 0 1, 1 1 0 1; height 10 11 NAx; "
              "yield 1.5 NAx 2.5; left out id site empty (column 10) code");
    // Named allele columns.
    options = {};
    // With site and code used as alleles, the labels mix numbers and text. 7 and 8 sort before the
    // letters, so row 1 (north,7,A,B) becomes 4 0 2 3.
    options.alleles = {"site", "code", "p2a", "p2b"};
    options.traits = {"yield"};
    EXPECT_EQ(summary_of(text, options),
              "labels 7 8 A B north south x7; crosses 4 0 2 3, 5 6 2 3, 4 1 2 3; "
              "yield 1.5 NAx 2.5; left out id p1a p1b empty height (column 10)");
    // When every column is an allele or a trait, describe_left_out returns an empty string instead
    // of a heading with nothing after it.
    const TableOutcome none = read("p1a,p1b,p2a,p2b,y\nA,A,A,A,1\nA,A,A,B,2\n");
    EXPECT_EQ(describe_left_out(*none.table), "");
}

TEST(CrossTable, NumbersAreReadStrictlyAndExactly) {
    struct Case {
        const char* text;
        double value;
    };
    // Covers signed zero, leading and trailing decimal points, exponents with signs, leading
    // zeros, the largest finite double and the smallest subnormal.
    const Case accepted[] = {
        {"0", 0.0},        {"-0", -0.0},     {"+3", 3.0},          {"12.5", 12.5},
        {"0.1", 0.1},      {".5", 0.5},      {"5.", 5.0},          {"1e3", 1000.0},
        {"1E-3", 0.001},   {"-2.5e+2", -250.0}, {"007", 7.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"4.9e-324", 4.9e-324},
    };
    // Each value goes into the second row, so it is checked at values[1], after the fixed first
    // row.
    for (const Case& c : accepted) {
        const TableOutcome outcome =
            read(std::string("p1a,p1b,p2a,p2b,y\nA,A,A,A,1\nA,A,A,B,") + c.text + "\n");
        ASSERT_TRUE(outcome.table) << c.text << ": " << outcome.error;
        EXPECT_EQ(bits(outcome.table->traits[0].values[1]), bits(c.value)) << c.text;
    }
    // Each of these must be refused: infinities and NaN, hexadecimal, a bare exponent, separators
    // inside a number, doubled signs and a digit outside ASCII.
    const char* const not_numbers[] = {"1.5x", "1;5", "1 5", "inf", "-inf", "nan", "0x10",
                                       "1e", "1e+", "e5", ".", "-", "+", "1..2", "1_000",
                                       "--1", "١"};
    TableOptions options;
    options.traits = {"y"};
    options.missing = {"MISSING"};  // "." is then still missing: it stays in the set
    for (const char* text : not_numbers) {
        const std::string error =
            error_of(std::string("p1a,p1b,p2a,p2b,y\nA,A,A,A,1\nA,A,A,B,2\nA,A,B,B,") + text + "\n",
                     options);
        // "." is still in the missing set, so that row reads as a missing value and the table
        // reads.
        if (std::string(text) == ".") {
            EXPECT_EQ(error, "read");
        } else {
            // The expected message quotes the field through quote_text, so its escaping is the
            // same as the reader's.
            EXPECT_EQ(error, "crosses.csv: line 4, column \"y\": " + quote_text(text) +
                                 " is not a number");
        }
    }
    // 1e309 is above the largest finite double, which is about 1.8e308, so this is a range error
    // rather than a format error.
    EXPECT_EQ(error_of("p1a,p1b,p2a,p2b,y\nA,A,A,A,1e309\n"),
              "crosses.csv: line 2, column \"y\": \"1e309\" is too large for a double");
    // The exponent here is far beyond what an int holds, and the reader must still report the
    // number as too large.
    EXPECT_EQ(error_of("p1a,p1b,p2a,p2b,y\nA,A,A,A,-123456789e999999999999\n"),
              "crosses.csv: line 2, column \"y\": \"-123456789e999999999999\" is too large for a double");
    // 1e-400 and 0.000001e-320 (that is, 1e-326) both lie below the smallest subnormal, about
    // 4.9e-324, so they are refused rather than rounded to zero.
    EXPECT_EQ(error_of("p1a,p1b,p2a,p2b,y\nA,A,A,A,1e-400\n"),
              "crosses.csv: line 2, column \"y\": \"1e-400\" is too close to 0 for a double");
    EXPECT_EQ(error_of("p1a,p1b,p2a,p2b,y\nA,A,A,A,0.000001e-320\n"),
              "crosses.csv: line 2, column \"y\": \"0.000001e-320\" is too close to 0 for a double");
    // A zero mantissa gives 0 whatever the exponent, so even huge exponents read without error.
    EXPECT_EQ(summary_of("p1a,p1b,p2a,p2b,y\nA,A,A,A,0e999999\nA,A,A,B,0.0e-999\n"),
              "labels A B; crosses 0 0 0 0, 0 0 0 1; y 0 0; left out");
}

TEST(CrossTable, EveryErrorWithItsMessage) {
    struct Case {
        const char* what;
        std::string text;
        TableOptions options;
        const char* message;
    };
    const std::string header = "p1a,p1b,p2a,p2b,yield\n";
    const std::string rows = "A,A,A,A,1\nA,A,A,B,2\n";
    // Each case pairs a text and its options with the exact message. The cases cover a missing
    // header, UTF-16 input, single-column headers, missing rows, duplicate or absent columns,
    // misnamed options, field-count mismatches, bad numbers, too few usable crosses, unclosed
    // quotes, text after a closing quote, out-of-range numbers, and fields over
    // MAX_TABLE_FIELD_LENGTH bytes.
    const Case cases[] = {
        {"empty text", "", {}, "crosses.csv: no header row: the text is empty or holds only blank and comment lines"},
        {"comments only", "\xEF\xBB\xBF# a\n\n ,;\n#b", {},
         "crosses.csv: no header row: the text is empty or holds only blank and comment lines"},
        {"UTF-16", "\xFF\xFEp\0001\000", {}, "crosses.csv: line 1: the text is UTF-16; save it as UTF-8"},
        {"one column", "\n# x\nyield\n1\n", {},
         "crosses.csv: line 3: the header \"yield\" has no comma, tab or semicolon between column names"},
        {"header only", header, {}, "crosses.csv: line 1: the table has no rows after the header"},
        {"header only but comments", "# c\n" + header + "# d\n\n", {},
         "crosses.csv: line 2: the table has no rows after the header"},
        {"duplicated name", "p1a,p1b,p2a,p2b,yield, yield \n", {},
         "crosses.csv: line 1, column \"yield\": the header names two columns \"yield\" (columns 5 and 6)"},
        {"control byte in a name", "p1a,p1b,p2a,p2b,\"yi\neld\"\n", {},
         "crosses.csv: line 1, column 5: the column name \"yi\\x0Aeld\" holds a control character"},
        {"default allele column absent", "P1a,P1b,P2a,P2b,yield\n" + rows, {},
         "crosses.csv: line 1: no column is named \"p1a\" (the default name of the first parent's "
         "first allele); the header has \"P1a\", \"P1b\", \"P2a\", \"P2b\", \"yield\""},
        {"unknown allele column", header + rows, {.alleles = {"p1a", "p1b", "p2a", "P2B"}},
         "crosses.csv: line 1: no column is named \"P2B\" (the second parent's second allele); the "
         "header has \"p1a\", \"p1b\", \"p2a\", \"p2b\", \"yield\""},
        {"unknown trait column", header + rows, {.traits = {"yeild"}},
         "crosses.csv: line 1: no column is named \"yeild\" (a trait); the header has \"p1a\", "
         "\"p1b\", \"p2a\", \"p2b\", \"yield\""},
        {"long header listed in part",
         "a,b,c,d,e,f,g,h,i,j,k,l,m,n\n", {},
         "crosses.csv: line 1: no column is named \"p1a\" (the default name of the first parent's "
         "first allele); the header has \"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\", "
         "\"i\", \"j\", \"k\", \"l\", ..."},
        {"three allele columns", header + rows, {.alleles = {"p1a", "p1b", "p2a"}},
         "crosses.csv: 4 allele columns are needed (the first parent's two alleles, then the second "
         "parent's two); 3 are given"},
        {"allele column twice", header + rows, {.alleles = {"p1a", "p1b", "p2a", "p1a"}},
         "crosses.csv: the column \"p1a\" is given as the first parent's first allele and the second "
         "parent's second allele"},
        {"empty allele name", header + rows, {.alleles = {"p1a", "", "p2a", "p2b"}},
         "crosses.csv: an empty name is given for the first parent's second allele"},
        {"trait is an allele", header + rows, {.traits = {"yield", "p2a"}},
         "crosses.csv: the column \"p2a\" is an allele column and cannot be a trait"},
        {"trait twice", header + rows, {.traits = {"yield", "yield"}},
         "crosses.csv: the trait \"yield\" is named twice"},
        {"no column besides alleles", "p1a,p1b,p2a,p2b\nA,A,A,A\n", {},
         "crosses.csv: line 1: the header has no named column besides the four allele columns"},
        {"too few fields", header + "A,A,A,A,1\nA,A,A,B\n", {},
         "crosses.csv: line 3: 4 fields, but the header has 5 columns (the row ends before column "
         "\"yield\")"},
        {"too many fields", header + "A,A,A,A,1,\nA,A,A,B,2\n", {},
         "crosses.csv: line 2: 6 fields, but the header has 5 columns (the first extra field is \"\")"},
        {"decimal comma in a comma table", header + "A,A,A,A,1,5\n", {},
         "crosses.csv: line 2: 6 fields, but the header has 5 columns (the first extra field is \"5\")"},
        {"not a number", header + "A,A,A,A,1\nA,A,A,B,2.5 kg\n", {.traits = {"yield"}},
         "crosses.csv: line 3, column \"yield\": \"2.5 kg\" is not a number"},
        {"decimal comma in a semicolon table", "p1a;p1b;p2a;p2b;yield\nA;A;A;A;1,5\n", {.traits = {"yield"}},
         "crosses.csv: line 2, column \"yield\": \"1,5\" is not a number"},
        {"allele column empty in every row", "p1a,p1b,p2a,p2b,yield\nA,A,,A,1\nA,A,NA,B,2\n", {},
         "crosses.csv: column \"p2a\": empty or missing in every row (second parent's first allele)"},
        {"control byte in a label", header + "A,\"A\x01\",A,A,1\n", {},
         "crosses.csv: line 2, column \"p1b\": the allele label \"A\\x01\" holds a control character"},
        {"one usable cross", header + "A,A,A,A,1\nA,A,A,B,NA\n", {},
         "crosses.csv: column \"yield\": 1 usable cross, at least 2 are needed (1 dropped for a "
         "missing value or allele at line 3)"},
        {"no usable cross in the second trait", "p1a,p1b,p2a,p2b,y,z\nA,A,A,A,1,1\nA,NA,A,B,2,\nA,A,B,B,3,\n"
         "A,A,B,A,4,\nB,B,B,B,5,\nA,B,A,B,6,\nB,A,B,A,7,\n", {.traits = {"y", "z"}},
         "crosses.csv: column \"z\": 1 usable cross, at least 2 are needed (6 dropped for a missing "
         "value or allele at lines 3, 4, 5, 6, 7, ...)"},
        {"no trait column", "p1a,p1b,p2a,p2b,site,note\nA,A,A,A,north,x\nA,A,A,B,,\n", {},
         "crosses.csv: no trait column: no column besides the alleles holds numbers and nothing but "
         "numbers or missing values (left out: \"site\", \"note\"); --trait NAME names one"},
        {"quote never closed", header + "A,A,A,A,1\nA,\"A,A,B,2\nA,A,A,A,3\n", {},
         "crosses.csv: line 3, column \"p1b\": a quote opened here is never closed"},
        {"quote never closed in the header", "p1a,p1b,p2a,\"p2b,yield\nA,A,A,A,1\n", {},
         "crosses.csv: line 1, column 4: a quote opened here is never closed"},
        {"header quotes that only another delimiter pairs", "a,b;\"c,d\nA,A,A,A\"\n", {},
         "crosses.csv: line 1: the quotes of the header row do not pair up"},
        {"text after a closing quote", header + "A,\"A\"B,A,A,1\n", {},
         "crosses.csv: line 2, column \"p1b\": text follows the closing quote of \"A\""},
        {"header quote then text", "p1a,\"p1b\"x,p2a,p2b,yield\n", {},
         "crosses.csv: line 1, column 2: text follows the closing quote of \"p1b\""},
        {"too large", header + "A,A,A,A,1e400\n", {},
         "crosses.csv: line 2, column \"yield\": \"1e400\" is too large for a double"},
        {"field too long", header + "A,A,A,A," + std::string(MAX_TABLE_FIELD_LENGTH + 1, '1') + "\n", {},
         "crosses.csv: line 2, column \"yield\": "
         "\"1111111111111111111111111111111111111111...\" is longer than 65536 bytes"},
        {"quoted field runs on", header + "A,A,A,A,\"" + std::string(MAX_TABLE_FIELD_LENGTH + 1, '\n'), {},
         "crosses.csv: line 2, column \"yield\": a quoted field opened here runs past 65536 bytes; "
         "is its closing quote missing?"},
    };
    // c.what names the failing case in the test output, since the cases differ only in their data.
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.text, c.options), c.message) << c.what;
    }
}

TEST(CrossTable, AllDefaultNamesGivenOutright) {
    // Naming the default columns is the same as naming none.
    const std::string text = "p1a,p1b,p2a,p2b,yield,height\nS1,S2,S1,S10,12.5,3\nS2,S2,S2,S10,8.0,4\n";
    TableOptions options;
    // Naming DEFAULT_ALLELE_COLUMNS outright must give the same table as leaving options.alleles
    // empty.
    options.alleles = {DEFAULT_ALLELE_COLUMNS.begin(), DEFAULT_ALLELE_COLUMNS.end()};
    EXPECT_EQ(summary_of(text, options), BASIC_SUMMARY);
}

TEST(CrossTable, StreamAndTextReadAlike) {
    const std::string text =
        "\xEF\xBB\xBFid;p1a;p1b;p2a;p2b;y\r\n1;A;\"B;C\";A;A;1\r\n2;A;A;NA;A;2\r\n3;A;A;A;A;3\r\n";
    // The stream reader gets the same bytes (byte-order mark, CRLF, a quoted delimiter), so both
    // paths must agree on the data and on the line numbers.
    std::istringstream in(text);
    const TableOutcome from_stream = read_cross_table(in, "crosses.csv", {});
    const TableOutcome from_text = read(text);
    ASSERT_TRUE(from_stream.table) << from_stream.error;
    ASSERT_TRUE(from_text.table) << from_text.error;
    EXPECT_EQ(summary(*from_stream.table), summary(*from_text.table));
    EXPECT_EQ(from_stream.table->lines, from_text.table->lines);
    // The quoted "B;C" is one label in a semicolon table. The second row's NA allele gives -1 -1
    // -1 -1, and id is left out by its name.
    EXPECT_EQ(summary(*from_text.table), "labels A B;C; crosses 0 1 0 0, -1 -1 -1 -1, 0 0 0 0; "
                                         "y 1 2x 3; left out id");
    std::istringstream bad("p1a,p1b,p2a,p2b,y\nA,A,A,A,x\n");
    // The source name passed in, here "-", is the prefix of the error message.
    EXPECT_EQ(read_cross_table(bad, "-", {.traits = {"y"}}).error,
              "-: line 2, column \"y\": \"x\" is not a number");
}

TEST(CrossTable, TodaysNumericFormatIsRecognised) {
    struct Case {
        const char* text;
        bool numeric;
    };
    const Case cases[] = {
        {"3 2 -5.0 5.0 500\n1 2 1 3 12.5\n", true},
        {"\n\t 3\n2", true},
        {"+3 2", true},
        {"-3", true},
        {"99999999999999999999 1", true},  // today's reader says it does not fit
        {"3,2,-5,5,500\n", false},
        {"3.0 2", false},
        {"p1a,p1b,p2a,p2b,y\n1,1,1,1,2\n", false},
        {"\xEF\xBB\xBF" "3 2", false},
        // tab-separated: numbers are the numeric format, a header of names a table
        {"3\t2\t-5.0\t5.0\t500\n1\t2\t1\t3\t12.5\n", true},
        {"\n2026\tp1a\tp1b\tp2a\tp2b\ty\n1\tA\tA\tA\tA\t2\n", false},
        {"2026\t1e3\t-.5\n", true},
        {"# 3 2", false},
        {"", false},
        {"   \n", false},
        {"-", false},
        {"3x 2", false},
    };
    // is_numeric_format looks only at the text. It accepts a leading whole number (a sign is
    // allowed) followed by whitespace-separated numbers, even with tabs or an integer too large to
    // fit. It refuses a decimal first number, commas, a byte-order mark, a leading '#', blank text
    // and a header of names.
    for (const Case& c : cases) EXPECT_EQ(is_numeric_format(c.text), c.numeric) << c.text;
}

TEST(CrossTable, QuotedTextInMessages) {
    struct Case {
        std::string text;
        const char* quoted;
    };
    const Case cases[] = {
        {"S1", "\"S1\""},
        {"a\tb\r\n", "\"a\\x09b\\x0D\\x0A\""},
        {"say \"hi\" \\", "\"say \\x22hi\\x22 \\x5C\""},
        {"Größe α", "\"Größe α\""},
        {"\xC2\x85", "\"\\xC2\\x85\""},        // a C1 control
        {"\xFF\xC3(", "\"\\xFF\\xC3(\""},      // not UTF-8
        {"\xED\xA0\x80", "\"\\xED\\xA0\\x80\""},  // a surrogate
        {std::string("a\0b", 3), "\"a\\x00b\""},
        {std::string(41, 'x'), "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\""},
        {std::string(40, 'x'), "\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""},
        {"\x7F", "\"\\x7F\""},
    };
    // quote_text wraps text in double quotes and writes control bytes, quotes, backslashes, C1
    // controls, surrogates and bytes that are not UTF-8 as \xHH escapes. It keeps valid UTF-8 text
    // and cuts it after 40 characters, adding "...".
    for (const Case& c : cases) EXPECT_EQ(quote_text(c.text), c.quoted) << c.quoted;
    // Forty characters, not forty bytes.
    std::string greek;
    // Each α is two bytes in UTF-8, so the first 40 characters are 80 bytes. The cut must fall
    // there and not at byte 40.
    for (int i = 0; i < 41; ++i) greek += "α";
    std::string expected = "\"";
    expected.append(greek, 0, 80);
    expected += "...\"";
    EXPECT_EQ(quote_text(greek), expected);
}

}  // namespace

namespace {

// The example table of docs/data.md (it was the README's, hence the name).
TEST(CrossTable, ReadmeExampleReadsAsDescribed) {
    const TableOutcome outcome = read(
        "# crosses of 2026\n"
        "p1a,p1b,p2a,p2b,yield,height,site\n"
        "S1,S2,S1,S10,12.5,31,north\n"
        "S2,S2,S2,S10,NA,29,south\n"
        "S10,S3,S2,S2,9.75,,north\n");
    ASSERT_TRUE(outcome.table) << outcome.error;
    EXPECT_EQ(summary(*outcome.table),
              "labels S1 S2 S3 S10; crosses 0 1 0 3, 1 1 1 3, 3 2 1 1; yield 12.5 NAx 9.75; "
              "height 31 29 NAx; left out site");
    EXPECT_EQ(describe_left_out(*outcome.table),
              "columns left out (neither alleles nor traits): \"site\"");
    EXPECT_EQ(describe_trait_use(outcome.table->traits[0]),
              "trait \"yield\": 2 crosses used, 1 dropped (0 missing an allele, 1 missing the value) "
              "at line 4");
}

TEST(CrossTable, AQuotedHashStartsARowNotAComment) {
    // A quoted "#A1" and a " \"#A3\"" preceded by a blank are data rows, while the unquoted #A2
    // line is a comment. Only two crosses are therefore read.
    EXPECT_EQ(summary_of("well,p1a,p1b,p2a,p2b,y\n\"#A1\",A,A,A,A,1\n#A2,A,A,A,B,2\n"
                         " \"#A3\",A,A,B,B,3\n"),
              "labels A B; crosses 0 0 0 0, 0 0 1 1; y 1 3; left out well");
}

TEST(CrossTable, DelimiterTiesGoToTabThenComma) {
    // One comma against one semicolon is a tie, so comma wins and "y;z" stays one name. The p1a
    // error lists the header's names, which shows how it was split.
    EXPECT_EQ(error_of("x,y;z\n"),
              "crosses.csv: line 1: no column is named \"p1a\" (the default name of the first "
              "parent's first allele); the header has \"x\", \"y;z\"");
    // Comma and tab tie here, and tab wins, so "x,y" stays one name.
    EXPECT_EQ(error_of("x,y\tz\n"),
              "crosses.csv: line 1: no column is named \"p1a\" (the default name of the first "
              "parent's first allele); the header has \"x,y\", \"z\"");
}

}  // namespace

namespace {

// Each term of the outputs has one name: an allele its label, a pair its two
// labels joined by ':', the intercept "intercept"; labels and names that are
// not UTF-8 are written with \xHH escapes.
TEST(CrossTable, LabelsThatWouldNameTwoTermsAreRefused) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;  // "read" when the table is read
    };
    const std::string header = "p1a,p1b,p2a,p2b,y\n";
    // A ':' anywhere in a label, or a label equal to "intercept", is refused. So are two labels or
    // column names that print the same once bytes that are not UTF-8 are escaped. Other case,
    // other punctuation, or bytes that are not UTF-8 on their own still read.
    const Case cases[] = {
        {"a colon: A, B and A:B would give two terms A:B", header + "A,B,A,B,1\nA,A,A:B,B,2\n",
         "crosses.csv: line 3, column \"p2a\": the allele label \"A:B\" holds a ':', which joins "
         "two labels in a pair's term name (\"S1:S3\"); rename the allele"},
        {"a colon at the end", header + "A:,B,A,B,1\nA,A,B,B,2\n",
         "crosses.csv: line 2, column \"p1a\": the allele label \"A:\" holds a ':', which joins "
         "two labels in a pair's term name (\"S1:S3\"); rename the allele"},
        {"the intercept's name", header + "A,B,A,B,1\nA,A,B,intercept,2\n",
         "crosses.csv: line 3, column \"p2b\": the allele label \"intercept\" is the name of the "
         "intercept's term; rename the allele"},
        {"a label written as another that is not UTF-8",
         header + "caf\xE9,B,A,B,1\nA,A,B,\"caf\\xE9\",2\n",
         "crosses.csv: line 3: the allele label \"caf\\x5CxE9\" is written alike in the outputs as "
         "the label \"caf\\xE9\" at line 2, which is not UTF-8; rename one"},
        {"two column names written alike", "p1a,p1b,p2a,p2b,y\xE9,y\\xE9\nA,B,A,B,1,2\n",
         "crosses.csv: line 1, column \"y\\x5CxE9\": the column names \"y\\xE9\" (column 5) and "
         "\"y\\x5CxE9\" (column 6) are written alike in the outputs, which show a byte that is not "
         "UTF-8 as \\xHH; rename one"},
        {"other case, other punctuation", header + "Intercept,B-1,A.B,\"A;B\",1\nA,A,B,B,2\n",
         "read"},
        {"not UTF-8 alone", header + "caf\xE9,B,A,B,1\nA,A,B,B,2\n", "read"},
    };
    // Every case runs with default options, so only the text decides.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text, {}), c.message) << c.what;
}

// The duplicate check looks each name up once; a header of 40,000 names
// finds the one repeated at its end.
TEST(CrossTable, ARepeatedNameAmongManyColumnsIsFound) {
    std::string text = "p1a,p1b,p2a,p2b";
    // Forty thousand names t0 to t39999 follow the four allele columns, then t17 appears again.
    for (int c = 0; c < 40000; ++c) text += ",t" + std::to_string(c);
    text += ",t17\nA,A,B,B";
    for (int c = 0; c <= 40000; ++c) text += ",1";
    // t17 is column 4 + 18 = 22, and its repeat is column 4 + 40000 + 1 = 40005.
    EXPECT_EQ(error_of(text + "\n"),
              "crosses.csv: line 1, column \"t17\": the header names two columns \"t17\" "
              "(columns 22 and 40005)");
}

// Ten crosses of alleles A and B, each row the allele columns then `more`
// of that row (k from 0).
std::string ten_rows(const std::string& header, std::string (*more)(int k)) {
    std::string text = header + "\n";
    // Five allele patterns are cycled by k % 5, so ten rows hold each pattern twice and both
    // labels A and B appear.
    const char* const alleles[] = {"A,A,B,B", "A,B,A,B", "B,B,A,A", "A,B,B,B", "B,A,A,A"};
    for (int k = 0; k < 10; ++k) text += std::string(alleles[k % 5]) + "," + more(k) + "\n";
    return text;
}

// Found by their values, columns that identify rows or replicates are not
// traits: an "id" or replicate column by its name, ten or more rows of
// distinct whole numbers unless no other trait is left; named with --trait,
// any is one.
TEST(CrossTable, IdentifiersAndReplicatesAreNotTraitsUnlessNamed) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> traits;
        const char* found;     // describe_traits_found
        const char* left_out;  // describe_left_out
    };
    const std::string header = "p1a,p1b,p2a,p2b,";
    const Case cases[] = {
        {"ID and rep by name, plot numbers by their values",
         ten_rows(header + "ID,rep,plot,yield",
                  [](int k) {
                      // ID (5 + k/2) and rep (1 + k%2) are left out by their names. plot (100 -
                      // 7k) gives ten distinct whole numbers and is taken for an identifier.
                      // yield, through std::to_string, gives fractional values such as 0.250000.
                      return std::to_string(5 + k / 2) + "," + std::to_string(1 + k % 2) + "," +
                             std::to_string(100 - 7 * k) + "," + std::to_string(k * 0.5 + 0.25);
                  }),
         {},
         "traits found by their values: \"yield\"; --trait NAME,... chooses them",
         "columns left out (neither alleles nor traits): \"ID\" (an identifier or replicate), "
         "\"rep\" (an identifier or replicate), \"plot\" (distinct whole numbers: an identifier)"},
        {"whole numbers that repeat, miss a row or are fewer than ten are traits",
         ten_rows(header + "count,seeds,yield",
                  [](int k) {
                      // count repeats after seven rows and seeds is NA at k=3, so neither is a set
                      // of ten distinct whole numbers, and both stay traits.
                      return std::to_string(k % 7) + "," + (k == 3 ? "NA" : std::to_string(k)) +
                             "," + std::to_string(k * 0.5 + 0.25);
                  }),
         {},
         "traits found by their values: \"count\", \"seeds\", \"yield\"; --trait NAME,... "
         "chooses them",
         ""},
        {"distinct whole numbers alone are the trait",
         ten_rows(header + "y,site", [](int k) { return std::to_string(k) + ",n"; }), {},
         "traits found by their values: \"y\"; --trait NAME,... chooses them",
         "columns left out (neither alleles nor traits): \"site\""},
        {"named, an identifier is a trait",
         ten_rows(header + "id,yield", [](int k) { return std::to_string(k) + ",1.5"; }),
         {"id", "yield"}, "", ""},
        {"numbers, then text: the line that is not a number",
         "p1a,p1b,p2a,p2b,yield,height\nA,A,B,B,1.5,3\nA,B,A,B,12.5 kg,4\nB,B,A,A,2.5,6.5\n", {},
         "traits found by their values: \"height\"; --trait NAME,... chooses them",
         "columns left out (neither alleles nor traits): \"yield\" (line 3: \"12.5 kg\" is not a "
         "number)"},
    };
    // Each case checks both descriptions: which traits were found by value, and which columns were
    // left out and why.
    for (const Case& c : cases) {
        TableOptions options;
        options.traits = c.traits;
        const TableOutcome outcome = read(c.text, options);
        ASSERT_TRUE(outcome.table) << c.what << ": " << outcome.error;
        EXPECT_EQ(describe_traits_found(*outcome.table), c.found) << c.what;
        EXPECT_EQ(describe_left_out(*outcome.table), c.left_out) << c.what;
    }
    // An identifier is no trait even when it is the only column of numbers.
    EXPECT_EQ(error_of("id,p1a,p1b,p2a,p2b,site\n1,A,A,B,B,n\n2,A,B,A,B,s\n"),
              "crosses.csv: no trait column: no column besides the alleles holds numbers and "
              "nothing but numbers or missing values (left out: \"id\" (an identifier or "
              "replicate), \"site\"); --trait NAME names one");
}

// A message names what is wrong with the text, not what a reader of the
// other format makes of it.
TEST(CrossTable, MessagesNameTheRealCause) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // These cases are texts that could be mistaken for the other format: a numeric file with a
    // byte-order mark, a decimal allele count, a second byte-order mark left inside the first
    // column name, and a single numeric column spoiled by "n/a".
    const Case cases[] = {
        {"a numeric file with a byte-order mark", "\xEF\xBB\xBF" "3 6 -10 10 500\n1 2 1 1 4\n",
         "crosses.csv: line 1: the text starts with a byte-order mark, which the numeric format "
         "does not take; save it without one"},
        {"a number of alleles that is not whole", "3.0 6 -10 10 500\n1 2 1 1 4\n",
         "crosses.csv: line 1: \"3.0\" is not a whole number, as the number of alleles that starts "
         "a numeric file must be, and the line has no comma, tab or semicolon to be a table's "
         "header"},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBFp1a,p1b,p2a,p2b,y\nA,A,B,B,1\n",
         "crosses.csv: line 1, column \"\\xEF\\xBB\\xBFp1a\": the column name "
         "\"\\xEF\\xBB\\xBFp1a\" starts with a byte-order mark: the text has more than one; save "
         "it with one or none"},
        {"the only column of numbers with text", "p1a,p1b,p2a,p2b,y\nA,A,B,B,1.5\nA,B,A,B,n/a\n",
         "crosses.csv: no trait column: no column besides the alleles holds numbers and nothing "
         "but numbers or missing values (left out: \"y\" (line 3: \"n/a\" is not a number)); "
         "--trait NAME names one"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.what;
}

}  // namespace

namespace {

// A field trial: two sites, replicates within them, a covariate and plot
// means over unequal numbers of plants.
const char* const TRIAL =
    "p1a,p1b,p2a,p2b,site,rep,stand,plants,yield\n"  // 1
    "A,A,A,B,north,1,10.5,12,5.5\n"                 // 2
    "A,B,B,B,south,2,9,8,6\n"                       // 3
    "B,B,A,A,north,10,11,10,4.25\n"                 // 4
    "A,A,B,B,south,1,NA,9,7\n"                      // 5: no stand
    "A,B,A,B,,2,10,11,6.5\n"                        // 6: no site
    "B,B,B,B,north,2,12,,5\n";                      // 7: no plants

// Sets the environment, block, one covariate and weight, so all four kinds of trial column are
// read from TRIAL.
TableOptions trial_options() {
    TableOptions options;
    options.environment = "site";
    options.block = "rep";
    options.covariates = {"stand"};
    options.weight = "plants";
    return options;
}

TEST(TrialColumns, FactorsAndNumbersBesideTheGenotype) {
    const TableOutcome outcome = read(TRIAL, trial_options());
    ASSERT_TRUE(outcome.table) << outcome.error;
    const CrossTable& table = *outcome.table;
    const TrialColumns& trial = table.trial;
    ASSERT_TRUE(trial.environment && trial.block && trial.weight);
    // The sixth row's empty site has no level and is stored as NO_LEVEL.
    EXPECT_EQ(trial.environment->levels, (std::vector<std::string>{"north", "south"}));
    EXPECT_EQ(trial.environment->level, (std::vector<int>{0, 1, 0, 1, NO_LEVEL, 0}));
    // Natural order: 1, 2, 10.
    EXPECT_EQ(trial.block->levels, (std::vector<std::string>{"1", "2", "10"}));
    // The rep values 1, 2, 10, 1, 2, 2 map to levels 0, 1, 2, 0, 1, 1.
    EXPECT_EQ(trial.block->level, (std::vector<int>{0, 1, 2, 0, 1, 1}));
    ASSERT_EQ(trial.covariates.size(), 1u);
    EXPECT_EQ(trial.covariates[0].name, "stand");
    // The fourth row's stand is NA, stored as NaN and printed as "NA" by number_text.
    EXPECT_EQ(number_text(trial.covariates[0].values[3]), "NA");
    EXPECT_EQ(trial.covariates[0].values[0], 10.5);
    EXPECT_EQ(trial.weight->values[1], 8.0);
    EXPECT_TRUE(std::isnan(trial.weight->values[5]));
    // names() lists the environment, block, covariates and weight in that order.
    EXPECT_EQ(trial.names(), (std::vector<std::string>{"site", "rep", "stand", "plants"}));
    // The trial's columns are neither traits nor left out; a cross missing
    // any of them is dropped.
    EXPECT_EQ(summary(table),
              "labels A B; crosses 0 0 0 1, 0 1 1 1, 1 1 0 0, 0 0 1 1, 0 1 0 1, 1 1 1 1; "
              "yield 5.5 6 4.25 7x 6.5x 5x; left out");
    const TableTrait& yield = table.traits[0];
    EXPECT_EQ(yield.dropped_missing_trial, 3);
    EXPECT_EQ(describe_trait_use(yield),
              "trait \"yield\": 3 crosses used, 3 dropped (0 missing an allele, 0 missing the "
              "value, 3 missing \"site\", \"rep\", \"stand\" or \"plants\") at lines 5, 6, 7");
    // Every allele and yield is present here, so a cross is used exactly when trial.complete(i)
    // holds.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(yield.used[i] != 0, trial.complete(i)) << i;
}

// The permutations' groups: the environment's or the block's factor
// itself, or a column of their own, which a cross then needs too.
TEST(TrialColumns, PermutationGroupsAreAFactorOfTheTrialOrOfTheirOwn) {
    TableOptions by_site = trial_options();
    // within names the environment's own column, so it shares that factor's levels, and names()
    // does not list site twice.
    by_site.within = "site";
    const TableOutcome site = read(TRIAL, by_site);
    ASSERT_TRUE(site.table) << site.error;
    ASSERT_TRUE(site.table->trial.within);
    EXPECT_EQ(site.table->trial.within->name, "site");
    EXPECT_EQ(site.table->trial.within->level, site.table->trial.environment->level);
    EXPECT_EQ(site.table->trial.names(), (std::vector<std::string>{"site", "rep", "stand", "plants"}));
    // Grouping by the block column gives the block's levels instead.
    by_site.within = "rep";
    const TableOutcome rep = read(TRIAL, by_site);
    ASSERT_TRUE(rep.table) << rep.error;
    EXPECT_EQ(rep.table->trial.within->level, rep.table->trial.block->level);
    TableOptions own;
    own.within = "site";
    // With only within set, site is read as a column of its own. The environment stays empty, and
    // the row without a site is dropped.
    const TableOutcome alone = read(TRIAL, own);
    ASSERT_TRUE(alone.table) << alone.error;
    EXPECT_FALSE(alone.table->trial.environment);
    EXPECT_EQ(alone.table->trial.within->level, (std::vector<int>{0, 1, 0, 1, NO_LEVEL, 0}));
    EXPECT_EQ(alone.table->trial.names(), (std::vector<std::string>{"site"}));
    EXPECT_EQ(alone.table->traits[0].dropped_missing_trial, 1);
}

TEST(TrialColumns, WithoutThemATableReadsAsBefore) {
    const TableOutcome outcome = read(TRIAL);
    ASSERT_TRUE(outcome.table) << outcome.error;
    // With no trial options, any() is false. rep is left out by its name, and site for holding
    // text.
    EXPECT_FALSE(outcome.table->trial.any());
    // stand, plants and yield are traits by their values; site is text, rep an identifier.
    EXPECT_EQ(outcome.table->traits.size(), 3u);
    EXPECT_TRUE(outcome.table->traits[0].trial_columns.empty());
}

TEST(TrialColumns, RefusedWithTheLineAndColumn) {
    struct Case {
        const char* what;
        std::string text;
        TableOptions options;
        const char* message;
    };
    const std::string header = "p1a,p1b,p2a,p2b,site,stand,plants,yield\n";
    const std::string row = "A,A,A,B,north,10,12,5.5\n";
    TableOptions covariate;
    covariate.covariates = {"stand"};
    TableOptions weight;
    weight.weight = "plants";
    TableOptions allele;
    allele.environment = "p2a";
    TableOptions twice;
    twice.environment = "site";
    twice.block = "site";
    TableOptions trait = covariate;
    trait.traits = {"stand"};
    TableOptions absent;
    absent.block = "rep";
    // Refusals include a covariate holding text, a weight at or below 0, a trial role on an allele
    // column, one column in two roles, a covariate also named as a trait, and a column the header
    // lacks.
    const Case cases[] = {
        {"a covariate that is text", header + row + "A,A,B,B,south,ten,12,6\n", covariate,
         "crosses.csv: line 3, column \"stand\": \"ten\" is not a number"},
        {"a weight of 0", header + row + "A,A,B,B,south,10,0,6\n", weight,
         "crosses.csv: line 3, column \"plants\": the weight 0 is not above 0 (for plot means, "
         "give the number of plants)"},
        {"a negative weight", header + "A,A,B,B,south,10,-2.5,6\n" + row, weight,
         "crosses.csv: line 2, column \"plants\": the weight -2.5 is not above 0 (for plot "
         "means, give the number of plants)"},
        {"an allele column", header + row, allele,
         "crosses.csv: the column \"p2a\" is given as the environment and is the second "
         "parent's first allele"},
        {"one column in two roles", header + row, twice,
         "crosses.csv: the column \"site\" is given as the environment and as the block"},
        {"a trait of the model", header + row, trait,
         "crosses.csv: the column \"stand\" is a column of the trial's model and cannot be a "
         "trait"},
        {"no such column", header + row, absent,
         "crosses.csv: line 1: no column is named \"rep\" (the block); the header has \"p1a\", "
         "\"p1b\", \"p2a\", \"p2b\", \"site\", \"stand\", \"plants\", \"yield\""},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text, c.options), c.message) << c.what;
}

TEST(TrialColumns, FromColumnsNumbersAreLevelsOrValues) {
    std::vector<TableColumn> columns;
    // A text column holds optional strings, so an empty optional can stand for a missing field.
    const auto text = [](const char* name, std::vector<std::optional<std::string>> values) {
        TableColumn c;
        c.name = name;
        c.is_text = true;
        c.text = std::move(values);
        return c;
    };
    const auto numbers = [](const char* name, std::vector<double> values) {
        TableColumn c;
        c.name = name;
        c.numbers = std::move(values);
        return c;
    };
    columns.push_back(text("p1a", {"A", "A", "B"}));
    columns.push_back(text("p1b", {"A", "B", "B"}));
    columns.push_back(text("p2a", {"A", "A", "B"}));
    columns.push_back(text("p2b", {"B", "B", "A"}));
    // The numeric year column, used as the environment, becomes a factor whose levels are the
    // numbers' text in natural order. The NaN row gets NO_LEVEL.
    columns.push_back(numbers("year", {2020, 2019, std::nan("")}));
    // plants arrives as text, yet as the weight it is parsed into the numbers 12, 8 and 10.
    columns.push_back(text("plants", {"12", "8", "10"}));
    columns.push_back(numbers("yield", {5.5, 6, 4}));
    TableOptions options;
    options.environment = "year";
    options.weight = "plants";
    const TableOutcome outcome = cross_table_from_columns(columns, "data", options);
    ASSERT_TRUE(outcome.table) << outcome.error;
    const TrialColumns& trial = outcome.table->trial;
    EXPECT_EQ(trial.environment->levels, (std::vector<std::string>{"2019", "2020"}));
    EXPECT_EQ(trial.environment->level, (std::vector<int>{1, 0, NO_LEVEL}));
    EXPECT_EQ(trial.weight->values, (std::vector<double>{12, 8, 10}));
    // The second argument replaces "line" with "row" in the description, since columns have rows
    // rather than lines.
    EXPECT_EQ(describe_trait_use(outcome.table->traits[0], "row"),
              "trait \"yield\": 2 crosses used, 1 dropped (0 missing an allele, 0 missing the "
              "value, 1 missing \"year\" or \"plants\") at row 3");
    // A numeric weight column with -1 is refused too, and the message cites the row, not a line.
    columns[5] = numbers("plants", {12, -1, 10});
    EXPECT_EQ(cross_table_from_columns(columns, "data", options).error,
              "data: row 2, column \"plants\": the weight -1 is not above 0 (for plot means, give "
              "the number of plants)");
}

}  // namespace
