#include "permutation/fit_loop.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fit/simplex.h"
#include "permutation/shuffle.h"
#include "run/random_source.h"
#include "run_settings.h"

FitOutcome fit_model(Simplex& simplex, VertexErrors& vertex_errors, const DesignTerms& terms,
                     const PhenotypeVector& phenotypes) {
    const int m = parameter_count;
    FitOutcome outcome{0, 0};
    for (int start_row = 0; start_row <= 1; ++start_row) {
        randomise_simplex(start_row, simplex);
        // Row 0 is evaluated again in the second pass, like every other row;
        // these evaluations are not charged to the budget.
        for (int j = 0; j < m + 1; ++j) vertex_errors[j] = fit_error(simplex[j], terms, phenotypes);
        if (minimise_simplex(simplex, vertex_errors, m, FIT_TOLERANCE, terms, phenotypes) ==
            SimplexEnd::budget_exhausted) {
            ++outcome.budget_messages;
        }
        outcome.evaluations += (m + 1) + evaluation_count;
    }
    return outcome;
}

void print_fit_progress(std::FILE* console, int fit, int budget_messages) {
    for (int i = 0; i < budget_messages; ++i) std::fputs(BUDGET_MESSAGE, console);
    // Truncating remainder: fit 0 gives -1 and prints nothing.
    if ((fit - 1) % 100 == 0) {
        std::fprintf(console, "%3d", static_cast<int>((FIT_COUNT - fit) / 100.0));
    }
    if (budget_messages > 0 || (fit - 1) % 100 == 0) std::fflush(console);
}

namespace {

// What one thread needs of its own to make fits. The first worker uses the
// caller's simplex; the others bring their own.
struct Worker {
    Simplex* simplex;
    VertexErrors* vertex_errors;
    PhenotypeVector phenotypes;
    std::int64_t evaluations = 0;
    struct Own {
        Simplex simplex;
        VertexErrors vertex_errors;
    };
    std::unique_ptr<Own> own;
};

// Fits finish out of order; progress hears of them in order.
struct Progress {
    std::mutex lock;
    const FitProgress* report;
    int next_to_report = 0;
    std::vector<char> finished;
    std::vector<FitOutcome> outcomes;

    void finish(int fit, const FitOutcome& outcome) {
        const std::lock_guard<std::mutex> hold(lock);
        finished[static_cast<std::size_t>(fit)] = 1;
        outcomes[static_cast<std::size_t>(fit)] = outcome;
        const int count = static_cast<int>(finished.size());
        while (next_to_report < count && finished[static_cast<std::size_t>(next_to_report)]) {
            if (*report) (*report)(next_to_report, outcomes[static_cast<std::size_t>(next_to_report)]);
            ++next_to_report;
        }
    }
};

}  // namespace

std::uint64_t random_values_per_fit(int parameters, int crosses) {
    const auto m = static_cast<std::uint64_t>(parameters);
    return m * (m + 1) + m * m + static_cast<std::uint64_t>(std::max(crosses, 2));
}

std::uint32_t state_before_shuffle_for_fit(std::uint32_t first_state, int fit, int parameters,
                                           int crosses) {
    const std::uint64_t shuffle_values = static_cast<std::uint64_t>(std::max(crosses, 2));
    return jump_random_state(first_state, static_cast<std::uint64_t>(fit) *
                                                  random_values_per_fit(parameters, crosses) -
                                              shuffle_values);
}

std::int64_t run_fits(const Design& design, const PhenotypeVector& observed_phenotypes,
                      PhenotypeVector& phenotypes, Simplex& simplex, VertexErrors& vertex_errors,
                      int fit_count, const FitRecords& records, const FitProgress& progress,
                      FitSettings settings) {
    const int m = parameter_count;
    const int crosses = cross_count;
    auto terms = std::make_unique<DesignTerms>();
    index_design(design, *terms, settings.evaluation);
    const std::uint32_t first_state = random_state;

    // All storage of the fits exists before the first fit.
    const int worker_count = std::clamp(settings.workers, 1, std::max(fit_count, 1));
    std::vector<Worker> workers(static_cast<std::size_t>(worker_count));
    for (int w = 0; w < worker_count; ++w) {
        Worker& worker = workers[static_cast<std::size_t>(w)];
        if (w == 0) {
            worker.simplex = &simplex;
            worker.vertex_errors = &vertex_errors;
        } else {
            worker.own = std::make_unique<Worker::Own>();
            worker.simplex = &worker.own->simplex;
            worker.vertex_errors = &worker.own->vertex_errors;
        }
    }
    auto order = std::make_unique<Progress>();
    order->report = &progress;
    order->finished.assign(static_cast<std::size_t>(std::max(fit_count, 0)), 0);
    order->outcomes.assign(static_cast<std::size_t>(std::max(fit_count, 0)), FitOutcome{0, 0});
    std::atomic<int> next_fit{0};

    const auto make_fits = [&](Worker& worker) {
        for (int f = next_fit.fetch_add(1); f < fit_count; f = next_fit.fetch_add(1)) {
            if (f == 0) {
                std::copy(phenotypes, phenotypes + crosses, worker.phenotypes);
                random_state = first_state;
            } else {
                // The shuffle made after fit f - 1, then fit f, as in one run.
                random_state = state_before_shuffle_for_fit(first_state, f, m, crosses);
                shuffle_phenotypes(worker.phenotypes, observed_phenotypes);
            }
            const FitOutcome fit =
                fit_model(*worker.simplex, *worker.vertex_errors, *terms, worker.phenotypes);
            const Simplex& fitted = *worker.simplex;
            const std::size_t column = static_cast<std::size_t>(f);
            for (int p = 0; p < m; ++p) {
                records.estimates[static_cast<std::size_t>(p) * records.stride + column] =
                    fitted[0][p];
            }
            records.r_squared[f] = r_squared(fitted[0], *terms, worker.phenotypes);
            worker.evaluations += fit.evaluations;
            order->finish(f, fit);
        }
    };

    std::vector<std::thread> threads;
    for (int w = 1; w < worker_count; ++w) {
        try {
            threads.emplace_back(make_fits, std::ref(workers[static_cast<std::size_t>(w)]));
        } catch (const std::system_error&) {
            break;  // fewer threads: the fits still all get made
        }
    }
    make_fits(workers[0]);
    for (auto& thread : threads) thread.join();

    random_state = state_before_shuffle_for_fit(first_state, fit_count, m, crosses);
    shuffle_phenotypes(phenotypes, observed_phenotypes);

    std::int64_t evaluations = 0;
    for (const Worker& worker : workers) evaluations += worker.evaluations;
    return evaluations;
}

std::int64_t run_permutation_fits(const Design& design, const PhenotypeVector& observed_phenotypes,
                                  PhenotypeVector& phenotypes, Simplex& simplex,
                                  VertexErrors& vertex_errors, Estimates& estimates,
                                  FitRSquared& fit_r_squared, std::FILE* console,
                                  FitSettings settings) {
    const FitRecords records{&estimates[0][0], FIT_COUNT, fit_r_squared};
    const FitProgress countdown = [console](int fit, const FitOutcome& outcome) {
        print_fit_progress(console, fit, outcome.budget_messages);
    };
    return run_fits(design, observed_phenotypes, phenotypes, simplex, vertex_errors, FIT_COUNT,
                    records, countdown, settings);
}
