#include "ostrel/kernels/key_switch_kernels.h"

#include <algorithm>

#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

// x - m when x >= m, else x, for every x, through a mask rather than a branch the compiler may make of the
// comparison (mispredicted about every other word).
inline int64_t sub_if_ge(int64_t x, int64_t m) { return x - (m & -static_cast<int64_t>(x >= m)); }

// x + m when x < 0, else x, the same way.
inline int64_t add_if_negative(int64_t x, int64_t m) { return x + (m & (x >> 63)); }

// The sum of the products is formed exactly in 128 bits and reduced once: (T + u q) / 2^62 with
// u = T q' mod 2^62, below 4q. The factors enter as 4 c (below 2^62), so the sum is 4T (below 5 * 2^122)
// and the quotient by 2^62 comes without a shift of 128 bits, as in mont_product_4c: with U = lo(4T) q'
// mod 2^64 = 4u, 4T + U q = 2^64 v. A fixed term count keeps the rows and factors in registers.
template <int Count>
void dot_wide_terms(const int64_t* const* in, const uint64_t* c, int64_t* out, uint64_t q, uint64_t q_prime,
                    int64_t n) {
    using u128 = unsigned __int128;
    const int64_t* rows[Count];
    uint64_t c4[Count];
    for (int i = 0; i < Count; ++i) {
        rows[i] = in[i];
        c4[i] = c[i] << 2;
    }
    for (int64_t j = 0; j < n; ++j) {
        u128 t = 0;
        for (int i = 0; i < Count; ++i) t += static_cast<u128>(static_cast<uint64_t>(rows[i][j])) * c4[i];
        const auto low = static_cast<uint64_t>(t);
        const auto high = static_cast<uint64_t>((static_cast<u128>(low * q_prime) * q) >> 64);
        const uint64_t r = static_cast<uint64_t>(t >> 64) + high + (low != 0);
        out[j] = static_cast<int64_t>(std::min(r, r - 2 * q));  // r - 2q wraps above r when r < 2q
    }
}

}  // namespace

