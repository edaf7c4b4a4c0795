#pragma once

#include <string>

// Processors this process may run on: its affinity mask, so that
// `taskset -c 0 quen` makes its fits on one. At least 1.
int available_cpus();

// Threads to start when none are asked for: the processors a batch scheduler
// allots each task (Slurm's SLURM_CPUS_PER_TASK, given as `cpus_per_task`,
// null when unset), but never more than the `available` processors; without
// it, the `available` processors. Slurm without an affinity plugin leaves
// the mask of the whole machine, so the mask alone would oversubscribe the
// allotment. A value other than a whole number of 1 or more (digits only) is
// ignored (the `available` processors are returned) and `warning` gets one
// "Warning: " line saying so; otherwise `warning` is left empty.
int default_threads(const char* cpus_per_task, int available, std::string& warning);
