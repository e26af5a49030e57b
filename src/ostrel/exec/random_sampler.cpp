/*
 * Draws uniform and discrete-Gaussian integers from ChaCha20 streams that share one key and nonce
 * and differ only in their block counter. The constructor fills the state array, and from then on
 * next_block_ decides where a draw starts. Host draws set the counters from it, run the stream
 * kernels and then claim the blocks they used; draws made elsewhere claim first and take a
 * positioned copy of the states. Counters are rewritten from next_block_ around each draw, so
 * nothing depends on where a kernel leaves them.
 */
#include "ostrel/exec/random_sampler.h"

#include <exception>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/kernels/chacha20.h"

namespace ostrel::fhe {

namespace {

// Words 0 to 3 of each stream's state; a change here changes every keystream, even for a given key
// and nonce.
constexpr uint64_t kConstants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

void check_count(int64_t count) {
    if (count < 0) throw std::bad_array_new_length();
}

}  // namespace

void random_seed_words(std::vector<uint64_t>& words, int bits, const std::string& token) {
    // A shift by 64 would be undefined, so 64 bits or more take the all-ones value; 8 bits give (1
    // << 8) - 1 = 255.
    const uint64_t top = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    for (auto& word : words) {
        try {
            std::random_device device(token);
            std::uniform_int_distribution<uint64_t> distribution(0, top);
            word = distribution(device);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("RandomSampler: cannot seed from the system random device: ") +
                                     e.what());
        }
    }
}

void set_stream_counters(uint64_t* states, int stream_count, uint64_t first_block) {
    for (int s = 0; s < stream_count; ++s) {
        // The 64-bit counter is split into two 32-bit halves, each in its own 64-bit word. With
        // first_block 0xffffffff, stream 1 gets 0x100000000, so word 12 is 0 and word 13 is 1.
        const uint64_t counter = first_block + static_cast<uint64_t>(s);
        states[kChaChaStateWords * s + 12] = counter & 0xffffffffu;
        states[kChaChaStateWords * s + 13] = counter >> 32;
    }
}

RandomSampler::RandomSampler(int stream_count, int default_count, std::optional<std::array<uint32_t, 8>> key,
                             std::optional<std::array<uint8_t, 2>> nonce)
    : stream_count_(stream_count <= 0 ? 1 : stream_count),
      default_count_(default_count),
      gaussian_table_(make_gaussian_table(128, 3.2)),
      key_(8),
      nonce_(2) {
    if (key) {
        for (int i = 0; i < 8; ++i) key_[i] = (*key)[i];
    } else {
        random_seed_words(key_, 32);
    }
    if (nonce) {
        for (int i = 0; i < 2; ++i) nonce_[i] = (*nonce)[i];
    } else {
        // Each nonce word gets only 8 random bits (0 to 255), the same range as a nonce passed in
        // as bytes.
        random_seed_words(nonce_, 8);
    }
    states_ = std::make_unique<uint64_t[]>(static_cast<size_t>(kChaChaStateWords) * stream_count_);
    for (int s = 0; s < stream_count_; ++s) {
        uint64_t* state = states_.get() + kChaChaStateWords * s;
        for (int i = 0; i < 4; ++i) state[i] = kConstants[i];
        for (int i = 0; i < 8; ++i) state[4 + i] = key_[i];
        state[14] = nonce_[0];
        state[15] = nonce_[1];
    }
    set_stream_counters(states_.get(), stream_count_, 0);
}

RandomSampler::~RandomSampler() {
    // The shared pointer taken in to_device keeps the device alive until its two buffers have been
    // given back here.
    if (device_) {
        try {
            if (device_states_ != nullptr) device_->free(device_states_);
            if (device_table_ != nullptr) device_->free(device_table_);
        } catch (...) {
            // A destructor never throws; the device reports the failure on its next synchronisation.
        }
    }
}

