// The public library: one model whatever the way in (a table's text, quen's
// numeric file, columns of values, the old numeric wrappers), its typed
// results against quenx's texts, and two analyses at once on two threads
// giving each one's bytes as when run alone.
#include "quen/quen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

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

namespace {

// Crosses of text labels with both kinds of missing value, as a table's
// text and as the same columns of values.
const char* const CROSSES_CSV =
    "p1a,p1b,p2a,p2b,y,note\n"
    "A,B,C,A,1.5,x\n"
    "B,B,C,C,2.25,x\n"
    "C,A,A,B,NA,x\n"
    "A,A,B,C,0.75,x\n"
    "C,B,NA,A,3,x\n"
    "B,C,A,A,1.125,x\n"
    "A,C,C,B,2.5,x\n"
    "C,C,B,A,1,x\n";

std::vector<quen::Column> crosses_columns() {
    const auto text = [](const char* name, std::vector<std::optional<std::string>> values) {
        quen::Column column;
        column.name = name;
        column.is_text = true;
        column.text = std::move(values);
        return column;
    };
    quen::Column y;
    y.name = "y";
    y.numbers = {1.5, 2.25, std::nan(""), 0.75, 3, 1.125, 2.5, 1};
    return {text("p1a", {"A", "B", "C", "A", "C", "B", "A", "C"}),
            text("p1b", {"B", "B", "A", "A", "B", "C", "C", "C"}),
            text("p2a", {"C", "C", "A", "B", std::nullopt, "A", "C", "B"}),
            text("p2b", {"A", "C", "B", "C", "A", "A", "B", "A"}),
            y,
            text("note", std::vector<std::optional<std::string>>(8, "x"))};
}

// quenx's outputs but the places of the dropped crosses, which a text gives
// as lines and columns as rows.
std::string all_outputs(const quen::TableResults& results) {
    std::string json = results.json();
    const std::size_t at = json.find("\"first_dropped_lines\"");
    if (at != std::string::npos) json.erase(at, json.find(']', at) - at);
    return results.tsv() + results.model_tsv() + json + results.text();
}

// The same crosses by every way in give the same results, byte for byte.
TEST(Library, EveryWayInGivesTheOneModel) {
    const quen::TableRead text = quen::read_table_text(CROSSES_CSV, "crosses.csv");
    const quen::TableRead columns = quen::table_from_columns(crosses_columns(), "crosses.csv");
    ASSERT_TRUE(text.ok) << text.error;
    ASSERT_TRUE(columns.ok) << columns.error;
    EXPECT_EQ(text.table.format(), quen::Format::table);
    EXPECT_EQ(columns.table.format(), quen::Format::columns);
    EXPECT_EQ(columns.table.labels(), text.table.labels());
    EXPECT_EQ(columns.table.left_out(), std::vector<std::string>{"note"});
    // Lines of the text are rows of the columns: the header is line 1.
    EXPECT_EQ(text.table.traits()[0].first_dropped_lines, (std::vector<long long>{4, 6}));
    EXPECT_EQ(columns.table.traits()[0].first_dropped_lines, (std::vector<long long>{3, 5}));
    EXPECT_EQ(columns.table.traits()[0].description,
              "trait \"y\": 6 crosses used, 2 dropped (1 missing an allele, 1 missing the value) "
              "at rows 3, 5");
    const struct {
        std::optional<quen::Coding> coding;
        std::optional<quen::Test> test;
        std::optional<double> lower, upper;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {quen::Coding::reference, quen::Test::effect, std::nullopt, std::nullopt},
        {quen::Coding::legacy, quen::Test::raw, -0.5, 0.5},
    };
    for (const auto& c : cases) {
        quen::TableSettings settings;
        settings.permutations = 40;
        settings.seed = 5u;
        settings.coding = c.coding;
        settings.reference = "B";
        settings.test = c.test;
        settings.lower_bound = c.lower;
        settings.upper_bound = c.upper;
        EXPECT_EQ(all_outputs(quen::analyse_table(columns.table, settings)),
                  all_outputs(quen::analyse_table(text.table, settings)));
    }
}

// quen's numeric file read as a table: labels 1 to n, one trait
// "phenotype", the header's box and budget; with the legacy coding and the
// raw test its results are the old wrapper's, byte for byte and value for value.
TEST(Library, NumericFileIsATableOfOneTrait) {
    const quen::TableRead read = quen::read_table_text(EXAMPLE, "quendata.txt");
    ASSERT_TRUE(read.ok) << read.error;
    const quen::Table& table = read.table;
    EXPECT_EQ(table.format(), quen::Format::numeric);
    EXPECT_EQ(table.labels(), (std::vector<std::string>{"1", "2", "3", "4"}));
    ASSERT_EQ(table.traits().size(), 1u);
    EXPECT_EQ(table.traits()[0].name, "phenotype");
    const quen::DataSet old = data_of(EXAMPLE);
    EXPECT_EQ(table.crosses(), old.crosses());
    EXPECT_EQ(table.lower_bound(), old.lower_bound());
    EXPECT_EQ(table.upper_bound(), old.upper_bound());
    EXPECT_EQ(table.budget(), old.budget());
    for (const quen::Method method : {quen::Method::exact, quen::Method::simplex}) {
        quen::Settings before;
        before.method = method;
        before.permutations = 30;
        before.seed = 9u;
        quen::TableSettings settings;
        settings.method = method;
        settings.permutations = 30;
        settings.seed = 9u;
        settings.coding = quen::Coding::legacy;
        settings.test = quen::Test::raw;
        settings.rng = quen::Rng::legacy;  // the old analysis's, always
        const quen::Results wrapper = quen::analyse(old, before);
        const quen::TableResults results = quen::analyse_table(table, settings);
        EXPECT_EQ(results.text(), wrapper.text());
        EXPECT_EQ(results.tsv(), wrapper.tsv());
        // Both leave the simplex's starting-vertex warning out of an exact run, as quenx does.
        EXPECT_EQ(results.json(), wrapper.json());
        const std::vector<quen::Term>& terms = results.traits[0].terms;
        ASSERT_EQ(terms.size(), wrapper.parameters.size());
        for (std::size_t j = 0; j < terms.size(); ++j) {
            EXPECT_EQ(terms[j].estimate, wrapper.parameters[j].estimate);
            // "1-2" in the numeric layout is the term "1:2".
            std::string name = wrapper.parameters[j].name;
            if (name.find('-') != std::string::npos) name[name.find('-')] = ':';
            EXPECT_EQ(terms[j].term, name);
        }
        EXPECT_EQ(results.traits[0].model.r_squared, wrapper.r_squared);
    }
    // The box is the file's own.
    quen::TableSettings boxed;
    boxed.lower_bound = -1.0;
    EXPECT_THROW(quen::analyse_table(table, boxed), std::invalid_argument);
}

// Each warning comes with what it is about, one kind per line: the reader's
// as data, first; the rest as the analysis made them.
TEST(Library, WarningsSayWhatTheyAreAbout) {
    // Allele 3 is outside 1 to 2 (the reader warns); the mean 4 is far above
    // the box -1 to 1, so the bounded fit rests on it.
    const std::string text = "2 4 -1 1 100\n1 1 1 1 7\n2 2 2 3 1\n1 1 1 1 7.5\n2 2 2 2 0.5\n";
    const quen::TableRead read = quen::read_table_text(text, "tight.txt");
    ASSERT_TRUE(read.ok) << read.error;
    quen::TableSettings settings;
    settings.permutations = 20;
    settings.coding = quen::Coding::legacy;
    const quen::TraitResults trait = quen::analyse_table(read.table, settings).traits[0];
    ASSERT_EQ(trait.warning_kinds.size(), trait.warnings.size());
    const std::vector<std::string> want = {"data", "rank", "on_bound", "tests_refitted"};
    EXPECT_EQ(trait.warning_kinds, want);
    for (std::size_t k = 0; k < trait.warnings.size() && k < want.size(); ++k) {
        // Spot the words of each kind in its line.
        const char* words[] = {"is outside 1 to 2", "only to rank", "on a bound",
                               "the per-effect tests refit"};
        EXPECT_NE(trait.warnings[k].find(words[k]), std::string::npos) << trait.warnings[k];
    }
}

// The JSON names the file that the reader was given, by either reader.
TEST(Library, TheJsonNamesTheFileGiven) {
    std::istringstream in(EXAMPLE);
    const quen::ReadResult read = quen::read_data(in, "my_crosses.txt");
    ASSERT_TRUE(read.ok) << read.error;
    quen::Settings settings;
    settings.permutations = 10;
    EXPECT_NE(quen::analyse(read.data, settings).json().find("\"data_file\": \"my_crosses.txt\""),
              std::string::npos);
    quen::TableSettings table_settings;
    table_settings.permutations = 10;
    const quen::TableRead table = quen::read_table_text(EXAMPLE, "my_crosses.txt");
    EXPECT_NE(quen::analyse_table(table.table, table_settings)
                  .json()
                  .find("\"data_file\": \"my_crosses.txt\""),
              std::string::npos);
}

// One set of defaults, the method's: sum-to-zero with the per-effect test
// for the exact method, legacy with the raw test for the simplex.
TEST(Library, DefaultsFollowTheMethod) {
    const quen::TableRead read = quen::read_table_text(CROSSES_CSV, "crosses.csv");
    ASSERT_TRUE(read.ok) << read.error;
    quen::TableSettings settings;
    settings.permutations = 10;
    quen::TableResults results = quen::analyse_table(read.table, settings);
    EXPECT_EQ(results.coding, "sum-to-zero");
    EXPECT_EQ(results.traits[0].model.test, quen::Test::effect);
    EXPECT_EQ(results.rng, quen::Rng::philox);
    EXPECT_EQ(nlohmann::json::parse(results.json())["rng"], "philox");
    EXPECT_TRUE(results.traits[0].permutation_r_squared.empty());
    // The other stream is another set of permutations of the same fit.
    settings.rng = quen::Rng::legacy;
    const quen::TableResults legacy = quen::analyse_table(read.table, settings);
    EXPECT_EQ(legacy.rng, quen::Rng::legacy);
    EXPECT_EQ(legacy.traits[0].model.r_squared, results.traits[0].model.r_squared);
    EXPECT_NE(legacy.tsv(), results.tsv());
    settings.rng.reset();
    settings.method = quen::Method::simplex;
    settings.lower_bound = -5.0;
    settings.upper_bound = 5.0;
    settings.budget = 200;
    settings.keep_permutation_r_squared = true;
    results = quen::analyse_table(read.table, settings);
    EXPECT_EQ(results.coding, "legacy");
    EXPECT_EQ(results.traits[0].model.test, quen::Test::raw);
    EXPECT_EQ(results.traits[0].permutation_r_squared.size(), 10u);
    EXPECT_EQ(results.rng, quen::Rng::legacy);
    settings.rng = quen::Rng::philox;
    EXPECT_THROW(quen::analyse_table(read.table, settings), std::invalid_argument);
    settings.rng.reset();
    settings.test = quen::Test::effect;
    EXPECT_THROW(quen::analyse_table(read.table, settings), std::invalid_argument);
}

// The typed terms are what quenx's TSV says, read back by strtod: NaN where
// it says NA, bit for bit elsewhere.
TEST(Library, TermsAreTheTsvValues) {
    const quen::TableRead read = quen::read_table_text(CROSSES_CSV, "crosses.csv");
    ASSERT_TRUE(read.ok) << read.error;
    for (const quen::Coding coding : {quen::Coding::sum_to_zero, quen::Coding::legacy}) {
        quen::TableSettings settings;
        settings.permutations = 20;
        settings.coding = coding;
        settings.lower_bound = -0.4;  // active bounds: NA p-values in the effect test
        settings.upper_bound = 0.4;
        const quen::TableResults results = quen::analyse_table(read.table, settings);
        std::istringstream tsv(results.tsv());
        std::string line;
        std::getline(tsv, line);  // the header
        for (const quen::Term& term : results.traits[0].terms) {
            ASSERT_TRUE(std::getline(tsv, line));
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
            ASSERT_EQ(f.size(), 14u);
            EXPECT_EQ(f[1], term.term);
            EXPECT_EQ(f[8], term.estimable ? "TRUE" : "FALSE");
            const double values[] = {term.estimate, term.standard_error, term.p_legacy,
                                     term.p_two_sided, term.p_max_t, term.t};
            const int columns[] = {5, 6, 9, 10, 11, 12};
            for (int k = 0; k < 6; ++k) {
                const std::string& field = f[static_cast<std::size_t>(columns[k])];
                if (field == "NA") {
                    EXPECT_TRUE(std::isnan(values[k])) << line;
                } else {
                    EXPECT_EQ(std::strtod(field.c_str(), nullptr), values[k]) << line;
                }
            }
        }
    }
}

// Columns refused as the reader refuses a text, naming the row and column.
TEST(Library, RefusedColumnsNameTheRowAndColumn) {
    const auto with = [](int column, std::size_t row, std::optional<std::string> label) {
        std::vector<quen::Column> columns = crosses_columns();
        columns[static_cast<std::size_t>(column)].text[row] = std::move(label);
        return columns;
    };
    std::vector<quen::Column> numeric_alleles = crosses_columns();
    numeric_alleles[0] = numeric_alleles[4];
    numeric_alleles[0].name = "p1a";
    std::vector<quen::Column> short_column = crosses_columns();
    short_column[4].numbers.pop_back();
    std::vector<quen::Column> infinite = crosses_columns();
    infinite[4].numbers[1] = HUGE_VAL;
    const struct {
        std::vector<quen::Column> columns;
        std::vector<std::string> traits;
        const char* error;
    } cases[] = {
        {with(1, 3, "S\001"), {},
         "Error: f: row 4, column \"p1b\": the allele label \"S\\x01\" holds a control character"},
        {with(0, 0, "A:B"), {}, "Error: f: row 1, column \"p1a\": the allele label \"A:B\" holds a ':'"},
        {crosses_columns(), {"note"}, "Error: f: row 1, column \"note\": \"x\" is not a number"},
        {infinite, {"y"}, "Error: f: row 2, column \"y\": \"Inf\" is not a number"},
        {numeric_alleles, {}, "Error: f: column \"p1a\": allele labels are text, not numbers"},
        {short_column, {}, "Error: f: column \"y\" has 7 rows, but column \"p1a\" has 8"},
        {crosses_columns(), {"z"}, "Error: f: column names: no column is named \"z\" (a trait)"},
    };
    for (const auto& c : cases) {
        const quen::TableRead read = quen::table_from_columns(c.columns, "f", {{}, c.traits, {}});
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error.rfind(c.error, 0), 0u) << read.error;
    }
}

}  // namespace

