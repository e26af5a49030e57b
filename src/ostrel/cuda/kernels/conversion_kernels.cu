// Conversion kernels and their launch routines (conversion_kernels.h). Doubles are taken apart
// through their bits (no math library), wide integers are little-endian base-2^64 digits held in
// 128-bit words, each below 2^64.

#include "ostrel/cuda/kernels/conversion_kernels.h"
#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

namespace {

using u128 = unsigned __int128;

// |x| = significand x 2^exponent with significand < 2^53.
struct DoubleParts {
    bool finite;
    bool negative;
    uint64_t significand;
    int exponent;
};

__device__ __forceinline__ DoubleParts split_double(double x) {
    union {
        double d;
        uint64_t u;
    } bits;
    bits.d = x;
    const int biased = static_cast<int>((bits.u >> 52) & 0x7FF);
    const uint64_t fraction = bits.u & ((uint64_t{1} << 52) - 1);
    DoubleParts p;
    p.finite = biased != 0x7FF;
    p.negative = (bits.u >> 63) != 0;
    p.significand = biased == 0 ? fraction : (fraction | (uint64_t{1} << 52));
    p.exponent = biased == 0 ? -1074 : biased - 1075;
    return p;
}

__device__ __forceinline__ int64_t positive_rem(int64_t v, int64_t q) { return ((v % q) + q) % q; }

// r 2^e mod q by doubling (r < q).
__device__ __forceinline__ uint64_t times_power_of_two(uint64_t r, int e, uint64_t q) {
    for (int t = 0; t < e; ++t) r = static_cast<uint64_t>((static_cast<u128>(r) * 2) % q);
    return r;
}

// Round half away from zero to a signed word: the truncation of x + copysign(0.5, x) added toward
// zero, which is the truncation plus one step when the dropped fraction is at least one half.
__device__ __forceinline__ int64_t round_half_away(double x) {
    const int64_t t = static_cast<int64_t>(x);
    const double fraction = x - static_cast<double>(t);
    if (fraction >= 0.5) return t + 1;
    if (fraction <= -0.5) return t - 1;
    return t;
}

// What the host's conversion of an out-of-range or non-finite extended value to a signed word gives.
constexpr int64_t kConversionOverflow = INT64_MIN;

// The exact product a b rounded to 64 significant bits (to nearest, ties to even), as the host's
// extended-precision product is: significand x 2^shift.
struct Rounded64 {
    uint64_t significand;
    int shift;
};

__device__ __forceinline__ Rounded64 rounded_product(uint64_t a, uint64_t b) {
    const u128 product = static_cast<u128>(a) * b;
    Rounded64 r{static_cast<uint64_t>(product), 0};
    for (uint64_t high = static_cast<uint64_t>(product >> 64); high != 0; high >>= 1) ++r.shift;
    if (r.shift > 0) {
        r.significand = static_cast<uint64_t>(product >> r.shift);
        const u128 rest = product & ((static_cast<u128>(1) << r.shift) - 1);
        const u128 half = static_cast<u128>(1) << (r.shift - 1);
        if (rest > half || (rest == half && (r.significand & 1) != 0)) {
            ++r.significand;
            if (r.significand == 0) {
                r.significand = uint64_t{1} << 63;
                ++r.shift;
            }
        }
    }
    return r;
}

// trunc(+-magnitude 2^exponent x significand 2^scale_exponent): the exact product rounded to 64
// significant bits (to nearest, ties to even) and then truncated toward zero, which is what the host's
// extended-precision product and conversion give; a result of 2^63 or more gives kConversionOverflow.
__device__ __forceinline__ int64_t truncated_product(uint64_t magnitude, bool negative, int exponent,
                                                     uint64_t scale_significand, int scale_exponent) {
    const Rounded64 c = rounded_product(magnitude, scale_significand);
    if (c.significand == 0) return 0;
    const uint64_t m = c.significand;
    const int e = exponent + scale_exponent + c.shift;
    uint64_t t = 0;
    if (e >= 0) {
        if (e >= 63 || (m >> (63 - e)) != 0) return kConversionOverflow;
        t = m << e;
    } else {
        t = e <= -64 ? 0 : m >> -e;
    }
    return negative ? -static_cast<int64_t>(t) : static_cast<int64_t>(t);
}

// ---- wide integers: digits d[0 .. n-1], n >= 1, at most cap digits ----

__device__ __forceinline__ uint64_t lo(u128 x) { return static_cast<uint64_t>(x); }

__device__ __forceinline__ int trimmed(const u128* d, int n) {
    while (n > 1 && d[n - 1] == 0) --n;
    return n;
}

// acc += f x e; returns the new length.
__device__ int add_product(u128* acc, int n, int cap, const u128* f, int fn, uint64_t e) {
    uint64_t carry = 0;
    int i = 0;
    for (; i < fn || carry != 0; ++i) {
        if (i >= cap) break;
        const u128 a = i < n ? acc[i] : 0;
        const u128 p = (i < fn ? static_cast<u128>(lo(f[i])) * e : 0) + lo(a) + carry;
        acc[i] = lo(p);
        carry = static_cast<uint64_t>(p >> 64);
    }
    return trimmed(acc, i > n ? i : n);
}

// a >= b, both trimmed: compared by digit count, then from the top digit.
__device__ bool at_least(const u128* a, int an, const u128* b, int bn) {
    if (an != bn) return an > bn;
    for (int i = an - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return true;
}

// a -= b for a >= b; returns the new length.
__device__ int subtract(u128* a, int an, const u128* b, int bn) {
    uint64_t borrow = 0;
    for (int i = 0; i < an; ++i) {
        const uint64_t bi = i < bn ? lo(b[i]) : 0;
        const uint64_t ai = lo(a[i]);
        const uint64_t d = ai - bi - borrow;
        borrow = (ai < bi || (ai == bi && borrow != 0)) ? 1 : 0;
        a[i] = d;
    }
    return trimmed(a, an);
}

// out = a x k; returns the length.
__device__ int multiply_word(u128* out, int cap, const u128* a, int an, uint64_t k) {
    uint64_t carry = 0;
    int i = 0;
    for (; i < an && i < cap; ++i) {
        const u128 p = static_cast<u128>(lo(a[i])) * k + carry;
        out[i] = lo(p);
        carry = static_cast<uint64_t>(p >> 64);
    }
    if (carry != 0 && i < cap) out[i++] = carry;
    return trimmed(out, i);
}

// a >>= 62; returns the new length.
__device__ int shift_right_62(u128* a, int an) {
    for (int i = 0; i < an; ++i) {
        const uint64_t next = i + 1 < an ? lo(a[i + 1]) : 0;
        a[i] = (lo(a[i]) >> 62) | (next << 2);
    }
    return trimmed(a, an);
}

// acc = acc 2^-62 mod Q, fully reduced (acc < L Q 2^62). tmp holds cap digits.
__device__ int montgomery_reduce(u128* acc, int n, u128* tmp, int cap, const u128* Q, int qn, uint64_t Q_prime) {
    const uint64_t m = (lo(acc[0]) * Q_prime) & ((uint64_t{1} << 62) - 1);
    int tn = multiply_word(tmp, cap, Q, qn, uint64_t{1} << 62);  // Q 2^62
    while (at_least(acc, n, tmp, tn)) n = subtract(acc, n, tmp, tn);
    n = add_product(acc, n, cap, Q, qn, m);
    n = shift_right_62(acc, n);
    if (at_least(acc, n, Q, qn)) n = subtract(acc, n, Q, qn);
    return n;
}

// The digits summed from digit 0 up, each weighted by 2^(64 k) (exact powers of two), as the
// host's conversion does.
__device__ double wide_to_double(const u128* d, int n) {
    double sum = 0;
    double weight = 1;
    for (int k = 0; k < n; ++k) {
        sum += static_cast<double>(lo(d[k])) * weight;
        weight *= 18446744073709551616.0;  // 2^64
    }
    return sum;
}

// out = the centred value of acc (< bound), with the threshold `half` as the first negative.
__device__ double centred_double(u128* acc, int n, u128* tmp, const u128* bound, int bn, const u128* half, int hn) {
    if (at_least(acc, n, half, hn)) {
        for (int k = 0; k < bn; ++k) tmp[k] = bound[k];
        const int tn = subtract(tmp, trimmed(tmp, bn), acc, n);
        return -wide_to_double(tmp, tn);
    }
    return wide_to_double(acc, n);
}

}  // namespace

__global__ void double_to_rns_kernel(double* in, int64_t** out, const uint64_t* q, int /*L*/, int count) {
    const unsigned l = blockIdx.x;
    const int64_t ql = static_cast<int64_t>(q[l]);
    int64_t* z = out[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const double x = in[i];
        const double y = x + 0.5;
        const DoubleParts px = split_double(x);
        if (!px.finite) {
            z[i] = 0;
        } else if (px.exponent < 10) {  // |x| < 2^62
            z[i] = positive_rem(static_cast<int64_t>(y), ql);
        } else {
            // y = m 2^e with m in [0.5, 1); the 52-bit truncation of m 2^52 drops the last
            // significand bit, then e - 52 doublings.
            const DoubleParts py = split_double(y);
            const int64_t top = static_cast<int64_t>(py.significand >> 1);
            const uint64_t r = static_cast<uint64_t>(positive_rem(py.negative ? -top : top, ql));
            z[i] = static_cast<int64_t>(times_power_of_two(r, py.exponent + 1, static_cast<uint64_t>(ql)));
        }
    }
}

__global__ void double_to_rns_with_scale_kernel(double* in, int64_t** out, uint64_t scale_significand,
                                                int scale_exponent, const uint64_t* q, unsigned __int128* scratch,
                                                int L, int count) {
    const unsigned l = blockIdx.x;
    const uint64_t ql = q[l];
    int64_t* z = out[l];
    const int cap = L + 1;
    u128* digits = scratch + (static_cast<int64_t>(l) * blockDim.x + threadIdx.x) * cap;
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const DoubleParts x = split_double(in[i]);
        if (!x.finite) {
            z[i] = 0;
            continue;
        }
        // |c| = m 2^exponent: the exact product of the two significands rounded to 64 bits, as the
        // host's extended-precision product is.
        const Rounded64 c = rounded_product(x.significand, scale_significand);
        const uint64_t m = c.significand;
        const int exponent = x.exponent + scale_exponent + c.shift;
        // floor(|c|) = m << exponent, or m >> -exponent.
        uint64_t r = 0;
        if (exponent < 0) {
            r = (exponent <= -64 ? 0 : m >> -exponent) % ql;
        } else {
            const int bits = 64 + exponent;
            const int n = (bits + 63) / 64;
            if (n <= cap) {
                // base-2^64 digits of floor(|c|) in the scratch, then Horner from the top digit
                const int word = exponent / 64, shift = exponent % 64;
                for (int k = 0; k < n; ++k) digits[k] = 0;
                digits[word] = static_cast<uint64_t>(m << shift);
                if (shift != 0 && word + 1 < n) digits[word + 1] = m >> (64 - shift);
                for (int k = n - 1; k >= 0; --k)
                    r = static_cast<uint64_t>(((static_cast<u128>(r) << 64) | digits[k]) % ql);
            } else {
                r = times_power_of_two(m % ql, exponent, ql);
            }
        }
        z[i] = x.negative && m != 0 ? static_cast<int64_t>(ql - r) : static_cast<int64_t>(r);
    }
}

