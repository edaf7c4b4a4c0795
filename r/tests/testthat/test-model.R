# The model methods against lm() on the design built by hand (design_matrix,
# helper-crosses.R) in each coding's free parameters. Tolerance: 1e-10
# relative (testthat's tolerance), the two being different solvers of the
# same least squares.
codings <- list(
  list(coding = "sum-to-zero",
       free = function(a, n) cbind(a[, seq_len(n - 1L)] - a[, n], a[, -seq_len(n)])),
  list(coding = "reference=S2",
       free = function(a, n) a[, -3L]),  # S2 is the third label: B7, S1, S2, S10, a3
  list(coding = "legacy", free = NULL)
)

test_that("coef, vcov, confint, fitted, residuals, sigma and summary are lm()'s", {
  data <- fixture_crosses()
  for (case in codings) for (trait in c("yield", "height")) {
    info <- paste(case$coding, trait)
    fit <- suppressMessages(suppressWarnings(
      quen_analyse(data, traits = c("yield", "height"), coding = case$coding,
                   test = if (case$coding == "legacy") "raw" else "effect",
                   permutations = 9, seed = 1, threads = 1)))
    used <- data[!is.na(data[[trait]]) & stats::complete.cases(data[c("p1a", "p1b", "p2a", "p2b")]), ]
    y <- used[[trait]]
    n <- length(fit$labels)
    a <- design_matrix(used, fit$labels)
    # The same fitted space with an intercept, for R squared's adjustment.
    with_intercept <- stats::lm(y ~ cbind(a[, seq_len(n - 1L)] - a[, n], a[, -seq_len(n)]))
    e <- fit$effects[fit$effects$trait == trait, ]
    if (is.null(case$free)) {
      ols <- stats::lm(y - mean(y) ~ 0 + a)
      terms <- e$term
      expect_equal(unname(fitted(fit, trait = trait)), unname(fitted(stats::lm(y ~ 0 + a))),
                   tolerance = 1e-10, info = info)
    } else {
      ols <- stats::lm(y ~ case$free(a, n))
      expect_identical(fit$labels[3], "S2")
      terms <- setdiff(e$term, if (case$coding == "sum-to-zero") fit$labels[n] else "S2")
      expect_equal(unname(fitted(fit, trait = trait)), unname(fitted(ols)), tolerance = 1e-10,
                   info = info)
    }
    expect_equal(unname(coef(fit, trait = trait)[terms]), unname(stats::coef(ols)),
                 tolerance = 1e-10, info = info)
    expect_equal(unname(vcov(fit, trait = trait)[terms, terms]), unname(stats::vcov(ols)),
                 tolerance = 1e-10, info = info)
    # Every term's variance, the dependent allele's too, is the library's SE squared.
    expect_equal(unname(sqrt(diag(vcov(fit, trait = trait)))), e$se, tolerance = 1e-10,
                 info = info)
    expect_equal(unname(confint(fit, trait = trait, level = 0.9)[terms, ]),
                 unname(stats::confint(ols, level = 0.9)), tolerance = 1e-10, info = info)
    expect_equal(unname(residuals(fit, trait = trait)), unname(stats::residuals(ols)),
                 tolerance = 1e-10, info = info)
    expect_identical(names(residuals(fit, trait = trait)), rownames(used))
    expect_identical(nobs(fit, trait = trait), nrow(used))
    expect_identical(df.residual(fit, trait = trait), as.numeric(ols$df.residual))
    expect_equal(sigma(fit, trait = trait), summary(ols)$sigma, tolerance = 1e-10, info = info)
    m <- summary(fit)$model
    expect_equal(m$adj_r_squared[m$trait == trait], summary(with_intercept)$adj.r.squared,
                 tolerance = 1e-10, info = info)
    expect_equal(m$sigma[m$trait == trait], summary(ols)$sigma, tolerance = 1e-10, info = info)
    expect_identical(predict(fit, used, trait = trait), fitted(fit, trait = trait))
  }
})

