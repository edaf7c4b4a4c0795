// The progress display on standard error: permutations done, their rate
// and the time left, redrawn in place on a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

// The line for `done` of `total` permutations after `seconds`, without the
// carriage return; pure, for the tests.
std::string progress_line(int done, int total, double seconds);

class ProgressBar {
public:
    explicit ProgressBar(std::FILE* stream);
    // Redraws at most ten times a second, and always at the end.
    void show(int done, int total);
    // Ends the line once the last figure is shown.
    void finish();

private:
    std::FILE* stream_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    bool shown_ = false;
};
