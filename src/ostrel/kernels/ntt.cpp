#include "ostrel/kernels/ntt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/row_args.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

inline int64_t reduce_once(int64_t x, int64_t m) { return x >= m ? x - m : x; }

// Cooley-Tukey butterfly: (x, y) -> (x + wy, x - wy), both kept in [0, 2q).
inline void ct_butterfly(int64_t& x, int64_t& y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime) {
    const int64_t t = mont_product(w, y, q, q_prime);
    const int64_t a = x;
    x = reduce_once(a + t, two_q);
    y = reduce_once(a + two_q - t, two_q);
}

// Gentleman-Sande butterfly: (x, y) -> (x + y, w(x - y)), both kept in [0, 2q).
inline void gs_butterfly(int64_t& x, int64_t& y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime) {
    const int64_t a = x;
    const int64_t b = y;
    x = reduce_once(a + b, two_q);
    y = mont_product(w, a < b ? a - b + two_q : a - b, q, q_prime);
}

struct NttPaths {
    kernel_paths::NttFn forward;
    kernel_paths::NttFn inverse;
};

const NttPaths& ntt_paths() {
    using namespace kernel_paths;
    static const NttPaths paths = supports_avx512_ifma()
                                      ? NttPaths{forward_ntt_avx512_ifma, inverse_ntt_avx512_ifma}
                                      : tier_body(NttPaths{forward_ntt_portable, inverse_ntt_portable},
                                                  NttPaths{forward_ntt_avx2, inverse_ntt_avx2},
                                                  NttPaths{forward_ntt_avx512, inverse_ntt_avx512});
    return paths;
}

int floor_log2(int x) { return static_cast<int>(std::floor(std::log2(static_cast<double>(x)))); }

}  // namespace

namespace {

// The portable bodies compute every butterfly of the level-by-level transform above, word for word (the
// representative in [0, 2q) of a Montgomery product depends on its operands' words, so the lazy ranges are
// those of ct_butterfly and gs_butterfly). They go faster in two ways. The order: two levels per pass over
// the row, and the levels whose blocks fit in the first-level cache run block by block, so a row larger
// than the cache is read about log N / 2 + 1 times instead of log N. And the product: where a twiddle
// serves many butterflies, the Montgomery word is taken as a Shoup product (one 128-bit product instead of
// two; see ShoupTwiddle).

// The prime on unsigned words (values below 2^62, so the comparisons are those of the signed ones), with
// q^-1 mod 2^64.
struct Modulus {
    uint64_t two_q;
    uint64_t q;
    uint64_t q_prime;
    uint64_t q_inverse;
};

Modulus unsigned_modulus(const RowModulus& mod) {
    const auto q = static_cast<uint64_t>(mod.q);
    uint64_t inverse = q;  // right to 3 bits for odd q; each Newton step doubles them
    for (int i = 0; i < 5; ++i) inverse *= 2 - q * inverse;
    return {static_cast<uint64_t>(mod.two_q), q, static_cast<uint64_t>(mod.q_prime), inverse};
}

// A twiddle w applied as mont_reduce(w y), without the 62-bit shift of a 128-bit sum (slow on some cores):
// with w4 = 4w, A = w4 y and U = lo(A) q' mod 2^64 = 4u, A + U q = 4 (w y + u q) = 2^64 v, so v = hi(A) +
// hi(U q) plus the carry of the low words, which sum to 0 or 2^64: 1 exactly when lo(A) is nonzero.
struct MontTwiddle {
    uint64_t w4;

    static MontTwiddle of(uint64_t w, const Modulus&) { return {4 * w}; }
    uint64_t times(uint64_t y, const Modulus& m) const {
        const unsigned __int128 a = static_cast<unsigned __int128>(w4) * y;
        const auto low = static_cast<uint64_t>(a);
        const uint64_t u4 = low * m.q_prime;
        const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(u4) * m.q) >> 64);
        return static_cast<uint64_t>(a >> 64) + high + (low != 0);
    }
};

