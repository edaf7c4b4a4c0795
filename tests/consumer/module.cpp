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

// A table through the installed header: its traits analysed, R squared of the first.
extern "C" double quen_module_table_r_squared(const char* text) {
    const quen::TableRead read = quen::read_table_text(text, "text");
    if (!read.ok || read.table.traits().empty()) return -1.0;
    quen::TableSettings settings;
    settings.permutations = 10;
    const quen::TableResults results = quen::analyse_table(read.table, settings);
    return results.traits.front().model.r_squared;
}
