// GL axis-transform and rotation kernels and their launch routines (gl_kernels.h). One launch per
// transform stage: a thread takes butterflies j = block_y T + thread, stepping by T G, over the
// count = d 2^(a+b-1) butterflies of its limb. Butterfly j of a stage with span h = 2^log_h pairs
// the words p = 2h (j >> log_h) + (j & (h - 1)) and p + h. The butterflies are the host ones, so the
// axis transforms give the host's words; the depth chain scales after its inverse stages where the
// host folds the scale into the kernel, and so agrees with it modulo q only.

#include "ostrel/cuda/kernels/gl_kernels.h"

#include "ostrel/cuda/kernels/device_arithmetic.h"
#include "ostrel/cuda/kernels/launch_rows.h"
#include "ostrel/cuda/kernels/montgomery_kernels.h"
#include "ostrel/cuda/kernels/named_kernels.cuh"
#include "ostrel/cuda/launch_geometry.h"
#include "ostrel/kernels/dcheck.h"

namespace ostrel::fhe {

using device::lg_first;
using device::lg_stride;
using device::mont_product;
using device::sub_if_ge;

namespace {

// Cooley-Tukey: V' = MR(V w); (U, V) -> (sub(U + V', 2q), sub(U + 2q - V', 2q)).
__device__ __forceinline__ void forward_butterfly(const int64_t* src, int64_t* dst, int64_t e, int64_t o, int64_t w,
                                                  int64_t two_q, uint64_t q, uint64_t q_prime) {
    const int64_t x = src[e];
    const int64_t y = mont_product(src[o], w, q, q_prime);
    dst[e] = sub_if_ge(x + y, two_q);
    dst[o] = sub_if_ge(x + two_q - y, two_q);
}

// Gentleman-Sande: (U, V) -> (sub(U + V, 2q), MR(sub(U + 2q - V, 2q) w)).
__device__ __forceinline__ void inverse_butterfly(const int64_t* src, int64_t* dst, int64_t e, int64_t o, int64_t w,
                                                  int64_t two_q, uint64_t q, uint64_t q_prime) {
    const int64_t x = src[e];
    const int64_t y = src[o];
    dst[e] = sub_if_ge(x + y, two_q);
    dst[o] = mont_product(sub_if_ge(x + two_q - y, two_q), w, q, q_prime);
}

// Words e and o of one butterfly and its twiddle's index in the limb's stage table.
struct Butterfly {
    int64_t e;
    int64_t o;
    int64_t twiddle;
};

// One stage over limb blockIdx.x: butterfly j of count is at(j), Cooley-Tukey when CooleyTukey, else
// Gentleman-Sande; the limb's stage table is stage_twiddles + l (length - 1).
template <bool CooleyTukey, class At>
__device__ __forceinline__ void transform_stage(int64_t** in, int64_t** out, const uint64_t* stage_twiddles,
                                                const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime,
                                                int length, int count, At at) {
    const unsigned l = blockIdx.x;
    const int64_t m2 = static_cast<int64_t>(two_q[l]);
    const uint64_t ql = q[l], qp = q_prime[l];
    const uint64_t* w = stage_twiddles + int64_t{l} * (length - 1);
    const int64_t* src = in[l];
    int64_t* dst = out[l];
    for (int64_t j = lg_first(); j < count; j += lg_stride()) {
        const Butterfly b = at(j);
        if constexpr (CooleyTukey)
            forward_butterfly(src, dst, b.e, b.o, static_cast<int64_t>(w[b.twiddle]), m2, ql, qp);
        else
            inverse_butterfly(src, dst, b.e, b.o, static_cast<int64_t>(w[b.twiddle]), m2, ql, qp);
    }
}

}  // namespace

// ---- axis transforms ----

// The axis stages (Cooley-Tukey when CooleyTukey, else Gentleman-Sande). Width stages: twiddle of the
// butterfly's group within its block.
namespace {

template <bool CooleyTukey>
__device__ __forceinline__ void width_stage(int64_t** in, int64_t** out, const uint64_t* stage_twiddles,
                                            const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int h,
                                            int log_h, int m, int length, int count) {
    transform_stage<CooleyTukey>(in, out, stage_twiddles, two_q, q, q_prime, length, count, [=](int64_t j) {
        const int64_t g = j >> log_h;
        const int64_t p = 2 * int64_t{h} * g + (j & (h - 1));
        return Butterfly{p, p + h, g & (m - 1)};
    });
}

// Height stages: twiddle of the butterfly's position within its half-span.
template <bool CooleyTukey>
__device__ __forceinline__ void height_stage(int64_t** in, int64_t** out, const uint64_t* stage_twiddles,
                                             const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int h,
                                             int log_h, int length, int count) {
    transform_stage<CooleyTukey>(in, out, stage_twiddles, two_q, q, q_prime, length, count, [=](int64_t j) {
        const int64_t k = j & (h - 1);
        const int64_t p = 2 * int64_t{h} * (j >> log_h) + k;
        return Butterfly{p, p + h, k};
    });
}

}  // namespace

template <bool CooleyTukey>
__global__ void width_stage_kernel(int64_t** in, int64_t** out, const uint64_t* stage_twiddles, const uint64_t* two_q,
                                   const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int m, int length,
                                   int count) {
    width_stage<CooleyTukey>(in, out, stage_twiddles, two_q, q, q_prime, h, log_h, m, length, count);
}

template <bool CooleyTukey>
__global__ void height_stage_kernel(int64_t** in, int64_t** out, const uint64_t* stage_twiddles, const uint64_t* two_q,
                                    const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int length,
                                    int count) {
    height_stage<CooleyTukey>(in, out, stage_twiddles, two_q, q, q_prime, h, log_h, length, count);
}

// The height twist: the first half of every width x height block by twist_a, the second by twist_b,
// both indexed by the position along the contiguous axis.
__global__ void mont_mult_complex_kernel(int64_t** in, int64_t** out, const uint64_t* twist_a, const uint64_t* twist_b,
                                         const uint64_t* q, const uint64_t* q_prime, int width, int height, int d) {
    const unsigned l = blockIdx.x;
    const uint64_t ql = q[l], qp = q_prime[l];
    const uint64_t* ta = twist_a + int64_t{l} * height;
    const uint64_t* tb = twist_b + int64_t{l} * height;
    const int64_t half = int64_t{width} * height / 2;
    const int64_t count = int64_t{width} * height * d;
    const int64_t* src = in[l];
    int64_t* dst = out[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const uint64_t* t = (i & half) == 0 ? ta : tb;
        dst[i] = mont_product(src[i], static_cast<int64_t>(t[i & (height - 1)]), ql, qp);
    }
}

// ---- depth transform (Rader) ----

// One stage of the length-2^k cyclic transform over the slices index[1 .. 2^k] (slice 0 untouched):
// Gentleman-Sande for the transform, Cooley-Tukey for its inverse.
namespace {

template <bool CooleyTukey>
__device__ __forceinline__ void rader_stage(int64_t** in, int64_t** out, const uint64_t* stage_twiddles,
                                            const uint64_t* index, const uint64_t* two_q, const uint64_t* q,
                                            const uint64_t* q_prime, int h, int log_h, int length, int S, int sl,
                                            int count) {
    transform_stage<CooleyTukey>(in, out, stage_twiddles, two_q, q, q_prime, length, count, [=](int64_t j) {
        const int64_t b = j >> sl;
        const int64_t inner = j & (S - 1);
        const int64_t i = b & (h - 1);
        const int64_t e0 = 2 * int64_t{h} * (b >> log_h) + i;
        return Butterfly{static_cast<int64_t>(index[e0 + 1] << sl) + inner,
                         static_cast<int64_t>(index[e0 + 1 + h] << sl) + inner, i};
    });
}

}  // namespace

template <bool CooleyTukey>
__global__ void rader_stage_kernel(int64_t** in, int64_t** out, const uint64_t* stage_twiddles, const uint64_t* index,
                                   const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int h, int log_h,
                                   int length, int S, int sl, int count) {
    rader_stage<CooleyTukey>(in, out, stage_twiddles, index, two_q, q, q_prime, h, log_h, length, S, sl, count);
}

// Slice s (s = 1 .. 2^k) times kernel entry s - 1.
__global__ void depth_mont_mult_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* kernel, const uint64_t* q,
                                            const uint64_t* q_prime, int length, int S, int sl, int count) {
    const unsigned l = blockIdx.x;
    const uint64_t ql = q[l], qp = q_prime[l];
    const uint64_t* k = kernel + int64_t{l} * length;
    const int64_t* src = in[l] + S;
    int64_t* dst = out[l] + S;
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x)
        dst[i] = mont_product(src[i], static_cast<int64_t>(k[i >> sl]), ql, qp);
}

