// Text from outside (file names, option values, fields of a data file) as a
// message or a JSON string can show it: no byte of it can start a new line,
// move the cursor or reach a terminal as an escape sequence.
#pragma once

#include <string>
#include <string_view>

enum class Keep {
    ascii,  // only printable ASCII is kept; every other byte is escaped
    utf8,   // printable characters of valid UTF-8 are kept as well
};

// The text with each byte that is not kept written as \xHH (two upper-case
// hexadecimal digits). Control bytes (below 0x20, 0x7F, and the C1 controls
// U+0080 to U+009F) and backslashes are never kept, so an escape in the
// result always stands for one byte of the text; with Keep::ascii double
// quotes are not kept either, as the text is then shown between them.
std::string escape_bytes(std::string_view text, Keep keep);

// The text as every output shows text from a file (labels, trait names):
// unchanged when it is valid UTF-8, else with escape_bytes(text, Keep::utf8),
// so the page, the messages and the text files all write \xHH for a byte
// that is not UTF-8. Its result is valid UTF-8, and showing it again changes
// nothing.
std::string shown_utf8(std::string_view text);

// True when the text is valid UTF-8: shortest forms only, no surrogates,
// nothing beyond U+10FFFF.
bool is_utf8(std::string_view text);
