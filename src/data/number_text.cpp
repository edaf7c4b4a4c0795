/*
 * Writes doubles through std::to_chars's shortest round-trip form, and names NaN and the
 * infinities, which have no decimal.
 */
#include "data/number_text.h"

#include <charconv>
#include <cmath>

std::string shortest(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}
