// PermutationParameters2D: a table of 32-bit integers, one per coefficient (the permutation of a
// rotation, or the index or sign map of an automorphism), with an optional device copy that
// kernels read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/data/cuda_data.h"

namespace ostrel::fhe {

class PermutationParameters2D final : public virtual CudaData {
public:
    // Takes the host entries over; count = their number, no device copy, on the host.
    explicit PermutationParameters2D(std::vector<int> host_indices);
    // Copies the host entries; a source on a device gives a table on the same device with its
    // own device copy.
    PermutationParameters2D(const PermutationParameters2D& other);
    PermutationParameters2D& operator=(const PermutationParameters2D&) = delete;
    // Frees the device copy: synchronously on a device, on the held stream while a copy is in
    // flight. Never throws.
    ~PermutationParameters2D();

    // The device copy when on_device, else the host entries; the location is not consulted.
    int* indices(bool on_device);
    const std::vector<int>& host_indices() const { return host_indices_; }
    int32_t count() const { return count_; }
    // count x 4 + 80.
    int64_t nbytes() const { return int64_t{count_} * 4 + 80; }

    // The synchronous upload empties the host entries (capacity kept); the download refills them.
    void to_cpu() override;
    void to_cuda(int32_t device_id) override;
    // The stream-ordered upload keeps the host entries.
    void to_cpu_async(std::shared_ptr<CudaDevice> device) override;
    void to_cuda_async(std::shared_ptr<CudaDevice> device) override;
    std::vector<CudaData*> children() override { return {}; }
    // Settling a copy to the host frees the device copy on the stream that carried it.
    void mark_on_host() override;

protected:
    void cancel_async_move(const LocationState& before) noexcept override;

private:
    int* device_indices_ = nullptr;
    std::vector<int> host_indices_;
    int32_t count_ = 0;
};

}  // namespace ostrel::fhe
