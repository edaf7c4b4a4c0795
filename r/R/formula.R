# The formula interface of quen_analyse:
#   quen_analyse(data, yield ~ genotype(p1a, p1b, p2a, p2b) + env(site) + block(rep) + stand)
# The formula is read, never evaluated: its terms are translated into
# quen_analyse's own arguments (alleles, traits, env, block, covariates, by,
# maternal, gxe) and quen_analyse is called with them, so that a formula and
# the arguments run the same code. Documented in man/quen_formula.Rd.

formula_error <- function(term, ...) {
  quen_error(paste0("quen_analyse: formula term '", term, "': ", ...))
}

formula_terms <- paste0("the terms are genotype(a, b, c, d), env(col), block(col), by(col), ",
                        "maternal(), gxe(), 1 and numeric columns (covariates)")

# Terms that look like arguments of their own, with the argument to use.
formula_arguments_instead <- c(weight = "weight", weights = "weight",
                               permute_within = "permute_within", traits = "traits")

# The right side's terms, split at `+` and out of parentheses.
formula_split <- function(expr) {
  if (is.call(expr) && identical(expr[[1L]], as.name("+"))) {
    return(unlist(lapply(as.list(expr)[-1L], formula_split), recursive = FALSE))
  }
  if (is.call(expr) && identical(expr[[1L]], as.name("(")) && length(expr) == 2L) {
    return(formula_split(expr[[2L]]))
  }
  list(expr)
}

# The column names a term's arguments give: names, as lm's formulas take them
# (`plot yield` in backticks), each a column of data when data is at hand.
formula_columns <- function(term, arguments, data) {
  text <- deparse1(term)
  if (!is.null(names(arguments)) && any(nzchar(names(arguments)))) {
    formula_error(text, "takes columns, not named arguments")
  }
  vapply(arguments, function(a) {
    if (!is.name(a)) {
      formula_error(text, deparse1(a), " is not a column name; write columns as names, not ",
                    "text: site, or `plot yield` in backticks")
    }
    name <- as.character(a)
    if (is.data.frame(data) && !(name %in% names(data))) {
      formula_error(text, "no column named \"", name, "\"")
    }
    name
  }, "")
}

# quen_analyse's arguments from a formula: alleles always, the others only
# when the formula gives them. The attribute "terms" holds, for each, the
# formula's text that gave it, for the errors.
formula_arguments <- function(formula, data = NULL) {
  if (length(formula) == 3L) {
    left <- formula[[2L]]
    right <- formula[[3L]]
  } else {
    left <- NULL
    right <- formula[[2L]]
  }
  out <- list()
  from <- character()
  if (!is.null(left)) {
    text <- deparse1(left)
    columns <- if (is.call(left) && identical(left[[1L]], as.name("cbind"))) {
      as.list(left)[-1L]
    } else {
      list(left)
    }
    if (length(columns) == 0L || !all(vapply(columns, is.name, TRUE))) {
      formula_error(text, "the left side names the traits: a column, or cbind() of several")
    }
    traits <- formula_columns(left, columns, data)
    if (is.data.frame(data)) {
      for (name in traits) {
        x <- data[[name]]
        if (!(is.numeric(x) || (is.logical(x) && all(is.na(x))))) {
          formula_error(text, "the trait \"", name, "\" must be numeric, not ", class(x)[1])
        }
      }
    }
    out$traits <- unname(traits)
    from["traits"] <- text
  }
  for (term in formula_split(right)) {
    text <- deparse1(term)
    if (is.name(term)) {
      # A bare column is a covariate.
      name <- as.character(term)
      if (name == ".") formula_error(text, "name the covariates one by one")
      column <- formula_columns(term, list(term), data)
      if (is.data.frame(data) && !is.numeric(data[[column]])) {
        formula_error(text, "a bare column is a covariate and must be numeric, not ",
                      class(data[[column]])[1], "; a factor goes in env() or block()")
      }
      if (column %in% out$covariates) formula_error(text, "the covariate given twice")
      out$covariates <- c(out$covariates, column)
      if (is.na(from["covariates"])) from["covariates"] <- text
      next
    }
    if (is.numeric(term) && length(term) == 1L) {
      if (term == 1) next
      formula_error(text, "the model always has its intercept: leave out 0 and -1")
    }
    if (!is.call(term) || !is.name(term[[1L]])) formula_error(text, "not understood; ", formula_terms)
    fun <- as.character(term[[1L]])
    arguments <- as.list(term)[-1L]
    if (fun == "-") formula_error(text, "terms cannot be taken out; the model keeps its intercept")
    if (fun %in% c(":", "*", "^", "%in%", "/")) {
      formula_error(text, "quen's model has no interactions; the allele-by-environment ",
                    "test is gxe() (with env())")
    }
    if (fun %in% names(formula_arguments_instead)) {
      argument <- formula_arguments_instead[[fun]]
      formula_error(text, "not a term of the model; give ", argument, " = as an argument",
                    if (argument == "weight") " (weight = \"plants\")")
    }
    argument <- switch(fun, genotype = "alleles", env = "env", block = "block", by = "by",
                       maternal = "maternal", gxe = "gxe",
                       formula_error(text, "not understood; ", formula_terms,
                                     " (a transformed column goes in data first)"))
    if (argument %in% names(out)) formula_error(text, fun, "() given twice")
    if (fun %in% c("maternal", "gxe")) {
      if (length(arguments) > 0L) {
        formula_error(text, "takes no arguments: ",
                      if (fun == "maternal") "the mother is genotype()'s first parent"
                      else "the environments are env()'s")
      }
      out[[argument]] <- TRUE
    } else if (fun == "genotype") {
      if (length(arguments) != 4L) {
        formula_error(text, "takes the 4 allele columns: the first parent's (the mother's) two, ",
                      "then the second parent's")
      }
      out$alleles <- unname(formula_columns(term, arguments, data))
    } else {
      if (length(arguments) != 1L) formula_error(text, "takes one column")
      out[[argument]] <- unname(formula_columns(term, arguments, data))
    }
    from[argument] <- text
  }
  if (isTRUE(out$gxe) && is.null(out$env)) {
    formula_error(from[["gxe"]], "the allele-by-environment test needs the environments: add env()")
  }
  if (is.null(out$alleles)) out$alleles <- c("p1a", "p1b", "p2a", "p2b")
  order <- c("alleles", "traits", "env", "block", "covariates", "by", "maternal", "gxe")
  structure(out[intersect(order, names(out))], terms = from)
}

# quen_analyse with a formula in alleles' place: `frame` is that call's
# frame, whose arguments the formula's complete. An argument given both
# ways is an error rather than one silently winning.
analyse_formula <- function(formula, frame) {
  values <- mget(names(formals(quen_analyse)), envir = frame)
  translated <- formula_arguments(formula, values$data)
  from <- attr(translated, "terms")
  for (argument in setdiff(names(translated), "alleles")) {
    given <- values[[argument]]
    if (!is.null(given) && !identical(given, FALSE)) {
      quen_error(paste0("quen_analyse: formula term '", from[[argument]], "' and argument '",
                        argument, "' both give ", argument, "; give it one way"))
    }
  }
  values[names(translated)] <- translated
  # Called by name with the values in an environment of their own, so that a
  # traceback shows the call rather than the whole data frame.
  call <- as.call(c(as.name("quen_analyse"), lapply(stats::setNames(nm = names(values)), as.name)))
  eval(call, list2env(values, parent = environment(analyse_formula)))
}
