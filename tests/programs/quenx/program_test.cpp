// quenx as a user runs it, where the case needs more than a command line: a
// data file that is a folder or a loop of links, a name that is not UTF-8,
// standard output on a full device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "output/output_set.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder to run in, with the example data as quendata.txt, and the
// run's standard output and error kept beside it.
class QuenxProgram : public testing::Test {
protected:
    // base holds the run folder and whatever run_program keeps at base/quenx, so names() sees only
    // what lands in dir. The process id keeps concurrent test processes apart.
    fs::path base = fs::path(testing::TempDir()) / ("quenx_program_" + std::to_string(::getpid()));
    fs::path dir = base / "run";
    // Clearing base first removes anything an earlier process with the same id left behind, so
    // every test starts with only quendata.txt from the examples.
    void SetUp() override {
        fs::remove_all(base);
        fs::create_directories(dir);
        fs::copy_file(fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt", dir / "quendata.txt");
    }
    void TearDown() override {
        // Owner permissions go back on the folder before removal, so remove_all can list and
        // unlink its entries whatever a test did to them.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(base);
    }
    using Ran = ProgramRun;
    // Runs quenx in the folder; standard output goes to stdout_to if given.
    Ran run(std::vector<std::string> args, const char* stdout_to = nullptr) const {
        // run_program gets the quenx binary, the folder to run in, the arguments and base/quenx;
        // stdout_to is passed on as text, empty when it is not given.
        return run_program(QUENX_PATH, dir.string(), std::move(args), (base / "quenx").string(),
                           stdout_to != nullptr ? stdout_to : "");
    }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
        // Sorted so that two listings compare equal whatever order the directory yields them in.
        std::sort(found.begin(), found.end());
        return found;
    }
};

// The makers use relative names, so each runs with dir current. The loop sends data.txt to
// data.link and back, and the folder link points data.txt at the run folder itself. The reasons
// are the system's error texts for opening such a name.
TEST_F(QuenxProgram, ADataFileThatExistsButCannotBeReadSaysWhy) {
    const struct {
        const char* what;
        void (*make)();
        const char* reason;
    } cases[] = {
        {"a folder", [] { fs::create_directory("data.txt"); }, "Is a directory"},
        {"a loop of links",
         [] {
             fs::create_symlink("data.link", "data.txt");
             fs::create_symlink("data.txt", "data.link");
         },
         "Too many levels of symbolic links"},
        {"a link to a folder", [] { fs::create_directory_symlink(".", "data.txt"); },
         "Is a directory"},
    };
    const fs::path before = fs::current_path();
    for (const auto& c : cases) {
        // The previous case's names are cleared first; remove_all deletes a link itself, not what
        // it points to.
        fs::remove_all(dir / "data.txt");
        fs::remove_all(dir / "data.link");
        fs::current_path(dir);
        c.make();
        fs::current_path(before);
        const Ran ran = run({"-q", "data.txt"});
        EXPECT_EQ(ran.status, 1) << c.what;
        EXPECT_EQ(ran.out, "") << c.what;
        const std::string tail =
            std::string("Error: Cannot open data.txt file!\nError: data.txt: ") + c.reason + "\n";
        // Asserting the length first keeps substr from throwing when standard error is shorter
        // than the expected tail.
        ASSERT_GE(ran.err.size(), tail.size()) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.err.substr(ran.err.size() - tail.size()), tail) << c.what;
    }
}

TEST_F(QuenxProgram, AnUnreadableDataFileSaysWhy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
    // perms::none clears every permission bit, so a non-root user's open for reading fails with
    // permission denied.
    fs::permissions(dir / "quendata.txt", fs::perms::none);
    const Ran ran = run({"-q"});
    EXPECT_EQ(ran.status, 1);
    const std::string tail =
        "Error: Cannot open quendata.txt file!\nError: quendata.txt: Permission denied\n";
    ASSERT_GE(ran.err.size(), tail.size()) << ran.err;
    EXPECT_EQ(ran.err.substr(ran.err.size() - tail.size()), tail);
}

