/*
 * Builds quen's console report and the warning lines printed around it, all from one
 * AnalysisResult. console_report prints the fit statistics in twelve-character columns. The two
 * warning functions gather lines in a fixed order. Some lines are taken from the result's stored
 * warnings by kind, and others are built from its counts, with any builder that returns an empty
 * line skipped.
 */
#include "output/results_lines.h"

#include "output/append.h"

namespace {

using report_text::append;

// The analysis's lines of these kinds, in its order.
void add_lines_of(const AnalysisResult& result, WarningKind kind, std::vector<std::string>& lines) {
    // Stored warnings keep their order within one kind. Because each kind is pulled by its own
    // call, the order of those calls sets the order of kinds in the output.
    for (const Warning& warning : result.warnings) {
        if (warning.kind == kind) lines.push_back(warning.line);
    }
}

}  // namespace

std::string console_report(const AnalysisResult& result) {
    std::string out;
    append(out, "%12.4f%12.3f\n%12.4f\n", result.r_squared, result.r_squared_p_legacy,
           result.phenotype_mean);
    for (const ParameterResult& p : result.parameter) {
        append(out, "%12.4f%12.3f\n", p.estimate, p.p_legacy);
    }
    return out;
}

std::vector<std::string> warnings_before_report(const AnalysisResult& result) {
    std::vector<std::string> lines;
    add_lines_of(result, WarningKind::rank, lines);
    return lines;
}

std::vector<std::string> warnings_after_report(const AnalysisResult& result, std::uint32_t seed) {
    std::vector<std::string> lines;
    const auto add = [&lines](std::string line) {
        // A builder returns an empty string when it has nothing to report, and that string is
        // dropped so no blank line is printed.
        if (!line.empty()) lines.push_back(std::move(line));
    };
    add_lines_of(result, WarningKind::optimum, lines);
    add(permutation_optimum_warning(result.short_permutation_fits, result.permutations,
                                    result.short_fit_changes, result.alleles, seed, RunOf::quen));
    if (result.uncertified_permutations > 0) {
        add("Warning: the optimum of " + std::to_string(result.uncertified_permutations) +
            " of the " + std::to_string(result.permutations) +
            " permutations could not be certified; those fits were not checked");
    }
    std::vector<int> constant, on_lower;
    for (int j = 0; j < result.parameters; ++j) {
        const ParameterResult& p = result.parameter[static_cast<std::size_t>(j)];
        // This is an else-if, so a constant parameter goes only to the constant list, even when it
        // also sits on the lower bound.
        if (p.constant) {
            constant.push_back(j);
        } else if (p.bound == BoundState::lower) {
            on_lower.push_back(j);
        }
    }
    add(constant_parameters_warning(constant, result.alleles));
    add_lines_of(result, WarningKind::r_squared, lines);
    add_lines_of(result, WarningKind::exact_fit, lines);
    add(lower_bound_p_warning(on_lower, result.alleles));
    return lines;
}
