#include "data/cross_data.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "data/design_matrix.h"
#include "data/escape.h"

namespace {

// Longer fields are refused rather than held: no number needs this many characters.
constexpr std::size_t MAX_FIELD_LENGTH = 1024;
// How much of a bad field a message quotes.
constexpr std::size_t QUOTE_LENGTH = 40;

const char* const HEADER_FIELDS[5] = {"allele count", "cross count", "lower bound",
                                      "upper bound", "maximum evaluations"};
const char* const CROSS_FIELDS[5] = {"first parent's first allele", "first parent's second allele",
                                     "second parent's first allele",
                                     "second parent's second allele", "phenotype"};

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One whitespace-delimited field; false at the end of the text.
bool next_field(std::streambuf& in, std::string& field, bool& too_long) {
    field.clear();
    too_long = false;
    int c = in.sgetc();
    while (c != EOF && is_space(c)) c = in.snextc();
    if (c == EOF) return false;
    while (c != EOF && !is_space(c)) {
        // Stop at once: a field that never ends (a link to /dev/zero) must not
        // keep the reader busy for ever.
        if (field.size() == MAX_FIELD_LENGTH) {
            too_long = true;
            return true;
        }
        field.push_back(static_cast<char>(c));
        c = in.snextc();
    }
    return true;
}

// The field as a message shows it: quoted, shortened, control bytes escaped.
std::string quote_field(const std::string& field) {
    const std::string shown =
        escape_bytes(std::string_view(field).substr(0, QUOTE_LENGTH), Keep::ascii);
    return "\"" + shown + (field.size() > QUOTE_LENGTH ? "..." : "") + "\"";
}

enum class FieldError { none, not_integer, not_real, out_of_int32, out_of_float };

// Optional sign, then decimal digits; must fit in 32 bits.
FieldError parse_int32(const std::string& text, std::int32_t& value) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
    if (i == text.size()) return FieldError::not_integer;
    std::int64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return FieldError::not_integer;
        if (!overflow) {
            magnitude = magnitude * 10 + (text[i] - '0');
            if (magnitude > 2147483648LL) overflow = true;
        }
    }
    if (overflow || (!negative && magnitude > 2147483647LL)) return FieldError::out_of_int32;
    value = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return FieldError::none;
}

// Optional sign, digits with an optional decimal point, optional exponent;
// read as the nearest single-precision value, then widened exactly.
// underflow tells that the text is not zero but its value is 0.
FieldError parse_real(const std::string& text, double& value, bool& underflow) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    bool nonzero_digit = false;
    while (i < text.size() && is_digit(text[i])) nonzero_digit |= text[i] != '0', ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) nonzero_digit |= text[i] != '0', ++i, ++digits;
    }
    if (digits == 0) return FieldError::not_real;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return FieldError::not_real;
    }
    if (i != text.size()) return FieldError::not_real;
    // The text is now plain decimal, which strtof rounds correctly in the C locale.
    const float single = std::strtof(text.c_str(), nullptr);
    if (std::isinf(single)) return FieldError::out_of_float;
    value = static_cast<double>(single);
    underflow = nonzero_digit && single == 0.0f;
    return FieldError::none;
}

class Reader {
public:
    Reader(std::istream& in, const char* file_name, DataOutcome& outcome)
        : in_(*in.rdbuf()), file_name_(file_name), outcome_(outcome) {}

    // Where a field is, as messages name it.
    std::string header_place(int field) const {
        return std::string(file_name_) + ": header, " + HEADER_FIELDS[field];
    }
    std::string cross_place(int cross, int field) const {
        return std::string(file_name_) + ": cross " + std::to_string(cross + 1) + ", " +
               CROSS_FIELDS[field];
    }

    bool read_int(const std::string& place, std::int32_t& value) {
        if (!fetch(place)) return false;
        return check(place, parse_int32(field_, value));
    }
    bool read_real(const std::string& place, double& value) {
        if (!fetch(place)) return false;
        bool underflow = false;
        if (!check(place, parse_real(field_, value, underflow))) return false;
        if (underflow) {
            warn(place + ": " + quote_field(field_) +
                 " is too small for single precision and is read as 0");
        }
        return true;
    }

    // The text of the field read last, as the file has it.
    const std::string& field() const { return field_; }

