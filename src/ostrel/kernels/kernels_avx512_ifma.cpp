// AVX-512 IFMA bodies of the NTT for primes below 2^50: the eight-lane level loops with the exact Montgomery
// twiddle product of avx512_ifma_common.h, so every word equals the portable result. This file includes
// nothing that could emit shared inline code built for these instructions.

// GCC 12 reports its own intrinsic headers' undefined-vector idiom as possibly uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The tests' emulation build (tests/cpp/kernels/avx512_emulation.h) compiles this file for any x86-64 CPU.
#ifndef OSTREL_AVX512_EMULATION
#pragma GCC target("avx512f,avx512dq,avx512ifma")
#endif

#include <immintrin.h>

#include <cstdint>

#include "ostrel/kernels/avx512_common.h"
#include "ostrel/kernels/avx512_ifma_common.h"
#include "ostrel/kernels/avx512_ntt_levels.h"
#include "ostrel/kernels/kernel_paths.h"

namespace ostrel::fhe::kernel_paths {

using avx512::forward_levels;
using avx512::inverse_levels;
using avx512::kLanes;
using avx512_ifma::IfmaMul;
using avx512_ifma::kIfmaLimit;

void forward_ntt_avx512_ifma(const NttArgs& args) {
    if (args.mod.q >= kIfmaLimit || args.n < 2 * kLanes) {
        forward_ntt_avx512(args);
        return;
    }
    forward_levels(args, IfmaMul(args.mod.two_q, args.mod.q));
}

void inverse_ntt_avx512_ifma(const NttArgs& args) {
    if (args.mod.q >= kIfmaLimit || args.n < 2 * kLanes) {
        inverse_ntt_avx512(args);
        return;
    }
    inverse_levels(args, IfmaMul(args.mod.two_q, args.mod.q));
}

void mont_enter_avx512_ifma(const int64_t* in, int64_t* out, int64_t c, int64_t q, int64_t q_prime, int64_t n) {
    // The IFMA product takes factors below 2q and words below 2^52.
    if (q >= kIfmaLimit || c < 0 || c >= 2 * q) {
        mont_enter_avx512(in, out, c, q, q_prime, n);
        return;
    }
    constexpr int64_t kLimit = int64_t{1} << 52;
    const IfmaMul mul(2 * q, q, kLimit - 1);
    const IfmaMul::Factor f = mul.broadcast(static_cast<uint64_t>(c));
    const __m512i limit = _mm512_set1_epi64(kLimit);
    int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) {
        const __m512i v = avx512::load(in + j);
        if (_mm512_cmpge_epu64_mask(v, limit) != 0)
            mont_enter_avx512(in + j, out + j, c, q, q_prime, kLanes);
        else
            avx512::store(out + j, mul.product(v, f));
    }
    if (j < n) mont_enter_portable(in + j, out + j, c, q, q_prime, n - j);
}

}  // namespace ostrel::fhe::kernel_paths
