# The model methods of a quen_analysis (coef, vcov, confint, fitted,
# residuals, predict, nobs, df.residual, sigma, tidy, glance); documented in
# man/coef.quen_analysis.Rd. They rebuild the design from the crosses the
# object keeps, so that they need nothing from the library beyond its
# estimates and sums of squares.

# One trait's name from a name or a number; an error names the traits there are.
pick_trait <- function(object, trait, caller) {
  traits <- object$model$trait
  known <- paste0("\"", traits, "\"", collapse = ", ")
  if (is.numeric(trait) && length(trait) == 1L && !is.na(trait) && trait == floor(trait) &&
      trait >= 1 && trait <= length(traits)) {
    return(traits[trait])
  }
  if (is.character(trait) && length(trait) == 1L && !is.na(trait) && trait %in% traits) {
    return(trait)
  }
  stop(caller, ": argument 'trait': no trait ", deparse1(trait), "; the traits are ", known,
       call. = FALSE)
}

model_row <- function(object, trait) object$model[object$model$trait == trait, ]

# A field trial's terms (environments, blocks, covariates, weights) are not
# rebuilt here: the methods that need the design refuse such an analysis.
is_trial <- function(object) {
  trial <- object$settings$trial
  length(setdiff(names(trial), "by")) > 0L
}

# The design is the alleles' and pairs' alone: any other term (a trial's, or
# a kind added later) is refused rather than left out of a fitted value.
genetic_only <- function(object, trait, caller) {
  if (is_trial(object)) {
    stop(caller, ": a field trial's terms are not rebuilt in R; coef, confint, nobs, ",
         "df.residual and sigma serve a trial's analysis", call. = FALSE)
  }
  kinds <- unique(object$effects$kind[object$effects$trait == trait])
  other <- setdiff(kinds, c("intercept", "allele", "pair"))
  if (length(other) > 0L) {
    stop(caller, ": terms of kind ", paste0("\"", other, "\"", collapse = ", "),
         " are not rebuilt in R", call. = FALSE)
  }
}

residual_df <- function(object, trait) {
  m <- model_row(object, trait)
  if (!is.null(m$residual_df) && !is.na(m$residual_df)) return(as.numeric(m$residual_df))
  as.numeric(m$crosses_used - m$rank)
}

# The crosses' design from the model's definition: each of a cross's four
# offspring genotypes with probability 1/4; homozygote kk counts 2 of allele
# k's column, heterozygote ab one of a's, one of b's and one of pair ab's.
# Columns: the alleles in label order, then the pairs (i < j) in combn order.
cross_design <- function(p1a, p1b, p2a, p2b, labels) {
  n <- length(labels)
  pairs <- n * (n - 1L) / 2L
  rows <- length(p1a)
  x <- matrix(0, rows, n + pairs)
  colnames(x) <- c(labels, if (n > 1L) apply(utils::combn(labels, 2L), 2L, paste, collapse = ":"))
  first <- list(match(p1a, labels), match(p1b, labels))
  second <- list(match(p2a, labels), match(p2b, labels))
  known <- !is.na(first[[1]]) & !is.na(first[[2]]) & !is.na(second[[1]]) & !is.na(second[[2]])
  row <- which(known)
  for (from_first in first) for (from_second in second) {
    a <- from_first[known]
    b <- from_second[known]
    x[cbind(row, a)] <- x[cbind(row, a)] + 0.25
    x[cbind(row, b)] <- x[cbind(row, b)] + 0.25
    het <- a != b
    i <- pmin(a, b)[het]
    j <- pmax(a, b)[het]
    column <- n + ((i - 1L) * (2L * n - i)) %/% 2L + (j - i)
    x[cbind(row[het], column)] <- x[cbind(row[het], column)] + 0.25
  }
  x[!known, ] <- NA_real_
  x
}

# Each allele's or pair's column of cross_design (NA for other terms).
term_columns <- function(e, labels) {
  n <- length(labels)
  a <- match(e$allele_1, labels)
  b <- match(e$allele_2, labels)
  i <- pmin(a, b)
  j <- pmax(a, b)
  ifelse(e$kind == "allele", a,
         ifelse(e$kind == "pair", n + ((i - 1L) * (2L * n - i)) %/% 2L + (j - i), NA_integer_))
}

# One trait's genetic coefficients laid out as the design's columns, with the
# intercept (0 in the legacy coding, where the phenotype's mean is added back).
genetic_coefficients <- function(object, trait) {
  e <- object$effects[object$effects$trait == trait, ]
  labels <- object$labels
  n <- length(labels)
  beta <- rep(0, n + n * (n - 1L) / 2L)
  names(beta) <- colnames(cross_design(character(), character(), character(), character(), labels))
  alleles <- e[e$kind == "allele", ]
  beta[term_columns(alleles, labels)] <- ifelse(alleles$estimable, alleles$estimate, NA_real_)
  pairs <- e[e$kind == "pair", ]
  if (nrow(pairs) > 0L) {
    beta[term_columns(pairs, labels)] <- ifelse(pairs$estimable, pairs$estimate, NA_real_)
  }
  intercept <- e$estimate[e$kind == "intercept"]
  if (length(intercept) == 0L) intercept <- model_row(object, trait)$phenotype_mean
  list(intercept = intercept, beta = beta)
}

