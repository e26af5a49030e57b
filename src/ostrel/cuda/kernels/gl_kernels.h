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

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

// An axis of length 2^a and stride 2^b words, repeated in d blocks of 2^(a+b) words.
struct GlAxis {
    int a;
    int b;
    int d;
};

// The depth transform's slices (S = 2^(a+b) words) and its length e = 2^k + 1.
struct RaderAxis {
    int a;
    int b;
    int k;
    int e;
};

// The per-limb and shared tables of the depth transform (see launch_depth_transform_kernels).
struct RaderTables {
    const uint64_t* twiddles;
    const uint64_t* inverse_twiddles;
    const uint64_t* scale;
    const uint64_t* kernel;
    const uint64_t* index;
    const uint64_t* permutation;
};

// The index masks and shifts of the permutation kernels, named as the kernels name them; each
// routine reads the ones its comment lists.
struct PermutationBits {
    int p3 = 0;
    int p4 = 0;
    int p5 = 0;
    int p6 = 0;
    int p7 = 0;
    int p8 = 0;
    int p9 = 0;
};

// Negacyclic transform along the axis (a, b) of d blocks: ntt_rows of 2^a rows of 2^b words on every
// block, same words. Stage i has 2^i groups per block and reads twiddles 2^i - 1 .. 2^(i+1) - 2.
void launch_width_ntt_kernel(const UnaryRows& rows, const uint64_t* twiddles, const ModulusTables& moduli,
                             const GlAxis& axis, const RowGrid& launch);
// Its Gentleman-Sande inverse without the factor 2^-a: intt_rows on every block, same words.
void launch_width_intt_kernel(const UnaryRows& rows, const uint64_t* inverse_twiddles, const ModulusTables& moduli,
                              const GlAxis& axis, const RowGrid& launch);

// Twisted cyclic transform of every run of 2^b contiguous words, rows of 2^a runs repeated over d
// blocks: the first half of the runs of a block is multiplied by twist_a, the second by twist_b (2^b
// words per limb each), then transformed by cyclic_ntt_dif. twisted_cyclic_ntt per block, same words.
void launch_height_ntt_kernels(const UnaryRows& rows, const uint64_t* twiddles, const uint64_t* twist_a,
                               const uint64_t* twist_b, const ModulusTables& moduli, const GlAxis& axis,
                               const RowGrid& launch);
// cyclic_ntt_dit first, then the twist: twisted_cyclic_intt per block, same words.
void launch_height_intt_kernels(const UnaryRows& rows, const uint64_t* inverse_twiddles, const uint64_t* twist_a,
                                const uint64_t* twist_b, const ModulusTables& moduli, const GlAxis& axis,
                                const RowGrid& launch);

// The transform of length e = 2^k + 1 along the slices of S = 2^(a+b) words by Rader's algorithm (the
// forward or the inverse one by the kernel table): out slice permutation[0] = the sum of the e input
// slices; for t = 1 .. 2^k, out slice permutation[index[t]] = in slice 0 + scale x the cyclic
// convolution term of the slices index[1 .. 2^k] with the kernel. `work` holds e x S words per limb and
// is overwritten. twiddles / inverse_twiddles: the DIF / DIT stages (2^k - 1 words per limb); kernel:
// 2^k words per limb, entry s - 1 for slice s; scale: one word per limb; index and permutation: e
// entries shared by all limbs. Equal modulo q to rader_ntt with index = in_perm and permutation[x] =
// out_perm[t] for x = in_perm[t] (the words may differ by q). out is written only by the last step, so in
// and out may be the same rows; work must be other rows.
void launch_depth_transform_kernels(const UnaryRows& rows, int64_t** work, const RaderTables& tables,
                                    const ModulusTables& moduli, const RaderAxis& axis, const RowGrid& launch);

// out[l][i] = in[l][(u & p6) + (i & (-1 << p7)) + (index[w] << p5)] x sign[w], with u = i & p8 and
// w = u >> p5: groups of 2^p5 words moved and signed within blocks of 2^p7 words.
void launch_width_rotate_polynomial_kernel(const UnaryRows& rows, const int32_t* index, const int32_t* sign,
                                           const PermutationBits& bits, const RowGridLaunch& launch);
// u = i & p9, v = u >> p5, k = (v & (-1 << p5)) + (u & p7):
// out[l][i] = in[l][((v & (2^p5 - 1)) << p5) + (i & (-1 << p8)) + index[k]] x sign[k]. p6 is not read.
void launch_height_rotate_polynomial_kernel(const UnaryRows& rows, const int32_t* index, const int32_t* sign,
                                            const PermutationBits& bits, const RowGridLaunch& launch);
// out[l][i] = in[l][(index[i >> p4] << p4) + (i & p5)]: whole slices of 2^p4 words moved.
void launch_depth_rotate_polynomial_kernel(const UnaryRows& rows, const int32_t* index, const PermutationBits& bits,
                                           const RowGridLaunch& launch);
// u = i & p6: out[l][i] = in[l][(u >> p3) + (i & (-1 << p5)) + ((u & p4) << p3)], the transposition of
// every square block of 2^p5 words (side 2^p3, p4 = 2^p3 - 1).
void launch_transpose_matrix_kernel(const UnaryRows& rows, const PermutationBits& bits, const RowGridLaunch& launch);

}  // namespace ostrel::fhe
