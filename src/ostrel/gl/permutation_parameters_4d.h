// PermutationParameters4D: the int32 index (or sign) table of one GL permutation, with an optional
// device copy made either on a CudaDevice's stream (the core's rotations and conjugations) or
// synchronously on a device id (the tables of the fixed rotation keys).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::fhe {

class CudaDevice;

class PermutationParameters4D {
public:
    explicit PermutationParameters4D(std::vector<int32_t> indices);
    // Copies the host entries; a source with a device copy gives a copy with its own device copy in
    // the same form (same CudaDevice, or same device id).
    PermutationParameters4D(const PermutationParameters4D& other);
    PermutationParameters4D& operator=(const PermutationParameters4D&) = delete;
    // Frees the device copy in the form it was made. Never throws.
    ~PermutationParameters4D();

    // The device copy when on_device, else the host entries.
    const int32_t* indices(bool on_device) const { return on_device ? device_indices_ : host_indices_.data(); }
    const std::vector<int32_t>& host_indices() const { return host_indices_; }
    int32_t count() const { return count_; }
    // 64 + 4 x count bytes.
    int64_t memory_size() const { return 64 + 4 * int64_t{count_}; }

    // Stream-ordered copy onto the device; the host entries stay. std::runtime_error
    // "Already allocated on device" when a device copy exists in either form.
    void upload_async(std::shared_ptr<CudaDevice> device);
    // Synchronous copy onto device_id (the previous current device is restored); the host entries
    // stay. "Already allocated on device" when a device copy exists in either form. A failed copy
    // leaves the table without a device copy.
    void upload(int32_t device_id);
    // Frees the device copy in the form it was made; nothing without one. Afterwards the table can
    // be uploaded again.
    void free_device_table();

    bool has_device_copy() const { return device_indices_ != nullptr; }
    bool uploaded_by_id() const { return by_id_; }
    int32_t device_id() const { return device_id_; }
    const std::shared_ptr<CudaDevice>& device() const { return device_; }

private:
    std::vector<int32_t> host_indices_;
    int32_t count_ = 0;
    std::shared_ptr<CudaDevice> device_;
    int32_t* device_indices_ = nullptr;
    bool by_id_ = false;
    int32_t device_id_ = 0;
};

}  // namespace ostrel::fhe
