/*
 * Checks escape_bytes, which turns a byte string into printable text under one of two Keep modes,
 * and is_utf8, which tells whether bytes are well-formed UTF-8. Each table row gives one input
 * with its expected output in both modes. Every escaped byte is written as a backslash, x and two
 * uppercase hex digits.
 */
#include "data/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeBytes, KeepsWhatIsPrintableAndWritesTheRestAsBytes) {
    using namespace std::string_literals;
    // One row per input: the raw text, then the expected output with Keep::ascii and with
    // Keep::utf8.
    const struct {
        std::string text;
        const char* ascii;
        const char* utf8;
    } cases[] = {
        {"quendata.txt", "quendata.txt", "quendata.txt"},
        {"a b", "a b", "a b"},
        {"ex\nact", "ex\\x0Aact", "ex\\x0Aact"},
        {"\x1b[2J\t\r\x7f", "\\x1B[2J\\x09\\x0D\\x7F", "\\x1B[2J\\x09\\x0D\\x7F"},
        {"nul\0!"s, "nul\\x00!", "nul\\x00!"},
        // Quotes only where the text is shown between them; a backslash always.
        {"say \"x\"", "say \\x22x\\x22", "say \"x\""},
        {"a\\x41", "a\\x5Cx41", "a\\x5Cx41"},
        // Printable UTF-8 kept; C1 controls, stray and overlong bytes,
        // surrogates and code points beyond U+10FFFF escaped byte by byte.
        {"\xc3\xa9t\xc3\xa9", "\\xC3\\xA9t\\xC3\\xA9", "\xc3\xa9t\xc3\xa9"},
        {"\xe2\x82\xac \xf0\x9f\x90\x9f", "\\xE2\\x82\\xAC \\xF0\\x9F\\x90\\x9F",
         "\xe2\x82\xac \xf0\x9f\x90\x9f"},
        {"\xc2\x9b" "1m", "\\xC2\\x9B1m", "\\xC2\\x9B1m"},
        {"\xff.txt", "\\xFF.txt", "\\xFF.txt"},
        {"\xc0\xaf", "\\xC0\\xAF", "\\xC0\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
        {"cut \xe2\x82", "cut \\xE2\\x82", "cut \\xE2\\x82"},
    };
    for (const auto& c : cases) {
        // Each failure is tagged with the ascii form, so an input holding control bytes still
        // prints readably.
        EXPECT_EQ(escape_bytes(c.text, Keep::ascii), c.ascii) << c.ascii;
        EXPECT_EQ(escape_bytes(c.text, Keep::utf8), c.utf8) << c.ascii;
    }
}

TEST(EscapeBytes, TellsValidUtf8) {
    // An empty string counts as valid.
    EXPECT_TRUE(is_utf8(""));
    // A control byte is valid UTF-8: is_utf8 checks the encoding, not whether the text is
    // printable as escape_bytes does.
    EXPECT_TRUE(is_utf8("plain \x01 ascii"));
    EXPECT_TRUE(is_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x90\x9f\xf4\x8f\xbf\xbf"));
    for (const char* bad : {"\xff", "\x80", "\xc3", "\xc0\x80", "\xe0\x80\x80", "\xed\xbf\xbf",
                            "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xc3\xa9\xa9"}) {
        // Each rejected input is printed escaped so that its raw bytes show in the failure
        // message.
        EXPECT_FALSE(is_utf8(bad)) << escape_bytes(bad, Keep::ascii);
    }
}

}  // namespace
