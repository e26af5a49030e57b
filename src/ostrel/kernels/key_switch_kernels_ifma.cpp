// AVX-512 IFMA bodies of the fused key-switching kernels for primes below 2^50, with the exact Montgomery
// product of avx512_ifma_common.h, so that every word equals the portable body's. This file includes nothing
// that could emit shared inline code built for these instructions.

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
#include "ostrel/kernels/key_switch_kernels.h"

namespace ostrel::fhe::key_switch_paths {

using avx512::fetch_pair_rows;
using avx512::kFetchAhead;
using avx512::kLanes;
using avx512::load;
using avx512::reduce_once;
using avx512::store;
using avx512_ifma::IfmaMul;
using avx512_ifma::kIfmaLimit;

void mont_mult_add_pair_avx512_ifma(const int64_t* t, KeyPair k, RowPair acc, bool first, const RowModulus& mod,
                                    int64_t n) {
    const int64_t* k0 = k.k0;
    const int64_t* k1 = k.k1;
    int64_t* acc0 = acc.row0;
    int64_t* acc1 = acc.row1;
    const int64_t two_q = mod.two_q, q = mod.q;
    if (q >= kIfmaLimit) {
        mont_mult_add_pair_avx512(t, k, acc, first, mod, n);
        return;
    }
    const IfmaMul mul(two_q, q);
    const int64_t whole = n - n % kLanes;
    // mont(k, t) = mont(t, k): t is prepared once as the factor of both products.
    if (first) {
        for (int64_t j = 0; j < whole; j += kLanes) {
            if (j + kFetchAhead < whole) fetch_pair_rows(t, k0, k1, acc0, acc1, j + kFetchAhead, first);
            const IfmaMul::Factor f = mul.lanes(load(t + j));
            store(acc0 + j, mul.product(load(k0 + j), f));
            store(acc1 + j, mul.product(load(k1 + j), f));
        }
    } else {
        for (int64_t j = 0; j < whole; j += kLanes) {
            if (j + kFetchAhead < whole) fetch_pair_rows(t, k0, k1, acc0, acc1, j + kFetchAhead, first);
            const IfmaMul::Factor f = mul.lanes(load(t + j));
            store(acc0 + j, reduce_once(_mm512_add_epi64(mul.product(load(k0 + j), f), load(acc0 + j)), mul.two_q));
            store(acc1 + j, reduce_once(_mm512_add_epi64(mul.product(load(k1 + j), f), load(acc1 + j)), mul.two_q));
        }
    }
    if (whole < n)
        mont_mult_add_pair_portable(t + whole, {.k0 = k0 + whole, .k1 = k1 + whole},
                                    {.row0 = acc0 + whole, .row1 = acc1 + whole}, first, mod, n - whole);
}

}  // namespace ostrel::fhe::key_switch_paths
