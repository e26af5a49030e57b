// AVX2 bodies of the Montgomery entries and multiply-adds of montgomery.h, the lazy sums and reductions of
// limb_kernels.h and the remainders of the scaled conversions (rns_conversion.h): four 64-bit lanes, the
// signed comparisons of the portable bodies, and the split product of avx2_common.h; a vector with a word the
// split product cannot take goes through the portable body, so every word equals it. This file includes
// nothing that could emit shared inline code built for AVX2.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC target("avx2")

#include <immintrin.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "ostrel/kernels/avx2_common.h"
#include "ostrel/kernels/kernel_paths.h"

namespace ostrel::fhe::kernel_paths {

using namespace avx2;

namespace {

// x - m where x >= m (signed, any words), else x.
inline __m256i sub_if_ge_signed(__m256i x, __m256i m) {
    // The comparison gives all ones in lanes where x < m, and the blend keeps x there. At x == m
    // the mask is zero and the lane becomes 0; a negative x stays as it is when m is positive.
    const __m256i below = _mm256_cmpgt_epi64(m, x);
    return _mm256_blendv_epi8(_mm256_sub_epi64(x, m), x, below);
}

// sub_if_ge(a + 2q - b, 2q) of the portable bodies.
inline __m256i lazy_difference(__m256i a, __m256i b, __m256i two_q) {
    // Adding 2q before b is taken away keeps the difference positive for a and b in [0, 2q): it
    // lies in (0, 4q), so one conditional subtraction brings it back below 2q. With 2q = 34, a = 3
    // and b = 30 give 7, while a = 30 and b = 3 give 61, then 27.
    return sub_if_ge_signed(_mm256_sub_epi64(add(a, two_q), b), two_q);
}

// Whether any lane, read unsigned, reaches 2^bits.
template <int Bits>
inline bool any_from(__m256i v) {
    // The mask has ones from bit Bits upward, and testz returns 1 when no lane has one of them
    // set. A negative word has bit 63 set, so it counts as too large and takes the portable path
    // as well.
    return !_mm256_testz_si256(v, set1(static_cast<int64_t>(~((uint64_t{1} << Bits) - 1))));
}

// The split product takes factors below 2^61.
inline bool factor_fits(int64_t c) { return c >= 0 && c < (int64_t{1} << 61); }

}  // namespace

// Multiplies a row by the single constant c. The factor is prepared once by with_factor and the
// vector loops run inside its callback; j is captured by reference, so it carries the stopping
// point out to the scalar tail at the end.
void mont_enter_avx2(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    // The range of c is a property of the whole call, so it is tested once here, whereas the range
    // of the data is tested vector by vector below.
    if (!factor_fits(c)) {
        mont_enter_portable(in, out, c, q, q_prime, n);
        return;
    }
    const Modulus m = make_modulus(q, q_prime);
    int64_t j = 0;
    with_factor(c, q, q_prime, [&](const auto& f) {
        // Handles the four words at i. They are loaded before the store, so in and out may be the
        // same row.
        const auto enter = [&](int64_t i) __attribute__((always_inline)) {
            const __m256i v = load(in + i);
            // One lane at 2^62 or above sends all four words to the portable body, which costs
            // time but leaves the result unchanged.
            if (any_from<62>(v))
                mont_enter_portable(in + i, out + i, c, q, q_prime, kLanes);
            else
                store(out + i, mont(v, f, m));
        };
        // The mixed loop is compiled for this factor type alone, since mont_word is called with
        // it. With another type all whole vectors go through the plain loop that follows.
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, ShoupFactor>) {
            // Of every 16 words the last four go to the integer unit, whose multiplier works beside the
            // vectors; the words are read before any is written, for in place.
            const auto uq = static_cast<uint64_t>(q);
            // The bound asks for 16 whole words. With n = 39 this loop stops at j = 32, the plain
            // loop takes 32 to 35, and the portable tail takes the last three.
            for (; j + 4 * kLanes <= n; j += 4 * kLanes) {
                int64_t w[kLanes];
                bool small = true;
                for (int i = 0; i < kLanes; ++i) {
                    w[i] = in[j + 3 * kLanes + i];
                    // The unsigned comparison rejects negative words too, which matches the test
                    // that any_from<62> makes on vectors.
                    small &= static_cast<uint64_t>(w[i]) < (uint64_t{1} << 62);
                }
                if (small) {
                    for (int i = 0; i < kLanes; ++i) w[i] = mont_word(w[i], f, uq);
                } else {
                    // The portable body works in place on the copy, so the output row is still
                    // untouched when the three vectors below read their input.
                    mont_enter_portable(w, w, c, q, q_prime, kLanes);
                }
                // These cover words j to j + 11. The four words held in w follow them and are
                // written last.
                enter(j);
                enter(j + kLanes);
                enter(j + 2 * kLanes);
                for (int i = 0; i < kLanes; ++i) out[j + 3 * kLanes + i] = w[i];
            }
        }
        // Takes the whole vectors the mixed loop left, at most three, or the full row if that loop
        // was not compiled.
        for (; j + kLanes <= n; j += kLanes) enter(j);
    });
    // Fewer than four words remain, too few for a vector load that stays within the row.
    if (j < n) mont_enter_portable(in + j, out + j, c, q, q_prime, n - j);
}

