// quenx on tables as a user runs it: the outputs of a two-trait CSV, standard
// input, and every refused input with its message, its status and nothing
// written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "data/escape.h"
#include "quen/quen.h"
#include "output/output_set.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Two traits, a left-out column, a missing value and labels in natural order.
const char* const TWO_TRAITS =
    "# crosses of 2026\n"
    "id,p1a,p1b,p2a,p2b,yield,height,site\n"
    "1,S1,S2,S1,S10,12.5,31,north\n"
    "2,S2,S2,S2,S10,NA,29,south\n"
    "3,S10,S3,S2,S2,9.75,30.5,north\n"
    "4,S3,S1,S10,S2,11,30,east\n"
    "5,S1,S1,S3,S3,10,28,west\n"
    "6,S2,S3,S1,S1,13,33,north\n"
    "7,S10,S10,S1,S3,8.5,27,south\n"
    "8,S3,S3,S10,S1,12,32,east\n";

// Fixture that gives each test a fresh folder holding crosses.csv and a copy of the example
// numeric-format file; tests run quenx in that folder and judge it by what it prints and by what
// the folder then holds.
class QuenxTables : public testing::Test {
protected:
    // The process id in the folder name keeps two test processes from sharing one folder; the path
    // passed to run_program as its fourth argument also lies under base, so TearDown removes it
    // too.
    fs::path base = fs::path(testing::TempDir()) / ("quenx_tables_" + std::to_string(::getpid()));
    // Only this subfolder is listed by names(), so paths elsewhere under base never count as files
    // a run wrote.
    fs::path dir = base / "run";
    void SetUp() override {
        // Clearing base first removes anything left by an earlier run that stopped before
        // TearDown.
        fs::remove_all(base);
        fs::create_directories(dir);
        write("crosses.csv", TWO_TRAITS);
        // The numeric-format copy is what the cases refusing table-only options run against.
        fs::copy_file(fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt", dir / "quendata.txt");
    }
    void TearDown() override { fs::remove_all(base); }
    void write(const std::string& name, const std::string& text) const {
        // Binary mode stops newline translation, so the bytes the program reads, and the line
        // numbers in its messages, are those written here.
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    using Ran = ProgramRun;
    // Runs quenx in the folder, standard input from stdin_from when given.
    Ran run(std::vector<std::string> args, const std::string& stdin_from = "") const {
        return run_program(QUENX_PATH, dir.string(), std::move(args), (base / "quenx").string(), "",
                           stdin_from);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
        // Sorted because directory iteration order is unspecified; two listings of the same folder
        // then compare equal.
        std::sort(found.begin(), found.end());
        return found;
    }
    std::string file(const std::string& name) const { return read_file((dir / name).string()); }
};

// Splits on '\n' and drops the newlines; a final newline adds no empty line, but inner empty lines
// are kept, so "a\n\nb\n" gives {"a", "", "b"} and "a" gives {"a"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        // When no newline remains, find gives npos, substr has already taken the rest, and start
        // jumps to the end so the loop stops.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST_F(QuenxTables, ATwoTraitCsvGivesOneSetWithEveryTrait) {
    // Fixed permutations, seed and thread count make the run repeatable, so later runs can be
    // compared byte for byte.
    const Ran ran = run({"-p", "30", "-s", "4", "-t", "1", "-q", "crosses.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(names(), (std::vector<std::string>{"crosses.csv", "quendata.txt", "quenx.json",
                                                 "quenx.model.tsv", "quenx.tsv", "quenx.txt"}));
    const std::vector<std::string> err = lines_of(ran.err);
    // The first line of standard error is not checked; the four summary lines after it are.
    ASSERT_GE(err.size(), 5u);
    // The id column is not a trait unless named.
    EXPECT_EQ(err[1], "traits found by their values: \"yield\", \"height\"; --trait NAME,... "
                      "chooses them");
    EXPECT_EQ(err[2], "trait \"yield\": 7 crosses used, 1 dropped (0 missing an allele, 1 missing "
                      "the value) at line 4");
    EXPECT_EQ(err[3], "trait \"height\": 8 crosses used, 0 dropped");
    EXPECT_EQ(err[4], "columns left out (neither alleles nor traits): \"id\" (an identifier or "
                      "replicate), \"site\"");
    // Every line after the summary must be a warning, so nothing else may follow it.
    for (std::size_t k = 5; k < err.size(); ++k) {
        EXPECT_EQ(err[k].rfind("Warning: trait \"", 0), 0u) << err[k];
        // Terms are named by their labels, never by numbers.
        EXPECT_EQ(err[k].find(" 1-2"), std::string::npos) << err[k];
    }
    EXPECT_EQ(check_output_set((dir / "quenx").string()), "");
    const nlohmann::json json = nlohmann::json::parse(file("quenx.json"));
    EXPECT_TRUE(json["files"].contains("model.tsv"));
    ASSERT_EQ(json["traits"].size(), 2u);
    EXPECT_EQ(json["traits"][0]["trait"], "yield");
    EXPECT_EQ(json["traits"][0]["first_dropped_lines"], nlohmann::json::array({4}));
    // Natural order puts S10 after S3; plain string order would put it after S1.
    EXPECT_EQ(json["alleles"], nlohmann::json::array({"S1", "S2", "S3", "S10"}));
    EXPECT_EQ(json["left_out_columns"], nlohmann::json::array({"id", "site"}));
    // 2 traits x (intercept, 4 alleles, 6 pairs) and the header.
    EXPECT_EQ(lines_of(file("quenx.tsv")).size(), 1u + 2 * 11);
    // A header and one line per trait.
    EXPECT_EQ(lines_of(file("quenx.model.tsv")).size(), 3u);
    // Even under -q, standard output names the model file it wrote.
    EXPECT_NE(ran.out.find("quenx.model.tsv"), std::string::npos);

