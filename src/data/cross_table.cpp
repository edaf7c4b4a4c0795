/*
 * Turns a delimited text of crosses, or columns already in memory, into a CrossTable: four allele
 * columns give each cross's alleles as numbered labels, named columns give the trial's factors,
 * covariates and weight, and the remaining numeric columns become traits. Each public entry point
 * builds a local TableReader, which runs read_header (picks the delimiter and the names),
 * choose_columns (assigns roles to columns), read_rows or read_columns (one cross per row, filling
 * per-column buffers) and finish (numbers labels and levels, decides the traits and checks that
 * each has two usable crosses). Each step returns false after storing one message in error_, and
 * the chain stops at the first failure, so a table is handed out only when every step succeeded.
 * The remaining functions format the quoted fields and summary lines that these messages and the
 * callers print.
 */
#include "data/cross_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <streambuf>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "data/escape.h"
#include "data/number_text.h"

namespace {

using Int = std::int64_t;
// sgetc and sbumpc return bytes as non-negative ints, so a byte such as 0xEF or 0xFF never equals
// this end mark and can be compared with peek() directly.
constexpr int END = std::char_traits<char>::eof();

// The header is read whole before the delimiter is known; it may hold a
// field of the largest length in each of many columns, but not without end.
constexpr std::size_t MAX_HEADER_LENGTH = 16 * MAX_TABLE_FIELD_LENGTH;
// How many characters of a field a message quotes.
constexpr std::size_t QUOTE_LENGTH = 40;
// How many header names a message lists at most.
constexpr std::size_t NAMES_LISTED = 12;

// Indexed like allele_columns_ and the four names in the options: k is 0 and 1 for the first
// parent, 2 and 3 for the second.
const char* const ALLELE_ROLES[4] = {"first parent's first allele", "first parent's second allele",
                                     "second parent's first allele",
                                     "second parent's second allele"};

// Only the ten ASCII digits; a byte above 0x7F, negative as a plain char, is never a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Blanks around fields; a tab is a blank only when it does not separate.
bool is_blank(int c, char delimiter) { return c == ' ' || (c == '\t' && delimiter != '\t'); }

// The three bytes that may separate fields; HeaderText::counts keeps them in the order tab, comma,
// semicolon.
bool is_candidate_delimiter(int c) { return c == ',' || c == '\t' || c == ';'; }

// Strips spaces and tabs only, from both ends; a '\n' kept from a quoted field is not stripped, so
// has_control_byte still sees it.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

// Any C0 control byte, tab and line ends included, or DEL; bytes from 0x80 up pass, so UTF-8 and
// other multi-byte text is allowed here.
bool has_control_byte(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// Reads a buffer one byte at a time and counts line ends: "\n", "\r\n" and
// a lone "\r" (old Mac exports) each end one line.
class Source {
public:
    // line is the number of the line the buffer starts on: 1 for a whole text, the header's own
    // line when the header is read again from its saved text.
    Source(std::streambuf& buffer, Int line) : buffer_(buffer), line_(line) {}
    int peek() { return buffer_.sgetc(); }
    void bump() { buffer_.sbumpc(); }
    // At '\r' or '\n': consumes the line end.
    void end_line() {
        // Takes the byte under the cursor, and a '\n' straight after a '\r', so "\r\n" counts
        // once; a '\n' followed by a '\r' is two line ends.
        if (buffer_.sbumpc() == '\r' && buffer_.sgetc() == '\n') buffer_.sbumpc();
        ++line_;
    }
    Int line() const { return line_; }

private:
    std::streambuf& buffer_;
    Int line_;
};

// A read-only buffer over text held elsewhere.
class ViewBuffer : public std::streambuf {
public:
    // setg takes char*, so const is cast away; the class sets only a get area. The viewed text
    // must outlive the buffer.
    explicit ViewBuffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());
        setg(begin, begin, begin + text.size());
    }
};

// One parsed row: its fields after trim, and the line it starts on, which differs from the line it
// ends on when a quoted field spans lines.
struct Record {
    std::vector<std::string> fields;  // trimmed
    Int line = 0;
};

// Where a record went wrong: field counts from 0.
struct RecordError {
    // line is where the fault was met, or where the quote opened for an unclosed or overlong
    // quoted field; field is the index of the field being read, turned into a column name by
    // refuse_at.
    Int line = 0;
    std::size_t field = 0;
    std::string what;
};

// end is returned only when the input is exhausted with nothing taken from the current line.
enum class RecordRead { record, end, error };

// One RFC 4180 record. Blank lines, lines of empty fields and lines whose
// first non-blank character is '#' are skipped. A field is quoted only when
// its first non-blank character is a quote; a quote later in a field is
// kept as text. Line ends inside quotes are kept as "\n".
RecordRead read_record(Source& in, char delimiter, Record& record, RecordError& error) {
    // Reused for every field of every record so that its capacity carries over.
    std::string field;
    for (;;) {
        // Each pass of this loop reads one physical record; comment and blank records loop back,
        // so the fields are cleared and the line restamped here.
        record.fields.clear();
        record.line = in.line();
        // consumed notes whether any byte of this record was taken; at the end of input it tells a
        // final line without a line end, which is still a record, from no line at all.
        bool consumed = false;
        bool comment = false;
        for (;;) {
            int c = in.peek();
            // Leading blanks are skipped; with a tab delimiter tabs are not blanks, so "\t\tx"
            // yields the fields "", "" and "x".
            while (c != END && is_blank(c, delimiter)) {
                in.bump();
                consumed = true;
                c = in.peek();
            }
            // Only a '#' at the start of the first field makes a comment; "a,#b" is a record with
            // the field "#b", and ",#" starts with an empty field.
            if (record.fields.empty() && c == '#') {
                comment = true;
                while (c != END && c != '\r' && c != '\n') {
                    in.bump();
                    c = in.peek();
                }
                // A comment on the last line ends at the end of input with no line end to take.
                if (c != END) in.end_line();
                break;
            }
            field.clear();
            // Reports at the current line with the index of the field being read, which is
            // record.fields.size() because that field is not pushed yet.
            const auto too_long = [&](const std::string& what) {
                error = {in.line(), record.fields.size(), what};
                return RecordRead::error;
            };
            if (c == '"') {
                // Remembered so that an unclosed or overlong quoted field is reported where it
                // opened, not at the end of input many lines later.
                const Int opened = in.line();
                in.bump();
                consumed = true;
                for (;;) {
                    c = in.peek();
                    if (c == END) {
                        error = {opened, record.fields.size(), "a quote opened here is never closed"};
                        return RecordRead::error;
                    }
                    // A quote either closes the field or, doubled, stands for one quote: the first
                    // is taken here and, when another follows, the loop goes on with c still '"',
                    // so the second is taken and pushed below; `"a""b"` becomes a"b.
                    if (c == '"') {
                        in.bump();
                        if (in.peek() != '"') break;
                    }
                    // Checked before each byte is added, so a field holds at most
                    // MAX_TABLE_FIELD_LENGTH bytes and a missing closing quote is met here rather
                    // than after the rest of the file has been swallowed.
                    if (field.size() == MAX_TABLE_FIELD_LENGTH) {
                        error = {opened, record.fields.size(),
                                 "a quoted field opened here runs past " +
                                     std::to_string(MAX_TABLE_FIELD_LENGTH) +
                                     " bytes; is its closing quote missing?"};
                        return RecordRead::error;
                    }
                    // A line end inside quotes, in any of its three forms, is stored as one '\n'
                    // and still advances the line count, so later messages name the right lines.
                    if (c == '\r' || c == '\n') {
                        in.end_line();
                        field.push_back('\n');
                    } else {
                        in.bump();
                        field.push_back(static_cast<char>(c));
                    }
                }
                // Blanks may follow the closing quote before the delimiter or line end.
                c = in.peek();
                while (c != END && is_blank(c, delimiter)) {
                    in.bump();
                    c = in.peek();
                }
                // Anything else after the closing quote, as in `"ab"c`, is refused, whereas a
                // quote that does not begin a field is plain text.
                if (c != END && c != delimiter && c != '\r' && c != '\n') {
                    error = {in.line(), record.fields.size(),
                             "text follows the closing quote of " + quote_text(field)};
                    return RecordRead::error;
                }
            } else {
                // Unquoted: bytes up to the delimiter, a line end or the end of input; quotes here
                // are text.
                while (c != END && c != delimiter && c != '\r' && c != '\n') {
                    if (field.size() == MAX_TABLE_FIELD_LENGTH) {
                        return too_long(quote_text(field) + " is longer than " +
                                        std::to_string(MAX_TABLE_FIELD_LENGTH) + " bytes");
                    }
                    field.push_back(static_cast<char>(c));
                    in.bump();
                    consumed = true;
                    c = in.peek();
                }
            }
            // trim also applies to quoted content, so `" a "` is read as a; leading blanks of an
            // unquoted field were already skipped.
            record.fields.emplace_back(trim(field));
            // After a delimiter another field always follows, so "a,b," has three fields, the last
            // empty.
            if (c == delimiter) {
                in.bump();
                consumed = true;
                continue;
            }
            // A last line without a line end is still returned; only a record with no byte taken
            // means the end.
            if (c == END) {
                if (!consumed) return RecordRead::end;
                break;
            }
            in.end_line();
            break;
        }
        if (comment) continue;
        // A record whose fields are all empty, such as ",," or a line of blanks, is skipped like a
        // blank line.
        const bool blank = std::all_of(record.fields.begin(), record.fields.end(),
                                       [](const std::string& f) { return f.empty(); });
        if (!blank) return RecordRead::record;
    }
}

