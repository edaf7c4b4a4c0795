#!/usr/bin/env bash
# R's read.delim and Python's csv module read every column of real PREFIX.tsv
# files with the right type: estimable logical, the figures numeric, bound
# text; NA a missing value. Usage: read_tsv.sh QUENX WORK_DIR EXAMPLE_DATA
# RANK_DEFICIENT_DATA. Exits 77 (skipped) only when Rscript is missing.
set -euo pipefail
quenx=$(realpath "$1") work=$2 example=$(realpath "$3") rank_deficient=$(realpath "$4")
if ! command -v Rscript >/dev/null 2>&1; then
  echo "SKIPPED: Rscript not found; scripts/install-deps installs it (Debian r-base-core)"
  exit 77
fi
# Debian's Python, whatever python3 comes first on PATH.
python=/usr/bin/python3
rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$example" example.txt
cp "$rank_deficient" rank_deficient.txt
# A full-rank fit (every column has values), the same by the simplex, and a
# rank-deficient one with estimates on both bounds (FALSE, NA, lower, upper).
"$quenx" -q -p 40 -s 5 -o exact example.txt >/dev/null 2>&1
"$quenx" -q -m simplex -p 40 -s 5 -o simplex example.txt >/dev/null 2>&1
# The rank-deficient run in the legacy coding with the raw test, where the
# bounded fit keeps its p-values; the exact runs in the other codings have an
# intercept row and, in reference, a fixed allele.
"$quenx" -q -p 40 -s 5 -o rank --coding legacy --test raw rank_deficient.txt >/dev/null 2>&1
"$quenx" -q -p 40 -s 5 -o reference --coding reference=2 example.txt >/dev/null 2>&1
files="exact.tsv simplex.tsv rank.tsv reference.tsv"
grep -q 'FALSE' rank.tsv && grep -q 'lower' rank.tsv && grep -q 'upper' rank.tsv || {
  echo "rank.tsv lacks a FALSE, lower or upper row:"; cat rank.tsv; exit 1; }

# shellcheck disable=SC2086
Rscript --vanilla - $files <<'R'
failed <- FALSE
fail <- function(...) { cat("R:", ..., "\n"); failed <<- TRUE }
numeric_columns <- c("estimate", "se", "p_legacy", "p_two_sided", "p_max_t", "t")
for (f in commandArgs(trailingOnly = TRUE)) {
  # As docs/outputs.md says to read it: the defaults, NA a missing value.
  d <- read.delim(f, na.strings = "NA")
  if (!identical(names(d), c("parameter", "kind", numeric_columns[1:2], "bound", "estimable",
                             numeric_columns[3:6], "fixed"))) fail(f, "columns", names(d))
  if (!is.logical(d$fixed) || anyNA(d$fixed)) fail(f, "fixed is", class(d$fixed))
  # The intercept (sum-to-zero and reference) and the reference allele have no p-values.
  tested <- d$kind != "intercept" & !d$fixed
  if (!is.logical(d$estimable) || anyNA(d$estimable)) fail(f, "estimable is", class(d$estimable))
  for (column in c("parameter", "kind", "bound")) {
    x <- d[[column]]
    if (!(is.character(x) || is.factor(x))) fail(f, column, "is", class(x))
  }
  if (!all(d$kind %in% c("allele", "pair", "intercept"))) fail(f, "kind", unique(d$kind))
  bound <- as.character(d$bound)
  if (!identical(is.na(bound), !d$estimable)) fail(f, "bound is NA where not estimable only")
  if (!all(bound[d$estimable] %in% c("lower", "upper", "free"))) fail(f, "bound", unique(bound))
  for (column in numeric_columns) {
    x <- d[[column]]
    # R gives a column without a single value (se with the simplex) the type
    # logical; any column with a value must be numeric.
    if (all(is.na(x))) {
      if (!is.logical(x) && !is.numeric(x)) fail(f, column, "has no value and is", class(x))
    } else if (!is.double(x)) {
      fail(f, column, "is", class(x))
    }
  }
  if (!identical(is.na(d$estimate), !d$estimable)) fail(f, "estimate is NA where not estimable only")
  for (column in c("p_legacy", "p_two_sided")) {
    if (!identical(is.na(d[[column]]), !(d$estimable & tested))) {
      fail(f, column, "is NA where not estimable or not tested only")
    }
  }
  p <- unlist(d[c("p_legacy", "p_two_sided", "p_max_t")])
  if (any(p < 0 | p > 1, na.rm = TRUE)) fail(f, "a p-value outside [0, 1]")
  # With every column's class given, as docs/outputs.md shows, a column without
  # a value is numeric too.
  typed <- read.delim(f, colClasses = c(estimable = "logical", bound = "character",
                                        parameter = "character", kind = "character",
                                        estimate = "numeric", se = "numeric",
                                        p_legacy = "numeric", p_two_sided = "numeric",
                                        p_max_t = "numeric", t = "numeric",
                                        fixed = "logical"))
  for (column in numeric_columns) {
    if (!is.double(typed[[column]])) fail(f, "with colClasses", column, "is", class(typed[[column]]))
  }
  cat("R read", f, ":", nrow(d), "rows,", sum(!d$estimable), "not estimable,",
      paste(names(table(bound)), table(bound), collapse = " "), "\n")
}
if (failed) quit(status = 1)
R

