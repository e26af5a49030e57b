// Montgomery row kernels (R = 2^62): products, lazy sums and form changes over runs of residue words.
// A lazy residue lies in [0, 2q), a reduced one in [0, q); q is an odd prime below 2^60 and
// q' = -q^-1 mod 2^62 its Montgomery constant. Arrays may alias when an element is read and written in place.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

inline constexpr int kMontgomeryBits = 62;
inline constexpr uint64_t kMontgomeryMask = (uint64_t{1} << kMontgomeryBits) - 1;

// MontRed(t): t * 2^-62 mod q up to a multiple of q. Below 2q when t < q * 2^62.
inline uint64_t mont_reduce(unsigned __int128 t, uint64_t q, uint64_t q_prime) {
    const uint64_t u = (static_cast<uint64_t>(t) * q_prime) & kMontgomeryMask;
    const unsigned __int128 v = t + static_cast<unsigned __int128>(u) * q;
    return static_cast<uint64_t>(v >> kMontgomeryBits);
}

// mont(a, b) = MontRed(a * b), the product taken as a signed 128-bit value; inputs in [0, 2q) give [0, 2q).
inline int64_t mont_product(int64_t a, int64_t b, int64_t q, int64_t q_prime) {
    const __int128 t = static_cast<__int128>(a) * b;
    return static_cast<int64_t>(
        mont_reduce(static_cast<unsigned __int128>(t), static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime)));
}

// mont_product(a, c) for any word a and a factor 0 <= c < 2^61, given c4 = 4c, without the 62-bit shift of
// a 128-bit sum (slow on some cores): with A = a c4 = 4t and U = lo(A) q' mod 2^64 = 4u, A + U q = 4 (t + u q),
// whose high word is the one mont_reduce takes from bits 62 on; it is hi(A) + hi(U q) plus the carry of the
// low words, which sum to 0 modulo 2^64: 1 exactly when lo(A) is nonzero.
inline int64_t mont_product_4c(int64_t a, int64_t c4, uint64_t q, uint64_t q_prime) {
    const __int128 p = static_cast<__int128>(a) * c4;
    const auto low = static_cast<uint64_t>(p);
    const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(low * q_prime) * q) >> 64);
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(p) >> 64) + high + (low != 0));
}
// The factors mont_product_4c takes.
inline bool fits_mont_product_4c(int64_t c) { return c >= 0 && c < (int64_t{1} << 61); }

// out = mont(a, b). Inputs in [0, 2q), output in [0, 2q).
void mont_mult(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n);
// out = mont(a, b) reduced to [0, q).
void mont_mult_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t q, int64_t q_prime, int64_t n);
// acc = mont(a, b) + acc, kept in [0, 2q).
void mont_mult_add(const int64_t* a, const int64_t* b, int64_t* acc, int64_t two_q, int64_t q, int64_t q_prime,
                   int64_t n);
// out = mont(in, c): with c = R^2 mod q this enters Montgomery form; with c in Montgomery form it multiplies by c.
void mont_enter(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n);
// The same over unsigned words (the parameter tables build their twiddles with it); no final subtraction.
void mont_enter(const uint64_t* in, uint64_t* out, uint64_t c, uint64_t q, uint64_t q_prime, int64_t n);
// acc = mont(in, c) + acc, kept in [0, 2q).
void mont_enter_add(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q, int64_t q_prime, int64_t n);
// acc = mont(in, c) + acc, reduced to [0, q).
void mont_enter_add_reduce_2q_to_q(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q,
                                   int64_t q_prime, int64_t n);
// out = mont(a - b mod 2q, c); inputs in [0, 2q), output in [0, 2q).
void mont_sub_enter(const int64_t* a, const int64_t* b, int64_t* out, int64_t c, int64_t two_q, int64_t q,
                    int64_t q_prime, int64_t n);
// As mont_sub_enter, output reduced to [0, q).
void mont_sub_enter_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t c, int64_t two_q,
                                   int64_t q, int64_t q_prime, int64_t n);
// out = MontRed(mont(in, c)) = in * c * R^-2 mod q, in [0, q] (a value congruent to 0 may come out as q).
void mont_enter_exit(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n);
// As mont_enter_exit, output reduced to [0, q).
void mont_enter_exit_reduce_2q_to_q(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n);
// out[h * width + j] = mont(x[h * width + j], y[h]) for h < height, j < width.
void mont_mult_tiled_by_height(const int64_t* x, const int64_t* y, int64_t* out, int64_t q, int64_t q_prime,
                               int64_t height, int64_t width);
// For each of 2 * height blocks: out_b = A_b * transpose(B_b), width x width blocks of rows x width words,
// every running sum after the first term kept below m2.
void mont_matmul(const int64_t* A, const int64_t* B, int64_t* out, int64_t q, int64_t m2, int64_t q_prime, int64_t rows,
                 int64_t width, int64_t height, int64_t step);

}  // namespace ostrel::fhe