// The same word as a Shoup product. With W = w 2^-62 mod q in [0, q) and j = (W 2^62 - w) / q (an integer
// below 2^62), w y + u q = 2^62 v gives u = j y mod 2^62 (q is odd) and so v = W y - q floor(j y / 2^62)
// exactly, where floor(j y / 2^62) = hi(4j y): the Shoup product of W with the quotient 4j. Deriving W and
// j costs three products, paid back from about four butterflies per twiddle. The twiddles are nonzero mod
// q (powers of a root of unity), which keeps j from being negative.
struct ShoupTwiddle {
    uint64_t w;
    uint64_t quotient;

    static ShoupTwiddle of(uint64_t w, const Modulus& m) {
        uint64_t plain = mont_reduce(w, m.q, m.q_prime);  // in [0, 2q)
        plain = plain >= m.q ? plain - m.q : plain;
        const uint64_t j = ((plain << 62) - w) * m.q_inverse;  // an exact division by q
        return {plain, j << 2};
    }
    uint64_t times(uint64_t y, const Modulus& m) const {
        const auto k = static_cast<uint64_t>((static_cast<unsigned __int128>(quotient) * y) >> 64);
        return w * y - k * m.q;
    }
};

// Butterflies per twiddle from which the Shoup form pays.
constexpr int kShoupFrom = 8;

// The corrections to [0, 2q) on signed words (all below 2^63): the sign of the difference picks the word,
// so the subtraction's own flags drive a conditional move (no comparison, no branch the compiler could
// make of one, mispredicted half the time).
inline uint64_t minus_if_above(uint64_t x, uint64_t m) {
    const auto r = static_cast<int64_t>(x - m);
    return r < 0 ? x : static_cast<uint64_t>(r);
}
inline uint64_t plus_if_negative(uint64_t d, uint64_t m) { return static_cast<int64_t>(d) < 0 ? d + m : d; }

template <class Twiddle>
inline void ct_words(uint64_t& x, uint64_t& y, const Twiddle& w, const Modulus& m) {
    const uint64_t t = w.times(y, m);
    const uint64_t a = x;
    x = minus_if_above(a + t, m.two_q);
    y = plus_if_negative(a - t, m.two_q);
}

template <class Twiddle>
inline void gs_words(uint64_t& x, uint64_t& y, const Twiddle& w, const Modulus& m) {
    const uint64_t a = x;
    const uint64_t b = y;
    x = minus_if_above(a + b, m.two_q);
    y = w.times(plus_if_negative(a - b, m.two_q), m);
}

// Words per block of the levels run block by block (8 KiB).
constexpr int kCacheBlockLog = 10;

// Forward levels s and s + 1 over blocks [first, first + count) of level s, each of d = N >> s words.
template <class Twiddle>
void forward_two_levels(const uint64_t* in, uint64_t* x, const uint64_t* table, const Modulus m, int s, int d, int first,
                        int count) {
    const int quarter = d >> 2;
    const uint64_t* w0 = table + (1 << s) - 1;
    const uint64_t* w1 = table + (2 << s) - 1;
    for (int b = first; b < first + count; ++b) {
        const Twiddle outer = Twiddle::of(w0[b], m), left = Twiddle::of(w1[2 * b], m),
                      right = Twiddle::of(w1[2 * b + 1], m);
        const uint64_t* r = in + static_cast<int64_t>(b) * d;
        uint64_t* p = x + static_cast<int64_t>(b) * d;
        for (int k = 0; k < quarter; ++k) {
            uint64_t x0 = r[k], x1 = r[k + quarter], x2 = r[k + 2 * quarter], x3 = r[k + 3 * quarter];
            ct_words(x0, x2, outer, m);
            ct_words(x1, x3, outer, m);
            ct_words(x0, x1, left, m);
            ct_words(x2, x3, right, m);
            p[k] = x0;
            p[k + quarter] = x1;
            p[k + 2 * quarter] = x2;
            p[k + 3 * quarter] = x3;
        }
    }
}

template <class Twiddle>
void forward_one_level(const uint64_t* in, uint64_t* x, const uint64_t* table, const Modulus m, int s, int d, int first,
                       int count) {
    const int half = d >> 1;
    const uint64_t* w = table + (1 << s) - 1;
    for (int b = first; b < first + count; ++b) {
        const Twiddle wb = Twiddle::of(w[b], m);
        const uint64_t* r = in + static_cast<int64_t>(b) * d;
        uint64_t* p = x + static_cast<int64_t>(b) * d;
        for (int k = 0; k < half; ++k) {
            uint64_t x0 = r[k], x1 = r[k + half];
            ct_words(x0, x1, wb, m);
            p[k] = x0;
            p[k + half] = x1;
        }
    }
}

