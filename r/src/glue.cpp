// The R package's bridge to the library, through its public header alone: a
// data frame's columns in, the results as R values out, and the readers of
// quenx's files (read_quenx). Nothing here prints; errors become R conditions.
#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quen/quen.h"

// An error of the package's own: Rcpp names the R condition after the C++
// exception's type, so R code catches it as class "quen_error" (after it,
// "C++Error", "error", "condition").
struct quen_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace {

// The name that the library's messages give the data frame.
const std::string FRAME_NAME = "data";

// A message without its "Error: " and the frame's name: R's error says which argument.
std::string frame_message(std::string error) {
    for (const std::string lead : {std::string("Error: "), FRAME_NAME + ": "}) {
        if (error.rfind(lead, 0) == 0) error.erase(0, lead.size());
    }
    return error;
}

Rcpp::RObject json_to_r(const nlohmann::json& value) {
    using nlohmann::json;
    switch (value.type()) {
        case json::value_t::null: return R_NilValue;
        case json::value_t::boolean: return Rcpp::wrap(value.get<bool>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return Rcpp::wrap(value.get<double>());
        case json::value_t::string: return Rcpp::wrap(value.get<std::string>());
        case json::value_t::array: {
            Rcpp::List list(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) list[i] = json_to_r(value[i]);
            return list;
        }
        case json::value_t::object: {
            Rcpp::List list(value.size());
            Rcpp::CharacterVector names(value.size());
            std::size_t i = 0;
            for (const auto& [key, item] : value.items()) {
                list[i] = json_to_r(item);
                names[i] = key;
                ++i;
            }
            list.attr("names") = names;
            return list;
        }
        default: return R_NilValue;
    }
}

bool is_logical_column(const std::string& name) { return name == "estimable" || name == "fixed"; }
bool is_text_column(const std::string& name) {
    return name == "trait" || name == "term" || name == "kind" || name == "allele_1" ||
           name == "allele_2" || name == "bound" || name == "parameter";
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
        if (end == std::string_view::npos) return parts;
        begin = end + 1;
    }
}

}  // namespace

// The columns of a PREFIX.tsv text, typed as its columns are: estimable and
// fixed logical, parameter, kind, bound (and trait) text, the others numbers
// read to the double that the text stands for. NA is a missing value; NaN,
// Inf and -Inf are those values. name names the text in errors.
// [[Rcpp::export]]
Rcpp::List quen_parse_tsv(std::string text, std::string name) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) throw quen_error(name + ": empty");
    const std::vector<std::string_view> lines = split(text, '\n');
    const std::vector<std::string_view> header = split(lines[0], '\t');
    const std::size_t rows = lines.size() - 1;
    const std::size_t columns = header.size();
    std::vector<Rcpp::RObject> values(columns);
    std::vector<std::string> names(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        names[c] = std::string(header[c]);
        if (is_logical_column(names[c])) {
            values[c] = Rcpp::LogicalVector(rows);
        } else if (is_text_column(names[c])) {
            values[c] = Rcpp::CharacterVector(rows);
        } else {
            values[c] = Rcpp::NumericVector(rows);
        }
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::vector<std::string_view> fields = split(lines[r + 1], '\t');
        const std::string place = name + ": line " + std::to_string(r + 2);
        if (fields.size() != columns) {
            throw quen_error(place + ": " + std::to_string(fields.size()) + " fields, but the header has " +
                       std::to_string(columns));
        }
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string_view field = fields[c];
            const bool missing = field == "NA";
            if (is_logical_column(names[c])) {
                Rcpp::LogicalVector column(values[c]);
                if (missing) {
                    column[r] = NA_LOGICAL;
                } else if (field == "TRUE" || field == "FALSE") {
                    column[r] = field == "TRUE";
                } else {
                    throw quen_error(place + ", column " + names[c] + ": \"" + std::string(field) +
                               "\" is not TRUE, FALSE or NA");
                }
            } else if (is_text_column(names[c])) {
                Rcpp::CharacterVector column(values[c]);
                column[r] = missing ? Rcpp::String(NA_STRING) : Rcpp::String(std::string(field));
            } else {
                Rcpp::NumericVector column(values[c]);
                double value = 0.0;
                if (missing) {
                    value = NA_REAL;
                } else if (field == "NaN") {
                    value = R_NaN;
                } else if (field == "Inf") {
                    value = R_PosInf;
                } else if (field == "-Inf") {
                    value = R_NegInf;
                } else {
                    // from_chars rounds correctly: the double that the
                    // shortest text was written for, bit for bit.
                    const char* end = field.data() + field.size();
                    const auto read = std::from_chars(field.data(), end, value);
                    if (read.ec != std::errc() || read.ptr != end) {
                        throw quen_error(place + ", column " + names[c] + ": \"" + std::string(field) +
                                   "\" is not a number");
                    }
                }
                column[r] = value;
            }
        }
    }
    Rcpp::List out(columns);
    for (std::size_t c = 0; c < columns; ++c) out[c] = values[c];
    out.attr("names") = Rcpp::wrap(names);
    return out;
}

