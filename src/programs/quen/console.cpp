/*
 * Builds quen's per-fit countdown text and writes the final report, the console first and the
 * results file second, so that a console failure leaves the file untouched.
 */
#include "programs/quen/console.h"

#include <cerrno>
#include <cstring>

#include "permutation/fit_loop.h"
#include "output/outputs.h"
#include "output/results_lines.h"
#include "output/results_file.h"

std::string fit_progress_text(int fit, int budget_messages) {
    std::string text;
    for (int i = 0; i < budget_messages; ++i) text += BUDGET_MESSAGE;
    // Truncating remainder: fit 0 gives -1 and shows nothing.
    if ((fit - 1) % 100 == 0) {
        char number[16];
        // Hundreds of fits still to run, truncated toward zero and right-aligned in three columns.
        std::snprintf(number, sizeof number, "%3d", static_cast<int>((FIT_COUNT - fit) / 100.0));
        text += number;
    }
    return text;
}

void print_fit_progress(std::FILE* console, int fit, int budget_messages) {
    const std::string text = fit_progress_text(fit, budget_messages);
    if (text.empty()) return;
    std::fputs(text.c_str(), console);
    std::fflush(console);
}

std::string write_reports(const AnalysisResult& result, std::FILE* console,
                          const std::string& results_path) {
    const std::string report = console_report(result);
    // Cleared first so that a nonzero errno after the flush comes from this write; when none is
    // set, EIO names the failure.
    errno = 0;
    std::fputs(report.c_str(), console);
    // The results file is replaced only once the console has shown everything.
    if (std::fflush(console) != 0 || std::ferror(console)) {
        const int error = errno != 0 ? errno : EIO;
        return std::string("Error: standard output: cannot write: ") + std::strerror(error);
    }
    return replace_file(results_path, text_report(result));
}
