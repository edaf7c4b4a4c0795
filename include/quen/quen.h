// quen as a library: read a data set, analyse it by the exact bounded least
// squares or by the two-pass simplex with permutation tests, and get the
// results as a value. Nothing here prints; what a program shows comes from
// the results, the warnings in them and the observer's calls. Analyses share
// no state: two can run at once on two threads.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace quen {

// The largest data that quenx and the library take: 200 alleles (20,100
// parameters); crosses are bounded by memory alone.
inline constexpr int MAX_ALLELES = 200;

// One data set as read: read-only, cheap to copy (copies share it).
class DataSet {
public:
    int alleles() const;
    int crosses() const;
    int parameters() const;  // alleles + alleles (alleles - 1) / 2
    double lower_bound() const;
    double upper_bound() const;
    int budget() const;  // evaluations of one simplex minimisation
    double phenotype_mean() const;
    const std::vector<double>& phenotypes() const;

    struct Data;  // the library's own
    std::shared_ptr<const Data> data;
};

struct ReadResult {
    bool ok = false;
    std::string error;                  // one "Error: ..." line when not ok
    std::vector<std::string> warnings;  // "Warning: ..." lines
    DataSet data;                       // when ok
};

// Reads quen's data format (header: alleles, crosses, lower bound, upper
// bound, budget; then one record per cross: four allele numbers and the
// phenotype) from a stream; name is the file name that messages give.
ReadResult read_data(std::istream& in, const std::string& name);

// The same data from arrays: parents[4 i .. 4 i + 3] are cross i's allele
// numbers (from 1), phenotypes[i] its phenotype, taken as given (in double
// precision, where the file format reads single).
ReadResult data_from_arrays(int alleles, double lower_bound, double upper_bound, int budget,
                            const std::vector<int>& parents, const std::vector<double>& phenotypes);

enum class Method { exact, simplex };

struct Settings {
    Method method = Method::exact;
    int permutations = 1000;
    std::uint32_t seed = 0;
    int threads = 1;
};

// Hears how many permutations are done, from one thread at a time.
using Observer = std::function<void(int done, int total)>;

enum class Bound { free, lower, upper };

struct Parameter {
    std::string name;  // "3" for allele 3, "1-3" for the pair of alleles 1 and 3
    bool estimable = false;  // determined by the crosses
    double estimate = 0.0;
    double standard_error = 0.0;  // NaN where there is none
    Bound bound = Bound::free;
    double p_legacy = 0.0;
    double p_two_sided = 0.0;
    double p_max_t = 0.0;  // family-wise (single-step max-T)
};

struct Results {
    Method method = Method::exact;
    int alleles = 0;
    int crosses = 0;
    int permutations = 0;
    int rank = 0;
    double r_squared = 0.0;
    double r_squared_p_legacy = 0.0;
    double r_squared_p_two_sided = 0.0;
    double residual_sum_of_squares = 0.0;
    double phenotype_mean = 0.0;
    std::vector<Parameter> parameters;
    std::vector<std::string> warnings;  // "Warning: ..." lines, the data's first

    // quenx's outputs of these results, byte for byte.
    std::string text() const;  // the layout of quen's results file
    std::string tsv() const;
    std::string json() const;

    struct Detail;  // the library's own
    std::shared_ptr<const Detail> detail;
};

// The analysis of one data set. Throws std::bad_alloc when the memory for it
// cannot be had, std::invalid_argument for settings out of range.
Results analyse(const DataSet& data, const Settings& settings, const Observer& observer = {});

}  // namespace quen
