/*
 * Builds the permutation progress line and redraws it in place on a stream. progress_line is pure:
 * it turns a count, a total and the elapsed seconds into the bar text. ProgressBar::show limits
 * how often it redraws, measures the time since construction and prints that line after a carriage
 * return. finish ends the line only if something has been drawn since the last finish, so a
 * newline appears only when show came first.
 */
#include "quenx/progress_bar.h"

#include <cmath>

std::string progress_line(int done, int total, double seconds) {
    constexpr int WIDTH = 30;
    // A total of 0 counts as complete, so the bar fills instead of dividing by zero. For example,
    // 7 of 20 gives share 0.35, and int(10.5) fills 10 of the 30 places.
    const double share = total > 0 ? static_cast<double>(done) / total : 1.0;
    const int filled = static_cast<int>(share * WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(WIDTH, '.');
    char text[160];
    // Rate and time left need at least one permutation done and some time elapsed. The time left
    // is rounded to whole seconds and split into minutes and seconds, so 125 prints as 2:05.
    if (done > 0 && seconds > 0.0) {
        const double rate = done / seconds;
        const long left = std::lround((total - done) / rate);
        std::snprintf(text, sizeof text, "[%s] %d/%d permutations, %.0f/s, %ld:%02ld left",
                      bar.c_str(), done, total, rate, left / 60, left % 60);
    } else {
        std::snprintf(text, sizeof text, "[%s] %d/%d permutations", bar.c_str(), done, total);
    }
    return text;
}

ProgressBar::ProgressBar(std::FILE* stream)
    : stream_(stream), start_(std::chrono::steady_clock::now()), last_(start_) {}

void ProgressBar::show(int done, int total) {
    const auto now = std::chrono::steady_clock::now();
    // The first draw and any draw with done at or past total are never skipped. Any other draw
    // within 100 ms of the last one is dropped.
    if (shown_ && done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Cleared to the line's end, so that a shorter line leaves nothing behind.
    std::fprintf(stream_, "\r%s\033[K", progress_line(done, total, seconds).c_str());
    std::fflush(stream_);
}

void ProgressBar::finish() {
    // With nothing drawn since the last finish, no newline is written. Clearing shown_ makes the
    // next show draw at once, however soon it comes.
    if (shown_) std::fputs("\n", stream_);
    shown_ = false;
}