# The value of each cross: intercept + design %*% coefficients, NA where a
# cross needs an effect the crosses did not determine.
cross_values <- function(design, coefficients) {
  undetermined <- is.na(coefficients$beta)
  beta <- coefficients$beta
  beta[undetermined] <- 0
  value <- coefficients$intercept + drop(design %*% beta)
  if (any(undetermined)) {
    value[rowSums(design[, undetermined, drop = FALSE] != 0) > 0] <- NA_real_
  }
  value
}

allele_columns <- function(object) {
  columns <- object$settings$alleles
  if (is.null(columns)) c("p1a", "p1b", "p2a", "p2b") else columns
}

# The crosses one trait was fitted on, as the library chose them: all four
# alleles and the value present (and, with 'by', the trait's level).
trait_crosses <- function(object, trait, caller) {
  data <- object$data
  if (is.null(data)) {
    stop(caller, ": the analysis does not hold its crosses (read_quenx reads quenx's files, ",
         "which do not keep them): run quen_analyse on the data", call. = FALSE)
  }
  genetic_only(object, trait, caller)
  column <- trait
  keep <- rep(TRUE, nrow(data))
  by <- object$settings$trial$by
  if (!is.null(by)) {
    at <- regexpr("@[^@]*$", trait)
    column <- substring(trait, 1L, at - 1L)
    level <- substring(trait, at + 1L)
    keep <- !is.na(data[[by]]) & column_values(data[[by]], TRUE) == level
  }
  alleles <- lapply(allele_columns(object), function(a) column_values(data[[a]], TRUE))
  y <- as.double(data[[column]])
  keep <- keep & !is.na(y) & Reduce(`&`, lapply(alleles, function(a) !is.na(a)))
  if (sum(keep) != model_row(object, trait)$crosses_used) {
    stop(caller, ": the crosses kept in the analysis are not the ", model_row(object, trait)$crosses_used,
         " the library used for trait \"", trait, "\"", call. = FALSE)
  }
  design <- cross_design(alleles[[1]][keep], alleles[[2]][keep], alleles[[3]][keep],
                         alleles[[4]][keep], object$labels)
  list(design = design, y = y[keep], rows = which(keep))
}

coef.quen_analysis <- function(object, trait = 1, ...) {
  trait <- pick_trait(object, trait, "coef")
  e <- object$effects[object$effects$trait == trait, ]
  stats::setNames(e$estimate, e$term)
}

nobs.quen_analysis <- function(object, trait = 1, ...) {
  trait <- pick_trait(object, trait, "nobs")
  model_row(object, trait)$crosses_used
}

df.residual.quen_analysis <- function(object, trait = 1, ...) {
  trait <- pick_trait(object, trait, "df.residual")
  residual_df(object, trait)
}

sigma.quen_analysis <- function(object, trait = 1, ...) {
  trait <- pick_trait(object, trait, "sigma")
  sqrt(model_row(object, trait)$rss / residual_df(object, trait))
}

confint.quen_analysis <- function(object, parm, level = 0.95, trait = 1, ...) {
  trait <- pick_trait(object, trait, "confint")
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop("confint: argument 'level': must be a number between 0 and 1", call. = FALSE)
  }
  e <- object$effects[object$effects$trait == trait, ]
  if (!missing(parm)) {
    rows <- if (is.numeric(parm)) parm else match(parm, e$term)
    if (anyNA(rows) || any(rows < 1 | rows > nrow(e))) {
      stop("confint: argument 'parm': no term ", deparse1(parm), call. = FALSE)
    }
    e <- e[rows, ]
  }
  # Normal theory: the estimate's t distribution on the residual df.
  q <- stats::qt((1 + level) / 2, residual_df(object, trait))
  se <- ifelse(e$estimable, e$se, NA_real_)
  out <- cbind(e$estimate - q * se, e$estimate + q * se)
  probabilities <- c((1 - level) / 2, (1 + level) / 2)
  dimnames(out) <- list(e$term, paste(format(100 * probabilities, trim = TRUE,
                                               scientific = FALSE, digits = 3), "%"))
  out
}

fitted.quen_analysis <- function(object, trait = 1, ...) {
  trait <- pick_trait(object, trait, "fitted")
  crosses <- trait_crosses(object, trait, "fitted")
  stats::setNames(cross_values(crosses$design, genetic_coefficients(object, trait)),
                  rownames(object$data)[crosses$rows])
}

residuals.quen_analysis <- function(object, trait = 1, ...) {
  trait <- pick_trait(object, trait, "residuals")
  crosses <- trait_crosses(object, trait, "residuals")
  stats::setNames(crosses$y - cross_values(crosses$design, genetic_coefficients(object, trait)),
                  rownames(object$data)[crosses$rows])
}