// The header record as text, read before the delimiter is known: any of the
// three candidates separates fields while the quotes are followed, and each
// is counted outside quotes. Skips a byte-order mark, blank lines, lines of
// separators only, and comment lines.
struct HeaderText {
    // The header line's raw bytes, quotes and any '\n' from a quoted line end included, to be
    // parsed again by read_record once the delimiter is chosen.
    std::string text;
    // The line the header starts on, after any skipped lines.
    Int line = 0;
    int counts[3] = {0, 0, 0};  // tab, comma, semicolon
    bool byte_order_mark = false;  // one was skipped at the start
};

enum class HeaderRead { found, none, error };

// Returns found with header filled, none when only blank and comment lines were seen, or error
// with what set.
HeaderRead read_header_text(Source& in, HeaderText& header, std::string& what) {
    // Byte-order marks: UTF-8 is skipped, UTF-16 is named.
    std::string start;
    // The full UTF-8 mark EF BB BF is dropped and noted; a partial prefix such as EF alone is not
    // a mark, and is kept in start as text of the first line.
    if (in.peek() == 0xEF) {
        in.bump();
        start = "\xEF";
        if (in.peek() == 0xBB) {
            in.bump();
            start += "\xBB";
            if (in.peek() == 0xBF) {
                in.bump();
                start.clear();
                header.byte_order_mark = true;
            }
        }
    } else if (in.peek() == 0xFF || in.peek() == 0xFE) {
        const int first = in.peek();
        in.bump();
        if ((first == 0xFF && in.peek() == 0xFE) || (first == 0xFE && in.peek() == 0xFF)) {
            what = "the text is UTF-16; save it as UTF-8";
            return HeaderRead::error;
        }
        start.push_back(static_cast<char>(first));
    }

    // field_start: before a field's first non-space byte; unquoted: in plain text; quoted: inside
    // quotes, where separators and line ends are text; after_quote: past a closing quote.
    enum class State { field_start, unquoted, quoted, after_quote };
    for (;;) {
        // start seeds only the first line tried; it is cleared so that its bytes are not repeated
        // on a later line.
        header.text = start;
        start.clear();
        header.line = in.line();
        // Counts restart on each line, so the separators of a skipped line such as ",,," do not
        // vote for the delimiter.
        for (int& count : header.counts) count = 0;
        // Kept prefix bytes are text, so the line is already inside an unquoted field.
        State state = header.text.empty() ? State::field_start : State::unquoted;
        bool comment = false;
        int c = in.peek();
        if (c == END && header.text.empty()) return HeaderRead::none;
        for (;;) {
            c = in.peek();
            if (c == END) break;
            // Outside quotes a line end ends the header; inside quotes it belongs to a field and
            // the header goes on to the next line.
            if ((c == '\r' || c == '\n') && state != State::quoted) {
                in.end_line();
                break;
            }
            // Checked before each byte is added: the delimiter is not known yet, so the whole line
            // is held in memory and needs a bound.
            if (header.text.size() == MAX_HEADER_LENGTH) {
                what = "the header row runs past " + std::to_string(MAX_HEADER_LENGTH) + " bytes";
                return HeaderRead::error;
            }
            // Used only when c is one of the three candidates; for any other byte the 2 is never
            // read.
            const int index = c == '\t' ? 0 : c == ',' ? 1 : 2;
            switch (state) {
                case State::field_start:
                    // '#' marks a comment only as the first byte of the line that is not a space
                    // or tab; a tab before it was counted, but the counts are reset when the line
                    // is skipped.
                    if (c == '#' && trim(header.text).empty()) comment = true;
                    // A quote opens a quoted field only at a field's start; spaces keep the state,
                    // and any other byte begins unquoted text.
                    if (c == '"') {
                        state = State::quoted;
                    } else if (is_candidate_delimiter(c)) {
                        ++header.counts[index];
                    } else if (c != ' ') {
                        state = State::unquoted;
                    }
                    break;
                case State::unquoted:
                case State::after_quote:
                    // Any of the three candidates ends a field here, so quoting is followed as if
                    // each could be the delimiter; read_header later checks that the chosen one
                    // pairs the quotes the same way.
                    if (is_candidate_delimiter(c)) {
                        ++header.counts[index];
                        state = State::field_start;
                    }
                    break;
                case State::quoted:
                    // The closing quote, or the first of a doubled pair, is appended here; when a
                    // second quote follows, the break leaves it to the bump below, which appends
                    // it and stays quoted, so `"a""b"` remains one quoted field.
                    if (c == '"') {
                        in.bump();
                        header.text.push_back('"');
                        if (in.peek() == '"') break;  // the second quote is taken below
                        state = State::after_quote;
                        continue;
                    }
                    // A line end in quotes is stored as '\n' so that read_record, reading this
                    // text again, sees one line end and counts one line.
                    if (c == '\r' || c == '\n') {
                        in.end_line();
                        header.text.push_back('\n');
                        continue;
                    }
                    break;
            }
            // The '#' and the rest of the line are dropped without being added to text.
            if (comment) {
                while (c != END && c != '\r' && c != '\n') {
                    in.bump();
                    c = in.peek();
                }
                if (c != END) in.end_line();
                break;
            }
            in.bump();
            header.text.push_back(static_cast<char>(c));
        }
        if (comment) continue;
        // A line of spaces and separators only, like " , ;", holds no names; tabs are among the
        // separators here.
        const bool blank = std::all_of(header.text.begin(), header.text.end(), [](char ch) {
            return ch == ' ' || is_candidate_delimiter(static_cast<unsigned char>(ch));
        });
        if (!blank) return HeaderRead::found;
        // A blank last line means there is no header at all; otherwise the next line is tried.
        if (c == END) return HeaderRead::none;
    }
}

// too_large and too_small tell overflow from underflow so that the message can say which.
enum class NumberRead { ok, not_number, too_large, too_small };

// The whole field must be a decimal number: an optional sign, digits with an
// optional decimal point, an optional exponent. No "inf", "nan", hex,
// thousands separators or decimal commas. Read as the nearest double.
NumberRead parse_number(std::string_view text, double& value) {
    // The grammar is checked by hand first, so that from_chars only ever sees a plain decimal
    // form; from_chars on its own would also read words such as "inf" and "nan".
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t integer_digits = 0, digits = 0;
    std::size_t first_nonzero = std::string_view::npos;  // among all mantissa digits
    while (i < n && is_digit(text[i])) {
        if (text[i] != '0' && first_nonzero == std::string_view::npos) first_nonzero = digits;
        ++i, ++digits, ++integer_digits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) {
            if (text[i] != '0' && first_nonzero == std::string_view::npos) first_nonzero = digits;
            ++i, ++digits;
        }
    }
    if (digits == 0) return NumberRead::not_number;
    Int exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        std::size_t exponent_digits = 0;
        while (i < n && is_digit(text[i])) {
            // The exponent is capped at 1000000 so that a long run of exponent digits cannot
            // overflow Int; the capped value feeds only the sign test below.
            exponent = std::min<Int>(exponent * 10 + (text[i] - '0'), 1000000);
            ++i, ++exponent_digits;
        }
        if (exponent_digits == 0) return NumberRead::not_number;
        if (negative) exponent = -exponent;
    }
    // Trailing text such as "12kg" or a decimal comma in "1,5" makes the whole field not a number.
    if (i != n) return NumberRead::not_number;
    // from_chars takes a '-' but not a '+', so a leading '+' is stepped over; text is not empty
    // here, as digits is above 0.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const auto result = std::from_chars(begin, text.data() + n, value);
    if (result.ec == std::errc::result_out_of_range) {
        // Only a nonzero mantissa can leave the range; its leading digit
        // tells the side.
        const Int place = static_cast<Int>(integer_digits) - 1 - static_cast<Int>(first_nonzero);
        return place + exponent > 0 ? NumberRead::too_large : NumberRead::too_small;
    }
    if (result.ec != std::errc() || result.ptr != text.data() + n) return NumberRead::not_number;
    return NumberRead::ok;
}

