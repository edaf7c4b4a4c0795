/*
 * Tests the writer of a run's output set: SHA-256 digests, the manifest that the JSON report
 * gains, the replacement of the files a prefix names, and the checks on the data file and on files
 * quenx did not write. Each test goes through write_output_files or write_part_files and then
 * inspects the folder, with read_file, names and check_output_set. The OutputCalls passed in
 * replace the system's write, rename and sync, or add a before_commit step, so a test can fail or
 * record each call at a chosen count. Counters and records for those replacements live in globals,
 * so each test resets them before its run. Most tests run twice, once with unnamed files and once
 * with named files in a temporary folder.
 */
#include "output/output_set.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// 55 bytes plus the 0x80 byte and the 8-byte length fill one 64-byte block exactly, while 56 bytes
// need two; 63 and 64 bytes straddle the block size itself.
TEST(Sha256, KnownDigests) {
    // Digests from another implementation (Python's hashlib), across the
    // lengths where the padding takes one block or two.
    const struct {
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.bytes), c.digest) << c.bytes.size();
    // 768 bytes holding every byte value three times, including those that are negative as a
    // signed char.
    std::string every_byte;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(sha256_hex(every_byte), "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363");
}

TEST(Manifest, ComesLastAndLeavesTheReportAsItWas) {
    const std::string report = "{\n  \"b\": 1e+300,\n  \"a\": [\n    0.30000000000000004,\n    null\n  ],\n"
                               "  \"s\": \"\\u0001\"\n}\n";
    // 8 + 1 + 16 + 1 + 8 + 1 + 16 = 51 characters; the seed 42 opens the id as eight hex digits,
    // 0000002a.
    const std::string id = make_run_id(42);
    ASSERT_EQ(id.size(), 8 + 1 + 16 + 1 + 8 + 1 + 16u) << id;
    EXPECT_EQ(id.rfind("0000002a-", 0), 0u) << id;
    // A second id from the same seed differs, so the seed alone does not fix the id.
    EXPECT_NE(make_run_id(42), id);
    const std::string json = with_manifest(report, id, "text\n", "tsv\n");
    auto read = nlohmann::ordered_json::parse(json);
    EXPECT_EQ(read["run_id"], id);
    EXPECT_EQ(read["files"]["txt"]["bytes"], 5);
    EXPECT_EQ(read["files"]["txt"]["sha256"], sha256_hex("text\n"));
    EXPECT_EQ(read["files"]["tsv"]["sha256"], sha256_hex("tsv\n"));
    std::vector<std::string> keys;
    for (const auto& item : read.items()) keys.push_back(item.key());
    // The report's own keys keep their order, and run_id and files are added after them.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "s", "run_id", "files"}));
    read.erase("run_id");
    read.erase("files");
    EXPECT_EQ(read.dump(2) + "\n", report);
    EXPECT_EQ(nlohmann::json::parse(json)["files"].size(), 2u) << "no page, no entry for one";

    // With a page, its entry follows the other two.
    const auto with_page =
        nlohmann::ordered_json::parse(with_manifest(report, id, "text\n", "tsv\n", "<p>page</p>\n"));
    std::vector<std::string> files;
    for (const auto& item : with_page["files"].items()) files.push_back(item.key());
    EXPECT_EQ(files, (std::vector<std::string>{"txt", "tsv", "html"}));
    // 12 is the length of "<p>page</p>\n": 3 + 4 + 4 + 1.
    EXPECT_EQ(with_page["files"]["html"]["bytes"], 12);
    EXPECT_EQ(with_page["files"]["html"]["sha256"], sha256_hex("<p>page</p>\n"));
}

// Fails the n-th write call from the start of the count.
int writes_before_failure = 0;
ssize_t failing_write(int fd, const void* buffer, std::size_t size) {
    // The post-decrement makes a count of 0 fail the first write and n let n writes through; once
    // it has failed the count is negative, so later writes go through.
    if (writes_before_failure-- == 0) {
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, buffer, size);
}

