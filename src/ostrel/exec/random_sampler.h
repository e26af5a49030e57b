// RandomSampler: the random source of an engine core. S ChaCha20 streams form one logical keystream
// (stream s produces blocks s, s + S, ...); draws turn it into uniform integers of a range and
// discrete-Gaussian integers of standard deviation 3.2. The key and nonce come from the system's random
// device at construction unless given. Every draw claims the next blocks of the logical keystream, so no
// block is ever used twice, whatever the stream count or the draw size.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/kernels/gaussian_table.h"

namespace ostrel::fhe {

class CudaDevice;
template <class T>
class PolynomialBaseInterface;
class UniformDistributionJob;
class DiscreteGaussianJob;

// The GL engine's draws over a Polynomial4D are the same jobs: they fill rows of any polynomial.
using UniformDistribution4DJob = UniformDistributionJob;
using DiscreteGaussian4DJob = DiscreteGaussianJob;

// For each element, one value uniform in [0, 2^bits - 1] from a fresh std::random_device opened with the
// token (the system's non-deterministic source under "default"). A device that cannot be opened or read
// raises std::runtime_error "RandomSampler: cannot seed from the system random device: ...".
void random_seed_words(std::vector<uint64_t>& words, int bits, const std::string& token = "default");

// Sets the block counter of stream s to first_block + s for every stream of a state array.
void set_stream_counters(uint64_t* states, int stream_count, uint64_t first_block);

class RandomSampler {
public:
    // A stream count of 0 or less gives one stream.
    RandomSampler(int stream_count, int default_count, std::optional<std::array<uint32_t, 8>> key = std::nullopt,
                  std::optional<std::array<uint8_t, 2>> nonce = std::nullopt);
    ~RandomSampler();
    RandomSampler(const RandomSampler&) = delete;
    RandomSampler& operator=(const RandomSampler&) = delete;

    int stream_count() const { return stream_count_; }
    int default_count() const { return default_count_; }
    // S x 16 state words; stream s at 16 s.
    uint64_t* states() { return states_.get(); }
    const uint64_t* states() const { return states_.get(); }
    const GaussianTable& gaussian_table() const { return gaussian_table_; }
    const std::vector<uint64_t>& key() const { return key_; }
    const std::vector<uint64_t>& nonce() const { return nonce_; }
    // The first keystream block that no draw has claimed yet.
    uint64_t next_block() const { return next_block_; }

    // count uniform values in [offset, offset + bound - 1] into out, from stream 0 alone (consecutive
    // blocks). A negative count throws std::bad_array_new_length.
    void sample_uniform(int64_t* out, uint64_t bound, int64_t offset, int64_t count);
    void sample_uniform(int64_t* out, uint64_t bound, int64_t offset) {
        sample_uniform(out, bound, offset, default_count_);
    }
    // count x rows uniform values drawn with all streams, each written repeat times in a row.
    void sample_uniform_tiled(int64_t* out, uint64_t bound, int64_t offset, int64_t count, int repeat, int rows);
    // A new array of count discrete-Gaussian values drawn with all streams.
    std::unique_ptr<int64_t[]> sample_gaussian(int64_t count);
    std::unique_ptr<int64_t[]> sample_gaussian() { return sample_gaussian(default_count_); }

    // For a draw of count values made elsewhere (the tasks of a CPU job, or a device kernel): claims its
    // keystream blocks and returns a copy of the S states positioned at the first of them; the sampler's
    // own streams move past the claim, so later draws never reuse those blocks.
    std::vector<uint64_t> claim_states(int64_t count);
    // The same for a device draw: writes the positioned states to device_states (stream-ordered, ahead of
    // the kernel that will read them) and returns device_states. Needs to_device first.
    uint64_t* claim_device_states(int64_t count);

    // The GL engine's job factories, forms of make_uniform_job and make_discrete_gaussian_job
    // (sampling_jobs.h): a draw of count values, or of default_count() values, claimed now. Each job holds
    // its claimed states and reads them where it runs (its tasks on the host, its run_cuda uploads them);
    // a Gaussian job of a sampler on a device also holds the device copy of the thresholds, so it runs
    // there too.
    std::unique_ptr<UniformDistribution4DJob> make_uniform_4d_job(PolynomialBaseInterface<int64_t>* out,
                                                                  uint64_t bound, int64_t offset, int64_t count,
                                                                  int32_t row);
    std::unique_ptr<UniformDistribution4DJob> make_uniform_4d_job(PolynomialBaseInterface<int64_t>* out,
                                                                  uint64_t bound, int32_t row, int64_t offset);
    std::unique_ptr<DiscreteGaussian4DJob> make_discrete_gaussian_4d_job(PolynomialBaseInterface<int64_t>* out,
                                                                         int64_t count);
    std::unique_ptr<DiscreteGaussian4DJob> make_discrete_gaussian_4d_job(PolynomialBaseInterface<int64_t>* out);

    // Keeps the device and copies the states and thresholds to it (stream-ordered).
    void to_device(std::shared_ptr<CudaDevice> device);
    const std::shared_ptr<CudaDevice>& device() const { return device_; }
    uint64_t* device_states() const { return device_states_; }
    const uint64_t* device_table() const { return device_table_; }

private:
    int stream_count_;
    int default_count_;
    std::unique_ptr<uint64_t[]> states_;
    GaussianTable gaussian_table_;
    std::vector<uint64_t> key_;
    std::vector<uint64_t> nonce_;
    std::shared_ptr<CudaDevice> device_;
    uint64_t* device_states_ = nullptr;
    uint64_t* device_table_ = nullptr;
    uint64_t next_block_ = 0;

    uint64_t claim_blocks(int64_t count);
};

}  // namespace ostrel::fhe