// The UTF-8 byte-order mark, the same bytes that read_header_text drops at the start.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Why a header row has no delimiter, named by what the line is most likely:
// a numeric file that the numeric reader could not take, or a table's header.
std::string no_delimiter(const HeaderText& header) {
    // Called when no candidate separator appeared on the header line, to say what the line most
    // likely is.
    const std::string_view text = header.text;
    // first is the line's first blank-separated token, or empty for a line without one.
    const std::size_t begin = text.find_first_not_of(" \t");
    const std::size_t end = text.find_first_of(" \t", begin);
    const std::string_view first =
        begin == std::string_view::npos ? std::string_view() : text.substr(begin, end - begin);
    double value = 0;
    // The text reads as the numeric format apart from the mark, so the mark is named as the
    // obstacle.
    if (header.byte_order_mark && is_numeric_format(text)) {
        return "the text starts with a byte-order mark, which the numeric format does not take; "
               "save it without one";
    }
    // A first token that reads as a number, such as "2.5", is taken as a numeric file that failed
    // rather than a header.
    if (!first.empty() && parse_number(first, value) == NumberRead::ok) {
        return quote_text(first) + " is not a whole number, as the number of alleles that "
               "starts a numeric file must be, and the line has no comma, tab or semicolon to "
               "be a table's header";
    }
    return "the header " + quote_text(header.text) +
           " has no comma, tab or semicolon between column names";
}

// Below this many rows, whole numbers that happen to differ say nothing.
constexpr std::size_t IDENTIFIER_ROWS = 10;

// Every row of at least IDENTIFIER_ROWS has a value, each a whole number, no
// two alike: row numbers or identifiers rather than measurements.
bool distinct_whole_numbers(const std::vector<double>& values) {
    // Fewer than IDENTIFIER_ROWS values never count as identifiers.
    if (values.size() < IDENTIFIER_ROWS) return false;
    std::unordered_set<double> seen;
    seen.reserve(values.size());
    for (const double value : values) {
        // NaN fails floor(value) == value, so one missing value keeps a column from being an
        // identifier; 1, 2, ..., 12 passes, while a 1.5 or a repeated value does not.
        if (!(std::floor(value) == value) || !seen.insert(value).second) return false;
    }
    return true;
}

// A left-out column as the messages list it: its name, and why when it held numbers.
std::string left_out_entry(const CrossTable& table, std::size_t i) {
    // left_out_reasons may be shorter than left_out, in which case no reason is shown.
    const std::string& reason =
        i < table.left_out_reasons.size() ? table.left_out_reasons[i] : std::string();
    return quote_text(table.left_out[i]) + (reason.empty() ? "" : " (" + reason + ")");
}

struct NaturalLess {
    // Lets std::map order labels and levels by natural_less, so "S2" sorts before "S10".
    bool operator()(const std::string& a, const std::string& b) const { return natural_less(a, b); }
};

// The reading of one table, with what every message needs.
class TableReader {
public:
    // file_ and options_ are held by reference: every entry point below builds the reader as a
    // local of its call, so both outlive it.
    TableReader(const std::string& file_name, const TableOptions& options)
        : file_(file_name), options_(options) {
        // Missing markers are the defaults plus the user's, trimmed as fields are so that a marker
        // given with spaces still matches.
        for (const char* value : DEFAULT_MISSING_VALUES) missing_.emplace_back(value);
        for (const std::string& value : options.missing) missing_.emplace_back(trim(value));
    }

    TableOutcome read(std::streambuf& buffer);
    TableOutcome read(const std::vector<TableColumn>& columns);

private:
    // Stores one message and returns false, so a failing step can return refuse(...) directly and
    // the chain of steps stops there.
    bool refuse(const std::string& what) {
        error_ = file_ + ": " + what;
        return false;
    }
    // A place in the text ("line 7"), or in columns ("row 6"; the names are row 0).
    std::string place(Int line) const {
        if (!from_text_ && line == 0) return "column names";
        return (from_text_ ? "line " : "row ") + std::to_string(line);
    }
    bool refuse_at(Int line, const std::string& what) { return refuse(place(line) + ": " + what); }
    // column counts from 0 and is shown through column_name.
    bool refuse_at(Int line, std::size_t column, const std::string& what) {
        return refuse(place(line) + ", " + column_name(column) + ": " + what);
    }
    std::string column_name(std::size_t column) const {
        // Named columns are quoted; unnamed or out-of-range ones are numbered from 1.
        if (column < names_.size() && !names_[column].empty()) {
            return "column " + quote_text(names_[column]);
        }
        return "column " + std::to_string(column + 1);
    }
    std::string header_listing() const {
        std::string listing;
        // At most NAMES_LISTED names, then ", ...", so a wide header keeps the message short.
        for (std::size_t i = 0; i < names_.size() && i < NAMES_LISTED; ++i) {
            listing += (i == 0 ? "" : ", ") + quote_text(names_[i]);
        }
        if (names_.size() > NAMES_LISTED) listing += ", ...";
        return listing;
    }
    bool is_missing(std::string_view field) const {
        // A plain search over the few markers; a field equal to any of them is missing.
        return std::find(missing_.begin(), missing_.end(), field) != missing_.end();
    }
    // The column of a name from the options; SIZE_MAX when refused.
    std::size_t find_column(const std::string& name, const std::string& role) {
        // An empty name could never match, as empty column names are not entered in column_of_.
        if (name.empty()) {
            refuse("an empty name is given for " + role);
            return SIZE_MAX;
        }
        // column_of_ maps each name to its only column, because take_names refuses duplicates.
        const auto at = column_of_.find(name);
        if (at == column_of_.end()) {
            refuse_at(header_line_, "no column is named " + quote_text(name) + " (" + role +
                                        "); the header has " + header_listing());
            return SIZE_MAX;
        }
        return at->second;
    }

    // The line of the first cross with the label.
    Int first_line_of(const std::string& label) const {
        // A linear search over all crosses, incomplete ones too, used only to place a message;
        // header_line_ when the label is nowhere.
        for (std::size_t i = 0; i < labels_.size(); ++i) {
            for (const std::string& given : labels_[i]) {
                if (given == label) return lines_[i];
            }
        }
        return header_line_;
    }

    // numeric stays true until a field is text, after which the column is no trait and its values
    // are dropped; has_number records that at least one field held a number; values has one entry
    // per cross, NaN when missing.
    struct Candidate {
        explicit Candidate(std::size_t at) : column(at) {}
        std::size_t column = 0;
        std::vector<double> values;
        bool numeric = true;
        bool has_number = false;
        // A column of numbers that then holds text: where, for the message.
        std::string not_number;
    };

    // A trial column as it is read: which column, in which role, and each
    // cross's field (a factor's text, or a number; missing: absent, NaN).
    struct TrialField {
        std::size_t column = 0;
        enum class Kind { factor, covariate, weight } kind = Kind::factor;
        std::vector<std::optional<std::string>> text;
        std::vector<double> numbers;
    };

    bool read_header(Source& in);
    bool take_names(std::vector<std::string> names);
    bool choose_columns();
    bool choose_trial_columns();
    bool take_trial(TrialField& trial, Int line, const std::string* field);
    bool take_trial_number(TrialField& trial, Int row, double value);
    void finish_trial(CrossTable& table);
    bool read_rows(Source& in);
    bool take_alleles(Int line, std::array<std::string*, 4> fields);
    bool take_value(Candidate& candidate, Int line, const std::string* field);
    bool read_columns(const std::vector<TableColumn>& columns);
    bool finish(CrossTable& table);
    bool number_labels(CrossTable& table);
    std::vector<std::string> reasons_left_out();
    void take_traits(CrossTable& table, const std::vector<std::string>& reasons);
    bool check_traits(const CrossTable& table);

    const std::string& file_;
    const TableOptions& options_;
    bool from_text_ = true;  // false: columns, whose places are rows
    std::vector<std::string> missing_;
    std::string error_;

    // read_header replaces it before any record is read; column mode never changes it, so its
    // tables carry ','.
    char delimiter_ = ',';
    // Stays 0 in column mode, which place shows as the row of names.
    Int header_line_ = 0;
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::size_t> column_of_;  // a named column by its name