// A set of three as a run writes it: the JSON names the other two.
OutputFiles made_set(const std::string& label) {
    // The third member is the JSON, filled in next from the other two.
    OutputFiles files{label + " text\n", label + " tsv\n", ""};
    // The label serves as the run id, so check_output_set reports a mismatch as "run old" or "run
    // new".
    files.json = with_manifest("{\"label\": \"" + label + "\"}", label, files.text, files.tsv);
    return files;
}
// The same with the report page: the JSON names all three.
OutputFiles made_set_with_page(const std::string& label) {
    OutputFiles files{label + " text\n", label + " tsv\n", "", "<p>" + label + " page</p>\n"};
    files.json = with_manifest("{\"label\": \"" + label + "\"}", label, files.text, files.tsv,
                               files.html);
    return files;
}
class OutputFolder : public testing::Test {
protected:
    // One folder per process: ctest may run these tests side by side.
    fs::path dir = fs::path(testing::TempDir()) / ("quenx_outputs_" + std::to_string(::getpid()));
    void SetUp() override {
        // Removes anything left by an earlier process that had the same pid.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        // The listing includes names that start with a dot, so a leftover temporary shows up in
        // comparisons.
        for (const auto& entry : fs::directory_iterator(dir)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

// The two ways of writing: through files without a name, and through named
// files in the temporary folder.
class OutputFolderBothWays : public OutputFolder, public testing::WithParamInterface<bool> {
protected:
    OutputCalls calls() const {
        OutputCalls c;
        c.unnamed_file = GetParam();
        return c;
    }
    void SetUp() override {
        OutputFolder::SetUp();
        if (GetParam()) {
            // Probes for O_TMPFILE on this folder; without it the unnamed-files variant is
            // skipped.
            const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
            if (fd < 0) GTEST_SKIP() << "this file system has no unnamed files";
            ::close(fd);
        }
    }
    std::string prefix() const { return (dir / "run").string(); }
    void expect_set(const OutputFiles& files, const std::string& what) const {
        EXPECT_EQ(read_file(prefix() + ".txt"), files.text) << what;
        EXPECT_EQ(read_file(prefix() + ".tsv"), files.tsv) << what;
        EXPECT_EQ(read_file(prefix() + ".json"), files.json) << what;
        if (files.html) {
            EXPECT_EQ(read_file(prefix() + ".html"), *files.html) << what;
        }
    }
    // Sorted, to match names().
    const std::vector<std::string> just_the_set{"run.json", "run.tsv", "run.txt"};
    const std::vector<std::string> the_set_with_page{"run.html", "run.json", "run.tsv", "run.txt"};
};

INSTANTIATE_TEST_SUITE_P(OutputFolder, OutputFolderBothWays, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "unnamed_files" : "named_files";
                         });
TEST_F(OutputFolder, AFailedWriteLeavesEveryEarlierFileAsItWas) {
    const std::string prefix = (dir / "run").string();
    const OutputFiles old{"old text\n", "old tsv\n", "old json\n"};
    const OutputFiles fresh{"new text\n", "new tsv\n", "new json\n"};
    const char* extensions[3] = {".txt", ".tsv", ".json"};
    // failing = 0, 1, 2 fails the write counted at that point, and the error names .txt, .tsv and
    // .json in turn.
    for (int failing = 0; failing < 3; ++failing) {
        // Restores the old set each round, so every failure is measured against the same files.
        ASSERT_EQ(write_output_files(prefix, old), "");
        writes_before_failure = failing;
        const std::string error = write_output_files(prefix, fresh, failing_write);
        EXPECT_EQ(error, "Error: " + prefix + extensions[failing] +
                             ": cannot write: No space left on device")
            << failing;
        EXPECT_EQ(read_file(prefix + ".txt"), old.text) << failing;
        EXPECT_EQ(read_file(prefix + ".tsv"), old.tsv) << failing;
        EXPECT_EQ(read_file(prefix + ".json"), old.json) << failing;
        // No temporary of the failed attempt is left in the folder.
        EXPECT_EQ(names(), (std::vector<std::string>{"run.json", "run.tsv", "run.txt"})) << failing;
    }
    // With no failure injected, the same fresh set replaces the old one whole.
    ASSERT_EQ(write_output_files(prefix, fresh), "");
    EXPECT_EQ(read_file(prefix + ".txt"), fresh.text);
    EXPECT_EQ(read_file(prefix + ".tsv"), fresh.tsv);
    EXPECT_EQ(read_file(prefix + ".json"), fresh.json);
    EXPECT_EQ(names(), (std::vector<std::string>{"run.json", "run.tsv", "run.txt"}));
}

TEST_F(OutputFolder, AMissingFolderIsNamedAndNothingIsWritten) {
    const std::string prefix = (dir / "absent" / "run").string();
    const std::string error = write_output_files(prefix, OutputFiles{"a", "b", "c"});
    // The error names PREFIX.txt, and the folder stays empty: nothing was created beside the
    // missing folder.
    EXPECT_EQ(error.rfind("Error: " + prefix + ".txt: ", 0), 0u) << error;
    EXPECT_TRUE(names().empty());
}

TEST_F(OutputFolder, AnOutputThatIsTheDataFileIsRefused) {
    // Each case makes its files in a fresh folder and names the data file and
    // the prefix within it; refused says which output is the data file.
    const struct {
        const char* what;
        void (*make)(const fs::path& dir);
        const char* data;
        const char* prefix;
        const char* refused;  // the output named, or nullptr when the run may go on
        bool html = false;    // the report page asked for
    } cases[] = {
        {"quendata.txt with the prefix quendata",
         [](const fs::path& d) { std::ofstream(d / "quendata.txt") << "data"; }, "quendata.txt",
         "quendata", "quendata.txt"},
        {"quenx.txt with the default prefix",
         [](const fs::path& d) { std::ofstream(d / "quenx.txt") << "data"; }, "quenx.txt",
         "quenx", "quenx.txt"},
        {"data.tsv with the prefix data",
         [](const fs::path& d) { std::ofstream(d / "data.tsv") << "data"; }, "data.tsv", "data",
         "data.tsv"},
        {"data.json with the prefix data",
         [](const fs::path& d) { std::ofstream(d / "data.json") << "data"; }, "data.json", "data",
         "data.json"},
        {"another spelling of the same path",
         [](const fs::path& d) { std::ofstream(d / "quendata.txt") << "data"; }, "quendata.txt",
         "./sub/../quendata", "./sub/../quendata.txt"},
        {"an output that is a link to the data",
         [](const fs::path& d) {
             std::ofstream(d / "quendata.txt") << "data";
             // The output name is a symbolic link to the data, so writing PREFIX.tsv would reach
             // the data.
             fs::create_symlink("quendata.txt", d / "run.tsv");
         },
         "quendata.txt", "run", "run.tsv"},
        {"data given as a link to an output",
         [](const fs::path& d) {
             std::ofstream(d / "run.txt") << "data";
             // The data is given through a link, and the output it leads to is refused by its own
             // name.
             fs::create_symlink("run.txt", d / "link");
         },
         "link", "run", "run.txt"},
        {"a hard link", [](const fs::path& d) {
             std::ofstream(d / "quendata.txt") << "data";
             fs::create_hard_link(d / "quendata.txt", d / "run.json");
         },
         "quendata.txt", "run", "run.json"},
        {"a copy of the data is another file",
         [](const fs::path& d) {
             std::ofstream(d / "quendata.txt") << "data";
             std::ofstream(d / "run.txt") << "data";
         },
         "quendata.txt", "run", nullptr},
        {"quendata.txt with the prefix quendata.txt",
         [](const fs::path& d) { std::ofstream(d / "quendata.txt") << "data"; }, "quendata.txt",
         "quendata.txt", nullptr},
        {"no data file", [](const fs::path&) {}, "quendata.txt", "quendata", nullptr},
        {"data.html with the prefix data and the page asked for",
         [](const fs::path& d) { std::ofstream(d / "data.html") << "data"; }, "data.html", "data",
         "data.html", true},
        {"data.html with the prefix data and no page",
         [](const fs::path& d) { std::ofstream(d / "data.html") << "data"; }, "data.html", "data",
         nullptr},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        // Each case gets a fresh folder with sub, for the case that spells the path through it.
        fs::create_directories(dir / "sub");
        c.make(dir);
        const std::string at = dir.string() + "/";
        const std::string error = output_replaces_data(at + c.prefix, at + c.data, c.html);
        if (c.refused == nullptr) {
            EXPECT_EQ(error, "") << c.what;
        } else {
            EXPECT_EQ(error, "Error: --out: " + at + c.refused + " is the data file " + at + c.data +
                                 "; choose another prefix")
                << c.what;
        }
    }
}


TEST_P(OutputFolderBothWays, AFolderInPlaceOfAnyTargetLeavesEveryFileAsItWas) {
    // The case of `quenx -o r; rm r.json; mkdir r.json; quenx -o r`, and the
    // same for the other two.
    const char* extensions[3] = {".txt", ".tsv", ".json"};
    for (int blocked = 0; blocked < 3; ++blocked) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const OutputFiles old = made_set("old");
        // A whole old set first, then one of its files becomes an empty folder.
        ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
        fs::remove(prefix() + extensions[blocked]);
        fs::create_directory(prefix() + extensions[blocked]);
        const std::string error = write_output_files(prefix(), made_set("new"), calls());
        // The blocked target is found before any rename: for blocked = 2 the text and TSV files
        // are still the old ones.
        EXPECT_EQ(error, "Error: " + prefix() + extensions[blocked] + ": cannot replace it: Is a directory");
        for (int i = 0; i < 3; ++i) {
            if (i == blocked) {
                EXPECT_TRUE(fs::is_directory(prefix() + extensions[i])) << blocked;
                EXPECT_TRUE(fs::is_empty(prefix() + extensions[i])) << blocked;
            } else {
                // Maps i to the old content of .txt, .tsv and .json in turn.
                const std::string& content = i == 0 ? old.text : i == 1 ? old.tsv : old.json;
                EXPECT_EQ(read_file(prefix() + extensions[i]), content) << blocked << " " << i;
            }
        }
        EXPECT_EQ(names(), just_the_set) << blocked;
    }
}

// Renames as the system does, failing the n-th as a move to another device would.
int renames_before_failure = 0;
int failing_rename(int from_folder, const char* from, int to_folder, const char* to) {
    // Same counting as failing_write: 0 fails the first rename, and EXDEV gives "Invalid
    // cross-device link".
    if (renames_before_failure-- == 0) {
        errno = EXDEV;
        return -1;
    }
    return ::renameat(from_folder, from, to_folder, to);
}

TEST_P(OutputFolderBothWays, AFailedRenamePutsBackThoseAlreadyDone) {
    const char* extensions[3] = {".txt", ".tsv", ".json"};
    // Without an old set, the renames already done must be undone by removing the new files,
    // leaving the folder empty.
    for (const bool with_old : {true, false}) {
        for (int failing = 0; failing < 3; ++failing) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            const OutputFiles old = made_set("old");
            if (with_old) {
                ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
            }
            OutputCalls failing_calls = calls();
            failing_calls.rename = failing_rename;
            renames_before_failure = failing;
            const std::string error = write_output_files(prefix(), made_set("new"), failing_calls);
            // The renames go txt, tsv, json, so the failing count names the file in that order.
            EXPECT_EQ(error, "Error: " + prefix() + extensions[failing] +
                                 ": cannot replace it: Invalid cross-device link");
            if (with_old) {
                expect_set(old, "failing rename " + std::to_string(failing));
                EXPECT_EQ(names(), just_the_set) << failing;
            } else {
                EXPECT_TRUE(names().empty()) << failing;
            }
        }
    }
}