// A JSON text as R values: objects as named lists, arrays as lists, null as
// NULL, numbers as doubles.
// [[Rcpp::export]]
Rcpp::RObject quen_parse_json(std::string text, std::string name) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw quen_error(name + ": not JSON: " + std::string(e.what()));
    }
    return json_to_r(value);
}

// Threads when none are asked for, as quenx counts them: Slurm's allotment
// within the affinity mask, or the mask; and quenx's warning when Slurm's
// value is refused or cut ("" when none), which R raises as a quen_warning.
// [[Rcpp::export]]
Rcpp::List quen_default_threads() {
    const quen::DefaultThreads threads = quen::default_threads();
    const std::string& warning = threads.warning;
    return Rcpp::List::create(
        Rcpp::Named("threads") = threads.threads,
        Rcpp::Named("warning") = warning.rfind("Warning: ", 0) == 0 ? warning.substr(9) : warning);
}

namespace {

// The effects as the columns of PREFIX.tsv: NA where the TSV says NA.
Rcpp::List effect_columns(const quen::TableResults& results) {
    std::size_t rows = 0;
    for (const auto& trait : results.traits) rows += trait.terms.size();
    Rcpp::CharacterVector trait(rows), term(rows), kind(rows), allele_1(rows), allele_2(rows),
        bound(rows);
    Rcpp::NumericVector estimate(rows), se(rows), p_legacy(rows), p_two_sided(rows),
        p_max_t(rows), t(rows);
    Rcpp::LogicalVector estimable(rows), fixed(rows);
    const auto number = [](double x) { return std::isnan(x) ? NA_REAL : x; };
    const auto text = [](const std::string& x) {
        return x.empty() ? Rcpp::String(NA_STRING) : Rcpp::String(x);
    };
    std::size_t r = 0;
    for (const auto& trait_results : results.traits) {
        for (const quen::Term& x : trait_results.terms) {
            trait[r] = x.trait;
            term[r] = x.term;
            kind[r] = x.kind;
            allele_1[r] = text(x.allele_1);
            allele_2[r] = text(x.allele_2);
            estimate[r] = number(x.estimate);
            se[r] = number(x.standard_error);
            bound[r] = !x.estimable                   ? Rcpp::String(NA_STRING)
                       : x.bound == quen::Bound::lower ? Rcpp::String("lower")
                       : x.bound == quen::Bound::upper ? Rcpp::String("upper")
                                                       : Rcpp::String("free");
            estimable[r] = x.estimable;
            p_legacy[r] = number(x.p_legacy);
            p_two_sided[r] = number(x.p_two_sided);
            p_max_t[r] = number(x.p_max_t);
            t[r] = number(x.t);
            fixed[r] = x.fixed;
            ++r;
        }
    }
    return Rcpp::List::create(
        Rcpp::Named("trait") = trait, Rcpp::Named("term") = term, Rcpp::Named("kind") = kind,
        Rcpp::Named("allele_1") = allele_1, Rcpp::Named("allele_2") = allele_2,
        Rcpp::Named("estimate") = estimate, Rcpp::Named("se") = se, Rcpp::Named("bound") = bound,
        Rcpp::Named("estimable") = estimable, Rcpp::Named("p_legacy") = p_legacy,
        Rcpp::Named("p_two_sided") = p_two_sided, Rcpp::Named("p_max_t") = p_max_t,
        Rcpp::Named("t") = t, Rcpp::Named("fixed") = fixed);
}

// The model lines as the columns of PREFIX.model.tsv (counts as doubles, as
// the TSV reader gives them).
// A field trial's columns of the model, as PREFIX.model.tsv has them.
void add_trial_columns(const quen::TableResults& results, Rcpp::List& columns) {
    const std::size_t n = results.traits.size();
    const auto number = [](double x) { return std::isnan(x) ? NA_REAL : x; };
    const auto text = [](const std::string& x) {
        return x.empty() ? Rcpp::String(NA_STRING) : Rcpp::String(x);
    };
    Rcpp::NumericVector partial(n), f(n), genetic_df(n), residual_df(n), nuisance_rss(n);
    Rcpp::CharacterVector within(n), weight(n);
    const auto& sources = results.traits[0].model.shares;
    std::vector<Rcpp::NumericVector> shares(sources.size(), Rcpp::NumericVector(n));
    for (auto& column : shares) column = Rcpp::NumericVector(n);
    for (std::size_t i = 0; i < n; ++i) {
        const quen::TraitModel& m = results.traits[i].model;
        partial[i] = number(m.genetic_partial_r_squared);
        f[i] = number(m.global_f);
        genetic_df[i] = m.genetic_df;
        residual_df[i] = m.residual_df;
        nuisance_rss[i] = number(m.nuisance_rss);
        within[i] = text(m.permuted_within);
        weight[i] = text(m.weight);
        for (std::size_t s = 0; s < shares.size() && s < m.shares.size(); ++s) {
            shares[s][i] = number(m.shares[s].second);
        }
    }
    columns["genetic_partial_r_squared"] = partial;
    columns["global_f"] = f;
    columns["genetic_df"] = genetic_df;
    columns["residual_df"] = residual_df;
    columns["nuisance_rss"] = nuisance_rss;
    columns["permuted_within"] = within;
    columns["weight"] = weight;
    for (std::size_t s = 0; s < shares.size(); ++s) columns["share_" + sources[s].first] = shares[s];
    if (!results.traits[0].model.gxe) return;
    Rcpp::NumericVector gxe_f(n), gxe_df(n), gxe_residual_df(n), gxe_p(n);
    for (std::size_t i = 0; i < n; ++i) {
        const quen::TraitModel& m = results.traits[i].model;
        gxe_f[i] = number(m.gxe_f);
        gxe_df[i] = m.gxe_df;
        gxe_residual_df[i] = m.gxe_residual_df;
        gxe_p[i] = number(m.gxe_p);
    }
    columns["gxe_f"] = gxe_f;
    columns["gxe_df"] = gxe_df;
    columns["gxe_residual_df"] = gxe_residual_df;
    columns["gxe_p"] = gxe_p;
}

Rcpp::List model_columns(const quen::TableResults& results) {
    const std::size_t n = results.traits.size();
    Rcpp::CharacterVector trait(n);
    Rcpp::NumericVector used(n), dropped(n), rank(n), parameters(n), r_squared(n), p_two_sided(n),
        p_legacy(n), rss(n), tss(n), warnings(n);
    for (std::size_t i = 0; i < n; ++i) {
        const quen::TraitModel& m = results.traits[i].model;
        trait[i] = m.trait;
        used[i] = static_cast<double>(m.crosses_used);
        dropped[i] = static_cast<double>(m.crosses_dropped);
        rank[i] = m.rank;
        parameters[i] = m.parameters;
        r_squared[i] = m.r_squared;
        p_two_sided[i] = m.r_squared_p_two_sided;
        p_legacy[i] = m.r_squared_p_legacy;
        rss[i] = m.residual_sum_of_squares;
        tss[i] = m.total_sum_of_squares;
        warnings[i] = static_cast<double>(results.traits[i].warnings.size());
    }
    Rcpp::List columns = Rcpp::List::create(
        Rcpp::Named("trait") = trait, Rcpp::Named("crosses_used") = used,
        Rcpp::Named("crosses_dropped") = dropped, Rcpp::Named("rank") = rank,
        Rcpp::Named("parameters") = parameters, Rcpp::Named("r_squared") = r_squared,
        Rcpp::Named("r_squared_p_two_sided") = p_two_sided,
        Rcpp::Named("r_squared_p_legacy") = p_legacy, Rcpp::Named("rss") = rss,
        Rcpp::Named("tss") = tss, Rcpp::Named("warnings") = warnings);
    if (n > 0 && results.traits[0].model.trial) add_trial_columns(results, columns);
    return columns;
}

// What else each trait has, in the layout of quenx's JSON, which read_quenx reads.
Rcpp::List trait_details(const quen::TableResults& results) {
    Rcpp::List traits(results.traits.size());
    for (std::size_t i = 0; i < results.traits.size(); ++i) {
        const quen::TraitResults& trait = results.traits[i];
        Rcpp::List warnings(trait.warnings.size());
        for (std::size_t w = 0; w < trait.warnings.size(); ++w) warnings[w] = trait.warnings[w];
        traits[i] = Rcpp::List::create(
            Rcpp::Named("trait") = trait.model.trait,
            Rcpp::Named("phenotype_mean") = trait.model.phenotype_mean,
            Rcpp::Named("optimum_certified") = trait.model.optimum_certified,
            Rcpp::Named("per_effect_tests_withheld") = trait.model.per_effect_tests_withheld,
            Rcpp::Named("warnings") = warnings);
    }
    return traits;
}

// The R session's side of a run: the library asks it, from any of the run's
// threads, whether to stop; on the session's own thread (the one R runs on,
// which takes a share of every phase's work) it looks for an interrupt
// (Ctrl-C) at most every 50 ms and shows the progress. R's API is called from
// that thread alone, and only inside R_ToplevelExec, so that no longjmp
// crosses the library's C++ frames: an interrupt, or an error in the
// progress function, makes R_ToplevelExec return FALSE, and the run stops.
class SessionWatch {
public:
    // progress: an R function (done, total, seconds, finished), or NULL for
    // none, called once the run has taken show_after seconds, and at its end
    // if it was (the observer hears the fits of the permutations, not the
    // per-effect tests after them, which R shows as such); interrupt_after: for the tests, a Ctrl-C (SIGINT raised here)
    // at that look of the session's thread, 0 for none.
    SessionWatch(SEXP progress, double show_after, int interrupt_after)
        : progress_(progress),
          show_after_(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(show_after))),
          interrupt_after_(interrupt_after) {}

