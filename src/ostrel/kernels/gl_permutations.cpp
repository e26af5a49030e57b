/*
 * Copies words from in to out by position: the output is filled in order, while the place to read
 * is computed (transposition) or taken from the caller's index tables (rotations). The functions
 * are independent and hold no state. Nothing is range-checked, so each table entry must point
 * inside the row. A source group can be read after its own position has been written, so out needs
 * memory apart from in.
 */
#include "ostrel/kernels/gl_permutations.h"

#include <algorithm>

namespace ostrel::fhe {

void transpose_blocks(const int64_t* in, int64_t* out, int w, int h, int p) {
    (void)w;  // two blocks of h x h per slice: w = 2h
    const int64_t block = int64_t{h} * h;
    for (int64_t b = 0; b < 2 * int64_t{p}; ++b) {
        const int64_t* src = in + b * block;
        int64_t* dst = out + b * block;
        // For h = 2, block words 0 1 2 3 come out as 0 2 1 3.
        for (int x = 0; x < h; ++x)
            for (int y = 0; y < h; ++y) dst[int64_t{x} * h + y] = src[int64_t{y} * h + x];
    }
}

void width_rotate_rows(const int64_t* in, int64_t* out, const int32_t* index, const int32_t* sign, int count,
                       int64_t group) {
    for (int i = 0; i < count; ++i) {
        const int64_t* src = in + int64_t{index[i]} * group;
        int64_t* dst = out + int64_t{i} * group;
        const int64_t s = sign[i];
        for (int64_t j = 0; j < group; ++j) dst[j] = s * src[j];
    }
}

void height_rotate_rows(const int64_t* in, int64_t* out, const int32_t* index, const int32_t* sign, int count,
                        int64_t group) {
    const int half = count / 2;
    for (int i = 0; i < count; ++i) {
        // With count = 4, outputs 0 and 2 both read from group 0; only the table half differs.
        const int64_t* base = in + int64_t{i % half} * group;
        const int64_t t = i < half ? 0 : 1;
        const int32_t* idx = index + t * group;
        const int32_t* sg = sign + t * group;
        int64_t* dst = out + int64_t{i} * group;
        for (int64_t j = 0; j < group; ++j) dst[j] = int64_t{sg[j]} * base[idx[j]];
    }
}

void depth_rotate_slices(const int64_t* in, int64_t* out, const int32_t* index, int count, int64_t slice) {
    for (int i = 0; i < count; ++i) {
        const int64_t* src = in + int64_t{index[i]} * slice;
        std::copy(src, src + slice, out + int64_t{i} * slice);
    }
}

}  // namespace ostrel::fhe
