#!/usr/bin/env bash
# quenx --report on a 30-allele, 2-trait table made by make_cross_table.py,
# its page loaded in headless Chromium by check_html_report.py: one section
# per trait, as many heat-map cells as the tidy TSV has estimable pairs over
# both traits, no console message, a screenshot that is not blank (kept as
# table.png in WORK_DIR).
# Usage: table_report_in_browser.sh QUENX PYTHON CHECK_SCRIPT MAKE_TABLE WORK_DIR.
# Exits 77 (skipped) when there is no Chromium.
set -euo pipefail
quenx=$(realpath "$1") python=$2 check=$(realpath "$3") make=$(realpath "$4") work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
"$python" "$make" --alleles 30 --crosses 700 --traits 2 --seed 24 crosses.csv
"$quenx" -q -p 40 -s 20261211 -t 2 --report -o table crosses.csv >/dev/null 2>stderr.txt
# Counted from the TSV, not from the page: kind (3rd column) and estimable (9th).
cells=$(awk -F'\t' 'NR > 1 && $3 == "pair" && $9 == "TRUE"' table.tsv | wc -l)
sections=$(grep -c '^trait_[12]	' table.model.tsv)
if [ "$sections" -ne 2 ]; then
  echo "expected 2 traits in table.model.tsv, found $sections" >&2
  exit 1
fi
# 700 crosses determine most pairs: the count is not a trivial 0.
if [ "$cells" -lt 100 ]; then
  echo "only $cells estimable pairs: the check would say little" >&2
  exit 1
fi
exec "$python" "$check" --cells "$cells" --screenshot table.png table.html