void mont_enter_exit_avx2(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    // Two vector products (by c, then by 1) give the portable words for words below 2^61 and c < q.
    if (c < 0 || c >= q) {
        // The condition here is c in [0, q), narrower than factor_fits, because the match with the
        // portable words rests on c being reduced.
        mont_enter_exit_portable(in, out, c, q, q_prime, n);
        return;
    }
    const Modulus m = make_modulus(q, q_prime);
    const ShoupFactor f = shoup_factor(static_cast<uint64_t>(c), static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime));
    // The second product has 1 as its factor, so it brings in no new multiplier and serves for its
    // Montgomery reduction.
    const ShoupFactor one = shoup_factor(1, static_cast<uint64_t>(q), static_cast<uint64_t>(q_prime));
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m256i v = load(in + j);
        // The limit is 2^61 here, one bit tighter than for a single product, as the equality with
        // the portable words is stated for that range.
        if (any_from<61>(v))
            mont_enter_exit_portable(in + j, out + j, c, q, q_prime, kLanes);
        else
            store(out + j, mont(mont(v, f, m), one, m));
    }
    if (j < n) mont_enter_exit_portable(in + j, out + j, c, q, q_prime, n - j);
}

// Adds the products of two rows to acc. Both factors change from position to position, so nothing
// can be prepared ahead of the loop, and the range tests cover both operands.
void mont_mult_add_avx2(const int64_t* a, const int64_t* b, int64_t* acc, int64_t two_q, int64_t q, int64_t q_prime,
                        int64_t n) {
    const Modulus m = make_modulus(q, q_prime);
    const __m256i tq = set1(two_q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m256i x = load(a + j);
        const __m256i y = load(b + j);
        // The bounds differ because y becomes the factor of the split product, which must stay
        // below 2^61, while x is the multiplied word and may reach up to 2^62.
        if (any_from<62>(x) || any_from<61>(y)) {
            mont_mult_add_portable(a + j, b + j, acc + j, two_q, q, q_prime, kLanes);
            // The portable call has already updated these four words of acc; going on would add
            // the product a second time.
            continue;
        }
        // With the product and acc both in [0, 2q) the sum is below 4q, so one conditional
        // subtraction restores the range that the next accumulation needs.
        store(acc + j, sub_if_ge_signed(add(mont(x, lane_factor(y, m), m), load(acc + j)), tq));
    }
    if (j < n) mont_mult_add_portable(a + j, b + j, acc + j, two_q, q, q_prime, n - j);
}

