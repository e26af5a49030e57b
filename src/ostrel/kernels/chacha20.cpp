#include "ostrel/kernels/chacha20.h"

#include <algorithm>

#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"

namespace ostrel::fhe {

namespace {

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b;
    d ^= a;
    d = rotl(d, 16);
    c += d;
    b ^= c;
    b = rotl(b, 12);
    a += b;
    d ^= a;
    d = rotl(d, 8);
    c += d;
    b ^= c;
    b = rotl(b, 7);
}

// Value j of a block: words 4j, 4j + 1 form the low 64 bits, 4j + 2, 4j + 3 the high 64 bits.
inline uint64_t value_low(const uint32_t* w, int j) { return uint64_t{w[4 * j]} << 32 | w[4 * j + 1]; }
inline uint64_t value_high(const uint32_t* w, int j) { return uint64_t{w[4 * j + 2]} << 32 | w[4 * j + 3]; }

template <class Convert>
void sample_stream(uint64_t* state, int64_t* output, int64_t count, int64_t step, Convert convert) {
    uint32_t blocks[kChaChaStateWords * kChaChaBatch];
    const int64_t stride = 4 * step;
    for (int64_t p = 0; p < count;) {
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
    uint32_t x[kChaChaStateWords];
    for (int i = 0; i < kChaChaStateWords; ++i) x[i] = static_cast<uint32_t>(state[i]);
    for (int round = 0; round < 10; ++round) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < kChaChaStateWords; ++i) out[i] = static_cast<uint32_t>(x[i] + static_cast<uint32_t>(state[i]));
    const uint64_t counter = ((state[13] & 0xffffffffu) << 32 | (state[12] & 0xffffffffu)) + step;
    state[12] = counter & 0xffffffffu;
    state[13] = counter >> 32;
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
            const uint64_t counter = ((state[13] & 0xffffffffu) << 32 | (state[12] & 0xffffffffu)) +
                                     static_cast<uint64_t>(n) * step;
            state[12] = counter & 0xffffffffu;
            state[13] = counter >> 32;
        }
        return;
    }
    uint64_t block[kChaChaStateWords];
    for (int k = 0; k < count; ++k) {
        chacha20_block(state, block, step);
        for (int i = 0; i < kChaChaStateWords; ++i) out[kChaChaStateWords * k + i] = static_cast<uint32_t>(block[i]);
    }
}

int64_t uniform_value(uint64_t bound, int64_t offset, uint64_t high, uint64_t low) {
    // floor(B X / 2^128) = floor((B high + floor(B low / 2^64)) / 2^64).
    const unsigned __int128 low_product = static_cast<unsigned __int128>(bound) * low;
    const unsigned __int128 high_product = static_cast<unsigned __int128>(bound) * high + (low_product >> 64);
    return static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(high_product >> 64));
}

int64_t gaussian_value(const uint64_t* thresholds, int entries, int depth, uint64_t high, uint64_t low) {
    const uint64_t y_high = high >> 1;
    int64_t k = 0;
    int64_t start = 0;
    int64_t step = 1;
    for (int level = 0; level < depth; ++level) {
        const int64_t node = start + k;
        const uint64_t t_low = thresholds[node];
        const uint64_t t_high = thresholds[entries + node];
        const int64_t bit = (y_high > t_high || (y_high == t_high && low >= t_low)) ? 1 : 0;
        k = 2 * k + bit;
        start += step;
        step *= 2;
    }
    return (high & 1) != 0 ? k : -k;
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
