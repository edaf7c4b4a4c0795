# A fixed data set with what tables hold: text labels in an order that is not
# the byte order (S2 before S10), two traits with missing values, a cross
# missing an allele, and a column of notes that is no trait.
fixture_crosses <- function() {
  labels <- c("S1", "S2", "S10", "B7", "a3")
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv()) else NULL
  on.exit(if (!is.null(old)) assign(".Random.seed", old, globalenv()))
  set.seed(20261213)
  n <- 48
  pick <- function() sample(labels, n, replace = TRUE)
  data <- data.frame(p1a = pick(), p1b = pick(), p2a = pick(), p2b = pick(),
                     stringsAsFactors = FALSE)
  effect <- c(S1 = 1.5, S2 = -1, S10 = 0.3, B7 = 0, a3 = -0.5)
  data$yield <- 20 + (effect[data$p1a] + effect[data$p1b] + effect[data$p2a] + effect[data$p2b]) / 2 +
    stats::rnorm(n)
  data$height <- 100 + 2 * effect[data$p1a] - effect[data$p2b] + stats::rnorm(n, sd = 3)
  data$note <- rep(c("field A", "field B"), length.out = n)
  data$yield[c(5, 17)] <- NA
  data$height[c(3, 17, 40)] <- NA
  data$p2a[9] <- NA
  rownames(data) <- NULL
  data
}

example_crosses <- function() {
  utils::read.csv(system.file("extdata", "crosses.csv", package = "quen"))
}

# The offspring design of quen's model, built here from its definition: each
# of the four allele combinations with probability 1/4; a homozygote counts
# twice its allele, a heterozygote once each and once its pair.
design_matrix <- function(data, labels) {
  n <- length(labels)
  pairs <- utils::combn(n, 2)
  a <- matrix(0, nrow(data), n + ncol(pairs))
  for (i in seq_len(nrow(data))) {
    first <- match(c(data$p1a[i], data$p1b[i]), labels)
    second <- match(c(data$p2a[i], data$p2b[i]), labels)
    for (x in first) for (y in second) {
      a[i, x] <- a[i, x] + 0.25
      a[i, y] <- a[i, y] + 0.25
      if (x != y) {
        k <- which(pairs[1, ] == min(x, y) & pairs[2, ] == max(x, y))
        a[i, n + k] <- a[i, n + k] + 0.25
      }
    }
  }
  a
}

# The table as quenx reads it: labels quoted, numbers in 17 significant
# digits, which read back as the same doubles.
write_exact_csv <- function(data, path) {
  field <- function(x) {
    if (is.numeric(x)) return(ifelse(is.na(x), "NA", sprintf("%.17g", x)))
    ifelse(is.na(x), "NA", paste0("\"", x, "\""))
  }
  lines <- c(paste(names(data), collapse = ","),
             do.call(paste, c(lapply(data, field), sep = ",")))
  writeLines(lines, path)
}
