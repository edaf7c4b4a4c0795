# What an R session expects of a run: an interrupt stops it and leaves the
# session as it was, a long run shows its progress, and the package's
# conditions say things in quen_analyse's terms and can be caught by class.

# quen_analyse with options set for the call alone.
with_options <- function(values, code) {
  old <- options(values)
  on.exit(options(old))
  code
}

test_that("an interrupt stops the run in any phase, keeps nothing, and the next run is whole", {
  data <- fixture_crosses()
  # The session's looks for an interrupt: one per block of fits, then one
  # per permutation of the per-effect tests (the simplex: per fit, then per
  # block of its optima). The interrupt is a real SIGINT, raised at a look.
  cases <- list(
    list(name = "exact, the fits", args = list(), at = 1),
    list(name = "exact, the per-effect tests", args = list(), at = 150),
    list(name = "simplex, the fits", at = 3,
         args = list(method = "simplex", bounds = c(-30, 30), budget = 200, permutations = 20)),
    list(name = "field trial", at = 100,
         args = list(data = transform(data, site = rep(c("north", "south", "west"), 16)),
                     traits = "yield", env = "site"))
  )
  for (case in cases) {
    args <- utils::modifyList(list(data = data, permutations = 200, seed = 11, threads = 1,
                                   progress = FALSE), case$args)
    run <- function() suppressMessages(suppressWarnings(do.call(quen_analyse, args)))
    got <- with_options(list(quen.interrupt_after = case$at),
                        tryCatch(run(), interrupt = function(i) "interrupted"))
    expect_identical(got, "interrupted", info = case$name)
    # The session goes on: the same call again is a whole run, equal to one
    # made with no interrupt before it.
    again <- run()
    expect_s3_class(again, "quen_analysis")
    expect_identical(again$effects, run()$effects, info = case$name)
  }
})

test_that("a run's progress goes to standard error, never to standard output", {
  data <- fixture_crosses()
  run <- function(progress) {
    suppressMessages(suppressWarnings(
      quen_analyse(data, traits = "yield", permutations = 60, seed = 2, threads = 1,
                   progress = progress)))
  }
  # Shown from the start here, where a run would show it after 2 seconds.
  for (progress in c(TRUE, FALSE)) {
    said <- utils::capture.output(
      printed <- utils::capture.output(
        fit <- with_options(list(quen.progress_after = 0), run(progress)), type = "output"),
      type = "message")
    expect_identical(printed, character())
    expect_s3_class(fit, "quen_analysis")
    if (progress) {
      expect_match(paste(said, collapse = "\n"), "\rquen_analyse: done in [0-9]+ s")
    } else {
      expect_identical(said, character())
    }
  }
  expect_error(quen_analyse(data, progress = NA), "argument 'progress'", class = "quen_error")
})

# quenx's outputs that read_quenx cannot parse: a row short of the header.
broken_prefix <- function() {
  prefix <- tempfile("broken")
  writeLines(c("trait\tterm", "yield"), paste0(prefix, ".tsv"))
  writeLines("{}", paste0(prefix, ".json"))
  prefix
}

test_that("errors, warnings and messages have the package's classes", {
  data <- fixture_crosses()
  classes <- function(code) {
    tryCatch(code, condition = function(c) class(c))
  }
  cases <- list(
    list(name = "an argument", code = quote(quen_analyse(data, permutations = 0)),
         class = c("quen_error", "error", "condition")),
    list(name = "the data", code = quote(quen_analyse(transform(data, yield = NA_real_),
                                                      traits = "yield", seed = 1)),
         class = c("quen_error", "error", "condition")),
    list(name = "a file that read_quenx cannot parse",
         code = quote(read_quenx(broken_prefix())), class = "quen_error"),
    list(name = "a dropped cross", code = quote(quen_analyse(data, traits = "yield", seed = 1,
                                                             permutations = 9, threads = 1)),
         class = c("quen_message", "message", "condition")),
    list(name = "a warning of the analysis",
         code = quote(suppressMessages(quen_analyse(data, coding = "legacy", bounds = c(-0.5, 0.5),
                                                    seed = 1, permutations = 9, threads = 1))),
         class = c("quen_warning", "warning", "condition"))
  )
  for (case in cases) {
    got <- classes(eval(case$code))
    expect_true(all(case$class %in% got), info = paste(case$name, paste(got, collapse = " ")))
    expect_identical(got[1], case$class[1], info = case$name)
  }
})

