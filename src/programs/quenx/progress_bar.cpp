#include "programs/quenx/progress_bar.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The widest bar drawn, however wide the terminal; below the narrowest it
// tells too little to be worth its room.
constexpr int WIDEST_BAR = 40;
constexpr int NARROWEST_BAR = 10;

std::string format(const char* pattern, long long a, long long b, long long c = 0,
                   long long d = 0, long long e = 0) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c, d, e);
    return text;
}

}  // namespace

std::string progress_line(int done, int total, double seconds, int columns) {
    // The last column stays free: writing there wraps on some terminals.
    const int room = columns - 1;
    const std::string counter = format("%lld/%lld", done, total);
    if (columns < PROGRESS_BAR_MIN_COLUMNS) {
        if (static_cast<int>(counter.size()) <= room) return counter;
        const long long percent = total > 0 ? 100LL * done / total : 100;
        const std::string share = format("%lld%%", percent, 0);
        return static_cast<int>(share.size()) <= room ? share : "";
    }
    // The texts beside the bar, longest first.
    std::vector<std::string> texts;
    if (done > 0 && seconds > 0.0) {
        const double rate = done / seconds;
        const long long rounded_rate = std::llround(rate);
        const long long left = std::llround((total - done) / rate);
        // M:SS, or H:MM:SS from an hour on.
        const std::string time_left =
            left < 3600 ? format("%lld:%02lld left", left / 60, left % 60)
                        : format("%lld:%02lld:%02lld left", left / 3600, left / 60 % 60, left % 60);
        texts.push_back(format("%lld/%lld permutations, %lld/s, ", done, total, rounded_rate) +
                        time_left);
        texts.push_back(format("%lld/%lld, %lld/s, ", done, total, rounded_rate) + time_left);
        texts.push_back(format("%lld/%lld, ", done, total) + time_left);
    } else {
        texts.push_back(format("%lld/%lld permutations", done, total));
    }
    texts.push_back(counter);
    const double share = total > 0 ? static_cast<double>(done) / total : 1.0;
    for (const std::string& text : texts) {
        const int bar_width = std::min(WIDEST_BAR, room - static_cast<int>(text.size()) - 3);
        if (bar_width < NARROWEST_BAR) continue;
        const int filled = std::clamp(static_cast<int>(share * bar_width), 0, bar_width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(static_cast<std::size_t>(bar_width), '.');
        return "[" + bar + "] " + text;
    }
    for (const std::string& text : texts) {
        if (static_cast<int>(text.size()) <= room) return text;
    }
    return counter;  // unreached: the counter fits in any width of PROGRESS_BAR_MIN_COLUMNS
}

int terminal_columns(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return DEFAULT_TERMINAL_COLUMNS;
}

ProgressBar::ProgressBar(std::FILE* stream)
    : stream_(stream), start_(std::chrono::steady_clock::now()), last_(start_) {}

void ProgressBar::show(int done, int total) {
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const std::string line = progress_line(done, total, seconds, terminal_columns(fileno(stream_)));
    // Cleared to the line's end, so that a shorter line leaves nothing behind.
    std::fprintf(stream_, "\r%s\033[K", line.c_str());
    std::fflush(stream_);
}

void ProgressBar::finish() {
    if (shown_) std::fputs("\n", stream_);
    shown_ = false;
}
