// A whole quen run with a fixed seed, in a fresh folder holding only the
// data file, for tests that compare its outputs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "programs/quen/run_analysis.h"
#include "test_support.h"

struct QuenOutputs {
    int status;
    std::string console;
    std::string results;
};

// The folder is named `name` and this process's id, as ctest runs tests
// side by side, and is removed afterwards.
inline QuenOutputs run_quen_in_folder(const std::filesystem::path& data, std::uint32_t seed,
                                      const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(testing::TempDir()) / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(data, dir / "quendata.txt");
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    testing::internal::CaptureStdout();
    const int status = run_analysis(seed);
    QuenOutputs run{status, testing::internal::GetCapturedStdout(),
                    read_file(dir / "quenresults.txt")};
    fs::current_path(before);
    fs::remove_all(dir);
    return run;
}