// Returns the first block of the claim and moves all host streams past it. With 4 streams and
// next_block_ 0, a claim of 5 blocks returns 0 and leaves the counters at 5, 6, 7 and 8.
uint64_t RandomSampler::claim_blocks(int64_t count) {
    check_count(count);
    const uint64_t first = next_block_;
    next_block_ += static_cast<uint64_t>(blocks_for(count));
    set_stream_counters(states_.get(), stream_count_, next_block_);
    return first;
}

std::vector<uint64_t> RandomSampler::claim_states(int64_t count) {
    std::vector<uint64_t> states(states_.get(), states_.get() + static_cast<size_t>(kChaChaStateWords) * stream_count_);
    // The copy is made before the claim moves the sampler's own counters, and its counters are
    // then set back to the first claimed block.
    set_stream_counters(states.data(), stream_count_, claim_blocks(count));
    return states;
}

uint64_t* RandomSampler::claim_device_states(int64_t count) {
    // Checked before the claim, so a call without a device uses up no blocks.
    if (!device_) throw std::logic_error("RandomSampler: no device states before to_device");
    const std::vector<uint64_t> states = claim_states(count);
    device_->copy_to_device(states.data(), device_states_, states.size());
    return device_states_;
}

void RandomSampler::sample_uniform(int64_t* out, uint64_t bound, int64_t offset, int64_t count) {
    // Must come before the kernel call: the check inside claim_blocks would run only after out had
    // been written.
    check_count(count);
    // Stream 0 with step 1 produces the consecutive blocks of the draw.
    set_stream_counters(states_.get(), 1, next_block_);
    sample_uniform_stream(states_.get(), out, bound, offset, count, 1);
    claim_blocks(count);
}

void RandomSampler::sample_uniform_tiled(int64_t* out, uint64_t bound, int64_t offset, int64_t count, int repeat,
                                         int rows) {
    check_count(count);
    const int64_t total = count * rows;
    // Values are drawn here in keystream order and spread out afterwards, so the repeats cost no
    // extra blocks.
    std::unique_ptr<int64_t[]> scratch(new int64_t[total]);
    uint64_t* states = states_.get();
    set_stream_counters(states, stream_count_, next_block_);
    // Stream s starts 4 values per stream further on. With 2 streams, stream 0 fills values 0 to 3
    // and 8 to 11, stream 1 fills 4 to 7 and 12 to 15.
    for (int s = 0; s < stream_count_; ++s)
        sample_uniform_stream(states + kChaChaStateWords * s, scratch.get() + 4 * s, bound, offset, total - 4 * s,
                              stream_count_);
    claim_blocks(total);
    // out needs room for count * rows * repeat values; with repeat 2, scratch value 3 lands in
    // out[6] and out[7].
    for (int64_t v = 0; v < total; ++v)
        for (int r = 0; r < repeat; ++r) out[v * repeat + r] = scratch[v];
}

std::unique_ptr<int64_t[]> RandomSampler::sample_gaussian(int64_t count) {
    // A negative count throws here, before any counter has changed.
    std::unique_ptr<int64_t[]> out(new int64_t[count]);
    uint64_t* states = states_.get();
    set_stream_counters(states, stream_count_, next_block_);
    for (int s = 0; s < stream_count_; ++s)
        sample_gaussian_stream(states + kChaChaStateWords * s, out.get() + 4 * s, gaussian_table_.thresholds.data(),
                               gaussian_table_.entries, gaussian_table_.depth, count - 4 * s, stream_count_);
    claim_blocks(count);
    return out;
}

void RandomSampler::to_device(std::shared_ptr<CudaDevice> device) {
    // The device is used at once below, so it must not be null.
    device_ = std::move(device);
    const size_t state_words = static_cast<size_t>(kChaChaStateWords) * stream_count_;
    device_states_ = device_->allocate<uint64_t>(state_words);
    device_table_ = device_->allocate<uint64_t>(static_cast<size_t>(gaussian_table_.total_words));
    device_->copy_to_device(states_.get(), device_states_, state_words);
    device_->copy_to_device(gaussian_table_.thresholds.data(), device_table_,
                            static_cast<size_t>(gaussian_table_.total_words));
}

}  // namespace ostrel::fhe
