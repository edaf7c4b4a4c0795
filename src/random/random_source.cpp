#include "random/random_source.h"

namespace {

constexpr std::uint32_t MULTIPLIER = 214013u;
constexpr std::uint32_t INCREMENT = 2531011u;

}  // namespace

int random15(std::uint32_t& state) {
    // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus.
    state = state * MULTIPLIER + INCREMENT;
    return static_cast<int>((state >> 16) & 0x7FFFu);
}

std::uint32_t jump_random_state(std::uint32_t state, std::uint64_t steps) {
    // x -> multiplier * x + increment, modulo 2^32. `power` is the step
    // applied 2^i times; `total` collects the powers that steps is made of.
    std::uint32_t total_multiplier = 1u, total_increment = 0u;
    std::uint32_t power_multiplier = MULTIPLIER, power_increment = INCREMENT;
    while (steps > 0) {
        if (steps & 1u) {
            total_multiplier = power_multiplier * total_multiplier;
            total_increment = power_multiplier * total_increment + power_increment;
        }
        power_increment = power_multiplier * power_increment + power_increment;
        power_multiplier = power_multiplier * power_multiplier;
        steps >>= 1;
    }
    return total_multiplier * state + total_increment;
}

void random15_values(std::uint32_t& state, int count, int* values) {
    constexpr int CHAINS = 4;
    // The affine step taken CHAINS times.
    std::uint32_t multiplier = 1u, increment = 0u;
    for (int i = 0; i < CHAINS; ++i) {
        increment = MULTIPLIER * increment + INCREMENT;
        multiplier = MULTIPLIER * multiplier;
    }
    // chain[i]: the state after k + i + 1 steps, for k = 0, CHAINS, ...
    std::uint32_t chain[CHAINS];
    std::uint32_t x = state;
    for (int i = 0; i < CHAINS; ++i) {
        x = x * MULTIPLIER + INCREMENT;
        chain[i] = x;
    }
    int k = 0;
    for (; k + CHAINS <= count; k += CHAINS) {
        for (int i = 0; i < CHAINS; ++i) {
            values[k + i] = static_cast<int>((chain[i] >> 16) & 0x7FFFu);
            chain[i] = chain[i] * multiplier + increment;
        }
    }
    for (int i = 0; k + i < count; ++i) values[k + i] = static_cast<int>((chain[i] >> 16) & 0x7FFFu);
    state = jump_random_state(state, static_cast<std::uint64_t>(count > 0 ? count : 0));
}
