// link: ostrel_exec
#include "ostrel/exec/random_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/kernels/chacha20.h"

namespace ostrel::fhe {
namespace {

// Checks the random sampler mostly under a fixed key and nonce, so that its draws can be repeated
// and predicted. The streams of a sampler share one logical keystream: stream s of S starts s
// blocks in and takes every S-th block, so the values do not depend on S. The tests read block
// counters from the states, rebuild values directly with chacha20_block, and compare host draws,
// draws made stream by stream and device states. Value ranges, spread, self-seeding and rejected
// counts are checked as well.
const std::array<uint32_t, 8> kKey{0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                   0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
// The two bytes show up as state words 14 and 15, one byte in each.
const std::array<uint8_t, 2> kNonce{0x4a, 0x09};

// A stream's state is 16 words of 64 bits that each carry 32 bits; the block counter is split over
// word 12 (low half) and word 13 (high half).
uint64_t counter(const RandomSampler& s, int stream) {
    const uint64_t* st = s.states() + 16 * stream;
    return (st[13] << 32) | st[12];
}

// Runs a draw the way the per-stream tasks of a job do, from claimed states.
std::vector<int64_t> job_uniform(RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count) {
    // Claiming moves the sampler past the blocks of this draw, so the loop works from the returned
    // states and a later draw starts behind them.
    std::vector<uint64_t> states = sampler.claim_states(count);
    std::vector<int64_t> out(count);
    const int S = sampler.stream_count();
    // Stream s begins at value 4 * s and is told how many values remain from there. For count 10
    // and S 4 these are 10, 6, 2 and -2, so a stream may have nothing to write.
    for (int s = 0; s < S; ++s)
        sample_uniform_stream(states.data() + 16 * s, out.data() + 4 * s, bound, offset, count - 4 * s, S);
    return out;
}

std::vector<int64_t> gaussian(RandomSampler& sampler, int64_t count) {
    const auto values = sampler.sample_gaussian(count);
    return std::vector<int64_t>(values.get(), values.get() + count);
}

TEST(RandomSampler, StreamCountIsAtLeastOne) {
    EXPECT_EQ(RandomSampler(0, 16, kKey, kNonce).stream_count(), 1);
    EXPECT_EQ(RandomSampler(-3, 16, kKey, kNonce).stream_count(), 1);
    const RandomSampler four(4, 16, kKey, kNonce);
    EXPECT_EQ(four.stream_count(), 4);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(counter(four, s), static_cast<uint64_t>(s));
    EXPECT_EQ(four.states()[14], 0x4au);
    EXPECT_EQ(four.states()[15], 0x09u);
}

TEST(RandomSampler, ValuePOfADrawComesFromKeystreamBlockPDiv4) {
    RandomSampler sampler(4, 64, kKey, kNonce);
    std::vector<int64_t> out(10);
    sampler.sample_uniform(out.data(), 1000, 0, 10);
    uint64_t state[16];
    // The draw has already advanced the sampler's counter, so the copy serves for its other words;
    // words 12 and 13 are set anew for each value.
    std::copy(sampler.states(), sampler.states() + 16, state);
    for (int p = 0; p < 10; ++p) {
        state[12] = static_cast<uint64_t>(p / 4);
        state[13] = 0;
        uint64_t block[16];
        chacha20_block(state, block, 1);
        // A value takes four 32-bit words, so a block of 16 words holds four values. Value 9 is
        // number 1 of block 2 and uses words 4 to 7, the first two as the low half.
        const int i = p % 4;
        const uint64_t low = (block[4 * i] << 32) | block[4 * i + 1];
        const uint64_t high = (block[4 * i + 2] << 32) | block[4 * i + 3];
        EXPECT_EQ(out[p], uniform_value(1000, 0, high, low)) << p;
    }
}

TEST(RandomSampler, SameKeyGivesTheSameDrawsForAnyStreamCount) {
    RandomSampler reference(1, 8192, kKey, kNonce);
    std::vector<int64_t> host(8192);
    reference.sample_uniform(host.data(), uint64_t{1} << 40, 0);
    // The Gaussian draw continues where the uniform one ended, after 8192 / 4 = 2048 blocks, so
    // the samplers below must draw in the same order.
    const std::vector<int64_t> reference_gaussian = gaussian(reference, 8192);
    for (int S : {1, 4, 512}) {
        RandomSampler sampler(S, 8192, kKey, kNonce);
        EXPECT_EQ(job_uniform(sampler, uint64_t{1} << 40, 0, 8192), host) << "S " << S;
        EXPECT_EQ(gaussian(sampler, 8192), reference_gaussian) << "S " << S;
    }
}

TEST(RandomSampler, HostDrawOf129ValuesUses33Blocks) {
    RandomSampler sampler(8, 129, kKey, kNonce);
    std::vector<int64_t> out(129);
    sampler.sample_uniform(out.data(), 2, 0);
    // 129 values fill 32 blocks and need one value of a 33rd. The rest of that block is dropped,
    // and the next draw starts at block 33.
    EXPECT_EQ(counter(sampler, 0), 33u);
    for (int s = 1; s < 8; ++s) EXPECT_EQ(counter(sampler, s), 33u + s);
    EXPECT_EQ(sampler.next_block(), 33u);
}

TEST(RandomSampler, NoBlockIsUsedTwiceWhateverTheDrawSizes) {
    // Draw sizes that are not multiples of 4S leave streams out of step unless the sampler realigns them;
    // with realignment every stream count walks the keystream exactly like a single stream.
    const auto run = [](int S) {
        RandomSampler sampler(S, 0, kKey, kNonce);
        std::vector<int64_t> all;
        const auto append = [&](const std::vector<int64_t>& v) { all.insert(all.end(), v.begin(), v.end()); };
        append(gaussian(sampler, 129));
        std::vector<int64_t> u(7);
        sampler.sample_uniform(u.data(), 1000, -500, 7);
        append(u);
        append(job_uniform(sampler, 1000, 0, 10));
        append(gaussian(sampler, 50));
        append(job_uniform(sampler, 1 << 20, 0, 1));
        // The tiled draw writes 30 words but draws only 5 * 2 = 10 values, so it costs 3 blocks.
        std::vector<int64_t> tiled(3 * 5 * 2);
        sampler.sample_uniform_tiled(tiled.data(), 1000, 0, 5, 3, 2);
        append(tiled);
        append(gaussian(sampler, 4096));
        // Each draw is charged its count divided by 4 and rounded up: 129 gives 33, 7 gives 2, 10
        // gives 3, 50 gives 13, 1 gives 1, the 10 tiled values give 3 and 4096 gives 1024.
        EXPECT_EQ(sampler.next_block(), 33u + 2 + 3 + 13 + 1 + 3 + 1024);
        return all;
    };
    const std::vector<int64_t> single = run(1);
    // 3 and 7 are stream counts that are no power of two; with 512 most streams get no value in
    // the short draws.
    for (int S : {3, 4, 7, 512}) EXPECT_EQ(run(S), single) << "S " << S;
}

TEST(RandomSampler, TiledDrawRepeatsEachValue) {
    RandomSampler a(4, 0, kKey, kNonce), b(1, 0, kKey, kNonce);
    std::vector<int64_t> tiled(10 * 3), plain(10);
    a.sample_uniform_tiled(tiled.data(), 1 << 16, 0, 5, 3, 2);
    b.sample_uniform(plain.data(), 1 << 16, 0, 10);
    // Copies of a value lie side by side: tiled[3], tiled[4] and tiled[5] all equal plain[1].
    for (int v = 0; v < 10; ++v)
        for (int r = 0; r < 3; ++r) EXPECT_EQ(tiled[v * 3 + r], plain[v]);
}

TEST(RandomSampler, UniformRangesAndGaussianSpread) {
    RandomSampler sampler(4, 8192, kKey, kNonce);
    std::vector<int64_t> out(8192);
    sampler.sample_uniform(out.data(), 3, -1);
    // Comparing sets checks both directions: nothing outside the range appears, and 8192 draws
    // reach every value in it.
    EXPECT_EQ(std::set<int64_t>(out.begin(), out.end()), (std::set<int64_t>{-1, 0, 1}));
    sampler.sample_uniform(out.data(), 2, 0);
    EXPECT_EQ(std::set<int64_t>(out.begin(), out.end()), (std::set<int64_t>{0, 1}));
    // 2^63 is the largest bound whose values all fit a non-negative int64_t at offset 0.
    sampler.sample_uniform(out.data(), uint64_t{1} << 63, 0);
    for (int64_t v : out) EXPECT_GE(v, 0);

    const std::vector<int64_t> g = gaussian(sampler, 8192);
    double sum = 0, squares = 0;
    for (int64_t v : g) {
        // With a standard deviation of 3.2, the limit 31 lies nearly ten deviations out.
        ASSERT_LE(std::abs(v), 31);
        sum += static_cast<double>(v);
        squares += static_cast<double>(v * v);
    }
    // sigma^2 = 10.24; over 8192 draws the sample variance has a standard error near 0.16.
    EXPECT_NEAR(squares / 8192, 10.24, 1.0);
    // The mean of 8192 draws has a standard error near 3.2 / 90.5 = 0.035, so 0.2 leaves more than
    // five of them.
    EXPECT_NEAR(sum / 8192, 0.0, 0.2);
}

TEST(RandomSampler, SeedsItselfFreshlyAndFailsClearlyWithoutARandomDevice) {
    RandomSampler a(1, 16), b(1, 16);
    std::vector<int64_t> x(16), y(16);
    a.sample_uniform(x.data(), uint64_t{1} << 62, 0);
    b.sample_uniform(y.data(), uint64_t{1} << 62, 0);
    // Sixteen values below 2^62 agree by chance with negligible probability, so equality would
    // mean a shared seed.
    EXPECT_NE(x, y);
    for (uint64_t word : a.key()) EXPECT_LT(word, uint64_t{1} << 32);
    for (uint64_t word : a.nonce()) EXPECT_LT(word, 256u);

    std::vector<uint64_t> words(2);
    try {
        random_seed_words(words, 32, "no-such-random-source");
        FAIL() << "expected a seeding failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("RandomSampler: cannot seed from the system random device"),
                  std::string::npos)
            << e.what();
    }
}

TEST(RandomSampler, NegativeCountsAreBadArrayLengths) {
    RandomSampler sampler(2, 16, kKey, kNonce);
    int64_t out[4];
    EXPECT_THROW(sampler.sample_gaussian(-1), std::bad_array_new_length);
    EXPECT_THROW(sampler.sample_uniform(out, 10, 0, -4), std::bad_array_new_length);
    EXPECT_THROW(sampler.sample_uniform_tiled(out, 10, 0, -1, 1, 1), std::bad_array_new_length);
    // A rejected count must not consume keystream: the counter still stands at block 0 after all
    // three calls.
    EXPECT_EQ(sampler.next_block(), 0u);
}

TEST(RandomSampler, DeviceStatesFollowTheLogicalKeystream) {
    std::shared_ptr<CudaDevice> device;
    try {
        device = std::make_shared<CudaDevice>(0);
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no device: " << e.what();
    }
    RandomSampler sampler(4, 64, kKey, kNonce);
    std::vector<int64_t> out(10);
    sampler.sample_uniform(out.data(), 100, 0, 10);  // host blocks 0 .. 2
    sampler.to_device(device);
    std::vector<uint64_t> table(62);
    device->copy_to_host(sampler.device_table(), table.data(), 62);
    EXPECT_EQ(table, sampler.gaussian_table().thresholds);

    // A device draw of 40 values claims blocks 3 .. 12; its states start there, the host moves past.
    uint64_t* states = sampler.claim_device_states(40);
    std::vector<uint64_t> copied(4 * 16);
    device->copy_to_host(states, copied.data(), copied.size());
    // The states start at block 3, right after the host draw, although the sampler itself has
    // moved on to 3 + 40 / 4 = 13.
    for (int s = 0; s < 4; ++s) EXPECT_EQ((copied[16 * s + 13] << 32) | copied[16 * s + 12], 3u + s);
    EXPECT_EQ(sampler.next_block(), 13u);
    sampler.sample_uniform(out.data(), 100, 0, 4);
    // Four more host values take one block, which moves the counter from 13 to 14.
    EXPECT_EQ(counter(sampler, 0), 14u);
}

}  // namespace
}  // namespace ostrel::fhe
