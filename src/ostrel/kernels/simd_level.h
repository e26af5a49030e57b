// Run-time choice of the vector instruction set used by the hot kernels (NTT, Montgomery products).
// Every path computes the same words; only the speed differs.
#pragma once

namespace ostrel::fhe {

enum class SimdLevel { portable = 0, avx2 = 1, avx512 = 2 };

// The widest level this CPU supports (AVX-512 needs the F and DQ extensions).
SimdLevel supported_simd_level();

// Whether the CPU also has the 52-bit integer multiply-adds (AVX-512 IFMA) on top of the avx512 level.
bool supports_avx512_ifma();

}  // namespace ostrel::fhe
