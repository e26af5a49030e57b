// NTT and INTT kernels and their launch routines (ntt_kernels.h). A block of t threads holds 2t
// words of one limb in shared memory for all the stages it runs and touches global memory once
// on entry and once on exit; every thread makes one butterfly per stage, stages separated by
// block barriers. Twiddle of a stage: the group of the pair's first word, found from the thread's
// own element (j or g) shifted by the stage's group size.
//
// Dense kernels: block y holds the contiguous run of words 2t y .. 2t y + 2t - 1, which contains
// whole groups of the stages with span <= t.
// Sparse kernels: viewing the limb as 2^(s+1) rows of t words, block y holds the 2^r columns
// y 2^r .. y 2^r + 2^r - 1 (r = log t - s) of every row; the stages with span >= 2t only combine
// words of one column. Thread tid owns element g = (tid >> r) t + (tid & (2^r - 1)) + (y << r) of
// the first half and g + N/2 of the second: shared word i holds row i >> r, column i & (2^r - 1).

#include "ostrel/cuda/kernels/ntt_kernels.h"

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/launch_geometry.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

using device::mont_product;
using device::sub_if_ge;

namespace {

// Cooley-Tukey: V' = MR(V w); (U, V) -> (sub(U + V', 2q), sub(U + 2q - V', 2q)).
__device__ __forceinline__ void forward_butterfly(int64_t* u, int64_t* v, int64_t w, int64_t two_q, uint64_t q,
                                                  uint64_t q_prime) {
    const int64_t x = *u;
    const int64_t y = mont_product(*v, w, q, q_prime);
    *u = sub_if_ge(x + y, two_q);
    *v = sub_if_ge(x + two_q - y, two_q);
}

// Gentleman-Sande: (U, V) -> (sub(U + V, 2q), MR(sub(U + 2q - V, 2q) w)).
__device__ __forceinline__ void inverse_butterfly(int64_t* u, int64_t* v, int64_t w, int64_t two_q, uint64_t q,
                                                  uint64_t q_prime) {
    const int64_t x = *u;
    const int64_t y = *v;
    *u = sub_if_ge(x + y, two_q);
    *v = mont_product(sub_if_ge(x + two_q - y, two_q), w, q, q_prime);
}

// The first word of the thread's pair when pairs lie h apart (h a power of two): the thread's
// number with a zero inserted above its low log h bits.
__device__ __forceinline__ int pair_first(int tid, int h) { return 2 * (tid & ~(h - 1)) + (tid & (h - 1)); }

// A stage's pairs of the thread: span h, twiddle w.
struct StagePairs {
    int h;
    int64_t w;
};

// The frame of every kernel, over limb blockIdx.x: the thread's words a and b go to shared words tid
// and tid + t; for k in [begin, end) the thread makes the butterfly of stage k on the pair
// (e, e + h), e = pair_first(tid, h), where stage(k) gives h and w (Cooley-Tukey when CooleyTukey,
// else Gentleman-Sande), a block barrier after each stage; then the words go back to a and b of out.
template <bool CooleyTukey, class Stage>
__device__ __forceinline__ void run_stages(int64_t** in, int64_t** out, const uint64_t* two_q, const uint64_t* q,
                                           const uint64_t* q_prime, int64_t a, int64_t b, int begin, int end,
                                           Stage stage) {
    OSTREL_DYNAMIC_SHARED(int64_t, shared_memory);
    const unsigned l = blockIdx.x;
    const int t = static_cast<int>(blockDim.x);
    const int tid = static_cast<int>(threadIdx.x);
    const int64_t m = static_cast<int64_t>(two_q[l]);
    const uint64_t ql = q[l], qp = q_prime[l];
    shared_memory[tid] = in[l][a];
    shared_memory[tid + t] = in[l][b];
    __syncthreads();
    for (int k = begin; k < end; ++k) {
        const StagePairs pairs = stage(k);
        const int e = pair_first(tid, pairs.h);
        if constexpr (CooleyTukey)
            forward_butterfly(&shared_memory[e], &shared_memory[e + pairs.h], pairs.w, m, ql, qp);
        else
            inverse_butterfly(&shared_memory[e], &shared_memory[e + pairs.h], pairs.w, m, ql, qp);
        __syncthreads();
    }
    out[l][a] = shared_memory[tid];
    out[l][b] = shared_memory[tid + t];
}

// The thread's element g of the first half in a sparse kernel.
__device__ __forceinline__ int64_t sparse_element(int s, int log_t) {
    const int r = log_t - s;
    const int tid = static_cast<int>(threadIdx.x);
    return int64_t{tid >> r} * blockDim.x + (tid & ((1 << r) - 1)) + (int64_t{blockIdx.y} << r);
}

// The first word of block y's run in a dense kernel.
__device__ __forceinline__ int64_t dense_base() { return int64_t{2} * blockDim.x * blockIdx.y; }

}  // namespace

__global__ void ntt_sparse_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                       const uint64_t* q, const uint64_t* q_prime, int s, int N, int logN, int log_t) {
    const int t = static_cast<int>(blockDim.x);
    const int64_t g = sparse_element(s, log_t);
    const uint64_t* w = twiddles + int64_t{blockIdx.x} * (N - 1);
    run_stages<true>(in, out, two_q, q, q_prime, g, g + (N >> 1), 0, s, [=](int k) {
        // limb span N >> (k + 1)
        return StagePairs{t >> k, static_cast<int64_t>(w[(int64_t{1} << k) - 1 + (g >> (logN - 1 - k))])};
    });
}

