/*
 * Provides element-wise passes over rows of residues, built from additions, comparisons and
 * conditional corrections by q or 2q. Some entry points choose between a portable, an AVX2 and an
 * AVX-512 body through tier_body and keep the choice in a function-local static, so it is made on
 * the first call and reused afterwards. Others hand a small operation type and its parameters to
 * element_row, and the scalar addition to element 0 and the two layout changes are plain loops.
 * The portable bodies correct by single conditional steps, so their results are in range only when
 * the inputs respect the stated bounds.
 */
#include "ostrel/kernels/limb_kernels.h"

#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/element_ops.h"
#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

// Subtracts m at most once, so the result is below m only for x below 2m: with m = 7, 9 becomes 2,
// but 15 becomes 8.
inline int64_t sub_if_ge(int64_t x, int64_t m) { return x >= m ? x - m : x; }

}  // namespace

namespace kernel_paths {

void mont_add_portable(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    for (int64_t j = 0; j < n; ++j) out[j] = sub_if_ge(a[j] + b[j], m);
}

void mont_subtract_portable(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        const int64_t d = a[j] - b[j];
        // For a and b in [0, m) the difference lies above -m, so one addition is enough: with m =
        // 14, 3 - 10 = -7 becomes 7.
        out[j] = d < 0 ? d + m : d;
    }
}

void mont_sub_reduce_2q_to_q_portable(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q,
                                      int64_t n) {
    // Adding 2q first keeps the value positive for inputs in [0, 2q), so it lies below 4q and two
    // conditional subtractions finish it. With q = 7, a = 3 and b = 10: 3 + 14 - 10 = 7, which
    // passes the 2q step and becomes 0.
    for (int64_t j = 0; j < n; ++j) out[j] = sub_if_ge(sub_if_ge(a[j] + two_q - b[j], two_q), q);
}

void make_unsigned_reduce_2q_to_q_portable(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    // Accepts values from -q up to but not including 2q; exactly one of the corrections can apply.
    // With q = 7, -3 becomes 4 and 9 becomes 2.
    for (int64_t j = 0; j < n; ++j) out[j] = in[j] < 0 ? in[j] + q : sub_if_ge(in[j], q);
}

void mont_add_reduce_2q_to_q_portable(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q,
                                      int64_t n) {
    for (int64_t j = 0; j < n; ++j) out[j] = sub_if_ge(sub_if_ge(a[j] + b[j], two_q), q);
}

void add_rounder_reduce_2q_to_q_portable(const int64_t* x0, int64_t* y, int64_t h, int64_t two_q, int64_t q,
                                         int64_t n) {
    // The comparison is unsigned, so a negative x0 counts as above a non-negative h and yields a
    // rounder of 1. Adding it can lift y to exactly 2q, which the first subtraction turns into 0:
    // with q = 7, y = 13 + 1 = 14 gives 0.
    for (int64_t j = 0; j < n; ++j)
        y[j] = sub_if_ge(sub_if_ge(y[j] + (static_cast<uint64_t>(x0[j]) > static_cast<uint64_t>(h) ? 1 : 0), two_q), q);
}

void reduce_2q_to_q_portable(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    for (int64_t j = 0; j < n; ++j) out[j] = sub_if_ge(in[j], q);
}

}  // namespace kernel_paths

void mont_add_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q, int64_t n) {
    static const kernel_paths::AddReduceFn path =
        tier_body(kernel_paths::mont_add_reduce_2q_to_q_portable, kernel_paths::mont_add_reduce_2q_to_q_avx2,
                  kernel_paths::mont_add_reduce_2q_to_q_avx512);
    path(a, b, out, two_q, q, n);
}

void mont_add(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    static const kernel_paths::ModAddFn path =
        tier_body(kernel_paths::mont_add_portable, kernel_paths::mont_add_avx2, kernel_paths::mont_add_avx512);
    path(a, b, out, m, n);
}

void mont_subtract(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    static const kernel_paths::ModAddFn path =
        tier_body(kernel_paths::mont_subtract_portable, kernel_paths::mont_subtract_avx2,
                  kernel_paths::mont_subtract_avx512);
    path(a, b, out, m, n);
}