namespace {

// Shared body of the two accumulate entries below. Reduce = false leaves acc in the lazy range [0,
// 2q); Reduce = true adds a last step down to [0, q), meant for the final term of a sum.
template <bool Reduce>
void enter_add(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    // The flag picks the portable body as well, so the early exit, the vectors with large words
    // and the tail all end in the same range as the vector path.
    const auto portable = Reduce ? mont_enter_add_reduce_2q_to_q_portable : mont_enter_add_portable;
    if (!factor_fits(c)) {
        portable(in, acc, c, two_q, q, q_prime, n);
        return;
    }
    const Modulus m = make_modulus(q, q_prime);
    const __m256i tq = set1(two_q);
    const __m256i qv = set1(q);
    int64_t j = 0;
    with_factor(c, q, q_prime, [&](const auto& f) {
        for (; j + kLanes <= n; j += kLanes) {
            const __m256i v = load(in + j);
            // The multiplied input alone is tested. The accumulator goes through additions and
            // comparisons, which have no such limit.
            if (any_from<62>(v)) {
                portable(in + j, acc + j, c, two_q, q, q_prime, kLanes);
                continue;
            }
            // The order of the two steps matters: 2q comes off first, then q. With q = 17, a
            // product of 30 and an accumulator of 25 give 55, then 21, and with Reduce finally 4.
            const __m256i sum = sub_if_ge_signed(add(mont(v, f, m), load(acc + j)), tq);
            store(acc + j, Reduce ? sub_if_ge_signed(sum, qv) : sum);
        }
    });
    if (j < n) portable(in + j, acc + j, c, two_q, q, q_prime, n - j);
}

// Shared body of the two subtract-then-multiply entries: the lazy difference a - b is formed first
// and then multiplied by k.c, so a single product serves both operands.
template <bool Reduce>
void sub_enter(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k, int64_t n) {
    const auto portable = Reduce ? mont_sub_enter_reduce_2q_to_q_portable : mont_sub_enter_portable;
    if (!factor_fits(k.c)) {
        portable(a, b, out, k, n);
        return;
    }
    const Modulus m = make_modulus(k.q, k.q_prime);
    const __m256i tq = set1(k.two_q);
    const __m256i qv = set1(k.q);
    int64_t j = 0;
    with_factor(k.c, k.q, k.q_prime, [&](const auto& f) {
        for (; j + kLanes <= n; j += kLanes) {
            const __m256i d = lazy_difference(load(a + j), load(b + j), tq);
            // The test is on the difference, since that is the word being multiplied. The portable
            // body starts again from a and b, and out has not been written for these lanes yet, so
            // this also holds in place.
            if (any_from<62>(d)) {
                portable(a + j, b + j, out + j, k, kLanes);
                continue;
            }
            const __m256i p = mont(d, f, m);
            // The product is taken to be in [0, 2q), so one subtraction of q suffices for the
            // reduced variant.
            store(out + j, Reduce ? sub_if_ge_signed(p, qv) : p);
        }
    });
    if (j < n) portable(a + j, b + j, out + j, k, n - j);
}

}  // namespace

void mont_enter_add_avx2(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q, int64_t q_prime,
                         int64_t n) {
    enter_add<false>(in, acc, c, two_q, q, q_prime, n);
}

void mont_enter_add_reduce_2q_to_q_avx2(const int64_t* in, int64_t* acc, int64_t c, int64_t two_q, int64_t q,
                                        int64_t q_prime, int64_t n) {
    enter_add<true>(in, acc, c, two_q, q, q_prime, n);
}

void mont_sub_enter_avx2(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k, int64_t n) {
    sub_enter<false>(a, b, out, k, n);
}

void mont_sub_enter_reduce_2q_to_q_avx2(const int64_t* a, const int64_t* b, int64_t* out, const SubEnterConstants& k,
                                        int64_t n) {
    sub_enter<true>(a, b, out, k, n);
}

