/*
 * Builds the tables that link FFT positions and slots. Two permutations, one on slots and one on
 * positions, are each written out as a list of cycles, and pairing the lists entry by entry gives
 * the map between them; inverting it gives the other direction.
 */
#include "ostrel/kernels/slot_permutation.h"

#include <cstddef>

namespace ostrel::fhe {

// For M = 8 the table is 3, 0, 1, 2, 5, 6, 7, 4: two cycles of length n running in opposite
// directions.
std::vector<uint64_t> shift_permutation(uint64_t M) {
    const uint64_t n = M / 2;
    std::vector<uint64_t> s(M);
    // Must come before the writes below, which need n >= 1.
    if (M < 2) return std::vector<uint64_t>(M, 0);
    s[0] = n - 1;
    for (uint64_t i = 1; i < n; ++i) s[i] = i - 1;
    for (uint64_t i = n; i + 1 < M; ++i) s[i] = i + 1;
    s[M - 1] = n;
    return s;
}

std::vector<uint64_t> odd_multiplier_permutation(uint64_t M) {
    const uint64_t two_m = 2 * M;
    const uint64_t mask = two_m - 1;
    // 5^(2M - 1) = 5^-1 modulo 2M (the order of 5 divides M); for M = 1 it is 1.
    uint64_t c = 1;
    // Masking replaces the modulo, so M must be a power of two. For M = 4, c is 5, and 5 * 5 = 25
    // is 1 modulo 8.
    for (uint64_t t = 0; t < two_m - 1; ++t) c = (c * 5) & mask;
    if (M == 1) c = 1;
    std::vector<uint64_t> q(M);
    uint64_t b = c;  // (2i + 1) c mod 2M
    for (uint64_t i = 0; i < M; ++i) {
        q[i] = (b - 1) / 2;
        b = (b + 2 * c) & mask;
    }
    return q;
}

std::vector<uint64_t> cycle_listing(const std::vector<uint64_t>& P) {
    std::vector<uint64_t> listing;
    listing.reserve(P.size());
    std::vector<bool> listed(P.size(), false);
    for (uint64_t start = 0; start < P.size(); ++start) {
        if (listed[start]) continue;
        uint64_t i = start;
        // The start is listed last, and a fixed point is listed once. P must be a permutation, or
        // the walk may never return to start.
        do {
            i = P[i];
            listed[i] = true;
            listing.push_back(i);
        } while (i != start);
    }
    return listing;
}

std::vector<uint64_t> align_cycles(const std::vector<uint64_t>& Q, const std::vector<uint64_t>& S) {
    const std::vector<uint64_t> lq = cycle_listing(Q);
    const std::vector<uint64_t> ls = cycle_listing(S);
    std::vector<uint64_t> position_to_slot(Q.size());
    // Pairing successive entries makes a step of Q on positions match a step of S on slots,
    // provided the cycle lengths agree in order.
    for (std::size_t t = 0; t < lq.size() && t < ls.size(); ++t) position_to_slot[lq[t]] = ls[t];
    return position_to_slot;
}

std::vector<uint64_t> invert_permutation(const std::vector<uint64_t>& P) {
    std::vector<uint64_t> inverse(P.size());
    for (uint64_t i = 0; i < P.size(); ++i) inverse[P[i]] = i;
    return inverse;
}

}  // namespace ostrel::fhe
