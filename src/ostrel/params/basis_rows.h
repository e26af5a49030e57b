// Records of the row layout of a basis: a power-of-two modulus with the extension rows that
// stand for it, and one key-switching digit of an input basis.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrel::fhe {

// One power-of-two modulus of a basis and the rows of its extension primes in the NTT form.
struct FlexSegment {
    int32_t exponent = 0;
    int32_t position = 0;       // index among the basis's power-of-two moduli
    std::vector<int32_t> rows;  // row indices of its extension primes

    bool operator==(const FlexSegment&) const = default;
};

// One key-switching digit: a group of rows of an input basis.
struct ModuliPartition {
    int32_t moduli_id = 0;
    int32_t partition_index = 0;   // the digit's number among the key's digits
    int32_t first_index = 0;       // indices.front()
    int32_t count = 0;             // indices.size()
    std::vector<int32_t> indices;  // row indices inside the input

    bool operator==(const ModuliPartition&) const = default;
};

}  // namespace ostrel::fhe
