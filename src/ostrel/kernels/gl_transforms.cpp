#include "ostrel/kernels/gl_transforms.h"

#include <algorithm>

#include "ostrel/kernels/cyclic_ntt.h"
#include "ostrel/kernels/gl_transform_paths.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/kernels/row_args.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

inline int64_t reduce_once(int64_t x, int64_t m) { return x >= m ? x - m : x; }

inline void copy_words(const int64_t* src, int64_t* dst, int64_t n) {
    if (src != dst) std::copy(src, src + n, dst);
}

// (x, y) -> (x + w y, x - w y) over n words of two rows.
// The row loops run eight words at a time where the CPU has AVX-512 (same words), the tail portably.
bool use_avx512() {
    static const bool yes = supported_simd_level() == SimdLevel::avx512;
    return yes;
}

inline void ct_butterfly_rows(int64_t* x, int64_t* y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    const int64_t start = use_avx512() ? gl_paths::ct_rows_avx512(x, y, w, two_q, q, q_prime, n) : 0;
    for (int64_t k = start; k < n; ++k) {
        const int64_t a = x[k];
        const int64_t t = mont_product(w, y[k], q, q_prime);
        x[k] = reduce_once(a + t, two_q);
        y[k] = reduce_once(a + two_q - t, two_q);
    }
}

// (x, y) -> (x + y, w (x - y)) over n words of two rows.
inline void gs_butterfly_rows(int64_t* x, int64_t* y, int64_t w, int64_t two_q, int64_t q, int64_t q_prime, int64_t n) {
    const int64_t start = use_avx512() ? gl_paths::gs_rows_avx512(x, y, w, two_q, q, q_prime, n) : 0;
    for (int64_t k = start; k < n; ++k) {
        const int64_t a = x[k];
        const int64_t b = y[k];
        x[k] = reduce_once(a + b, two_q);
        y[k] = mont_product(w, a >= b ? a - b : a - b + two_q, q, q_prime);
    }
}

inline void mont_scale_row(int64_t* v, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    const int64_t start = use_avx512() ? gl_paths::scale_row_avx512(v, c, 2 * q, q, q_prime, n) : 0;
    for (int64_t k = start; k < n; ++k) v[k] = mont_product(v[k], c, q, q_prime);
}

}  // namespace

void ntt_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime, int L,
              int log_l, int64_t W) {
    copy_words(src, dst, int64_t{L} * W);
    int64_t span = int64_t{L} * W;
    for (int s = 0; s < log_l; ++s) {
        const int64_t half = span / 2;
        const int64_t blocks = int64_t{1} << s;
        for (int64_t b = 0; b < blocks; ++b) {
            const auto w = static_cast<int64_t>(table[blocks - 1 + b]);
            int64_t* x = dst + b * span;
            ct_butterfly_rows(x, x + half, w, two_q, q, q_prime, half);
        }
        span = half;
    }
}

void intt_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q, int64_t q_prime,
               int L, int log_l, int64_t W) {
    copy_words(src, dst, int64_t{L} * W);
    int64_t e = W;
    const uint64_t* next = table;
    for (int s = log_l - 1; s >= 0; --s) {
        const int64_t blocks = int64_t{1} << s;
        for (int64_t b = 0; b < blocks; ++b) {
            const auto w = static_cast<int64_t>(next[b]);
            int64_t* x = dst + 2 * e * b;
            gs_butterfly_rows(x, x + e, w, two_q, q, q_prime, e);
        }
        next += blocks;
        e *= 2;
    }
}

void cyclic_ntt_dif_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q,
                         int64_t q_prime, int L, int log_l, int64_t W) {
    copy_words(src, dst, int64_t{L} * W);
    for (int i = 0; i < log_l; ++i) {
        const int half = L >> (i + 1);
        for (int start = 0; start < L; start += 2 * half) {
            int64_t* v = dst + int64_t{start} * W;
            for (int k = 0; k < half; ++k)
                gs_butterfly_rows(v + int64_t{k} * W, v + int64_t{k + half} * W, static_cast<int64_t>(table[k]), two_q,
                                  q, q_prime, W);
        }
        table += half;
    }
}

void cyclic_ntt_dit_rows(const int64_t* src, int64_t* dst, const uint64_t* table, int64_t two_q, int64_t q,
                         int64_t q_prime, int L, int log_l, int64_t W) {
    copy_words(src, dst, int64_t{L} * W);
    int d = 1;
    for (int n = log_l - 1; n >= 0; --n) {
        for (int start = 0; start < L; start += 2 * d) {
            int64_t* v = dst + int64_t{start} * W;
            for (int j = 0; j < d; ++j)
                ct_butterfly_rows(v + int64_t{j} * W, v + int64_t{j + d} * W, static_cast<int64_t>(table[j]), two_q, q,
                                  q_prime, W);
        }
        table += d;
        d *= 2;
    }
}

