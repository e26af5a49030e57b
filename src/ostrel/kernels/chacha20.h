// ChaCha20 keystream blocks (RFC 8439 block function, with a 64-bit block counter in state words 12-13
// and a two-word nonce in 14-15) and the per-stream sampling routines built on them: uniform integers of
// a range and discrete-Gaussian integers from a threshold tree. Each state word sits in a 64-bit slot.
#pragma once

#include <cstdint>

namespace ostrel::fhe {

inline constexpr int kChaChaStateWords = 16;

// One keystream block from the 16-word state into out (16 slots, each a zero-extended 32-bit word); then
// the 64-bit counter (word 13 high, word 12 low) advances by step.
void chacha20_block(uint64_t* state, uint64_t* out, uint64_t step);

// The blocks a stream draws at a time: as many as an AVX-512 register holds 32-bit words.
inline constexpr int kChaChaBatch = 16;

// `count` blocks of one stream, the words of block k at out[16 k ..]: the words of count chacha20_block
// calls with this step, after which the counter stands where they leave it.
void chacha20_blocks(uint64_t* state, uint32_t* out, uint64_t step, int count);

// offset + floor(bound X / 2^128) for the 128-bit value X = high 2^64 + low.
int64_t uniform_value(uint64_t bound, int64_t offset, uint64_t high, uint64_t low);

// Discrete-Gaussian value of X = high 2^64 + low: the sign from bit 0 of high, the magnitude the number of
// thresholds not above (high >> 1) 2^64 + low, found by `depth` comparisons down the tree. thresholds holds
// the low words of the entries nodes, then their high words.
int64_t gaussian_value(const uint64_t* thresholds, int entries, int depth, uint64_t high, uint64_t low);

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