__global__ void ntt_dense_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                      const uint64_t* q, const uint64_t* q_prime, int first_stage, int N, int logN) {
    const int t = static_cast<int>(blockDim.x);
    const int64_t base = dense_base() + threadIdx.x;
    const int64_t j = int64_t{t} * blockIdx.y + threadIdx.x;
    const uint64_t* w = twiddles + int64_t{blockIdx.x} * (N - 1);
    run_stages<true>(in, out, two_q, q, q_prime, base, base + t, first_stage, logN, [=](int k) {
        return StagePairs{N >> (k + 1), static_cast<int64_t>(w[(int64_t{1} << k) - 1 + (j >> (logN - 1 - k))])};
    });
}

__global__ void intt_dense_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* inverse_twiddles,
                                       const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int s, int N,
                                       int logN) {
    const int t = static_cast<int>(blockDim.x);
    const int64_t base = dense_base() + threadIdx.x;
    const int64_t j = int64_t{t} * blockIdx.y + threadIdx.x;
    const uint64_t* w = inverse_twiddles + int64_t{blockIdx.x} * (N - 1);
    run_stages<false>(in, out, two_q, q, q_prime, base, base + t, 0, logN - s, [=](int u) {
        const int64_t groups = int64_t{N} >> (u + 1);
        return StagePairs{1 << u, static_cast<int64_t>(w[N - 2 * groups + (j >> u)])};
    });
}

__global__ void intt_sparse_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* inverse_twiddles,
                                        const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int s, int N,
                                        int logN, int log_t) {
    const int t = static_cast<int>(blockDim.x);
    const int64_t g = sparse_element(s, log_t);
    const uint64_t* w = inverse_twiddles + int64_t{blockIdx.x} * (N - 1);
    run_stages<false>(in, out, two_q, q, q_prime, g, g + (N >> 1), 0, s, [=](int v) {
        const int64_t groups = int64_t{1} << (s - 1 - v);
        // limb span 2t 2^v
        return StagePairs{(t >> s) << (v + 1), static_cast<int64_t>(w[N - 2 * groups + (g >> (logN - s + v))])};
    });
}

// ---- launch routines ----

namespace {

struct NttSplit {
    LaunchShape shape;
    int log_t;
    int s;  // stages of the sparse kernel; 0 when the dense kernel covers the limb
};

NttSplit ntt_split(int L, int N, int logN, int thread_count) {
    const LaunchShape shape = shape_ntt(static_cast<unsigned>(L), static_cast<unsigned>(N),
                                        static_cast<unsigned>(thread_count < 1 ? 1 : thread_count));
    int log_t = 0;
    while ((shape.block.x >> (log_t + 1)) != 0) ++log_t;
    const int s = logN - log_t - 1;
    return {shape, log_t, s > 0 ? s : 0};
}

}  // namespace

void launch_ntt_kernels(const UnaryRows& rows, const uint64_t* twiddles, const ModulusTables& moduli, int logN,
                        const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 ||
                  (rows.complete() && moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (logN >= 1 && logN < 31 && launch.count == 1 << logN));
    if (launch.rows <= 0) return;
    const NttSplit split = ntt_split(launch.rows, launch.count, logN, launch.threads);
    if (split.s > 0) {
        launch_checked(ntt_sparse_cuda_kernel, split.shape, launch.device, rows.in, rows.out, twiddles, moduli.two_q,
                       moduli.q, moduli.q_prime, split.s, launch.count, logN, split.log_t);
        launch_checked(ntt_dense_cuda_kernel, split.shape, launch.device, rows.out, rows.out, twiddles, moduli.two_q,
                       moduli.q, moduli.q_prime, split.s, launch.count, logN);
    } else {
        launch_checked(ntt_dense_cuda_kernel, split.shape, launch.device, rows.in, rows.out, twiddles, moduli.two_q,
                       moduli.q, moduli.q_prime, 0, launch.count, logN);
    }
}

void launch_intt_kernels(const UnaryRows& rows, const uint64_t* inverse_twiddles, const ModulusTables& moduli, int logN,
                         const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.valid());
    OSTREL_DCHECK(launch.rows == 0 ||
                  (rows.complete() && moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(launch.rows == 0 || (logN >= 1 && logN < 31 && launch.count == 1 << logN));
    if (launch.rows <= 0) return;
    const NttSplit split = ntt_split(launch.rows, launch.count, logN, launch.threads);
    if (split.s > 0) {
        launch_checked(intt_dense_cuda_kernel, split.shape, launch.device, rows.in, rows.out, inverse_twiddles,
                       moduli.two_q, moduli.q, moduli.q_prime, split.s, launch.count, logN);
        launch_checked(intt_sparse_cuda_kernel, split.shape, launch.device, rows.out, rows.out, inverse_twiddles,
                       moduli.two_q, moduli.q, moduli.q_prime, split.s, launch.count, logN, split.log_t);
    } else {
        launch_checked(intt_dense_cuda_kernel, split.shape, launch.device, rows.in, rows.out, inverse_twiddles,
                       moduli.two_q, moduli.q, moduli.q_prime, 0, launch.count, logN);
    }
}

}  // namespace ostrel::fhe
