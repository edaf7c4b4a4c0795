/*
 * Tests replace_file, which puts new content at a path and returns an empty string on success or
 * an "Error: ..." message. Each test gets a fresh folder of its own, made in SetUp and removed in
 * TearDown. Failures are forced by passing replace_file other write, fsync and close functions
 * through FileCalls. After a failure, the tests check that the older file is intact and that no
 * other name is left beside it. BothWays runs the same checks twice: once writing through an
 * unnamed O_TMPFILE file, and once through a named temporary file.
 */
#include "output/results_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Names in the folder, so a temporary file left behind shows.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    // Sorted because directory_iterator gives no set order, so results can be compared with sorted
    // vectors such as {"elsewhere.txt", "quenresults.txt"}.
    std::sort(names.begin(), names.end());
    return names;
}

// Writes a few bytes, then fails as a full disk does.
ssize_t fails_part_way(int fd, const void* buffer, std::size_t size) {
    // The static flag makes the calls alternate: the first writes at most 5 bytes, and the next
    // fails with ENOSPC. With a 24-byte report, the expected ENOSPC message shows that
    // replace_file called again for the remaining 19 bytes.
    static bool wrote_some = false;
    if (!wrote_some) {
        wrote_some = true;
        return ::write(fd, buffer, size < 5 ? size : 5);
    }
    // Reset, so the next replace_file call again begins with a partial write.
    wrote_some = false;
    errno = ENOSPC;
    return -1;
}

class ReplaceFile : public testing::Test {
protected:
    // The process id keeps test processes running side by side out of each other's folders.
    fs::path dir = fs::path(testing::TempDir()) / ("quen_replace_file_" + std::to_string(::getpid()));
    fs::path target = dir / "quenresults.txt";
    void SetUp() override {
        // Clears anything left under the same name by an earlier run before the folder is made.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ReplaceFile, WritesTheWholeContentWithTheUsualMode) {
    // The older content is longer than the new, so a tail left by writing in place would show in
    // the read-back.
    std::ofstream(target) << "older content that is longer than the new\n";
    EXPECT_EQ(replace_file(target, "new\n"), "");
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"quenresults.txt"});
    // umask can only be read by setting it, so it is restored at once. With a mask of 022, the
    // expected mode is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ReplaceFile, AFailedWriteLeavesTheOlderFileAndNoTemporary) {
    std::ofstream(target) << "older\n";
    // fails_part_way writes 5 bytes, then reports a full disk.
    EXPECT_EQ(replace_file(target, "a report of some length\n", fails_part_way),
              "Error: " + target.string() + ": cannot write: No space left on device");
    EXPECT_EQ(read_file(target), "older\n");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"quenresults.txt"});
}

TEST_F(ReplaceFile, AFolderThatDoesNotExist) {
    const fs::path missing = dir / "no such folder" / "quenresults.txt";
    EXPECT_EQ(replace_file(missing, "x"),
              "Error: " + missing.string() +
                  ": cannot create a temporary file beside it: No such file or directory");
}

TEST_F(ReplaceFile, AFolderInTheWayIsLeftAlone) {
    // A non-empty directory sits at the target path; replace_file must refuse it and leave the
    // directory's file intact.
    fs::create_directory(target);
    std::ofstream(target / "inside") << "kept\n";
    EXPECT_EQ(replace_file(target, "x"),
              "Error: " + target.string() + ": cannot replace it: Is a directory");
    EXPECT_EQ(read_file(target / "inside"), "kept\n");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"quenresults.txt"});
}

TEST_F(ReplaceFile, ASymbolicLinkIsReplacedNotFollowed) {
    const fs::path elsewhere = dir / "elsewhere.txt";
    std::ofstream(elsewhere) << "not to be touched\n";
    // The target is a link; the link itself must become a regular file with the new content, and
    // the file it pointed to must keep its own.
    fs::create_symlink(elsewhere, target);
    EXPECT_EQ(replace_file(target, "new\n"), "");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(read_file(elsewhere), "not to be touched\n");
}

// The ways of writing: an unnamed file, and the named temporary file of file
// systems without one.
class BothWays : public ReplaceFile, public testing::WithParamInterface<bool> {
protected:
    FileCalls calls() const {
        FileCalls calls;
        // True selects the unnamed-file way; false selects the named temporary file.
        calls.unnamed_file = GetParam();
        return calls;
    }
    void SetUp() override {
        ReplaceFile::SetUp();
        if (GetParam()) {
            // Probes whether this folder's file system accepts O_TMPFILE, and skips the
            // unnamed-file cases when it does not.
            const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
            if (fd < 0) GTEST_SKIP() << "this file system has no unnamed files";
            ::close(fd);
        }
    }
};

INSTANTIATE_TEST_SUITE_P(ReplaceFile, BothWays, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "UnnamedFile" : "NamedTemporaryFile";
                         });