    // The column of each allele role, in the order of ALLELE_ROLES; choose_columns sets them
    // before choose_trial_columns compares against them.
    std::size_t allele_columns_[4] = {0, 0, 0, 0};
    // environment, block, covariates, weight: those named, in that order.
    std::vector<TrialField> trial_;
    bool explicit_traits_ = false;
    std::vector<Candidate> candidates_;  // the traits, or every column that may be one

    // One entry per cross in row order: its line, or its row in column mode; take_traits reads
    // them before finish moves them into the table.
    std::vector<Int> lines_;
    std::vector<std::array<std::string, 4>> labels_;  // per cross, empty when missing
    // 1 when all four alleles of the cross are present.
    std::vector<char> complete_;
    // Rows holding a label, per allele role; finish refuses a role whose count is 0.
    Int allele_present_[4] = {0, 0, 0, 0};
};

bool TableReader::read_header(Source& in) {
    HeaderText header;
    std::string what;
    // An error from the header text is placed at the line where reading stopped.
    switch (read_header_text(in, header, what)) {
        case HeaderRead::error: return refuse_at(in.line(), what);
        case HeaderRead::none: return refuse("no header row: the text is empty or holds only blank and comment lines");
        case HeaderRead::found: break;
    }
    header_line_ = header.line;
    // The most frequent candidate; ties go to tab, then comma.
    const char candidates[3] = {'\t', ',', ';'};
    int best = 0;
    for (int i = 1; i < 3; ++i) {
        if (header.counts[i] > header.counts[best]) best = i;
    }
    if (header.counts[best] == 0) return refuse_at(header_line_, no_delimiter(header));
    delimiter_ = candidates[best];

    // The header is parsed again with the chosen delimiter, from its saved text but with its real
    // line number, so errors name the file's lines.
    ViewBuffer buffer(header.text);
    Source header_source(buffer, header_line_);
    Record record;
    RecordError error;
    switch (read_record(header_source, delimiter_, record, error)) {
        case RecordRead::error: return refuse_at(error.line, error.field, error.what);
        case RecordRead::end: return refuse_at(header_line_, "the header has no column names");
        case RecordRead::record: break;
    }
    // read_header_text let any candidate start a field; when the chosen delimiter pairs the quotes
    // otherwise, as in `a;"x,y` with a line end in the quotes and ',' chosen, read_record stops at
    // that line end and text is left over.
    if (header_source.peek() != END) {
        return refuse_at(header_line_, "the quotes of the header row do not pair up");
    }
    return take_names(std::move(record.fields));
}

// Control bytes are refused first, as names are quoted into messages and outputs; a '\n' kept from
// a quoted name counts as one.
bool TableReader::take_names(std::vector<std::string> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (has_control_byte(names[i])) {
            return refuse_at(header_line_, i, "the column name " + quote_text(names[i]) +
                                                  " holds a control character");
        }
    }
    names_ = std::move(names);
    // A name as the outputs write it, to its first column: one look-up per
    // column, so that a header of many thousand columns is read in linear time.
    std::unordered_map<std::string, std::size_t> first_column;
    first_column.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // Empty names are allowed, several of them too, and are never looked up by name.
        if (names_[i].empty()) continue;
        // A mark at the start of the text was already dropped by read_header_text, so one here is
        // a second mark.
        if (names_[i].rfind(BYTE_ORDER_MARK, 0) == 0) {
            return refuse_at(header_line_, i,
                             "the column name " + quote_text(names_[i]) +
                                 " starts with a byte-order mark: the text has more than one; "
                                 "save it with one or none");
        }
        // Keyed by the shown form, so two names that differ in bytes but would print alike are
        // caught as well as exact repeats.
        const auto [at, added] = first_column.emplace(shown_utf8(names_[i]), i);
        if (added) {
            column_of_.emplace(names_[i], i);
            continue;
        }
        const std::size_t j = at->second;
        // Same bytes is a plain duplicate; otherwise only the shown forms collide.
        if (names_[j] == names_[i]) {
            return refuse_at(header_line_, i,
                             "the header names two columns " + quote_text(names_[i]) +
                                 " (columns " + std::to_string(j + 1) + " and " +
                                 std::to_string(i + 1) + ")");
        }
        return refuse_at(header_line_, i,
                         "the column names " + quote_text(names_[j]) + " (column " +
                             std::to_string(j + 1) + ") and " + quote_text(names_[i]) +
                             " (column " + std::to_string(i + 1) +
                             ") are written alike in the outputs, which show a byte that is not "
                             "UTF-8 as \\xHH; rename one");
    }
    return true;
}

bool TableReader::choose_columns() {
    std::vector<std::string> allele_names;
    // With no names given, the default names are looked up; given names must be exactly four.
    if (options_.alleles.empty()) {
        for (const char* name : DEFAULT_ALLELE_COLUMNS) allele_names.emplace_back(name);
    } else if (options_.alleles.size() != 4) {
        return refuse("4 allele columns are needed (the first parent's two alleles, then the "
                      "second parent's two); " + std::to_string(options_.alleles.size()) +
                      (options_.alleles.size() == 1 ? " is" : " are") + " given");
    } else {
        allele_names = options_.alleles;
    }
    const bool defaults = options_.alleles.empty();
    for (int k = 0; k < 4; ++k) {
        // The role text says whether the name came from the defaults, so a missing default column
        // is not blamed on a name the user gave.
        const std::string role = std::string(defaults ? "the default name of the " : "the ") +
                                 ALLELE_ROLES[k];
        allele_columns_[k] = find_column(allele_names[k], role);
        if (allele_columns_[k] == SIZE_MAX) return false;
        // Checking each k against every earlier j covers every pair, so no column holds two allele
        // roles.
        for (int j = 0; j < k; ++j) {
            if (allele_columns_[j] == allele_columns_[k]) {
                return refuse("the column " + quote_text(allele_names[k]) + " is given as the " +
                              ALLELE_ROLES[j] + " and the " + ALLELE_ROLES[k]);
            }
        }
    }
    const auto is_allele = [&](std::size_t column) {
        return std::find(std::begin(allele_columns_), std::end(allele_columns_), column) !=
               std::end(allele_columns_);
    };

    // Trial columns are chosen after the alleles, which they are checked against, and before the
    // traits, which must avoid them.
    if (!choose_trial_columns()) return false;
    const auto is_trial = [&](std::size_t column) {
        return std::any_of(trial_.begin(), trial_.end(),
                           [column](const TrialField& t) { return t.column == column; });
    };

    // Named traits must each exist, be neither an allele nor a trial column and be named once;
    // they are kept in the order given.
    explicit_traits_ = !options_.traits.empty();
    if (explicit_traits_) {
        std::unordered_set<std::size_t> named;
        for (const std::string& name : options_.traits) {
            const std::size_t column = find_column(name, "a trait");
            if (column == SIZE_MAX) return false;
            if (is_allele(column)) {
                return refuse("the column " + quote_text(name) +
                              " is an allele column and cannot be a trait");
            }
            if (is_trial(column)) {
                return refuse("the column " + quote_text(name) +
                              " is a column of the trial's model and cannot be a trait");
            }
            if (!named.insert(column).second) {
                return refuse("the trait " + quote_text(name) + " is named twice");
            }
            candidates_.push_back(Candidate{column});
        }
    } else {
        // Without names, every named column that has no other role is a candidate, decided later
        // by its values; unnamed columns are never candidates.
        for (std::size_t column = 0; column < names_.size(); ++column) {
            if (!is_allele(column) && !is_trial(column) && !names_[column].empty()) {
                candidates_.push_back(Candidate{column});
            }
        }
        if (candidates_.empty()) {
            return refuse_at(header_line_,
                             trial_.empty()
                                 ? "the header has no named column besides the four allele columns"
                                 : "the header has no named column besides the four allele "
                                   "columns and the trial's");
        }
    }
    return true;
}

