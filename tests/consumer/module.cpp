// A shared module around the library: links only if the library is
// position-independent.
#include <quen/quen.h>

#include <sstream>

extern "C" double quen_module_r_squared(const char* text) {
    std::istringstream in(text);
    const quen::ReadResult read = quen::read_data(in, "text");
    if (!read.ok) return -1.0;
    quen::Settings settings;
    settings.permutations = 10;
    return quen::analyse(read.data, settings).r_squared;
}
