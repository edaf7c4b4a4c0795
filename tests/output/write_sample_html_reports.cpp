// Writes the sample pages for the browser check: for each, NAME.html and
// NAME.cells (the number of heat-map cells the page must show, counted from
// the input rather than the page).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "output/html_report_samples.h"

namespace {

bool write(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
    file.close();
    if (!file) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return static_cast<bool>(file);
}

bool write_page(const std::string& folder, const std::string& name, const HtmlReportInput& input) {
    return write(folder + "/" + name + ".html", html_report(input)) &&
           write(folder + "/" + name + ".cells", std::to_string(estimable_pairs(input)) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const bool ok = write_page(folder, "three_alleles", sample_three_alleles()) &&
                    write_page(folder, "thirty_alleles_two_traits", sample_thirty_alleles_two_traits()) &&
                    write_page(folder, "sixty_alleles", sample_sixty_alleles());
    return ok ? 0 : 1;
}