ssize_t write_fails(int, const void*, std::size_t) {
    errno = ENOSPC;
    return -1;
}
int fsync_fails(int) {
    errno = EIO;
    return -1;
}
// As on a network file system: the descriptor is gone, but the data may not be.
int close_fails(int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
}

TEST_P(BothWays, EveryFailedStepLeavesTheOlderFileAndNothingBeside) {
    // Each case replaces one call with a failing one and sets the other two fields to null.
    const struct {
        const char* what;
        WriteCall write;
        FsyncCall fsync;
        CloseCall close;
        const char* reason;
    } cases[] = {
        {"write at once", write_fails, nullptr, nullptr, "No space left on device"},
        {"write part way", fails_part_way, nullptr, nullptr, "No space left on device"},
        {"fsync", nullptr, fsync_fails, nullptr, "Input/output error"},
        {"close", nullptr, nullptr, close_fails, "Input/output error"},
    };
    for (const auto& c : cases) {
        // The older file is rewritten for each case, so a case that did replace it cannot hide the
        // next case's result.
        std::ofstream(target) << "older\n";
        FileCalls failing = calls();
        failing.write = c.write;
        failing.fsync = c.fsync;
        failing.close = c.close;
        EXPECT_EQ(replace_file(target, "a report of some length\n", failing),
                  "Error: " + target.string() + ": cannot write: " + c.reason)
            << c.what;
        EXPECT_EQ(read_file(target), "older\n") << c.what;
        EXPECT_EQ(listing(dir), std::vector<std::string>{"quenresults.txt"}) << c.what;
    }
}

TEST_P(BothWays, WritesTheWholeContentWithTheUsualModeThroughALink) {
    const fs::path elsewhere = dir / "elsewhere.txt";
    std::ofstream(elsewhere) << "not to be touched\n";
    fs::create_symlink(elsewhere, target);
    // A 100000-byte content, checked whole after reading back, so the write must carry far more
    // than a few bytes.
    const std::string content(100000, 'r');
    EXPECT_EQ(replace_file(target, content, calls()), "");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(read_file(elsewhere), "not to be touched\n");
    // Only the link's former target and the new regular file remain; no temporary is left.
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"elsewhere.txt", "quenresults.txt"}));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// What the folder holds while the content is written.
fs::path watched_dir;
// These are globals because a plain function pointer, as the write field takes, cannot capture the
// folder.
std::vector<std::string> seen_while_writing;
ssize_t looks_while_writing(int fd, const void* buffer, std::size_t size) {
    seen_while_writing = listing(watched_dir);
    return ::write(fd, buffer, size);
}

TEST_P(BothWays, OnlyTheNamedWayShowsAFileWhileWriting) {
    std::ofstream(target) << "older\n";
    watched_dir = dir;
    FileCalls watching = calls();
    watching.write = looks_while_writing;
    EXPECT_EQ(replace_file(target, "new\n", watching), "");
    // The listing is taken at the last write call: the unnamed way shows only quenresults.txt (1),
    // and the named way shows it plus its temporary (2).
    EXPECT_EQ(seen_while_writing.size(), GetParam() ? 1u : 2u);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"quenresults.txt"});
}

// Writes a little, then raises the signal, as if it came from outside.
ssize_t raises_part_way(int fd, const void* buffer, std::size_t size) {
    // Writes at most 5 bytes, then raises signal_to_raise in the process doing the write.
    const ssize_t n = ::write(fd, buffer, size < 5 ? size : 5);
    std::raise(signal_to_raise);
    return n;
}

TEST_P(BothWays, ASignalWhileWritingLeavesTheOldOrTheNewFileAndNothingElse) {
    // The unnamed file dies with the process, so the old file stays. The named
    // file holds every signal that can be held until it is renamed, so the new
    // file is in place when the signal ends the process; SIGKILL cannot be
    // held, and is the one signal that leaves it behind.
    const bool unnamed = GetParam();
    std::vector<int> signals = SIGNALS_THAT_CAN_BE_HELD;
    if (unnamed) signals.push_back(SIGKILL);
    const std::string older = "older\n";
    const std::string newer = "a report of some length\n";
    for (const int signal : signals) {
        std::ofstream(target) << older;
        // replace_file runs in a child under status_of_child; the parent then inspects the folder
        // the child left.
        const int status = status_of_child(signal, [&] {
            FileCalls interrupted = calls();
            interrupted.write = raises_part_way;
            replace_file(target, newer, interrupted);
        });
        // A status of -1 means no status was obtained; the assertion stops the test rather than
        // reading meaningless results.
        ASSERT_NE(status, -1) << strsignal(signal);
        EXPECT_TRUE(ended_by(status, signal)) << strsignal(signal) << ": status " << status;
        EXPECT_EQ(listing(dir), std::vector<std::string>{"quenresults.txt"}) << strsignal(signal);
        EXPECT_EQ(read_file(target), unnamed ? older : newer) << strsignal(signal);
    }
}

}  // namespace
