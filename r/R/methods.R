# quenx's files as a quen_analysis; documented in man/read_quenx.Rd.
read_quenx <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix)) {
    stop("read_quenx: argument 'prefix': must be one file name prefix", call. = FALSE)
  }
  read_whole <- function(path) {
    if (!file.exists(path)) stop("read_quenx: ", path, ": no such file", call. = FALSE)
    size <- file.info(path)$size
    if (size == 0) return("")
    readChar(path, size, useBytes = TRUE)
  }
  tsv_name <- paste0(prefix, ".tsv")
  json_name <- paste0(prefix, ".json")
  tsv <- quen_parse_tsv(read_whole(tsv_name), tsv_name)
  json <- quen_parse_json(read_whole(json_name), json_name)
  if (identical(json$format, "table")) {
    model_name <- paste0(prefix, ".model.tsv")
    model <- quen_parse_tsv(read_whole(model_name), model_name)
  } else if (!is.null(json$fit$alleles) && !is.null(tsv$parameter)) {
    converted <- tidy_outputs(tsv, json)
    tsv <- converted$tsv
    model <- converted$model
    json <- converted$json
  } else {
    stop("read_quenx: ", json_name, ": not the JSON of a quenx run", call. = FALSE)
  }
  settings <- list(method = json$method, permutations = as.integer(json$permutations),
                   seed = json$seed, bounds = c(json_number(json$lower_bound),
                                                json_number(json$upper_bound)),
                   budget = if (is.null(json$budget)) NA_integer_ else as.integer(json$budget),
                   threads = as.integer(json$threads), coding = json$coding,
                   test = json$traits[[1]]$test, data_file = json$data_file)
  assemble(tsv, model, json, settings, NULL)
}

# The outputs of a run on quen's numeric format (one trait, alleles numbered)
# in the layout of a table run's: the term columns and the model line.
tidy_outputs <- function(tsv, json) {
  n <- json$fit$alleles
  parts <- strsplit(tsv$parameter, "-", fixed = TRUE)
  intercept <- tsv$parameter == "intercept"
  first <- vapply(parts, function(p) p[1], "")
  second <- vapply(parts, function(p) p[length(p)], "")
  first[intercept] <- NA_character_
  second[intercept] <- NA_character_
  rows <- length(tsv$parameter)
  terms <- c(list(trait = rep("phenotype", rows), term = gsub("-", ":", tsv$parameter, fixed = TRUE),
                  kind = tsv$kind, allele_1 = first, allele_2 = second),
             tsv[c("estimate", "se", "bound", "estimable", "p_legacy", "p_two_sided", "p_max_t",
                   "t", "fixed")])
  fit <- json$fit
  model <- list(trait = "phenotype", crosses_used = fit$crosses, crosses_dropped = 0,
                rank = fit$rank, parameters = fit$parameter_count,
                r_squared = json_number(fit$r_squared),
                r_squared_p_two_sided = json_number(fit$r_squared_p_two_sided),
                r_squared_p_legacy = json_number(fit$r_squared_p_legacy),
                rss = json_number(fit$rss), tss = json_number(fit$tss),
                warnings = length(json$warnings))
  json$alleles <- as.list(as.character(seq_len(n)))
  json$traits <- list(list(trait = "phenotype", phenotype_mean = fit$phenotype_mean,
                           optimum_certified = fit$optimum_certified,
                           per_effect_tests_withheld = json$per_effect_tests_withheld,
                           test = json$test, warnings = json$warnings))
  list(tsv = terms, model = model, json = json)
}

print.quen_analysis <- function(x, ...) {
  s <- x$settings
  cat("quen analysis: ", nrow(x$model), if (nrow(x$model) == 1L) " trait" else " traits",
      ", ", length(x$labels), " alleles, method ", s$method, ", ", s$permutations,
      " permutations, seed ", format(x$seed, scientific = FALSE), ", coding ", s$coding,
      ", test ", s$test, "\n", sep = "")
  for (i in seq_len(nrow(x$model))) {
    m <- x$model[i, ]
    cat(sprintf("  %s: R squared %.4f (p_two_sided %.4g), %d crosses, rank %d of %d\n",
                m$trait, m$r_squared, m$r_squared_p_two_sided, m$crosses_used, m$rank, m$parameters))
  }
  if (nrow(x$warnings) > 0L) {
    cat(nrow(x$warnings), if (nrow(x$warnings) == 1L) " warning" else " warnings",
        " (x$warnings)\n", sep = "")
  }
  cat("Effects in x$effects; summary() marks those significant at the family-wise p-value.\n")
  invisible(x)
}

