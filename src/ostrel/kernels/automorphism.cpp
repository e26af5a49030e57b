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
    // dst[j] = r[p[r[j]]] with p[t] = ((t - off) mod n) * c mod n and r the bit reversal. n is a power of
    // two, so both reductions are masks; r reverses a 32-bit word and drops the low bits. Engines make these
    // maps on the calling thread, one per rotation step, so they must be cheap.
    if (n == 1) {
        dst[0] = 0;
        return;
    }
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    const auto brv = [shift = 32 - bits](uint32_t v) {
        v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
        v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
        v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
        return __builtin_bswap32(v) >> shift;
    };
    const uint64_t mask = un - 1;
    const auto uc = static_cast<uint64_t>(c);
    const auto uoff = static_cast<uint64_t>(off);
    for (uint32_t j = 0; j < static_cast<uint32_t>(n); ++j) {
        const uint64_t shifted = (brv(j) - uoff) & mask;
        dst[j] = static_cast<int>(brv(static_cast<uint32_t>((shifted * uc) & mask)));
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
    static const auto body = tier_body(automorphism_paths::rotate_polynomial_unsigned_portable,
                                       automorphism_paths::rotate_polynomial_unsigned_avx2,
                                       automorphism_paths::rotate_polynomial_unsigned_avx512);
    body(in, out, index, sign, q, n);
}

void permute_polynomial(const int64_t* in, int64_t* out, const int* index, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = in[index[i]];
}

}  // namespace ostrel::fhe