// Writes or renames as the system does, and raises the signal once, part way
// through the writes or after the first rename, as if it came from outside.
ssize_t raises_while_writing(int fd, const void* buffer, std::size_t size) {
    // Passes on at most 3 bytes, so the caller has to loop over short writes, and the signal comes
    // part way through a file.
    const ssize_t n = ::write(fd, buffer, size < 3 ? size : 3);
    std::raise(signal_to_raise);
    return n;
}
int raises_between_renames(int from_folder, const char* from, int to_folder, const char* to) {
    // The rename is done before the signal, so it arrives with one file already in place.
    const int result = ::renameat(from_folder, from, to_folder, to);
    std::raise(signal_to_raise);
    return result;
}

TEST_P(OutputFolderBothWays, ASignalLeavesTheOldSetOrTheNewAndSigkillIsDetected) {
    // While unnamed files are written, any signal ends the process with the
    // old set in place and nothing else. From the first name on (the named
    // files, the temporary folder), every signal that can be held waits until
    // the new set is in place and the temporary folder gone. SIGKILL cannot
    // wait: while named files are written it leaves the old set and the
    // temporary folder; between renames a mixed set that the manifest shows,
    // and the old files in the temporary folder.
    std::vector<int> signals = SIGNALS_THAT_CAN_BE_HELD;
    // Added after the signals that can be held, for the cases those cannot cover.
    signals.push_back(SIGKILL);
    const OutputFiles old = made_set("old");
    const OutputFiles fresh = made_set("new");
    for (const bool while_writing : {true, false}) {
        for (const int signal : signals) {
            const std::string what = std::string(strsignal(signal)) +
                                     (while_writing ? " while writing" : " between renames");
            fs::remove_all(dir);
            fs::create_directories(dir);
            ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
            // The write runs inside status_of_child, and ended_by then checks that the signal
            // ended it.
            const int status = status_of_child(signal, [&] {
                OutputCalls interrupted = calls();
                if (while_writing) {
                    interrupted.write = raises_while_writing;
                } else {
                    interrupted.rename = raises_between_renames;
                }
                write_output_files(prefix(), fresh, interrupted);
            });
            ASSERT_NE(status, -1) << what;
            EXPECT_TRUE(ended_by(status, signal)) << what << ": " << status;
            if (signal != SIGKILL) {
                // Unnamed files die with the process; named ones hold the signal.
                expect_set(while_writing && GetParam() ? old : fresh, what);
                EXPECT_EQ(names(), just_the_set) << what;
                EXPECT_EQ(check_output_set(prefix()), "") << what;
                continue;
            }
            std::vector<std::string> left = names();
            std::vector<std::string> temporaries;
            for (const auto& name : left) {
                if (name.rfind(".quenx-", 0) == 0) temporaries.push_back(name);
            }
            // Drops every name that starts with a dot, so the rest can be compared with the set.
            left.erase(std::remove_if(left.begin(), left.end(),
                                      [](const std::string& n) { return n[0] == '.'; }),
                       left.end());
            EXPECT_EQ(left, just_the_set) << what;
            if (while_writing) {
                expect_set(old, what);
                EXPECT_EQ(check_output_set(prefix()), "") << what;
                // Unnamed files need no temporary folder; named files leave exactly one.
                EXPECT_EQ(temporaries.size(), GetParam() ? 0u : 1u) << what;
            } else {
                EXPECT_EQ(read_file(prefix() + ".txt"), fresh.text) << what;
                EXPECT_EQ(read_file(prefix() + ".json"), old.json) << what;
                // The text file was renamed first and the JSON not yet, so the check reports the
                // new text against the old manifest.
                EXPECT_EQ(check_output_set(prefix()), prefix() + ".txt is not the file of run old in " +
                                                          prefix() + ".json")
                    << what;
                ASSERT_EQ(temporaries.size(), 1u) << what;
                // The displaced old text file is kept inside the temporary folder under its run's
                // label.
                EXPECT_EQ(read_file((dir / temporaries[0] / "old.txt").string()), old.text) << what;
            }
        }
    }
}

