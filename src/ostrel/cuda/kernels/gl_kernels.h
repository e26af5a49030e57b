#pragma once
// Launch routines of the GL axis-transform and rotation kernels (gl_kernels.cu): the device twins of
// the row transforms of kernels/gl_transforms.h and the permutation loops of kernels/gl_permutations.h.
// A row (one limb) is a flat array of words; an axis of length 2^a with stride 2^b words repeats in
// d blocks of 2^(a+b) words. Lazy residues: inputs in [0, 2q), outputs in [0, 2q). Per-limb tables
// are indexed by the limb: 2q, q, q' (q q' = -1 mod 2^62); twiddles hold length - 1 words per limb in
// the host layouts, twists and Rader kernels one word per position per limb.
//
// Every transform stage is one launch of the LG shape (grid (L, G), block T); the element steps of the
// height twist and the depth chain and the four permutations use the L1 shape (grid (L, 1), block T).
// Each launch is checked at once (std::runtime_error "CUDA Error: ...") and a failed launch stops the
// routine; nothing waits for the device. L = 0 launches nothing. in and out may be the same rows for
// the transforms; the permutations need distinct rows.

#include <stdint.h>

namespace ostrel::fhe {

class CudaDevice;

// Negacyclic transform along the axis (a, b) of d blocks: ntt_rows of 2^a rows of 2^b words on every
// block, same words. Stage i has 2^i groups per block and reads twiddles 2^i - 1 .. 2^(i+1) - 2.
void launch_width_ntt_kernel(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* two_q,
                             const uint64_t* q, const uint64_t* q_prime, int L, int a, int b, int d, int T, int G,
                             const CudaDevice& device);
// Its Gentleman-Sande inverse without the factor 2^-a: intt_rows on every block, same words.
void launch_width_intt_kernel(int64_t** in, int64_t** out, const uint64_t* inverse_twiddles, const uint64_t* two_q,
                              const uint64_t* q, const uint64_t* q_prime, int L, int a, int b, int d, int T, int G,
                              const CudaDevice& device);

// Twisted cyclic transform of every run of 2^b contiguous words, rows of 2^a runs repeated over d
// blocks: the first half of the runs of a block is multiplied by twist_a, the second by twist_b (2^b
// words per limb each), then transformed by cyclic_ntt_dif. twisted_cyclic_ntt per block, same words.
void launch_height_ntt_kernels(int64_t** in, int64_t** out, const uint64_t* twiddles, const uint64_t* twist_a,
                               const uint64_t* twist_b, const uint64_t* two_q, const uint64_t* q,
                               const uint64_t* q_prime, int L, int a, int b, int d, int T, int G,
                               const CudaDevice& device);
// cyclic_ntt_dit first, then the twist: twisted_cyclic_intt per block, same words.
void launch_height_intt_kernels(int64_t** in, int64_t** out, const uint64_t* inverse_twiddles, const uint64_t* twist_a,
                                const uint64_t* twist_b, const uint64_t* two_q, const uint64_t* q,
                                const uint64_t* q_prime, int L, int a, int b, int d, int T, int G,
                                const CudaDevice& device);

// The transform of length e = 2^k + 1 along the slices of S = 2^(a+b) words by Rader's algorithm (the
// forward or the inverse one by the kernel table): out slice permutation[0] = the sum of the e input
// slices; for t = 1 .. 2^k, out slice permutation[index[t]] = in slice 0 + scale x the cyclic
// convolution term of the slices index[1 .. 2^k] with the kernel. `work` holds e x S words per limb and
// is overwritten. twiddles / inverse_twiddles: the DIF / DIT stages (2^k - 1 words per limb); kernel:
// 2^k words per limb, entry s - 1 for slice s; scale: one word per limb; index and permutation: e
// entries shared by all limbs. Equal modulo q to rader_ntt with index = in_perm and permutation[x] =
// out_perm[t] for x = in_perm[t] (the words may differ by q). out is written only by the last step, so in
// and out may be the same rows; work must be other rows.
void launch_depth_transform_kernels(int64_t** in, int64_t** out, int64_t** work, const uint64_t* twiddles,
                                    const uint64_t* inverse_twiddles, const uint64_t* scale, const uint64_t* kernel,
                                    const uint64_t* index, const uint64_t* permutation, const uint64_t* two_q,
                                    const uint64_t* q, const uint64_t* q_prime, int L, int a, int b, int k, int e,
                                    int T, int G, const CudaDevice& device);

// out[l][i] = in[l][(u & p6) + (i & (-1 << p7)) + (index[w] << p5)] x sign[w], with u = i & p8 and
// w = u >> p5: groups of 2^p5 words moved and signed within blocks of 2^p7 words.
void launch_width_rotate_polynomial_kernel(int64_t** in, int64_t** out, const int32_t* index, const int32_t* sign,
                                           int L, int count, int p5, int p6, int p7, int p8, int T, int G,
                                           const CudaDevice& device);
// u = i & p9, v = u >> p5, k = (v & (-1 << p5)) + (u & p7):
// out[l][i] = in[l][((v & (2^p5 - 1)) << p5) + (i & (-1 << p8)) + index[k]] x sign[k]. p6 is not read.
void launch_height_rotate_polynomial_kernel(int64_t** in, int64_t** out, const int32_t* index, const int32_t* sign,
                                            int L, int count, int p5, int p6, int p7, int p8, int p9, int T, int G,
                                            const CudaDevice& device);
// out[l][i] = in[l][(index[i >> p4] << p4) + (i & p5)]: whole slices of 2^p4 words moved.
void launch_depth_rotate_polynomial_kernel(int64_t** in, int64_t** out, const int32_t* index, int L, int count, int p4,
                                           int p5, int T, int G, const CudaDevice& device);
// u = i & p6: out[l][i] = in[l][(u >> p3) + (i & (-1 << p5)) + ((u & p4) << p3)], the transposition of
// every square block of 2^p5 words (side 2^p3, p4 = 2^p3 - 1).
void launch_transpose_matrix_kernel(int64_t** in, int64_t** out, int L, int count, int p3, int p4, int p5, int p6,
                                    int T, int G, const CudaDevice& device);

}  // namespace ostrel::fhe
