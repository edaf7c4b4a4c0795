/*
 * Checks that append adds printf-style output after what the string already holds, for lengths
 * that fit the internal buffer and lengths that do not.
 */
#include "output/append.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using report_text::append;

TEST(Append, EveryLengthComesOutWholeAfterWhatWasThere) {
    // Around the stack buffer's 256 bytes, where the longer path takes over.
    for (const std::size_t length : {0u, 1u, 254u, 255u, 256u, 257u, 10000u}) {
        const std::string text(length, 'x');
        std::string out = "before|";
        append(out, "%s|%d", text.c_str(), 42);
        EXPECT_EQ(out, "before|" + text + "|42") << length;
    }
}

TEST(Append, AWideFieldIsPaddedInFull) {
    std::string out;
    append(out, "%400.3f", 1.5);
    // A width of 400 minus the five characters of 1.500 leaves 395 spaces of padding.
    std::string expected(395, ' ');
    expected += "1.500";
    EXPECT_EQ(out, expected);
}

}  // namespace
