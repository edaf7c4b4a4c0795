// Numbers as every output writes them.
#pragma once

#include <string>

// The shortest decimal that reads back as the same double; "NaN", "Inf" and
// "-Inf" for the values that have no decimal.
std::string shortest(double value);
