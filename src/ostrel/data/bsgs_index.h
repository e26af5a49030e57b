// Baby-step giant-step arithmetic of encoded matrices: how many baby and giant steps cover a
// number of diagonals, and at which (giant, baby) place a diagonal is stored.
#pragma once

#include <bit>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace ostrel::fhe {

// (B, G) for d diagonals with the baby steps widened by 2^offset: B = 2^(offset +
// ceil(bitlength(d) / 2)) (2^offset for d <= 0) and G = (d + 1) / B. For d a power of two and
// offset 0, B x G = d and B >= G.
inline std::pair<int32_t, int32_t> baby_giant_split(int32_t diagonal_count, int32_t offset) {
    const int bits = diagonal_count > 0 ? std::bit_width(static_cast<uint32_t>(diagonal_count)) : 0;
    const int32_t baby_count = int32_t{1} << (offset + (bits + 1) / 2);
    const int32_t giant_count = static_cast<int32_t>((static_cast<int64_t>(diagonal_count) + 1) / baby_count);
    return {baby_count, giant_count};
}

// (giant index, baby index) of diagonal c of a matrix of s diagonals. Diagonal 0 lies on the
// middle giant, so that giant g stands for the rotation ((g - floor(G / 2)) x B) mod s; for s a
// power of two this maps 0 .. s - 1 one to one onto the B x G places.
inline std::pair<int32_t, int32_t> diagonal_to_bsgs_index(int32_t diagonal, int32_t diagonal_count) {
    const auto [baby_count, giant_count] = baby_giant_split(diagonal_count, 0);
    const int32_t baby = diagonal % baby_count;
    const int32_t giant = ((diagonal - baby) / baby_count + giant_count / 2) % giant_count;
    return {giant, baby};
}

// The rotation amounts of a baby-step giant-step product over s diagonals, ascending and without
// repeats: the baby steps 1 .. B - 1 and the giant steps (i - floor(G / 2)) B for i < G, 0 among
// them (for s = 2^15: 383 amounts from -16384 up).
inline std::vector<int32_t> bsgs_rotation_deltas(int32_t diagonal_count) {
    const auto [baby_count, giant_count] = baby_giant_split(diagonal_count, 0);
    std::set<int32_t> deltas;
    for (int32_t b = 1; b < baby_count; ++b) deltas.insert(b);
    for (int32_t i = 0; i < giant_count; ++i) deltas.insert((i - giant_count / 2) * baby_count);
    return {deltas.begin(), deltas.end()};
}

}  // namespace ostrel::fhe
