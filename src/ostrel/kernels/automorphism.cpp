#include "ostrel/kernels/automorphism.h"

#include <cmath>

#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

void bit_reverse_table(int* out, int count) {
    if (count <= 1) {
        if (count == 1) out[0] = 0;
        return;
    }
    const int bits = static_cast<int>(std::floor(std::log2(static_cast<double>(count))));
    for (int i = 0; i < count; ++i) {
        unsigned r = 0;
        unsigned v = static_cast<unsigned>(i);
        for (int b = 0; b < bits; ++b) {
            r = (r << 1) | (v & 1u);
            v >>= 1;
        }
        out[i] = static_cast<int>(r);
    }
}

void make_automorphism_map(int* index, int* sign, int n, int k) {
    OSTREL_DCHECK(n >= 1 && (n & (n - 1)) == 0);
    const int64_t two_n = 2 * static_cast<int64_t>(n);
    const int64_t mask = two_n - 1;
    const int64_t kk = ((static_cast<int64_t>(k) % two_n) + two_n) % two_n;
    int64_t g;
    if (kk == two_n - 1) {
        g = two_n - 1;
    } else {
        g = 1;
        for (int64_t t = 0; t < two_n - kk; ++t) g = (g * 5) & mask;
    }
    int64_t e = 0;
    for (int i = 0; i < n; ++i) {
        index[i] = static_cast<int>(e & (n - 1));
        sign[i] = e >= n ? -1 : 1;
        e = (e + g) & mask;
    }
}

namespace {

// 5^e mod m over the 32-bit pattern of e, so a negative e gives the inverse power (the order of 5 divides 2^32).
uint64_t pow5_mod(int e, uint64_t m) {
    uint64_t result = 1 % m;
    uint64_t base = 5 % m;
    uint32_t bits = static_cast<uint32_t>(e);
    while (bits != 0) {
        if (bits & 1u) result = (result * base) % m;
        base = (base * base) % m;
        bits >>= 1;
    }
    return result;
}

// Inverse of an odd a modulo a power of two m (Newton iteration).
uint64_t inverse_mod_power_of_two(uint64_t a, uint64_t m) {
    uint64_t x = a;  // correct to 3 bits for odd a
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x & (m - 1);
}

}  // namespace

void ntt_automorphism_map(int* dst, int n, int k) {
    OSTREL_DCHECK(n >= 1 && (n & (n - 1)) == 0);
    const uint64_t un = static_cast<uint64_t>(n);
    int64_t c;
    int64_t off;
    if (k == -1) {
        c = n - 1;
        off = -1;
    } else {
        const uint64_t g = pow5_mod(k, 2 * un);
        c = static_cast<int64_t>(inverse_mod_power_of_two(g % un, un));
        off = static_cast<int64_t>(((g - 1) / 2) % un);
    }
    // dst[j] = r[p[r[j]]] with p[t] = ((t - off) mod n) * c mod n and r the bit reversal; r is recomputed
    // inline so that no table is allocated.
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    auto brv = [bits](int64_t v) {
        uint64_t r = 0;
        for (int b = 0; b < bits; ++b) {
            r = (r << 1) | (static_cast<uint64_t>(v) & 1u);
            v >>= 1;
        }
        return static_cast<int64_t>(r);
    };
    const int64_t nn = n;
    for (int64_t j = 0; j < nn; ++j) {
        const int64_t t = brv(j);
        const int64_t shifted = ((t - off) % nn + nn) % nn;
        const int64_t p = (shifted * c) % nn;
        dst[j] = static_cast<int>(brv(p));
    }
}

void rotate_polynomial(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[index[i]] = static_cast<int64_t>(sign[i]) * in[i];
}

namespace automorphism_paths {

void rotate_polynomial_unsigned_portable(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                         int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = static_cast<int64_t>(sign[i]) * in[i];
        out[index[i]] = v < 0 ? v + q : (v >= q ? v - q : v);
    }
}

}  // namespace automorphism_paths

void rotate_polynomial_unsigned(const int64_t* in, int64_t* out, const int* index, const int* sign, int64_t q,
                                int64_t n) {
    static const bool avx512 = supported_simd_level() == SimdLevel::avx512;
    if (avx512)
        automorphism_paths::rotate_polynomial_unsigned_avx512(in, out, index, sign, q, n);
    else
        automorphism_paths::rotate_polynomial_unsigned_portable(in, out, index, sign, q, n);
}

void permute_polynomial(const int64_t* in, int64_t* out, const int* index, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[index[i]];
}

}  // namespace ostrel::fhe
