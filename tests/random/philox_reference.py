#!/usr/bin/env python3
"""The stream philox4x32-10 v1 written out again in plain Python, apart from
Random123 and from src/random/: Philox4x32-10 from its published round
function, the key and counter layout, Lemire's bounded integers and the
inside-out shuffle. Prints the frozen permutations (one of them as its FNV-1a hash) that
philox_permutation_test.cpp expects:

    python3 tests/random/philox_reference.py
"""

MASK = 0xFFFFFFFF


def philox4x32_10(counter, key):
    c = list(counter)
    k0, k1 = key
    for r in range(10):
        if r > 0:
            k0 = (k0 + 0x9E3779B9) & MASK
            k1 = (k1 + 0xBB67AE85) & MASK
        p0 = 0xD2511F53 * c[0]
        p1 = 0xCD9E8D57 * c[2]
        c = [(p1 >> 32) ^ c[1] ^ k0, p1 & MASK, (p0 >> 32) ^ c[3] ^ k1, p0 & MASK]
    return c


def words(seed, k):
    block = 0
    while True:
        counter = [block & MASK, block >> 32, k & MASK, (k >> 32) & MASK]
        yield from philox4x32_10(counter, (seed, 0))
        block += 1


def bounded_below(bound, source):
    threshold = (1 << 32) % bound
    while True:
        product = next(source) * bound
        if product & MASK >= threshold:
            return product >> 32


def permutation(seed, k, n):
    source = words(seed, k)
    order = [0] * n
    for i in range(1, n):
        j = bounded_below(i + 1, source)
        order[i] = order[j]
        order[j] = i
    return order


def fnv1a(values):
    h = 0xCBF29CE484222325
    for v in values:
        h = ((h ^ v) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


if __name__ == "__main__":
    assert philox4x32_10([0, 0, 0, 0], (0, 0)) == [0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8]
    for seed, k in [(0, 0), (20261211, 1), (20261211, 2), (1, 0x123456789ABCDEF)]:
        print(seed, hex(k), permutation(seed, k, 12))
    # Beyond the 32,768 ranks that quen's 15-bit values can name.
    print(7, 3, 70000, hex(fnv1a(permutation(7, 3, 70000))))