TEST_P(OutputFolderBothWays, ConcurrentWritersLeaveOneWholeSet) {
    // Two writers with one prefix, many times over: whatever the interleaving,
    // the set in place after each round is one writer's, whole, and no
    // temporary is left.
    constexpr int ROUNDS = 60;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string number = std::to_string(round);
        const OutputFiles sets[2] = {made_set(number + "a"), made_set(number + "b")};
        std::string errors[2];
        // A spin barrier, so both threads enter write_output_files nearly at once.
        std::atomic<int> ready{0};
        const auto writer = [&](int w) {
            ++ready;
            while (ready.load() < 2) {
            }
            errors[w] = write_output_files(prefix(), sets[w], calls());
        };
        std::thread first(writer, 0), second(writer, 1);
        first.join();
        second.join();
        ASSERT_EQ(errors[0], "") << round;
        ASSERT_EQ(errors[1], "") << round;
        ASSERT_EQ(check_output_set(prefix()), "") << round;
        const std::string text = read_file(prefix() + ".txt");
        // The text file picks the winner; expect_set then requires the TSV and JSON to come from
        // the same writer.
        ASSERT_TRUE(text == sets[0].text || text == sets[1].text) << round << ": " << text;
        const OutputFiles& winner = text == sets[0].text ? sets[0] : sets[1];
        expect_set(winner, "round " + std::to_string(round));
        ASSERT_EQ(names(), just_the_set) << round;
    }
}

