// How the allele effects are parameterised (see README.md here). Pair
// effects are the same in all.
//   legacy:      mean fixed at the sample mean, no intercept, y - mean = A p.
//   sum_to_zero: free intercept, allele effects constrained to sum to zero.
//   reference:   free intercept, one allele's effect is 0.
// One name from the tests up to the settings of a run.
#pragma once

enum class Coding { legacy, sum_to_zero, reference };