void mont_sub_reduce_2q_to_q(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q, int64_t n) {
    static const kernel_paths::AddReduceFn path =
        tier_body(kernel_paths::mont_sub_reduce_2q_to_q_portable, kernel_paths::mont_sub_reduce_2q_to_q_avx2,
                  kernel_paths::mont_sub_reduce_2q_to_q_avx512);
    path(a, b, out, two_q, q, n);
}

void reduce_2q_to_q(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    static const kernel_paths::ReduceFn path =
        tier_body(kernel_paths::reduce_2q_to_q_portable, kernel_paths::reduce_2q_to_q_avx2,
                  kernel_paths::reduce_2q_to_q_avx512);
    path(in, out, q, n);
}

void make_unsigned(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    // Operations with one input row pass a null second row; concatenate_make_unsigned is the one
    // here that supplies both.
    element_row<MakeUnsignedOp>(in, nullptr, out, {.q = q}, n);
}

void make_unsigned_reduce_2q_to_q(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    static const kernel_paths::ReduceFn path =
        tier_body(kernel_paths::make_unsigned_reduce_2q_to_q_portable, kernel_paths::make_unsigned_reduce_2q_to_q_avx2,
                  kernel_paths::make_unsigned_reduce_2q_to_q_avx512);
    path(in, out, q, n);
}

void make_signed(const int64_t* in, int64_t* out, int64_t q, int64_t h, int64_t n) {
    element_row<MakeSignedOp>(in, nullptr, out, {.q = q, .half_q = h}, n);
}

void negate_make_unsigned(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    element_row<NegateMakeUnsignedOp>(in, nullptr, out, {.q = q}, n);
}

void reduce_2q_to_q_negate_make_unsigned(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    element_row<Reduce2QToQNegateMakeUnsignedOp>(in, nullptr, out, {.q = q}, n);
}

void add_rounder_reduce_2q_to_q(const int64_t* x0, int64_t* y, int64_t h, int64_t two_q, int64_t q, int64_t n) {
    // The AVX2 body serves the AVX-512 level too: the pass is bound by memory, not by the lanes.
    static const kernel_paths::RounderReduceFn path =
        tier_body(kernel_paths::add_rounder_reduce_2q_to_q_portable, kernel_paths::add_rounder_reduce_2q_to_q_avx2,
                  kernel_paths::add_rounder_reduce_2q_to_q_avx2);
    path(x0, y, h, two_q, q, n);
}

void get_rounder(const int64_t* in, int64_t* out, int64_t h, int64_t n) {
    element_row<GetRounderOp>(in, nullptr, out, {.half_q = h}, n);
}

void concatenate_make_unsigned(const int64_t* high, const int64_t* low, int64_t* out, int64_t q, int64_t n) {
    element_row<ConcatenateMakeUnsignedOp>(high, low, out, {.q = q}, n);
}

void add_scalar(const int64_t* in, int64_t* out, int64_t c, int64_t n) {
    // A piece of a row without element 0 gets nothing, not even element 0 of the next piece.
    if (n <= 0) return;
    const int64_t first = in[0];
    for (int64_t j = 1; j < n; ++j) out[j] = in[j];
    // The sum is formed in unsigned arithmetic so that an overflow wraps instead of being
    // undefined for signed integers.
    out[0] = static_cast<int64_t>(static_cast<uint64_t>(first) + static_cast<uint64_t>(c));
}

void add_scalar_tiled(const int64_t* in, int64_t* out, int64_t c, int64_t n) {
    element_row<AddScalarTiledOp>(in, nullptr, out, {.c = c}, n);
}

// Spreads count coefficients over a row of count * d elements with zeros between them: {5, 7} with
// d = 4 becomes {5, 0, 0, 0, 7, 0, 0, 0}. With d = 1 it is a plain copy.
void decompress_polynomial(const int64_t* in, int64_t* out, int64_t count, int64_t d) {
    OSTREL_DCHECK(count >= 0 && d >= 1);
    for (int64_t j = 0; j < count; ++j) {
        out[j * d] = in[j];
        for (int64_t t = 1; t < d; ++t) out[j * d + t] = 0;
    }
}

void compress_polynomial(const int64_t* in, int64_t* out, int64_t count, int64_t d) {
    OSTREL_DCHECK(count >= 0 && d >= 1);
    // Takes every d-th element, undoing decompress_polynomial. Going upwards allows in-place use,
    // because the write position j does not pass the read position j * d.
    for (int64_t j = 0; j < count; ++j) out[j] = in[j * d];
}

}  // namespace ostrel::fhe
