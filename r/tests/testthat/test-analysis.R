test_that("legacy estimates, standard errors and R squared are ordinary least squares", {
  data <- example_crosses()
  fit <- quen_analyse(data, coding = "legacy", test = "raw", permutations = 19, seed = 3,
                      threads = 1)
  labels <- as.character(1:4)
  a <- design_matrix(transform(data, p1a = as.character(p1a), p1b = as.character(p1b),
                               p2a = as.character(p2a), p2b = as.character(p2b)), labels)
  # Legacy: the phenotype less its mean, on the design without intercept.
  centred <- data$phenotype - mean(data$phenotype)
  ols <- stats::lm(centred ~ 0 + a)
  e <- fit$effects
  expect_equal(e$estimate, unname(stats::coef(ols)), tolerance = 1e-10)
  expect_equal(e$se, unname(summary(ols)$coefficients[, 2]), tolerance = 1e-8)
  expect_equal(fit$model$rss, sum(stats::residuals(ols)^2), tolerance = 1e-10)
  expect_equal(fit$model$r_squared, 1 - fit$model$rss / sum(centred^2), tolerance = 1e-12)
  expect_identical(e$term[11 - 6], "1:2")
  expect_true(all(e$estimable) && all(e$bound == "free") && !any(e$fixed))
})

test_that("the p-value of R squared is recounted from the permutations' R squared", {
  fit <- quen_analyse(example_crosses(), permutations = 199, seed = 11, threads = 1)
  r2 <- fit$permutation_r_squared$phenotype
  expect_length(r2, 199)
  observed <- fit$model$r_squared
  expect_identical(fit$model$r_squared_p_two_sided, (1 + sum(r2 >= observed)) / 200)
})

test_that("each trait uses the crosses with its value and all four alleles", {
  data <- fixture_crosses()
  # A date is text in a file: no trait, though R keeps it as a number.
  data$day <- as.Date("2026-05-01") + seq_len(nrow(data))
  said <- character()
  fit <- withCallingHandlers(
    suppressWarnings(quen_analyse(data, permutations = 9, seed = 1, threads = 1)),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  # The note and day columns hold text: they are no traits, and are named.
  expect_identical(fit$model$trait, c("yield", "height"))
  expect_true(any(grepl("left out (neither alleles nor traits): \"note\", \"day\"", said,
                        fixed = TRUE)))
  complete <- stats::complete.cases(data[c("p1a", "p1b", "p2a", "p2b")])
  expect_identical(fit$model$crosses_used,
                   c(sum(complete & !is.na(data$yield)), sum(complete & !is.na(data$height))))
  expect_identical(fit$model$crosses_used + fit$model$crosses_dropped, rep(nrow(data), 2L))
  # Dropped crosses are named by their rows in the data frame.
  for (trait in c("yield", "height")) {
    rows <- which(!complete | is.na(data[[trait]]))
    expect_true(any(grepl(paste0("\"", trait, "\".* at rows ", paste(rows, collapse = ", "), "\n?$"),
                          said)), info = paste(said, collapse = " | "))
  }
  # Natural order of the labels: digits by value, numbers before text.
  expect_identical(fit$labels, c("B7", "S1", "S2", "S10", "a3"))
  # One trait alone gives that trait's numbers: each trait has its own permutations.
  alone <- suppressMessages(suppressWarnings(
    quen_analyse(data, traits = "height", permutations = 9, seed = 1, threads = 1)))
  expect_identical(alone$effects, fit$effects[fit$effects$trait == "height", ],
                   ignore_attr = TRUE)
})

test_that("factors, threads and a recorded seed give the same numbers", {
  data <- fixture_crosses()
  run <- function(d, ...) suppressMessages(suppressWarnings(
    quen_analyse(d, traits = "yield", permutations = 19, ...)))
  first <- run(data, seed = 99, threads = 1)
  as_factors <- data
  for (column in c("p1a", "p1b", "p2a", "p2b")) as_factors[[column]] <- factor(data[[column]])
  expect_identical(run(as_factors, seed = 99, threads = 2)$effects, first$effects)
  drawn <- run(data)
  expect_true(drawn$seed >= 0 && drawn$seed <= 4294967295 && drawn$seed == floor(drawn$seed))
  expect_identical(run(data, seed = drawn$seed)$effects, drawn$effects)
})

test_that("no box is least squares, and a wide box changes nothing", {
  data <- example_crosses()
  free <- quen_analyse(data, permutations = 9, seed = 5, threads = 1)
  boxed <- quen_analyse(data, permutations = 9, seed = 5, threads = 1, bounds = c(-100, 100))
  expect_identical(free$effects, boxed$effects)
})

test_that("a refused table is an R error naming the row and column", {
  data <- fixture_crosses()
  data$p1b[4] <- "S\001"
  expect_error(quen_analyse(data, seed = 1), "row 4, column \"p1b\".*control character")
  few <- fixture_crosses()[1:3, ]
  few$yield <- c(1, NA, NA)
  expect_error(quen_analyse(few, traits = "yield", seed = 1), "\"yield\".*at least 2")
})

test_that("labels with quotes and commas reach the reader whole", {
  data <- example_crosses()
  renamed <- c("a,\"b\"", "c d", "e", "f")
  for (column in c("p1a", "p1b", "p2a", "p2b")) data[[column]] <- renamed[data[[column]]]
  plain <- quen_analyse(example_crosses(), permutations = 9, seed = 2, threads = 1)
  fit <- quen_analyse(data, permutations = 9, seed = 2, threads = 1)
  expect_identical(fit$labels, sort(renamed, method = "radix"))
  expect_identical(fit$effects$estimate[fit$effects$term == "a,\"b\""],
                   plain$effects$estimate[plain$effects$term == "1"])
})

test_that("crosses of one allele give the intercept, not a crash, in every coding", {
  data <- data.frame(p1a = "A", p1b = "A", p2a = "A", p2b = "A", y = c(1, 2))
  for (coding in c("sum-to-zero", "reference=A", "legacy")) {
    for (test in c("effect", "raw")) {
      fit <- quen_analyse(data, coding = coding, test = test, permutations = 9, seed = 1,
                          threads = 1)
      e <- fit$effects
      expect_identical(e$term[nrow(e)], "A")
      if (coding != "legacy") {
        expect_identical(e$term[1], "intercept")
        expect_equal(e$estimate[1], 1.5, tolerance = 1e-12)
      }
    }
  }
})