test_that("predict gives a new cross the mean of its offspring genotypes' values", {
  fit <- suppressMessages(suppressWarnings(
    quen_analyse(fixture_crosses(), traits = "yield", permutations = 9, seed = 1, threads = 1)))
  b <- coef(fit)
  # Each case: the cross and its value written out from the model's definition.
  cases <- list(
    list(cross = c("S1", "S1", "S1", "S1"), value = b[["intercept"]] + 2 * b[["S1"]]),
    list(cross = c("S1", "S1", "S2", "S2"), value = b[["intercept"]] + b[["S1"]] + b[["S2"]] + b[["S1:S2"]]),
    list(cross = c("S1", "S2", "S1", "S2"),
         value = b[["intercept"]] + (2 * b[["S1"]] + 2 * (b[["S1"]] + b[["S2"]] + b[["S1:S2"]]) +
                                       2 * b[["S2"]]) / 4),
    list(cross = c("B7", "a3", "S10", "S10"),
         value = b[["intercept"]] + (b[["B7"]] + b[["S10"]] + b[["B7:S10"]] +
                                       b[["a3"]] + b[["S10"]] + b[["S10:a3"]]) / 2)
  )
  crosses <- as.data.frame(do.call(rbind, lapply(cases, `[[`, "cross")), stringsAsFactors = FALSE)
  names(crosses) <- c("p1a", "p1b", "p2a", "p2b")
  expect_equal(unname(predict(fit, crosses)), vapply(cases, `[[`, 0, "value"), tolerance = 1e-12)
  # The analysis's own allele columns, whatever their names.
  renamed <- fixture_crosses()
  names(renamed)[1:4] <- c("mother_1", "mother_2", "father_1", "father_2")
  by_names <- suppressMessages(suppressWarnings(
    quen_analyse(renamed, alleles = names(renamed)[1:4], traits = "yield", permutations = 9,
                 seed = 1, threads = 1)))
  new_names <- stats::setNames(crosses, names(renamed)[1:4])
  expect_identical(predict(by_names, new_names), predict(fit, crosses))
  crosses$p2b[2] <- NA
  expect_true(is.na(predict(fit, crosses)[2]))
  crosses$p1a[1] <- "Z9"
  expect_error(predict(fit, crosses), "alleles not in the analysis: \"Z9\"")
  expect_error(predict(fit, crosses[1:3]), "no column named \"p2b\"")
})

test_that("the methods name the traits, and say what an analysis cannot give", {
  fit <- suppressMessages(suppressWarnings(
    quen_analyse(fixture_crosses(), permutations = 9, seed = 1, threads = 1)))
  for (method in list(coef, vcov, confint, fitted, residuals, predict, nobs, df.residual, sigma)) {
    expect_error(method(fit, trait = "weight"), "no trait \"weight\"; the traits are \"yield\", \"height\"")
  }
  expect_identical(coef(fit, trait = 2), coef(fit, trait = "height"))
  expect_false(identical(coef(fit), coef(fit, trait = "height")))
  kept <- fit
  kept$data <- NULL  # as read_quenx gives it
  expect_error(fitted(kept), "does not hold its crosses")
  expect_identical(confint(kept), confint(fit))
  expect_error(confint(fit, parm = "S99"), "argument 'parm'")
  # A kind of term the design does not hold is refused, not left out.
  other <- fit
  other$effects$kind[2] <- "maternal"
  expect_error(fitted(other), "terms of kind \"maternal\" are not rebuilt")
  expect_error(predict(other, fixture_crosses()), "terms of kind \"maternal\" are not rebuilt")
})