// The trial's columns the options name, each found once and in one role.
bool TableReader::choose_trial_columns() {
    // name points into options_, which outlives this vector; role is the wording used in messages.
    struct Named {
        const std::string* name;
        const char* role;
        TrialField::Kind kind;
    };
    std::vector<Named> named;
    if (!options_.environment.empty()) {
        named.push_back({&options_.environment, "the environment", TrialField::Kind::factor});
    }
    if (!options_.block.empty()) {
        named.push_back({&options_.block, "the block", TrialField::Kind::factor});
    }
    for (const std::string& name : options_.covariates) {
        named.push_back({&name, "a covariate", TrialField::Kind::covariate});
    }
    if (!options_.weight.empty()) {
        named.push_back({&options_.weight, "the weight", TrialField::Kind::weight});
    }
    // Permutations within the environments or the blocks take that factor;
    // another column is a factor of its own.
    if (!options_.within.empty() && options_.within != options_.environment &&
        options_.within != options_.block) {
        named.push_back({&options_.within, "the permutations' groups", TrialField::Kind::factor});
    }
    // A --by naming a column already used as the environment, block or within adds nothing here;
    // finish_trial gives it that factor.
    if (!options_.by.empty() && options_.by != options_.environment &&
        options_.by != options_.block && options_.by != options_.within) {
        named.push_back({&options_.by, "the levels analysed apart (--by)", TrialField::Kind::factor});
    }
    // roles[t] is the role of trial_[t], kept for the message when a later name hits the same
    // column.
    std::vector<const char*> roles;
    for (const Named& n : named) {
        const std::size_t column = find_column(*n.name, n.role);
        if (column == SIZE_MAX) return false;
        // allele_columns_ is already set, as choose_columns calls this after finding them.
        for (int k = 0; k < 4; ++k) {
            if (allele_columns_[k] == column) {
                return refuse("the column " + quote_text(*n.name) + " is given as " + n.role +
                              " and is the " + ALLELE_ROLES[k]);
            }
        }
        for (std::size_t t = 0; t < trial_.size(); ++t) {
            if (trial_[t].column == column) {
                return refuse("the column " + quote_text(*n.name) + " is given as " +
                              roles[t] + " and as " + n.role);
            }
        }
        TrialField field;
        field.column = column;
        field.kind = n.kind;
        trial_.push_back(std::move(field));
        roles.push_back(n.role);
    }
    return true;
}

// One row's field of a trial column: missing, a factor's level, or a number.
bool TableReader::take_trial(TrialField& trial, Int line, const std::string* field) {
    // A null field comes from an absent value in column mode; either way a factor stores nullopt
    // and a number NaN.
    const bool missing = field == nullptr || is_missing(*field);
    if (trial.kind == TrialField::Kind::factor) {
        if (!missing && has_control_byte(*field)) {
            return refuse_at(line, trial.column,
                             "the level " + quote_text(*field) + " holds a control character");
        }
        trial.text.push_back(missing ? std::nullopt : std::optional<std::string>(*field));
        return true;
    }
    // NaN stays for a missing field and later makes the cross incomplete for the trial.
    double value = std::numeric_limits<double>::quiet_NaN();
    if (!missing) {
        switch (parse_number(*field, value)) {
            case NumberRead::ok: break;
            case NumberRead::not_number:
                return refuse_at(line, trial.column, quote_text(*field) + " is not a number");
            case NumberRead::too_large:
                return refuse_at(line, trial.column,
                                 quote_text(*field) + " is too large for a double");
            case NumberRead::too_small:
                return refuse_at(line, trial.column,
                                 quote_text(*field) + " is too close to 0 for a double");
        }
    }
    return take_trial_number(trial, line, value);
}

// A number of a covariate or the weight (NaN: missing); a weight must be
// above 0 and no number infinite.
bool TableReader::take_trial_number(TrialField& trial, Int row, double value) {
    // parse_number refuses overflow, so text never yields an infinity; this catches the numbers of
    // columns given in memory.
    if (std::isinf(value)) {
        return refuse_at(row, trial.column, std::string(value > 0 ? "Inf" : "-Inf") +
                                                " is not a finite number");
    }
    // NaN passes as missing; !(value > 0.0) refuses 0 and negatives, so a weight of 0 or -2 is
    // refused and 0.5 taken.
    if (trial.kind == TrialField::Kind::weight && !std::isnan(value) && !(value > 0.0)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", value);
        return refuse_at(row, trial.column,
                         std::string("the weight ") + text +
                             " is not above 0 (for plot means, give the number of plants)");
    }
    trial.numbers.push_back(value);
    return true;
}

bool TableReader::read_rows(Source& in) {
    Record record;
    RecordError error;
    // One record per pass; the end of input ends the rows with success.
    for (;;) {
        switch (read_record(in, delimiter_, record, error)) {
            case RecordRead::error: return refuse_at(error.line, error.field, error.what);
            case RecordRead::end: return true;
            case RecordRead::record: break;
        }
        const std::size_t fields = record.fields.size();
        // Every row must have exactly as many fields as the header, so a field's index is its
        // column.
        if (fields < names_.size()) {
            return refuse_at(record.line, std::to_string(fields) + " fields, but the header has " +
                                              std::to_string(names_.size()) +
                                              " columns (the row ends before " +
                                              column_name(fields) + ")");
        }
        if (fields > names_.size()) {
            return refuse_at(record.line, std::to_string(fields) + " fields, but the header has " +
                                              std::to_string(names_.size()) +
                                              " columns (the first extra field is " +
                                              quote_text(record.fields[names_.size()]) + ")");
        }
        // The allele fields go by pointer and their labels are moved out; choose_columns keeps
        // allele, trait and trial columns apart, so no field read below is emptied by that move.
        std::array<std::string*, 4> alleles{};
        for (int k = 0; k < 4; ++k) alleles[k] = &record.fields[allele_columns_[k]];
        if (!take_alleles(record.line, alleles)) return false;
        for (Candidate& candidate : candidates_) {
            if (!take_value(candidate, record.line, &record.fields[candidate.column])) return false;
        }
        for (TrialField& trial : trial_) {
            if (!take_trial(trial, record.line, &record.fields[trial.column])) return false;
        }
    }
}

// One row's allele fields, each null or missing, or a label to check and keep.
bool TableReader::take_alleles(Int line, std::array<std::string*, 4> fields) {
    // The line is kept for every row, complete or not, so lines_ stays one entry per cross.
    lines_.push_back(line);
    std::array<std::string, 4> labels;
    bool complete = true;
    for (int k = 0; k < 4; ++k) {
        // A missing allele leaves its label empty and the cross incomplete, without refusing the
        // row.
        if (fields[k] == nullptr || is_missing(*fields[k])) {
            complete = false;
            continue;
        }
        std::string& field = *fields[k];
        if (has_control_byte(field)) {
            return refuse_at(line, allele_columns_[k],
                             "the allele label " + quote_text(field) + " holds a control character");
        }
        // Term names are the labels, pairs joined by ':', and "intercept":
        // each must name one term.
        if (field == "intercept") {
            return refuse_at(line, allele_columns_[k],
                             "the allele label \"intercept\" is the name of the intercept's "
                             "term; rename the allele");
        }
        if (field.find(':') != std::string::npos) {
            return refuse_at(line, allele_columns_[k],
                             "the allele label " + quote_text(field) +
                                 " holds a ':', which joins two labels in a pair's term name "
                                 "(\"S1:S3\"); rename the allele");
        }
        // Counted per role so that finish can refuse an allele column that is empty in every row.
        ++allele_present_[k];
        labels[k] = std::move(field);
    }
    labels_.push_back(std::move(labels));
    complete_.push_back(complete ? 1 : 0);
    return true;
}

// One field of a column that may be a trait: null or missing, or a number.
bool TableReader::take_value(Candidate& candidate, Int line, const std::string* given) {
        // Once a column held text it is no trait; its later fields are not parsed.
        if (!candidate.numeric) return true;
        // A null or missing field is stored as NaN.
        double value = std::numeric_limits<double>::quiet_NaN();
        if (given != nullptr && !is_missing(*given)) {
            const std::string& field = *given;
            switch (parse_number(field, value)) {
                case NumberRead::ok: candidate.has_number = true; break;
                case NumberRead::not_number:
                    // A named trait must hold numbers, so text there is refused at its place.
                    if (explicit_traits_) {
                        return refuse_at(line, candidate.column,
                                         quote_text(field) + " is not a number");
                    }
                    // Text: not a trait; its values are not needed. After
                    // numbers it is likely a mistyped value, so say where.
                    if (candidate.has_number) {
                        candidate.not_number = place(line) + ": " +
                                               quote_text(field) + " is not a number";
                    }
                    // A column of text is never used as a trait, so its values are released;
                    // values no longer has one entry per cross after this.
                    candidate.numeric = false;
                    candidate.values = {};
                    return true;
                // An out-of-range number is refused even in a column that might not be a trait.
                case NumberRead::too_large:
                    return refuse_at(line, candidate.column,
                                     quote_text(field) + " is too large for a double");
                case NumberRead::too_small:
                    return refuse_at(line, candidate.column,
                                     quote_text(field) + " is too close to 0 for a double");
            }
        }
        // One value per cross while the column is numeric.
        candidate.values.push_back(value);
        return true;
}

