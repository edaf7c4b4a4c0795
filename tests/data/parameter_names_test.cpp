/*
 * Tests how parameters are named. With n alleles, indices 0 to n-1 are the alleles, numbered from
 * 1 or given by their label. The indices after them are the unordered pairs a < b in order, joined
 * with a hyphen or a colon. pair_of maps a pair index back to its two alleles, and join_names
 * writes a list of indices as text, cutting long lists short.
 */
#include "data/parameter_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Three alleles: 1, 2, 3, then the pairs 1-2, 1-3, 2-3.
TEST(ParameterNames, AllelesThenPairsInOrder) {
    // Labels are used in the order given, so S3 stays allele 0 even though S10 comes before it as
    // text.
    const std::vector<std::string> labels{"S3", "S10", "A"};
    const char* numbered[] = {"1", "2", "3", "1-2", "1-3", "2-3"};
    const char* labelled[] = {"S3", "S10", "A", "S3:S10", "S3:A", "S10:A"};
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(parameter_name(j, 3), numbered[j]);
        EXPECT_EQ(parameter_name(j, 3, labels), labelled[j]);
        // This overload takes the allele count from the number of labels.
        EXPECT_EQ(parameter_name(j, labels), labelled[j]);
        // Labels that are not one per allele name by number.
        EXPECT_EQ(parameter_name(j, 3, {"x"}), numbered[j]);
    }
    // Bytes that are not UTF-8 are shown escaped.
    EXPECT_EQ(parameter_name(0, std::vector<std::string>{"a\xff"}), "a\\xFF");
}

TEST(ParameterNames, PairOfIsTheNamesOrder) {
    const int n = 5;
    // Pair indices start right after the n alleles: with n = 5, index 5 is (0, 1), 8 is (0, 4) and
    // 9 is (1, 2).
    int j = n;
    for (int a = 0; a < n - 1; ++a) {
        for (int b = a + 1; b < n; ++b, ++j) {
            int got_a = 0, got_b = 0;
            pair_of(j, n, got_a, got_b);
            EXPECT_EQ(got_a, a);
            EXPECT_EQ(got_b, b);
        }
    }
    int a = 0, b = 0;
    // After the loops j is 5 + 10 = 15, one past the last of the ten pairs, and pair_of answers -1
    // for both.
    pair_of(j, n, a, b);  // past the pairs
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
}

TEST(ParameterNames, ALongListIsCutAndCounted) {
    std::vector<int> all;
    for (int j = 0; j < 30; ++j) all.push_back(j);
    // With 30 alleles every index is a single allele, numbered from 1: 24 are listed and the other
    // 6 are counted, 24 + 6 = 30.
    const std::string names = join_names(all, 30);
    EXPECT_EQ(names.rfind("1, 2, 3, ", 0), 0u);
    const std::string end = ", 24 and 6 more";
    EXPECT_EQ(names.substr(names.size() - end.size()), end);
    // Index 3 is the first pair, (0, 1), so it reads x:y; a two-name list is joined by a comma,
    // not by and.
    EXPECT_EQ(join_names({0, 3}, 3, {"x", "y", "z"}), "x, x:y");
}

}  // namespace
