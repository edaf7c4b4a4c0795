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
        fs::copy_file(fs::path(QUEN_TESTS_DIR) / "programs" / "quenx" / "rank_deficient.quendata.txt",
                      dir / "other.txt");
    }
    void TearDown() override { fs::remove_all(dir); }
    using Ran = ProgramRun;
    Ran run(std::vector<std::string> args) const {
        return run_program(QUENX_PATH, dir.string(), std::move(args), (dir / ".quenx").string());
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