TEST_P(OutputFolderBothWays, ThePageIsPartOfTheSet) {
    // Written with the others and named by the manifest; a page that is not
    // the run's is told.
    const OutputFiles old = made_set_with_page("old");
    ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
    expect_set(old, "written");
    EXPECT_EQ(names(), the_set_with_page);
    EXPECT_EQ(check_output_set(prefix()), "");
    // A page changed after the write no longer matches its manifest entry.
    std::ofstream(prefix() + ".html") << "<p>another page</p>\n";
    EXPECT_EQ(check_output_set(prefix()), prefix() + ".html is not the file of run old in " +
                                              prefix() + ".json");

    // A set without a page leaves an earlier page alone, and the manifest
    // does not name it.
    ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
    const OutputFiles fresh = made_set("new");
    ASSERT_EQ(write_output_files(prefix(), fresh, calls()), "");
    expect_set(fresh, "without a page");
    EXPECT_EQ(read_file(prefix() + ".html"), *old.html);
    EXPECT_EQ(check_output_set(prefix()), "");
    EXPECT_EQ(names(), the_set_with_page);
}

TEST_P(OutputFolderBothWays, AFolderInPlaceOfThePageLeavesEveryFileAsItWas) {
    // `quenx --report -o r; rm r.html; mkdir r.html; quenx --report -o r`:
    // found before anything is written. Without --report the folder is no
    // obstacle, and stays as it is.
    const OutputFiles old = made_set_with_page("old");
    ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
    fs::remove(prefix() + ".html");
    fs::create_directory(prefix() + ".html");
    const std::string error = write_output_files(prefix(), made_set_with_page("new"), calls());
    // The page comes third in the renames, yet no earlier file was replaced: the folder is found
    // before any write.
    EXPECT_EQ(error, "Error: " + prefix() + ".html: cannot replace it: Is a directory");
    EXPECT_EQ(read_file(prefix() + ".txt"), old.text);
    EXPECT_EQ(read_file(prefix() + ".tsv"), old.tsv);
    EXPECT_EQ(read_file(prefix() + ".json"), old.json);
    EXPECT_TRUE(fs::is_directory(prefix() + ".html"));
    EXPECT_TRUE(fs::is_empty(prefix() + ".html"));
    EXPECT_EQ(names(), the_set_with_page);

    const OutputFiles fresh = made_set("new");
    ASSERT_EQ(write_output_files(prefix(), fresh, calls()), "");
    expect_set(fresh, "without a page");
    // Without a page the folder is left in place and still empty.
    EXPECT_TRUE(fs::is_empty(prefix() + ".html"));
}

TEST_P(OutputFolderBothWays, ThePageIsRenamedBeforeTheJsonAndPutBackWithTheOthers) {
    // The renames go txt, tsv, html, json: a failure at each puts back every
    // file already replaced, the page too, or removes it when it is new.
    const char* in_order[4] = {".txt", ".tsv", ".html", ".json"};
    for (const bool with_old : {true, false}) {
        for (int failing = 0; failing < 4; ++failing) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            const OutputFiles old = made_set_with_page("old");
            if (with_old) {
                ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
            }
            OutputCalls failing_calls = calls();
            failing_calls.rename = failing_rename;
            renames_before_failure = failing;
            const std::string error =
                write_output_files(prefix(), made_set_with_page("new"), failing_calls);
            EXPECT_EQ(error, "Error: " + prefix() + in_order[failing] +
                                 ": cannot replace it: Invalid cross-device link");
            if (with_old) {
                expect_set(old, "failing rename " + std::to_string(failing));
                EXPECT_EQ(names(), the_set_with_page) << failing;
            } else {
                EXPECT_TRUE(names().empty()) << failing;
            }
        }
    }
    // A failed write of the page, the third written, leaves the old set.
    ASSERT_EQ(write_output_files(prefix(), made_set_with_page("old"), calls()), "");
    OutputCalls failing_calls = calls();
    failing_calls.write = failing_write;
    // Two writes pass (text and TSV), and the third, the page's, fails.
    writes_before_failure = 2;
    EXPECT_EQ(write_output_files(prefix(), made_set_with_page("new"), failing_calls),
              "Error: " + prefix() + ".html: cannot write: No space left on device");
    expect_set(made_set_with_page("old"), "failed write of the page");
}