summary.quen_analysis <- function(object, alpha = 0.05, ...) {
  if (!is.numeric(alpha) || length(alpha) != 1L || is.na(alpha) || alpha <= 0 || alpha >= 1) {
    stop("summary: argument 'alpha': must be a number between 0 and 1", call. = FALSE)
  }
  effects <- object$effects
  # Family-wise: p_max_t controls the chance of any false positive among all
  # the effects tested.
  effects$significant <- effects$p_max_t < alpha
  structure(list(model = object$model, effects = effects, alpha = alpha,
                 warnings = object$warnings, settings = object$settings, seed = object$seed),
            class = "summary.quen_analysis")
}

print.summary.quen_analysis <- function(x, digits = 4, ...) {
  cat("quen analysis, method ", x$settings$method, ", coding ", x$settings$coding, ", test ",
      x$settings$test, ", ", x$settings$permutations, " permutations, seed ",
      format(x$seed, scientific = FALSE), "\n", sep = "")
  for (trait in x$model$trait) {
    m <- x$model[x$model$trait == trait, ]
    # A field trial's R squared is tested by the global F given its terms.
    global <- if (!is.null(m$global_f)) "global F test given the trial's terms" else
      "whole-phenotype permutations"
    cat(sprintf("\nTrait %s: R squared %.4f, p_two_sided %.4g (%s); %d crosses\n",
                trait, m$r_squared, m$r_squared_p_two_sided, global, m$crosses_used))
    e <- x$effects[x$effects$trait == trait,
                   c("term", "kind", "estimate", "se", "t", "p_two_sided", "p_max_t", "significant")]
    e$significant <- ifelse(is.na(e$significant), "", ifelse(e$significant, "*", ""))
    names(e)[names(e) == "significant"] <- ""
    print(e, digits = digits, row.names = FALSE)
  }
  cat("\n* p_max_t (family-wise, max-T) below ", x$alpha, "\n", sep = "")
  if (nrow(x$warnings) > 0L) {
    cat("Warnings:\n")
    for (i in seq_len(nrow(x$warnings))) {
      cat("  ", x$warnings$trait[i], ": ", x$warnings$message[i], "\n", sep = "")
    }
  }
  invisible(x)
}

as.data.frame.quen_analysis <- function(x, row.names = NULL, optional = FALSE, ...) {
  effects <- x$effects
  if (!is.null(row.names)) rownames(effects) <- row.names
  effects
}

# The three panels; documented in man/plot.quen_analysis.Rd.
plot.quen_analysis <- function(x, y = NULL, trait = 1, which = 1:3, ...) {
  traits <- x$model$trait
  if (is.numeric(trait)) {
    if (length(trait) != 1L || is.na(trait) || trait < 1 || trait > length(traits)) {
      stop("plot: argument 'trait': must be 1 to ", length(traits), call. = FALSE)
    }
    trait <- traits[trait]
  }
  if (!is.character(trait) || length(trait) != 1L || !(trait %in% traits)) {
    stop("plot: argument 'trait': no trait named ", deparse1(trait), call. = FALSE)
  }
  if (!is.numeric(which) || length(which) == 0L || !all(which %in% 1:3)) {
    stop("plot: argument 'which': panels are 1, 2 and 3", call. = FALSE)
  }
  which <- unique(which)
  e <- x$effects[x$effects$trait == trait, ]
  model <- x$model[x$model$trait == trait, ]
  n <- length(x$labels)
  old <- par(no.readonly = TRUE)
  on.exit(par(old))
  if (length(which) > 1L) layout(matrix(seq_along(which), 1L))
  for (panel in which) {
    if (panel == 1L) plot_alleles(e[e$kind == "allele", ], x$labels, x$settings$coding)
    if (panel == 2L) plot_pairs(e[e$kind == "pair", ], x$labels)
    if (panel == 3L) plot_r_squared(x$permutation_r_squared[[trait]], model)
  }
  invisible(x)
}