// destination[i] += source slice 0, for every slice.
__global__ void depth_add_constant_term_cuda_kernel(int64_t** source, int64_t** destination, const uint64_t* two_q,
                                                    int S, int count) {
    const unsigned l = blockIdx.x;
    const int64_t m2 = static_cast<int64_t>(two_q[l]);
    const int64_t* src = source[l];
    int64_t* dst = destination[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) dst[i] = sub_if_ge(dst[i] + src[i & (S - 1)], m2);
}

// destination slice 0 = the sum of the e source slices (a copy of slice 0 when e <= 1).
__global__ void depth_get_constant_term_cuda_kernel(int64_t** source, int64_t** destination, const uint64_t* two_q,
                                                    int /*width*/, int /*height*/, int e, int S) {
    const unsigned l = blockIdx.x;
    const int64_t m2 = static_cast<int64_t>(two_q[l]);
    const int64_t* src = source[l];
    int64_t* dst = destination[l];
    for (int64_t i = threadIdx.x; i < S; i += blockDim.x) {
        int64_t acc = src[i];
        for (int s = 1; s < e; ++s) acc = sub_if_ge(acc + src[int64_t{s} * S + i], m2);
        dst[i] = acc;
    }
}

// destination slice permutation[s] = source slice s.
__global__ void depth_permute_cuda_kernel(int64_t** source, int64_t** destination, const uint64_t* permutation, int S,
                                          int sl, int count) {
    const unsigned l = blockIdx.x;
    const int64_t* src = source[l];
    int64_t* dst = destination[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x)
        dst[static_cast<int64_t>(permutation[i >> sl] << sl) + (i & (S - 1))] = src[i];
}