    // The observer: the permutations done, from one thread at a time.
    void heard(int done, int total) {
        done_.store(done, std::memory_order_relaxed);
        total_.store(total, std::memory_order_relaxed);
    }

    // The StopRequest.
    bool stop() {
        if (interrupted_.load(std::memory_order_relaxed)) return true;
        if (std::this_thread::get_id() != session_) return false;
        ++looks_;
        const Clock::time_point now = Clock::now();
        bool look = now - last_look_ >= LOOK_EVERY;
        if (interrupt_after_ > 0 && looks_ == interrupt_after_) {
            std::raise(SIGINT);
            look = true;
        }
        if (!look) return false;
        last_look_ = now;
        if (!R_ToplevelExec(check_interrupt, nullptr)) {
            interrupted_.store(true, std::memory_order_relaxed);
            return true;
        }
        if (progress_ != R_NilValue && now - started_ >= show_after_ &&
            (!shown_ || now - last_shown_ >= SHOW_EVERY)) {
            show(now);
        }
        return interrupted_.load(std::memory_order_relaxed);
    }

    // After a whole run: its line at 100% when one was shown.
    void finish() {
        if (shown_) show(Clock::now(), true);
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds LOOK_EVERY{50};
    static constexpr std::chrono::milliseconds SHOW_EVERY{250};

    struct Shown {
        SEXP function;
        double done;
        double total;
        double seconds;
        bool finished;
    };

    static void check_interrupt(void*) { R_CheckUserInterrupt(); }
    static void call_progress(void* data) {
        const Shown& s = *static_cast<const Shown*>(data);
        SEXP done = PROTECT(Rf_ScalarReal(s.done));
        SEXP total = PROTECT(Rf_ScalarReal(s.total));
        SEXP seconds = PROTECT(Rf_ScalarReal(s.seconds));
        SEXP finished = PROTECT(Rf_ScalarLogical(s.finished ? TRUE : FALSE));
        SEXP call = PROTECT(Rf_lang5(s.function, done, total, seconds, finished));
        Rf_eval(call, R_GlobalEnv);
        UNPROTECT(5);
    }

    void show(Clock::time_point now, bool finished = false) {
        shown_ = true;
        last_shown_ = now;
        Shown s{progress_, static_cast<double>(done_.load(std::memory_order_relaxed)),
                static_cast<double>(total_.load(std::memory_order_relaxed)),
                std::chrono::duration<double>(now - started_).count(), finished};
        if (!R_ToplevelExec(call_progress, &s)) interrupted_.store(true, std::memory_order_relaxed);
    }

    const std::thread::id session_ = std::this_thread::get_id();
    SEXP progress_;
    const Clock::duration show_after_;
    const int interrupt_after_;
    std::atomic<bool> interrupted_{false};
    std::atomic<int> done_{0};
    std::atomic<int> total_{0};
    // The session's thread's alone:
    int looks_ = 0;
    const Clock::time_point started_ = Clock::now();
    // The first ask looks at once.
    Clock::time_point last_look_ = started_ - LOOK_EVERY;
    Clock::time_point last_shown_ = started_;
    bool shown_ = false;
};

quen::Column column_of(const std::string& name, SEXP values) {
    quen::Column column;
    column.name = name;
    if (TYPEOF(values) == STRSXP) {
        column.is_text = true;
        const Rcpp::CharacterVector text(values);
        for (R_xlen_t i = 0; i < text.size(); ++i) {
            if (STRING_ELT(values, i) == NA_STRING) {
                column.text.emplace_back();
            } else {
                column.text.emplace_back(std::string(text[i]));
            }
        }
    } else {
        // NA and NaN alike are missing.
        column.numbers = Rcpp::as<std::vector<double>>(values);
    }
    return column;
}

}  // namespace