test_that("warnings say quen_analyse's arguments, briefly, with the whole text in the result", {
  data <- fixture_crosses()
  warned <- list()
  fit <- withCallingHandlers(
    suppressMessages(quen_analyse(data, method = "simplex", bounds = c(-30, 30), budget = 60,
                                  permutations = 49, seed = 4, threads = 1)),
    quen_warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  messages <- vapply(warned, conditionMessage, "")
  expect_true(length(messages) > 0L)
  # No quenx option, and short enough for R's warning.length.
  expect_false(any(grepl("--|quenx", messages)), info = paste(messages, collapse = "\n"))
  expect_false(any(grepl("--|quenx", fit$warnings$message)))
  expect_true(all(nchar(messages) < 500L))
  spent <- grep("ran out of their budget", messages, value = TRUE)
  expect_length(spent, 2L)
  expect_match(spent, "raise budget =, or use method = \"exact\"", fixed = TRUE)
  # Each condition carries its trait and whole text, which the result keeps.
  texts <- vapply(warned, function(w) w$text, "")
  expect_identical(texts, fit$warnings$message)
  expect_identical(vapply(warned, function(w) w$trait, ""), fit$warnings$trait)
  long <- which.max(nchar(texts))
  expect_true(nchar(messages[long]) < nchar(texts[long]))
  expect_match(messages[long], "$warnings", fixed = TRUE)
})

test_that("quenx's options in the library's messages become quen_analyse's arguments", {
  cases <- c(
    "raise --budget, or use --method exact" = "raise budget =, or use method = \"exact\"",
    "quenx -s 13 -p 99 analyses the same permutations exactly" =
      "method = \"exact\" with rng = \"legacy\" and seed = 13 analyses the same permutations exactly",
    "--coding legacy or reference refits" = "coding = \"legacy\" or \"reference=LABEL\" refits",
    "; --test raw gives" = "; test = \"raw\" gives",
    "give it as --env or --block too" = "give it as env = or block = too",
    "(--env, --block, --covariate, --weight, --permute-within)" =
      "(env, block, covariates, weight, permute_within)",
    "; --trait NAME,... chooses them" = "; traits = c(...) chooses them",
    "try fewer --threads" = "try fewer threads ="
  )
  for (quenx in names(cases)) {
    expect_identical(quen:::in_r_terms(quenx), cases[[quenx]])
  }
  # A refusal that starts with an option names the argument.
  refusals <- c(
    "--permutations: not enough memory to keep 5" =
      "quen_analyse: argument 'permutations': not enough memory to keep 5",
    "--method simplex: a field trial's terms (--env, --block) need the exact method" =
      "quen_analyse: argument 'method': a field trial's terms (env =, block =) need the exact method",
    "row 2, column \"p1a\": a control character" =
      "quen_analyse: argument 'data': row 2, column \"p1a\": a control character"
  )
  for (message in names(refusals)) {
    expect_error(quen:::refused(message, "data"), refusals[[message]], fixed = TRUE,
                 class = "quen_error")
  }
})

test_that("dropped crosses are named by their rows in the data frame", {
  data <- fixture_crosses()
  data$yield <- 1:nrow(data) + stats::rnorm(nrow(data))
  data$p2a[9] <- "S1"
  cases <- list(list(column = "yield", rows = 2:4, said = "3 missing the value) at rows 2, 3, 4"),
                list(column = "p1b", rows = c(5, 7), said = "2 missing an allele, 0 missing the value) at rows 5, 7"))
  for (case in cases) {
    broken <- data
    broken[[case$column]][case$rows] <- NA
    said <- character()
    withCallingHandlers(
      suppressWarnings(quen_analyse(broken, traits = "yield", permutations = 9, seed = 1,
                                    threads = 1)),
      quen_message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    expect_match(said, case$said, fixed = TRUE, all = FALSE, info = case$column)
  }
})

test_that("a SLURM_CPUS_PER_TASK that quenx refuses is a warning in R too", {
  old <- Sys.getenv("SLURM_CPUS_PER_TASK", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("SLURM_CPUS_PER_TASK") else
    Sys.setenv(SLURM_CPUS_PER_TASK = old))
  data <- fixture_crosses()
  for (value in c("abc", "0", "-2")) {
    Sys.setenv(SLURM_CPUS_PER_TASK = value)
    for (threads in list(NULL, 1)) {
      expect_warning(suppressMessages(quen_analyse(data, traits = "yield", permutations = 9,
                                                   seed = 1, threads = threads)),
                     paste0("SLURM_CPUS_PER_TASK '", value, "' is not a whole number"),
                     class = "quen_warning")
    }
  }
})