// ---- the axis stages under their own names (named_kernels.cuh) ----

__global__ void width_ntt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                      const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int m, int length,
                                      int count) {
    width_stage<true>(in, out, twiddles, two_q, q, q_prime, h, log_h, m, length, count);
}

__global__ void width_intt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                       const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int m, int length,
                                       int count) {
    width_stage<false>(in, out, twiddles, two_q, q, q_prime, h, log_h, m, length, count);
}

__global__ void height_ntt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                       const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int /*m*/,
                                       int length, int count) {
    height_stage<false>(in, out, twiddles, two_q, q, q_prime, h, log_h, length, count);
}

__global__ void height_intt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                                        const uint64_t* q, const uint64_t* q_prime, int h, int log_h, int /*m*/,
                                        int length, int count) {
    height_stage<true>(in, out, twiddles, two_q, q, q_prime, h, log_h, length, count);
}

__global__ void rader_ntt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* index,
                                      const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int h,
                                      int log_h, int /*m*/, int length, int S, int sl, int count) {
    rader_stage<false>(in, out, twiddles, index, two_q, q, q_prime, h, log_h, length, S, sl, count);
}

__global__ void rader_intt_cuda_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* index,
                                       const uint64_t* two_q, const uint64_t* q, const uint64_t* q_prime, int h,
                                       int log_h, int /*m*/, int length, int S, int sl, int count) {
    rader_stage<true>(in, out, twiddles, index, two_q, q, q_prime, h, log_h, length, S, sl, count);
}

// ---- rotations and transposition ----

__global__ void width_rotate_polynomial_kernel(int64_t** in, int64_t** out, const int32_t* index, const int32_t* sign,
                                               int count, int p5, int p6, int p7, int p8) {
    const unsigned l = blockIdx.x;
    const int64_t* src = in[l];
    int64_t* dst = out[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const int64_t u = i & p8;
        const int64_t w = u >> p5;
        const int64_t s = (u & p6) + (i & (int64_t{-1} << p7)) + (int64_t{index[w]} << p5);
        dst[i] = src[s] * int64_t{sign[w]};
    }
}

