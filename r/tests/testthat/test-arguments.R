test_that("a wrong argument is an R error naming it", {
  data <- example_crosses()
  bad <- list(
    list(args = list(data = as.matrix(data)), argument = "data"),
    list(args = list(data = data[0, ]), argument = "data"),
    list(args = list(data = data, alleles = c("p1a", "p1b", "p2a")), argument = "alleles"),
    list(args = list(data = data, alleles = c("p1a", "p1b", "p2a", "x")), argument = "alleles"),
    list(args = list(data = transform(data, p1a = p1a + 0.5)), argument = "alleles"),
    list(args = list(data = data, traits = "nothing"), argument = "traits"),
    list(args = list(data = transform(data, phenotype = as.character(phenotype)),
                     traits = "phenotype"), argument = "traits"),
    list(args = list(data = data, method = "newton"), argument = "method"),
    list(args = list(data = data, permutations = 0), argument = "permutations"),
    list(args = list(data = data, permutations = 2.5), argument = "permutations"),
    list(args = list(data = data, permutations = 1e6 + 1), argument = "permutations"),
    list(args = list(data = data, seed = -1), argument = "seed"),
    list(args = list(data = data, seed = 2^32), argument = "seed"),
    list(args = list(data = data, seed = NA), argument = "seed"),
    list(args = list(data = data, bounds = c(1, 1)), argument = "bounds"),
    list(args = list(data = data, bounds = c(2, 1)), argument = "bounds"),
    list(args = list(data = data, bounds = 1), argument = "bounds"),
    list(args = list(data = data, method = "simplex"), argument = "bounds"),
    list(args = list(data = data, budget = 0), argument = "budget"),
    list(args = list(data = data, threads = 0), argument = "threads"),
    list(args = list(data = data, threads = 1025), argument = "threads"),
    list(args = list(data = data, coding = "effects"), argument = "coding"),
    list(args = list(data = data, coding = "reference=9"), argument = "coding"),
    list(args = list(data = data, test = "exact"), argument = "test"),
    list(args = list(data = data, method = "simplex", bounds = c(-9, 9), test = "effect"),
         argument = "test"),
    list(args = list(data = data, method = "simplex", bounds = c(-9, 9), coding = "sum-to-zero"),
         argument = "coding")
  )
  for (case in bad) {
    expect_error(do.call(quen_analyse, c(case$args, permutations = if (is.null(case$args$permutations)) 9)),
                 paste0("argument '", case$argument, "'"), info = deparse1(case$args[-1]))
  }
})

test_that("read_quenx names what it cannot read", {
  missing <- tempfile("absent")
  expect_error(read_quenx(missing), "absent.*\\.tsv: no such file")
  expect_error(read_quenx(c("a", "b")), "argument 'prefix'")
})
