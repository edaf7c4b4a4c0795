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
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "data/cross_data.h"
#include "data/data_set.h"
#include "permutation/fit_loop.h"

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

// A TSV text as rows of fields, split at every tab (an empty last field kept).
inline std::vector<std::vector<std::string>> tsv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    return rows;
}

// What a program run by run_program did.
struct ProgramRun {
    int status;  // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

// Runs program with args in folder, standard input from stdin_from (else
// /dev/null), standard output to stdout_to when given (out is then ""),
// else caught with standard error in files named by `capture` plus
// ".stdout" and ".stderr", removed once read.
inline ProgramRun run_program(const std::string& program, const std::string& folder,
                              std::vector<std::string> args, const std::string& capture,
                              const std::string& stdout_to = "",
                              const std::string& stdin_from = "") {
    const std::string out_file = stdout_to.empty() ? capture + ".stdout" : stdout_to;
    const std::string err_file = capture + ".stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) ::_exit(127);
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open(stdin_from.empty() ? "/dev/null" : stdin_from.c_str(), O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::dup2(in, 0) < 0) {
            ::_exit(127);
        }
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ProgramRun ran{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                   stdout_to.empty() ? read_file(out_file) : "", read_file(err_file)};
    if (stdout_to.empty()) std::remove(out_file.c_str());
    std::remove(err_file.c_str());
    return ran;
}
