#!/usr/bin/env bash
# quenx --report on real data, its page loaded in headless Chromium by
# check_html_report.py: as many heat-map cells as the TSV has estimable
# pairs, no console message, nothing outside the page, the table sorting, a
# screenshot that is not blank (kept as NAME.png in WORK_DIR).
# Usage: report_in_browser.sh QUENX PYTHON CHECK_SCRIPT WORK_DIR DATA NAME.
# Exits 77 (skipped) when there is no Chromium.
set -euo pipefail
quenx=$(realpath "$1") python=$2 check=$(realpath "$3") work=$4 data=$(realpath "$5") name=$6
rm -rf "$work"
mkdir -p "$work"
cd "$work"
cp "$data" quendata.txt
"$quenx" -q -p 1000 -s 20261211 --report -o "$name" quendata.txt >/dev/null
# Counted from the TSV, not from the page: kind (2nd column) and estimable (6th).
cells=$(awk -F'\t' 'NR > 1 && $2 == "pair" && $6 == "TRUE"' "$name.tsv" | wc -l)
exec "$python" "$check" --cells "$cells" --screenshot "$name.png" "$name.html"
