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
  model <- object$model
  model$df_residual <- vapply(model$trait, function(t) residual_df(object, t), 0, USE.NAMES = FALSE)
  model$sigma <- sqrt(model$rss / model$df_residual)
  model$adj_r_squared <- adjusted_r_squared(model$r_squared, model$crosses_used, model$df_residual)
  structure(list(model = model, effects = effects, alpha = alpha,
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
    cat(sprintf("  adjusted R squared %.4f, residual standard deviation %.4g on %s df\n",
                m$adj_r_squared, m$sigma, format(m$df_residual)))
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
  # The names R's model tables use, beside the program's own.
  effects$std.error <- effects$se
  effects$statistic <- effects$t
  effects$p.value <- effects$p_two_sided
  if (!is.null(row.names)) rownames(effects) <- row.names
  effects
}

# The three panels; documented in man/plot.quen_analysis.Rd. Each panel has
# the whole figure to itself (one after another, as plot.lm does, asking
# before each new page on a screen), so that 24 alleles' labels stay legible
# at 480 x 480; par(mfrow = ) puts them side by side instead.
plot.quen_analysis <- function(x, y = NULL, trait = 1, which = 1:3,
                               ask = prod(par("mfcol")) < length(which) && grDevices::dev.interactive(),
                               ...) {
  traits <- x$model$trait
  if (is.numeric(trait)) {
    if (length(trait) != 1L || is.na(trait) || trait < 1 || trait > length(traits)) {
      stop("plot: argument 'trait': must be 1 to ", length(traits), call. = FALSE)
    }
    trait <- traits[trait]
  }
  if (!is.character(trait) || length(trait) != 1L || !(trait %in% traits)) {
    stop("plot: argument 'trait': no trait named ", deparse1(trait), "; the traits are ",
         paste0("\"", traits, "\"", collapse = ", "), call. = FALSE)
  }
  if (!is.numeric(which) || length(which) == 0L || !all(which %in% 1:3)) {
    stop("plot: argument 'which': panels are 1, 2 and 3", call. = FALSE)
  }
  which <- unique(which)
  e <- x$effects[x$effects$trait == trait, ]
  model <- x$model[x$model$trait == trait, ]
  old <- par(c("mar", "xpd"))
  on.exit(par(old))
  if (ask) {
    old_ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old_ask), add = TRUE)
  }
  for (panel in which) {
    if (panel == 1L) plot_alleles(e[e$kind == "allele", ], x$labels, x$settings$coding, trait)
    if (panel == 2L) plot_pairs(e[e$kind == "pair", ], x$labels, trait)
    if (panel == 3L) plot_r_squared(x$permutation_r_squared[[trait]], model, trait)
  }
  invisible(x)
}

# Inches per line of margin text at cex 1.
line_inches <- function() par("csi")

# The largest text size, up to 'most', at which labels 'spacing' inches
# apart do not touch: along the axis they need their width, across it (turned
# a quarter) their height. Never below 0.5: past that they are drawn anyway.
label_cex <- function(labels, spacing, across, most = 0.9) {
  need <- if (across) max(strheight(labels, "inches", cex = 1)) else
    max(strwidth(labels, "inches", cex = 1))
  max(0.5, min(most, 0.9 * spacing / need))
}

# A panel's title, the trait named, shrunk to the figure's width, with a
# line of notes under it.
panel_title <- function(main, note) {
  width <- par("fin")[1] * 0.95
  cex <- min(1.1, width / strwidth(main, "inches", cex = 1, font = 2))
  mtext(main, side = 3, line = 1.5, cex = cex, font = 2)
  note_cex <- min(0.75, width / strwidth(note, "inches", cex = 1))
  mtext(note, side = 3, line = 0.4, cex = note_cex)
}

