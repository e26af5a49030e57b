#pragma once
// The argument groups the launch routines of every kernel family share: the operand row tables,
// the per-limb modulus tables and the launch sizes. Runs of like-typed pointers and ints are where
// a swapped argument used to compile; grouped under named fields, and written at the call sites with
// designated initialisers (which must follow the declaration order), a swap no longer compiles or
// reads plainly wrong. The family headers add the groups only their routines take.
//
// In the routines' comments L is `rows`, T `threads` and G `grid`.

#include <stdint.h>

namespace ostrel::fhe {

class CudaDevice;

// Device tables of row pointers: a two-input operation out = f(a, b).
struct BinaryRows {
    int64_t** a;
    int64_t** b;
    int64_t** out;

    bool complete() const { return a != nullptr && b != nullptr && out != nullptr; }
};

// Device tables of row pointers: a one-input operation out = f(in).
struct UnaryRows {
    int64_t** in;
    int64_t** out;

    bool complete() const { return in != nullptr && out != nullptr; }
};

// Per-limb device tables indexed by the limb; a routine reads only the ones its comment names and
// the others may stay null.
struct ModulusTables {
    const uint64_t* two_q = nullptr;
    const uint64_t* q = nullptr;
    const uint64_t* q_prime = nullptr;  // -q^-1 mod 2^62
    const uint64_t* half_q = nullptr;   // floor(q / 2)

    // The tables from limb `first` on (null tables stay null).
    ModulusTables from_limb(int first) const {
        const auto at = [first](const uint64_t* table) { return table != nullptr ? table + first : nullptr; };
        return {at(two_q), at(q), at(q_prime), at(half_q)};
    }
};

// The LG shape, grid (rows, grid) of `threads` threads, over `count` words per row.
struct RowGridLaunch {
    int rows;
    int count;
    int threads;
    int grid;
    const CudaDevice& device;

    bool valid() const { return rows >= 0 && count >= 0 && threads > 0 && grid > 0; }
    // The same launch over another number of rows.
    RowGridLaunch over(int other_rows) const { return {other_rows, count, threads, grid, device}; }
};

// The L1 shape (grid (rows, 1)) over `count` words per row, or one block over `rows` rows.
struct RowLaunch {
    int rows;
    int count;
    int threads;
    const CudaDevice& device;

    bool valid() const { return rows >= 0 && count >= 0 && threads > 0; }
};

// The G1 and 1G shapes over `count` words of row 0.
struct WordGridLaunch {
    int count;
    int threads;
    int grid;
    const CudaDevice& device;

    bool valid() const { return count >= 0 && threads > 0 && grid > 0; }
};

// One block of `threads` threads over `count` words.
struct BlockLaunch {
    int count;
    int threads;
    const CudaDevice& device;

    bool valid() const { return count >= 0 && threads > 0; }
};

// The LG shape of routines whose words per row follow from their other arguments (the GL axes).
struct RowGrid {
    int rows;
    int threads;
    int grid;
    const CudaDevice& device;

    bool valid() const { return rows >= 0 && threads > 0 && grid > 0; }
};

}  // namespace ostrel::fhe
