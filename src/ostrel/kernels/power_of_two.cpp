/*
 * Applies arithmetic modulo a power of two to rows of 64-bit words. The element-wise functions
 * check their arguments, pack the constants and hand one formula type to element_row, with nullptr
 * where there is no second input. The chain functions gather their constants once, then call the
 * inline word functions of the header for each position in [start, end).
 */
#include "ostrel/kernels/power_of_two.h"

#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/element_ops.h"
#include "ostrel/kernels/montgomery.h"

namespace ostrel::fhe {

// The element-wise kernels are the generic row loops of their formulas (element_ops.h), the words every
// mode computes.
void power_of_two_enter(const int64_t* in, int64_t* out, const int64_t* c, int64_t m, int64_t n) {
    // A mask of m - 1 stands for a reduction only if m has a single bit set: 8 & 7 is 0, but 12 &
    // 11 is 8. The m > 0 test is needed because 0 would pass the bit test.
    OSTREL_DCHECK(m > 0 && (m & (m - 1)) == 0);
    OSTREL_DCHECK(c != nullptr);
    element_row<PowerOfTwoEnterOp>(in, nullptr, out, {.c = c[0], .modulus = m}, n);
}

// acc is read as well as written, so it must hold a valid running sum before the first call.
void power_of_two_enter_add(const int64_t* in, int64_t* acc, const int64_t* c, int64_t m, int64_t n) {
    OSTREL_DCHECK(m > 0 && (m & (m - 1)) == 0);
    OSTREL_DCHECK(c != nullptr);
    element_row<PowerOfTwoEnterAddOp>(in, nullptr, acc, {.c = c[0], .modulus = m}, n);
}

// The addend must be a multiple of m so that the mask removes it. With m = 8, a = 3, b = 5 and
// addend 16, 14 & 7 gives 6, which is -2 mod 8.
void power_of_two_subtract(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t addend, int64_t n) {
    OSTREL_DCHECK(m > 0 && (m & (m - 1)) == 0);
    element_row<PowerOfTwoSubtractOp>(a, b, out, {.modulus = m, .addend = addend}, n);
}

void power_of_two_subtract_enter(const int64_t* a, const int64_t* b, int64_t* out, const int64_t* c, int64_t m,
                                 int64_t addend, int64_t n) {
    OSTREL_DCHECK(m > 0 && (m & (m - 1)) == 0);
    OSTREL_DCHECK(c != nullptr);
    element_row<PowerOfTwoSubtractEnterOp>(a, b, out, {.c = c[0], .modulus = m, .addend = addend}, n);
}

void power_of_two_mask(const int64_t* in, int64_t* out, int k, int64_t n) {
    OSTREL_DCHECK(0 <= k && k <= 64);
    element_row<PowerOfTwoMaskOp>(in, nullptr, out, {.bits = k}, n);
}

void power_of_two_get_rounder(const int64_t* in, int64_t* out, int k, int64_t n) {
    // k starts at 1 because bit k - 1 is the one read.
    OSTREL_DCHECK(1 <= k && k <= 64);
    element_row<PowerOfTwoGetRounderOp>(in, nullptr, out, {.bits = k}, n);
}

void power_of_two_left_shift(const int64_t* in, int64_t* out, int k, int s, int64_t n) {
    // With k = 5 and s = 2, 13 keeps its low three bits, 5, and becomes 20, which is 52 mod 32.
    OSTREL_DCHECK(0 <= s && s < k && k <= 63);
    element_row<PowerOfTwoLeftShiftOp>(in, nullptr, out, {.bits = k, .shift = s}, n);
}

void power_of_two_right_shift(const int64_t* in, int64_t* out, int s, int64_t n) {
    OSTREL_DCHECK(0 <= s && s <= 63);
    element_row<PowerOfTwoRightShiftOp>(in, nullptr, out, {.shift = s}, n);
}

void power_of_two_from_1_rns_chain(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                   const int64_t* h, int64_t start, int64_t end) {
    // Only the fields garner_1_word reads are set. With q = 17, h = 8 and m = 16, residue 15 is
    // taken as -2 and stored as 14.
    const GarnerConstants k{.mask = static_cast<uint64_t>(m[0]) - 1, .q0 = q[0], .half = h[0]};
    for (int64_t j = start; j < end; ++j) out[j] = garner_1_word(rows[0][j], k);
}

// The digit (a - b) c mod q[0] is centred, multiplied by e[0] and added to b. For moduli 7 and 5,
// residues 3 and 4 give digit 4, centred to -3, hence -3 * 5 + 4 = -11.
void power_of_two_from_2_rns_chains(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                    const int64_t* q_prime, const int64_t* h, const int64_t* c, const int64_t* e,
                                    int64_t start, int64_t end) {
    const GarnerConstants k = garner_constants(m, q, q_prime, h, c, e, 2);
    for (int64_t j = start; j < end; ++j) out[j] = garner_2_word(rows[0][j], rows[1][j], k);
}

// Rows 1 and 2 are joined first, modulo q[1]; row 0 then supplies the top digit modulo q[0]. Only
// that last digit is centred, since it decides the sign.
void power_of_two_from_3_rns_chains(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                    const int64_t* q_prime, const int64_t* h, const int64_t* c, const int64_t* e,
                                    int64_t start, int64_t end) {
    const GarnerConstants k = garner_constants(m, q, q_prime, h, c, e, 3);
    for (int64_t j = start; j < end; ++j) out[j] = garner_3_word(rows[0][j], rows[1][j], rows[2][j], k);
}

}  // namespace ostrel::fhe