    // Picking the traits: the run of one trait gives that trait's rows as before.
    const std::string tsv_all = file("quenx.tsv");
    // A different thread count and its own prefix, so the comparison below also shows that threads
    // do not change the rows.
    const Ran alone = run({"-p", "30", "-s", "4", "-t", "2", "-q", "--trait", "height", "-o",
                           "alone", "crosses.csv"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::string tsv_one = file("alone.tsv");
    // Takes everything after the newline that starts the first height row of the two-trait file
    // and everything after the one-trait file's header; they match only if the height rows are
    // identical and come last.
    EXPECT_EQ(tsv_all.substr(tsv_all.find("\nheight\t") + 1),
              tsv_one.substr(tsv_one.find('\n') + 1));
}

TEST_F(QuenxTables, TheLibraryGivesQuenxsBytes) {
    const Ran ran = run({"-p", "25", "-s", "9", "-t", "2", "-q", "--coding", "reference=S10",
                         "--bounds", "-40,40", "crosses.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The library gets the same text under the same name, and each setting below mirrors one
    // command-line option of the run above.
    const quen::TableRead read = quen::read_table_text(TWO_TRAITS, "crosses.csv");
    ASSERT_TRUE(read.ok) << read.error;
    quen::TableSettings settings;
    settings.permutations = 25;
    settings.seed = 9;
    settings.threads = 2;
    settings.coding = quen::Coding::reference;
    settings.reference = "S10";
    settings.lower_bound = -40;
    settings.upper_bound = 40;
    const quen::TableResults results = quen::analyse_table(read.table, settings);
    EXPECT_EQ(results.tsv(), file("quenx.tsv"));
    EXPECT_EQ(results.model_tsv(), file("quenx.model.tsv"));
    EXPECT_EQ(results.text(), file("quenx.txt"));
    // The JSON is quenx's less the manifest that ends it.
    nlohmann::ordered_json written = nlohmann::ordered_json::parse(file("quenx.json"));
    // Removing run_id and files leaves what the library writes; ordered_json keeps the key order,
    // so dump(2) plus the final newline reproduces quenx's layout.
    written.erase("run_id");
    written.erase("files");
    EXPECT_EQ(results.json(), written.dump(2) + "\n");
}

TEST_F(QuenxTables, StandardInputIsReadInEitherFormat) {
    // "-" names standard input, and the second argument is the file redirected into it.
    const Ran table = run({"-p", "20", "-s", "2", "-q", "--trait", "yield,height", "-o", "a", "-"},
                          (dir / "crosses.csv").string());
    ASSERT_EQ(table.status, 0) << table.err;
    // Standard error names the data as "-".
    EXPECT_NE(table.err.find("data -,"), std::string::npos) << table.err;
    const Ran file_run = run({"-p", "20", "-s", "2", "-q", "--trait", "yield,height", "-o", "b",
                              "crosses.csv"});
    ASSERT_EQ(file_run.status, 0);
    EXPECT_EQ(file("a.tsv"), file("b.tsv"));
    EXPECT_EQ(file("a.txt"), file("b.txt"));
    // In the JSON, data read from "-" is recorded as "(standard input)".
    EXPECT_EQ(nlohmann::json::parse(file("a.json"))["data_file"], "(standard input)");

    // Today's format through standard input: the same results as from its file.
    const Ran todays = run({"-p", "20", "-s", "2", "-q", "-o", "c", "-"},
                           (dir / "quendata.txt").string());
    ASSERT_EQ(todays.status, 0) << todays.err;
    ASSERT_EQ(run({"-p", "20", "-s", "2", "-q", "-o", "d", "quendata.txt"}).status, 0);
    EXPECT_EQ(file("c.tsv"), file("d.tsv"));
    EXPECT_EQ(file("c.txt"), file("d.txt"));
    // A model file appears only for table input; the numeric format writes none.
    EXPECT_FALSE(fs::exists(dir / "c.model.tsv"));

    // A pipe given by name (as <(...) gives) is read once, whole.
    const std::string fifo = (dir / "pipe.csv").string();
    // A named pipe can be read only once, so a reader that opened it twice, or sought in it, would
    // not get the whole text.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The child writes the CSV. Its open for writing blocks until quenx opens the pipe to read, so
    // the writer and the run overlap.
    const pid_t writer = ::fork();
    if (writer == 0) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string text = TWO_TRAITS;
        // A failed open or a short write makes the child exit with status 1.
        const bool whole = fd >= 0 && ::write(fd, text.data(), text.size()) ==
                                          static_cast<ssize_t>(text.size());
        ::_exit(whole ? 0 : 1);
    }
    const Ran piped = run({"-p", "20", "-s", "2", "-q", "--trait", "yield,height", "-o", "f",
                           "pipe.csv"});
    int written = 0;
    ::waitpid(writer, &written, 0);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(file("f.tsv"), file("b.tsv"));
    fs::remove(fifo);

    // Standard input redirected from what would be an output is refused.
    write("e.tsv", TWO_TRAITS);
    // Standard input comes from e.tsv, which -o e would overwrite.
    const Ran clash = run({"-q", "-o", "e", "-"}, (dir / "e.tsv").string());
    // Status 2 is an option error, given before any data is read.
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find("Error: --out: e.tsv is the data file"), std::string::npos);
    // The input is unchanged, so the refusal came before anything was written.
    EXPECT_EQ(file("e.tsv"), TWO_TRAITS);
}

TEST_F(QuenxTables, RefusedInputsNameFileLineAndColumnAndWriteNothing) {
    write("extra.csv", "p1a,p1b,p2a,p2b,y\nA,B,A,B,1\nA,A,B,B,2,9\nB,B,A,A,3\n");
    write("text.csv", "p1a;p1b;p2a;p2b;y\nA;B;A;B;1\nA;A;B;B;1.5x\nB;B;A;A;3\n");
    write("twice.csv", "p1a,p1b,p2a,p2b,y,y\nA,B,A,B,1,2\n");
    write("one.csv", "p1a,p1b,p2a,p2b,y\nA,B,A,B,1\nA,A,B,B,NA\n");
    write("empty.csv", "p1a,p1b,p2a,p2b,y\nA,,A,B,1\nA,,B,B,2\n");
    // Status 1 marks faults found in the data and status 2 refused options, as the cases below
    // show.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;  // the whole of standard error's last line
    } cases[] = {
        {{"extra.csv"}, 1,
         "Error: extra.csv: line 3: 6 fields, but the header has 5 columns (the first extra "
         "field is \"9\")"},
        {{"--trait", "y", "text.csv"}, 1,
         "Error: text.csv: line 3, column \"y\": \"1.5x\" is not a number"},
        {{"text.csv"}, 1,
         "Error: text.csv: no trait column: no column besides the alleles holds numbers and "
         "nothing but numbers or missing values (left out: \"y\" (line 3: \"1.5x\" is not a "
         "number)); --trait NAME names one"},
        {{"twice.csv"}, 1,
         "Error: twice.csv: line 1, column \"y\": the header names two columns \"y\" (columns 5 "
         "and 6)"},
        {{"one.csv"}, 1,
         "Error: one.csv: column \"y\": 1 usable cross, at least 2 are needed (1 dropped for a "
         "missing value or allele at line 3)"},
        {{"empty.csv"}, 1,
         "Error: empty.csv: column \"p1b\": empty or missing in every row (first parent's second "
         "allele)"},
        {{"--trait", "yeild", "crosses.csv"}, 1,
         "Error: crosses.csv: line 2: no column is named \"yeild\" (a trait); the header has "
         "\"id\", \"p1a\", \"p1b\", \"p2a\", \"p2b\", \"yield\", \"height\", \"site\""},
        {{"--alleles", "a,b,c,d", "crosses.csv"}, 1,
         "Error: crosses.csv: line 2: no column is named \"a\" (the first parent's first "
         "allele); the header has \"id\", \"p1a\", \"p1b\", \"p2a\", \"p2b\", \"yield\", "
         "\"height\", \"site\""},
        {{"--coding", "reference=S4", "crosses.csv"}, 2,
         "Error: --coding: reference=\"S4\": crosses.csv has no allele labelled so; its labels "
         "are \"S1\", \"S2\", \"S3\", \"S10\""},
        {{"-m", "simplex", "crosses.csv"}, 2,
         "Error: --method simplex: a table needs finite --bounds L,U, where the simplex draws "
         "its starting points"},
        {{"--trait", "yield", "quendata.txt"}, 2,
         "Error: --trait: quendata.txt is in the numeric format (its header gives the bounds "
         "and the budget, its records one trait); --alleles, --trait, --na, --bounds, --budget "
         "and a field trial's --env, --block, --covariate, --weight, --permute-within, "
         "--maternal and --gxe are for tables"},
        {{"--bounds", "-1,1", "quendata.txt"}, 2,
         "Error: --bounds: quendata.txt is in the numeric format (its header gives the bounds "
         "and the budget, its records one trait); --alleles, --trait, --na, --bounds, --budget "
         "and a field trial's --env, --block, --covariate, --weight, --permute-within, "
         "--maternal and --gxe are for tables"},
        {{"--coding", "reference=a", "quendata.txt"}, 2,
         "Error: --coding: reference=a: the data have 4 alleles (labels 1 to 4)"},
        {{"--coding", "reference=0", "quendata.txt"}, 2,
         "Error: --coding: reference=0: the data have 4 alleles (labels 1 to 4)"},
    };
    // The listing is taken once; every refused run must leave the folder exactly as it was.
    const std::vector<std::string> before = names();
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-p", "10", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran ran = run(args);
        const std::vector<std::string> err = lines_of(ran.err);
        EXPECT_EQ(ran.status, c.status) << c.message;
        // Asserting first keeps err.back() from being called on an empty vector.
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), c.message);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(names(), before) << c.message;
    }
}