namespace key_switch_paths {

void mont_dot_tiled_portable(const DotTerms& terms, int64_t* out, const RowModulus& mod, int64_t n) {
    const int64_t* const* in = terms.in;
    const uint64_t* c = terms.c;
    const int count = terms.count;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const auto c0 = static_cast<int64_t>(c[0]);
    for (int64_t j = 0; j < n; ++j) out[j] = mont_product(in[0][j], c0, q, q_prime);
    for (int i = 1; i < count; ++i) {
        const auto ci = static_cast<int64_t>(c[i]);
        const int64_t* row = in[i];
        for (int64_t j = 0; j < n; ++j) out[j] = sub_if_ge(mont_product(row[j], ci, q, q_prime) + out[j], two_q);
    }
}

void mont_dot_wide_portable(const int64_t* const* in, const uint64_t* c, int count, int64_t* out, int64_t q,
                            int64_t q_prime, int64_t n) {
    const auto uq = static_cast<uint64_t>(q), uq_prime = static_cast<uint64_t>(q_prime);
    switch (count) {
        case 1: return dot_wide_terms<1>(in, c, out, uq, uq_prime, n);
        case 2: return dot_wide_terms<2>(in, c, out, uq, uq_prime, n);
        case 3: return dot_wide_terms<3>(in, c, out, uq, uq_prime, n);
        case 4: return dot_wide_terms<4>(in, c, out, uq, uq_prime, n);
        default: return dot_wide_terms<5>(in, c, out, uq, uq_prime, n);
    }
}

void mont_enter_add_pair_portable(const int64_t* a0, const int64_t* a1, RowPair acc, uint64_t c, const RowModulus& mod,
                                  int64_t n) {
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const auto w = static_cast<int64_t>(c);
    if (fits_mont_product_4c(w)) {
        const int64_t w4 = w << 2;
        const auto uq = static_cast<uint64_t>(q), uq_prime = static_cast<uint64_t>(q_prime);
        for (int64_t j = 0; j < n; ++j) {
            acc0[j] = sub_if_ge(mont_product_4c(a0[j], w4, uq, uq_prime) + acc0[j], two_q);
            acc1[j] = sub_if_ge(mont_product_4c(a1[j], w4, uq, uq_prime) + acc1[j], two_q);
        }
        return;
    }
    for (int64_t j = 0; j < n; ++j) {
        acc0[j] = sub_if_ge(mont_product(a0[j], w, q, q_prime) + acc0[j], two_q);
        acc1[j] = sub_if_ge(mont_product(a1[j], w, q, q_prime) + acc1[j], two_q);
    }
}

void leave_montgomery_portable(const int64_t* in, int64_t* out, uint64_t f, int64_t q, int64_t q_prime, int64_t n) {
    mont_enter_exit(in, out, static_cast<int64_t>(f), q, q_prime, n);
}

// Each run of terms is summed exactly in 128 bits and reduced once, (T + u q) / 2^62 with u = T q' mod 2^62,
// which lies below 4q; the runs' canonical results are added modulo q.
void mont_dot_pair_from(const DigitKeyRows& rows, RowPair out, const RowModulus& mod, int64_t from, int64_t n) {
    const int64_t* const* t = rows.t;
    const int64_t* const* k0 = rows.k0;
    const int64_t* const* k1 = rows.k1;
    const int count = rows.count;
    int64_t* out0 = out.row0;
    int64_t* out1 = out.row1;
    const int64_t q = mod.q, q_prime = mod.q_prime;
    using u128 = unsigned __int128;
    const int run = dot_pair_run_length(q);
    const auto uq = static_cast<uint64_t>(q);
    const auto reduce = [&](u128 sum) {
        const uint64_t u = (static_cast<uint64_t>(sum) * static_cast<uint64_t>(q_prime)) & ((uint64_t{1} << 62) - 1);
        // Branch-free: x - m wraps above x when x < m, so the smaller is x mod m for x < 2m.
        auto r = static_cast<uint64_t>((sum + static_cast<u128>(u) * uq) >> 62);
        r = std::min(r, r - 2 * uq);
        return std::min(r, r - uq);
    };
    const auto add_mod = [&](uint64_t x, uint64_t y) { return std::min(x + y, x + y - uq); };
    for (int64_t j = from; j < n; ++j) {
        uint64_t r0 = 0, r1 = 0;
        for (int first = 0; first < count; first += run) {
            const int end = count - first > run ? first + run : count;
            u128 s0 = 0, s1 = 0;
            for (int i = first; i < end; ++i) {
                const auto x = static_cast<u128>(static_cast<uint64_t>(t[i][j]));
                s0 += x * static_cast<uint64_t>(k0[i][j]);
                s1 += x * static_cast<uint64_t>(k1[i][j]);
            }
            r0 = add_mod(r0, reduce(s0));
            r1 = add_mod(r1, reduce(s1));
        }
        out0[j] = static_cast<int64_t>(r0);
        out1[j] = static_cast<int64_t>(r1);
    }
}

void mont_dot_pair_portable(const DigitKeyRows& rows, RowPair out, const RowModulus& mod, int64_t n) {
    mont_dot_pair_from(rows, out, mod, 0, n);
}

// The digit words lie in [0, 2q), below 2^61, so 4t is a factor of mont_product_4c, one for both rows.
void mont_mult_add_pair_portable(const int64_t* t, KeyPair k, RowPair acc, bool first, const RowModulus& mod,
                                 int64_t n) {
    const int64_t* k0 = k.k0;
    const int64_t* k1 = k.k1;
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const int64_t two_q = mod.two_q;
    const auto q = static_cast<uint64_t>(mod.q), q_prime = static_cast<uint64_t>(mod.q_prime);
    if (first) {
        for (int64_t j = 0; j < n; ++j) {
            const int64_t t4 = t[j] << 2;
            acc0[j] = mont_product_4c(k0[j], t4, q, q_prime);
            acc1[j] = mont_product_4c(k1[j], t4, q, q_prime);
        }
        return;
    }
    for (int64_t j = 0; j < n; ++j) {
        const int64_t t4 = t[j] << 2;
        acc0[j] = sub_if_ge(mont_product_4c(k0[j], t4, q, q_prime) + acc0[j], two_q);
        acc1[j] = sub_if_ge(mont_product_4c(k1[j], t4, q, q_prime) + acc1[j], two_q);
    }
}

// The two pair kernels in one pass: the accumulators are read and written once, not twice.
void mont_mult_add_two_pairs_portable(DigitPair a, DigitPair b, RowPair acc, bool first, const RowModulus& mod,
                                      int64_t n) {
    const int64_t* ta = a.t;
    const int64_t* tb = b.t;
    const int64_t* ka0 = a.k.k0;
    const int64_t* ka1 = a.k.k1;
    const int64_t* kb0 = b.k.k0;
    const int64_t* kb1 = b.k.k1;
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const int64_t two_q = mod.two_q;
    const auto q = static_cast<uint64_t>(mod.q), q_prime = static_cast<uint64_t>(mod.q_prime);
    for (int64_t j = 0; j < n; ++j) {
        const int64_t a4 = ta[j] << 2;
        const int64_t b4 = tb[j] << 2;
        int64_t x0 = mont_product_4c(ka0[j], a4, q, q_prime);
        int64_t x1 = mont_product_4c(ka1[j], a4, q, q_prime);
        if (!first) {
            x0 = sub_if_ge(x0 + acc0[j], two_q);
            x1 = sub_if_ge(x1 + acc1[j], two_q);
        }
        acc0[j] = sub_if_ge(mont_product_4c(kb0[j], b4, q, q_prime) + x0, two_q);
        acc1[j] = sub_if_ge(mont_product_4c(kb1[j], b4, q, q_prime) + x1, two_q);
    }
}

// Up to max_wide_division_steps steps as one sum reduced once, with the factors of division_factors: with
// in < 2q and every b_i below m < 2^61 + q the sum stays below 3.5 q 2^62, its reduction below 4.5q, three
// subtractions from canonical. Longer (or no) chains take the steps one at a time. Either way the word is the
// canonical residue.
void divide_row_portable(const int64_t* in, int64_t* out, const int64_t* addend, const DivisionSteps& steps,
                         const RowModulus& mod, int64_t n) {
    const int64_t* const* b = steps.b;
    const uint64_t* c = steps.c;
    const int count = steps.count;
    const uint64_t f = steps.f;
    const int64_t m = steps.m;
    const int64_t q = mod.q, q_prime = mod.q_prime;
    if (count >= 1 && count <= max_wide_division_steps) {
        using u128 = unsigned __int128;
        uint64_t factors[max_wide_division_steps + 1];
        division_factors(steps, mod, factors);
        // As 4 f (the factors are below q), so the sum is 4 S and its reduction's high word needs no shift
        // (see mont_product_4c).
        for (int i = 0; i <= count; ++i) factors[i] <<= 2;
        const auto uq = static_cast<uint64_t>(q);
        const auto qp = static_cast<uint64_t>(q_prime);
        for (int64_t j = 0; j < n; ++j) {
            u128 sum = static_cast<u128>(static_cast<uint64_t>(in[j])) * factors[0];
            for (int i = 0; i < count; ++i) {
                const int64_t v = b[i][j];
                sum += static_cast<u128>(static_cast<uint64_t>(v < 0 ? v + m : v)) * factors[i + 1];
            }
            const auto low = static_cast<uint64_t>(sum);
            const auto high = static_cast<uint64_t>((static_cast<u128>(low * qp) * uq) >> 64);
            uint64_t r = static_cast<uint64_t>(sum >> 64) + high + (low != 0);
            if (r >= 4 * uq) r -= 4 * uq;
            if (r >= 2 * uq) r -= 2 * uq;
            if (r >= uq) r -= uq;
            auto x = static_cast<int64_t>(r);
            if (addend != nullptr) x = sub_if_ge(x + addend[j], q);
            out[j] = x;
        }
        return;
    }
    for (int64_t j = 0; j < n; ++j) {
        int64_t x = mont_product(in[j], static_cast<int64_t>(f), q, q_prime);
        for (int i = 0; i < count; ++i) {
            x = mont_product(add_if_negative(x - b[i][j], m), static_cast<int64_t>(c[i]), q, q_prime);
        }
        x = sub_if_ge(x, q);
        if (addend != nullptr) x = sub_if_ge(x + addend[j], q);
        out[j] = x;
    }
}

namespace {

// a b mod q for a, b < q < 2^60.
uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t q) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % q);
}

}  // namespace

