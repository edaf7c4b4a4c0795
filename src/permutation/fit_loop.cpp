#include "permutation/fit_loop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fit/lanes.h"
#include "fit/simplex.h"
#include "permutation/shuffle.h"
#include "random/random_source.h"

namespace {

// A spent minimisation's best error, kept when it is the smallest so far.
void note_spent(FitOutcome& outcome, const VertexErrors& vertex_errors, int m) {
    const double best_error = vertex_errors[rank_vertices(vertex_errors, m).best];
    if (best_error < outcome.spent_best_error) outcome.spent_best_error = best_error;
}

}  // namespace

FitOutcome fit_model(Simplex& simplex, VertexErrors& vertex_errors, const DesignTerms& terms,
                     const PhenotypeVector& phenotypes, std::uint32_t& random_state) {
    const DataSet& data = *terms.data;
    const int m = data.parameters;
    FitOutcome outcome{0, 0, NONE_SPENT};
    for (int start_row = 0; start_row <= 1; ++start_row) {
        randomise_simplex(data, start_row, simplex, random_state);
        // Row 0 is evaluated again in the second pass, like every other row;
        // these evaluations are not charged to the budget.
        for (int j = 0; j < m + 1; ++j) vertex_errors[j] = fit_error(simplex[j], terms, phenotypes);
        std::int64_t charged = 0;
        if (minimise_simplex(simplex, vertex_errors, m, FIT_TOLERANCE, terms, phenotypes,
                             charged) == SimplexEnd::budget_exhausted) {
            ++outcome.budget_messages;
            note_spent(outcome, vertex_errors, m);
        }
        outcome.evaluations += (m + 1) + charged;
    }
    return outcome;
}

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

namespace {

// The vector moves and the lanes' preparation read and write eight
// coordinates at a time, the last block masked. A masked block still spans
// all eight places: where its unused end lay on the next simplex row or the
// next allocation, it waited on recent stores there (the move, clamped in
// place just before), which cost runs of 6 alleles and 100 crosses some 4%
// of their processor time. Rows and vectors padded to whole blocks keep
// every block on its own data; coordinates m and up are never used.
std::size_t padded_for_blocks(std::size_t m) { return (m + 7) / 8 * 8; }

// Everything that one fit owns while it is made. The random state starts
// meaningless: each fit places its own before its first draw.
struct FitState {
    std::uint32_t random_state = 0;
    PhenotypeVector phenotypes;
    Simplex simplex;
    VertexErrors vertex_errors;
    std::vector<double> column_sums;
    std::vector<double> trial;  // the move being tried

    // Sized for the data; phenotypes zeroed, so that a lane without a fit
    // evaluates zeros. The rows, the column sums and the move have room for
    // whole blocks of eight coordinates (see padded_for_blocks).
    explicit FitState(const DataSet& data) {
        const auto m = static_cast<std::size_t>(data.parameters);
        const std::size_t padded = padded_for_blocks(m);
        phenotypes.assign(static_cast<std::size_t>(data.crosses), 0.0);
        simplex.assign(m + 1, padded);
        vertex_errors.assign(m + 1, 0.0);
        column_sums.assign(padded, 0.0);
        trial.assign(padded, 0.0);
    }
};

// Fits finish out of order; progress hears of them in order.
struct Progress {
    std::mutex lock;
    const FitProgress* report;
    int next_to_report = 0;
    std::vector<char> finished;
    std::vector<FitOutcome> outcomes;
    // A report that threw (a stopped run): no report or fit after it, and
    // run_fits rethrows it once every worker has ended. Caught here because
    // a lane's fit is a coroutine, which must not throw.
    std::exception_ptr failure;
    std::atomic<bool> failed{false};

