test_that("print, summary, as.data.frame and plot run on an analysis", {
  fit <- suppressMessages(suppressWarnings(
    quen_analyse(fixture_crosses(), permutations = 19, seed = 8, threads = 1)))
  expect_output(print(fit), "2 traits, 5 alleles, method exact, 19 permutations, seed 8")
  s <- summary(fit, alpha = 0.1)
  expect_identical(s$effects$significant, fit$effects$p_max_t < 0.1)
  expect_output(print(s), "Trait height")
  expect_identical(as.data.frame(fit)[names(fit$effects)], fit$effects)
  expect_type(fit$effects$estimable, "logical")
  expect_type(fit$effects$fixed, "logical")
  expect_true(anyNA(fit$effects$p_max_t))  # the intercept has none
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 900, height = 300)
  plot(fit, trait = "height")
  plot(fit, trait = 1, which = 2)
  grDevices::dev.off()
  expect_gt(file.size(file), 1000)
  expect_error(plot(fit, trait = "weight"), "argument 'trait'")
  expect_error(summary(fit, alpha = 2), "argument 'alpha'")
})

# Each mtext call the plot recorded on the device: its text and size.
recorded_mtext <- function(plot) {
  calls <- Filter(function(entry) identical(entry[[2]][[1]]$name, "C_mtext"), plot[[1]])
  lapply(calls, function(entry) list(text = entry[[2]][[2]], side = entry[[2]][[3]],
                                     cex = entry[[2]][[9]]))
}

test_that("every allele label is drawn, legibly, at R's default 480 x 480", {
  labels <- sprintf("WHT%03d", 1:24)
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(1)
  pick <- function() sample(labels, 600, replace = TRUE)
  data <- data.frame(p1a = pick(), p1b = pick(), p2a = pick(), p2b = pick(),
                     grain_yield_per_plot = stats::rnorm(600))
  fit <- suppressMessages(suppressWarnings(
    quen_analyse(data, permutations = 9, seed = 1, threads = 1)))
  dir <- tempfile("plots")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # Panel, and the labels it must write on each side.
  panels <- list(list(which = 1, sides = list(`1` = labels)),
                 list(which = 2, sides = list(`1` = labels[-24], `2` = labels[-1])),
                 list(which = 3, sides = list()))
  for (panel in panels) {
    grDevices::png(file.path(dir, sprintf("panel%d.png", panel$which)), width = 480, height = 480)
    grDevices::dev.control("enable")
    plot(fit, which = panel$which)
    drawn <- recorded_mtext(grDevices::recordPlot())
    # The title names the trait and fits the page's width at the size drawn.
    title <- Filter(function(m) any(grepl("grain_yield_per_plot", m$text, fixed = TRUE)), drawn)
    expect_length(title, 1L)
    expect_lte(strwidth(title[[1]]$text, "inches", cex = title[[1]]$cex, font = 2), par("fin")[1])
    grDevices::dev.off()
    for (side in names(panel$sides)) {
      at_side <- Filter(function(m) m$side == as.numeric(side) && length(m$text) > 1L, drawn)
      expect_length(at_side, 1L)
      # mtext writes every label it is given (axis() would drop those that
      # overlap), and at 0.6 of 12 points or more, which stays legible.
      expect_identical(at_side[[1]]$text, panel$sides[[side]])
      expect_gte(at_side[[1]]$cex, 0.6)
    }
    expect_gt(file.size(file.path(dir, sprintf("panel%d.png", panel$which))), 1000)
  }
  expect_error(plot(fit, which = 4), "argument 'which'")
})
