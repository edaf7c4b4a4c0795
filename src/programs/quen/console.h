// quen's console: the countdown with the budget messages between its
// numbers, and the report. Only the program prints; the core reports through
// return values and callbacks.
#pragma once

#include <cstdio>
#include <string>

#include "analysis/analysis.h"

inline constexpr const char* BUDGET_MESSAGE = "Maximum function calls exceeded.";
inline constexpr const char* RESULTS_FILE_NAME = "quenresults.txt";

// What the console shows once fit f has finished: a budget message for each
// spent minimisation, then, after fits 1, 101, ..., 901, the countdown
// 10, 9, ..., 1 as "%3d". No line break.
std::string fit_progress_text(int fit, int budget_messages);

// Prints fit_progress_text, flushed so that it shows at once.
void print_fit_progress(std::FILE* console, int fit, int budget_messages);

// Prints the console report, checks that standard output took it, then
// replaces the results file at results_path. Returns an empty string, or the
// one error line to print; after an error no results file has been touched.
std::string write_reports(const AnalysisResult& result, std::FILE* console,
                          const std::string& results_path);
