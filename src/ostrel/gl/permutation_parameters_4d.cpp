/*
 * Manages a host index table and at most one device copy of it. The copy is made either through a
 * CudaDevice or by plain device id, and device_ or by_id_ records which, so that it is released
 * the same way. Both uploads refuse a table that already has a copy, so free_device_table must
 * come before another upload.
 */
#include "ostrel/gl/permutation_parameters_4d.h"

#include <stdexcept>
#include <utility>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_memory.h"

namespace ostrel::fhe {

// The count is read from the member, not from the moved parameter, which relies on host_indices_
// being declared before count_.
PermutationParameters4D::PermutationParameters4D(std::vector<int32_t> indices)
    : host_indices_(std::move(indices)), count_(static_cast<int32_t>(host_indices_.size())) {}

PermutationParameters4D::PermutationParameters4D(const PermutationParameters4D& other)
    : host_indices_(other.host_indices_), count_(other.count_) {
    if (other.device_ != nullptr)
        upload_async(other.device_);
    else if (other.by_id_)
        upload(other.device_id_);
}

PermutationParameters4D::~PermutationParameters4D() {
    try {
        free_device_table();
    } catch (...) {
        // A refused release only leaks device memory; destructors never throw.
    }
}

void PermutationParameters4D::upload_async(std::shared_ptr<CudaDevice> device) {
    if (by_id_ || device_ != nullptr) throw std::runtime_error("Already allocated on device");
    int32_t* table = device->allocate<int32_t>(host_indices_.size());
    try {
        device->copy_to_device(host_indices_.data(), table, host_indices_.size());
    } catch (...) {
        device->free(table);
        throw;
    }
    // State changes only after the copy has succeeded, so a failure leaves the table able to
    // upload again.
    device_indices_ = table;
    device_ = std::move(device);
}

void PermutationParameters4D::upload(int32_t device_id) {
    if (by_id_ || device_ != nullptr) throw std::runtime_error("Already allocated on device");
    CudaDeviceGuard guard(device_id);
    int32_t* table = cuda_malloc<int32_t>(host_indices_.size());
    try {
        cuda_memcpy_to_device(host_indices_.data(), table, host_indices_.size());
    } catch (...) {
        // The inner handler keeps a failing free from replacing the original copy error.
        try {
            cuda_free(table);
        } catch (...) {}
        throw;
    }
    device_indices_ = table;
    by_id_ = true;
    device_id_ = device_id;
}

void PermutationParameters4D::free_device_table() {
    // The members are reset before the free, so if it throws, the destructor does not free the
    // same pointer again.
    int32_t* table = std::exchange(device_indices_, nullptr);
    if (device_ != nullptr) {
        const std::shared_ptr<CudaDevice> device = std::move(device_);
        device_.reset();
        if (table != nullptr) device->free(table);
    } else if (by_id_) {
        by_id_ = false;
        const int32_t id = std::exchange(device_id_, 0);
        if (table != nullptr) {
            CudaDeviceGuard guard(id);
            cuda_free(table);
        }
    }
}

}  // namespace ostrel::fhe