// Each message names what is wrong, not what a reader of the other format,
// or CLI11, makes of it.
TEST_F(QuenxTables, MessagesNameTheRealCause) {
    // A tab-separated table whose first header is the number 2026; that column is still taken as a
    // trait by its values, as the expected line shows.
    write("tab.tsv", "2026\tp1a\tp1b\tp2a\tp2b\ty\n1\tA\tA\tB\tB\t1.5\n2\tA\tB\tA\tB\t2\n"
                     "3\tB\tB\tA\tA\t2.5\n");
    write("bom.txt", "\xEF\xBB\xBF" "3 6 -10 10 500\n1 2 3 3 1\n");
    // "3.0" is not a whole number, and the line has no separator that would make it a table's
    // header.
    write("whole.txt", "3.0 6 -10 10 500\n1 2 3 3 1\n");
    // "2..5" makes y non-numeric, so only z is found as a trait, and y is reported as left out
    // with its first bad value.
    write("typo.csv", "p1a,p1b,p2a,p2b,y,z\nA,A,B,B,1.5,1\nA,B,A,B,2..5,2.5\nB,B,A,A,2.5,7\n");
    const struct {
        std::vector<std::string> args;
        std::string stdin_from;  // "closed": none at all
        int status;
        const char* line;  // a whole line of standard error
    } cases[] = {
        {{"-p", "5", "-p", "6", "crosses.csv"}, "", 2,
         "Error: --permutations: given 2 times ('5', '6'); give it once"},
        {{"merge", "a.part.json", "-o", "x", "--out", "y"}, "", 2,
         "Error: --out: given 2 times ('x', 'y'); give it once"},
        {{"-"}, ".", 1, "Error: (standard input): cannot read: Is a directory"},
        {{"-"}, "closed", 1, "Error: (standard input): cannot read: Bad file descriptor"},
        {{"-p", "10", "tab.tsv"}, "", 0,
         "traits found by their values: \"2026\", \"y\"; --trait NAME,... chooses them"},
        {{"bom.txt"}, "", 1,
         "Error: bom.txt: line 1: the text starts with a byte-order mark, which the numeric "
         "format does not take; save it without one"},
        {{"whole.txt"}, "", 1,
         "Error: whole.txt: line 1: \"3.0\" is not a whole number, as the number of alleles "
         "that starts a numeric file must be, and the line has no comma, tab or semicolon to be "
         "a table's header"},
        {{"-p", "10", "typo.csv"}, "", 0,
         "columns left out (neither alleles nor traits): \"y\" (line 3: \"2..5\" is not a "
         "number)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-q", "-o", "out"};
        // The merge subcommand takes its own arguments, so it gets no -q -o out prefix.
        if (c.args.front() == "merge") args = {};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran ran;
        if (c.stdin_from == "closed") {
            // sh runs quenx with its path as "$0" and every argument passed unchanged; <&- closes
            // descriptor 0 first, so quenx finds no standard input at all.
            std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" <&-", QUENX_PATH};
            shell.insert(shell.end(), args.begin(), args.end());
            ran = run_program("/bin/sh", dir.string(), shell, (base / "quenx").string());
        } else {
            ran = run(args, c.stdin_from.empty() ? "" : (dir / c.stdin_from).string());
        }
        const std::vector<std::string> err = lines_of(ran.err);
        // The line may appear anywhere in standard error, since runs that succeed keep writing
        // after it.
        EXPECT_EQ(ran.status, c.status) << c.line << "\n" << ran.err;
        // Both messages repeat the whole of standard error, so a failure shows what was printed
        // instead.
        EXPECT_NE(std::find(err.begin(), err.end(), c.line), err.end()) << c.line << "\n" << ran.err;
    }
}

