// The public library: data from a stream or from arrays, and two analyses
// at once on two threads giving each one's bytes as when run alone.
#include "quen/quen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

quen::DataSet data_of(const std::string& text) {
    std::istringstream in(text);
    const quen::ReadResult read = quen::read_data(in, "quendata.txt");
    EXPECT_TRUE(read.ok) << read.error;
    return read.data;
}

// Everything an analysis gives as bytes: quenx's three outputs.
std::string bytes_of(const quen::Results& results) {
    return results.text() + results.tsv() + results.json();
}

const std::string EXAMPLE = read_text(QUEN_EXAMPLES_DIR "/quendata.txt");
const std::string SMALL_BUDGET =
    read_text(QUEN_TESTS_DIR "/programs/quen/golden/small_budget.quendata.txt");

struct Job {
    const std::string* text;
    quen::Settings settings;
};

TEST(Library, TwoAnalysesAtOnceGiveTheBytesOfEachAlone) {
    // Different data and different methods, so that neither could pass for
    // the other; each analysis uses two threads of its own as well.
    quen::Settings exact;
    exact.permutations = 300;
    exact.seed = 20261211u;
    exact.threads = 2;
    quen::Settings simplex;
    simplex.method = quen::Method::simplex;
    simplex.permutations = 60;
    simplex.seed = 7u;
    simplex.threads = 2;
    const Job jobs[2] = {{&EXAMPLE, exact}, {&SMALL_BUDGET, simplex}};

    std::string alone[2];
    for (int j = 0; j < 2; ++j) {
        alone[j] = bytes_of(quen::analyse(data_of(*jobs[j].text), jobs[j].settings));
    }
    ASSERT_NE(alone[0], alone[1]);
    for (int round = 0; round < 3; ++round) {
        std::string together[2];
        std::thread threads[2];
        for (int j = 0; j < 2; ++j) {
            threads[j] = std::thread([&, j] {
                together[j] = bytes_of(quen::analyse(data_of(*jobs[j].text), jobs[j].settings));
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(together[0] == alone[0]) << "round " << round;
        EXPECT_TRUE(together[1] == alone[1]) << "round " << round;
    }
}

TEST(Library, OneDataSetAnalysedOnTwoThreadsAtOnce) {
    const quen::DataSet shared = data_of(EXAMPLE);
    quen::Settings settings;
    settings.permutations = 200;
    settings.seed = 3u;
    const std::string alone = bytes_of(quen::analyse(shared, settings));
    std::string together[2];
    std::thread a([&] { together[0] = bytes_of(quen::analyse(shared, settings)); });
    std::thread b([&] { together[1] = bytes_of(quen::analyse(shared, settings)); });
    a.join();
    b.join();
    EXPECT_TRUE(together[0] == alone);
    EXPECT_TRUE(together[1] == alone);
}

// The file's phenotypes are read in single precision; arrays of those same
// values give the very data set that the file gives.
TEST(Library, ArraysGiveTheDataSetThatTheFileGives) {
    const quen::DataSet from_file = data_of(EXAMPLE);
    std::istringstream in(EXAMPLE);
    int alleles = 0, crosses = 0, budget = 0;
    double lower = 0, upper = 0;
    in >> alleles >> crosses >> lower >> upper >> budget;
    std::vector<int> parents;
    std::vector<double> phenotypes;
    for (int i = 0; i < crosses; ++i) {
        for (int k = 0; k < 4; ++k) {
            int a = 0;
            in >> a;
            parents.push_back(a);
        }
        float y = 0;
        in >> y;
        phenotypes.push_back(static_cast<double>(y));
    }
    const quen::ReadResult arrays =
        quen::data_from_arrays(alleles, lower, upper, budget, parents, phenotypes);
    ASSERT_TRUE(arrays.ok) << arrays.error;
    EXPECT_EQ(arrays.data.phenotype_mean(), from_file.phenotype_mean());
    quen::Settings settings;
    settings.permutations = 100;
    settings.seed = 11u;
    EXPECT_EQ(bytes_of(quen::analyse(arrays.data, settings)),
              bytes_of(quen::analyse(from_file, settings)));
}

TEST(Library, RefusedArraysSayWhy) {
    const struct {
        int alleles;
        std::vector<int> parents;
        std::vector<double> phenotypes;
        const char* error;
    } cases[] = {
        {0, {1, 1, 1, 1}, {2.0}, "Error: arrays: allele count 0 is outside 1 to 200"},
        {201, {1, 1, 1, 1}, {2.0}, "Error: arrays: allele count 201 is outside 1 to 200"},
        {2, {}, {}, "Error: arrays: there are no crosses"},
        {2, {1, 1, 1}, {2.0}, "Error: arrays: 3 allele numbers for 1 crosses; each cross needs 4"},
    };
    for (const auto& c : cases) {
        const quen::ReadResult read =
            quen::data_from_arrays(c.alleles, -5, 5, 100, c.parents, c.phenotypes);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error, c.error);
    }
}

}  // namespace

namespace {

TEST(Library, OneAlleleTableGivesTheInterceptInEveryCoding) {
    // Every cross carries allele A only: the intercept, the phenotypes'
    // mean, is the whole model; the allele effect is 0 by the coding or,
    // in legacy, the phenotype mean's departure, 0.
    const quen::TableRead read =
        quen::read_table_text("p1a,p1b,p2a,p2b,y\nA,A,A,A,1\nA,A,A,A,2\n", "one.csv");
    ASSERT_TRUE(read.ok) << read.error;
    for (const quen::Coding coding :
         {quen::Coding::sum_to_zero, quen::Coding::reference, quen::Coding::legacy}) {
        for (const quen::Test test : {quen::Test::effect, quen::Test::raw}) {
            quen::TableSettings settings;
            settings.permutations = 20;
            settings.seed = 3u;
            settings.coding = coding;
            settings.reference = "A";
            settings.test = test;
            const quen::TableResults results = quen::analyse_table(read.table, settings);
            ASSERT_EQ(results.traits.size(), 1u);
            const std::vector<quen::Term>& terms = results.traits[0].terms;
            const bool coded = coding != quen::Coding::legacy;
            ASSERT_EQ(terms.size(), coded ? 2u : 1u);
            if (coded) {
                EXPECT_EQ(terms[0].term, "intercept");
                EXPECT_TRUE(terms[0].estimable);
                EXPECT_DOUBLE_EQ(terms[0].estimate, 1.5);
            }
            EXPECT_EQ(terms.back().term, "A");
            EXPECT_NEAR(terms.back().estimate, 0.0, 1e-12);
            EXPECT_FALSE(results.tsv().empty());
        }
    }
}

}  // namespace
