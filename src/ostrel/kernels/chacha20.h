// ChaCha20 keystream blocks (RFC 8439 block function, with a 64-bit block counter in state words 12-13
// and a two-word nonce in 14-15) and the per-stream sampling routines built on them: uniform integers of
// a range and discrete-Gaussian integers from a threshold tree. Each state word sits in a 64-bit slot.
// The block function and the value conversions are written once for the host and the device
// (cuda/kernels/random_kernels.cu), so that both draw the same words.
#pragma once

#include <cstdint>

#include "ostrel/kernels/host_device.h"

namespace ostrel::fhe {

inline constexpr int kChaChaStateWords = 16;

namespace chacha20_detail {

OSTREL_HOST_DEVICE uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

OSTREL_HOST_DEVICE void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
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

}  // namespace chacha20_detail

// The keystream block of the 16-word state into z; the state is left as it is.
OSTREL_HOST_DEVICE void chacha20_words(const uint64_t* state, uint32_t* z) {
    using chacha20_detail::quarter_round;
    for (int i = 0; i < kChaChaStateWords; ++i) z[i] = static_cast<uint32_t>(state[i]);
    for (int round = 0; round < 10; ++round) {
        quarter_round(z[0], z[4], z[8], z[12]);
        quarter_round(z[1], z[5], z[9], z[13]);
        quarter_round(z[2], z[6], z[10], z[14]);
        quarter_round(z[3], z[7], z[11], z[15]);
        quarter_round(z[0], z[5], z[10], z[15]);
        quarter_round(z[1], z[6], z[11], z[12]);
        quarter_round(z[2], z[7], z[8], z[13]);
        quarter_round(z[3], z[4], z[9], z[14]);
    }
    for (int i = 0; i < kChaChaStateWords; ++i) z[i] += static_cast<uint32_t>(state[i]);
}

// Advances the 64-bit counter (word 13 high, word 12 low) by by; only words 12 and 13 are written.
OSTREL_HOST_DEVICE void chacha20_advance(uint64_t* state, uint64_t by) {
    const uint64_t counter = ((state[13] & 0xffffffffu) << 32 | (state[12] & 0xffffffffu)) + by;
    state[12] = counter & 0xffffffffu;
    state[13] = counter >> 32;
}

// One keystream block from the 16-word state into out (16 slots, each a zero-extended 32-bit word); then
// the 64-bit counter advances by step.
void chacha20_block(uint64_t* state, uint64_t* out, uint64_t step);

// The blocks a stream draws at a time: as many as an AVX-512 register holds 32-bit words.
inline constexpr int kChaChaBatch = 16;

// `count` blocks of one stream, the words of block k at out[16 k ..]: the words of count chacha20_block
// calls with this step, after which the counter stands where they leave it.
void chacha20_blocks(uint64_t* state, uint32_t* out, uint64_t step, int count);

// Value j of a block: words 4j, 4j + 1 form the low 64 bits, 4j + 2, 4j + 3 the high 64 bits.
OSTREL_HOST_DEVICE uint64_t value_low(const uint32_t* w, int j) { return uint64_t{w[4 * j]} << 32 | w[4 * j + 1]; }
OSTREL_HOST_DEVICE uint64_t value_high(const uint32_t* w, int j) {
    return uint64_t{w[4 * j + 2]} << 32 | w[4 * j + 3];
}

// offset + floor(bound X / 2^128) for the 128-bit value X = high 2^64 + low.
OSTREL_HOST_DEVICE int64_t uniform_value(uint64_t bound, int64_t offset, uint64_t high, uint64_t low) {
    // floor(B X / 2^128) = floor((B high + floor(B low / 2^64)) / 2^64).
    const unsigned __int128 low_product = static_cast<unsigned __int128>(bound) * low;
    const unsigned __int128 high_product = static_cast<unsigned __int128>(bound) * high + (low_product >> 64);
    return static_cast<int64_t>(static_cast<uint64_t>(offset) + static_cast<uint64_t>(high_product >> 64));
}

// Discrete-Gaussian value of X = high 2^64 + low: the sign from bit 0 of high, the magnitude the number of
// thresholds not above (high >> 1) 2^64 + low, found by `depth` comparisons down the tree (depth <= 0
// gives 0). thresholds holds the low words of the entries nodes, then their high words.
OSTREL_HOST_DEVICE int64_t gaussian_value(const uint64_t* thresholds, int entries, int depth, uint64_t high,
                                          uint64_t low) {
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

// The draw of one stream of `step` streams: block k of this stream fills output[4 step k + i] (i < 4) for
// the positions below count, for every k with 4 step k < count. output and count are taken from the stream's
// first position (4 s for stream s of a draw). The state's counter advances by step per block.
void sample_uniform_stream(uint64_t* state, int64_t* output, uint64_t bound, int64_t offset, int64_t count,
                           int64_t step);
void sample_gaussian_stream(uint64_t* state, int64_t* output, const uint64_t* thresholds, int entries, int depth,
                            int64_t count, int64_t step);

// The number of keystream blocks a draw of count values consumes: ceil(count / 4).
inline int64_t blocks_for(int64_t count) { return count <= 0 ? 0 : (count + 3) / 4; }

}  // namespace ostrel::fhe