__global__ void height_rotate_polynomial_kernel(int64_t** in, int64_t** out, const int32_t* index, const int32_t* sign,
                                                int count, int p5, int /*p6*/, int p7, int p8, int p9) {
    const unsigned l = blockIdx.x;
    const int64_t* src = in[l];
    int64_t* dst = out[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const int64_t u = i & p9;
        const int64_t v = u >> p5;
        const int64_t k = (v & (int64_t{-1} << p5)) + (u & p7);
        const int64_t s = ((v & ((int64_t{1} << p5) - 1)) << p5) + (i & (int64_t{-1} << p8)) + index[k];
        dst[i] = src[s] * int64_t{sign[k]};
    }
}

__global__ void depth_rotate_polynomial_kernel(int64_t** in, int64_t** out, const int32_t* index, int count, int p4,
                                               int p5) {
    const unsigned l = blockIdx.x;
    const int64_t* src = in[l];
    int64_t* dst = out[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) dst[i] = src[(int64_t{index[i >> p4]} << p4) + (i & p5)];
}

__global__ void transpose_matrix_kernel(int64_t** in, int64_t** out, int count, int p3, int p4, int p5, int p6) {
    const unsigned l = blockIdx.x;
    const int64_t* src = in[l];
    int64_t* dst = out[l];
    for (int64_t i = threadIdx.x; i < count; i += blockDim.x) {
        const int64_t u = i & p6;
        dst[i] = src[(u >> p3) + (i & (int64_t{-1} << p5)) + ((u & p4) << p3)];
    }
}

// ---- launch routines ----