TEST_F(QuenxProgram, StandardOutputOnAFullDeviceIsNamedWithTheReason) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // A run, help and version all write to standard output. Writes to /dev/full fail with no space
    // left on device, and each case must end with status 1 and that reason.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "-p", "5", "-s", "1"}, {"--help"}, {"--version"}}) {
        const Ran ran = run(args, "/dev/full");
        EXPECT_EQ(ran.status, 1) << args[0];
        const std::string tail = "Error: standard output: cannot write: No space left on device\n";
        ASSERT_GE(ran.err.size(), tail.size()) << args[0] << ": " << ran.err;
        EXPECT_EQ(ran.err.substr(ran.err.size() - tail.size()), tail) << args[0];
    }
}

// Standard output is written after every file is on disk and before any is
// put in place: when it cannot be, the run ends with status 1 and the old
// set (and part) is left whole.
TEST_F(QuenxProgram, StandardOutputThatCannotBeWrittenLeavesTheOldFiles) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> files;
    } cases[] = {
        {"a whole run", {"-q", "-p", "5", "-o", "r"}, {"r.txt", "r.tsv", "r.json"}},
        {"with every fit kept",
         {"-q", "-p", "5", "-o", "k", "--keep-permutations"},
         {"k.txt", "k.tsv", "k.json", "k.permutations.tsv"}},
        {"a chunk", {"-q", "-p", "6", "-o", "c", "--chunk", "1/2"}, {"c.part.json"}},
    };
    // The first run, with seed 1, puts a set in place, and its bytes and the listing are kept. The
    // second run uses seed 2, whose files would differ, so unchanged bytes show it replaced
    // nothing, and an unchanged listing shows it left no other file behind.
    for (const auto& c : cases) {
        std::vector<std::string> first = c.args;
        first.insert(first.end(), {"-s", "1"});
        ASSERT_EQ(run(first).status, 0) << c.what;
        std::vector<std::string> before;
        for (const std::string& name : c.files) before.push_back(read_file((dir / name).string()));
        const std::vector<std::string> listed = names();
        std::vector<std::string> second = c.args;
        second.insert(second.end(), {"-s", "2"});
        const Ran ran = run(second, "/dev/full");
        EXPECT_EQ(ran.status, 1) << c.what;
        const std::string tail = "Error: standard output: cannot write: No space left on device\n";
        ASSERT_GE(ran.err.size(), tail.size()) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.err.substr(ran.err.size() - tail.size()), tail) << c.what;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(read_file((dir / c.files[i]).string()), before[i]) << c.what << ": " << c.files[i];
        }
        EXPECT_EQ(names(), listed) << c.what;
    }
    // The merge likewise: its set keeps the earlier merge's run id.
    for (const char* which : {"1/2", "2/2"}) {
        // The prefixes p1 and p2 come from the chunk's first character, so "1/2" writes
        // p1.part.json and "2/2" writes p2.part.json.
        ASSERT_EQ(run({"-q", "-p", "6", "-s", "1", "-o", std::string("p") + which[0], "--chunk", which}).status, 0);
    }
    ASSERT_EQ(run({"merge", "p1.part.json", "p2.part.json", "-o", "m"}).status, 0);
    const std::string json = read_file((dir / "m.json").string());
    // The same parts are merged again with standard output on /dev/full; m.json must keep the
    // first merge's bytes.
    const Ran merged = run({"merge", "p1.part.json", "p2.part.json", "-o", "m"}, "/dev/full");
    EXPECT_EQ(merged.status, 1);
    EXPECT_NE(merged.err.find("Error: standard output: cannot write: No space left on device\n"),
              std::string::npos) << merged.err;
    EXPECT_EQ(read_file((dir / "m.json").string()), json);
}

