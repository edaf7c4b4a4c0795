// The program's only source of randomness: a 32-bit linear congruential
// generator with 15-bit results. Its exact sequence is part of every result.
#pragma once

#include <cstdint>

// The state belongs to whoever draws: a run holds one, and each fit carries
// its own as a value, placed by jump_random_state, so that fits can be made
// side by side. A run starts from its seed as the state.

// Advances the state and returns bits 16..30 of it, 0 to 32767.
int random15(std::uint32_t& state);

// values[0..count-1] = the next count values of random15(state), in order,
// leaving state where count calls leave it. Four draws are made at a time,
// each from its own state four steps on, so the multiplications need not
// wait for one another.
void random15_values(std::uint32_t& state, int count, int* values);

// The state that `steps` calls of random15 lead to from `state`, in
// O(log steps): the affine step composed with itself by squaring.
std::uint32_t jump_random_state(std::uint32_t state, std::uint64_t steps);
