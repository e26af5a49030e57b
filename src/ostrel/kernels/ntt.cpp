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
    static const NttPaths paths = [] {
        switch (supported_simd_level()) {
            case SimdLevel::avx512:
                if (supports_avx512_ifma())
                    return NttPaths{kernel_paths::forward_ntt_avx512_ifma, kernel_paths::inverse_ntt_avx512_ifma};
                return NttPaths{kernel_paths::forward_ntt_avx512, kernel_paths::inverse_ntt_avx512};
            case SimdLevel::avx2:
                return NttPaths{kernel_paths::forward_ntt_avx2, kernel_paths::inverse_ntt_avx2};
            default:
                return NttPaths{kernel_paths::forward_ntt_portable, kernel_paths::inverse_ntt_portable};
        }
    }();
    return paths;
}

int floor_log2(int x) { return static_cast<int>(std::floor(std::log2(static_cast<double>(x)))); }

}  // namespace

namespace kernel_paths {

void forward_ntt_portable(const NttArgs& args) {
    const int N = args.n;
    const int64_t two_q = args.mod.two_q, q = args.mod.q, q_prime = args.mod.q_prime;
    int64_t* dst = args.dst;
    if (args.src != dst) std::memcpy(dst, args.src, sizeof(int64_t) * static_cast<size_t>(N));
    for (int s = 0; s < args.log_n; ++s) {
        const int d = N >> s;
        const int half = d >> 1;
        const uint64_t* w = args.table + (1 << s) - 1;
        for (int b = 0; b < (1 << s); ++b) {
            const int64_t wb = static_cast<int64_t>(w[b]);
            int64_t* x = dst + static_cast<int64_t>(b) * d;
            for (int k = 0; k < half; ++k) ct_butterfly(x[k], x[k + half], wb, two_q, q, q_prime);
        }
    }
}

void inverse_ntt_portable(const NttArgs& args) {
    const int N = args.n;
    const int64_t two_q = args.mod.two_q, q = args.mod.q, q_prime = args.mod.q_prime;
    int64_t* dst = args.dst;
    if (args.src != dst) std::memcpy(dst, args.src, sizeof(int64_t) * static_cast<size_t>(N));
    for (int half = 1; half < N; half <<= 1) {
        const int blocks = N / (2 * half);
        const uint64_t* w = args.table + N - 2 * blocks;
        for (int b = 0; b < blocks; ++b) {
            const int64_t wb = static_cast<int64_t>(w[b]);
            int64_t* x = dst + static_cast<int64_t>(b) * 2 * half;
            for (int k = 0; k < half; ++k) gs_butterfly(x[k], x[k + half], wb, two_q, q, q_prime);
        }
    }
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
