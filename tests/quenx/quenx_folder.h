// quenx run as a program in a folder of its own, holding the example data
// (quendata.txt) and a rank-deficient file (other.txt): its status, standard
// output and error, and the files it leaves.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace quenx_folder_detail {
namespace fs = std::filesystem;

class QuenxFolder : public testing::Test {
protected:
    fs::path dir = fs::path(testing::TempDir()) / ("quenx_folder_" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(fs::path(QUEN_EXAMPLES_DIR) / "quendata.txt", dir / "quendata.txt");
        // 4 alleles, rank 4 of 10, estimates on both bounds.
        fs::copy_file(fs::path(QUEN_TESTS_DIR) / "quenx" / "rank_deficient.quendata.txt",
                      dir / "other.txt");
    }
    void TearDown() override { fs::remove_all(dir); }
    struct Ran {
        int status;
        std::string out, err;
    };
    Ran run(std::vector<std::string> args) const {
        const std::string out_file = (dir / ".stdout").string();
        const std::string err_file = (dir / ".stderr").string();
        const pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
            args.insert(args.begin(), QUENX_PATH);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(QUENX_PATH, argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        Ran ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                read_file(out_file), read_file(err_file)};
        fs::remove(out_file);
        fs::remove(err_file);
        return ran;
    }
    std::string file(const std::string& name) const { return read_file((dir / name).string()); }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    }
    // The JSON without the lines that a merge writes otherwise: threads, the
    // count of chunks and the run's identity.
    static std::string without_run_lines(const std::string& json) {
        std::istringstream in(json);
        std::string line, kept;
        while (std::getline(in, line)) {
            if (line.find("\"threads\"") != std::string::npos ||
                line.find("\"merged_chunks\"") != std::string::npos ||
                line.find("\"run_id\"") != std::string::npos) {
                continue;
            }
            kept += line + "\n";
        }
        return kept;
    }
};

}  // namespace quenx_folder_detail

using quenx_folder_detail::QuenxFolder;