plot_alleles <- function(a, labels, coding) {
  n <- length(labels)
  low <- a$estimate - 1.96 * a$se
  high <- a$estimate + 1.96 * a$se
  range <- range(c(0, a$estimate, low, high), finite = TRUE, na.rm = TRUE)
  par(mar = c(5, 4, 4, 1))
  plot(seq_len(n), rep(NA_real_, n), ylim = range, xlim = c(0.5, n + 0.5), xaxt = "n",
       xlab = "allele", ylab = paste0("effect (", coding, ")"), main = "Allele effects")
  axis(1, at = seq_len(n), labels = labels, las = if (n > 8) 2 else 1)
  abline(h = 0, col = "grey60", lty = 2)
  ok <- a$estimable & !is.na(a$se) & is.finite(low) & is.finite(high)
  if (any(ok)) {
    arrows(which(ok), low[ok], which(ok), high[ok], angle = 90, code = 3, length = 0.04,
           col = "grey30")
  }
  signif <- !is.na(a$p_max_t) & a$p_max_t < 0.05
  has <- a$estimable & !is.na(a$estimate)
  points(which(has), a$estimate[has], pch = ifelse(signif[has], 19, 1),
         col = ifelse(signif[has], "firebrick", "black"))
  if (any(!has)) {
    text(which(!has), mean(range), "not determined", srt = 90, cex = 0.7, col = "grey40")
  }
  mtext("interval: estimate +- 1.96 SE; filled: p_max_t < 0.05", side = 3, line = 0.3, cex = 0.7)
}

plot_pairs <- function(p, labels) {
  n <- length(labels)
  par(mar = c(5, 5, 4, 2))
  if (n < 2L) {
    plot.new()
    title(main = "Pair (dominance) effects")
    text(0.5, 0.5, "one allele: no pairs")
    return(invisible())
  }
  # Pair (i, j), i < j, in column i and row j: the lower triangle.
  plot(NA, xlim = c(0.5, n - 0.5), ylim = c(n + 0.5, 1.5), xaxt = "n", yaxt = "n",
       xlab = "allele", ylab = "allele", main = "Pair (dominance) effects")
  axis(1, at = seq_len(n - 1L), labels = labels[-n], las = if (n > 8) 2 else 1)
  axis(2, at = 2:n, labels = labels[-1L], las = 1)
  index <- cbind(match(p$allele_1, labels), match(p$allele_2, labels))
  values <- ifelse(p$estimable, p$estimate, NA_real_)
  limit <- max(abs(values[is.finite(values)]), 0)
  if (limit == 0) limit <- 1
  palette <- colorRampPalette(c("#2166ac", "#f7f7f7", "#b2182b"))(101)
  for (k in seq_len(nrow(index))) {
    i <- index[k, 1]
    j <- index[k, 2]
    shown <- is.finite(values[k])
    colour <- if (shown) palette[1 + round(50 * (1 + values[k] / limit))] else "grey80"
    rect(i - 0.5, j - 0.5, i + 0.5, j + 0.5, col = colour, border = "white")
    if (n <= 12 && shown) text(i, j, format(values[k], digits = 2), cex = 0.7, pos = 3, offset = 0.2)
    if (!is.na(p$p_max_t[k]) && p$p_max_t[k] < 0.05) points(i, j, pch = 19, cex = 0.6)
  }
  legend("topright", fill = palette[c(1, 51, 101)], border = NA, bty = "n", cex = 0.8,
         legend = c(format(-limit, digits = 3), "0", format(limit, digits = 3)),
         title = "estimate")
  mtext("dot: p_max_t < 0.05; grey: not determined", side = 3, line = 0.3, cex = 0.7)
}

plot_r_squared <- function(r2, model) {
  par(mar = c(5, 4, 4, 1))
  observed <- model$r_squared
  if (is.null(r2) || length(r2) == 0L) {
    plot.new()
    title(main = "R squared under permutation")
    text(0.5, 0.5, "the permutations' R squared\nare not in quenx's files", cex = 0.9)
    return(invisible())
  }
  r2 <- r2[is.finite(r2)]
  limits <- range(c(r2, observed), finite = TRUE)
  limits <- limits + c(-0.02, 0.02) * diff(limits)
  hist(r2, breaks = 30, xlim = limits, col = "grey85", border = "white",
       main = "R squared under permutation", xlab = "R squared")
  if (is.finite(observed)) abline(v = observed, col = "firebrick", lwd = 2)
  mtext(sprintf("observed %.4f, p_two_sided %.3g", observed, model$r_squared_p_two_sided),
        side = 3, line = 0.3, cex = 0.7, col = "firebrick")
}