void division_factors(const DivisionSteps& steps, const RowModulus& mod, uint64_t* factors) {
    const auto q = static_cast<uint64_t>(mod.q);
    const uint64_t r = (uint64_t{1} << 62) % q;
    // q q' = -1 modulo R, so (1 + q q') / R is an integer, and it is R^-1 modulo q.
    const uint64_t r_inverse = static_cast<uint64_t>(
        ((static_cast<unsigned __int128>(q) * static_cast<uint64_t>(mod.q_prime) + 1) >> 62) % q);
    uint64_t suffix = 1;
    for (int i = steps.count - 1; i >= 0; --i) {
        suffix = mul_mod(suffix, mul_mod(steps.c[i] % q, r_inverse, q), q);
        const uint64_t scaled = mul_mod(suffix, r, q);
        factors[i + 1] = scaled == 0 ? 0 : q - scaled;
    }
    factors[0] = mul_mod(steps.f % q, suffix, q);
}

}  // namespace key_switch_paths

void mont_dot_tiled(const DotTerms& terms, int64_t* out, const RowModulus& mod, int64_t n) {
    OSTREL_DCHECK(terms.in != nullptr && terms.c != nullptr && terms.count >= 1);
    using namespace key_switch_paths;
    static const auto path = tier_body(mont_dot_tiled_portable, mont_dot_tiled_avx2, mont_dot_tiled_avx512);
    path(terms, out, mod, n);
}

