// The names of the model's parameters: the alleles, then the pairs (1,2),
// (1,3), ..., (2,3), ... in that order, as every output and message names
// them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Parameter j of that many alleles by number: "3" for an allele, "1-2" for a
// pair (quen's results file), "maternal(3)" for a maternal effect.
std::string parameter_name(int j, int alleles);
// By the alleles' labels (a table's): "S3" for an allele, "S3:S10" for a
// pair, "maternal(S3)"; by number when the labels are not one per allele.
std::string parameter_name(int j, int alleles, const std::vector<std::string>& labels);
// By labels, one per allele.
std::string parameter_name(int j, const std::vector<std::string>& labels);

// The alleles (0-based) a < b of pair term j >= n; -1 and -1 past the pairs.
void pair_of(int j, int n, int& a, int& b);

// A field trial's maternal allele effects come after the pairs, one per
// allele: the allele (0-based) of term j, or -1 when j is not one of them.
int maternal_of(int j, int n);
// "allele", "pair" or "maternal", as the outputs' kind column says.
const char* parameter_kind(int j, int n);

// Parameters named for a message: the first MAX_NAMES, then "and N more".
inline constexpr std::size_t MAX_NAMES = 24;
std::string join_names(const std::vector<int>& parameters, int alleles,
                       const std::vector<std::string>& labels = {});
