// Shared helpers: a data set with the storage of one run around it, exact
// comparison of doubles, a data set's sizes and settings set in one call,
// and a child process that a signal ends part way through its work.
#pragma once

#include <algorithm>
#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data/cross_data.h"
#include "data/data_set.h"
#include "permutation/p_values.h"

// quen's largest parameter count, 24 alleles and their 276 pairs.
inline constexpr int QUEN_MAX_PARAMETERS = 300;

// A data set and what one quen run of it holds: the design and the observed
// phenotypes are the data set's, `phenotypes` what a fit works on.
struct RunStorage {
    DataSet data;
    Design& design = data.design;
    PhenotypeVector& observed_phenotypes = data.phenotypes;
    PhenotypeVector phenotypes;
    Simplex simplex;
    VertexErrors vertex_errors;
    Estimates estimates;
    FitRSquared fit_r_squared;
    PValues p_values;
};

inline std::unique_ptr<RunStorage> make_storage() { return std::make_unique<RunStorage>(); }

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Sets the data set's sizes and settings and sizes every part of the storage
// for them, zeroed (at least one row of design and phenotypes).
inline void set_run_settings(RunStorage& s, int alleles, int crosses, double lower, double upper,
                             int budget, double mean) {
    DataSet& d = s.data;
    d.alleles = alleles;
    d.crosses = crosses;
    d.lower = lower;
    d.upper = upper;
    d.budget = budget;
    d.parameters = alleles + alleles * (alleles - 1) / 2;
    d.mean = mean;
    const auto m = static_cast<std::size_t>(d.parameters);
    const auto rows = static_cast<std::size_t>(std::max(crosses, 1));
    d.design.assign(rows, m);
    d.phenotypes.assign(rows, 0.0);
    s.phenotypes.assign(rows, 0.0);
    s.simplex.assign(m + 1, m);
    s.vertex_errors.assign(m + 1, 0.0);
    s.estimates.assign(m, FIT_COUNT);
    s.fit_r_squared.assign(FIT_COUNT, 0.0);
    s.p_values.assign(m + 1, 0.0);
}

// Sizes the run's storage for a data set that a reader filled; the working
// phenotypes start as the observed ones.
inline void size_for_data(RunStorage& s) {
    const auto m = static_cast<std::size_t>(s.data.parameters);
    s.phenotypes = s.data.phenotypes;
    s.simplex.assign(m + 1, m);
    s.vertex_errors.assign(m + 1, 0.0);
    s.estimates.assign(m, FIT_COUNT);
    s.fit_r_squared.assign(FIT_COUNT, 0.0);
    s.p_values.assign(m + 1, 0.0);
}

// Everything written to a temporary stream, from its start.
inline std::string contents(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
    return text;
}

// The whole content of a file, byte for byte; empty if it cannot be read.
inline std::string read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return "";
    std::string text = contents(file);
    std::fclose(file);
    return text;
}

// Signals from outside that a writer holds until its files are in place;
// SIGKILL, which cannot be held, is left to each test.
inline const std::vector<int> SIGNALS_THAT_CAN_BE_HELD = {SIGUSR1, SIGALRM, SIGPIPE, SIGXCPU,
                                                          SIGTERM, SIGINT,  SIGHUP};

// The signal that a test's stand-in for a system call raises, as if it came
// from outside.
inline int signal_to_raise = 0;

// Runs work() in a child process that meets `signal` (raised by the work
// through signal_to_raise) as a user's run would: at its default action,
// with nothing blocked and no core file. Returns the child's wait status, or
// -1 if there was no child to wait for.
template <class Work>
int status_of_child(int signal, Work work) {
    signal_to_raise = signal;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const struct rlimit no_core {0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        work();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return status;
}

// Whether a wait status is that of a process ended by this signal.
inline bool ended_by(int status, int signal) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}
