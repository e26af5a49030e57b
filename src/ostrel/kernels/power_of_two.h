// Row kernels for a power-of-two modulus m = 2^k (the leading row of compact bases): masked products,
// differences, shifts, and the Garner reconstructions that bring one to three prime rows into m.
// Arithmetic is plain 64-bit (wrapping) arithmetic masked with M = m - 1. Constants named as arrays
// (c, e, and the chain kernels' m, q, q', h) are read from their first elements.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// out = (in c[0]) & M.
void power_of_two_enter(const int64_t* in, int64_t* out, const int64_t* c, int64_t m, int64_t n);
// acc = (acc + ((in c[0]) & M)) & M.
void power_of_two_enter_add(const int64_t* in, int64_t* acc, const int64_t* c, int64_t m, int64_t n);
// out = (a + addend - (b & M)) & M; callers pass addend = 2m.
void power_of_two_subtract(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t addend, int64_t n);
// out = (((a + addend - b) & M) c[0]) & M.
void power_of_two_subtract_enter(const int64_t* a, const int64_t* b, int64_t* out, const int64_t* c, int64_t m,
                                 int64_t addend, int64_t n);
// out = in & (2^k - 1).
void power_of_two_mask(const int64_t* in, int64_t* out, int k, int64_t n);
// out = bit k - 1 of in.
void power_of_two_get_rounder(const int64_t* in, int64_t* out, int k, int64_t n);
// out = (in & (2^(k - s) - 1)) << s for 0 <= s < k <= 63: the top s of the k bits are dropped.
void power_of_two_left_shift(const int64_t* in, int64_t* out, int k, int s, int64_t n);
// out = in >> s, sign-propagating.
void power_of_two_right_shift(const int64_t* in, int64_t* out, int s, int64_t n);

// Positions [start, end): the centred residue of rows[0] modulo q[0], masked into m[0].
void power_of_two_from_1_rns_chain(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                   const int64_t* h, int64_t start, int64_t end);
// Garner reconstruction of rows[0] (mod q[0]) and rows[1] (mod e[0]) into m[0]; c[0] is e[0]^-1 mod q[0]
// in Montgomery form.
void power_of_two_from_2_rns_chains(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                    const int64_t* q_prime, const int64_t* h, const int64_t* c, const int64_t* e,
                                    int64_t start, int64_t end);
// Garner reconstruction of three rows (moduli q[0], q[1] and a third) into m[0].
void power_of_two_from_3_rns_chains(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                    const int64_t* q_prime, const int64_t* h, const int64_t* c, const int64_t* e,
                                    int64_t start, int64_t end);

}  // namespace ostrel::fhe