    bool refuse(const std::string& place, const std::string& what) {
        outcome_.status = DataStatus::refused;
        outcome_.error = "Error: " + place + ": " + what;
        outcome_.warnings.clear();  // a refused file gets its one error line alone
        return false;
    }
    void warn(const std::string& text) { outcome_.warnings.push_back("Warning: " + text); }

    int expected_crosses = 0;  // for the message on a file that ends early

private:
    bool fetch(const std::string& place) {
        bool too_long = false;
        if (!next_field(in_, field_, too_long)) {
            if (expected_crosses > 0) {
                return refuse(place, "the file ends here, but the header announces " +
                                         std::to_string(expected_crosses) + " crosses");
            }
            return refuse(place, "the file ends before this field");
        }
        if (too_long) {
            return refuse(place, quote_field(field_) + " is longer than " +
                                     std::to_string(MAX_FIELD_LENGTH) + " characters");
        }
        return true;
    }

    bool check(const std::string& place, FieldError error) {
        switch (error) {
            case FieldError::none: return true;
            case FieldError::not_integer: return refuse(place, quote_field(field_) + " is not an integer");
            case FieldError::not_real: return refuse(place, quote_field(field_) + " is not a number");
            case FieldError::out_of_int32:
                return refuse(place, quote_field(field_) + " does not fit in a 32-bit integer");
            case FieldError::out_of_float:
                return refuse(place, quote_field(field_) + " is too large for single precision");
        }
        return true;
    }

    std::streambuf& in_;
    const char* file_name_;
    DataOutcome& outcome_;
    std::string field_;
};

std::string gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
    return text;
}

bool read_header(Reader& reader, const ReadLimits& limits, DataSet& data,
                 std::string& lower_text, std::string& upper_text) {
    if (!reader.read_int(reader.header_place(0), data.alleles)) return false;
    const std::int32_t n = data.alleles;
    if (limits.sanity_cap && n > limits.max_alleles) {
        const std::int64_t m = parameters_of(n);
        return reader.refuse(reader.header_place(0),
                             std::to_string(n) + " alleles make " + std::to_string(m) +
                                 " parameters, beyond the cap of " +
                                 std::to_string(limits.max_alleles) + " alleles (" +
                                 std::to_string(parameters_of(limits.max_alleles)) +
                                 " parameters); each cross alone would take " +
                                 gigabytes(analysis_bytes(1, m)) + " of memory");
    }
    if (n < 1 || n > limits.max_alleles) {
        return reader.refuse(reader.header_place(0), std::to_string(n) + " is outside 1 to " +
                                                         std::to_string(limits.max_alleles));
    }
    if (!reader.read_int(reader.header_place(1), data.crosses)) return false;
    if (data.crosses < 1 || data.crosses > limits.max_crosses) {
        return reader.refuse(reader.header_place(1), std::to_string(data.crosses) +
                                                         " is outside 1 to " +
                                                         std::to_string(limits.max_crosses));
    }
    if (!reader.read_real(reader.header_place(2), data.lower)) return false;
    lower_text = reader.field();
    if (!reader.read_real(reader.header_place(3), data.upper)) return false;
    upper_text = reader.field();
    if (!reader.read_int(reader.header_place(4), data.budget)) return false;
    if (data.budget <= 0) {
        reader.warn(reader.header_place(4) + ": " + std::to_string(data.budget) +
                    " leaves no budget; every minimisation stops at once and the estimates "
                    "stay near the random start");
    }
    return true;
}

// The part of the 32768 equally likely starting coordinates,
// (v / 32768) * phenotype_mean for v = 0 to 32767, that the first evaluation
// clamps onto each bound, counted with the same operations and tests as the
// clamp itself.
struct StartingClamps {
    std::int32_t onto_upper = 0;
    std::int32_t onto_lower = 0;
};

StartingClamps count_starting_clamps(const DataSet& data) {
    StartingClamps clamps;
    for (std::int32_t v = 0; v < 32768; ++v) {
        const double coordinate = (static_cast<double>(v) / 32768.0) * data.mean;
        if (coordinate > data.upper) {
            ++clamps.onto_upper;
        } else if (!(coordinate >= data.lower)) {
            ++clamps.onto_lower;
        }
    }
    return clamps;
}

