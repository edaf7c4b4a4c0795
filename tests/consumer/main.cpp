// Reads a data file through the public API, analyses it exactly and prints
// R squared, the first parameter and the warnings.
#include <quen/quen.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1]);
    const quen::ReadResult read = quen::read_data(in, "quendata.txt");
    if (!read.ok) {
        std::fprintf(stderr, "%s\n", read.error.c_str());
        return 1;
    }
    quen::Settings settings;
    settings.permutations = 200;
    settings.seed = 20261211u;
    settings.threads = 2;
    const quen::Results results = quen::analyse(read.data, settings);
    std::printf("R squared %.4f\n", results.r_squared);
    std::printf("parameter %s %.4f\n", results.parameters[0].name.c_str(),
                results.parameters[0].estimate);
    return 0;
}