# Each label at its position with mtext, which never leaves one out (axis()
# drops labels that would overlap): horizontal where they fit, else turned.
axis_labels <- function(side, at, labels, spacing) {
  horizontal <- side == 2 || max(strwidth(labels, "inches", cex = 0.9)) <= 0.9 * spacing
  # Stacked (side 2) or turned, their height must fit between them.
  cex <- label_cex(labels, spacing, across = side == 2 || !horizontal)
  axis(side, at = at, labels = FALSE, tcl = -0.3)
  las <- if (side == 2) 1 else if (horizontal) 0 else 2
  mtext(labels, side = side, at = at, line = 0.5, las = las, cex = cex,
        adj = if (side == 2 || !horizontal) 1 else 0.5, padj = if (side == 1 && !horizontal) 0.5 else NA)
  list(cex = cex, horizontal = horizontal)
}

# Margin lines for labels of cex 'cex', turned (their width counts) or not.
label_lines <- function(labels, cex, turned) {
  if (!turned) return(1.2)
  max(strwidth(labels, "inches", cex = cex)) / line_inches() + 1
}

plot_alleles <- function(a, labels, coding, trait) {
  n <- length(labels)
  low <- a$estimate - 1.96 * a$se
  high <- a$estimate + 1.96 * a$se
  range <- range(c(0, a$estimate, low, high), finite = TRUE, na.rm = TRUE)
  plot.new()
  left <- 4.2
  spacing <- (par("fin")[1] - (left + 1) * line_inches()) / n
  turned <- max(strwidth(labels, "inches", cex = 0.9)) > 0.9 * spacing
  cex <- label_cex(labels, spacing, across = turned)
  bottom <- label_lines(labels, cex, turned) + 1.8
  par(mar = c(bottom, left, 3.2, 1))
  plot.window(xlim = c(0.5, n + 0.5), ylim = range)
  box()
  axis(2, las = 1, cex.axis = 0.8)
  axis_labels(1, seq_len(n), labels, spacing)
  mtext("allele", side = 1, line = bottom - 1.2, cex = 0.8)
  mtext(paste0("effect (", coding, ")"), side = 2, line = 3, cex = 0.8)
  abline(h = 0, col = "grey60", lty = 2)
  ok <- a$estimable & !is.na(a$se) & is.finite(low) & is.finite(high)
  if (any(ok)) {
    arrows(which(ok), low[ok], which(ok), high[ok], angle = 90, code = 3,
           length = min(0.04, 0.3 * spacing), col = "grey30")
  }
  signif <- !is.na(a$p_max_t) & a$p_max_t < 0.05
  has <- a$estimable & !is.na(a$estimate)
  points(which(has), a$estimate[has], pch = ifelse(signif[has], 19, 1),
         col = ifelse(signif[has], "firebrick", "black"))
  if (any(!has)) {
    text(which(!has), mean(range), "not determined", srt = 90, cex = 0.7, col = "grey40")
  }
  panel_title(paste0("Allele effects: ", trait),
              "bars: estimate +- 1.96 SE; filled red: p_max_t < 0.05")
}