// A parameter whose coordinate lies on the same bound in every vertex of the
// starting simplex stays there: every move and every shrink keeps it on the
// bound. True when, with `onto` of the 32768 draws clamped onto one bound,
// that is more likely than not to befall at least one of the m parameters.
// Only a bound that most draws reach can do it, but most is not enough on its
// own: with more parameters there are more vertices to hold a coordinate off
// the bound (the example data put 59% of the draws on a bound and fit well).
bool starting_simplex_collapses(std::int32_t onto, std::int32_t m) {
    const double share = static_cast<double>(onto) / 32768.0;
    const double column_on_bound = std::pow(share, m + 1);
    return 1.0 - std::pow(1.0 - column_on_bound, m) > 0.5;
}

std::string shortest_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

}  // namespace

std::vector<std::string> every_warning(const DataOutcome& outcome) {
    std::vector<std::string> lines = outcome.warnings;
    if (!outcome.simplex_start_warning.empty()) lines.push_back(outcome.simplex_start_warning);
    return lines;
}

double analysis_bytes(std::int64_t crosses, std::int64_t parameters) {
    return 3.0 * static_cast<double>(crosses) * static_cast<double>(parameters) * sizeof(double);
}

namespace {

// The reader of both entries: with `crosses`, each cross's 0-based alleles
// go there instead of a design row.
DataOutcome parse_records(std::istream& in, const char* file_name, DataSet& data,
                          const ReadLimits& limits, std::vector<std::array<int, 4>>* crosses) {
    DataOutcome outcome;
    Reader reader(in, file_name, outcome);
    data = DataSet{};

    std::string lower_text, upper_text;
    if (!read_header(reader, limits, data, lower_text, upper_text)) return outcome;
    if (data.lower > data.upper) {
        reader.warn(std::string(file_name) + ": header: lower bound " + lower_text +
                    " is above upper bound " + upper_text +
                    "; every estimate will be the lower bound");
    }

    const std::int32_t n = data.alleles;
    data.parameters = n + static_cast<std::int32_t>(pair_count(n, 2));
    const std::int32_t m = data.parameters;
    const auto columns = static_cast<std::size_t>(m);

    // The header's count is not trusted with memory: a file that announces a
    // million crosses and holds three takes the room of three.
    data.phenotypes.reserve(static_cast<std::size_t>(std::min(data.crosses, 4096)));
    data.mean = 0.0;
    reader.expected_crosses = data.crosses;
    for (std::int32_t i = 0; i < data.crosses; ++i) {
        std::int64_t alleles[4];
        for (int field = 0; field < 4; ++field) {
            std::int32_t number = 0;
            if (!reader.read_int(reader.cross_place(i, field), number)) return outcome;
            if (number < 1 || number > n) {
                reader.warn(reader.cross_place(i, field) + ": " + std::to_string(number) +
                            " is outside 1 to " + std::to_string(n) +
                            "; it adds nothing to the design row");
            }
            alleles[field] = static_cast<std::int64_t>(number) - 1;
        }
        double phenotype = 0.0;
        if (!reader.read_real(reader.cross_place(i, 4), phenotype)) return outcome;
        data.phenotypes.push_back(phenotype);
        // Summed as rounded quotients in file order, not as a total divided once.
        data.mean = phenotype / static_cast<double>(data.crosses) + data.mean;
        if (crosses != nullptr) {
            std::array<int, 4> indices{};
            for (int field = 0; field < 4; ++field) {
                const bool in_range = alleles[field] >= 0 && alleles[field] < n;
                indices[static_cast<std::size_t>(field)] =
                    in_range ? static_cast<int>(alleles[field]) : n;
            }
            crosses->push_back(indices);
            continue;
        }
        data.design.append_row(columns);
        add_design_row(data.design[static_cast<std::size_t>(i)], n, alleles[0], alleles[1],
                       alleles[2], alleles[3]);
    }

    if (data.mean == 0.0) {
        reader.warn(std::string(file_name) +
                    ": the phenotype mean is exactly 0; every random starting vertex will be "
                    "the zero vector");
    } else if (data.lower < data.upper) {
        // Crossed bounds have their own warning, and equal bounds fix every
        // estimate whatever the start.
        const StartingClamps clamps = count_starting_clamps(data);
        const char* side = nullptr;
        std::int32_t onto = 0;
        if (clamps.onto_upper > clamps.onto_lower) {
            side = "above the upper bound";
            onto = clamps.onto_upper;
        } else {
            side = "below the lower bound";
            onto = clamps.onto_lower;
        }
        if (starting_simplex_collapses(onto, m)) {
            outcome.simplex_start_warning =
                "Warning: " + std::string(file_name) + ": the phenotype mean is " +
                        shortest_text(data.mean) + " and the bounds are " + lower_text +
                        " to " + upper_text +
                        ": most random starting coordinates, drawn between 0 and the mean, lie " +
                        side + " and start on it; the starting simplex is likely to collapse "
                        "onto that bound, where the fit cannot move, and then the estimates will not "
                        "be least-squares ones";
        }
    }
    return outcome;
}

}  // namespace