// The columns as the rows of a text: the same checks, the places rows.
bool TableReader::read_columns(const std::vector<TableColumn>& columns) {
    // Places in messages become rows, with the names as row 0.
    from_text_ = false;
    std::vector<std::string> names;
    for (const TableColumn& column : columns) names.push_back(column.name);
    if (columns.empty()) return refuse("no columns");
    if (!take_names(std::move(names)) || !choose_columns()) return false;
    // Every column must have as many rows as the first.
    const std::size_t rows = columns[0].rows();
    for (std::size_t c = 1; c < columns.size(); ++c) {
        if (columns[c].rows() != rows) {
            return refuse(column_name(c) + " has " + std::to_string(columns[c].rows()) +
                          " rows, but " + column_name(0) + " has " + std::to_string(rows));
        }
    }
    for (int k = 0; k < 4; ++k) {
        // Allele labels must come from a column of text.
        if (!columns[allele_columns_[k]].is_text) {
            return refuse(column_name(allele_columns_[k]) + ": allele labels are text, not numbers");
        }
    }
    std::string field;  // a number's column holds no text; NaN is missing
    for (std::size_t r = 0; r < rows; ++r) {
        const Int row = static_cast<Int>(r) + 1;
        std::array<std::optional<std::string>, 4> given;
        std::array<std::string*, 4> alleles{};
        for (int k = 0; k < 4; ++k) {
            // Copied out of the const column, so take_alleles may move from the copy.
            given[k] = columns[allele_columns_[k]].text[r];
            alleles[k] = given[k] ? &*given[k] : nullptr;
        }
        if (!take_alleles(row, alleles)) return false;
        for (Candidate& candidate : candidates_) {
            const TableColumn& column = columns[candidate.column];
            // A text column goes through the same checks as a field read from a file.
            if (column.is_text) {
                const std::optional<std::string>& text = column.text[r];
                if (!take_value(candidate, row, text ? &*text : nullptr)) return false;
                continue;
            }
            // Mirrors take_value: a column already found to hold text ignores the rest.
            if (!candidate.numeric) continue;
            const double value = column.numbers[r];
            // An infinity is passed on as the text "Inf", which parse_number calls not a number: a
            // named trait is refused, and a column found by its values stops being a trait.
            if (std::isinf(value)) {
                field = value > 0 ? "Inf" : "-Inf";
                if (!take_value(candidate, row, &field)) return false;
                continue;
            }
            // NaN is a missing value; any other number marks the column as holding numbers.
            candidate.has_number = candidate.has_number || !std::isnan(value);
            candidate.values.push_back(value);
        }
        for (TrialField& trial : trial_) {
            const TableColumn& column = columns[trial.column];
            if (column.is_text) {
                const std::optional<std::string>& text = column.text[r];
                if (!take_trial(trial, row, text ? &*text : nullptr)) return false;
            } else if (trial.kind == TrialField::Kind::factor) {
                // A factor of numbers (a year, a plot number): its levels
                // are the numbers as the outputs write them.
                const double value = column.numbers[r];
                // The number is turned into text as the outputs write it; a NaN is passed as a
                // null field, so the level is missing.
                field = shortest(value);
                if (!take_trial(trial, row, std::isnan(value) ? nullptr : &field)) return false;
            } else if (!take_trial_number(trial, row, column.numbers[r])) {
                return false;
            }
        }
    }
    return true;
}

// The table goes out only when every step succeeded; otherwise the outcome carries only the
// message.
TableOutcome TableReader::read(const std::vector<TableColumn>& columns) {
    TableOutcome outcome;
    CrossTable table;
    if (read_columns(columns) && finish(table)) {
        outcome.table = std::move(table);
    } else {
        outcome.error = error_;
    }
    return outcome;
}

bool TableReader::finish(CrossTable& table) {
    const std::size_t crosses = lines_.size();
    // At least one row is needed; an empty body is refused at the header's line.
    if (crosses == 0) return refuse_at(header_line_, "the table has no rows after the header");
    for (int k = 0; k < 4; ++k) {
        // A role with no label in any row leaves no cross with all four alleles, so the table is
        // refused.
        if (allele_present_[k] == 0) {
            return refuse(column_name(allele_columns_[k]) + ": empty or missing in every row (" +
                          ALLELE_ROLES[k] + ")");
        }
    }
    // Order matters: the factors must be built before take_traits, which reads table.trial for
    // completeness, names and --by levels, and lines_ is moved only after take_traits has read it.
    if (!number_labels(table)) return false;
    finish_trial(table);
    take_traits(table, reasons_left_out());
    if (!check_traits(table)) return false;
    table.lines = std::move(lines_);
    table.delimiter = delimiter_;
    table.header_line = header_line_;
    return true;
}

// The labels of the crosses that can be used at all, numbered in natural
// order, and every cross's alleles by number.
bool TableReader::number_labels(CrossTable& table) {
    const std::size_t crosses = lines_.size();
    // Labels from the crosses that can be used at all.
    std::map<std::string, int, NaturalLess> index;
    for (std::size_t i = 0; i < crosses; ++i) {
        // Labels seen only in incomplete crosses get no number and are not in table.labels.
        if (!complete_[i]) continue;
        for (const std::string& label : labels_[i]) index.emplace(label, 0);
    }
    // A label that is not UTF-8 is written with \xHH escapes; no other label
    // may read the same.
    for (const auto& [label, number] : index) {
        // The message names the first line of each label, which may be the line of an incomplete
        // cross.
        if (is_utf8(label)) continue;
        const std::string shown = shown_utf8(label);
        if (index.count(shown) == 0) continue;
        return refuse_at(first_line_of(shown), "the allele label " + quote_text(shown) +
                                                   " is written alike in the outputs as the label " +
                                                   quote_text(label) + " at " +
                                                   place(first_line_of(label)) +
                                                   ", which is not UTF-8; rename one");
    }
    int next = 0;
    // Numbers follow natural order, so a label's number is its index in table.labels: S1, S2, S10
    // become 0, 1, 2.
    for (auto& [label, number] : index) {
        number = next++;
        table.labels.push_back(label);
    }
    table.alleles.resize(crosses);
    for (std::size_t i = 0; i < crosses; ++i) {
        for (int k = 0; k < 4; ++k) {
            // An incomplete cross gets NO_ALLELE in all four places, even for the alleles it has,
            // and counts once in crosses_missing_allele.
            table.alleles[i][k] = complete_[i] ? index.at(labels_[i][k]) : NO_ALLELE;
        }
        if (!complete_[i]) ++table.crosses_missing_allele;
    }

    return true;
}

// The trial's columns into the table: a factor's levels in natural order
// and each cross's level, the numbers as read.
void TableReader::finish_trial(CrossTable& table) {
    for (std::size_t t = 0; t < trial_.size(); ++t) {
        TrialField& field = trial_[t];
        const std::string& name = names_[field.column];
        // Covariates and the weight keep their numbers as read, NaN for missing.
        if (field.kind != TrialField::Kind::factor) {
            NumberColumn column{name, std::move(field.numbers)};
            if (field.kind == TrialField::Kind::weight) {
                table.trial.weight = std::move(column);
            } else {
                table.trial.covariates.push_back(std::move(column));
            }
            continue;
        }
        // Levels are numbered in natural order, as labels are, and a missing field gets NO_LEVEL.
        std::map<std::string, int, NaturalLess> index;
        for (const std::optional<std::string>& text : field.text) {
            if (text) index.emplace(*text, 0);
        }
        FactorColumn factor;
        factor.name = name;
        int next = 0;
        for (auto& [level, number] : index) {
            number = next++;
            factor.levels.push_back(level);
        }
        factor.level.reserve(field.text.size());
        for (const std::optional<std::string>& text : field.text) {
            factor.level.push_back(text ? index.at(*text) : NO_LEVEL);
        }
        // The roles come in the order environment, block, ..., groups.
        const bool environment = t == 0 && !options_.environment.empty();
        // trial_ starts with the environment when one is named, so t == 0 finds it; block and
        // within are found by name, and any other factor is the --by column.
        const bool block = !environment && !options_.block.empty() && name == options_.block;
        const bool within = !environment && !block && !options_.within.empty() && name == options_.within;
        (environment ? table.trial.environment
         : block     ? table.trial.block
         : within    ? table.trial.within
                     : table.trial.by) = std::move(factor);
    }
    // A role that names another's column takes its factor.
    const auto same = [&table, this](const std::string& name) -> const std::optional<FactorColumn>& {
        if (name == options_.environment) return table.trial.environment;
        if (name == options_.block) return table.trial.block;
        return table.trial.within;
    };
    // within is settled before by, so a --by that names the within column copies the finished
    // within factor.
    if (!options_.within.empty() && !table.trial.within) table.trial.within = same(options_.within);
    if (!options_.by.empty() && !table.trial.by) table.trial.by = same(options_.by);
}

