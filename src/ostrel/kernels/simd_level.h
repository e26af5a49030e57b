// Run-time choice of the vector instruction set used by the hot kernels (NTT, Montgomery products).
// Every path computes the same words; only the speed differs.
//
// The environment variable OSTREL_SIMD forces a tier (portable, avx2, avx512 or ifma), so that any machine
// can run and measure every tier it has; unset or empty means the best tier of this CPU. It is read once,
// at the first dispatch. A tier this CPU lacks or an unknown word is refused: supported_simd_level() and
// supports_avx512_ifma() then throw std::runtime_error with the reason, at every call, and nothing falls
// back silently.
#pragma once

#include <string>

namespace ostrel::fhe {

enum class SimdLevel { portable = 0, avx2 = 1, avx512 = 2 };

// The tier the kernels dispatch to: the vector level, and the IFMA paths on top of avx512.
struct SimdTier {
    SimdLevel level = SimdLevel::portable;
    bool ifma = false;
};

// The level the kernels dispatch to: OSTREL_SIMD's, or the widest this CPU supports. Throws
// std::runtime_error when OSTREL_SIMD is refused.
SimdLevel supported_simd_level();

// Whether the kernels use the 52-bit integer multiply-adds (AVX-512 IFMA) on top of the avx512 level: the
// CPU has them and OSTREL_SIMD, if set, is ifma. Throws as supported_simd_level() does.
bool supports_avx512_ifma();

// Of a kernel's portable, AVX2 and AVX-512 bodies, the one of the level the kernels dispatch to.
template <class Fn>
Fn tier_body(Fn portable, Fn avx2, Fn avx512) {
    switch (supported_simd_level()) {
        case SimdLevel::avx512:
            return avx512;
        case SimdLevel::avx2:
            return avx2;
        default:
            return portable;
    }
}

// What this CPU has, whatever OSTREL_SIMD says (AVX-512 needs the F and DQ extensions): the bodies of
// kernel_paths.h a test or benchmark may call directly.
SimdLevel cpu_simd_level();
bool cpu_has_avx512_ifma();

// The tier for the word of OSTREL_SIMD (nullptr or empty: unset) on a CPU whose best tier is `cpu`. Throws
// std::runtime_error naming the word for an unknown word or a tier the CPU lacks.
SimdTier parse_simd_setting(const char* word, SimdTier cpu);

// The word of a tier ("portable", "avx2", "avx512" or "ifma").
std::string simd_tier_name(SimdTier tier);

}  // namespace ostrel::fhe
