# The package and quenx on the same table, options and seed give the same
# numbers to the last bit: quenx writes its files from a CSV that R wrote,
# read_quenx reads them back, and every column must be identical.
quenx_path <- function() {
  path <- Sys.getenv("QUEN_QUENX")
  if (!nzchar(path) || !file.exists(path)) {
    skip("quenx not found: set QUEN_QUENX to the built quenx (the ctest r.package_check does)")
  }
  path
}

cases <- list(
  list(name = "exact, sum-to-zero, per-effect test", r = list(), cli = character()),
  list(name = "exact, legacy, raw, bounds active",
       r = list(coding = "legacy", test = "raw", bounds = c(-0.8, 0.8)),
       cli = c("--coding", "legacy", "--test", "raw", "--bounds", "-0.8,0.8")),
  list(name = "exact, reference=S2",
       r = list(coding = "reference=S2"), cli = c("--coding", "reference=S2")),
  list(name = "simplex",
       r = list(method = "simplex", bounds = c(-30, 30), budget = 400, permutations = 9),
       cli = c("--method", "simplex", "--bounds", "-30,30", "--budget", "400"), p = "9")
)

test_that("quen_analyse gives quenx's numbers bit for bit", {
  quenx <- quenx_path()
  data <- fixture_crosses()
  dir <- tempfile("quenx")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  csv <- file.path(dir, "crosses.csv")
  write_exact_csv(data, csv)
  for (case in cases) {
    prefix <- file.path(dir, gsub("[^a-z]", "_", case$name))
    args <- c("-q", "-p", if (is.null(case$p)) "49" else case$p, "-s", "4242", "-t", "2", case$cli, "-o", prefix, csv)
    status <- system2(quenx, args, stdout = FALSE, stderr = FALSE)
    expect_equal(status, 0, info = case$name)
    settings <- utils::modifyList(list(data = data, permutations = 49, seed = 4242,
                                       threads = 1), case$r)
    fit <- suppressMessages(suppressWarnings(do.call(quen_analyse, settings)))
    run <- read_quenx(prefix)
    expect_identical(fit$effects, run$effects, info = case$name)
    expect_identical(fit$model, run$model, info = case$name)
    expect_identical(fit$labels, run$labels, info = case$name)
    expect_identical(fit$warnings, run$warnings, info = case$name)
  }
})

test_that("read_quenx reads a run on quen's numeric format", {
  quenx <- quenx_path()
  dir <- tempfile("quenx")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  data <- example_crosses()
  numeric_file <- file.path(dir, "quendata.txt")
  # Phenotypes on a grid of 1/64, which single precision (the format's) holds
  # exactly, so that the table and the numeric file carry the same doubles.
  data$phenotype <- round(data$phenotype * 64) / 64
  writeLines(c(sprintf("4 %d -10.0 10.0 20000", nrow(data)),
               sprintf("%d %d %d %d %.6f", data$p1a, data$p1b, data$p2a, data$p2b, data$phenotype)),
             numeric_file)
  prefix <- file.path(dir, "numeric")
  expect_equal(system2(quenx, c("-q", "-p", "30", "-s", "7", "-o", prefix, numeric_file),
                       stdout = FALSE, stderr = FALSE), 0)
  run <- read_quenx(prefix)
  fit <- quen_analyse(data, bounds = c(-10, 10), permutations = 30, seed = 7, threads = 1)
  expect_identical(run$labels, c("1", "2", "3", "4"))
  # The numeric format has no trait names: its one trait is "phenotype", as
  # the example's column is named.
  expect_identical(fit$effects, run$effects)
  expect_identical(fit$model[c("r_squared", "rss", "tss", "rank", "crosses_used")],
                   run$model[c("r_squared", "rss", "tss", "rank", "crosses_used")])
})
