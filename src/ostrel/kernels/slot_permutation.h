// Construction of the slot permutation tables of the encoder: position_to_slot maps each of the M = 2n
// FFT positions to its slot (the n conjugate positions get the numbers n .. M - 1), slot_to_position is
// its inverse, and slot j sits at position (5^j mod 2M - 1) / 2. The tables are built once per context.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::fhe {

// S(0) = n - 1, S(i) = i - 1 for 1 <= i < n, S(i) = i + 1 for n <= i <= M - 2, S(M - 1) = n (M = 2n).
std::vector<uint64_t> shift_permutation(uint64_t M);
// Q(i) = ((2i + 1) 5^-1 mod 2M - 1) / 2: multiplication of the odd numbers by 5^-1 modulo 2M.
std::vector<uint64_t> odd_multiplier_permutation(uint64_t M);
// The cycles of P, each listed from its smallest unlisted start i as P(i), P(P(i)), ..., i, concatenated.
std::vector<uint64_t> cycle_listing(const std::vector<uint64_t>& P);
// position_to_slot with position_to_slot[listing(Q)[t]] = listing(S)[t].
std::vector<uint64_t> align_cycles(const std::vector<uint64_t>& Q, const std::vector<uint64_t>& S);
// The inverse permutation.
std::vector<uint64_t> invert_permutation(const std::vector<uint64_t>& P);

}  // namespace ostrel::fhe