// quenx replaces only files that it wrote: anything else at an output's
// name is refused with one line naming it, status 2, and nothing written.
TEST_F(QuenxProgram, OnlyOutputsThatQuenxWroteAreReplaced) {
    const struct {
        const char* what;
        const char* foreign;  // a file put at this name first, or nullptr
        std::vector<std::string> args;
    } cases[] = {
        {"a foreign PREFIX.tsv", "out.tsv", {"-o", "out"}},
        {"a foreign PREFIX.json", "out.json", {"-o", "out"}},
        {"a foreign page", "out.html", {"-o", "out", "--report"}},
        {"a foreign model table", "out.model.tsv", {"-o", "out", "crosses.csv"}},
        {"a foreign file of fits", "out.permutations.tsv", {"-o", "out", "--keep-permutations"}},
        {"a foreign part", "out.part.json", {"-o", "out", "--chunk", "1/2"}},
    };
    // Every case starts from a fresh folder holding the example data, a six-cross table, and one
    // foreign file at a name the case's options would write.
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt", dir / "quendata.txt");
        // A header of four allele columns and the trait y, then six crosses; the model-table case
        // passes this file as its data.
        std::ofstream(dir / "crosses.csv") << "p1a,p1b,p2a,p2b,y\nA,B,A,C,1\nB,C,A,A,2\nA,A,B,C,3\n"
                                              "C,C,A,B,4\nB,B,C,A,5\nA,C,B,B,2.5\n";
        std::ofstream(dir / c.foreign) << "mine\n";
        // The listing before the run, to show afterwards that the refusal wrote nothing.
        const std::vector<std::string> before = names();
        std::vector<std::string> args = {"-q", "-p", "6", "-s", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Ran ran = run(args);
        EXPECT_EQ(ran.status, 2) << c.what << ": " << ran.err;
        EXPECT_EQ(ran.err, std::string("Error: --out: ") + c.foreign +
                               " exists and is not a file that quenx wrote (quenx replaces only "
                               "its own outputs); choose another prefix or move the file\n")
            << c.what;
        EXPECT_EQ(read_file((dir / c.foreign).string()), "mine\n") << c.what;
        EXPECT_EQ(names(), before) << c.what;
        // Removed, the run writes; run again, it replaces its own files.
        fs::remove(dir / c.foreign);
        // Once the foreign file is gone, the same run succeeds. Then args[4], the seed "3",
        // becomes "4", and a second run must replace the files the first one wrote.
        ASSERT_EQ(run(args).status, 0) << c.what;
        args[4] = "4";
        const Ran again = run(args);
        EXPECT_EQ(again.status, 0) << c.what << ": " << again.err;
    }
}

