#!/usr/bin/env python3
# Makes examples/trial.csv: a field trial of crosses at one locus, for the
# README's tour and docs/statistics.md.
#
#   python3 examples/make_trial.py      (from the repository root; rewrites
#                                        examples/trial.csv, the same bytes
#                                        every time)
#
# 3 sites x 2 reps x 20 crosses = 120 plots. Each row is one plot: the two
# parents' alleles (S1..S4, drawn at random), the site, the rep, the stand
# count (plants established in the plot), the number of plants measured and
# yield, the mean of those plants. Yield is
#
#   20 + site + rep within site + 0.15 x (stand - 18) + genotype value
#      + plot residual, residual SD 2 / sqrt(plants)
#
# site: north 0, south -3, west +2.5 (2 to 4 plot residual SDs at 7 plants,
# about 0.76); rep 2 against rep 1: +0.6 in north, -0.5 in south, +0.8 in
# west. The genotype value is the average over the cross's four offspring
# genotypes of (allele effect + allele effect + pair effect of a
# heterozygote): allele effects S1 +0.8, S2 -0.5, S3 0, S4 -0.3 (summing to
# 0), pair S1:S2 +1.2, every other pair 0. Only the standard library.

import os
import random

SEED = 20261211
ALLELES = ["S1", "S2", "S3", "S4"]
ALLELE_EFFECT = {"S1": 0.8, "S2": -0.5, "S3": 0.0, "S4": -0.3}
PAIR_EFFECT = {("S1", "S2"): 1.2}
SITE_EFFECT = {"north": 0.0, "south": -3.0, "west": 2.5}
REP2_EFFECT = {"north": 0.6, "south": -0.5, "west": 0.8}
CROSSES_PER_REP = 20
PLANT_SD = 2.0
MEAN = 20.0
STAND_SLOPE = 0.15
STAND_CENTRE = 18


def genotype_value(p1a, p1b, p2a, p2b):
    total = 0.0
    for a in (p1a, p1b):
        for b in (p2a, p2b):
            total += ALLELE_EFFECT[a] + ALLELE_EFFECT[b]
            if a != b:
                total += PAIR_EFFECT.get(tuple(sorted((a, b))), 0.0)
    return total / 4.0


def main():
    rng = random.Random(SEED)
    rows = ["p1a,p1b,p2a,p2b,site,rep,stand,plants,yield"]
    for site in ("north", "south", "west"):
        for rep in (1, 2):
            for _ in range(CROSSES_PER_REP):
                p1a, p1b, p2a, p2b = (rng.choice(ALLELES) for _ in range(4))
                stand = rng.randint(12, 24)
                plants = rng.randint(2, 12)
                value = (MEAN + SITE_EFFECT[site]
                         + (REP2_EFFECT[site] if rep == 2 else 0.0)
                         + STAND_SLOPE * (stand - STAND_CENTRE)
                         + genotype_value(p1a, p1b, p2a, p2b)
                         + rng.gauss(0.0, PLANT_SD / plants ** 0.5))
                rows.append(f"{p1a},{p1b},{p2a},{p2b},{site},{rep},"
                            f"{stand},{plants},{value:.2f}")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trial.csv")
    with open(path, "w", newline="\n") as out:
        out.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