__global__ void rns_to_double_kernel(int64_t** in, double* out, const uint64_t* q, unsigned __int128* scratch,
                                     unsigned __int128* Q, int Q_digits, unsigned __int128* threshold,
                                     int threshold_digits, unsigned __int128** factors, int /*L*/, int* factor_digits,
                                     uint64_t Q_prime, int L, int count) {
    const int cap = L + 1;
    u128* acc = scratch + static_cast<int64_t>(threadIdx.x) * 3 * cap;
    u128* tmp = acc + cap;
    u128* tmp2 = tmp + cap;
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        acc[0] = 0;
        int n = 1;
        for (int l = 0; l < L; ++l) {
            const uint64_t e = static_cast<uint64_t>(
                (static_cast<__int128>(in[l][i]) * (static_cast<__int128>(1) << 62)) % static_cast<__int128>(q[l]));
            n = add_product(acc, n, cap, factors[l], factor_digits[l], e);
        }
        n = montgomery_reduce(acc, n, tmp, cap, Q, Q_digits, Q_prime);
        out[i] = centred_double(acc, n, tmp2, Q, Q_digits, threshold, threshold_digits);
    }
}

__global__ void rns_to_double_with_power_of_two_kernel(int64_t** in, double* out, const uint64_t* q,
                                                       unsigned __int128* scratch, unsigned __int128* Q, int Q_digits,
                                                       unsigned __int128* threshold, int threshold_digits,
                                                       unsigned __int128* extended, int extended_digits,
                                                       unsigned __int128** factors, int /*L*/, int* factor_digits,
                                                       uint64_t Q_prime, int L, int count) {
    const int cap = L + 1;
    u128* acc = scratch + static_cast<int64_t>(threadIdx.x) * 3 * cap;
    u128* tmp = acc + cap;
    u128* tmp2 = tmp + cap;
    const uint64_t m = q[0];
    const uint64_t to_r = (uint64_t{1} << 62) / m;  // 2^(62 - k)
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const int64_t x0 = in[0][i];
        acc[0] = 0;
        int n = 1;
        for (int l = 1; l < L; ++l) {
            const int64_t ql = static_cast<int64_t>(q[l]);
            int64_t d = in[l][i] - static_cast<int64_t>(static_cast<uint64_t>(x0) % q[l]);
            d = d < 0 ? d + ql : d;
            const uint64_t e = static_cast<uint64_t>((static_cast<__int128>(d) * to_r) % ql);
            n = add_product(acc, n, cap, factors[l - 1], factor_digits[l - 1], e);
        }
        n = montgomery_reduce(acc, n, tmp, cap, Q, Q_digits, Q_prime);
        // acc 2^k + x0
        for (int k = 0; k < n; ++k) tmp[k] = acc[k];
        n = multiply_word(acc, cap, tmp, n, m);
        tmp[0] = static_cast<uint64_t>(x0);
        n = add_product(acc, n, cap, tmp, 1, 1);
        out[i] = centred_double(acc, n, tmp2, extended, extended_digits, threshold, threshold_digits);
    }
}

