/*
 * Keeps one table of per-row constants either on the host or, after a single upload, on a device.
 * The device address and the device itself are recorded together once the copy succeeds. Release
 * drops both together, and the host values do not come back.
 */
#include "ostrel/ckks/core/multiplier_2d.h"

#include <stdexcept>
#include <utility>

#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {

// count_ is declared before values_, so the size is read before the move empties the vector; it
// stays right after to_device clears the host copy.
Multiplier2D::Multiplier2D(std::vector<uint64_t> values)
    : count_(static_cast<int32_t>(values.size())), values_(std::move(values)) {}

Multiplier2D::~Multiplier2D() { free_device_table(); }

const uint64_t* Multiplier2D::values(bool on_device) const {
    if (on_device) return device_table_ ? *device_table_ : nullptr;
    return values_.data();
}

void Multiplier2D::to_device(std::shared_ptr<CudaDevice> device) {
    if (device_) throw std::runtime_error("Already allocated on device");
    uint64_t* constants = device->allocate<uint64_t>(static_cast<std::size_t>(count_));
    try {
        device->copy_to_device(values_.data(), constants, static_cast<std::size_t>(count_));
    } catch (...) {
        device->free(constants);
        throw;
    }
    device_table_ = std::make_unique<uint64_t*>(constants);
    device_ = std::move(device);
    values_.clear();
}

void Multiplier2D::free_device_table() noexcept {
    if (device_ && device_table_) {
        try {
            device_->free(*device_table_);
        } catch (...) {
            // Nothing can be done about a refused free here; the stream's memory goes with the device.
        }
    }
    device_table_.reset();
    device_.reset();
}

}  // namespace ostrel::fhe
