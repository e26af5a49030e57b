// What the jobs' GPU slots hand their launch routines: operands as device row tables, and the sampler
// states a draw claimed as a device buffer of the draw's own.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/polynomial_base.h"

namespace ostrel::fhe {

// The device row table of p from row `first` on; null for an absent operand.
inline int64_t** rows_of(const PolynomialBaseInterface<int64_t>* p, int32_t first = 0) {
    return p != nullptr ? const_cast<int64_t**>(p->device_row_slot(static_cast<size_t>(first))) : nullptr;
}

// The claimed states in a device buffer, freed behind the draw's kernel on the same stream: draws queued
// together never overwrite or read each other's states.
class DeviceStates {
public:
    DeviceStates(const std::vector<uint64_t>& host, const CudaDevice& device)
        : device_(device), states_(device.allocate<uint64_t>(host.size())) {
        try {
            device.copy_to_device(host.data(), states_, host.size());
        } catch (...) {
            release();
            throw;
        }
    }
    ~DeviceStates() { release(); }
    DeviceStates(const DeviceStates&) = delete;
    DeviceStates& operator=(const DeviceStates&) = delete;
    uint64_t* get() const { return states_; }

private:
    void release() noexcept {
        try {
            if (states_ != nullptr) device_.free(states_);
        } catch (...) {
            // The stream has failed; the runtime reports that failure at the next wait.
        }
        states_ = nullptr;
    }
    const CudaDevice& device_;
    uint64_t* states_;
};

}  // namespace ostrel::fhe