void mont_dot_wide(const int64_t* const* in, const uint64_t* c, int count, int64_t* out, int64_t q, int64_t q_prime,
                   int64_t n) {
    OSTREL_DCHECK(in != nullptr && c != nullptr && 1 <= count && count <= 5);
    using namespace key_switch_paths;
    static const auto path = tier_body(mont_dot_wide_portable, mont_dot_wide_avx2, mont_dot_wide_avx512);
    path(in, c, count, out, q, q_prime, n);
}

void mont_enter_add_pair(const int64_t* a0, const int64_t* a1, RowPair acc, uint64_t c, const RowModulus& mod,
                         int64_t n) {
    using namespace key_switch_paths;
    static const auto path =
        tier_body(mont_enter_add_pair_portable, mont_enter_add_pair_avx2, mont_enter_add_pair_avx512);
    path(a0, a1, acc, c, mod, n);
}

void leave_montgomery(const int64_t* in, int64_t* out, uint64_t f, int64_t q, int64_t q_prime, int64_t n) {
    using namespace key_switch_paths;
    static const auto path = tier_body(leave_montgomery_portable, leave_montgomery_avx2, leave_montgomery_avx512);
    path(in, out, f, q, q_prime, n);
}

void mont_mult_add_pair(const int64_t* t, KeyPair k, RowPair acc, bool first, const RowModulus& mod, int64_t n) {
    using namespace key_switch_paths;
    static const auto path = supports_avx512_ifma() ? mont_mult_add_pair_avx512_ifma
                                                    : tier_body(mont_mult_add_pair_portable, mont_mult_add_pair_avx2,
                                                                mont_mult_add_pair_avx512);
    path(t, k, acc, first, mod, n);
}

// The AVX-512 tiers run their one-pair bodies twice: the same words, the pass saved only where measured.
void mont_mult_add_two_pairs(DigitPair a, DigitPair b, RowPair acc, bool first, const RowModulus& mod, int64_t n) {
    static const SimdLevel level = supported_simd_level();
    if (level == SimdLevel::avx2) {
        key_switch_paths::mont_mult_add_two_pairs_avx2(a, b, acc, first, mod, n);
        return;
    }
    if (level == SimdLevel::portable) {
        key_switch_paths::mont_mult_add_two_pairs_portable(a, b, acc, first, mod, n);
        return;
    }
    mont_mult_add_pair(a.t, a.k, acc, first, mod, n);
    mont_mult_add_pair(b.t, b.k, acc, false, mod, n);
}

void mont_dot_pair(const DigitKeyRows& rows, RowPair out, const RowModulus& mod, int64_t n) {
    OSTREL_DCHECK(rows.count >= 1 && (mod.q & 1) == 1 && mod.q < (int64_t{1} << 60));
    using namespace key_switch_paths;
    static const auto path = tier_body(mont_dot_pair_portable, mont_dot_pair_avx2, mont_dot_pair_avx512);
    path(rows, out, mod, n);
}

void divide_row(const int64_t* in, int64_t* out, const int64_t* addend, const DivisionSteps& steps,
                const RowModulus& mod, int64_t n) {
    OSTREL_DCHECK(steps.count >= 0 && (steps.count == 0 || (steps.b != nullptr && steps.c != nullptr)));
    OSTREL_DCHECK((mod.q & 1) == 1 && steps.m >= mod.q);
    using namespace key_switch_paths;
    static const auto path = tier_body(divide_row_portable, divide_row_avx2, divide_row_avx512);
    path(in, out, addend, steps, mod, n);
}

}  // namespace ostrel::fhe
