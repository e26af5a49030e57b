// The results of the baby-step/giant-step Chebyshev bases and the needed-index closure that every
// Chebyshev term request goes through.
#pragma once

#include <memory>
#include <vector>

#include "ostrel/data/long_text.h"

namespace ostrel::fhe {

// T_1 .. T_d at one level, the giants T_2d and T_4d, and T_7d left unrelinearized (three
// polynomials), which its one consumer multiplies away.
struct BabyGiantChebyshevBasis {
    std::unique_ptr<UnitCiphertext> top_term;
    std::vector<std::unique_ptr<UnitCiphertext>> giants;
    std::vector<std::unique_ptr<UnitCiphertext>> babies;
};

// Giants T_(m+1), T_2(m+1), ..., T_(2^(g-1)(m+1)); babies T_1, T_3, ..., T_m.
struct OddBabyGiantChebyshevBasis {
    std::vector<std::unique_ptr<UnitCiphertext>> giants;
    std::vector<std::unique_ptr<UnitCiphertext>> babies;
};

// Every index whose term the recurrences T_2n = 2 T_n^2 - 1 and T_(b+a) = 2 T_b T_a - T_(b-a)
// (b the largest power of two below n) need to reach the requested ones: entry k is set when T_k
// is built. `indices` is ascending with every entry at least 1; the result has one entry per
// index 0 .. the last requested one (none for an empty request).
std::vector<bool> chebyshev_index_closure(const std::vector<int>& indices);

}  // namespace ostrel::fhe
