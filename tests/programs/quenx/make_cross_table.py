#!/usr/bin/python3
"""Writes a CSV of random crosses for tests and measurements.

Columns: id, p1a, p1b, p2a, p2b, then one column per trait (trait_1, ...).
Alleles are labelled S1 to Sn; each trait is an additive effect per allele
plus noise, rounded to two decimals; every --missing-every-th value of the
second trait is NA. The same arguments give the same bytes.
Usage: make_cross_table.py --alleles N --crosses N --traits N --seed N OUT
"""

import argparse
import random


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--alleles", type=int, required=True)
    parser.add_argument("--crosses", type=int, required=True)
    parser.add_argument("--traits", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--missing-every", type=int, default=11)
    parser.add_argument("out")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    effects = [[rng.uniform(-2, 2) for _ in range(args.alleles)] for _ in range(args.traits)]
    names = ["trait_%d" % (t + 1) for t in range(args.traits)]
    with open(args.out, "w", encoding="utf-8", newline="\n") as out:
        out.write(",".join(["id", "p1a", "p1b", "p2a", "p2b"] + names) + "\n")
        for i in range(args.crosses):
            parents = [rng.randrange(args.alleles) for _ in range(4)]
            # Every allele appears, so that the labels are S1 to Sn.
            if i < args.alleles:
                parents[0] = i
            values = []
            for t in range(args.traits):
                if t == 1 and args.missing_every > 0 and i % args.missing_every == 5:
                    values.append("NA")
                    continue
                y = 20 + sum(effects[t][a] for a in parents) / 2 + rng.gauss(0, 1)
                values.append("%.2f" % y)
            labels = ["S%d" % (a + 1) for a in parents]
            out.write(",".join(["c%d" % (i + 1)] + labels + values) + "\n")


if __name__ == "__main__":
    main()