predict.quen_analysis <- function(object, newdata = NULL, trait = 1, ...) {
  trait <- pick_trait(object, trait, "predict")
  if (is.null(newdata)) return(stats::fitted(object, trait = trait))
  genetic_only(object, trait, "predict")
  if (!is.data.frame(newdata)) stop("predict: argument 'newdata': must be a data frame", call. = FALSE)
  columns <- allele_columns(object)
  absent <- setdiff(columns, names(newdata))
  if (length(absent) > 0L) {
    stop("predict: argument 'newdata': no column named ",
         paste0("\"", absent, "\"", collapse = ", "), call. = FALSE)
  }
  alleles <- lapply(columns, function(a) column_values(newdata[[a]], TRUE))
  unknown <- setdiff(stats::na.omit(unlist(alleles)), object$labels)
  if (length(unknown) > 0L) {
    stop("predict: argument 'newdata': alleles not in the analysis: ",
         paste0("\"", unknown, "\"", collapse = ", "), call. = FALSE)
  }
  design <- cross_design(alleles[[1]], alleles[[2]], alleles[[3]], alleles[[4]], object$labels)
  stats::setNames(cross_values(design, genetic_coefficients(object, trait)), rownames(newdata))
}

# The reported coefficients as a linear map of free parameters: sum-to-zero
# gives the last allele minus the sum of the others, a reference allele 0,
# legacy has no intercept (its phenotype is centred) and all alleles free.
coding_map <- function(object, n, pairs) {
  coding <- object$settings$coding
  labels <- object$labels
  intercept <- coding != "legacy"
  full <- (if (intercept) 1L else 0L) + n + pairs
  if (coding == "legacy") {
    return(list(map = diag(full), intercept = FALSE))
  }
  fixed <- if (coding == "sum-to-zero") n else match(substring(coding, 11L), labels)
  free <- setdiff(seq_len(full), 1L + fixed)
  map <- diag(full)[, free, drop = FALSE]
  if (coding == "sum-to-zero" && n > 1L) map[1L + n, 1L + seq_len(n - 1L)] <- -1
  list(map = map, intercept = TRUE)
}

vcov.quen_analysis <- function(object, trait = 1, ...) {
  trait <- pick_trait(object, trait, "vcov")
  crosses <- trait_crosses(object, trait, "vcov")
  n <- length(object$labels)
  pairs <- n * (n - 1L) / 2L
  coding <- coding_map(object, n, pairs)
  design <- if (coding$intercept) cbind(1, crosses$design) else crosses$design
  x <- design %*% coding$map
  # A pseudo-inverse: the variances of estimable terms do not depend on which
  # generalised inverse is taken; the others are set NA below.
  s <- svd(crossprod(x))
  positive <- s$d > max(s$d) * 1e-10
  inverse <- s$v[, positive, drop = FALSE] %*% (t(s$u[, positive, drop = FALSE]) / s$d[positive])
  full <- coding$map %*% inverse %*% t(coding$map) * stats::sigma(object, trait = trait)^2
  e <- object$effects[object$effects$trait == trait, ]
  index <- term_columns(e, object$labels) + if (coding$intercept) 1L else 0L
  index[e$kind == "intercept"] <- 1L
  out <- full[index, index, drop = FALSE]
  # As the se column: none for what the crosses do not determine, nor for
  # a reference allele's effect, 0 by the coding.
  blank <- !e$estimable | e$fixed %in% TRUE
  out[blank, ] <- NA_real_
  out[, blank] <- NA_real_
  dimnames(out) <- list(e$term, e$term)
  out
}

# broom's layout: one row per term (every trait), the standard columns first.
tidy.quen_analysis <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  e <- x$effects
  out <- data.frame(trait = e$trait, term = e$term, kind = e$kind, estimate = e$estimate,
                    std.error = e$se, statistic = e$t, p.value = e$p_two_sided,
                    p.max.t = e$p_max_t, stringsAsFactors = FALSE)
  if (isTRUE(conf.int)) {
    out$conf.low <- NA_real_
    out$conf.high <- NA_real_
    for (trait in x$model$trait) {
      rows <- e$trait == trait
      interval <- stats::confint(x, level = conf.level, trait = trait)
      out$conf.low[rows] <- interval[, 1]
      out$conf.high[rows] <- interval[, 2]
    }
  }
  out
}

# One row per trait.
glance.quen_analysis <- function(x, ...) {
  m <- x$model
  df_residual <- vapply(m$trait, function(t) residual_df(x, t), 0, USE.NAMES = FALSE)
  data.frame(trait = m$trait, r.squared = m$r_squared,
             adj.r.squared = adjusted_r_squared(m$r_squared, m$crosses_used, df_residual),
             sigma = sqrt(m$rss / df_residual), p.value = m$r_squared_p_two_sided,
             df = m$rank - 1L, df.residual = df_residual, nobs = m$crosses_used,
             stringsAsFactors = FALSE)
}

# With an intercept in the model (legacy's allele columns span one).
adjusted_r_squared <- function(r_squared, n, df_residual) {
  1 - (1 - r_squared) * (n - 1) / df_residual
}