DataOutcome parse_cross_data(std::istream& in, const char* file_name, DataSet& data,
                             const ReadLimits& limits) {
    return parse_records(in, file_name, data, limits, nullptr);
}

DataOutcome parse_numeric_table(std::istream& in, const char* file_name, CrossTable& table,
                                const ReadLimits& limits) {
    table = CrossTable{};
    DataSet data;
    std::vector<std::array<int, 4>> crosses;
    DataOutcome outcome = parse_records(in, file_name, data, limits, &crosses);
    if (outcome.status != DataStatus::ok) return outcome;
    table.format = SourceFormat::numeric;
    table.header = {data.lower, data.upper, data.budget};
    for (std::int32_t a = 1; a <= data.alleles; ++a) table.labels.push_back(std::to_string(a));
    table.alleles = std::move(crosses);
    TableTrait trait;
    trait.name = NUMERIC_TRAIT;
    trait.values = std::move(data.phenotypes);
    trait.used.assign(trait.values.size(), 1);
    trait.used_count = static_cast<std::int64_t>(trait.values.size());
    table.traits.push_back(std::move(trait));
    table.delimiter = ' ';
    return outcome;
}

namespace {

// Reads a file descriptor through a buffer; a failed read ends the text and
// keeps the system's reason, so that it is not mistaken for a short file.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd) {}
    int error() const { return error_; }

protected:
    int_type underflow() override {
        if (error_ != 0) return traits_type::eof();
        ssize_t n;
        do {
            n = ::read(fd_, buffer_, sizeof buffer_);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n < 0) error_ = errno;
            return traits_type::eof();
        }
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    int fd_;
    int error_ = 0;
    char buffer_[65536];
};

}  // namespace

namespace {

// Opens the file and reads it with parse, naming it in every message.
template <typename Model, typename Parse>
DataOutcome read_file(const std::string& path, Model& data, const ReadLimits& limits, Parse parse) {
    DataOutcome outcome;
    // Messages show the name with control bytes escaped: a name can hold any byte.
    const std::string shown = escape_bytes(path, Keep::utf8);
    const auto cannot_open = [&](int error) {
        outcome.status = DataStatus::cannot_open;
        // A file that is not there needs no reason; one that is there but
        // cannot be read (permissions, a loop of links, a folder) does.
        if (error != ENOENT) outcome.reason = "Error: " + shown + ": " + std::strerror(error);
        return outcome;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return cannot_open(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return cannot_open(error);
    }
    // A folder opens on Linux but cannot be read.
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        return cannot_open(EISDIR);
    }
    const auto buffer = std::make_unique<DescriptorBuffer>(fd);
    std::istream in(buffer.get());
    outcome = parse(in, shown.c_str(), data, limits);
    ::close(fd);
    if (buffer->error() != 0) {
        outcome = DataOutcome{};
        outcome.status = DataStatus::refused;
        outcome.error = "Error: " + shown + ": the file cannot be read: " +
                        std::strerror(buffer->error());
    }
    return outcome;
}

}  // namespace

DataOutcome read_cross_data(const std::string& path, DataSet& data, const ReadLimits& limits) {
    return read_file(path, data, limits, [](std::istream& in, const char* name, DataSet& model,
                                            const ReadLimits& read_limits) {
        return parse_cross_data(in, name, model, read_limits);
    });
}

DataOutcome read_numeric_table(const std::string& path, CrossTable& table,
                               const ReadLimits& limits) {
    return read_file(path, table, limits, [](std::istream& in, const char* name,
                                             CrossTable& model, const ReadLimits& read_limits) {
        return parse_numeric_table(in, name, model, read_limits);
    });
}
