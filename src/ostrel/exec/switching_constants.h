// The argument records of the row-fused key switch: the constants of the switching basis, its digits and
// the inner products over them. Every executor of the CKKS core takes them, so they sit below all of them.
#pragma once

#include <cstdint>

#include "ostrel/data/polynomial_base.h"
#include "ostrel/params/ckks_config.h"

namespace ostrel::fhe {

using ResiduePolynomial = PolynomialBaseInterface<int64_t>;
using RealPolynomial = PolynomialBaseInterface<double>;

// The most rows of one key-switching digit: a digit spans special_prime_count rows, or 4 or 5 rows on the
// extended-bootstrap presets. The fused switch keeps one entry per digit row and per special prime on the
// stack.
inline constexpr int32_t max_digit_row_count = 16;
static_assert(max_digit_row_count >= max_special_prime_count, "a digit may span every special prime");
static_assert(max_digit_row_count >= 5, "the extended-bootstrap presets use digits of up to 5 rows");

// The constants of the rows of the switching basis (level rows, then the special primes), in the
// executor's memory (device tables in the GPU modes); entry i belongs to row i.
struct SwitchingBasisConstants {
    const uint64_t* q;
    const uint64_t* q_prime;
    const uint64_t* two_q;
    const uint64_t* montgomery_square;  // R^2 mod q: enters a plain word into Montgomery form
    const uint64_t* forward_twiddles;   // row i at + i (N - 1)
    const uint64_t* inverse_twiddles;
    const uint64_t* inverse_degree;   // the exit factors of the inverse transform (N^-1, Montgomery)
    const uint64_t* special_product;  // P mod q, level rows only
    int32_t level_rows;
    int32_t special_rows;
    // Only the device's division reads these, per level row: the plain N^-1 mod q, and a multiple of q in
    // [2^61, 2^61 + q).
    const uint64_t* division_factors = nullptr;
    const int64_t* division_shifts = nullptr;
};

// One digit of a row-fused switch: the digit's value X = v0 + v1 q0 + v2 q0 q1 + ... (its mixed-radix
// rows), the factors that carry v_j to every row of the basis, and the key pair of the digit.
struct SwitchingDigit {
    const ResiduePolynomial* radix;                       // `row_count` rows v_j in [0, q_j)
    const uint64_t* basis_products[max_digit_row_count];  // j = 1 .. row_count - 1: q0 ... q_(j-1) R^2 per row
    const ResiduePolynomial* key0;                        // (b, a) of the digit over the basis, NTT form
    const ResiduePolynomial* key1;
    int32_t first_row;  // the input rows the digit is made of
    int32_t row_count;
};

// The inner products of a row-fused switch. For every row p of the basis and every digit: X mod p in
// NTT form (on the digit's own rows, the input row itself, whose NTT form `input_ntt` gives when known)
// times the digit's key pair, summed into acc0, acc1 (lazy, [0, 2q)). P times the NTT-form addends (may
// be null) joins the level rows.
struct SwitchingProducts {
    const ResiduePolynomial* input;      // coefficient form, [0, q), level rows
    const ResiduePolynomial* input_ntt;  // may be null
    const SwitchingDigit* digits;
    int32_t digit_count;
    const ResiduePolynomial* ntt_addend0;
    const ResiduePolynomial* ntt_addend1;
    ResiduePolynomial* acc0;
    ResiduePolynomial* acc1;
    int64_t* row_scratch;  // 2N words: two digits' terms of a row
};

}  // namespace ostrel::fhe
