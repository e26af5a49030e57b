#pragma once
// Launch routines of the random sampling kernels (random_kernels.cu): ChaCha20 keystream blocks
// turned into uniform integers, uniform integers repeated over runs, and discrete-Gaussian
// integers, exactly as the host sampler draws them. states holds S x 16 words (stream s at 16 s,
// one 32-bit state word per 64-bit word); thread t runs stream t, so T must equal the sampler's
// stream count S. Value p of a draw comes from keystream block p / 4; a stream's counter advances
// by T per block it produces. Only positions below count are written. One block, grid (1, 1),
// T threads; each routine checks the launch at once (std::runtime_error "CUDA Error: ...").

#include <stdint.h>

#include "ostrel/cuda/kernels/launch_args.h"

namespace ostrel::fhe {

class CudaDevice;

// out[0][p] = offset + floor(bound X_p / 2^128) for p < count.
void launch_rand_int_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset, const BlockLaunch& launch);
// Value p (p < count) written repeat times: out[0][(p << shift) + r], r < repeat (callers pass
// repeat = 2^shift). repeat < 1 writes nothing; the counters still advance. The routine takes the
// shift before the repeat count, the kernel the repeat count first.
void launch_rand_int_tiled_by_height_kernel(uint64_t* states, int64_t** out, uint64_t bound, int64_t offset, int shift,
                                            int repeat, const BlockLaunch& launch);
// out[0][p] = the discrete-Gaussian value of X_p from the threshold tree (entries nodes, low words
// then high words, depth levels); depth <= 0 gives 0.
void launch_discrete_gaussian_kernel(uint64_t* states, int64_t** out, const uint64_t* table, int entries, int depth,
                                     const BlockLaunch& launch);

}  // namespace ostrel::fhe