    void finish(int fit, const FitOutcome& outcome) {
        const std::lock_guard<std::mutex> hold(lock);
        finished[static_cast<std::size_t>(fit)] = 1;
        outcomes[static_cast<std::size_t>(fit)] = outcome;
        if (failure) return;
        const int count = static_cast<int>(finished.size());
        try {
            while (next_to_report < count && finished[static_cast<std::size_t>(next_to_report)]) {
                if (*report) (*report)(next_to_report, outcomes[static_cast<std::size_t>(next_to_report)]);
                ++next_to_report;
            }
        } catch (...) {
            failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    // Whether fits are still wanted.
    bool going() const { return !failed.load(std::memory_order_relaxed); }
};

// What the workers of one run share.
struct SharedRun {
    const DataSet* data;
    const DesignTerms* terms;
    std::uint32_t first_state;
    int fit_count;
    int skipped = 0;  // fits after fit 0 that this run leaves to others
    FitRecords records;
    Progress* order;
    std::atomic<int> next_fit{0};
};

// The random state and phenotypes with which the one-by-one run starts fit f.
void start_fit(FitState& fit, int f, const SharedRun& run) {
    const DataSet& data = *run.data;
    if (f == 0) {
        std::copy(data.phenotypes.begin(), data.phenotypes.end(), fit.phenotypes.begin());
        fit.random_state = run.first_state;
    } else {
        // The shuffle made after fit f - 1, then fit f, as in one run.
        fit.random_state = state_before_shuffle_for_fit(run.first_state, f + run.skipped,
                                                        data.parameters, data.crosses);
        shuffle_phenotypes(fit.phenotypes, data.phenotypes, fit.random_state);
    }
}

void finish_fit(const FitState& fit, int f, const FitOutcome& outcome, const SharedRun& run) {
    const int m = run.data->parameters;
    const std::size_t column = static_cast<std::size_t>(f);
    for (int p = 0; p < m; ++p) {
        run.records.estimates[static_cast<std::size_t>(p) * run.records.stride + column] =
            fit.simplex[0][p];
    }
    run.records.r_squared[f] = r_squared(fit.simplex[0], *run.terms, fit.phenotypes);
    run.order->finish(f, outcome);
}

// One fit at a time: the plain minimiser.
void make_fits_one_by_one(FitState& fit, SharedRun& run, std::int64_t& evaluations) {
    for (int f = run.next_fit.fetch_add(1); f < run.fit_count && run.order->going();
         f = run.next_fit.fetch_add(1)) {
        start_fit(fit, f, run);
        const FitOutcome outcome =
            fit_model(fit.simplex, fit.vertex_errors, *run.terms, fit.phenotypes, fit.random_state);
        evaluations += outcome.evaluations;
        finish_fit(fit, f, outcome, run);
    }
}

// A lane's fits, as a coroutine that waits whenever it needs a fit error. It
// leaves the point in its request, and the worker resumes it with the error
// once every lane waits.
class LaneTask {
public:
    struct promise_type {
        LaneTask get_return_object() {
            return LaneTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
    };
    explicit LaneTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    LaneTask(LaneTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    LaneTask& operator=(LaneTask&&) = delete;
    ~LaneTask() {
        if (handle_) handle_.destroy();
    }
    bool done() const { return handle_.done(); }
    void resume() { handle_.resume(); }

private:
    std::coroutine_handle<promise_type> handle_;
};

// What a waiting lane asks for: the fit error of a point, or the ranks of
// its vertices, which the worker makes for every lane in one pass.
struct LaneRequest {
    bool wants_ranks = false;
    double* point = nullptr;  // clamped in place by the evaluation
    double error = 0.0;
    VertexRanks ranks{};
};

// co_await fit_error_of(...) gives the fit error of the point, evaluated
// together with the other lanes' points.
struct FitErrorOf {
    LaneRequest& request;
    double* point;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {
        request.wants_ranks = false;
        request.point = point;
    }
    double await_resume() const noexcept { return request.error; }
};

// co_await RanksOf{...} gives rank_vertices of the lane's vertex errors as
// they stand in the lanes' data.
struct RanksOf {
    LaneRequest& request;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept { request.wants_ranks = true; }
    VertexRanks await_resume() const noexcept { return request.ranks; }
};

// The fits of one lane: fit_model and minimise_simplex step for step, each
// fit error and each ranking awaited; the moves by their vectorised forms,
// which give the same bits. Every vertex error is copied into the lanes'
// data for the ranking as it is set; the swap onto row 0 needs no copy, as
// every row is evaluated again before the next ranking.
LaneTask make_lane_fits(SharedRun& run, FitState& fit, LaneRequest& request, LaneData& data,
                        int lane, std::int64_t& evaluations) {
    const DataSet& set = *run.data;
    const int m = set.parameters;
    const std::int64_t budget = set.budget;
    Simplex& simplex = fit.simplex;
    VertexErrors& vertex_errors = fit.vertex_errors;
    double* const column_sums = fit.column_sums.data();
    double* const trial = fit.trial.data();
    const int lanes = data.lanes;
    const auto copy_error = [&data, &vertex_errors, lane, lanes](int j) {
        data.vertex_errors[j * lanes + lane] = vertex_errors[j];
    };
    for (int f = run.next_fit.fetch_add(1); f < run.fit_count && run.order->going();
         f = run.next_fit.fetch_add(1)) {
        start_fit(fit, f, run);
        set_lane_phenotypes(data, lane, fit.phenotypes);
        FitOutcome outcome{0, 0, NONE_SPENT};
        for (int start_row = 0; start_row <= 1; ++start_row) {
            randomise_simplex(set, start_row, simplex, fit.random_state);
            for (int j = 0; j < m + 1; ++j) {
                vertex_errors[j] = co_await FitErrorOf{request, simplex[j]};
                copy_error(j);
            }
            std::int64_t charged = 0;
            sum_columns(simplex, m, column_sums);
            for (;;) {
                const auto [best, worst, second] = co_await RanksOf{request};
                const double spread = vertex_spread(vertex_errors[worst], vertex_errors[best]);
                if (!(spread >= FIT_TOLERANCE)) {
                    move_best_to_row_0(simplex, vertex_errors, m, best);
                    break;
                }
                if (charged > budget) {
                    ++outcome.budget_messages;
                    note_spent(outcome, vertex_errors, m);
                    break;
                }
                charged += 2;

                simplex_trial_point_vectorised(simplex, column_sums, m, worst, -1.0, trial);
                const double reflected = co_await FitErrorOf{request, trial};
                keep_if_better_vectorised(simplex, vertex_errors, column_sums, m, worst, trial,
                                          reflected);
                copy_error(worst);
                if (!(reflected > vertex_errors[best])) {
                    simplex_trial_point_vectorised(simplex, column_sums, m, worst, 2.0, trial);
                    const double expanded = co_await FitErrorOf{request, trial};
                    keep_if_better_vectorised(simplex, vertex_errors, column_sums, m, worst, trial,
                                              expanded);
                    copy_error(worst);
                } else if (!(reflected < vertex_errors[second])) {
                    const double saved = vertex_errors[worst];
                    simplex_trial_point_vectorised(simplex, column_sums, m, worst, 0.5, trial);
                    const double contracted = co_await FitErrorOf{request, trial};
                    keep_if_better_vectorised(simplex, vertex_errors, column_sums, m, worst, trial,
                                              contracted);
                    copy_error(worst);
                    if (contracted >= saved) {
                        // Shrink toward the best vertex, column_sums the scratch copy.
                        for (int i = 0; i <= m; ++i) {
                            if (i == best) continue;
                            shrink_row(simplex, m, i, best, column_sums);
                            vertex_errors[i] = co_await FitErrorOf{request, column_sums};
                            copy_error(i);
                        }
                        charged += m;
                        sum_columns(simplex, m, column_sums);
                    }
                } else {
                    charged -= 1;
                }
            }
            outcome.evaluations += (m + 1) + charged;
        }
        evaluations += outcome.evaluations;
        finish_fit(fit, f, outcome, run);
    }
}

// What one worker needs of its own: a fit's storage per lane, and the lanes' data.
struct Worker {
    int lanes;  // 1: one fit at a time
    LaneData data;
    std::vector<FitState> fits;  // one per lane
    LaneRequest requests[MAX_LANES];
    std::vector<double> idle_point;  // zeros, evaluated in a lane that has no fit left
    std::int64_t evaluations = 0;
    std::vector<LaneTask> tasks;
};

// Resumes every lane's fits until each has none left. Whenever every lane
// still at work waits, ranks the vertices of all lanes in one pass for
// those that asked, and once all wait on a fit error, evaluates all lanes
// in one pass.
void make_fits_in_lanes(Worker& worker, const DesignTerms& terms) {
    const int lanes = worker.lanes;
    const int m = terms.data->parameters;
    double* points[MAX_LANES];
    const PhenotypeVector* phenotypes[MAX_LANES];
    double errors[MAX_LANES];
    VertexRanks ranks[MAX_LANES];
    const auto wants_ranks = [&worker](int l) {
        return !worker.tasks[static_cast<std::size_t>(l)].done() && worker.requests[l].wants_ranks;
    };
    for (;;) {
        bool ranking = false;
        for (int l = 0; l < lanes; ++l) {
            LaneTask& task = worker.tasks[static_cast<std::size_t>(l)];
            if (!task.done()) task.resume();
            ranking = ranking || wants_ranks(l);
        }
        while (ranking) {
            rank_lane_vertices(worker.data, m, ranks);
            ranking = false;
            for (int l = 0; l < lanes; ++l) {
                if (!wants_ranks(l)) continue;
                worker.requests[l].ranks = ranks[l];
                worker.tasks[static_cast<std::size_t>(l)].resume();
                ranking = ranking || wants_ranks(l);
            }
        }
        bool waiting = false;
        for (int l = 0; l < lanes; ++l) {
            phenotypes[l] = &worker.fits[l].phenotypes;
            if (worker.tasks[static_cast<std::size_t>(l)].done()) {
                points[l] = worker.idle_point.data();
            } else {
                points[l] = worker.requests[l].point;
                waiting = true;
            }
        }
        if (!waiting) return;
        lane_fit_errors(points, phenotypes, terms, worker.data, errors);
        for (int l = 0; l < lanes; ++l) worker.requests[l].error = errors[l];
    }
}

void make_fits(Worker& worker, SharedRun& run) {
    if (worker.lanes == 1) {
        make_fits_one_by_one(worker.fits[0], run, worker.evaluations);
    } else {
        make_fits_in_lanes(worker, *run.terms);
    }
}

// A worker with its storage and its lanes' coroutines; empty when the memory
// for them cannot be had.
std::unique_ptr<Worker> new_worker(int lanes, SharedRun& run) {
    try {
        const DataSet& data = *run.data;
        auto worker = std::make_unique<Worker>();
        worker->lanes = lanes;
        // Lanes without a fit evaluate zeros, never garbage.
        worker->idle_point.assign(padded_for_blocks(static_cast<std::size_t>(data.parameters)),
                                  0.0);
        worker->fits.reserve(static_cast<std::size_t>(lanes));
        for (int l = 0; l < lanes; ++l) worker->fits.emplace_back(data);
        if (lanes > 1) {
            make_lane_data(worker->data, data, lanes);
            worker->tasks.reserve(static_cast<std::size_t>(lanes));
            for (int l = 0; l < lanes; ++l) {
                worker->tasks.push_back(make_lane_fits(run, worker->fits[l], worker->requests[l],
                                                       worker->data, l, worker->evaluations));
            }
        }
        return worker;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int lanes_for(const FitSettings& settings) {
    if (settings.evaluation == Evaluation::dense || settings.lanes == 1) return 1;
    if (settings.lanes != 0 && lane_count_supported(settings.lanes)) return settings.lanes;
    return widest_lane_count();
}

}  // namespace

std::int64_t run_fits(const DataSet& data, FitRun& fit_run, int fit_count,
                      const FitRecords& records, const FitProgress& progress, int first_fit) {
    const FitSettings& settings = fit_run.settings;
    const int m = data.parameters;
    const int crosses = data.crosses;
    const int count = std::max(fit_count, 0);

    // All storage of the fits exists before the first fit.
    std::unique_ptr<DesignTerms> terms;
    std::unique_ptr<Progress> order;
    std::vector<std::unique_ptr<Worker>> workers;
    try {
        terms = std::make_unique<DesignTerms>();
        index_design(data, *terms, settings.evaluation);
        order = std::make_unique<Progress>();
        order->finished.assign(static_cast<std::size_t>(count), 0);
        order->outcomes.assign(static_cast<std::size_t>(count), FitOutcome{0, 0, NONE_SPENT});
        workers.reserve(static_cast<std::size_t>(std::max(settings.workers, 1)));
    } catch (const std::bad_alloc&) {
        return FITS_OUT_OF_MEMORY;
    }
    order->report = &progress;

    SharedRun run;
    run.data = &data;
    run.terms = terms.get();
    run.first_state = fit_run.random_state;
    run.fit_count = fit_count;
    run.skipped = fit_count > 1 ? std::max(first_fit, 1) - 1 : 0;
    run.records = records;
    run.order = order.get();

    const int lanes = lanes_for(settings);
    // Workers beyond one per lane's fit would find nothing to do.
    const int wanted = std::clamp(settings.workers, 1, std::max((count + lanes - 1) / lanes, 1));
    for (int w = 0; w < wanted; ++w) {
        std::unique_ptr<Worker> worker = new_worker(lanes, run);
        if (!worker) break;  // fewer workers: the fits still all get made
        workers.push_back(std::move(worker));
    }
    if (workers.empty()) return FITS_OUT_OF_MEMORY;

    std::vector<std::thread> threads;
    try {
        threads.reserve(workers.size());
        for (std::size_t w = 1; w < workers.size(); ++w) {
            threads.emplace_back(make_fits, std::ref(*workers[w]), std::ref(run));
        }
    } catch (const std::system_error&) {
        // fewer threads, as with fewer workers
    } catch (const std::bad_alloc&) {
    }
    make_fits(*workers[0], run);
    for (auto& thread : threads) thread.join();
    if (order->failure) std::rethrow_exception(order->failure);

    fit_run.random_state =
        state_before_shuffle_for_fit(run.first_state, fit_count + run.skipped, m, crosses);
    shuffle_phenotypes(fit_run.phenotypes, data.phenotypes, fit_run.random_state);

    std::int64_t evaluations = 0;
    for (const auto& worker : workers) evaluations += worker->evaluations;
    fit_run.evaluations += evaluations;
    return evaluations;
}

std::int64_t run_permutation_fits(const DataSet& data, FitRun& run, Estimates& estimates,
                                  FitRSquared& fit_r_squared, const FitProgress& progress) {
    try {
        estimates.assign(static_cast<std::size_t>(data.parameters), FIT_COUNT);
        fit_r_squared.assign(FIT_COUNT, 0.0);
    } catch (const std::bad_alloc&) {
        return FITS_OUT_OF_MEMORY;
    }
    const FitRecords records{estimates.data(), FIT_COUNT, fit_r_squared.data()};
    return run_fits(data, run, FIT_COUNT, records, progress);
}