// Why each column found by its values is not a trait: identifiers and
// replicates are not, by name always, as distinct whole numbers unless
// nothing else is left. Empty for a trait and when the traits are named.
std::vector<std::string> TableReader::reasons_left_out() {
    // One reason per column, indexed by column rather than by candidate, empty where there is
    // none.
    std::vector<std::string> reasons(names_.size());
    if (!explicit_traits_) {
        // other is set when some candidate is a plain numeric column, neither named like an
        // identifier nor made of distinct whole numbers.
        bool other = false;
        for (Candidate& candidate : candidates_) {
            if (!(candidate.numeric && candidate.has_number)) {
                reasons[candidate.column] = candidate.not_number;
            } else if (is_identifier_name(names_[candidate.column])) {
                reasons[candidate.column] = "an identifier or replicate";
            } else if (distinct_whole_numbers(candidate.values)) {
                reasons[candidate.column] = "distinct whole numbers: an identifier";
            } else {
                other = true;
            }
        }
        // With no other trait, distinct whole numbers become the trait after all, while an
        // identifier name still keeps a column out; a column with a reason or without any number
        // is then marked non-numeric. With id and plot both 1 to 20 and a yield column, only yield
        // is a trait; without yield, plot becomes one and id stays out.
        for (Candidate& candidate : candidates_) {
            const bool by_values = candidate.numeric && candidate.has_number &&
                                   !is_identifier_name(names_[candidate.column]);
            if (!other && by_values) reasons[candidate.column].clear();
            if (!(candidate.numeric && candidate.has_number) ||
                !reasons[candidate.column].empty()) {
                candidate.numeric = false;
            }
        }
    }
    return reasons;
}

// The traits with the crosses each uses and drops, and the columns left out
// with their reasons.
void TableReader::take_traits(CrossTable& table, const std::vector<std::string>& reasons) {
    const std::size_t crosses = lines_.size();
    std::vector<bool> is_trait(names_.size(), false);
    // With --by, one trait per level: the crosses of other levels are
    // neither used nor dropped there; a cross without a level is dropped
    // from every level's trait but counted once, in the first's.
    const std::optional<FactorColumn>& by = table.trial.by;
    // Without --by there is one level and every cross is considered.
    const std::size_t levels = by ? by->levels.size() : 1;
    for (Candidate& candidate : candidates_) {
        // Found traits skip columns marked non-numeric or without any number; named traits are
        // always kept, even with every value missing, and check_traits then refuses them.
        if (!explicit_traits_ && !(candidate.numeric && candidate.has_number)) continue;
        is_trait[candidate.column] = true;
        for (std::size_t level = 0; level < levels; ++level) {
            TableTrait trait;
            trait.name = names_[candidate.column];
            // With --by each level becomes its own trait, named like "yield@A".
            if (by) trait.name += "@" + by->levels[level];
            // Each level but the last gets a copy of the values and the last takes them by move,
            // so the candidate's values are spent here.
            trait.values = level + 1 == levels ? std::move(candidate.values) : candidate.values;
            // used starts at 0, which is what the crosses of other levels keep.
            trait.used.resize(crosses);
            trait.trial_columns = table.trial.names();
            for (std::size_t i = 0; i < crosses; ++i) {
                // A cross of another level is skipped, counted neither used nor dropped; a cross
                // without a level is handled only at level 0, where table.trial.complete is false
                // for it.
                if (by && by->level[i] != static_cast<int>(level) &&
                    !(by->level[i] == NO_LEVEL && level == 0)) {
                    continue;
                }
                const bool has_value = !std::isnan(trait.values[i]);
                const bool has_trial = table.trial.complete(i);
                // Used only with all four alleles, a value and every trial column present.
                trait.used[i] = complete_[i] && has_value && has_trial ? 1 : 0;
                if (trait.used[i]) {
                    ++trait.used_count;
                    continue;
                }
                ++trait.dropped_count;
                // One reason per dropped cross, in this order: a missing allele outranks a missing
                // value, which outranks a missing trial field.
                ++(!complete_[i] ? trait.dropped_missing_allele
                   : !has_value  ? trait.dropped_missing_value
                                 : trait.dropped_missing_trial);
                // Only the first DROPPED_LINES_KEPT lines are kept; dropped_count still counts
                // every one, so messages can add ", ...".
                if (trait.first_dropped_lines.size() < DROPPED_LINES_KEPT) {
                    trait.first_dropped_lines.push_back(lines_[i]);
                }
            }
            table.traits.push_back(std::move(trait));
        }
    }
    // Allele and trial columns are marked too, so that only columns with no role are listed as
    // left out.
    for (int k = 0; k < 4; ++k) is_trait[allele_columns_[k]] = true;  // not left out
    for (const TrialField& trial : trial_) is_trait[trial.column] = true;
    for (std::size_t column = 0; column < names_.size(); ++column) {
        if (is_trait[column]) continue;
        // An unnamed column is listed by its number counted from 1.
        table.left_out.push_back(names_[column].empty()
                                     ? "(column " + std::to_string(column + 1) + ")"
                                     : names_[column]);
        table.left_out_reasons.push_back(reasons[column]);
    }
    // Lets describe_traits_found report the choice when it was made from the values.
    table.traits_by_value = !explicit_traits_;
}

// A table with no trait, or a trait with fewer than 2 usable crosses, is
// refused.
bool TableReader::check_traits(const CrossTable& table) {
    // The listing shows each left-out column with its reason, at most NAMES_LISTED of them.
    if (table.traits.empty()) {
        std::string listing;
        for (std::size_t i = 0; i < table.left_out.size() && i < NAMES_LISTED; ++i) {
            listing += (i == 0 ? "" : ", ") + left_out_entry(table, i);
        }
        if (table.left_out.size() > NAMES_LISTED) listing += ", ...";
        return refuse("no trait column: no column besides the alleles holds numbers and nothing "
                      "but numbers or missing values (left out: " + listing +
                      "); --trait NAME names one");
    }
    for (const TableTrait& trait : table.traits) {
        // Two usable crosses are the least a trait may have; with --by each level's trait is
        // checked on its own.
        if (trait.used_count >= 2) continue;
        std::string lines;
        for (std::size_t i = 0; i < trait.first_dropped_lines.size(); ++i) {
            const std::string unit = from_text_ ? " line" : " row";
            lines += (i == 0 ? " at" + unit + (trait.dropped_count == 1 ? " " : "s ") : ", ") +
                     std::to_string(trait.first_dropped_lines[i]);
        }
        if (trait.dropped_count > static_cast<Int>(trait.first_dropped_lines.size())) lines += ", ...";
        return refuse("column " + quote_text(trait.name) + ": " + std::to_string(trait.used_count) +
                      (trait.used_count == 1 ? " usable cross" : " usable crosses") +
                      ", at least 2 are needed (" + std::to_string(trait.dropped_count) +
                      " dropped for a missing value or allele" + lines + ")");
    }
    return true;
}

TableOutcome TableReader::read(std::streambuf& buffer) {
    TableOutcome outcome;
    // A text's lines count from 1.
    Source in(buffer, 1);
    CrossTable table;
    // Each step runs only if the ones before it succeeded, and each relies on what they set: the
    // delimiter and names, then the column roles, then the rows.
    if (read_header(in) && choose_columns() && read_rows(in) && finish(table)) {
        outcome.table = std::move(table);
    } else {
        outcome.error = error_;
    }
    return outcome;
}

// Bytes of the UTF-8 character starting at text[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // Lead bytes C2 to DF start two bytes, E0 to EF three, F0 to F4 four; C0, C1, F5 and above,
    // and a continuation byte used as a lead all return 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 needs a second byte from A0 and F0 one from 90, so no character is spelled in more
        // bytes than it needs; F4 stops at 8F so nothing lies past U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A character cut off by the end of the text is not one.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        // The third and fourth bytes must be continuation bytes, 80 to BF.
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    // C1 control characters are escaped like the C0 ones, and a byte-order
    // mark, which shows nothing, so that a stray one is seen.
    if (lead == 0xC2 && byte(i + 1) <= 0x9F) return 0;
    if (lead == 0xEF && byte(i + 1) == 0xBB && byte(i + 2) == 0xBF) return 0;
    return length;
}

