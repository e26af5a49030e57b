/*
 * Turns a ChaCha20 state into keystream words, and those words into uniform or Gaussian integers.
 * Both samplers hand a conversion to one shared loop, which draws blocks in batches and writes up
 * to four values per block, leaving gaps for the other streams when step is above 1. The caller's
 * state carries the position: its counter moves on with the blocks drawn, so a later call
 * continues where this one stopped. Batches go to a vector kernel picked by the SIMD level, or to
 * the portable loop.
 */
#include "ostrel/kernels/chacha20.h"

#include <algorithm>

#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

template <class Convert>
void sample_stream(uint64_t* state, int64_t* output, int64_t count, int64_t step, Convert convert) {
    uint32_t blocks[kChaChaStateWords * kChaChaBatch];
    const int64_t stride = 4 * step;
    for (int64_t p = 0; p < count;) {
        // Rounds up, since a partly used block still has to be drawn: count 10 with step 2 gives
        // stride 8 and two blocks, filling positions 0 to 3 and 8 to 9.
        const auto n = static_cast<int>(std::min<int64_t>(kChaChaBatch, (count - p + stride - 1) / stride));
        chacha20_blocks(state, blocks, static_cast<uint64_t>(step), n);
        for (int k = 0; k < n; ++k, p += stride) {
            const uint32_t* w = blocks + kChaChaStateWords * k;
            for (int i = 0; i < 4 && p + i < count; ++i) output[p + i] = convert(value_high(w, i), value_low(w, i));
        }
    }
}

}  // namespace

void chacha20_block(uint64_t* state, uint64_t* out, uint64_t step) {
    uint32_t z[kChaChaStateWords];
    chacha20_words(state, z);
    for (int i = 0; i < kChaChaStateWords; ++i) out[i] = z[i];
    chacha20_advance(state, step);
}

void chacha20_blocks(uint64_t* state, uint32_t* out, uint64_t step, int count) {
    if (count <= 0) return;
    static const SimdLevel level = supported_simd_level();
    if (count > 1 && level != SimdLevel::portable) {
        // A batch of as many blocks as the register has 32-bit lanes.
        const int batch = level == SimdLevel::avx512 ? kChaChaBatch : kChaChaBatch / 2;
        for (int done = 0; done < count; done += batch) {
            const int n = std::min(batch, count - done);
            if (level == SimdLevel::avx512)
                kernel_paths::chacha20_blocks_avx512(state, out + kChaChaStateWords * done, step, n);
            else
                kernel_paths::chacha20_blocks_avx2(state, out + kChaChaStateWords * done, step, n);
            // One jump equals n single advances by step, so the next batch starts at the right
            // counter and the state ends where the portable loop would leave it.
            chacha20_advance(state, static_cast<uint64_t>(n) * step);
        }
        return;
    }
    for (int k = 0; k < count; ++k) {
        chacha20_words(state, out + kChaChaStateWords * k);
        chacha20_advance(state, step);
    }
}

void sample_uniform_stream(uint64_t* state, int64_t* output, uint64_t bound, int64_t offset, int64_t count,
                           int64_t step) {
    sample_stream(state, output, count, step,
                  [&](uint64_t high, uint64_t low) { return uniform_value(bound, offset, high, low); });
}

void sample_gaussian_stream(uint64_t* state, int64_t* output, const uint64_t* thresholds, int entries, int depth,
                            int64_t count, int64_t step) {
    sample_stream(state, output, count, step,
                  [&](uint64_t high, uint64_t low) { return gaussian_value(thresholds, entries, depth, high, low); });
}

}  // namespace ostrel::fhe
