#!/usr/bin/env bash
# Builds the R package in r/ as a user would get it and checks it: a copy of
# r/ gets the core's sources (r/configure), R CMD build makes the tarball, the
# tarball is installed, the vignette is built with that installation, and
# R CMD check --no-manual checks the tarball with the vignette, running the
# vignette's code and the testthat tests, which compare the package's numbers
# with those of the quenx given. Fails on any ERROR or WARNING of the check.
# Usage: check_package.sh SOURCE_DIR WORK_DIR QUENX.
# Exits 77 (skipped) when R, Rcpp or testthat is missing.
set -euo pipefail
source=$(realpath "$1") work=$2 quenx=$(realpath "$3")
if ! command -v R >/dev/null 2>&1 ||
   ! Rscript -e 'quit(status = !all(c("Rcpp", "testthat") %in% rownames(installed.packages())))' \
     >/dev/null 2>&1; then
  echo "SKIPPED: R with Rcpp and testthat not found; scripts/install-deps installs them" \
       "(Debian r-base-core, r-cran-rcpp, r-cran-testthat)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
cp -r "$source/r" "$work/quen"
# What an earlier build in r/ itself may have left.
rm -rf "$work/quen/src/core" "$work/quen/src/Makevars"
find "$work/quen/src" \( -name '*.o' -o -name '*.so' \) -delete
(cd "$work/quen" && QUEN_SOURCE_DIR="$source" ./configure)
cd "$work"
# Two compilers at a time, through ccache when there is one.
export MAKEFLAGS=-j2
if command -v ccache >/dev/null 2>&1; then
  printf 'CXX20 = ccache g++\n' >"$work/Makevars"
  export R_MAKEVARS_USER="$work/Makevars"
  # Objects from other folders serve: the folder only names the debug info.
  export CCACHE_NOHASHDIR=1
fi
# The package is compiled once. R CMD build would install it to build the
# vignette and R CMD check install it again, each compiling the whole core;
# instead the tarball is installed here, the vignette built with that
# installation (as R CMD build builds it), and R CMD check given the
# installation's log and library in place of its own.
build() {
  if ! R CMD build --no-build-vignettes quen >build.log 2>&1; then
    cat build.log
    exit 1
  fi
}
build
mkdir -p library
# As R CMD check installs: with the objects' symbol tables, which its check
# of the compiled code reads.
if ! _R_SHLIB_BUILD_OBJECTS_SYMBOL_TABLES_=TRUE R CMD INSTALL --library=library --no-multiarch "$(ls quen_*.tar.gz)" >install.log 2>&1; then
  cat install.log
  exit 1
fi
if ! (cd quen && R_LIBS="$work/library${R_LIBS:+:$R_LIBS}" Rscript --vanilla --default-packages= \
        -e "tools::buildVignettes(dir = '.', tangle = TRUE)") >vignette.log 2>&1; then
  cat vignette.log
  exit 1
fi
mkdir -p quen/inst/doc
mv quen/vignettes/*.html quen/vignettes/*.R quen/inst/doc/
cp quen/vignettes/*.Rmd quen/inst/doc/
rm quen_*.tar.gz
build
tarball=$(ls quen_*.tar.gz)
export QUEN_QUENX="$quenx"
status=0
R CMD check --no-manual --install="check:$work/install.log" --library="$work/library" \
  "$tarball" >check.log 2>&1 || status=$?
cat check.log
if [ -f quen.Rcheck/tests/testthat.Rout.fail ]; then cat quen.Rcheck/tests/testthat.Rout.fail; fi
if [ "$status" -ne 0 ] || ! grep -q '^Status: ' check.log ||
   grep -Eq '^Status: .*(ERROR|WARNING)' check.log; then
  echo "R CMD check found an ERROR or WARNING (status $status)"
  exit 1
fi
# The tests must have run, not been skipped for want of quenx.
if grep -q 'quenx not found' quen.Rcheck/tests/testthat.Rout; then
  echo "the tests did not find quenx at $quenx"
  exit 1
fi