// Forward levels [from, to) over the blocks of level `from` in [first, first + count), the first pass reading
// `in` (the row itself, or the source of an out-of-place transform, at the same positions).
void forward_levels(const uint64_t* in, uint64_t* x, const uint64_t* table, const Modulus& m, int log_n, int from,
                    int to, int first, int count) {
    int s = from;
    for (; s + 1 < to; s += 2) {
        const int d = 1 << (log_n - s);
        if (d / 4 >= kShoupFrom)
            forward_two_levels<ShoupTwiddle>(in, x, table, m, s, d, first << (s - from), count << (s - from));
        else
            forward_two_levels<MontTwiddle>(in, x, table, m, s, d, first << (s - from), count << (s - from));
        in = x;
    }
    if (s < to) {
        const int d = 1 << (log_n - s);
        if (d / 2 >= kShoupFrom)
            forward_one_level<ShoupTwiddle>(in, x, table, m, s, d, first << (s - from), count << (s - from));
        else
            forward_one_level<MontTwiddle>(in, x, table, m, s, d, first << (s - from), count << (s - from));
    }
}

// Inverse levels j and j + 1 (halves 2^j and 2^(j+1)) over blocks [first, first + count) of level j + 1,
// each of 4 * 2^j words.
template <class Twiddle>
void inverse_two_levels(const uint64_t* in, uint64_t* x, const uint64_t* table, const Modulus m, int log_n, int j,
                        int first, int count) {
    const int half = 1 << j;
    const uint64_t* w0 = table + (1 << log_n) - 2 * (1 << (log_n - j - 1));
    const uint64_t* w1 = table + (1 << log_n) - 2 * (1 << (log_n - j - 2));
    for (int b = first; b < first + count; ++b) {
        const Twiddle left = Twiddle::of(w0[2 * b], m), right = Twiddle::of(w0[2 * b + 1], m),
                      outer = Twiddle::of(w1[b], m);
        const uint64_t* r = in + static_cast<int64_t>(b) * 4 * half;
        uint64_t* p = x + static_cast<int64_t>(b) * 4 * half;
        for (int k = 0; k < half; ++k) {
            uint64_t x0 = r[k], x1 = r[k + half], x2 = r[k + 2 * half], x3 = r[k + 3 * half];
            gs_words(x0, x1, left, m);
            gs_words(x2, x3, right, m);
            gs_words(x0, x2, outer, m);
            gs_words(x1, x3, outer, m);
            p[k] = x0;
            p[k + half] = x1;
            p[k + 2 * half] = x2;
            p[k + 3 * half] = x3;
        }
    }
}

template <class Twiddle>
void inverse_one_level(const uint64_t* in, uint64_t* x, const uint64_t* table, const Modulus m, int log_n, int j,
                       int first, int count) {
    const int half = 1 << j;
    const uint64_t* w = table + (1 << log_n) - 2 * (1 << (log_n - j - 1));
    for (int b = first; b < first + count; ++b) {
        const Twiddle wb = Twiddle::of(w[b], m);
        const uint64_t* r = in + static_cast<int64_t>(b) * 2 * half;
        uint64_t* p = x + static_cast<int64_t>(b) * 2 * half;
        for (int k = 0; k < half; ++k) {
            uint64_t x0 = r[k], x1 = r[k + half];
            gs_words(x0, x1, wb, m);
            p[k] = x0;
            p[k + half] = x1;
        }
    }
}

