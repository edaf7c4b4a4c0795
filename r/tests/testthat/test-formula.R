# A small field trial: two sites, two replicates in each, a covariate, plot
# means over 4 to 12 plants and two traits.
formula_trial <- function() {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20261215)
  n <- 48
  labels <- c("A", "B", "C", "D")
  pick <- function() sample(labels, n, replace = TRUE)
  data <- data.frame(p1a = pick(), p1b = pick(), p2a = pick(), p2b = pick(),
                     site = rep(c("north", "south"), length.out = n),
                     rep = rep(rep(1:2, each = 2), length.out = n),
                     stand = sample(8:16, n, replace = TRUE),
                     plants = sample(4:12, n, replace = TRUE), stringsAsFactors = FALSE)
  effect <- c(A = 1, B = -0.5, C = 0.25, D = 0)
  data$yield <- 10 + 4 * (data$site == "south") + 0.3 * data$stand + effect[data$p1a] +
    effect[data$p2a] + 0.5 * effect[data$p1b] + stats::rnorm(n) / sqrt(data$plants)
  data$height <- 50 - 2 * effect[data$p2b] + stats::rnorm(n)
  data
}

test_that("a formula's terms become quen_analyse's arguments", {
  data <- formula_trial()
  parents <- c("p1a", "p1b", "p2a", "p2b")
  cases <- list(
    list(yield ~ genotype(p1a, p1b, p2a, p2b) + env(site) + block(rep) + stand,
         list(alleles = parents, traits = "yield", env = "site", block = "rep",
              covariates = "stand")),
    # The parents the other way round: p2a and p2b's parent is the mother.
    list(cbind(yield, height) ~ genotype(p2a, p2b, p1a, p1b),
         list(alleles = c("p2a", "p2b", "p1a", "p1b"), traits = c("yield", "height"))),
    list(~ env(site) + maternal() + gxe(),
         list(alleles = parents, env = "site", maternal = TRUE, gxe = TRUE)),
    list(yield ~ 1 + (stand + plants) + by(site),
         list(alleles = parents, traits = "yield", covariates = c("stand", "plants"), by = "site")),
    list(`height` ~ block(`rep`), list(alleles = parents, traits = "height", block = "rep"))
  )
  for (case in cases) {
    translated <- quen:::formula_arguments(case[[1]], data)
    attr(translated, "terms") <- NULL
    expect_identical(translated, case[[2]], info = deparse1(case[[1]]))
  }
})

test_that("a formula gives the same analysis as its arguments", {
  data <- formula_trial()
  run <- function(...) {
    quen_analyse(..., permutations = 49, seed = 5, threads = 1, progress = FALSE)
  }
  cases <- list(
    list(list(data, yield ~ genotype(p1a, p1b, p2a, p2b) + env(site) + block(rep) + stand,
              weight = "plants"),
         list(data, traits = "yield", env = "site", block = "rep", covariates = "stand",
              weight = "plants")),
    # As lm(formula, data): the formula first, the data named.
    list(list(cbind(yield, height) ~ genotype(p2a, p2b, p1a, p1b) + by(site), data = data),
         list(data, alleles = c("p2a", "p2b", "p1a", "p1b"), traits = c("yield", "height"),
              by = "site")),
    list(list(data, yield ~ env(site) + maternal() + gxe(), coding = "reference=A"),
         list(data, traits = "yield", env = "site", maternal = TRUE, gxe = TRUE,
              coding = "reference=A"))
  )
  for (case in cases) {
    from_formula <- do.call(run, case[[1]])
    from_arguments <- do.call(run, case[[2]])
    info <- deparse1(case[[1]][[which(vapply(case[[1]], inherits, TRUE, "formula"))]])
    expect_identical(from_formula$effects, from_arguments$effects, info = info)
    expect_identical(from_formula$model, from_arguments$model, info = info)
    expect_identical(from_formula, from_arguments, info = info)
  }
})

test_that("a term the formula does not take is an error naming it", {
  data <- formula_trial()
  cases <- list(
    list(yield ~ genotype(p1a, p1b, p2a, p2b) + soil(site), "formula term 'soil(site)': not understood"),
    list(yield ~ site, "formula term 'site': a bare column is a covariate and must be numeric"),
    list(yield ~ env(location), "formula term 'env(location)': no column named \"location\""),
    list(yield ~ env(site):genotype(p1a, p1b, p2a, p2b),
         "formula term 'env(site):genotype(p1a, p1b, p2a, p2b)': quen's model has no interactions"),
    list(yield ~ env(site) + weight(plants),
         "formula term 'weight(plants)': not a term of the model; give weight = as an argument"),
    list(yield ~ gxe(), "formula term 'gxe()': the allele-by-environment test needs the environments"),
    list(yield ~ genotype(p1a, p1b), "formula term 'genotype(p1a, p1b)': takes the 4 allele columns"),
    list(yield ~ env(site) + env(rep), "formula term 'env(rep)': env() given twice"),
    list(yield ~ 0 + env(site), "formula term '0': the model always has its intercept"),
    list(log(yield) ~ env(site), "formula term 'log(yield)': the left side names the traits"),
    list(cbind(yield, site) ~ 1, "formula term 'cbind(yield, site)': the trait \"site\" must be numeric")
  )
  for (case in cases) {
    expect_error(quen_analyse(data, case[[1]], permutations = 9), case[[2]], fixed = TRUE,
                 class = "quen_error", info = deparse1(case[[1]]))
  }
  expect_error(quen_analyse(data, yield ~ env(site), env = "site", permutations = 9),
               "formula term 'env(site)' and argument 'env' both give env", fixed = TRUE,
               class = "quen_error")
})