TEST_P(OutputFolderBothWays, APrefixAtTheNameLimitNeedsNoLongerName) {
    // The longest prefix whose PREFIX.json the system allows.
    const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 5);
    // Five characters fewer, so that base plus ".json" is exactly at the limit, for instance 250 +
    // 5 = 255.
    const std::string base(static_cast<std::size_t>(name_max - 5), 'r');
    const std::string long_prefix = (dir / base).string();
    // The first round creates the set, the second replaces it at the same long names.
    for (const char* label : {"first", "second"}) {
        const OutputFiles files = made_set(label);
        ASSERT_EQ(write_output_files(long_prefix, files, calls()), "") << label;
        EXPECT_EQ(read_file(long_prefix + ".txt"), files.text) << label;
        EXPECT_EQ(read_file(long_prefix + ".json"), files.json) << label;
        EXPECT_EQ(check_output_set(long_prefix), "") << label;
        EXPECT_EQ(names(), (std::vector<std::string>{base + ".json", base + ".tsv", base + ".txt"}))
            << label;
    }
}

}  // namespace

namespace {

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
    std::string bytes;
    // 1000 bytes with a varying pattern, so a misplaced piece would change the digest.
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 + i / 13));
    // Pieces that end inside, at and across the 64-byte blocks.
    for (const std::size_t piece : {1u, 5u, 63u, 64u, 65u, 200u}) {
        Sha256 digest;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece may be shorter, as substr stops at the end of the string.
            digest.add(std::string_view(bytes).substr(at, piece));
        }
        EXPECT_EQ(digest.hex(), sha256_hex(bytes)) << piece;
    }
    // A digest with nothing added equals that of the empty string.
    EXPECT_EQ(Sha256().hex(), sha256_hex(""));
}

// A staged file of every fit as a run writes it: its header and some rows.
std::unique_ptr<StagedFile> staged(const std::string& prefix, const std::string& label) {
    // The unique_ptr owns the staged file; OutputFiles.permutations gets only its raw pointer, so
    // the owner must outlive the write.
    auto file = std::make_unique<StagedFile>(prefix + ".permutations.tsv");
    file->append("permutation\tr_squared\n");
    file->append("0\t" + label + "\n");
    return file;
}

TEST_P(OutputFolderBothWays, ThePermutationsFileIsPartOfTheSetAndItsManifest) {
    const OutputFiles old = made_set("old");
    const auto old_fits = staged(prefix(), "0.5");
    OutputFiles with_old_fits = old;
    with_old_fits.permutations = old_fits.get();
    ASSERT_EQ(write_output_files(prefix(), with_old_fits, calls()), "");
    const std::string old_json = read_file(prefix() + ".json");
    const auto manifest = nlohmann::json::parse(old_json)["files"];
    ASSERT_TRUE(manifest.contains("permutations.tsv"));
    EXPECT_EQ(manifest["permutations.tsv"]["sha256"], sha256_hex("permutation\tr_squared\n0\t0.5\n"));
    // 28 bytes: "permutation\tr_squared\n" is 22 and "0\t0.5\n" is 6.
    EXPECT_EQ(manifest["permutations.tsv"]["bytes"], 28);
    EXPECT_EQ(check_output_set(prefix()), "");
    const std::vector<std::string> with_fits{"run.json", "run.permutations.tsv", "run.tsv",
                                             "run.txt"};
    EXPECT_EQ(names(), with_fits);

    // A rename that fails at any file, the permutations' (the third) and the
    // JSON's (the last) included, leaves the old set whole, its fits too.
    for (int failing = 0; failing < 4; ++failing) {
        // A fresh staged file each round, since each attempt consumes its own.
        const auto new_fits = staged(prefix(), "0.25");
        OutputFiles fresh = made_set("new");
        fresh.permutations = new_fits.get();
        OutputCalls failing_calls = calls();
        failing_calls.rename = failing_rename;
        renames_before_failure = failing;
        EXPECT_NE(write_output_files(prefix(), fresh, failing_calls), "") << failing;
        EXPECT_EQ(read_file(prefix() + ".json"), old_json) << failing;
        EXPECT_EQ(read_file(prefix() + ".permutations.tsv"), "permutation\tr_squared\n0\t0.5\n")
            << failing;
        EXPECT_EQ(check_output_set(prefix()), "") << failing;
        EXPECT_EQ(names(), with_fits) << failing;
    }
    // Standard output that cannot be written, after every file is written and
    // before any is in place, leaves the old set whole.
    const auto new_fits = staged(prefix(), "0.25");
    OutputFiles fresh = made_set("new");
    fresh.permutations = new_fits.get();
    OutputCalls full = calls();
    int called = 0;
    // before_commit runs once, after every file is written and before any rename; a non-empty
    // result stops the commit and becomes the error.
    full.before_commit = [&called] {
        ++called;
        return std::string("Error: standard output: cannot write: No space left on device");
    };
    EXPECT_EQ(write_output_files(prefix(), fresh, full),
              "Error: standard output: cannot write: No space left on device");
    EXPECT_EQ(called, 1);
    EXPECT_EQ(read_file(prefix() + ".json"), old_json);
    EXPECT_EQ(read_file(prefix() + ".txt"), old.text);
    EXPECT_EQ(names(), with_fits);
    // And with it written, the new set is in place, fits and all.
    OutputCalls fine = calls();
    // An empty result lets the commit go on.
    fine.before_commit = [] { return std::string(); };
    EXPECT_EQ(write_output_files(prefix(), fresh, fine), "");
    EXPECT_EQ(read_file(prefix() + ".permutations.tsv"), "permutation\tr_squared\n0\t0.25\n");
    EXPECT_EQ(check_output_set(prefix()), "");
    EXPECT_EQ(names(), with_fits);
}

