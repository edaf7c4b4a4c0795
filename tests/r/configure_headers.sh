#!/bin/sh
# r/configure finds Eigen and nlohmann-json wherever R users and clusters name
# include folders: CPPFLAGS, pkg-config (PKG_CONFIG_PATH), CPATH,
# CPLUS_INCLUDE_PATH, CMAKE_PREFIX_PATH and the system's folders, in that
# order of preference, and names every folder it tried when one is missing.
# The system's own headers and .pc files are hidden (QUEN_SYSTEM_INCLUDE and
# PKG_CONFIG_LIBDIR point at empty folders), so each case sees only the
# folders it names. configure alone runs: nothing is compiled.
# Usage: configure_headers.sh SOURCE_DIR WORK_DIR
set -eu
source=$(cd "$1" && pwd) work=$2
rm -rf "$work"
mkdir -p "$work/empty" "$work/pc"
work=$(cd "$work" && pwd)
cp -r "$source/r" "$work/quen"
rm -rf "$work/quen/src/core" "$work/quen/src/Makevars"

# Header trees as installs lay them out (configure only looks for the files).
# Eigen under include/eigen3, json directly under include, in a place each.
headers() {  # headers ROOT: both libraries under ROOT/include
  mkdir -p "$1/include/eigen3/Eigen" "$1/include/nlohmann"
  : >"$1/include/eigen3/Eigen/Core"
  : >"$1/include/nlohmann/json.hpp"
}
for root in flags path cplus prefix module system other; do headers "$work/$root"; done
mkdir -p "$work/eigen-only/include/eigen3/Eigen" "$work/spaced dir/include/nlohmann" \
  "$work/spaced dir/include/eigen3/Eigen"
: >"$work/eigen-only/include/eigen3/Eigen/Core"
: >"$work/spaced dir/include/eigen3/Eigen/Core"
: >"$work/spaced dir/include/nlohmann/json.hpp"
cat >"$work/pc/eigen3.pc" <<EOF
Name: Eigen3
Description: test
Version: 3.4.0
Cflags: -I$work/module/include/eigen3
EOF
cat >"$work/pc/nlohmann_json.pc" <<EOF
Name: nlohmann_json
Description: test
Version: 3.11.2
Cflags: -I$work/module/include
EOF

# The core's sources once, as R CMD build leaves them; each case then runs as
# from a tarball (QUEN_SOURCE_DIR no clone), so that only the search runs.
(cd "$work/quen" && QUEN_SOURCE_DIR="$source" QUEN_SYSTEM_INCLUDE="$work/system/include" \
  PKG_CONFIG_LIBDIR="$work/empty" sh ./configure >/dev/null)

failures=0
# run NAME STATUS EXPECTED ENV...: configure with only ENV's variables among
# the ones it reads; STATUS 0 wants EXPECTED in PKG_CPPFLAGS, 1 in the message.
run() {
  name=$1 status=$2 expected=$3
  shift 3
  rm -f "$work/quen/src/Makevars"
  got=0
  (cd "$work/quen" && env -u CPPFLAGS -u CPATH -u CPLUS_INCLUDE_PATH -u CMAKE_PREFIX_PATH \
     -u PKG_CONFIG_PATH -u PKG_CONFIG QUEN_SOURCE_DIR="$work/empty" \
     QUEN_SYSTEM_INCLUDE="$work/empty" PKG_CONFIG_LIBDIR="$work/empty" "$@" \
     sh ./configure >"$work/out.txt" 2>&1) || got=$?
  if [ "$got" -ne "$status" ]; then
    echo "FAIL $name: configure exited $got, not $status"; cat "$work/out.txt"
    failures=$((failures + 1)); return
  fi
  if [ "$status" -eq 0 ]; then
    flags=$(sed -n 's/^PKG_CPPFLAGS = //p' "$work/quen/src/Makevars")
    case " $flags " in
      *" $expected "*) echo "ok $name: $(grep '^configure:' "$work/out.txt" | tr '\n' ' ')" ;;
      *) echo "FAIL $name: PKG_CPPFLAGS '$flags' lacks '$expected'"; cat "$work/out.txt"
         failures=$((failures + 1)) ;;
    esac
  elif grep -qF -- "$expected" "$work/out.txt"; then
    echo "ok $name: refused, naming $expected"
  else
    echo "FAIL $name: the message lacks '$expected'"; cat "$work/out.txt"
    failures=$((failures + 1))
  fi
}

# name  exit  expected in PKG_CPPFLAGS (exit 0) or in the message (exit 1)  environment
run cppflags 0 "-I$work/flags/include/eigen3 -I$work/flags/include" \
  CPPFLAGS="-I$work/flags/include/eigen3 -I $work/flags/include"
run cppflags_parent 0 "-I$work/flags/include/eigen3 -I$work/flags/include" \
  CPPFLAGS="-DNDEBUG -I$work/flags/include -O2"
run pkg_config 0 "-I$work/module/include/eigen3 -I$work/module/include" \
  PKG_CONFIG_PATH="$work/pc"
run cpath 0 "-I$work/path/include/eigen3 -I$work/path/include" \
  CPATH="$work/empty:$work/path/include"
run cplus_include_path 0 "-I$work/cplus/include/eigen3 -I$work/cplus/include" \
  CPLUS_INCLUDE_PATH="$work/cplus/include"
run cmake_prefix_path 0 "-I$work/prefix/include/eigen3 -I$work/prefix/include" \
  CMAKE_PREFIX_PATH="$work/empty:$work/prefix/"
run system 0 "-I$work/system/include/eigen3 -I$work/system/include" \
  QUEN_SYSTEM_INCLUDE="$work/empty $work/system/include"
run spaces 0 "-I$work/spaced dir/include/eigen3" CPATH="$work/spaced dir/include"
# CPPFLAGS first, then pkg-config, then CPATH: the user's choice wins.
run cppflags_over_the_rest 0 "-I$work/flags/include/eigen3 -I$work/flags/include" \
  CPPFLAGS="-I$work/flags/include" PKG_CONFIG_PATH="$work/pc" CPATH="$work/path/include"
run pkg_config_over_cpath 0 "-I$work/module/include/eigen3 -I$work/module/include" \
  PKG_CONFIG_PATH="$work/pc" CPATH="$work/path/include"
run cpath_over_system 0 "-I$work/path/include/eigen3 -I$work/path/include" \
  CPATH="$work/path/include" QUEN_SYSTEM_INCLUDE="$work/system/include"
# Each library from its own place.
run eigen_and_json_apart 0 "-I$work/eigen-only/include/eigen3 -I$work/other/include" \
  CPPFLAGS="-I$work/eigen-only/include" CPATH="$work/other/include"
# Not found: every place and folder tried is named.
run no_eigen 1 "CPATH: $work/empty $work/empty/eigen3" CPATH="$work/empty"
run no_eigen_names_places 1 "system folders: $work/empty $work/empty/eigen3" CPPFLAGS="-I$work/empty"
run no_json 1 "nlohmann-json not found: no nlohmann/json.hpp" \
  CPPFLAGS="-I$work/eigen-only/include"
run no_json_names_cppflags 1 "CPPFLAGS: $work/eigen-only/include" \
  CPPFLAGS="-I$work/eigen-only/include"
run no_pkg_config 1 "pkg-config eigen3 (no-such-pkg-config not installed)" \
  PKG_CONFIG=no-such-pkg-config

if ! command -v pkg-config >/dev/null 2>&1; then
  echo "note: pkg-config is not installed, so the pkg-config cases were refused as the last one"
fi
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
