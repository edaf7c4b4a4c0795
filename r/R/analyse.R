# The package's conditions carry classes of their own, so that code can
# catch them: tryCatch(quen_analyse(...), quen_warning = function(w) ...).
quen_error <- function(message) {
  stop(structure(class = c("quen_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

quen_warning <- function(message, ...) {
  warning(structure(class = c("quen_warning", "warning", "condition"),
                    list(message = message, call = NULL, ...)))
}

quen_message <- function(message) {
  message(structure(class = c("quen_message", "message", "condition"),
                    list(message = paste0(message, "\n"), call = NULL)))
}

# An R error that names the argument.
argument_error <- function(argument, ...) {
  quen_error(paste0("quen_analyse: argument '", argument, "': ", ...))
}

# The library's messages name quenx's options; in R they name quen_analyse's
# arguments. Longer phrases first, so that "--coding legacy or reference"
# is not taken for "--coding legacy".
option_phrases <- c(
  "--coding legacy or reference" = "coding = \"legacy\" or \"reference=LABEL\"",
  "--coding legacy" = "coding = \"legacy\"",
  "--method exact" = "method = \"exact\"",
  "--method simplex" = "method = \"simplex\"",
  "--test raw" = "test = \"raw\"",
  "--test effect" = "test = \"effect\"",
  "--trait NAME,..." = "traits = c(...)",
  "--trait NAME" = "traits = \"NAME\"",
  "--bounds L,U" = "bounds = c(L, U)",
  "(--env, --block, --covariate, --weight, --permute-within, --maternal, --gxe)" =
    "(env, block, covariates, weight, permute_within, maternal, gxe)",
  "(--env, --block, --covariate, --weight, --permute-within)" =
    "(env, block, covariates, weight, permute_within)",
  "give --env COL" = "give env =",
  "--permute-within" = "permute_within =",
  "--covariate" = "covariates =",
  "--trait" = "traits ="
)
option_names <- c("method", "coding", "test", "rng", "bounds", "budget", "threads", "permutations",
                  "seed", "env", "block", "weight", "by")

in_r_terms <- function(text) {
  for (phrase in names(option_phrases)) {
    text <- gsub(phrase, option_phrases[[phrase]], text, fixed = TRUE)
  }
  # The exact analysis of a simplex run's permutations: the same call with
  # the exact method on the simplex's stream.
  text <- gsub("quenx -s ([0-9]+)( -p [0-9]+)? analyses",
               "method = \"exact\" with rng = \"legacy\" and seed = \\1 analyses", text)
  gsub(paste0("--(", paste(option_names, collapse = "|"), ")\\b"), "\\1 =", text, perl = TRUE)
}

# A warning's R condition: its first clause, with the advice of its last
# when there is one, so that each R warning stays short; the whole text is
# in the result's warnings.
short_warning <- function(text) {
  clauses <- strsplit(text, "; ", fixed = TRUE)[[1]]
  head <- sub(": .*", "", clauses[1])
  advice <- clauses[length(clauses)]
  if (length(clauses) > 1L && grepl(" = ", advice, fixed = TRUE) &&
      !grepl(advice, head, fixed = TRUE)) {
    head <- paste0(head, "; ", advice)
  }
  if (nchar(head) > 300L) head <- paste0(substr(head, 1L, 297L), "...")
  if (!identical(head, text)) head <- paste0(head, " (in full: the result's $warnings)")
  head
}

# The library's refusal as an R error: one that starts with quenx's option
# ("--coding legacy: ...") names its argument, then says the rest in R's
# terms; any other names `argument` (NULL: no argument).
refused <- function(message, argument) {
  setting <- regmatches(message, regexec("^(--[a-z-]+)( [^:]*)?: (.*)$", message))[[1]]
  if (length(setting) > 0L) {
    argument_error(sub(" =$", "", in_r_terms(setting[2])), in_r_terms(setting[4]))
  }
  if (is.null(argument)) quen_error(paste0("quen_analyse: ", in_r_terms(message)))
  argument_error(argument, in_r_terms(message))
}

whole_number <- function(x, argument, from, to, what = "a whole number") {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || !is.finite(x) || x != floor(x) ||
      x < from || x > to) {
    argument_error(argument, "must be ", what, " from ", format(from, scientific = FALSE),
                   " to ", format(to, scientific = FALSE), ", not ", deparse1(x))
  }
  x
}

# One column as the library takes it: numbers as doubles (NA missing), all
# else as text; allele labels always text, whole numbers written as the
# reader would read them.
column_values <- function(x, label = FALSE) {
  # Dates, times and other classed numbers are text in a file, and so here.
  if (is.factor(x) || (!is.null(attr(x, "class")) && !is.character(x))) x <- as.character(x)
  if (is.list(x)) argument_error("data", "a list column cannot be read")
  if (is.numeric(x) && !label) return(as.double(x))
  if (is.numeric(x) && !is.integer(x)) {
    out <- sprintf("%.17g", x)
    out[is.na(x)] <- NA_character_
    return(out)
  }
  as.character(x)
}

frame_columns <- function(data, alleles) {
  columns <- lapply(names(data), function(name) column_values(data[[name]], name %in% alleles))
  names(columns) <- names(data)
  columns
}

# The analysis of a data frame; documented in man/quen_analyse.Rd.
quen_analyse <- function(data, alleles = c("p1a", "p1b", "p2a", "p2b"), traits = NULL,
                         method = c("exact", "simplex"), permutations = 1000, seed = NULL,
                         bounds = c(-Inf, Inf), budget = NULL, threads = NULL,
                         coding = NULL, test = NULL, rng = NULL, env = NULL, block = NULL,
                         covariates = NULL, weight = NULL, permute_within = NULL, by = NULL,
                         maternal = FALSE, gxe = FALSE,
                         progress = interactive()) {
  # A formula in alleles' place names the columns by their roles
  # (r/R/formula.R); it becomes the arguments below and calls this again.
  if (inherits(alleles, "formula")) return(analyse_formula(alleles, environment()))
  if (!is.data.frame(data)) argument_error("data", "must be a data frame, not ", class(data)[1])
  if (nrow(data) == 0L) argument_error("data", "has no rows")
  if (!is.character(alleles) || length(alleles) != 4L || anyNA(alleles)) {
    argument_error("alleles", "must name 4 columns (the first parent's two alleles, then ",
                   "the second parent's)")
  }
  missing_columns <- setdiff(alleles, names(data))
  if (length(missing_columns) > 0L) {
    argument_error("alleles", "no column named ", paste0("\"", missing_columns, "\"", collapse = ", "))
  }
  for (column in alleles) {
    x <- data[[column]]
    if (!(is.character(x) || is.factor(x) || (is.numeric(x) && all(is.na(x) | x == floor(x))) ||
          (is.logical(x) && all(is.na(x))))) {
      argument_error("alleles", "column \"", column, "\" must hold allele labels (character, ",
                     "factor or whole numbers), not ", class(x)[1])
    }
  }
  if (!is.null(traits)) {
    if (!is.character(traits) || length(traits) == 0L || anyNA(traits)) {
      argument_error("traits", "must be NULL or name trait columns")
    }
    missing_columns <- setdiff(traits, names(data))
    if (length(missing_columns) > 0L) {
      argument_error("traits", "no column named ", paste0("\"", missing_columns, "\"", collapse = ", "))
    }
    for (column in traits) {
      x <- data[[column]]
      if (!(is.numeric(x) || (is.logical(x) && all(is.na(x))))) {
        argument_error("traits", "column \"", column, "\" must be numeric, not ", class(x)[1])
      }
    }
  }
  if (!is.character(method) || anyNA(method)) argument_error("method", "must be \"exact\" or \"simplex\"")
  method <- tryCatch(match.arg(method),
                     error = function(e) argument_error("method", "must be \"exact\" or \"simplex\", not ",
                                                        deparse1(method)))
  permutations <- whole_number(permutations, "permutations", 1, 1e6)
  if (is.null(seed)) {
    # Drawn from R's generator, so that set.seed() makes it reproducible too.
    seed <- floor(stats::runif(1) * 4294967296)
  } else {
    seed <- whole_number(seed, "seed", 0, 4294967295)
  }
  if (!is.numeric(bounds) || length(bounds) != 2L || anyNA(bounds)) {
    argument_error("bounds", "must be two numbers, the lower and the upper bound")
  }
  if (!(bounds[1] < bounds[2])) {
    argument_error("bounds", "the lower bound ", bounds[1], " must be below the upper bound ",
                   bounds[2])
  }
  if (method == "simplex" && !all(is.finite(bounds))) {
    argument_error("bounds", "the simplex needs finite bounds, between which it draws its ",
                   "starting points")
  }
  if (is.null(budget)) budget <- 20000
  budget <- whole_number(budget, "budget", 1, 2147483647)
  # As quenx: a refused SLURM_CPUS_PER_TASK is said, threads given or not.
  default_threads <- quen_default_threads()
  if (nzchar(default_threads$warning)) quen_warning(default_threads$warning)
  if (is.null(threads)) threads <- default_threads$threads
  threads <- whole_number(threads, "threads", 1, 1024)
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    argument_error("progress", "must be TRUE or FALSE")
  }

  if (is.null(coding)) coding <- if (method == "exact") "sum-to-zero" else "legacy"
  if (!is.character(coding) || length(coding) != 1L || is.na(coding) ||
      !(coding %in% c("legacy", "sum-to-zero") || startsWith(coding, "reference="))) {
    argument_error("coding", "must be \"sum-to-zero\", \"legacy\" or \"reference=LABEL\"")
  }
  if (is.null(test)) test <- if (method == "exact") "effect" else "raw"
  if (!is.character(test) || length(test) != 1L || !(test %in% c("effect", "raw"))) {
    argument_error("test", "must be \"effect\" or \"raw\"")
  }
  if (method == "simplex" && coding != "legacy") {
    argument_error("coding", "the simplex takes the legacy coding only")
  }
  if (method == "simplex" && test != "raw") {
    argument_error("test", "the simplex takes the raw test only")
  }
  if (is.null(rng)) rng <- if (method == "exact") "philox" else "legacy"
  if (!is.character(rng) || length(rng) != 1L || !(rng %in% c("philox", "legacy"))) {
    argument_error("rng", "must be \"philox\" or \"legacy\"")
  }
  if (method == "simplex" && rng != "legacy") {
    argument_error("rng", "the simplex draws from the legacy stream only")
  }
  # A field trial's columns, each one name (covariates any number).
  trial <- list()
  for (argument in c("env", "block", "weight", "permute_within", "by")) {
    value <- get(argument)
    if (is.null(value)) next
    if (!is.character(value) || length(value) != 1L || is.na(value)) {
      argument_error(argument, "must be NULL or one column name")
    }
    if (argument != "permute_within" || value != "none") {
      if (!(value %in% names(data))) argument_error(argument, "no column named \"", value, "\"")
    }
    trial[[argument]] <- if (argument == "permute_within" && value == "none") "" else value
  }
  if (!is.null(covariates)) {
    if (!is.character(covariates) || anyNA(covariates)) {
      argument_error("covariates", "must be NULL or name numeric columns")
    }
    missing_columns <- setdiff(covariates, names(data))
    if (length(missing_columns) > 0L) {
      argument_error("covariates", "no column named ", paste0("\"", missing_columns, "\"", collapse = ", "))
    }
    trial$covariates <- covariates
  }
  for (argument in c("maternal", "gxe")) {
    value <- get(argument)
    if (!is.logical(value) || length(value) != 1L || is.na(value)) {
      argument_error(argument, "must be TRUE or FALSE")
    }
    if (value) trial[[argument]] <- TRUE
  }
  if (isTRUE(trial$gxe) && is.null(trial$env)) {
    argument_error("gxe", "the allele-by-environment test needs the environments: give env =")
  }
  if (length(setdiff(names(trial), "by")) > 0L && method == "simplex") {
    argument_error("method", "the simplex takes no field trial's terms (env, block, covariates, ",
                   "weight, permute_within)")
  }
  reference <- if (startsWith(coding, "reference=")) substring(coding, 11L) else ""
  coding_kind <- if (nzchar(reference)) "reference" else coding
  # In sum-to-zero the maternal effects' own sum would be a second
  # constraint under the box.
  if (isTRUE(trial$maternal) && any(is.finite(bounds)) && coding_kind == "sum-to-zero") {
    argument_error("bounds", "with maternal = TRUE the box needs coding = \"reference=LABEL\": in ",
                   "sum-to-zero the maternal effects' own sum would be a second constraint under ",
                   "the box")
  }

  # The columns the reader should see: all of them when the traits are to be
  # found, else the alleles and the traits.
  trial_columns <- unique(unlist(trial[c("env", "block", "covariates", "weight", "permute_within", "by")],
                                 use.names = FALSE))
  trial_columns <- trial_columns[nzchar(trial_columns)]
  columns <- if (is.null(traits)) names(data) else unique(c(alleles, traits, trial_columns))
  # A line on standard error that a run of more than a few seconds updates
  # (the glue says when), ended when the run ends or is interrupted. The
  # library hears the fits of the permutations; the per-effect tests that
  # follow them (and a trial's tests) show the time alone.
  shown <- FALSE
  show_progress <- function(done, total, seconds, finished) {
    count <- function(x) formatC(x, format = "d", big.mark = ",")
    time <- if (seconds < 60) sprintf("%d s", as.integer(seconds))
            else sprintf("%d min %d s", as.integer(seconds %/% 60), as.integer(seconds %% 60))
    line <- if (finished) {
      sprintf("done in %s", time)
    } else if (total > 0 && done < total) {
      sprintf("%s of %s permutations fitted (%d%%), %s", count(done), count(total),
              as.integer(floor(100 * done / total)), time)
    } else {
      sprintf("testing the effects over the permutations, %s", time)
    }
    cat(sprintf("\rquen_analyse: %-60s", line), file = stderr())
    shown <<- TRUE
  }
  on.exit(if (shown) cat("\n", file = stderr()), add = TRUE)
  # For the tests alone: when the line starts (seconds) and an interrupt
  # (SIGINT) at that look for one.
  show_after <- getOption("quen.progress_after", 2)
  interrupt_after <- getOption("quen.interrupt_after", 0L)
  out <- tryCatch(
    quen_analyse_columns(frame_columns(data[columns], c(alleles, trial$env, trial$block,
                                                        trial$permute_within, trial$by)),
                         alleles, if (is.null(traits)) character() else traits,
                         method, as.integer(permutations), seed, bounds[1], bounds[2],
                         as.integer(budget), as.integer(threads), coding_kind, reference,
                         test, rng, trial, if (progress) show_progress else NULL,
                         as.double(show_after), as.integer(interrupt_after)),
    quen_error = function(e) refused(conditionMessage(e), NULL))
  if (!is.null(out$error)) refused(out$error, "data")

  settings <- list(method = method, permutations = as.integer(permutations), seed = seed,
                   bounds = bounds, budget = as.integer(budget), threads = as.integer(threads),
                   coding = coding, test = test, rng = rng, alleles = alleles, trial = trial)
  result <- assemble(out$effects, out$model, out$json, settings, out$permutation_r_squared)
  # The crosses, for fitted, residuals and vcov (r/R/model.R).
  result$data <- data[columns]
  if (length(out$left_out) > 0L) {
    quen_message(paste0("columns left out (neither alleles nor traits): ",
                        paste0("\"", out$left_out, "\"", collapse = ", ")))
  }
  for (i in seq_along(out$usage)) if (out$dropped[i] > 0) quen_message(out$usage[i])
  for (i in seq_len(nrow(result$warnings))) {
    quen_warning(paste0("trait \"", result$warnings$trait[i], "\": ",
                        short_warning(result$warnings$message[i])),
                 trait = result$warnings$trait[i], text = result$warnings$message[i])
  }
  result
}

json_number <- function(x) {
  if (is.null(x)) return(NA_real_)
  if (is.character(x)) return(switch(x, "NaN" = NaN, "Inf" = Inf, "-Inf" = -Inf, NA_real_))
  as.numeric(x)
}

model_integers <- c("crosses_used", "crosses_dropped", "rank", "parameters", "warnings")

# The object from quenx's three outputs, parsed: quen_analyse and read_quenx
# both make it here, so that the two agree to the bit.
assemble <- function(tsv, model_tsv, json, settings, permutation_r_squared) {
  effects <- as.data.frame(tsv, stringsAsFactors = FALSE, optional = TRUE)
  model <- as.data.frame(model_tsv, stringsAsFactors = FALSE, optional = TRUE)
  for (column in intersect(model_integers, names(model))) model[[column]] <- as.integer(model[[column]])
  traits <- json$traits
  model$phenotype_mean <- vapply(traits, function(t) json_number(t$phenotype_mean), 0)
  model$optimum_certified <- vapply(traits, function(t) isTRUE(t$optimum_certified), TRUE)
  model$per_effect_tests_withheld <- vapply(traits, function(t) isTRUE(t$per_effect_tests_withheld), TRUE)
  messages <- lapply(traits, function(t) {
    w <- as.character(unlist(t$warnings))
    # In R's terms (quen_analyse's arguments for quenx's options), either way.
    data.frame(trait = rep(t$trait, length(w)), message = in_r_terms(sub("^Warning: ", "", w)),
               stringsAsFactors = FALSE)
  })
  warnings <- do.call(rbind, c(list(data.frame(trait = character(), message = character())),
                               messages))
  rownames(warnings) <- NULL
  if (!is.null(permutation_r_squared)) names(permutation_r_squared) <- model$trait
  settings$traits <- model$trait
  structure(list(effects = effects, model = model, warnings = warnings,
                 seed = settings$seed, settings = settings,
                 labels = as.character(unlist(json$alleles)),
                 permutation_r_squared = permutation_r_squared),
            class = "quen_analysis")
}