// For a and b in [0, 2q) the sum is below 4q; taking off 2q and then q, each where it fits, ends
// in [0, q). There is no product here, so no range test or portable detour is needed inside the
// loop.
void mont_add_reduce_2q_to_q_avx2(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q,
                                  int64_t n) {
    const __m256i tq = set1(two_q);
    const __m256i qv = set1(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        store(out + j, sub_if_ge_signed(sub_if_ge_signed(add(load(a + j), load(b + j)), tq), qv));
    if (j < n) mont_add_reduce_2q_to_q_portable(a + j, b + j, out + j, two_q, q, n - j);
}

void add_rounder_reduce_2q_to_q_avx2(const int64_t* x0, int64_t* y, int64_t h, int64_t two_q, int64_t q, int64_t n) {
    // x0 > h unsigned is x0 ^ 2^63 > h ^ 2^63 signed; the comparison's -1 subtracted adds the rounder.
    const __m256i sign = set1(std::numeric_limits<int64_t>::min());
    // Flipping the top bit maps unsigned order onto signed order, which is the only 64-bit order
    // AVX2 can compare. A word of x0 with bit 63 set thus ranks above a small h instead of below
    // it.
    const __m256i hv = _mm256_xor_si256(set1(h), sign);
    const __m256i tq = set1(two_q);
    const __m256i qv = set1(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m256i above = _mm256_cmpgt_epi64(_mm256_xor_si256(load(x0 + j), sign), hv);
        // The rounder can lift y from 2q - 1 to exactly 2q, which is why the 2q step is still
        // needed: with q = 17, 33 + 1 = 34 becomes 0. Without a carry, 33 stays below 34 and
        // becomes 16.
        store(y + j, sub_if_ge_signed(sub_if_ge_signed(_mm256_sub_epi64(load(y + j), above), tq), qv));
    }
    if (j < n) add_rounder_reduce_2q_to_q_portable(x0 + j, y + j, h, two_q, q, n - j);
}

void reduce_2q_to_q_avx2(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    const __m256i qv = set1(q);
    int64_t j = 0;
    // One subtraction is enough for words in [0, 2q); a larger word would come out unreduced.
    for (; j + kLanes <= n; j += kLanes) store(out + j, sub_if_ge_signed(load(in + j), qv));
    if (j < n) reduce_2q_to_q_portable(in + j, out + j, q, n - j);
}

void mont_add_avx2(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    const __m256i mv = set1(m);
    int64_t j = 0;
    // The result stays in [0, m) when both inputs do, so the same loop serves whichever modulus
    // the caller passes as m.
    for (; j + kLanes <= n; j += kLanes) store(out + j, sub_if_ge_signed(add(load(a + j), load(b + j)), mv));
    if (j < n) mont_add_portable(a + j, b + j, out + j, m, n - j);
}

void mont_subtract_avx2(const int64_t* a, const int64_t* b, int64_t* out, int64_t m, int64_t n) {
    const __m256i mv = set1(m);
    int64_t j = 0;
    // The difference of two words in [0, m) lies in (-m, m), so a single conditional addition of m
    // restores the range.
    for (; j + kLanes <= n; j += kLanes) store(out + j, lift_negative(_mm256_sub_epi64(load(a + j), load(b + j)), mv));
    if (j < n) mont_subtract_portable(a + j, b + j, out + j, m, n - j);
}

void mont_sub_reduce_2q_to_q_avx2(const int64_t* a, const int64_t* b, int64_t* out, int64_t two_q, int64_t q,
                                  int64_t n) {
    const __m256i tq = set1(two_q);
    const __m256i qv = set1(q);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        store(out + j, sub_if_ge_signed(lazy_difference(load(a + j), load(b + j), tq), qv));
    if (j < n) mont_sub_reduce_2q_to_q_portable(a + j, b + j, out + j, two_q, q, n - j);
}

void make_unsigned_reduce_2q_to_q_avx2(const int64_t* in, int64_t* out, int64_t q, int64_t n) {
    const __m256i qv = set1(q);
    const __m256i zero = _mm256_setzero_si256();
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m256i v = load(in + j);
        const __m256i negative = _mm256_cmpgt_epi64(zero, v);
        // Both candidates are computed and the sign mask chooses: negative words get q added, the
        // others lose q where it fits. Inputs in [-q, 2q) land in [0, q): with q = 17, -5 gives 12
        // and 20 gives 3.
        store(out + j, _mm256_blendv_epi8(sub_if_ge_signed(v, qv), add(v, qv), negative));
    }
    if (j < n) make_unsigned_reduce_2q_to_q_portable(in + j, out + j, q, n - j);
}