# shellcheck disable=SC2086
"$python" - $files <<'PY'
import csv, re, sys
K = 40  # the runs' permutations
NUMERIC = ["estimate", "se", "p_legacy", "p_two_sided", "p_max_t", "t"]
HEADER = ["parameter", "kind", "estimate", "se", "bound", "estimable", "p_legacy",
          "p_two_sided", "p_max_t", "t", "fixed"]
failed = False
def fail(*what):
    global failed
    print("Python:", *what)
    failed = True
for name in sys.argv[1:]:
    with open(name, newline="") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    if rows[0] != HEADER:
        fail(name, "header", rows[0])
    for line, row in enumerate(rows[1:], start=2):
        if len(row) != len(HEADER):
            fail(name, line, "has", len(row), "fields")
            continue
        r = dict(zip(HEADER, row))
        where = (name, "line", line)
        intercept = r["parameter"] == "intercept"
        if not intercept and not re.fullmatch(r"[0-9]+(-[0-9]+)?", r["parameter"]):
            fail(*where, "parameter", r["parameter"])
        kind = "intercept" if intercept else "pair" if "-" in r["parameter"] else "allele"
        if r["kind"] != kind:
            fail(*where, "kind", r["kind"])
        if r["fixed"] not in ("TRUE", "FALSE"):
            fail(*where, "fixed", r["fixed"])
        tested = not intercept and r["fixed"] == "FALSE"
        if r["estimable"] not in ("TRUE", "FALSE"):
            fail(*where, "estimable", r["estimable"])
        estimable = r["estimable"] == "TRUE"
        if r["bound"] not in (("lower", "upper", "free") if estimable else ("NA",)):
            fail(*where, "bound", r["bound"])
        for column in NUMERIC:
            text = r[column]
            if text == "NA":
                if estimable and (column == "estimate" or
                                  (tested and column in ("p_legacy", "p_two_sided"))):
                    fail(*where, column, "NA for an estimable parameter")
                continue
            if not estimable:
                fail(*where, column, text, "for a parameter that is not estimable")
            try:
                value = float(text)
            except ValueError:
                fail(*where, column, repr(text), "is not a number")
                continue
            # No rounding carried into a p-value: each is its count over K
            # (legacy) or K + 1 (the others), to the last bit.
            if column.startswith("p_"):
                n = K if column == "p_legacy" else K + 1
                if value != round(value * n) / n:
                    fail(*where, column, text, "is not a count over", n)
            if column.startswith("p_") and not 0 <= value <= 1:
                fail(*where, column, text, "is not a probability")
    print("Python read", name, ":", len(rows) - 1, "rows")
sys.exit(1 if failed else 0)
PY
echo "R and Python read every column of $files as they should"