// A StopRequest that says stop ends the run in whichever phase it is asked,
// with Stopped and no results, on one thread or several; asked and never
// saying stop, it changes nothing; and the next run is whole.
TEST(Library, AStopRequestEndsTheRunAndTheNextRunIsWhole) {
    const quen::TableRead crosses = quen::read_table_text(read_text(QUEN_EXAMPLES_DIR "/crosses.csv"),
                                                          "crosses.csv");
    ASSERT_TRUE(crosses.ok) << crosses.error;
    quen::TableOptions trial_options;
    trial_options.traits = {"yield"};
    trial_options.environment = "site";
    trial_options.block = "rep";
    const quen::TableRead trial =
        quen::read_table_text(read_text(QUEN_EXAMPLES_DIR "/trial.csv"), "trial.csv", trial_options);
    ASSERT_TRUE(trial.ok) << trial.error;
    struct Case {
        const char* name;
        const quen::Table* table;
        quen::Method method;
        std::optional<quen::Test> test;
        int threads;
    };
    // The fits' blocks, the per-effect tests' permutations, the simplex's
    // fits and their optima, a trial's tests.
    const std::vector<Case> cases = {
        {"exact, per-effect tests", &crosses.table, quen::Method::exact, std::nullopt, 1},
        {"exact, per-effect tests, 2 threads", &crosses.table, quen::Method::exact, std::nullopt, 2},
        {"exact, raw test, 2 threads", &crosses.table, quen::Method::exact, quen::Test::raw, 2},
        {"simplex", &crosses.table, quen::Method::simplex, std::nullopt, 1},
        {"simplex, 2 threads", &crosses.table, quen::Method::simplex, std::nullopt, 2},
        {"field trial, 2 threads", &trial.table, quen::Method::exact, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quen::TableSettings settings;
        settings.method = c.method;
        settings.test = c.test;
        settings.threads = c.threads;
        settings.permutations = c.method == quen::Method::simplex ? 60 : 1000;
        settings.seed = 5u;
        if (c.method == quen::Method::simplex) {
            settings.lower_bound = -20.0;
            settings.upper_bound = 20.0;
            settings.budget = 300;
        }
        const std::string whole = all_outputs(quen::analyse_table(*c.table, settings));
        // Asked throughout and never stopping: the same bytes; the asks
        // counted give stop points early, midway and at the last ask.
        std::atomic<int> asks{0};
        const quen::StopRequest count = [&asks] {
            ++asks;
            return false;
        };
        EXPECT_EQ(all_outputs(quen::analyse_table(*c.table, settings, "", {}, count)), whole);
        const int total = asks.load();
        ASSERT_GT(total, 3);
        for (const int stop_at : {1, total / 2, total}) {
            SCOPED_TRACE("stopped at ask " + std::to_string(stop_at) + " of " + std::to_string(total));
            std::atomic<int> asked{0};
            int heard = 0;
            int of = 0;
            const quen::Observer observer = [&heard, &of](int done, int total) {
                heard = done;
                of = total;
            };
            const quen::StopRequest stop = [&asked, stop_at] { return ++asked >= stop_at; };
            EXPECT_THROW(quen::analyse_table(*c.table, settings, "", observer, stop), quen::Stopped);
            EXPECT_GE(asked.load(), stop_at);
            // Stopped at the first ask, the run ended before its last
            // permutation (the observer counts over the traits).
            if (stop_at == 1) {
                EXPECT_TRUE(heard == 0 || heard < of) << heard << " of " << of;
            }
            EXPECT_EQ(all_outputs(quen::analyse_table(*c.table, settings)), whole);
        }
    }
}