namespace {

// The high 64 bits of a b, b given by its 32-bit halves, from four 32 x 32-bit products.
inline __m256i mul_high(__m256i a, __m256i b_lo, __m256i b_hi) {
    const __m256i low32 = set1(0xffffffff);
    const __m256i a_hi = _mm256_srli_epi64(a, 32);
    // mul32 multiplies the low 32 bits of its lanes, so a can be passed unmasked as its own low
    // half.
    const __m256i ll = mul32(a, b_lo);
    const __m256i lh = mul32(a, b_hi);
    const __m256i hl = mul32(a_hi, b_lo);
    const __m256i hh = mul32(a_hi, b_hi);
    // Sums the parts that land in bits 32 to 63, so that its upper half is the carry into the high
    // word. Three terms below 2^32 cannot overflow the lane. For a = b = 2^64 - 1 they are 2^32 -
    // 2, 1 and 1, giving a carry of 1 and the high word 2^64 - 2.
    const __m256i mid = add(add(_mm256_srli_epi64(ll, 32), _mm256_and_si256(lh, low32)), _mm256_and_si256(hl, low32));
    return add(add(hh, _mm256_srli_epi64(lh, 32)), add(_mm256_srli_epi64(hl, 32), _mm256_srli_epi64(mid, 32)));
}

// The unsigned comparisons and the constants of a modulus 1 < q < 2^63.
struct ShoupModulus {
    __m256i q;
    // The upper 32 bits of q, kept ready because mullo takes its second factor together with that
    // half.
    __m256i q_hi;
    __m256i q_flipped;  // q with the top bit flipped, for the unsigned comparison
    // The word 2^63, which flips x to match q_flipped.
    __m256i top;
};

ShoupModulus shoup_modulus(uint64_t q) {
    const auto top = static_cast<int64_t>(uint64_t{1} << 63);
    return ShoupModulus{set1(static_cast<int64_t>(q)), set1(static_cast<int64_t>(q >> 32)),
                        set1(static_cast<int64_t>(q) ^ top), set1(top)};
}

// x - q where x >= q (unsigned), else x.
inline __m256i sub_if_ge_unsigned(__m256i x, const ShoupModulus& m) {
    // A signed comparison would misread x from 2^63 upward, and values below 2q can reach that far
    // when q is close to 2^63.
    const __m256i below = _mm256_cmpgt_epi64(m.q_flipped, _mm256_xor_si256(x, m.top));
    return _mm256_blendv_epi8(_mm256_sub_epi64(x, m.q), x, below);
}

// a mod q by Shoup's remainder with b = floor(2^64 / q): a - floor(a b / 2^64) q, in [0, 2q), then [0, q).
inline __m256i shoup_remainder(__m256i a, __m256i b_lo, __m256i b_hi, const ShoupModulus& m) {
    // Rounding b down makes the quotient estimate at most one too small, hence the range [0, 2q)
    // before the last step. With q = 3 and a = 3, a b is 2^64 - 1, its high word is 0, and the
    // remainder 3 needs the final subtraction to become 0.
    return sub_if_ge_unsigned(_mm256_sub_epi64(a, mullo(mul_high(a, b_lo, b_hi), m.q, m.q_hi)), m);
}

// q - r where the sign word is nonzero, else r.
inline __m256i apply_sign(__m256i r, __m256i sign, const ShoupModulus& m) {
    const __m256i positive = _mm256_cmpeq_epi64(sign, _mm256_setzero_si256());
    // A zero residue with a nonzero sign becomes q, not 0, so the output range is [0, q]
    // inclusive. Code that needs [0, q) must reduce once more.
    return _mm256_blendv_epi8(_mm256_sub_epi64(m.q, r), r, positive);
}

__m256i low_half(uint64_t x) { return set1(static_cast<int64_t>(x & 0xffffffffu)); }
__m256i high_half(uint64_t x) { return set1(static_cast<int64_t>(x >> 32)); }

}  // namespace

