#!/usr/bin/env bash
#SBATCH --job-name=quenx-chunk
#SBATCH --cpus-per-task=1
#SBATCH --output=quenx-chunk-%A_%a.out
# One chunk of a quenx permutation run, as one task of a Slurm job array:
#
#   sbatch --array=1-N quenx-chunks.sbatch DATA PREFIX -s SEED [QUENX_OPTION...]
#
# Task I makes share I of N of the seed's permutations (the ones the whole
# run would make) and writes PREFIX.parts/chunk-I-of-N.part.json; once all
# tasks are done, quenx-merge.sbatch (or `quenx merge`) writes PREFIX.txt,
# PREFIX.tsv and PREFIX.json, the same bytes as one run with these options.
# Every task must have the same seed, so -s is required; the other options
# (-p, --coding, --test, -m) are quenx's own. Each task uses the CPUs that
# Slurm allots it (--cpus-per-task above, or on the sbatch command line).
#
# From the environment (sbatch passes it on):
#   QUENX         the quenx program [quenx, found on PATH]
#   QUENX_CHUNKS  N, needed only when the array is not 1-N: to run task 3
#                 of 4 again, QUENX_CHUNKS=4 sbatch --array=3 ...
set -euo pipefail

die() { echo "quenx-chunks: $*" >&2; exit 2; }

[ $# -ge 2 ] || die "usage: sbatch --array=1-N quenx-chunks.sbatch DATA PREFIX -s SEED [QUENX_OPTION...]"
data=$1
prefix=$2
shift 2

# A seed drawn from the clock would differ from task to task, and the parts
# would not merge: ask for one. --chunk and -o are this script's to set.
has_seed=0
for option in "$@"; do
  case "$option" in
    -s | --seed | -s?* | --seed=*) has_seed=1 ;;
    -o | --out | -o?* | --out=* | --chunk | --chunk=*)
      die "$option: the output prefix and the chunk are set by this script (PREFIX is its second argument)" ;;
  esac
done
[ "$has_seed" -eq 1 ] || die "give the run's seed (-s SEED): every task must use the same one"

task=${SLURM_ARRAY_TASK_ID:-}
[ -n "$task" ] || die "not a task of a job array: submit with sbatch --array=1-N"
if [ -n "${QUENX_CHUNKS:-}" ]; then
  chunks=$QUENX_CHUNKS
else
  chunks=${SLURM_ARRAY_TASK_COUNT:-}
  # Chunk numbers are the task numbers, so the array must be exactly 1-N.
  [ "${SLURM_ARRAY_TASK_MIN:-}" = 1 ] && [ "${SLURM_ARRAY_TASK_MAX:-}" = "$chunks" ] ||
    die "the array is ${SLURM_ARRAY_TASK_MIN:-?}-${SLURM_ARRAY_TASK_MAX:-?} with ${chunks:-?} tasks;" \
      "submit --array=1-N, or set QUENX_CHUNKS=N to run some tasks of N again"
fi

mkdir -p "$prefix.parts"
exec "${QUENX:-quenx}" -q "$@" --chunk "$task/$chunks" -o "$prefix.parts/chunk-$task-of-$chunks" "$data"
