// A way to stop a run from outside (the library's StopRequest; an R session's
// interrupt), without handing it through every layer's arguments: the library
// sets it for the thread that runs an analysis (RunStopScope); code that
// shares the run's work out to other threads takes it along when the work is
// made (current_run_stop()) and asks it between permutations or blocks of
// them (check()), which throws RunStopped. A thread that catches RunStopped
// from its work ends, and the run rethrows it once every thread has ended.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <utility>

struct RunStopped : std::exception {
    const char* what() const noexcept override { return "the analysis was stopped"; }
};

class RunStop {
public:
    explicit RunStop(std::function<bool()> asked) : asked_(std::move(asked)) {}

    // Whether the run is to stop: asks the caller's function, from any
    // thread, until it once says so.
    bool stopped() const {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (!asked_ || !asked_()) return false;
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }
    void check() const {
        if (stopped()) throw RunStopped();
    }

private:
    std::function<bool()> asked_;
    mutable std::atomic<bool> stopped_{false};
};

namespace run_stop_detail {
inline thread_local const RunStop* current = nullptr;
}

// The calling thread's run's stop, or nullptr when nothing can stop it.
inline const RunStop* current_run_stop() { return run_stop_detail::current; }

// Asks a run's stop taken along, if any; throws RunStopped when it says stop.
inline void check_run_stop(const RunStop* stop) {
    if (stop != nullptr) stop->check();
}

// The calling thread runs an analysis that stop can stop, for this scope.
class RunStopScope {
public:
    explicit RunStopScope(const RunStop* stop) : saved_(run_stop_detail::current) {
        run_stop_detail::current = stop;
    }
    ~RunStopScope() { run_stop_detail::current = saved_; }
    RunStopScope(const RunStopScope&) = delete;
    RunStopScope& operator=(const RunStopScope&) = delete;

private:
    const RunStop* saved_;
};
