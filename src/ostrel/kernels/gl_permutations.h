// The CPU loops that apply the GL permutations to one row of a 4D polynomial: block transposition,
// and the gathers of the width, height and depth rotations and conjugations. A row holds p depth
// slices of w width groups of h words (height fastest). Signs are +1 or -1 multiplied into the word
// as a signed 64-bit product: a negated residue stays negative until a later reduction.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

// For each of the 2p blocks of h x h words (two per depth slice, one per width half), one after the
// other: out block word (x, y) = in block word (y, x). in and out must not overlap.
void transpose_blocks(const int64_t* in, int64_t* out, int w, int h, int p);

// out group i (group words) = sign[i] x in group index[i], for i < count.
void width_rotate_rows(const int64_t* in, int64_t* out, const int32_t* index, const int32_t* sign, int count,
                       int64_t group);

// For output group i < count: base = in group (i mod count/2), table half t = (i >= count/2);
// out word j = sign[t group + j] x base[index[t group + j]]. Indices may reach past the base group into
// the second width half.
void height_rotate_rows(const int64_t* in, int64_t* out, const int32_t* index, const int32_t* sign, int count,
                        int64_t group);

// out slice i (slice words) = in slice index[i], for i < count.
void depth_rotate_slices(const int64_t* in, int64_t* out, const int32_t* index, int count, int64_t slice);

}  // namespace ostrel::fhe
