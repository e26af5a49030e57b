// Run-time choice of the vector instruction set used by the hot kernels (NTT, Montgomery products).
// Every path computes the same words; only the speed differs.
#pragma once

namespace ostrel::fhe {

enum class SimdLevel { portable = 0, avx2 = 1, avx512 = 2 };

// The widest level this CPU supports (AVX-512 needs the F and DQ extensions).
SimdLevel supported_simd_level();

}  // namespace ostrel::fhe
