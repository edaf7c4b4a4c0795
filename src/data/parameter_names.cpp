/*
 * Turns a parameter index into its name and kind. Indices run through n allele terms, then
 * n(n-1)/2 pair terms (0,1), (0,2), ..., (1,2), ..., then n maternal terms. parameter_name and
 * pair_of walk the pair rows to find a and b, and maternal_of finds the maternal block. join_names
 * lists names through parameter_name.
 */
#include "data/parameter_names.h"

#include "data/escape.h"

std::string join_names(const std::vector<int>& parameters, int alleles,
                       const std::vector<std::string>& labels) {
    std::string names;
    for (std::size_t t = 0; t < parameters.size() && t < MAX_NAMES; ++t) {
        if (!names.empty()) names += ", ";
        names += parameter_name(parameters[t], alleles, labels);
    }
    // With 30 parameters, 24 names are joined, then " and 6 more".
    if (parameters.size() > MAX_NAMES) {
        names += " and " + std::to_string(parameters.size() - MAX_NAMES) + " more";
    }
    return names;
}

std::string parameter_name(int j, int alleles, const std::vector<std::string>& labels) {
    // Only with exactly one label per allele is every labels index below in range.
    if (labels.size() != static_cast<std::size_t>(alleles)) return parameter_name(j, alleles);
    // Labels as every output shows them: bytes that are not UTF-8 as \xHH.
    if (j < alleles) return shown_utf8(labels[static_cast<std::size_t>(j)]);
    // c is the first pair index of row a, which holds alleles - 1 - a pairs. With 4 alleles, row 0
    // is j = 4 to 6 (b = 1 to 3) and row 1 is j = 7, 8.
    int c = alleles;
    for (int a = 0; a < alleles - 1; ++a) {
        if (j < c + (alleles - 1 - a)) {
            return shown_utf8(labels[static_cast<std::size_t>(a)]) + ":" +
                   shown_utf8(labels[static_cast<std::size_t>(a + 1 + (j - c))]);
        }
        c += alleles - 1 - a;
    }
    if (const int k = maternal_of(j, alleles); k >= 0) {
        return "maternal(" + shown_utf8(labels[static_cast<std::size_t>(k)]) + ")";
    }
    // An index past the maternal terms is named by its 1-based number.
    return std::to_string(j + 1);
}

std::string parameter_name(int j, int alleles) {
    if (j < alleles) return std::to_string(j + 1);
    int c = alleles;
    for (int a = 0; a < alleles - 1; ++a) {
        for (int b = a + 1; b < alleles; ++b) {
            if (c == j) return std::to_string(a + 1) + "-" + std::to_string(b + 1);
            ++c;
        }
    }
    if (const int k = maternal_of(j, alleles); k >= 0) return "maternal(" + std::to_string(k + 1) + ")";
    return std::to_string(j + 1);
}

int maternal_of(int j, int n) {
    // The maternal block starts after the pairs: with n = 3, first = 6 and the terms are 6 to 8.
    const int first = n + n * (n - 1) / 2;
    return j >= first && j < first + n ? j - first : -1;
}

const char* parameter_kind(int j, int n) {
    if (j < n) return "allele";
    return maternal_of(j, n) >= 0 ? "maternal" : "pair";
}

void pair_of(int j, int n, int& a, int& b) {
    int first = n;  // the term of (a, a + 1)
    for (a = 0; a < n - 1; ++a) {
        const int row = n - 1 - a;
        if (j < first + row) {
            b = a + 1 + (j - first);
            return;
        }
        first += row;
    }
    // Reached when j lies past the pairs.
    a = b = -1;
}

std::string parameter_name(int j, const std::vector<std::string>& labels) {
    return parameter_name(j, static_cast<int>(labels.size()), labels);
}