void twisted_cyclic_ntt(const int64_t* src, int64_t* dst, const uint64_t* table, const uint64_t* twist_a,
                        const uint64_t* twist_b, int64_t two_q, int64_t q, int64_t q_prime, int length, int log_l,
                        int count) {
    copy_words(src, dst, int64_t{length} * count);
    if (count < 2) return;
    const int half = count / 2;
    for (int c = 0; c < 2 * half; ++c) {
        const uint64_t* twist = c < half ? twist_a : twist_b;
        int64_t* v = dst + int64_t{c} * length;
        for (int k = 0; k < length; ++k) v[k] = mont_product(v[k], static_cast<int64_t>(twist[k]), q, q_prime);
        cyclic_ntt_dif(v, v, table, two_q, q, q_prime, length, log_l);
    }
}

void twisted_cyclic_intt(const int64_t* src, int64_t* dst, const uint64_t* table, const uint64_t* twist_a,
                         const uint64_t* twist_b, int64_t two_q, int64_t q, int64_t q_prime, int length, int log_l,
                         int count) {
    copy_words(src, dst, int64_t{length} * count);
    if (count < 2) return;
    const int half = count / 2;
    for (int c = 0; c < 2 * half; ++c) {
        const uint64_t* twist = c < half ? twist_a : twist_b;
        int64_t* v = dst + int64_t{c} * length;
        cyclic_ntt_dit(v, v, table, two_q, q, q_prime, length, log_l);
        for (int k = 0; k < length; ++k) v[k] = mont_product(v[k], static_cast<int64_t>(twist[k]), q, q_prime);
    }
}

namespace {

// The tables of one Rader transform: the twiddles of the length-L cyclic DIF and DIT transforms, the
// kernel times the scale, and the input and output orderings of the rows.
struct RaderTables {
    const uint64_t* dif_table = nullptr;
    const uint64_t* dit_table = nullptr;
    const int64_t* factors = nullptr;
    const uint64_t* in_perm = nullptr;
    const uint64_t* out_perm = nullptr;
};

// L = 2^log_l work rows of W words.
struct RaderShape {
    int L = 0;
    int log_l = 0;
    int64_t W = 0;
};

// Rader with one pass per step (any L, L = 1 and 2 included): gather and row sum, DIF, kernel product,
// DIT, final addition. A holds L rows and S one.
void rader_by_steps(const int64_t* src, int64_t* dst, const RaderTables& tables, const RowModulus& mod,
                    const RaderShape& shape, int64_t* A, int64_t* S) {
    const uint64_t* dif_table = tables.dif_table;
    const uint64_t* dit_table = tables.dit_table;
    const int64_t* factors = tables.factors;
    const uint64_t* in_perm = tables.in_perm;
    const uint64_t* out_perm = tables.out_perm;
    const int64_t two_q = mod.two_q, q = mod.q, q_prime = mod.q_prime;
    const int L = shape.L, log_l = shape.log_l;
    const int64_t W = shape.W;
    std::copy(src, src + W, S);
    for (int t = 0; t < L; ++t) {
        const int64_t* r = src + static_cast<int64_t>(in_perm[t + 1]) * W;
        int64_t* a = A + int64_t{t} * W;
        for (int64_t k = 0; k < W; ++k) {
            a[k] = r[k];
            S[k] = reduce_once(S[k] + r[k], two_q);
        }
    }
    cyclic_ntt_dif_rows(A, A, dif_table, two_q, q, q_prime, L, log_l, W);
    for (int t = 0; t < L; ++t) mont_scale_row(A + int64_t{t} * W, factors[t], q, q_prime, W);
    cyclic_ntt_dit_rows(A, A, dit_table, two_q, q, q_prime, L, log_l, W);
    for (int t = 1; t <= L; ++t) {
        const int64_t* a = A + int64_t{t - 1} * W;
        int64_t* out = dst + static_cast<int64_t>(out_perm[t]) * W;
        for (int64_t k = 0; k < W; ++k) out[k] = reduce_once(src[k] + a[k], two_q);
    }
    std::copy(S, S + W, dst);
}

}  // namespace

