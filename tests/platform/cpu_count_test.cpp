/*
 * Tests how many threads the program may use. available_cpus counts the processors in the
 * process's affinity mask. default_threads turns the scheduler's SLURM_CPUS_PER_TASK text and a
 * processor count into a thread count, and writes a warning string. Only a plain run of decimal
 * digits worth at least 1 is taken, capped at the available processors. Anything else yields the
 * available count and a warning that quotes the value.
 */
#include "platform/cpu_count.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <string>

namespace {

TEST(AvailableCpus, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(available_cpus(), CPU_COUNT(&saved));

    // Only the first processor the process may use, as `taskset -c` would.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // EXPECT rather than ASSERT, so a failure still reaches the restore below and later tests keep
    // the full mask.
    EXPECT_EQ(available_cpus(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace

namespace {

// SLURM_CPUS_PER_TASK's value, on a process that may use 4 processors.
TEST(DefaultThreads, FollowTheSchedulersAllotmentWithinTheAvailableProcessors) {
    struct Case {
        const char* value;  // null: unset
        int threads;
        bool warns;
    };
    const Case cases[] = {
        {nullptr, 4, false},
        {"1", 1, false},
        {"3", 3, false},
        {"4", 4, false},
        {"007", 4, false},  // leading zeros: still 7, then capped
        {"5", 4, false},
        {"64", 4, false},
        {"99999999999999999999999999", 4, false},  // past any integer type
        {"0", 4, true},
        {"000", 4, true},
        {"", 4, true},
        {"-1", 4, true},
        {"+2", 4, true},
        {" 2", 4, true},
        {"2 ", 4, true},
        {"2x", 4, true},
        {"2.0", 4, true},
        {"0x2", 4, true},
        {"two", 4, true},
        {"2(x3)", 4, true},  // the form of SLURM_TASKS_PER_NODE, not of this one
    };
    for (const Case& c : cases) {
        const std::string shown = c.value ? c.value : "(unset)";
        // Starts non-empty, so a case passes only if default_threads overwrites the warning,
        // clearing it when there is nothing to warn about.
        std::string warning = "stale";
        EXPECT_EQ(default_threads(c.value, 4, warning), c.threads) << shown;
        if (c.warns) {
            EXPECT_EQ(warning, "Warning: SLURM_CPUS_PER_TASK '" + std::string(c.value) +
                                   "' is not a whole number of 1 or more; it is ignored")
                << shown;
        } else {
            EXPECT_EQ(warning, "") << shown;
        }
    }
}

TEST(DefaultThreads, WarnOnOneLineOfPrintableText) {
    std::string warning;
    // Newline and tab are shown as '?', keeping the warning on one printable line.
    EXPECT_EQ(default_threads("1\n2\t", 2, warning), 2);
    EXPECT_EQ(warning,
              "Warning: SLURM_CPUS_PER_TASK '1?2?' is not a whole number of 1 or more; it is "
              "ignored");
    // A 100-character value is quoted by its first 40 characters followed by '...'.
    EXPECT_EQ(default_threads(std::string(100, 'x').c_str(), 2, warning), 2);
    EXPECT_EQ(warning, "Warning: SLURM_CPUS_PER_TASK '" + std::string(40, 'x') +
                           "...' is not a whole number of 1 or more; it is ignored");
}

TEST(DefaultThreads, AtLeastOneEvenWithNoProcessorCounted) {
    std::string warning;
    // A count of 0 available processors still yields one thread, even when the variable asks for
    // more.
    EXPECT_EQ(default_threads(nullptr, 0, warning), 1);
    EXPECT_EQ(default_threads("8", 0, warning), 1);
    EXPECT_EQ(default_threads("1", 1, warning), 1);
}

}  // namespace
