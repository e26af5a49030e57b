#include "ostrel/kernels/power_of_two.h"

#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/element_ops.h"
#include "ostrel/kernels/montgomery.h"

namespace ostrel::fhe {

namespace {

using U = uint64_t;

inline int64_t s64(U x) { return static_cast<int64_t>(x); }
inline U u64(int64_t x) { return static_cast<U>(x); }
inline int64_t sub_if_ge(int64_t x, int64_t m) { return x >= m ? x - m : x; }
inline bool above(int64_t x, int64_t h) { return u64(x) > u64(h); }

}  // namespace

// The element-wise kernels are the generic row loops of their formulas (element_ops.h), the words every
// mode computes.
void power_of_two_enter(const int64_t* in, int64_t* out, const int64_t* c, int64_t m, int64_t n) {
    OSTREL_DCHECK(m > 0 && (m & (m - 1)) == 0);
    OSTREL_DCHECK(c != nullptr);
    element_row<PowerOfTwoEnterOp>(in, nullptr, out, {.c = c[0], .modulus = m}, n);
}

void power_of_two_enter_add(const int64_t* in, int64_t* acc, const int64_t* c, int64_t m, int64_t n) {
    OSTREL_DCHECK(m > 0 && (m & (m - 1)) == 0);
    OSTREL_DCHECK(c != nullptr);
    element_row<PowerOfTwoEnterAddOp>(in, nullptr, acc, {.c = c[0], .modulus = m}, n);
}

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
    OSTREL_DCHECK(1 <= k && k <= 64);
    element_row<PowerOfTwoGetRounderOp>(in, nullptr, out, {.bits = k}, n);
}

void power_of_two_left_shift(const int64_t* in, int64_t* out, int k, int s, int64_t n) {
    OSTREL_DCHECK(0 <= s && s < k && k <= 63);
    element_row<PowerOfTwoLeftShiftOp>(in, nullptr, out, {.bits = k, .shift = s}, n);
}

void power_of_two_right_shift(const int64_t* in, int64_t* out, int s, int64_t n) {
    OSTREL_DCHECK(0 <= s && s <= 63);
    element_row<PowerOfTwoRightShiftOp>(in, nullptr, out, {.shift = s}, n);
}

void power_of_two_from_1_rns_chain(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                   const int64_t* h, int64_t start, int64_t end) {
    const U mask = u64(m[0]) - 1;
    const int64_t qa = q[0];
    const int64_t half = h[0];
    const int64_t* x = rows[0];
    for (int64_t j = start; j < end; ++j) {
        const int64_t y = above(x[j], half) ? x[j] - qa : x[j];
        out[j] = s64(u64(y) & mask);
    }
}

void power_of_two_from_2_rns_chains(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                    const int64_t* q_prime, const int64_t* h, const int64_t* c, const int64_t* e,
                                    int64_t start, int64_t end) {
    const U mask = u64(m[0]) - 1;
    const int64_t qa = q[0];
    const int64_t qpa = q_prime[0];
    const int64_t half = h[0];
    const int64_t inverse = c[0];
    const U other = u64(e[0]);
    const int64_t* ra = rows[0];
    const int64_t* rb = rows[1];
    for (int64_t j = start; j < end; ++j) {
        const int64_t a = ra[j];
        const int64_t b = rb[j];
        const int64_t d = sub_if_ge(a + qa - b, qa);
        const int64_t t = sub_if_ge(mont_product(d, inverse, qa, qpa), qa);
        const int64_t y = above(t, half) ? t - qa : t;
        out[j] = s64((((u64(y) * other) & mask) + (u64(b) & mask)) & mask);
    }
}

void power_of_two_from_3_rns_chains(const int64_t* const* rows, int64_t* out, const int64_t* m, const int64_t* q,
                                    const int64_t* q_prime, const int64_t* h, const int64_t* c, const int64_t* e,
                                    int64_t start, int64_t end) {
    const U mask = u64(m[0]) - 1;
    const int64_t qa = q[0], qb = q[1];
    const int64_t qpa = q_prime[0], qpb = q_prime[1];
    const int64_t half = h[0];
    const int64_t* r0 = rows[0];
    const int64_t* r1 = rows[1];
    const int64_t* r2 = rows[2];
    for (int64_t j = start; j < end; ++j) {
        const int64_t x0 = r0[j], x1 = r1[j], x2 = r2[j];
        U base = u64(x2) & mask;
        const int64_t d1 = sub_if_ge(x1 + qb - x2, qb);
        const int64_t y1 = sub_if_ge(mont_product(d1, c[0], qb, qpb), qb);
        base = base + ((u64(e[1]) * u64(y1)) & mask);
        const int64_t d0 = sub_if_ge(x0 + qa - x2, qa);
        const int64_t t0 = sub_if_ge(mont_product(d0, c[1], qa, qpa), qa);
        const int64_t d = sub_if_ge(t0 + (qa - y1), qa);
        const int64_t t = sub_if_ge(mont_product(d, c[2], qa, qpa), qa);
        const int64_t y0 = above(t, half) ? t - qa : t;
        out[j] = s64((((u64(y0) * u64(e[0])) & mask) + base) & mask);
    }
}

}  // namespace ostrel::fhe