__global__ void cast_int64_to_double_kernel(int64_t** in, double* out, int count) {
    const unsigned l = blockIdx.x;
    const int64_t* x = in[l];
    double* z = out + static_cast<int64_t>(l) * count;
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) z[i] = static_cast<double>(x[i]);
}

__global__ void round_kernel(double* in, int64_t** out, int count) {
    const unsigned l = blockIdx.x;
    const double* x = in + static_cast<int64_t>(l) * count;
    int64_t* z = out[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) z[i] = round_half_away(x[i]);
}

__global__ void cast_double_to_int_with_scale_kernel(double* in, int64_t** out, uint64_t scale_significand,
                                                    int scale_exponent, int count) {
    int64_t* z = out[0];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const DoubleParts x = split_double(in[i]);
        z[i] = x.finite ? truncated_product(x.significand, x.negative, x.exponent, scale_significand, scale_exponent)
                        : kConversionOverflow;
    }
}

__global__ void apply_scale_kernel(int64_t** in, int64_t** out, uint64_t scale_significand, int scale_exponent,
                                   int count) {
    const int64_t* x = in[0];
    int64_t* z = out[0];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const bool negative = x[i] < 0;
        const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(x[i]) : static_cast<uint64_t>(x[i]);
        z[i] = truncated_product(magnitude, negative, 0, scale_significand, scale_exponent);
    }
}