TEST_F(QuenxProgram, ADataFileNameThatIsNotUtf8IsWrittenEscaped) {
    // Crossed bounds earn a warning that quotes the name, in the JSON too.
    std::ifstream example(dir / "quendata.txt");
    std::string header;
    std::getline(example, header);
    // Makes sure the example has 4 alleles, 36 crosses and bounds -10.0 to 10.0, so the rewrite
    // below changes only the bounds and the budget.
    ASSERT_EQ(header.rfind("4 36 -10.0 10.0 ", 0), 0u) << header;
    std::string rest((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
    // Swapping the bounds to 10.0 above -10.0 earns a header warning that quotes the file name.
    // The byte 0xFF is never valid UTF-8.
    std::ofstream(dir / "\xff.txt") << "4 36 10.0 -10.0 20000\n" << rest;

    // The name must come out as \xFF in the settings line on standard error, in the warning, in
    // the JSON and on the page.
    const Ran ran = run({"-q", "-p", "5", "-s", "1", "\xff.txt"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.err.find(", data \\xFF.txt, "), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("Warning: \\xFF.txt: header: lower bound 10.0 is above"), std::string::npos)
        << ran.err;
    const auto json = nlohmann::json::parse(read_file((dir / "quenx.json").string()));
    EXPECT_EQ(json["data_file"], "\\xFF.txt");
    ASSERT_GE(json["warnings"].size(), 1u);
    EXPECT_EQ(json["warnings"][0].get<std::string>().rfind("Warning: \\xFF.txt: header:", 0), 0u);
    EXPECT_EQ(check_output_set((dir / "quenx").string()), "");

    // The page, UTF-8 too, shows the name and the warning as the JSON does.
    ASSERT_EQ(run({"-q", "-p", "5", "-s", "1", "--report", "-o", "page", "\xff.txt"}).status, 0);
    const std::string html = read_file((dir / "page.html").string());
    // No raw 0xFF byte may reach the page.
    EXPECT_EQ(html.find('\xff'), std::string::npos);
    EXPECT_NE(html.find("<tr><th>data file</th><td>\\xFF.txt</td></tr>"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"warning\">Warning: \\xFF.txt: header:"), std::string::npos);
}

TEST_F(QuenxProgram, AnOutputThatIsTheDataFileIsRefusedBeforeAnyWork) {
    const std::string data = read_file((dir / "quendata.txt").string());
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    // Set up from inside dir because the link target is relative: link.json must point at the
    // quendata.txt beside it.
    fs::copy_file("quendata.txt", "quenx.txt");
    fs::copy_file("quendata.txt", "data.tsv");
    fs::create_symlink("quendata.txt", "link.json");
    fs::current_path(before);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-q", "-o", "quendata"}, "Error: --out: quendata.txt is the data file quendata.txt; choose another prefix\n"},
        {{"-q", "quenx.txt"}, "Error: --out: quenx.txt is the data file quenx.txt; choose another prefix\n"},
        {{"-q", "-o", "data", "data.tsv"}, "Error: --out: data.tsv is the data file data.tsv; choose another prefix\n"},
        {{"-q", "-o", "link"}, "Error: --out: link.json is the data file quendata.txt; choose another prefix\n"},
    };
    // Four ways an output could land on the data file. -o quendata would write quendata.txt. The
    // default prefix quenx would write quenx.txt, here the data. -o data would write data.tsv.
    // link.json links to quendata.txt and is refused by naming its target. Each must stop with
    // status 2, write nothing and leave every file's bytes alone.
    for (const auto& c : cases) {
        const Ran ran = run(c.args);
        EXPECT_EQ(ran.status, 2) << c.message;
        EXPECT_EQ(ran.out, "") << c.message;
        EXPECT_EQ(ran.err, c.message);
        EXPECT_EQ(names(), (std::vector<std::string>{"data.tsv", "link.json", "quendata.txt", "quenx.txt"}));
        for (const char* file : {"quendata.txt", "quenx.txt", "data.tsv"}) {
            EXPECT_EQ(read_file((dir / file).string()), data) << file;
        }
    }
}

TEST_F(QuenxProgram, APrefixAtTheNameLimitIsWritten) {
    // pathconf gives the longest file name the folder's file system allows.
    const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    // Leaving 5 bytes fits ".json" exactly: with a limit of 255, the prefix is 250 r's and the
    // JSON name is 255 bytes, the longest name this set writes.
    const std::string prefix(static_cast<std::size_t>(name_max - 5), 'r');
    const Ran ran = run({"-q", "-p", "5", "-s", "1", "-o", prefix});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(names(), (std::vector<std::string>{"quendata.txt", prefix + ".json", prefix + ".tsv",
                                                 prefix + ".txt"}));
    EXPECT_EQ(check_output_set((dir / prefix).string()), "");
}

// Heat-map cells of a page: rect elements of class "cell" (estimable pairs)
// or "cell-na" (hatched).
int count_cells(const std::string& page, const std::string& cls) {
    // The mark ends with the closing quote, so counting "cell" does not also count cell-na
    // rectangles.
    const std::string mark = "<rect class=\"" + cls + "\"";
    int count = 0;
    // Searching on from at + 1 finds each occurrence once.
    for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
        ++count;
    }
    return count;
}

// Pairs in a TSV, estimable (TRUE) or not (FALSE), from its kind and
// estimable columns.
int tsv_pairs(const std::string& tsv, const std::string& estimable) {
    int count = 0;
    // Starts after the header line. A text without any line break gives npos + 1, which wraps to
    // 0.
    std::size_t start = tsv.find('\n') + 1;
    // Only lines ended by a line break are read, so a last line without one is not counted.
    for (std::size_t end; (end = tsv.find('\n', start)) != std::string::npos; start = end + 1) {
        std::vector<std::string> fields;
        std::size_t from = start;
        // A tab at or past the line's end belongs to a later line, and npos is never below end, so
        // the split stops at the line's end.
        for (std::size_t tab; (tab = tsv.find('\t', from)) < end; from = tab + 1) {
            fields.push_back(tsv.substr(from, tab - from));
        }
        fields.push_back(tsv.substr(from, end - from));
        // Field 1 is the kind and field 5 estimable. A row with five fields or fewer is skipped,
        // and the bool adds 1 or 0.
        count += fields.size() > 5 && fields[1] == "pair" && fields[5] == estimable;
    }
    return count;
}

// Two runs with the same seed and permutation count, one with --report and one without, must
// differ only by the page. Text and table are equal byte for byte, and the JSON is equal once
// run_id and files are dropped; files lists the page with its size and SHA-256, and each run has
// its own id.
TEST_F(QuenxProgram, TheReportIsWrittenWithTheSetAndChangesNothingElse) {
    const Ran plain = run({"-q", "-p", "200", "-s", "7", "-o", "plain"});
    const Ran page = run({"-q", "-p", "200", "-s", "7", "--report", "-o", "page"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(names(), (std::vector<std::string>{"page.html", "page.json", "page.tsv", "page.txt",
                                                 "plain.json", "plain.tsv", "plain.txt",
                                                 "quendata.txt"}));
    EXPECT_NE(plain.out.find("Results in plain.txt, plain.tsv, plain.json\n"), std::string::npos)
        << plain.out;
    EXPECT_NE(page.out.find("Results in page.txt, page.tsv, page.json, page.html\n"),
              std::string::npos)
        << page.out;
    const auto at = [this](const std::string& name) { return read_file((dir / name).string()); };
    EXPECT_EQ(at("page.txt"), at("plain.txt"));
    EXPECT_EQ(at("page.tsv"), at("plain.tsv"));
    auto page_json = nlohmann::json::parse(at("page.json"));
    auto plain_json = nlohmann::json::parse(at("plain.json"));
    const std::string html = at("page.html");
    EXPECT_EQ(page_json["files"]["html"]["bytes"], html.size());
    EXPECT_EQ(page_json["files"]["html"]["sha256"], sha256_hex(html));
    EXPECT_EQ(check_output_set((dir / "page").string()), "");
    EXPECT_FALSE(plain_json["files"].contains("html"));
    const std::string run_id = page_json["run_id"];
    for (auto* json : {&page_json, &plain_json}) {
        json->erase("run_id");
        json->erase("files");
    }
    EXPECT_EQ(page_json, plain_json);

    // The page: the run it belongs to, the data's checksum, a cell per
    // estimable pair (all of them here).
    EXPECT_NE(html.find("<td>" + run_id + "</td>"), std::string::npos);
    // The page quotes the data file's SHA-256 in hex.
    EXPECT_NE(html.find("<code>" + sha256_hex(at("quendata.txt")) + "</code>"), std::string::npos);
    EXPECT_EQ(count_cells(html, "cell"), tsv_pairs(at("page.tsv"), "TRUE"));
    // The example has 4 alleles, so 4 × 3 / 2 = 6 pairs, all of them estimable here.
    EXPECT_EQ(count_cells(html, "cell"), 6);
    EXPECT_EQ(count_cells(html, "cell-na"), 0);

    // With the page asked for, a data file named like it is refused.
    fs::copy_file(dir / "quendata.txt", dir / "data.html");
    // With --report the page name data.html is also an output, and here it is the data file.
    const Ran refused = run({"-q", "--report", "-o", "data", "data.html"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "Error: --out: data.html is the data file data.html; choose another prefix\n");
    EXPECT_EQ(at("data.html"), at("quendata.txt"));
}

TEST_F(QuenxProgram, TheReportHatchesThePairsTheCrossesCannotDetermine) {
    // Rank 4 of 10, no pair determined; and the same with two crosses of
    // 11 x 22 more, which determine pair 1-2 alone.
    const struct {
        const char* fixture;
        int estimable, hatched;
    } cases[] = {{"rank_deficient.quendata.txt", 0, 6}, {"partly_determined.quendata.txt", 1, 5}};
    // With 4 alleles the model has 4 + 6 = 10 parameters. Each fixture's 6 pairs split between
    // estimable and hatched cells, and the page must match the table's estimable column.
    for (const auto& c : cases) {
        fs::copy_file(fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / c.fixture, dir / c.fixture,
                      fs::copy_options::overwrite_existing);
        const Ran ran = run({"-q", "-p", "50", "-s", "3", "--report", "-o", "page", c.fixture});
        ASSERT_EQ(ran.status, 0) << ran.err;
        const std::string html = read_file((dir / "page.html").string());
        const std::string tsv = read_file((dir / "page.tsv").string());
        EXPECT_EQ(tsv_pairs(tsv, "TRUE"), c.estimable) << c.fixture;
        EXPECT_EQ(tsv_pairs(tsv, "FALSE"), c.hatched) << c.fixture;
        EXPECT_EQ(count_cells(html, "cell"), c.estimable) << c.fixture;
        EXPECT_EQ(count_cells(html, "cell-na"), c.hatched) << c.fixture;
        EXPECT_EQ(check_output_set((dir / "page").string()), "") << c.fixture;
    }
}

TEST_F(QuenxProgram, OneAlleleGivesTheInterceptInBothFormats) {
    // Every cross carries allele A (or 1): the intercept is the whole model.
    std::ofstream(dir / "one.csv") << "p1a,p1b,p2a,p2b,y\nA,A,A,A,1\nA,A,A,A,2\n";
    std::ofstream(dir / "one.txt") << "1 2 -10 10 100\n1 1 1 1 1\n1 1 1 1 2\n";
    const struct {
        const char* file;
        std::vector<std::string> options;
    } cases[] = {
        {"one.csv", {}},
        {"one.csv", {"--coding", "reference=A"}},
        {"one.csv", {"--test", "raw"}},
        {"one.csv", {"--coding", "legacy"}},
        {"one.txt", {}},
        {"one.txt", {"--coding", "reference=1"}},
        {"one.txt", {"--test", "raw"}},
        {"one.txt", {"--coding", "legacy", "--test", "raw"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-q", "-p", "20", "-s", "3", "-o", "result", c.file};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string shown = c.file;
        for (const auto& o : c.options) shown += " " + o;
        const Ran ran = run(args);
        ASSERT_EQ(ran.status, 0) << shown << ": " << ran.err;
        // The intercept, 1.5, is the mean of the two phenotypes.
        const std::string tsv = read_file((dir / "result.tsv").string());
        // options[1] is the value of the first option given. Only legacy coding drops the
        // intercept row, so every other coding, and --test raw, must have one.
        const bool coded = c.options.empty() || c.options[1] != "legacy";
        EXPECT_EQ(tsv.find("intercept\t") != std::string::npos, coded) << shown << ": " << tsv;
        if (coded) {
            // A loose check: any field that starts with 1.5 passes.
            EXPECT_NE(tsv.find("\t1.5"), std::string::npos) << shown << ": " << tsv;
        }
        EXPECT_EQ(check_output_set((dir / "result").string()), "") << shown;
    }
}

TEST_F(QuenxProgram, EveryLineEndsWithANewline) {
    // Refusals and failures of every kind: whatever quenx prints ends its line.
    fs::create_directory(dir / "folder");
    // The header announces 2 crosses but only one follows, so reading the data fails.
    std::ofstream(dir / "short.txt") << "3 2 -5 5 500\n1 2 1 3 12.5\n";
    // Refusals of options, missing, folder and short data files, output prefixes in a missing or
    // named folder, a plain run, help and version.
    const std::vector<std::vector<std::string>> cases = {
        {"--permutations", "0"},
        {"--fast"},
        {"-m", "ex\nact"},
        {"-q", "absent.txt"},
        {"-q", "folder"},
        {"-q", "short.txt"},
        {"-q", "-o", "quendata"},
        {"-q", "-p", "5", "-o", "absent/run"},
        {"-q", "-p", "5", "-o", "folder/"},
        {"-q", "-p", "5", "-s", "1"},
        {"--help"},
        {"--version"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        const Ran ran = run(args);
        for (const std::string* text : {&ran.out, &ran.err}) {
            if (!text->empty()) {
                EXPECT_EQ(text->back(), '\n') << shown << ": " << *text;
            }
        }
        // A run that fails must say something on standard error.
        EXPECT_FALSE(ran.err.empty() && ran.status != 0) << shown;
    }
    // A run whose standard output goes to /dev/full fails, and its error text must also end with a
    // line break.
    const Ran full = run({"-q", "-p", "5"}, "/dev/full");
    ASSERT_FALSE(full.err.empty());
    EXPECT_EQ(full.err.back(), '\n') << full.err;
}

}  // namespace
