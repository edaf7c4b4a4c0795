#!/usr/bin/env bash
#SBATCH --job-name=quenx-merge
#SBATCH --cpus-per-task=1
#SBATCH --output=quenx-merge-%j.out
# Merges the N parts that quenx-chunks.sbatch wrote for PREFIX into
# PREFIX.txt, PREFIX.tsv and PREFIX.json:
#
#   sbatch --dependency=afterok:ARRAY_JOB_ID quenx-merge.sbatch PREFIX N [--report]
#
# --report (for parts made with --report) also writes PREFIX.html.
# quenx merge refuses parts that are missing, twice there or of another run
# (another data file, seed or setting), naming the part, and then writes
# nothing.
#
# From the environment: QUENX, the quenx program [quenx, found on PATH].
set -euo pipefail

if [ $# -lt 2 ] || ! [[ $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: sbatch quenx-merge.sbatch PREFIX N [--report] (N, the number of chunks, a whole number of 1 or more)" >&2
  exit 2
fi
prefix=$1
chunks=$2
shift 2
parts=()
for ((i = 1; i <= chunks; i++)); do
  parts+=("$prefix.parts/chunk-$i-of-$chunks.part.json")
done
exec "${QUENX:-quenx}" merge -q "$@" "${parts[@]}" -o "$prefix"