// Analyses each trait of the data frame's columns (character or double) as
// quenx analyses a table, returning the results as R values: the effects and
// the model as the columns of PREFIX.tsv and PREFIX.model.tsv, the traits'
// details as PREFIX.json has them, each trait's use of the rows and every
// permutation's R squared for the plot. A refused table or setting gives
// list(error = ...). coding: "legacy", "sum-to-zero" or "reference";
// reference: the allele's label when coding is "reference". rng: "philox"
// or "legacy", the permutations' stream. progress, show_after and
// interrupt_after: SessionWatch's. An interrupt (Ctrl-C) stops the run and
// is R's interrupt again once the run has ended, with nothing kept.
// [[Rcpp::export]]
Rcpp::List quen_analyse_columns(Rcpp::List data, std::vector<std::string> alleles,
                                std::vector<std::string> traits, std::string method,
                                int permutations, double seed, double lower, double upper,
                                int budget, int threads, std::string coding,
                                std::string reference, std::string test, std::string rng,
                                Rcpp::List trial, SEXP progress, double show_after,
                                int interrupt_after) {
    const auto refused = [](const std::string& message) {
        return Rcpp::List::create(Rcpp::Named("error") = frame_message(message));
    };
    const std::vector<std::string> names = Rcpp::as<std::vector<std::string>>(data.names());
    std::vector<quen::Column> columns;
    for (R_xlen_t c = 0; c < data.size(); ++c) {
        columns.push_back(column_of(names[static_cast<std::size_t>(c)], data[c]));
    }
    quen::TableOptions options{alleles, traits, {}};
    // The field trial's columns: each "" or absent when not named.
    const auto named = [&trial](const char* key) {
        return trial.containsElementNamed(key) ? Rcpp::as<std::string>(trial[key]) : std::string();
    };
    options.environment = named("env");
    options.block = named("block");
    if (trial.containsElementNamed("covariates")) {
        options.covariates = Rcpp::as<std::vector<std::string>>(trial["covariates"]);
    }
    options.weight = named("weight");
    if (trial.containsElementNamed("permute_within")) options.permute_within = named("permute_within");
    options.by = named("by");
    const quen::TableRead read = quen::table_from_columns(columns, FRAME_NAME, options);
    if (!read.ok) return refused(read.error);

    quen::TableSettings settings;
    settings.method = method == "simplex" ? quen::Method::simplex : quen::Method::exact;
    settings.permutations = permutations;
    settings.seed = static_cast<std::uint32_t>(seed);
    settings.threads = threads;
    settings.coding = coding == "legacy"        ? quen::Coding::legacy
                      : coding == "reference" ? quen::Coding::reference
                                              : quen::Coding::sum_to_zero;
    settings.reference = reference;
    settings.test = test == "raw" ? quen::Test::raw : quen::Test::effect;
    settings.rng = rng == "legacy" ? quen::Rng::legacy : quen::Rng::philox;
    settings.lower_bound = lower;
    settings.upper_bound = upper;
    settings.budget = budget;
    settings.keep_permutation_r_squared = true;
    const auto flag = [&trial](const char* key) {
        return trial.containsElementNamed(key) && Rcpp::as<bool>(trial[key]);
    };
    settings.maternal = flag("maternal");
    settings.gxe = flag("gxe");
    quen::TableResults results;
    SessionWatch watch(progress, show_after, interrupt_after);
    try {
        results = quen::analyse_table(
            read.table, settings, "data frame",
            [&watch](int done, int total) { watch.heard(done, total); },
            [&watch] { return watch.stop(); });
        watch.finish();
    } catch (const quen::Stopped&) {
        // Every thread has ended and nothing is kept: R's interrupt, again,
        // now that no C++ frame of the run is left to cross.
        throw Rcpp::internal::InterruptedException();
    } catch (const std::invalid_argument& problem) {
        return refused(problem.what());
    } catch (const std::bad_alloc& shortage) {
        throw quen_error(std::string(shortage.what()) == std::bad_alloc().what()
                       ? std::string("not enough memory for the analysis")
                       : std::string(shortage.what()));
    }
    const std::vector<quen::TraitUse>& uses = read.table.traits();
    Rcpp::List permutation_r_squared(results.traits.size());
    Rcpp::CharacterVector usage(uses.size());
    Rcpp::NumericVector dropped(uses.size());
    for (std::size_t t = 0; t < uses.size(); ++t) {
        permutation_r_squared[t] = Rcpp::wrap(results.traits[t].permutation_r_squared);
        usage[t] = uses[t].description;
        dropped[t] = static_cast<double>(uses[t].dropped);
    }
    return Rcpp::List::create(
        Rcpp::Named("effects") = effect_columns(results),
        Rcpp::Named("model") = model_columns(results),
        Rcpp::Named("json") = Rcpp::List::create(Rcpp::Named("alleles") = Rcpp::wrap(results.labels),
                                                 Rcpp::Named("traits") = trait_details(results)),
        Rcpp::Named("usage") = usage, Rcpp::Named("dropped") = dropped,
        Rcpp::Named("left_out") = Rcpp::wrap(read.table.left_out()),
        Rcpp::Named("permutation_r_squared") = permutation_r_squared);
}