// Inverse levels [from, to) over blocks [first, first + count) of 2^to words, the first pass reading `in`.
void inverse_levels(const uint64_t* in, uint64_t* x, const uint64_t* table, const Modulus& m, int log_n, int from,
                    int to, int first, int count) {
    int j = from;
    for (; j + 1 < to; j += 2) {
        if ((1 << j) >= kShoupFrom)
            inverse_two_levels<ShoupTwiddle>(in, x, table, m, log_n, j, first << (to - j - 2), count << (to - j - 2));
        else
            inverse_two_levels<MontTwiddle>(in, x, table, m, log_n, j, first << (to - j - 2), count << (to - j - 2));
        in = x;
    }
    if (j < to) {
        if ((1 << j) >= kShoupFrom)
            inverse_one_level<ShoupTwiddle>(in, x, table, m, log_n, j, first << (to - j - 1), count << (to - j - 1));
        else
            inverse_one_level<MontTwiddle>(in, x, table, m, log_n, j, first << (to - j - 1), count << (to - j - 1));
    }
}

}  // namespace

namespace kernel_paths {

void forward_ntt_portable(const NttArgs& args) {
    const int log_n = args.log_n;
    const Modulus m = unsigned_modulus(args.mod);
    // The first pass reads the source (no copy first); src and dst are the same row or disjoint.
    const auto* in = reinterpret_cast<const uint64_t*>(args.src);
    auto* x = reinterpret_cast<uint64_t*>(args.dst);
    // The levels whose blocks exceed a cache block over the whole row, then the rest block by block.
    const int wide = std::max(0, log_n - kCacheBlockLog);
    if (wide > 0) {
        forward_levels(in, x, args.table, m, log_n, 0, wide, 0, 1);
        in = x;
    }
    for (int c = 0; c < (1 << wide); ++c) forward_levels(in, x, args.table, m, log_n, wide, log_n, c, 1);
}

void inverse_ntt_portable(const NttArgs& args) {
    const int log_n = args.log_n;
    const Modulus m = unsigned_modulus(args.mod);
    const auto* in = reinterpret_cast<const uint64_t*>(args.src);
    auto* x = reinterpret_cast<uint64_t*>(args.dst);
    const int narrow = std::min(log_n, kCacheBlockLog);
    for (int c = 0; c < (1 << (log_n - narrow)); ++c) inverse_levels(in, x, args.table, m, log_n, 0, narrow, c, 1);
    inverse_levels(x, x, args.table, m, log_n, narrow, log_n, 0, 1);
}

}  // namespace kernel_paths

void forward_ntt(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                 int N, int log_n) {
    OSTREL_DCHECK(src != nullptr && dst != nullptr && table != nullptr);
    OSTREL_DCHECK(log_n >= 1 && log_n < 31 && N == 1 << log_n);
    OSTREL_DCHECK(q > 0 && (q & 1) == 1 && two_q == 2 * q);
    ntt_paths().forward({.src = src,
                         .dst = dst,
                         .table = table,
                         .mod = {.two_q = two_q, .q = q, .q_prime = q_prime},
                         .n = N,
                         .log_n = log_n});
}

void inverse_ntt(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                 int N, int log_n) {
    OSTREL_DCHECK(src != nullptr && dst != nullptr && table != nullptr);
    OSTREL_DCHECK(log_n >= 1 && log_n < 31 && N == 1 << log_n);
    OSTREL_DCHECK(q > 0 && (q & 1) == 1 && two_q == 2 * q);
    ntt_paths().inverse({.src = src,
                         .dst = dst,
                         .table = table,
                         .mod = {.two_q = two_q, .q = q, .q_prime = q_prime},
                         .n = N,
                         .log_n = log_n});
}

void forward_ntt_spread(int64_t* support, int64_t* dst, const uint64_t* table, const RowModulus& mod, int log_support,
                        int N) {
    OSTREL_DCHECK(log_support >= 0 && log_support < 31);
    const int n = 1 << log_support;
    OSTREL_DCHECK(n <= N && N % n == 0);
    if (n > 1) forward_ntt(support, support, table, mod.two_q, mod.q, mod.q_prime, n, log_support);
    const int copies = N / n;
    for (int u = 0; u < n; ++u) std::fill_n(dst + static_cast<int64_t>(u) * copies, copies, support[u]);
}

