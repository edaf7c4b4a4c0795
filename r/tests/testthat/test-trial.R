# A field trial: three sites, two replicates within each, a covariate, plot
# means over 4 to 12 plants, and site effects far larger than the noise.
trial_crosses <- function() {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20261214)
  n <- 72
  labels <- c("A", "B", "C", "D")
  pick <- function() sample(labels, n, replace = TRUE)
  data <- data.frame(p1a = pick(), p1b = pick(), p2a = pick(), p2b = pick(),
                     site = rep(c("north", "south", "west"), length.out = n),
                     rep = rep(rep(1:2, each = 3), length.out = n),
                     stand = sample(8:16, n, replace = TRUE),
                     plants = sample(4:12, n, replace = TRUE), stringsAsFactors = FALSE)
  effect <- c(A = 1, B = -0.5, C = 0.25, D = 0)
  site <- c(north = 0, south = 5, west = -4)
  data$yield <- 10 + site[data$site] + 1.5 * (data$rep == 2) + 0.3 * data$stand +
    effect[data$p1a] + effect[data$p2a] + stats::rnorm(n) / sqrt(data$plants)
  data
}

test_that("a field trial's estimates are lm(weights =)'s with the trial's terms", {
  data <- trial_crosses()
  fit <- quen_analyse(data, traits = "yield", coding = "reference=A", env = "site",
                      block = "rep", covariates = "stand", weight = "plants",
                      permutations = 99, seed = 5, threads = 1)
  a <- design_matrix(data, c("A", "B", "C", "D"))
  genetic <- a[, -1]  # reference A: its column left out
  colnames(genetic) <- c("B", "C", "D", "A:B", "A:C", "A:D", "B:C", "B:D", "C:D")
  site <- factor(data$site)
  rep <- factor(data$rep)
  wls <- stats::lm(data$yield ~ genetic + site + site:rep + data$stand, weights = data$plants)
  coefficients <- summary(wls)$coefficients
  e <- fit$effects
  genetic_rows <- match(colnames(genetic), e$term)
  expect_equal(e$estimate[genetic_rows], unname(coefficients[2:10, 1]), tolerance = 1e-8)
  expect_equal(e$se[genetic_rows], unname(coefficients[2:10, 2]), tolerance = 1e-8)
  expect_equal(e$t[genetic_rows], unname(coefficients[2:10, 3]), tolerance = 1e-8)
  trial_rows <- match(c("site=south", "site=west", "rep=2 in site=north",
                        "rep=2 in site=south", "rep=2 in site=west", "stand"), e$term)
  expect_equal(e$estimate[trial_rows], unname(coefficients[c(11, 12, 14, 15, 16, 13), 1]),
               tolerance = 1e-8)
  expect_equal(e$kind[trial_rows], c("environment", "environment", rep("block", 3), "covariate"))
  expect_true(all(is.na(e$p_two_sided[trial_rows])) && all(is.na(e$p_legacy)))
  expect_equal(fit$model$r_squared, summary(wls)$r.squared, tolerance = 1e-10)
  # The global F against the model of the trial's terms alone.
  null <- stats::lm(data$yield ~ site + site:rep + data$stand, weights = data$plants)
  expect_equal(fit$model$global_f, stats::anova(null, wls)$F[2], tolerance = 1e-8)
  expect_identical(fit$model$permuted_within, "site")
  expect_true(fit$model$r_squared_p_two_sided > 0 && fit$model$r_squared_p_two_sided <= 1)
})

test_that("maternal effects and each site's allele effects are lm(weights =)'s", {
  data <- trial_crosses()
  fit <- quen_analyse(data, traits = "yield", coding = "reference=A", env = "site",
                      block = "rep", weight = "plants", maternal = TRUE, gxe = TRUE,
                      permutations = 49, seed = 5, threads = 1)
  a <- design_matrix(data, c("A", "B", "C", "D"))
  genetic <- a[, -1]
  colnames(genetic) <- c("B", "C", "D", "A:B", "A:C", "A:D", "B:C", "B:D", "C:D")
  # The mother's count of B, C and D.
  mother <- sapply(c("B", "C", "D"), function(l) (data$p1a == l) + (data$p1b == l))
  site <- factor(data$site)
  rep <- factor(data$rep)
  wls <- stats::lm(data$yield ~ genetic + mother + site + site:rep, weights = data$plants)
  coefficients <- summary(wls)$coefficients
  e <- fit$effects
  rows <- match(c("maternal(B)", "maternal(C)", "maternal(D)"), e$term)
  expect_equal(e$estimate[rows], unname(coefficients[paste0("mother", c("B", "C", "D")), 1]),
               tolerance = 1e-8)
  expect_equal(e$se[rows], unname(coefficients[paste0("mother", c("B", "C", "D")), 2]),
               tolerance = 1e-8)
  expect_identical(unique(e$kind[rows]), "maternal")
  # Each site's own B, C and D against the common ones: the F of the two fits.
  alleles <- genetic[, 1:3]
  by_site <- stats::lm(data$yield ~ alleles:site + genetic[, 4:9] + mother + site + site:rep,
                       weights = data$plants)
  f <- stats::anova(wls, by_site)
  expect_equal(fit$model$gxe_f, f$F[2], tolerance = 1e-8)
  expect_equal(fit$model$gxe_df, f$Df[2])
  expect_true(fit$model$gxe_p > 0 && fit$model$gxe_p <= 1)
  in_site <- e[e$kind == "allele_in_environment", ]
  expect_equal(nrow(in_site), 12L)
  b_south <- in_site$estimate[in_site$term == "B@south"]
  expect_equal(b_south, unname(coef(by_site)["allelesB:sitesouth"]), tolerance = 1e-8)
  expect_error(quen_analyse(data, gxe = TRUE), "argument 'gxe': the allele-by-environment test needs")
})