plot_pairs <- function(p, labels, trait) {
  n <- length(labels)
  main <- paste0("Pair (dominance) effects: ", trait)
  if (n < 2L) {
    plot.new()
    par(mar = c(1, 1, 3.2, 1))
    panel_title(main, "")
    text(0.5, 0.5, "one allele: no pairs")
    return(invisible())
  }
  plot.new()
  # Columns 1..n-1 and rows 2..n: the same count both ways, so one spacing
  # and one text size for both axes, found with the margins they leave.
  cex <- 0.9
  for (round in 1:2) {
    left <- max(strwidth(labels, "inches", cex = cex)) / line_inches() + 1.8
    width <- par("fin")[1] - (left + 1) * line_inches()
    turned <- max(strwidth(labels, "inches", cex = cex)) > 0.9 * width / (n - 1)
    bottom <- label_lines(labels, cex, turned) + 1.8
    height <- par("fin")[2] - (bottom + 3.2) * line_inches()
    spacing <- min(width, height) / (n - 1)
    cex <- label_cex(labels, spacing, across = TRUE)
  }
  par(mar = c(bottom, left, 3.2, 1))
  # Square cells: the plot region as wide as it is high.
  plot.window(xlim = c(0.5, n - 0.5), ylim = c(n + 0.5, 1.5), asp = 1)
  axis_labels(1, seq_len(n - 1L), labels[-n], spacing)
  axis_labels(2, 2:n, labels[-1L], spacing)
  mtext("allele", side = 1, line = bottom - 1.2, cex = 0.8)
  index <- cbind(match(p$allele_1, labels), match(p$allele_2, labels))
  index <- cbind(pmin(index[, 1], index[, 2]), pmax(index[, 1], index[, 2]))
  values <- ifelse(p$estimable, p$estimate, NA_real_)
  limit <- max(abs(values[is.finite(values)]), 0)
  if (limit == 0) limit <- 1
  palette <- colorRampPalette(c("#2166ac", "#f7f7f7", "#b2182b"))(101)
  shown <- is.finite(values)
  colour <- ifelse(shown, palette[1 + round(50 * (1 + pmax(-1, pmin(1, values / limit))))], "grey80")
  # Grey edges, so that a white cell (an effect near 0) shows on the white page.
  rect(index[, 1] - 0.5, index[, 2] - 0.5, index[, 1] + 0.5, index[, 2] + 0.5,
       col = colour, border = "grey60", lwd = 0.5)
  cell <- spacing
  written <- format(values, digits = 2)
  text_cex <- min(0.9, 0.85 * cell / max(strwidth(written[shown], "inches", cex = 1), 1e-6))
  if (any(shown) && text_cex >= 0.45) {
    text(index[shown, 1], index[shown, 2], written[shown], cex = text_cex)
  }
  signif <- !is.na(p$p_max_t) & p$p_max_t < 0.05
  if (any(signif)) {
    points(index[signif, 1] + 0.32, index[signif, 2] - 0.32, pch = 19,
           cex = min(0.8, 2 * cell))
  }
  colour_bar(palette, limit, n)
  panel_title(main, "dot: p_max_t < 0.05; grey: not determined")
}

# A continuous legend in the empty upper right of the triangle, framed: the
# last column is empty above its one cell, n - 2 rows high (none at 2 alleles,
# whose one cell has its value written).
colour_bar <- function(palette, limit, n) {
  if (n < 3L) return(invisible())
  top <- 1.5
  bottom <- 1.5 + min(max(1.5, (n - 1) * 0.45), 0.9 * (n - 2))
  right <- n - 0.55
  left <- right - max(0.25, (n - 1) * 0.05)
  steps <- length(palette)
  edges <- seq(bottom, top, length.out = steps + 1L)
  rect(left, edges[-1L], right, edges[-(steps + 1L)], col = palette, border = NA)
  rect(left, top, right, bottom, border = "grey40")
  ticks <- c(bottom, (top + bottom) / 2, top)
  segments(left - 0.08, ticks, left, ticks, col = "grey40")
  text(left - 0.1, ticks, c(format(-limit, digits = 3), "0", format(limit, digits = 3)),
       adj = c(1, 0.5), cex = 0.7)
  text((left + right) / 2, top, "estimate", pos = 3, cex = 0.7, offset = 0.3)
}

plot_r_squared <- function(r2, model, trait) {
  observed <- model$r_squared
  main <- paste0("R squared under permutation: ", trait)
  if (is.null(r2) || length(r2) == 0L) {
    plot.new()
    par(mar = c(1, 1, 3.2, 1))
    panel_title(main, "")
    text(0.5, 0.5, "the permutations' R squared\nare not in quenx's files", cex = 0.9)
    return(invisible())
  }
  r2 <- r2[is.finite(r2)]
  limits <- range(c(r2, observed), finite = TRUE)
  limits <- limits + c(-0.02, 0.02) * diff(limits)
  par(mar = c(4, 4.2, 3.2, 1))
  hist(r2, breaks = 30, xlim = limits, col = "grey85", border = "white", main = "",
       xlab = "R squared", las = 1, cex.axis = 0.8)
  if (is.finite(observed)) abline(v = observed, col = "firebrick", lwd = 2)
  panel_title(main, sprintf("red line: observed %.4f, p_two_sided %.3g", observed,
                            model$r_squared_p_two_sided))
}
