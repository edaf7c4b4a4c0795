// A field trial's analysis beside the same analysis without its terms: 24
// alleles, 1000 crosses in 4 environments of 2 blocks, one covariate, the
// default analysis (exact, sum-to-zero, per-effect tests) with K = 1000.
// Prints the median seconds of each and their ratio.
//
// Run: build/bench/quen_trial_bench [repeats]   (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/table_analysis.h"
#include "data/cross_table.h"
#include "platform/cpu_count.h"

namespace {

constexpr int ALLELES = 24;
constexpr int CROSSES = 1000;
constexpr int PERMUTATIONS = 1000;

// Crosses of random parents; each allele adds its own effect, each site and
// block its own, the covariate 0.3 per unit.
std::string trial_table() {
    // A fixed seed makes every run build the same table, so timings from runs and repeats compare
    // the same data.
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> allele(1, ALLELES);
    std::uniform_int_distribution<int> stand(8, 16);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::ostringstream text;
    text << "p1a,p1b,p2a,p2b,site,rep,stand,yield\n";
    for (int i = 0; i < CROSSES; ++i) {
        int a[4];
        // site cycles 0 to 3 and rep flips every four crosses, so each of the 8 site-rep cells
        // gets 125 of the 1000 crosses; cross 5 is site 1, rep index 1, written as rep 2.
        const int site = i % 4;
        const int rep = (i / 4) % 2;
        const int s = stand(random);
        // For site 2, rep 0 and stand 10 the base is 20 + 10 + 0 + 3 = 33, before the alleles and
        // the noise.
        double y = 20.0 + 5.0 * site + 2.0 * rep + 0.3 * s;
        for (int& x : a) {
            x = allele(random);
            // An allele adds 0.25 times its number mod 5, so alleles 2, 7, 12, ... share one
            // effect of 0.5.
            y += 0.25 * (x % 5);
        }
        text << 'A' << a[0] << ",A" << a[1] << ",A" << a[2] << ",A" << a[3] << ",site" << site
             << ',' << rep + 1 << ',' << s << ',' << y + noise(random) << '\n';
    }
    return text.str();
}

double run_seconds(const CrossTable& table, const AnalysisOptions& options) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<TraitAnalysis> result = analyse_table(table, TableModel{}, options);
    // An empty result exits before any timing is printed.
    if (result.empty()) std::exit(1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // With an even count this takes the upper of the two middle values: four repeats give index 2.
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // A count that atoi reads as 0 or below, such as a word, falls back to 1 repeat.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string text = trial_table();
    TableOptions plain_options;
    plain_options.traits = {"yield"};
    // The trial read starts from the plain one, so both analyse the same yield column and differ
    // only in the trial columns named below.
    TableOptions trial_options = plain_options;
    trial_options.environment = "site";
    trial_options.block = "rep";
    trial_options.covariates = {"stand"};
    trial_options.within = "site";
    const TableOutcome plain = read_cross_table(text, "generated", plain_options);
    const TableOutcome trial = read_cross_table(text, "generated", trial_options);
    if (!plain.table || !trial.table) {
        std::fprintf(stderr, "generated table refused: %s%s\n", plain.error.c_str(), trial.error.c_str());
        return 1;
    }
    AnalysisOptions options;
    options.method = Method::exact;
    options.seed = 7;
    options.permutations = PERMUTATIONS;
    options.threads = available_cpus();
    options.choices.coding = Coding::sum_to_zero;
    options.choices.test = TestKind::effect;
    options.choices.rng = Rng::philox;
    std::vector<double> without, with;
    // Alternating the two runs in each repeat spreads any drift in machine load over both timings
    // alike.
    for (int r = 0; r < repeats; ++r) {
        without.push_back(run_seconds(*plain.table, options));
        with.push_back(run_seconds(*trial.table, options));
    }
    std::printf("%d alleles, %d crosses, K = %d, %d threads, median of %d\n", ALLELES, CROSSES,
                PERMUTATIONS, options.threads, repeats);
    std::printf("without the trial's terms   %8.3f s\n", median(without));
    std::printf("4 sites x 2 blocks, 1 covariate, within sites   %8.3f s\n", median(with));
    // The ratio is of the two medians, not the median of per-repeat ratios.
    std::printf("ratio   %.2f\n", median(with) / median(without));
    return 0;
}
