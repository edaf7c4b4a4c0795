#!/bin/bash
# The golden matrix: every quenx output, byte for byte, for
# {numeric file, table} x {per-effect test, raw test in legacy coding,
# reference coding, simplex} x {whole run, three chunks merged}.
# Text outputs are kept whole so that a change shows as a diff; the report
# and the kept permutations (large) by their SHA-256.
#
#   quenx_matrix.sh QUENX EXAMPLES_DIR GOLDEN_DIR WORK_DIR [--update]
#
# Three things differ from run to run and are masked: the work folder's
# absolute path, written into the parts (@WORK@); the run id, which is new
# for every run (@RUN_ID@); and the digests of files that hold either: the
# report's in the manifest, and a part's own.
set -euo pipefail
quenx=$1 examples=$2 golden=$3 work=$4 update=${5:-}

cases=(
  "numeric effect|quendata.txt|"
  "numeric raw_legacy|quendata.txt|--coding legacy --test raw --rng legacy"
  "numeric reference|quendata.txt|--coding reference=2"
  "numeric simplex|quendata.txt|-m simplex"
  "table effect|crosses.csv|"
  "table raw_legacy|crosses.csv|--coding legacy --test raw --rng legacy"
  "table reference|crosses.csv|--coding reference=S3"
  "table simplex|crosses.csv|-m simplex --bounds -20,20"
)

failed=0
rm -rf "$work"
for entry in "${cases[@]}"; do
  IFS='|' read -r name data options <<<"$entry"
  name=${name/ /_}
  dir=$work/$name
  mkdir -p "$dir"
  cp "$examples/$data" "$dir/"
  common="-q -s 5 -p 30 -t 2 --report --keep-permutations $options"
  (
    cd "$dir"
    run() { # LABEL ARGS...: standard output and error kept as LABEL.stdout/.stderr
      local label=$1; shift
      "$quenx" "$@" >"$label.stdout" 2>"$label.stderr" || echo "status $?" >>"$label.stderr"
    }
    run whole $common -o whole "$data"
    for i in 1 2 3; do run c$i $common --chunk $i/3 -o c$i "$data"; done
    run merged merge -q --report -o merged c1.part.json c2.part.json c3.part.json
    rm "$data"
    for f in *; do
      sed -i -E -e "s|$dir|@WORK@|g" \
        -e 's/[0-9a-f]{8}-[0-9a-f]{16}-[0-9a-f]{8}-[0-9a-f]{16}/@RUN_ID@/g' \
        -e '/"html": \{/,/\}/ s/"sha256": "[0-9a-f]{64}"/"sha256": "@REPORT@"/' \
        -e 's/"content_sha256": "[0-9a-f]{64}"/"content_sha256": "@PART@"/' "$f"
      case $f in
        *.html|*.permutations.tsv) sha256sum "$f" >"$f.sha256"; rm "$f" ;;
      esac
    done
  )
  if [ "$update" = --update ]; then
    rm -rf "${golden:?}/$name"; mkdir -p "$golden"; cp -r "$dir" "$golden/$name"
  elif ! diff -r "$golden/$name" "$dir"; then
    echo "golden matrix: $name differs from $golden/$name" >&2
    failed=1
  fi
done
exit $failed