// Takes magnitudes and signs in separate rows, reduces the unsigned magnitude and applies the sign
// afterwards. The quotient must be floor(2^64 / q) for this same q, or the single correction no
// longer suffices.
void magnitude_residues_avx2(const uint64_t* m, const uint64_t* neg, int64_t* out, uint64_t q, uint64_t quotient,
                             int64_t n) {
    const ShoupModulus mod = shoup_modulus(q);
    const __m256i b_lo = low_half(quotient);
    const __m256i b_hi = high_half(quotient);
    // load takes signed pointers; the cast changes the type and not the bits, and the arithmetic
    // below treats the words as unsigned.
    const auto* words = reinterpret_cast<const int64_t*>(m);
    const auto* signs = reinterpret_cast<const int64_t*>(neg);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        store(out + j, apply_sign(shoup_remainder(load(words + j), b_lo, b_hi, mod), load(signs + j), mod));
    if (j < n) magnitude_residues_portable(m + j, neg + j, out + j, q, quotient, n - j);
}

// Computes the residue of high k + low: each half is reduced on its own, the two residues are
// added and reduced again, and the sign comes last.
void wide_magnitude_residues_avx2(const uint64_t* high, const uint64_t* low, const uint64_t* neg, int64_t* out,
                                  const WideShoupConstants& shoup, int64_t n) {
    const ShoupModulus mod = shoup_modulus(shoup.q);
    const __m256i kv = set1(static_cast<int64_t>(shoup.k));
    const __m256i k_hi = high_half(shoup.k);
    const __m256i b_lo = low_half(shoup.quotient);
    const __m256i b_hi = high_half(shoup.quotient);
    const __m256i kq_lo = low_half(shoup.k_quotient);
    const __m256i kq_hi = high_half(shoup.k_quotient);
    const auto* highs = reinterpret_cast<const int64_t*>(high);
    const auto* lows = reinterpret_cast<const int64_t*>(low);
    const auto* signs = reinterpret_cast<const int64_t*>(neg);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        // Shoup's product high k - floor(high k' / 2^64) q takes any 64-bit word.
        const __m256i h = load(highs + j);
        // Both products keep their low 64 bits and may wrap, but the wraps cancel in the
        // difference. It lies in [0, 2q) when k < q and k' = floor(k 2^64 / q).
        const __m256i t = _mm256_sub_epi64(mullo(h, kv, k_hi), mullo(mul_high(h, kq_lo, kq_hi), mod.q, mod.q_hi));
        // Two residues below q add up to less than 2q, which fits in 64 bits since q < 2^63. With
        // q = 17, 9 + 12 = 21 is brought to 4 on the next line.
        const __m256i r = add(sub_if_ge_unsigned(t, mod), shoup_remainder(load(lows + j), b_lo, b_hi, mod));
        store(out + j, apply_sign(sub_if_ge_unsigned(r, mod), load(signs + j), mod));
    }
    if (j < n) wide_magnitude_residues_portable(high + j, low + j, neg + j, out + j, shoup, n - j);
}

}  // namespace ostrel::fhe::kernel_paths
