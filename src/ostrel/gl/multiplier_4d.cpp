/*
 * Manages the device copy of a table of constants whose host values stay in place. Moves hand over
 * both, and free_device_table is the shared release path for reassignment, re-upload and
 * destruction.
 */
#include "ostrel/gl/multiplier_4d.h"

#include <utility>

#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {

Multiplier4D::Multiplier4D(Multiplier4D&& other) noexcept
    : values_(std::move(other.values_)),
      device_(std::move(other.device_)),
      device_values_(std::exchange(other.device_values_, nullptr)) {
    other.values_.clear();
    other.device_.reset();
}

Multiplier4D& Multiplier4D::operator=(Multiplier4D&& other) noexcept {
    if (this != &other) {
        try {
            free_device_table();
        } catch (...) {}
        values_ = std::move(other.values_);
        other.values_.clear();
        device_ = std::move(other.device_);
        other.device_.reset();
        device_values_ = std::exchange(other.device_values_, nullptr);
    }
    return *this;
}

Multiplier4D::~Multiplier4D() {
    try {
        free_device_table();
    } catch (...) {}
}

void Multiplier4D::to_device(std::shared_ptr<CudaDevice> device) {
    free_device_table();
    uint64_t* table = device->allocate<uint64_t>(values_.size());
    // The members are set only after the copy succeeds; on failure the new table is freed and the
    // object holds host values alone.
    try {
        device->copy_to_device(values_.data(), table, values_.size());
    } catch (...) {
        if (table != nullptr) device->free(table);
        throw;
    }
    device_values_ = table;
    device_ = std::move(device);
}

void Multiplier4D::free_device_table() {
    // Members are cleared before the free, so a throw cannot lead to a second free, and the local
    // pointer keeps the device alive meanwhile.
    uint64_t* table = std::exchange(device_values_, nullptr);
    const std::shared_ptr<CudaDevice> device = std::move(device_);
    device_.reset();
    if (device != nullptr && table != nullptr) device->free(table);
}

}  // namespace ostrel::fhe
