// link: ostrel_kernels ostrel_kernels_emulated
#include "ostrel/kernels/chacha20.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ostrel/kernels/gaussian_table.h"
#include "ostrel/kernels/kernel_paths.h"
#include "ostrel/kernels/simd_level.h"
#include "kernels/emulated_bodies.h"

namespace ostrel::fhe {
namespace {

// Checks the ChaCha20 block function, its batched forms, and the samplers that turn its output
// into uniform and Gaussian integers. A state is sixteen 64-bit words holding 32-bit values, with
// the block counter split over words 12 (low) and 13 (high). A call advances that counter in
// place, so a comparison from one starting point needs its own copies of the state. The
// single-block function is pinned to the RFC's vector and then serves as the reference for the
// batches. The samplers are held to exact values at their boundaries, the streams to the positions
// they write and the counter they leave.
TEST(ChaCha20Block, MatchesTheRfc8439BlockTestVector) {
    // RFC 8439, 2.3.2: key 00:01:..:1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, block counter 1.
    uint64_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                          0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                          0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const uint64_t want[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                               0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                               0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    uint64_t out[16];
    chacha20_block(state, out, 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << i;
    EXPECT_EQ(state[12], 2u);
    EXPECT_EQ(state[13], 0x09000000u);
}

// The two words act as one 64-bit counter: 0xfffffffe + 3 = 0x100000001, so word 12 becomes 1 and
// the carry takes word 13 from 7 to 8. The last argument is the step added once the block is made,
// not a number of blocks.
TEST(ChaCha20Block, CounterCarriesIntoTheHighWord) {
    uint64_t state[16] = {};
    state[12] = 0xfffffffe;
    state[13] = 7;
    uint64_t out[16];
    chacha20_block(state, out, 3);
    EXPECT_EQ(state[12], 1u);
    EXPECT_EQ(state[13], 8u);
}

// The batched blocks (a vector register's lanes where the machine has them) against one block at a time:
// every batch size and more than two batches, a step of 1 and of 3, and counters that carry into the high
// word inside a batch.
TEST(ChaCha20Block, BatchesEqualSingleBlocks) {
    // From 0xfffffff8 the low word wraps at the ninth block with step 1 and at the fourth with
    // step 3 (0xfffffff8 + 9 = 0x100000001); from 0xffffffff it wraps at the second. The carry so
    // falls on different lanes.
    for (const uint64_t low : {uint64_t{0}, uint64_t{0xfffffff8}, uint64_t{0xffffffff}}) {
        for (const uint64_t step : {uint64_t{1}, uint64_t{3}}) {
            for (int count = 1; count <= 2 * kChaChaBatch + 1; ++count) {
                uint64_t single[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 11, 12, 13, 14,
                                       15,         16,         17,         18,         low, 7, 9, 10};
                uint64_t batched[16];
                std::copy(single, single + 16, batched);
                uint64_t initial[16];
                // Both other copies are advanced by the calls below, so the vector bodies need
                // this one to start from the same counter.
                std::copy(single, single + 16, initial);
                std::vector<uint32_t> want;
                for (int k = 0; k < count; ++k) {
                    uint64_t block[16];
                    chacha20_block(single, block, step);
                    // The insertion narrows each 64-bit word to the 32 bits that the batched
                    // output stores.
                    want.insert(want.end(), block, block + 16);
                }
                std::vector<uint32_t> got(static_cast<size_t>(16 * count));
                chacha20_blocks(batched, got.data(), step, count);
                EXPECT_EQ(got, want) << "counter " << low << " step " << step << " count " << count;
                EXPECT_EQ(batched[12], single[12]);
                EXPECT_EQ(batched[13], single[13]);
                // Each vector body this CPU has, and the emulated AVX-512 one, on the batches it takes (it
                // leaves the state as it was).
                const uint64_t* start = initial;
                // This body is given at most half a batch, the AVX-512 ones up to a whole batch;
                // larger counts are covered through chacha20_blocks alone.
                if (cpu_simd_level() >= SimdLevel::avx2 && count <= kChaChaBatch / 2) {
                    std::vector<uint32_t> vec(static_cast<size_t>(16 * count));
                    kernel_paths::chacha20_blocks_avx2(start, vec.data(), step, count);
                    EXPECT_EQ(vec, want) << "avx2, counter " << low << " step " << step << " count " << count;
                }
                if (cpu_simd_level() >= SimdLevel::avx512 && count <= kChaChaBatch) {
                    std::vector<uint32_t> vec(static_cast<size_t>(16 * count));
                    kernel_paths::chacha20_blocks_avx512(start, vec.data(), step, count);
                    EXPECT_EQ(vec, want) << "avx512, counter " << low << " step " << step << " count " << count;
                }
                if (count <= kChaChaBatch) {
                    std::vector<uint32_t> vec(static_cast<size_t>(16 * count));
                    kernel_paths::chacha20_blocks_avx512_emulated(start, vec.data(), step, count);
                    EXPECT_EQ(vec, want) << "avx512 emulated, counter " << low << " step " << step << " count "
                                         << count;
                }
            }
        }
    }
}

// With X = high 2^64 + low, each expected value is floor(bound X / 2^128) + offset. For bound 3, X
// = (2^128 - 1) / 3 gives 3X = 2^128 - 1, hence 0 and the value -1; X + 1 gives 2^128 + 2, hence 1
// and the value 0. This pins the carry out of the low word's product.
TEST(UniformValue, CoversExactlyTheRange) {
    const uint64_t all = ~uint64_t{0};
    struct Case {
        uint64_t bound;
        int64_t offset;
        uint64_t high, low;
        int64_t want;
    };
    const Case cases[] = {
        {3, -1, 0, 0, -1},                                    // smallest X
        {3, -1, all, all, 1},                                 // largest X
        {3, -1, 0x5555555555555555, 0x5555555555555555, -1},  // just below 1/3
        {3, -1, 0x5555555555555555, 0x5555555555555556, 0},   // just above 1/3
        {2, 0, 0x7fffffffffffffff, all, 0},
        {2, 0, 0x8000000000000000, 0, 1},
        {uint64_t{1} << 63, 0, all, all, 0x7fffffffffffffff},
        {1000, 5, 0x8000000000000000, 0, 505},
    };
    for (const auto& c : cases) EXPECT_EQ(uniform_value(c.bound, c.offset, c.high, c.low), c.want) << c.bound;
}

TEST(GaussianTable, ThresholdRowsAndTreeDescent) {
    const GaussianTable t = make_gaussian_table(128, 3.2);
    EXPECT_EQ(t.depth, 5);
    EXPECT_EQ(t.entries, 31);
    EXPECT_EQ(t.words_per_entry, 2);
    EXPECT_EQ(t.total_words, 62);
    ASSERT_EQ(t.thresholds.size(), 62u);
    const uint64_t* lo = t.thresholds.data();
    // All 31 low words come first, then the 31 high words, both in tree order: node 0 is the root
    // s_15, node 15 the leftmost leaf s_0, node 7 its parent s_1, and node 30 the rightmost leaf
    // s_30.
    const uint64_t* hi = lo + 31;
    struct Row {
        int node;
        uint64_t high, low;
    };
    const Row rows[] = {{0, 0x7ffff6503aaa2874, 0xc30c66c37dd87cb5},
                        {7, 0x2e5a25d4026fff6d, 0xccddfad06fdfe169},
                        {15, 0x0ff52b4064a1f258, 0x29df05b2074b38dd},
                        {30, 0x7fffffffffffffff, 0xfd6b947ecbc32d70}};
    for (const auto& r : rows) {
        EXPECT_EQ(hi[r.node], r.high) << r.node;
        EXPECT_EQ(lo[r.node], r.low) << r.node;
    }
    // Y = (high >> 1) 2^64 + low; bit 0 of high is the sign (1 positive).
    const auto value = [&](uint64_t y_high, uint64_t y_low, bool positive) {
        // The shift makes room for the sign, so y_high must stay below 2^63. The magnitude is the
        // number of thresholds at or below Y: at s_1 both s_0 and s_1 count, which gives 2, or -2
        // with the sign bit clear.
        return gaussian_value(t.thresholds.data(), t.entries, t.depth, (y_high << 1) | (positive ? 1 : 0), y_low);
    };
    EXPECT_EQ(value(0, 0, true), 0);
    EXPECT_EQ(value(0, 0, false), 0);
    EXPECT_EQ(value(hi[15], lo[15] - 1, true), 0);  // just below s_0
    EXPECT_EQ(value(hi[15], lo[15], true), 1);      // at s_0
    EXPECT_EQ(value(hi[7], lo[7], false), -2);      // at s_1
    EXPECT_EQ(value(hi[7], lo[7] - 1, false), -1);  // just below s_1
    EXPECT_EQ(value(hi[0], lo[0], true), 16);       // at s_15
    EXPECT_EQ(value(hi[30], lo[30], true), 31);     // at s_30
    EXPECT_EQ(value(hi[30], lo[30], false), -31);
    EXPECT_EQ(value(0x7fffffffffffffff, ~uint64_t{0}, true), 31);
}

// One block is 512 bits and a value takes 128, so a block yields four values; six values use two
// blocks and drop the rest of the second. The fill of -5 lies outside [0, 100), so an untouched
// word can't pass for a sample.
TEST(SampleStream, WritesOnlyBelowItsCountAndAdvancesPerBlock) {
    uint64_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 9, 10};
    std::vector<int64_t> out(12, -5);
    sample_uniform_stream(state, out.data(), 100, 0, 6, 1);  // two blocks, six values
    EXPECT_EQ(state[12], 2u);
    for (int j = 0; j < 6; ++j) EXPECT_TRUE(out[j] >= 0 && out[j] < 100);
    for (int j = 6; j < 12; ++j) EXPECT_EQ(out[j], -5);
    // Stream 1 of 3: blocks at relative positions 0 and 12, counter stepping by 3.
    state[12] = 1;
    std::vector<int64_t> strided(20, -5);
    // Fourteen values fill words 0 to 3 from the first block and only 12 and 13 from the second,
    // as words 4 to 11 belong to the other two streams. The counter goes 1, 4, 7.
    sample_uniform_stream(state, strided.data(), 100, 0, 14, 3);
    EXPECT_EQ(state[12], 7u);
    for (int j = 0; j < 20; ++j) EXPECT_EQ(strided[j] == -5, (j >= 4 && j < 12) || j >= 14) << j;
}

}  // namespace
}  // namespace ostrel::fhe
