#include "platform/cpu_count.h"

#include <sched.h>

#include <thread>

int available_cpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

int default_threads(const char* cpus_per_task, int available, std::string& warning) {
    warning.clear();
    if (available < 1) available = 1;
    if (cpus_per_task == nullptr) return available;
    // Digits only: no sign, space or suffix. A number past `available` needs
    // no exact value, so a long one cannot overflow.
    const std::string text = cpus_per_task;
    bool digits = !text.empty();
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        if (value <= available) value = value * 10 + (c - '0');
    }
    if (!digits || value < 1) {
        // Shown as one line of printable text whatever the variable holds.
        std::string shown;
        for (const char c : text.substr(0, 40)) shown += (c >= ' ' && c <= '~') ? c : '?';
        if (text.size() > 40) shown += "...";
        warning = "Warning: SLURM_CPUS_PER_TASK '" + shown +
                  "' is not a whole number of 1 or more; it is ignored";
        return available;
    }
    return value < available ? static_cast<int>(value) : available;
}
