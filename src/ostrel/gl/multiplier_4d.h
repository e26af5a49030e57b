// Multiplier4D: one constant per prime of a basis (scalar products, level changes), with an optional
// stream-ordered device copy. Owned by the operation that builds it and released through the
// executor of the mode.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::fhe {

class CudaDevice;

class Multiplier4D {
public:
    explicit Multiplier4D(std::vector<uint64_t> values) : values_(std::move(values)) {}
    Multiplier4D(const Multiplier4D&) = delete;
    Multiplier4D& operator=(const Multiplier4D&) = delete;
    // Takes the host values and the device copy over; the source keeps neither.
    Multiplier4D(Multiplier4D&& other) noexcept;
    Multiplier4D& operator=(Multiplier4D&& other) noexcept;
    // Frees the device copy on its stream. Never throws.
    ~Multiplier4D();

    // The device copy when on_device, else the host values.
    const uint64_t* values(bool on_device) const { return on_device ? device_values_ : values_.data(); }
    const std::vector<uint64_t>& host_values() const { return values_; }
    const std::shared_ptr<CudaDevice>& device() const { return device_; }

    // Copies the values onto the device's stream; the host values stay. A copy made before is freed
    // first, so nothing is left behind on the device.
    void to_device(std::shared_ptr<CudaDevice> device);
    // Frees the device copy on its stream and drops the device; nothing without one.
    void free_device_table();

private:
    std::vector<uint64_t> values_;
    std::shared_ptr<CudaDevice> device_;
    uint64_t* device_values_ = nullptr;
};

}  // namespace ostrel::fhe
