#include "permutation/shuffle.h"

#include <array>
#include <vector>

#include "random/random_source.h"

int scale_draw(int value, int s) { return static_cast<int>((value / 32767.0000000001) * s); }

namespace {

// The rank search, on any source of values.
template <typename Next>
void permute_by_rank(PhenotypeVector& phenotypes, const PhenotypeVector& observed_phenotypes,
                     int n, Next next_value) {
    if (n < 1) return;

    // Fenwick tree over the flags "not yet placed", 1-based: tree[i] counts
    // the unplaced entries among i - lowbit(i) + 1 .. i. All start unplaced.
    // Padded to 2 top with n + 1, more than any rank, so that the descent
    // needs neither a bound check nor a branch (the permuted exact fits
    // spent a third of their time mispredicting them).
    int top = 1;
    while (top * 2 <= n) top *= 2;
    std::vector<int> tree(static_cast<std::size_t>(top) * 2, n + 1);
    for (int i = 1; i <= n; ++i) tree[i] = i & -i;

    int remaining = n;
    // Places the unplaced entry of rank k (from 0) at destination d.
    const auto place = [&](int k, int d) {
        if (k >= remaining) return;  // nothing left: the second value when n is 1
        // Descend to the last 1-based position with at most k unplaced entries
        // up to it; the 0-based index of the entry of rank k is that position.
        int position = 0;
        for (int step = top; step > 0; step /= 2) {
            const int count = tree[static_cast<std::size_t>(position + step)];
            const int go = -static_cast<int>(count <= k);  // all ones or 0
            position += step & go;
            k -= count & go;
        }
        phenotypes[d] = observed_phenotypes[position];
        for (int i = position + 1; i <= n; i += i & -i) tree[i] -= 1;
        --remaining;
    };

    // The values in the walk's order: one scaled by n, then one per
    // destination entry from 1 on, scaled by the entries left, at least once.
    place(scale_draw(next_value(), n), 0);
    int d = 1;
    do {
        place(scale_draw(next_value(), remaining), d);
        ++d;
    } while (d < n);
}

// The rank search of permute_by_rank for G permutations of the same n in
// lockstep: every step has the same number of entries left in each, so the
// draws, descents and updates of the G run side by side.
template <int G>
void permute_together(PhenotypeVector* const* phenotypes, const PhenotypeVector& observed,
                      std::uint32_t* states, int n, std::vector<int>& trees) {
    int top = 1;
    while (top * 2 <= n) top *= 2;
    const auto size = static_cast<std::size_t>(top) * 2;
    trees.assign(size * G, n + 1);
    std::array<int*, G> tree{};
    for (int g = 0; g < G; ++g) {
        tree[g] = trees.data() + size * static_cast<std::size_t>(g);
        for (int i = 1; i <= n; ++i) tree[g][i] = i & -i;
    }
    int remaining = n;
    // As place in permute_by_rank, for destination d, from s entries left.
    const auto place = [&](int s, int d) {
        std::array<int, G> k{}, position{};
        // Every k is below s: n is at least 2 here, so no draw is left over.
        for (int g = 0; g < G; ++g) k[g] = scale_draw(random15(states[g]), s);
        for (int step = top; step > 0; step /= 2) {
            for (int g = 0; g < G; ++g) {
                const int count = tree[g][position[g] + step];
                const int go = -static_cast<int>(count <= k[g]);
                position[g] += step & go;
                k[g] -= count & go;
            }
        }
        for (int g = 0; g < G; ++g) {
            (*phenotypes[g])[static_cast<std::size_t>(d)] = observed[static_cast<std::size_t>(position[g])];
            for (int i = position[g] + 1; i <= n; i += i & -i) tree[g][i] -= 1;
        }
        --remaining;
    };
    place(n, 0);
    int d = 1;
    do {
        place(remaining, d);
        ++d;
    } while (d < n);
}

}  // namespace

void shuffle_phenotypes_together(PhenotypeVector* const* phenotypes,
                                 const PhenotypeVector& observed_phenotypes,
                                 std::uint32_t* states, int count) {
    const auto n = observed_phenotypes.size();
    for (int i = 0; i < count; ++i) {
        if (phenotypes[i]->size() < n) phenotypes[i]->resize(n);
    }
    constexpr int G = 4;
    int i = 0;
    if (n >= 2) {
        std::vector<int> trees;
        for (; i + G <= count; i += G) {
            permute_together<G>(phenotypes + i, observed_phenotypes, states + i,
                                static_cast<int>(n), trees);
        }
    }
    for (; i < count; ++i) shuffle_phenotypes(*phenotypes[i], observed_phenotypes, states[i]);
}

void permute_phenotypes(PhenotypeVector& phenotypes, const PhenotypeVector& observed_phenotypes,
                        int n, NextValue next_value) {
    permute_by_rank(phenotypes, observed_phenotypes, n, next_value);
}

void permute_phenotypes_by_walk(PhenotypeVector& phenotypes,
                                const PhenotypeVector& observed_phenotypes, int n,
                                NextValue next_value) {
    if (n < 1) return;
    std::vector<int> taken(static_cast<std::size_t>(n), 0);

    int k = scale_draw(next_value(), n);
    phenotypes[0] = observed_phenotypes[k];
    taken[k] = 1;
    int r = n - 1;
    int d = 1;
    do {
        k = scale_draw(next_value(), r);
        for (int i = 0; i < n; ++i) {
            if (taken[i] == 0) --k;
            if (k < 0) {
                phenotypes[d] = observed_phenotypes[i];
                taken[i] = 1;
                --r;
                break;
            }
        }
        ++d;
    } while (d < n);
}

void shuffle_phenotypes(PhenotypeVector& phenotypes, const PhenotypeVector& observed_phenotypes,
                        std::uint32_t& state) {
    if (phenotypes.size() < observed_phenotypes.size()) phenotypes.resize(observed_phenotypes.size());
    permute_by_rank(phenotypes, observed_phenotypes, static_cast<int>(observed_phenotypes.size()),
                    [&state] { return random15(state); });
}