namespace {

unsigned threads_of(int T) { return static_cast<unsigned>(T < 1 ? 1 : T); }
unsigned grid_of(int G) { return static_cast<unsigned>(G < 1 ? 1 : G); }

// The preconditions of an axis transform's launch.
void check_axis_launch(const UnaryRows& rows, const ModulusTables& moduli, const GlAxis& axis, const RowGrid& launch) {
    OSTREL_DCHECK(launch.rows >= 0);
    OSTREL_DCHECK(launch.rows == 0 ||
                  (rows.complete() && moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(axis.a >= 0 && axis.b >= 0 && axis.d >= 0 && axis.a + axis.b < 31);
}

// The shape of the transform stages' launches: L x G blocks of T threads.
LaunchShape stage_shape(const RowGrid& launch) {
    return shape_lg(launch.rows, threads_of(launch.threads), grid_of(launch.grid));
}

// The butterflies per limb of an axis stage: half the limb's words.
int axis_butterflies(const GlAxis& axis) { return static_cast<int>((int64_t{axis.d} << (axis.a + axis.b)) / 2); }

// The shape of a permutation kernel's launch (one block of T threads per row), after its preconditions.
LaunchShape permutation_shape(const UnaryRows& rows, const RowGridLaunch& launch) {
    OSTREL_DCHECK(launch.rows >= 0 && launch.count >= 0);
    OSTREL_DCHECK(launch.rows == 0 || rows.complete());
    return shape_l1(launch.rows < 0 ? 0 : launch.rows, threads_of(launch.threads));
}

}  // namespace

void launch_width_ntt_kernel(const UnaryRows& rows, const uint64_t* twiddles, const ModulusTables& moduli,
                             const GlAxis& axis, const RowGrid& launch) {
    check_axis_launch(rows, moduli, axis, launch);
    if (launch.rows <= 0) return;
    const LaunchShape shape = stage_shape(launch);
    const int count = axis_butterflies(axis);
    const int length = 1 << axis.a;
    for (int i = 0; i < axis.a; ++i) {
        const int m = 1 << i;
        const int log_h = axis.a + axis.b - 1 - i;
        launch_rows_checked(width_stage_kernel<true>, shape, launch.device, i == 0 ? rows.in : rows.out, rows.out,
                            twiddles + (m - 1), moduli.two_q, moduli.q, moduli.q_prime, 1 << log_h, log_h, m, length,
                            count);
    }
}

void launch_width_intt_kernel(const UnaryRows& rows, const uint64_t* inverse_twiddles, const ModulusTables& moduli,
                              const GlAxis& axis, const RowGrid& launch) {
    check_axis_launch(rows, moduli, axis, launch);
    if (launch.rows <= 0) return;
    const LaunchShape shape = stage_shape(launch);
    const int count = axis_butterflies(axis);
    const int length = 1 << axis.a;
    for (int i = 0; i < axis.a; ++i) {
        const int m = 1 << (axis.a - 1 - i);
        const int log_h = axis.b + i;
        launch_rows_checked(width_stage_kernel<false>, shape, launch.device, i == 0 ? rows.in : rows.out, rows.out,
                            inverse_twiddles + (length - 2 * m), moduli.two_q, moduli.q, moduli.q_prime, 1 << log_h,
                            log_h, m, length, count);
    }
}

void launch_height_ntt_kernels(const UnaryRows& rows, const uint64_t* twiddles, const uint64_t* twist_a,
                               const uint64_t* twist_b, const ModulusTables& moduli, const GlAxis& axis,
                               const RowGrid& launch) {
    check_axis_launch(rows, moduli, axis, launch);
    if (launch.rows <= 0) return;
    launch_rows_checked(mont_mult_complex_kernel, shape_l1(launch.rows, threads_of(launch.threads)), launch.device,
                        rows.in, rows.out, twist_a, twist_b, moduli.q, moduli.q_prime, 1 << axis.a, 1 << axis.b,
                        axis.d);
    const LaunchShape shape = stage_shape(launch);
    const int count = axis_butterflies(axis);
    const int length = 1 << axis.b;
    for (int log_h = axis.b - 1; log_h >= 0; --log_h) {
        const int h = 1 << log_h;
        launch_rows_checked(height_stage_kernel<false>, shape, launch.device, rows.out, rows.out,
                            twiddles + (length - 2 * h), moduli.two_q, moduli.q, moduli.q_prime, h, log_h, length,
                            count);
    }
}

void launch_height_intt_kernels(const UnaryRows& rows, const uint64_t* inverse_twiddles, const uint64_t* twist_a,
                                const uint64_t* twist_b, const ModulusTables& moduli, const GlAxis& axis,
                                const RowGrid& launch) {
    check_axis_launch(rows, moduli, axis, launch);
    if (launch.rows <= 0) return;
    const LaunchShape shape = stage_shape(launch);
    const int count = axis_butterflies(axis);
    const int length = 1 << axis.b;
    int64_t** src = rows.in;
    for (int log_h = 0; log_h < axis.b; ++log_h) {
        const int h = 1 << log_h;
        launch_rows_checked(height_stage_kernel<true>, shape, launch.device, src, rows.out, inverse_twiddles + (h - 1),
                            moduli.two_q, moduli.q, moduli.q_prime, h, log_h, length, count);
        src = rows.out;
    }
    launch_rows_checked(mont_mult_complex_kernel, shape_l1(launch.rows, threads_of(launch.threads)), launch.device, src,
                        rows.out, twist_a, twist_b, moduli.q, moduli.q_prime, 1 << axis.a, 1 << axis.b, axis.d);
}

void launch_depth_transform_kernels(const UnaryRows& rows, int64_t** work, const RaderTables& tables,
                                    const ModulusTables& moduli, const RaderAxis& axis, const RowGrid& launch) {
    OSTREL_DCHECK(launch.rows >= 0);
    OSTREL_DCHECK(launch.rows == 0 ||
                  (rows.complete() && moduli.two_q != nullptr && moduli.q != nullptr && moduli.q_prime != nullptr));
    OSTREL_DCHECK(axis.a >= 0 && axis.b >= 0 && axis.k >= 0 && axis.a + axis.b + axis.k < 31);
    OSTREL_DCHECK(axis.e == (1 << axis.k) + 1);
    OSTREL_DCHECK(launch.rows <= 0 || work != nullptr);
    if (launch.rows <= 0) return;
    const int sl = axis.a + axis.b;
    const int S = 1 << sl;
    const int length = 1 << axis.k;
    const int count = static_cast<int>((int64_t{length} << sl) / 2);
    const LaunchShape lg = stage_shape(launch);
    const LaunchShape l1 = shape_l1(launch.rows, threads_of(launch.threads));
    // 1. The DIF stages, from in (through the index table) into work.
    int64_t** src = rows.in;
    for (int log_h = axis.k - 1; log_h >= 0; --log_h) {
        const int h = 1 << log_h;
        launch_rows_checked(rader_stage_kernel<false>, lg, launch.device, src, work, tables.twiddles + (length - 2 * h),
                            tables.index, moduli.two_q, moduli.q, moduli.q_prime, h, log_h, length, S, sl, count);
        src = work;
    }
    // 2. The pointwise product with the kernel, slice by slice.
    launch_rows_checked(depth_mont_mult_cuda_kernel, l1, launch.device, work, work, tables.kernel, moduli.q,
                        moduli.q_prime, length, S, sl, length * S);
    // 3. The DIT stages in place.
    for (int log_h = 0; log_h < axis.k; ++log_h) {
        const int h = 1 << log_h;
        launch_rows_checked(rader_stage_kernel<true>, lg, launch.device, work, work, tables.inverse_twiddles + (h - 1),
                            tables.index, moduli.two_q, moduli.q, moduli.q_prime, h, log_h, length, S, sl, count);
    }
    // 4. The scale (1 / 2^k in Montgomery form), 5. plus input slice 0, 6. slice 0 = the sum of all
    // input slices, 7. the slices to their output places.
    launch_mont_enter_kernel({.in = work, .out = work}, tables.scale, moduli,
                             {.rows = launch.rows,
                              .count = axis.e * S,
                              .threads = static_cast<int>(threads_of(launch.threads)),
                              .grid = static_cast<int>(grid_of(launch.grid)),
                              .device = launch.device});
    launch_rows_checked(depth_add_constant_term_cuda_kernel, l1, launch.device, rows.in, work, moduli.two_q, S,
                        axis.e * S);
    launch_rows_checked(depth_get_constant_term_cuda_kernel, l1, launch.device, rows.in, work, moduli.two_q,
                        1 << axis.a, 1 << axis.b, axis.e, S);
    launch_rows_checked(depth_permute_cuda_kernel, l1, launch.device, work, rows.out, tables.permutation, S, sl,
                        axis.e * S);
}

void launch_width_rotate_polynomial_kernel(const UnaryRows& rows, const int32_t* index, const int32_t* sign,
                                           const PermutationBits& bits, const RowGridLaunch& launch) {
    launch_rows_checked(width_rotate_polynomial_kernel, permutation_shape(rows, launch), launch.device, rows.in,
                        rows.out, index, sign, launch.count, bits.p5, bits.p6, bits.p7, bits.p8);
}

void launch_height_rotate_polynomial_kernel(const UnaryRows& rows, const int32_t* index, const int32_t* sign,
                                            const PermutationBits& bits, const RowGridLaunch& launch) {
    launch_rows_checked(height_rotate_polynomial_kernel, permutation_shape(rows, launch), launch.device, rows.in,
                        rows.out, index, sign, launch.count, bits.p5, bits.p6, bits.p7, bits.p8, bits.p9);
}

void launch_depth_rotate_polynomial_kernel(const UnaryRows& rows, const int32_t* index, const PermutationBits& bits,
                                           const RowGridLaunch& launch) {
    launch_rows_checked(depth_rotate_polynomial_kernel, permutation_shape(rows, launch), launch.device, rows.in,
                        rows.out, index, launch.count, bits.p4, bits.p5);
}

void launch_transpose_matrix_kernel(const UnaryRows& rows, const PermutationBits& bits, const RowGridLaunch& launch) {
    launch_rows_checked(transpose_matrix_kernel, permutation_shape(rows, launch), launch.device, rows.in, rows.out,
                        launch.count, bits.p3, bits.p4, bits.p5, bits.p6);
}

}  // namespace ostrel::fhe
