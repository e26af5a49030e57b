// Argument groups shared by the per-instruction-set row bodies: a prime's constants and pairs of rows.
// Runs of like-typed ints and pointers are where a swapped argument compiles; grouped under named fields
// and written at the call sites with designated initialisers (which must follow the declaration order), a
// swap no longer compiles. Plain aggregates without member functions, so the vector files may include
// this header without emitting shared code for a wider instruction set.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// One prime: 2q, q and q' = -q^-1 mod 2^62. A body that does not read 2q leaves it at zero.
struct RowModulus {
    int64_t two_q = 0;
    int64_t q = 0;
    int64_t q_prime = 0;
};

// One transform of a residue row: n = 2^log_n words from src into dst (the same row for in place) with the
// twiddle table of the prime `mod`.
struct NttArgs {
    const int64_t* src = nullptr;
    int64_t* dst = nullptr;
    const uint64_t* table = nullptr;
    RowModulus mod;
    int n = 0;
    int log_n = 0;
};

// Two rows read or written side by side (the halves of a key pair, its two accumulators).
struct RowPair {
    int64_t* row0 = nullptr;
    int64_t* row1 = nullptr;
};

}  // namespace ostrel::fhe
