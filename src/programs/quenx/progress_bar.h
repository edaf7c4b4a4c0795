// The progress display on standard error: permutations done, their rate
// and the time left, redrawn in place on a terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

// Below this many columns the line is a plain counter, without a bar.
inline constexpr int PROGRESS_BAR_MIN_COLUMNS = 40;
// What a terminal that does not tell its width is taken to have.
inline constexpr int DEFAULT_TERMINAL_COLUMNS = 80;

// The line for `done` of `total` permutations after `seconds`, without the
// carriage return, in fewer than `columns` characters so that it never
// reaches the terminal's last column and wraps: a bar with the counter, the
// rate and the time left, dropping the words, then the rate, then the time
// left as room runs short; a plain counter ("513/1000") below
// PROGRESS_BAR_MIN_COLUMNS; the percentage where even that does not fit.
// Pure, for the tests.
std::string progress_line(int done, int total, double seconds, int columns);

// The width of the terminal on file descriptor `fd`, or
// DEFAULT_TERMINAL_COLUMNS when it does not say.
int terminal_columns(int fd);

class ProgressBar {
public:
    explicit ProgressBar(std::FILE* stream);
    // Redraws at most ten times a second, and always at the end, fitted to
    // the terminal's width at that moment.
    void show(int done, int total);
    // Ends the line once the last figure is shown.
    void finish();

private:
    std::FILE* stream_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    bool shown_ = false;
};
