/*
 * Shows outside text without raw control bytes, built on one strict UTF-8 decoder. utf8_sequence
 * measures one well-formed sequence at a position. escape_bytes uses it to keep printable
 * multi-byte characters and writes every other byte it does not keep as \xHH. is_utf8 walks the
 * text one sequence at a time, and shown_utf8 returns valid text unchanged but escapes the rest.
 */
#include "data/escape.h"

#include <cstdio>

namespace {

// The length of the valid UTF-8 sequence at text[i], and its code point; 0
// when the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t least;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, least = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, least = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, least = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is refused rather than read past it.
    if (text.size() - i < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // The least value catches overlong forms: E0 80 80 decodes to 0, below 0x800, and is refused.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string escape_bytes(std::string_view text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && !(c == '"' && keep == Keep::ascii)) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c >= 0x80 && keep == Keep::utf8) {
            char32_t code = 0;
            const std::size_t length = utf8_sequence(text, i, code);
            // Below 0xA0 are the C1 controls, valid as C2 80 to C2 9F but escaped here. An invalid
            // sequence escapes only its first byte, so the next byte is judged afresh.
            if (length > 0 && code >= 0xA0) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        // Four characters of "\xHH" and the terminator; c is one byte, so always two digits.
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
        ++i;
    }
    return out;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text, i, code);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string shown_utf8(std::string_view text) {
    return is_utf8(text) ? std::string(text) : escape_bytes(text, Keep::utf8);
}