void rader_ntt(const int64_t* src, int64_t* dst, const uint64_t* dif_table, const uint64_t* dit_table, int64_t scale,
               const uint64_t* kernel, const uint64_t* in_perm, const uint64_t* out_perm, int64_t two_q, int64_t q,
               int64_t q_prime, int L, int rows, int log_l, int64_t W, int64_t* work) {
    (void)rows;  // always L + 1: row 0 and the L rows the orderings address
    int64_t* A = work;
    int64_t* S = work + int64_t{L} * W;
    int64_t* factors = S + W;  // kernel x scale: the final step is then a plain addition
    for (int t = 0; t < L; ++t) factors[t] = mont_product(static_cast<int64_t>(kernel[t]), scale, q, q_prime);
    const RowModulus mod{.two_q = two_q, .q = q, .q_prime = q_prime};
    if (log_l < 2) {
        rader_by_steps(src, dst,
                       {.dif_table = dif_table,
                        .dit_table = dit_table,
                        .factors = factors,
                        .in_perm = in_perm,
                        .out_perm = out_perm},
                       mod, {.L = L, .log_l = log_l, .W = W}, A, S);
        return;
    }
    // The same steps with the gather, the row sum, the kernel product and the final addition fused into
    // the first and last stages of the two transforms: the work rows are walked 2 log L times, no more.
    auto in_row = [&](int t) { return src + static_cast<int64_t>(in_perm[t + 1]) * W; };
    std::copy(src, src + W, S);
    // First DIF stage straight from rows g^t; its sums x + y build the row sum (the zero-frequency output)
    // as well: a sum reduced once per step is the sum mod 2q in any order.
    const int half = L / 2;
    for (int k = 0; k < half; ++k) {
        const int64_t* x = in_row(k);
        const int64_t* y = in_row(k + half);
        int64_t* u = A + int64_t{k} * W;
        int64_t* v = A + int64_t{k + half} * W;
        const auto w = static_cast<int64_t>(dif_table[k]);
        const int64_t first =
            use_avx512() ? gl_paths::rader_first_avx512(x, y, {.row0 = u, .row1 = v}, S, w, mod, W) : 0;
        for (int64_t j = first; j < W; ++j) {
            const int64_t a = x[j];
            const int64_t b = y[j];
            const int64_t sum = reduce_once(a + b, two_q);
            u[j] = sum;
            S[j] = reduce_once(S[j] + sum, two_q);
            v[j] = mont_product(w, a >= b ? a - b : a - b + two_q, q, q_prime);
        }
    }
    const uint64_t* table = dif_table + half;
    for (int i = 1; i < log_l - 1; ++i) {
        const int h = L >> (i + 1);
        for (int start = 0; start < L; start += 2 * h) {
            int64_t* blk = A + int64_t{start} * W;
            for (int k = 0; k < h; ++k)
                gs_butterfly_rows(blk + int64_t{k} * W, blk + int64_t{k + h} * W, static_cast<int64_t>(table[k]), two_q,
                                  q, q_prime, W);
        }
        table += h;
    }
    // Last DIF stage (half-span 1) with the kernel product of both outputs.
    for (int t = 0; t < L; t += 2) {
        int64_t* u = A + int64_t{t} * W;
        int64_t* v = u + W;
        const int64_t fu = factors[t];
        const int64_t fv = mont_product(static_cast<int64_t>(table[0]), factors[t + 1], q, q_prime);
        const int64_t first =
            use_avx512() ? gl_paths::rader_last_dif_avx512({.row0 = u, .row1 = v}, fu, fv, mod, W) : 0;
        for (int64_t j = first; j < W; ++j) {
            const int64_t a = u[j];
            const int64_t b = v[j];
            u[j] = mont_product(reduce_once(a + b, two_q), fu, q, q_prime);
            v[j] = mont_product(a >= b ? a - b : a - b + two_q, fv, q, q_prime);
        }
    }
    // DIT stages but the last, in place.
    const uint64_t* back = dit_table;
    int d = 1;
    for (; d < half; d *= 2) {
        for (int start = 0; start < L; start += 2 * d) {
            int64_t* blk = A + int64_t{start} * W;
            for (int j = 0; j < d; ++j)
                ct_butterfly_rows(blk + int64_t{j} * W, blk + int64_t{j + d} * W, static_cast<int64_t>(back[j]), two_q,
                                  q, q_prime, W);
        }
        back += d;
    }
    // Last DIT stage (half-span L/2) writes dst row g^-t = row 0 + convolution[t] straight away. Rows
    // 1 .. L of src were all read by the first stage and row 0 is written last, so src may equal dst.
    for (int j = 0; j < half; ++j) {
        const int64_t* x = A + int64_t{j} * W;
        const int64_t* y = A + int64_t{j + half} * W;
        int64_t* out_x = dst + static_cast<int64_t>(out_perm[j + 1]) * W;
        int64_t* out_y = dst + static_cast<int64_t>(out_perm[j + half + 1]) * W;
        const auto w = static_cast<int64_t>(back[j]);
        const int64_t first =
            use_avx512() ? gl_paths::rader_last_dit_avx512(x, y, src, {.row0 = out_x, .row1 = out_y}, w, mod, W) : 0;
        for (int64_t k = first; k < W; ++k) {
            const int64_t a = x[k];
            const int64_t t = mont_product(w, y[k], q, q_prime);
            const int64_t r0 = src[k];
            out_x[k] = reduce_once(r0 + reduce_once(a + t, two_q), two_q);
            out_y[k] = reduce_once(r0 + reduce_once(a + two_q - t, two_q), two_q);
        }
    }
    std::copy(S, S + W, dst);
}

}  // namespace ostrel::fhe