// Lists the kept line numbers and adds ", ..." when total counts more than were kept.
std::string join_lines(const std::vector<Int>& lines, Int total) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(lines[i]);
    }
    if (total > static_cast<Int>(lines.size())) text += ", ...";
    return text;
}

}  // namespace

TableOutcome read_cross_table(std::istream& in, const std::string& file_name,
                              const TableOptions& options) {
    TableReader reader(file_name, options);
    // Reads through the stream's buffer directly, so the istream's formatted input and state flags
    // play no part; a stream without a buffer is refused.
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr) {
        TableOutcome outcome;
        outcome.error = file_name + ": the text cannot be read";
        return outcome;
    }
    return reader.read(*buffer);
}

TableOutcome read_cross_table(std::string_view text, const std::string& file_name,
                              const TableOptions& options) {
    // The view needs to stay valid only during the call, since every field kept is copied into a
    // std::string.
    ViewBuffer buffer(text);
    TableReader reader(file_name, options);
    return reader.read(buffer);
}

TableOutcome cross_table_from_columns(const std::vector<TableColumn>& columns,
                                     const std::string& name, const TableOptions& options) {
    TableReader reader(name, options);
    return reader.read(columns);
}

bool is_numeric_format(std::string_view text) {
    // Decides whether a text starts like the numeric format: its first token after any whitespace
    // is a whole number with an optional sign, ending at whitespace or the end. "3\n..." passes;
    // "3.5", "3,4" and "id,yield" do not.
    std::size_t i = 0;
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t token = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (digits == 0 || (i < text.size() && !space(text[i]))) return false;
    // A header row of tab-separated names whose first is a number ("2026")
    // is a table: its line holds a tab and a field that is not a number.
    const std::size_t line_start = text.find_last_of("\r\n", token) + 1;  // npos + 1 is 0
    const std::size_t line_end = std::min(text.find_first_of("\r\n", i), text.size());
    const std::string_view line = text.substr(line_start, line_end - line_start);
    // Without a tab the line counts as numeric; with one, every token on it must read as a number,
    // an out-of-range one included: "2026\tyield" is a table, "3\t1\t2" is numeric.
    if (line.find('\t') == std::string_view::npos) return true;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t begin = line.find_first_not_of(" \t\v\f", at);
        if (begin == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t\v\f", begin), line.size());
        double value = 0;
        if (parse_number(line.substr(begin, end - begin), value) == NumberRead::not_number) {
            return false;
        }
        at = end;
    }
    return true;
}

bool natural_less(std::string_view a, std::string_view b) {
    // Compares digit runs by value and other bytes as unsigned bytes: "S2" < "S10" because 2 has
    // fewer digits than 10; a digit sorts before a non-digit, so "1" < "a".
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digit_a = is_digit(a[i]), digit_b = is_digit(b[j]);
        if (digit_a && digit_b) {
            std::size_t end_a = i, end_b = j;
            while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
            while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
            // Without leading zeros, a longer run is a larger number.
            while (i + 1 < end_a && a[i] == '0') ++i;
            while (j + 1 < end_b && b[j] == '0') ++j;
            // After leading zeros are dropped, the shorter run is the smaller number; runs of
            // equal length compare digit by digit.
            if (end_a - i != end_b - j) return end_a - i < end_b - j;
            const int order = a.substr(i, end_a - i).compare(b.substr(j, end_b - j));
            if (order != 0) return order < 0;
            i = end_a;
            j = end_b;
        } else if (digit_a != digit_b) {
            return digit_a;  // a number before text
        } else {
            const auto byte_a = static_cast<unsigned char>(a[i]);
            const auto byte_b = static_cast<unsigned char>(b[j]);
            if (byte_a != byte_b) return byte_a < byte_b;
            ++i, ++j;
        }
    }
    // When one string runs out first, it is the smaller: "S1" < "S1a".
    if (i < a.size() || j < b.size()) return j < b.size() && i == a.size();
    // So "07" sorts before "7", and two different strings are never equivalent, which keeps a
    // std::map from merging labels like these.
    return a < b;  // equal but for leading zeros: by bytes
}

std::string quote_text(std::string_view text) {
    // Shows at most QUOTE_LENGTH characters, a valid multi-byte UTF-8 character counting as one,
    // and ends with "..." when cut; control bytes, DEL, the quote, the backslash and any byte
    // outside valid UTF-8 become \xHH, so `a"b` shows as "a\x22b".
    std::string out = "\"";
    std::size_t shown = 0, i = 0;
    while (i < text.size() && shown < QUOTE_LENGTH) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // utf8_length is asked only for bytes from 0x80 up; 0 means the byte is escaped alone and
        // the next byte is tried anew.
        std::size_t length = byte < 0x80 ? 1 : utf8_length(text, i);
        if (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\' || length == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
            length = 1;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
        ++shown;
    }
    if (i < text.size()) out += "...";
    return out + "\"";
}

// The unit is "line" unless one is given.
std::string describe_trait_use(const TableTrait& trait) { return describe_trait_use(trait, "line"); }

std::string describe_trait_use(const TableTrait& trait, const std::string& unit) {
    std::string line = "trait " + quote_text(trait.name) + ": " + std::to_string(trait.used_count) +
                       (trait.used_count == 1 ? " cross" : " crosses") + " used, " +
                       std::to_string(trait.dropped_count) + " dropped";
    if (trait.dropped_count == 0) return line;
    line += " (" + std::to_string(trait.dropped_missing_allele) + " missing an allele, " +
            std::to_string(trait.dropped_missing_value) + " missing the value";
    if (!trait.trial_columns.empty()) {
        std::string columns;
        const std::size_t n = trait.trial_columns.size();
        for (std::size_t i = 0; i < n; ++i) {
            columns += (i == 0 ? "" : i + 1 == n ? " or " : ", ") +
                       quote_text(trait.trial_columns[i]);
        }
        line += ", " + std::to_string(trait.dropped_missing_trial) + " missing " + columns;
    }
    line += ") at " + unit + (trait.dropped_count == 1 ? " " : "s ") +
            join_lines(trait.first_dropped_lines, trait.dropped_count);
    return line;
}

bool TrialColumns::complete(std::size_t i) const {
    // A cross is complete for the trial when every factor present has a level and every covariate
    // and the weight hold a number; within and by may be copies of the environment or block, which
    // only repeats a check.
    if (environment && environment->level[i] == NO_LEVEL) return false;
    if (block && block->level[i] == NO_LEVEL) return false;
    if (within && within->level[i] == NO_LEVEL) return false;
    if (by && by->level[i] == NO_LEVEL) return false;
    for (const NumberColumn& c : covariates) {
        if (std::isnan(c.values[i])) return false;
    }
    return !(weight && std::isnan(weight->values[i]));
}

std::vector<std::string> TrialColumns::names() const {
    // Environment, block, covariates and weight, then within and by only when their name is not
    // listed yet, since they may share a column with the environment or block.
    std::vector<std::string> all;
    if (environment) all.push_back(environment->name);
    if (block) all.push_back(block->name);
    for (const NumberColumn& c : covariates) all.push_back(c.name);
    if (weight) all.push_back(weight->name);
    for (const std::optional<FactorColumn>* factor : {&within, &by}) {
        if (*factor && std::find(all.begin(), all.end(), (*factor)->name) == all.end()) {
            all.push_back((*factor)->name);
        }
    }
    return all;
}

std::string describe_left_out(const CrossTable& table) {
    // Empty when every column had a role, so the caller can skip the line.
    if (table.left_out.empty()) return "";
    std::string line = "columns left out (neither alleles nor traits): ";
    for (std::size_t i = 0; i < table.left_out.size(); ++i) {
        line += (i == 0 ? "" : ", ") + left_out_entry(table, i);
    }
    return line;
}

std::string describe_traits_found(const CrossTable& table) {
    // Empty when the traits were named, since then no choice was made from the values.
    if (!table.traits_by_value) return "";
    std::string line = "traits found by their values: ";
    for (std::size_t i = 0; i < table.traits.size(); ++i) {
        line += (i == 0 ? "" : ", ") + quote_text(table.traits[i].name);
    }
    return line + "; --trait NAME,... chooses them";
}

bool is_identifier_name(std::string_view name) {
    // ASCII letters are lowered by hand and the whole name must match: "ID" and "Rep" count,
    // "plot_id" does not.
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "id" || lower == "rep" || lower == "replicate" || lower == "replication";
}