// ---- launch routines ----

void launch_double_to_rns_kernel(double* in, int64_t** out, const ModulusTables& moduli, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || moduli.q != nullptr);
    OSTREL_DCHECK(launch.rows == 0 || (in != nullptr && out != nullptr));
    launch_rows_checked(double_to_rns_kernel, shape_l1(launch.rows, launch.threads), launch.device, in, out, moduli.q,
                        launch.rows, launch.count);
}

void launch_double_to_rns_with_scale_kernel(double* in, int64_t** out, unsigned __int128* scratch, ExactScale scale,
                                            const ModulusTables& moduli, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || moduli.q != nullptr);
    OSTREL_DCHECK(launch.rows == 0 || (in != nullptr && out != nullptr && scratch != nullptr));
    launch_rows_checked(double_to_rns_with_scale_kernel, shape_l1(launch.rows, launch.threads), launch.device, in, out,
                        scale.significand, scale.exponent, moduli.q, scratch, launch.rows, launch.count);
}

void launch_rns_to_double_kernel(int64_t** in, double* out, unsigned __int128* scratch, const CrtTables& crt,
                                 const ModulusTables& moduli, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    launch_checked(rns_to_double_kernel, shape_one_block(launch.threads), launch.device, in, out, moduli.q, scratch,
                   crt.product, crt.product_digits, crt.threshold, crt.threshold_digits, crt.factors, crt.unused,
                   crt.factor_digits, crt.product_prime, launch.rows, launch.count);
}

void launch_rns_to_double_with_power_of_two_kernel(int64_t** in, double* out, unsigned __int128* scratch,
                                                   const CrtTables& crt, const ModulusTables& moduli,
                                                   const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    launch_checked(rns_to_double_with_power_of_two_kernel, shape_one_block(launch.threads), launch.device, in, out,
                   moduli.q, scratch, crt.product, crt.product_digits, crt.threshold, crt.threshold_digits,
                   crt.extended, crt.extended_digits, crt.factors, crt.unused, crt.factor_digits, crt.product_prime,
                   launch.rows, launch.count);
}

void launch_cast_int64_to_double_kernel(int64_t** in, double* out, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (in != nullptr && out != nullptr));
    launch_rows_checked(cast_int64_to_double_kernel, shape_l1(launch.rows, launch.threads), launch.device, in, out,
                        launch.count);
}

void launch_round_kernel(double* in, int64_t** out, const RowLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 || (in != nullptr && out != nullptr));
    launch_rows_checked(round_kernel, shape_l1(launch.rows, launch.threads), launch.device, in, out, launch.count);
}

void launch_cast_double_to_int_with_scale_kernel(double* in, int64_t** out, ExactScale scale,
                                                 const BlockLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    launch_checked(cast_double_to_int_with_scale_kernel, shape_one_block(launch.threads), launch.device, in, out,
                   scale.significand, scale.exponent, launch.count);
}

void launch_apply_scale_kernel(const UnaryRows& rows, ExactScale scale, const BlockLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.count == 0 || rows.complete());
    launch_checked(apply_scale_kernel, shape_one_block(launch.threads), launch.device, rows.in, rows.out,
                   scale.significand, scale.exponent, launch.count);
}

}  // namespace ostrel::fhe