// Syncs seen, by the file each was of (device and inode) with its size
// then; the renames into place, with those whose file was not synced at its
// present size first.
std::map<std::pair<dev_t, ino_t>, off_t> synced_files;
std::vector<std::string> renamed_targets;
std::vector<std::string> renamed_unsynced;
int recording_sync(int fd) {
    struct stat file {};
    // Keyed by device and inode, so a file is still found after a rename gives it another name.
    if (::fstat(fd, &file) == 0) synced_files[{file.st_dev, file.st_ino}] = file.st_size;
    return ::fsync(fd);
}
int rename_checking_sync(int from_folder, const char* from, int to_folder, const char* to) {
    struct stat file {};
    // Looks at the source itself, not a file a link leads to.
    const bool found = ::fstatat(from_folder, from, &file, AT_SYMLINK_NOFOLLOW) == 0;
    const auto at = synced_files.find({file.st_dev, file.st_ino});
    // A sync done before later appends is caught by the size differing from the size recorded at
    // the sync.
    if (!found || at == synced_files.end() || at->second != file.st_size) {
        renamed_unsynced.push_back(to);
    }
    renamed_targets.push_back(to);
    return ::renameat(from_folder, from, to_folder, to);
}

// Durability: every file of a set, those written from memory and the staged
// ones (every fit, the raw test's estimates), is synced at its final size
// before it is renamed into place, so that a crash after the renames cannot
// leave a name on a file whose content never reached the disk.
TEST_P(OutputFolderBothWays, EveryFileIsSyncedBeforeItIsRenamed) {
    OutputCalls observed = calls();
    observed.sync = recording_sync;
    observed.rename = rename_checking_sync;
    const struct {
        const char* what;
        std::function<std::string()> write;
        std::vector<std::string> targets;
    } sets[] = {
        {"a run's set",
         [&] {
             OutputFiles files = made_set_with_page("new");
             files.model_tsv = "trait\tr_squared\n";
             const auto fits = staged(prefix(), "0.25");
             files.permutations = fits.get();
             return write_output_files(prefix(), files, observed);
         },
         {"run.txt", "run.tsv", "run.model.tsv", "run.html", "run.permutations.tsv", "run.json"}},
        {"a chunk's set",
         [&] {
             const auto fits = staged(prefix(), "0.5");
             StagedFile estimates(prefix() + ".part.estimates");
             estimates.append("quenx estimates\n");
             // The estimates are 80 bytes of 0x01 after their header line.
             estimates.append(std::string(80, '\1'));
             return write_part_files(prefix(), "{\"format\": \"quenx part\"}\n", fits.get(),
                                     observed, &estimates);
         },
         {"run.permutations.tsv", "run.part.estimates", "run.part.json"}},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.what);
        synced_files.clear();
        renamed_targets.clear();
        renamed_unsynced.clear();
        EXPECT_EQ(set.write(), "");
        EXPECT_EQ(renamed_targets, set.targets);
        // Empty means every source was synced at its present size before its rename.
        EXPECT_EQ(renamed_unsynced, std::vector<std::string>{});
    }
}