test_that("as.data.frame, tidy and glance carry R's column names", {
  fit <- suppressMessages(suppressWarnings(
    quen_analyse(fixture_crosses(), permutations = 9, seed = 1, threads = 1)))
  table <- as.data.frame(fit)
  expect_identical(table[names(fit$effects)], fit$effects)
  expect_identical(table[c("std.error", "statistic", "p.value")],
                   stats::setNames(fit$effects[c("se", "t", "p_two_sided")],
                                   c("std.error", "statistic", "p.value")))
  skip_if_not_installed("generics")
  tidied <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(tidied$std.error, fit$effects$se)
  rows <- tidied$trait == "height"
  expect_identical(unname(as.matrix(tidied[rows, c("conf.low", "conf.high")])),
                   unname(confint(fit, trait = "height")))
  glanced <- generics::glance(fit)
  expect_identical(glanced$trait, c("yield", "height"))
  expect_identical(glanced$sigma, c(sigma(fit), sigma(fit, trait = "height")))
  expect_identical(glanced$nobs, fit$model$crosses_used)
  expect_identical(glanced$adj.r.squared, summary(fit)$model$adj_r_squared)
})

test_that("a pair the crosses do not determine has no variance, and the rest are lm()'s", {
  data <- example_crosses()
  first <- cbind(data$p1a, data$p1b)
  second <- cbind(data$p2a, data$p2b)
  # No cross has a 1/2 heterozygote among its offspring: pair 1:2 is not determined.
  has_12 <- (rowSums(first == 1) > 0 & rowSums(second == 2) > 0) |
    (rowSums(first == 2) > 0 & rowSums(second == 1) > 0)
  used <- data[!has_12, ]
  fit <- suppressWarnings(quen_analyse(used, permutations = 9, seed = 1, threads = 1))
  e <- fit$effects
  expect_identical(e$term[!e$estimable], "1:2")
  v <- vcov(fit)
  expect_true(all(is.na(v["1:2", ])) && all(is.na(v[, "1:2"])))
  expect_equal(unname(sqrt(diag(v)))[e$estimable], e$se[e$estimable], tolerance = 1e-10)
  labels <- as.character(1:4)
  a <- design_matrix(transform(used, p1a = as.character(p1a), p1b = as.character(p1b),
                               p2a = as.character(p2a), p2b = as.character(p2b)), labels)
  ols <- stats::lm(used$phenotype ~ a)  # lm drops the aliased columns itself
  expect_equal(unname(fitted(fit)), unname(fitted(ols)), tolerance = 1e-10)
  expect_identical(df.residual(fit), as.numeric(ols$df.residual))
  expect_equal(sigma(fit), summary(ols)$sigma, tolerance = 1e-10)
  expect_true(is.na(confint(fit)["1:2", 1]))
})

test_that("with by, each level's residuals are its crosses' and sum to its RSS", {
  data <- fixture_crosses()
  data$field <- data$note
  fit <- suppressMessages(suppressWarnings(
    quen_analyse(data, traits = "yield", by = "field", permutations = 9, seed = 1, threads = 1)))
  for (trait in fit$model$trait) {
    level <- sub("^yield@", "", trait)
    r <- residuals(fit, trait = trait)
    used <- data$field == level & !is.na(data$yield) & !is.na(data$p2a)
    expect_identical(names(r), rownames(data)[used])
    expect_equal(sum(r^2), fit$model$rss[fit$model$trait == trait], tolerance = 1e-10)
  }
})

test_that("a field trial's analysis gives what it can and refuses the design's functions", {
  data <- fixture_crosses()
  fit <- suppressMessages(suppressWarnings(
    quen_analyse(data, traits = "yield", env = "note", permutations = 9, seed = 1, threads = 1)))
  expect_identical(df.residual(fit), fit$model$residual_df)
  expect_equal(sigma(fit), sqrt(fit$model$rss / fit$model$residual_df))
  expect_identical(rownames(confint(fit)), fit$effects$term)
  for (method in list(fitted, residuals, vcov)) {
    expect_error(method(fit), "a field trial's terms are not rebuilt")
  }
  expect_error(predict(fit, data), "a field trial's terms are not rebuilt")
})
