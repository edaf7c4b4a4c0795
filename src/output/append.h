// printf-style formatting onto the end of a string, for the reports that
// are built up line by line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace report_text {

// Appends the formatted text, however long: an ordinary line goes through a
// buffer on the stack, a longer one is formatted again at its full length.
// A format that fails appends nothing.
__attribute__((format(printf, 2, 3))) inline void append(std::string& out, const char* format,
                                                         ...) {
    char line[256];
    std::va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0) return;
    if (static_cast<std::size_t>(length) < sizeof line) {
        out.append(line, static_cast<std::size_t>(length));
        return;
    }
    std::string wide(static_cast<std::size_t>(length) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(wide.data(), wide.size(), format, args);
    va_end(args);
    wide.resize(static_cast<std::size_t>(length));
    out += wide;
}

}  // namespace report_text