// A full disk (a file size limit here) while every fit is written: the run
// fails naming the file, and the old set, its fits too, is left whole.
TEST_P(OutputFolderBothWays, AFullDiskWhileTheFitsAreWrittenLeavesTheOldSet) {
    const auto old_fits = staged(prefix(), "0.5");
    OutputFiles old = made_set("old");
    old.permutations = old_fits.get();
    ASSERT_EQ(write_output_files(prefix(), old, calls()), "");
    const std::string old_json = read_file(prefix() + ".json");
    // The limit is set inside status_of_child, so this test process keeps its own.
    const int status = status_of_child(SIGTERM, [&] {
        // A 4096-byte file size limit, against 1000 rows of 14 bytes, 14000 in all.
        const struct rlimit small {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        StagedFile fits(prefix() + ".permutations.tsv");
        for (int row = 0; row < 1000; ++row) fits.append("1\t0.123456789\n");
        OutputFiles fresh = made_set("new");
        fresh.permutations = &fits;
        const std::string error = write_output_files(prefix(), fresh, calls());
        ::_exit(error == "Error: " + prefix() + ".permutations.tsv: cannot write: File too large"
                    ? 0
                    : 1);
    });
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The old JSON and fits are still in place, and no temporary is left.
    EXPECT_EQ(read_file(prefix() + ".json"), old_json);
    EXPECT_EQ(read_file(prefix() + ".permutations.tsv"), "permutation\tr_squared\n0\t0.5\n");
    EXPECT_EQ(check_output_set(prefix()), "");
    EXPECT_EQ(names(), (std::vector<std::string>{"run.json", "run.permutations.tsv", "run.tsv",
                                                 "run.txt"}));
}

TEST_F(OutputFolder, OnlyFilesThatQuenxWroteMayBeReplaced) {
    const std::string prefix = (dir / "run").string();
    const auto quenx_set = [&] {
        const OutputFiles files = made_set("old");
        ASSERT_EQ(write_output_files(prefix, files), "");
    };
    const auto put = [&](const std::string& name, const std::string& content) {
        std::ofstream(dir / name) << content;
    };
    const std::vector<std::string> run_files = {".txt", ".tsv", ".json"};
    const struct {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> extensions;
        const char* refused;  // the file named, or nullptr when it may be replaced
    } cases[] = {
        {"nothing there", [] {}, run_files, nullptr},
        {"a set that quenx wrote", quenx_set, run_files, nullptr},
        {"the data file at PREFIX.txt", [&] { put("run.txt", "3 2 -5 5 500\n"); }, run_files,
         "run.txt"},
        {"a foreign PREFIX.tsv beside quenx's set",
         [&] {
             quenx_set();
             put("run.tsv", "id\tvalue\n");
         },
         run_files, "run.tsv"},
        {"a foreign PREFIX.json", [&] { put("run.json", "{\"mine\": 1}\n"); }, run_files,
         "run.json"},
        {"quenx's files by their own headers, the JSON gone",
         [&] {
             put("run.txt", "# quenx exact, coding sum-to-zero.\n");
             put("run.tsv", "parameter\tkind\testimate\tse\n");
         },
         {".txt", ".tsv"}, nullptr},
        {"quen's results file, by its layout",
         [&] {
             put("run.txt", "            0.7710       0.000\n           24.1319\n"
                            "     1      1.2482       0.000\n     2        -nan       1.000\n"
                            "  1  2     -2.0000       0.500\n");
         },
         {".txt"}, nullptr},
        {"numbers that are not quen's results file",
         [&] { put("run.txt", "2 1 -5 5 500\n1 2 1 2 3.5\n"); }, {".txt"}, "run.txt"},
        {"a user's table with a column named parameter",
         [&] { put("run.tsv", "parameter\tvalue\n"); }, run_files, "run.tsv"},
        {"a page that the manifest does not list",
         [&] {
             quenx_set();
             put("run.html", "<p>mine</p>\n");
         },
         {".txt", ".tsv", ".json", ".html"}, "run.html"},
        {"an earlier run's page, by its own header",
         [&] {
             quenx_set();
             put("run.html", "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<title>quenx: d.txt</title>\n");
         },
         {".txt", ".tsv", ".json", ".html"}, nullptr},
        {"a page not asked for is not looked at",
         [&] {
             // The page is not in this case's extensions, so it is not examined.
             quenx_set();
             put("run.html", "<p>mine</p>\n");
         },
         run_files, nullptr},
        {"every fit's file by its header",
         [&] { put("run.permutations.tsv", "trait\tpermutation\tr_squared\tA\n"); },
         {".permutations.tsv"}, nullptr},
        {"a foreign file of fits", [&] { put("run.permutations.tsv", "x\ty\n"); },
         {".permutations.tsv"}, "run.permutations.tsv"},
        {"a part", [&] { put("run.part.json", "{\n \"chunk\": 1,\n \"format\": \"quenx part\",\n}"); },
         {".part.json"}, nullptr},
        {"a foreign part", [&] { put("run.part.json", "{\"format\": \"mine\"}\n"); },
         {".part.json"}, "run.part.json"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make();
        // Only the extensions listed are examined for files that quenx did not write.
        const std::string error = replaces_foreign_file(prefix, c.extensions);
        if (c.refused == nullptr) {
            EXPECT_EQ(error, "") << c.what;
        } else {
            EXPECT_EQ(error, "Error: --out: " + (dir / c.refused).string() +
                                 " exists and is not a file that quenx wrote (quenx replaces only "
                                 "its own outputs); choose another prefix or move the file")
                << c.what;
        }
    }
}

}  // namespace
