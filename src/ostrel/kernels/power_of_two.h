// Row kernels for a power-of-two modulus m = 2^k (the leading row of compact bases): masked products,
// differences, shifts, and the Garner reconstructions that bring one to three prime rows into m.
// Arithmetic is plain 64-bit (wrapping) arithmetic masked with M = m - 1. Constants named as arrays
// (c, e, and the chain kernels' m, q, q', h) are read from their first elements.
#pragma once

#include <cstdint>

#include "ostrel/kernels/element_ops.h"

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

// The constants of the Garner reconstructions into m, from the kernels' arrays: mask = m - 1, the primes
// q[0], q[1] with their q', h[0] (residues above it are taken as negative), the inverses c and the factors e
// (those a reconstruction does not read stay 0).
struct GarnerConstants {
    uint64_t mask = 0;
    int64_t q0 = 0, q1 = 0, q_prime0 = 0, q_prime1 = 0, half = 0;
    int64_t c0 = 0, c1 = 0, c2 = 0;
    uint64_t e0 = 0, e1 = 0;
};

// The constants of the reconstruction from `rows` rows (2 or 3), read from the kernels' tables (host rows
// hold signed words, the device tables unsigned ones).
template <class Word>
OSTREL_HOST_DEVICE GarnerConstants garner_constants(const Word* m, const Word* q, const Word* q_prime, const Word* h,
                                                    const int64_t* c, const int64_t* e, int rows) {
    GarnerConstants k{.mask = static_cast<uint64_t>(m[0]) - 1,
                      .q0 = static_cast<int64_t>(q[0]),
                      .q_prime0 = static_cast<int64_t>(q_prime[0]),
                      .half = static_cast<int64_t>(h[0]),
                      .c0 = c[0],
                      .e0 = static_cast<uint64_t>(e[0])};
    if (rows == 3) {
        k.q1 = static_cast<int64_t>(q[1]);
        k.q_prime1 = static_cast<int64_t>(q_prime[1]);
        k.c1 = c[1];
        k.c2 = c[2];
        k.e1 = static_cast<uint64_t>(e[1]);
    }
    return k;
}

// The words of the reconstructions, written once for the rows below and the device kernels
// (cuda/kernels/power_of_two_kernels.cu).
OSTREL_HOST_DEVICE int64_t garner_1_word(int64_t x, const GarnerConstants& k) {
    return element::s64(element::u64(element::above(x, k.half) ? x - k.q0 : x) & k.mask);
}

OSTREL_HOST_DEVICE int64_t garner_2_word(int64_t a, int64_t b, const GarnerConstants& k) {
    using element::mont_product, element::sub_if_ge, element::u64;
    const int64_t t = sub_if_ge(mont_product(sub_if_ge(a + k.q0 - b, k.q0), k.c0, k.q0, k.q_prime0), k.q0);
    const int64_t y = element::above(t, k.half) ? t - k.q0 : t;
    return element::s64((((u64(y) * k.e0) & k.mask) + (u64(b) & k.mask)) & k.mask);
}

OSTREL_HOST_DEVICE int64_t garner_3_word(int64_t x0, int64_t x1, int64_t x2, const GarnerConstants& k) {
    using element::mont_product, element::sub_if_ge, element::u64;
    const int64_t y1 = sub_if_ge(mont_product(sub_if_ge(x1 + k.q1 - x2, k.q1), k.c0, k.q1, k.q_prime1), k.q1);
    const uint64_t base = (u64(x2) & k.mask) + ((k.e1 * u64(y1)) & k.mask);
    const int64_t t0 = sub_if_ge(mont_product(sub_if_ge(x0 + k.q0 - x2, k.q0), k.c1, k.q0, k.q_prime0), k.q0);
    const int64_t d = sub_if_ge(t0 + (k.q0 - y1), k.q0);
    const int64_t t = sub_if_ge(mont_product(d, k.c2, k.q0, k.q_prime0), k.q0);
    const int64_t y0 = element::above(t, k.half) ? t - k.q0 : t;
    return element::s64((((u64(y0) * k.e0) & k.mask) + base) & k.mask);
}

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