test_that("a box with the trial's terms is the weighted fit within it", {
  data <- trial_crosses()
  lower <- -0.4
  upper <- 0.4
  # It warns of the effects on a bound and of the refitted tests.
  warned <- character()
  fit <- withCallingHandlers(
    quen_analyse(data, traits = "yield", coding = "reference=A", env = "site",
                 block = "rep", covariates = "stand", weight = "plants",
                 bounds = c(lower, upper), permutations = 19, seed = 5, threads = 1),
    quen_warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  expect_true(any(grepl("on a bound of the box", warned)))
  expect_true(any(grepl("refit the bounded model", warned)))
  genetic <- design_matrix(data, c("A", "B", "C", "D"))[, -1]
  names <- c("B", "C", "D", "A:B", "A:C", "A:D", "B:C", "B:D", "C:D")
  e <- fit$effects
  rows <- match(names, e$term)
  b <- e$estimate[rows]
  expect_true(all(b >= lower & b <= upper))
  expect_true(any(e$bound[rows] != "free"))
  expect_true(all(is.na(e$se[rows][e$bound[rows] != "free"])))
  expect_true(all(!is.na(e$se[rows][e$bound[rows] == "free"])))
  # The trial's terms are lm(weights =)'s of what the genetic effects leave.
  site <- factor(data$site)
  rep <- factor(data$rep)
  left <- data$yield - drop(genetic %*% b)
  rest <- stats::lm(left ~ site + site:rep + data$stand, weights = data$plants)
  trial_rows <- match(c("site=south", "site=west", "rep=2 in site=north",
                        "rep=2 in site=south", "rep=2 in site=west", "stand"), e$term)
  expect_equal(e$estimate[trial_rows], unname(stats::coef(rest)[c(2, 3, 5, 6, 7, 4)]),
               tolerance = 1e-8)
  # The optimality conditions of the box: the weighted residual's gradient
  # is 0 for an effect inside, points down at a lower bound and up at an upper.
  gradient <- drop(crossprod(genetic, data$plants * stats::residuals(rest)))
  scale <- sqrt(sum(data$plants * stats::residuals(rest)^2))
  side <- e$bound[rows]
  expect_true(all(abs(gradient[side == "free"]) < 1e-7 * scale))
  expect_true(all(gradient[side == "lower"] < 1e-7 * scale))
  expect_true(all(gradient[side == "upper"] > -1e-7 * scale))
  expect_true(all(!is.na(e$p_two_sided[rows])))
})

test_that("a trial's options are refused where they cannot hold", {
  data <- trial_crosses()
  expect_error(quen_analyse(data, env = "location"), "argument 'env': no column named \"location\"")
  expect_error(quen_analyse(data, env = "site", method = "simplex", bounds = c(-9, 9)),
               "argument 'method': the simplex takes no field trial's terms")
  expect_error(quen_analyse(data, env = "site", coding = "legacy", permutations = 9),
               "need a coding with an intercept")
  expect_error(quen_analyse(data, maternal = TRUE, bounds = c(-1, 1), permutations = 9),
               "argument 'bounds': with maternal = TRUE the box needs coding = \"reference=LABEL\"",
               fixed = TRUE)
})

test_that("by analyses each level as a trait of its own", {
  data <- trial_crosses()
  fit <- quen_analyse(data, traits = "yield", by = "site", permutations = 19, seed = 2,
                      threads = 1)
  expect_identical(fit$model$trait, c("yield@north", "yield@south", "yield@west"))
  south <- quen_analyse(data[data$site == "south", ], traits = "yield", permutations = 19,
                        seed = 2, threads = 1)
  rows <- fit$effects[fit$effects$trait == "yield@south", ]
  expect_equal(rows$estimate, south$effects$estimate)
  expect_equal(rows$p_two_sided, south$effects$p_two_sided)
})

test_that("a trial's summary names the global test and plots its genetic effects", {
  data <- trial_crosses()
  fit <- quen_analyse(data, traits = "yield", env = "site", permutations = 19, seed = 3,
                      threads = 1)
  expect_output(print(summary(fit)), "global F test given the trial's terms")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
})