// A label and a trait name that are not UTF-8 are written alike everywhere:
// \xHH for each such byte, on the page, in messages and in every file.
TEST_F(QuenxTables, BytesThatAreNotUtf8AreEscapedEverywhere) {
    // Four crosses of three alleles: the rank warning names labels.
    write("latin1.csv", "p1a,p1b,p2a,p2b,h\xF6he\nS\xE9,S1,S1,S2,3\nS1,S2,S2,S2,5\n"
                        "S\xE9,S\xE9,S2,S1,2\nS2,S2,S1,S1,7.5\n");
    // --report adds quenx.html to the files checked below.
    const Ran ran = run({"-q", "-p", "10", "-s", "3", "--report", "latin1.csv"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The byte in the trait's name appears as a backslash, x and two hex digits.
    EXPECT_NE(ran.err.find("Warning: trait \"h\\xF6he\": "), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("S\\xE9"), std::string::npos) << ran.err;
    for (const std::string& name : {std::string("quenx.txt"), std::string("quenx.tsv"),
                                    std::string("quenx.model.tsv"), std::string("quenx.json"),
                                    std::string("quenx.html")}) {
        const std::string text = file(name);
        EXPECT_TRUE(is_utf8(text)) << name;
        // JSON writes the escape's backslash as "\\".
        const char* shown = name == "quenx.model.tsv" ? "h\\xF6he"
                            : name == "quenx.json"    ? "S\\\\xE9"
                                                      : "S\\xE9";
        EXPECT_NE(text.find(shown), std::string::npos) << name;
    }
    EXPECT_TRUE(is_utf8(ran.err)) << ran.err;
    EXPECT_TRUE(is_utf8(ran.out)) << ran.out;
    // The pair row names the trait, then "S1:" and the escaped label, so labels are escaped inside
    // term names too.
    EXPECT_NE(file("quenx.tsv").find("h\\xF6he\tS1:S\\xE9\t"), std::string::npos);
    // The reference allele is found by its bytes, or as the outputs show it.
    const Ran raw = run({"-q", "-p", "10", "-s", "3", "--coding", "reference=S\xE9", "-o", "raw",
                         "latin1.csv"});
    const Ran shown = run({"-q", "-p", "10", "-s", "3", "--coding", "reference=S\\xE9", "-o",
                           "shown", "latin1.csv"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(file("raw.tsv"), file("shown.tsv"));
}

}  // namespace
