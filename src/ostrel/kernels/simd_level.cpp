#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

SimdLevel supported_simd_level() {
    static const SimdLevel level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")) return SimdLevel::avx512;
        if (__builtin_cpu_supports("avx2")) return SimdLevel::avx2;
        return SimdLevel::portable;
    }();
    return level;
}

bool supports_avx512_ifma() {
    static const bool yes = supported_simd_level() == SimdLevel::avx512 && __builtin_cpu_supports("avx512ifma");
    return yes;
}

}  // namespace ostrel::fhe
