// A 64-bit FNV-1a hash of a permutation, the one tests/random/philox_reference.py
// computes: two permutations with different hashes differ.
#pragma once

#include <cstdint>
#include <span>

inline std::uint64_t permutation_hash(std::span<const int> order) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const int value : order) {
        hash = (hash ^ static_cast<std::uint32_t>(value)) * 0x100000001b3ull;
    }
    return hash;
}