namespace {

// One level of butterflies over `blocks` blocks of 2·half words, block b with twiddle table[b].
template <void (*Butterfly)(int64_t&, int64_t&, int64_t, int64_t, int64_t, int64_t)>
void blocks_stage(const int64_t* in, int64_t* out, const uint64_t* table, const RowModulus& mod, int half, int blocks) {
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    for (int b = 0; b < blocks; ++b) {
        const int64_t w = static_cast<int64_t>(table[b]);
        const int64_t base = static_cast<int64_t>(b) * 2 * half;
        for (int k = 0; k < half; ++k) {
            int64_t x = in[base + k];
            int64_t y = in[base + k + half];
            Butterfly(x, y, w, two_q, q, q_prime);
            out[base + k] = x;
            out[base + k + half] = y;
        }
    }
}

// Positions [start, end) of one block's first half with their partners half further on.
template <void (*Butterfly)(int64_t&, int64_t&, int64_t, int64_t, int64_t, int64_t)>
void split_stage(const int64_t* in, int64_t* out, const uint64_t* twiddle, const RowModulus& mod, int half, int start,
                 int end) {
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const int64_t w = static_cast<int64_t>(twiddle[0]);
    for (int t = 0; t < end - start; ++t) {
        int64_t x = in[t];
        int64_t y = in[t + half];
        Butterfly(x, y, w, two_q, q, q_prime);
        out[t] = x;
        out[t + half] = y;
    }
}

}  // namespace

void unit_ntt_stage(const int64_t* in, int64_t* out, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                    int half, int blocks) {
    OSTREL_DCHECK(half >= 1 && blocks >= 0);
    blocks_stage<ct_butterfly>(in, out, table, {.two_q = two_q, .q = q, .q_prime = q_prime}, half, blocks);
}

void split_ntt_stage(const int64_t* in, int64_t* out, const uint64_t* twiddle, int64_t two_q, int64_t q,
                     int64_t q_prime, int half, int start, int end) {
    OSTREL_DCHECK(0 <= start && start <= end && end <= half);
    split_stage<ct_butterfly>(in, out, twiddle, {.two_q = two_q, .q = q, .q_prime = q_prime}, half, start, end);
}

void unit_intt_stage(const int64_t* in, int64_t* out, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
                     int half, int blocks) {
    OSTREL_DCHECK(half >= 1 && blocks >= 0);
    blocks_stage<gs_butterfly>(in, out, table, {.two_q = two_q, .q = q, .q_prime = q_prime}, half, blocks);
}

void split_intt_stage(const int64_t* in, int64_t* out, const uint64_t* twiddle, int64_t two_q, int64_t q,
                      int64_t q_prime, int half, int start, int end) {
    OSTREL_DCHECK(0 <= start && start <= end && end <= half);
    split_stage<gs_butterfly>(in, out, twiddle, {.two_q = two_q, .q = q, .q_prime = q_prime}, half, start, end);
}

std::vector<TransformStage> plan_ntt_stages(int chunk, int log_n) {
    const int64_t n = int64_t{1} << log_n;
    if (n <= chunk) return {{0, log_n, true}};
    std::vector<TransformStage> plan;
    for (int d = 0;; ++d) {
        plan.push_back({d, d + 1, false});
        if (d + 1 == log_n) break;
        if ((n >> (d + 1)) <= chunk) {
            plan.push_back({d + 1, log_n, false});
            break;
        }
    }
    return plan;
}

std::vector<TransformStage> plan_intt_stages(int chunk, int log_n) {
    const int k = log_n - floor_log2(chunk);
    const int b = k > 0 ? k : 0;
    std::vector<TransformStage> plan{{log_n - 1, b - 1, k <= 0}};
    for (int c = b - 1; c >= 0 && b > 0; --c) plan.push_back({c, c - 1, false});
    return plan;
}

std::vector<FFTStage> plan_fft_stages(int fft_chunk, int log_length) {
    const int a = log_length - floor_log2(fft_chunk);
    std::vector<FFTStage> plan{{log_length - 1, a < 0 ? -1 : a - 1}};
    for (int c = a - 1; c >= 0 && a > 0; --c) plan.push_back({c, c - 1});
    return plan;
}

std::vector<int32_t> inverse_twiddle_order(int32_t log_n) {
    std::vector<int32_t> order;
    order.reserve((size_t{1} << log_n) - 1);
    for (int32_t b = log_n - 1; b >= 0; --b) {
        for (int32_t i = int32_t{1} << b; i < (int32_t{1} << (b + 1)); ++i) order.push_back(i);
    }
    return order;
}

}  // namespace ostrel::fhe
