#!/usr/bin/env python3
"""Two builds' quen_run_bench compared on a busy machine.

Runs the two builds in turn, one run of the lanes' ways at a time (the
order swapped every pair, so that neither always goes first), and prints
each pair, the medians of each build and the median ratio new/old of the
time passed and of the processor time. The processor time leaves out what
other work on the machine takes; compare that one.

Usage: compare_run_bench.py OLD_BENCH NEW_BENCH SIZE PAIRS
  e.g. compare_run_bench.py ../old/build-bench/bench/quen_run_bench \\
           build-bench/bench/quen_run_bench medium 12
"""
import statistics
import subprocess
import sys

WAYS = {"lanes, 1 worker": "1 worker", "lanes, all workers": "all workers"}


def one_run(bench, size):
    """Seconds passed and processor seconds of each way, from one run."""
    out = subprocess.run([bench, "lanes", size, "repeats=1"], capture_output=True, text=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        for way, name in WAYS.items():
            if line.startswith(size) and way in line:
                fields = line[len(size):].replace(way, "", 1).split()
                # s per run, median, cpu median, evaluations/s, ...
                found[name] = (float(fields[0]), float(fields[2]))
    if len(found) != len(WAYS):
        sys.exit(f"{bench}: no figures for {size}")
    return found


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    old, new, size, pairs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    figures = {b: {w: ([], []) for w in WAYS.values()} for b in ("old", "new")}
    ratios = {w: ([], []) for w in WAYS.values()}
    for i in range(pairs):
        order = [("old", old), ("new", new)] if i % 2 == 0 else [("new", new), ("old", old)]
        runs = {name: one_run(bench, size) for name, bench in order}
        line = f"pair {i}"
        for w in WAYS.values():
            for k in (0, 1):
                figures["old"][w][k].append(runs["old"][w][k])
                figures["new"][w][k].append(runs["new"][w][k])
                ratios[w][k].append(runs["new"][w][k] / runs["old"][w][k])
            line += (f"  {w}: old {runs['old'][w][0]:.3f} s / {runs['old'][w][1]:.3f} cpu,"
                     f" new {runs['new'][w][0]:.3f} s / {runs['new'][w][1]:.3f} cpu")
        print(line, flush=True)
    for w in WAYS.values():
        med = {b: [statistics.median(figures[b][w][k]) for k in (0, 1)] for b in figures}
        print(f"{size}, {w}: median s old {med['old'][0]:.3f} new {med['new'][0]:.3f},"
              f" median cpu old {med['old'][1]:.3f} new {med['new'][1]:.3f};"
              f" median ratio new/old: s {statistics.median(ratios[w][0]):.3f},"
              f" cpu {statistics.median(ratios[w][1]):.3f}")


if __name__ == "__main__":
    main()
