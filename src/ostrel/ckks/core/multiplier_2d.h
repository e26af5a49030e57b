// Multiplier2D: one 64-bit constant per modulus of a basis, the form in which the engine core
// multiplies every row of a polynomial by a per-row constant or adds one to it. Constants are in
// Montgomery form for odd moduli (plain for power-of-two moduli, and plain where a builder says
// so); an optional device copy serves the GPU modes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel::fhe {

class CudaDevice;

class Multiplier2D {
public:
    explicit Multiplier2D(std::vector<uint64_t> values);
    // Frees the device copy when there is one. Never throws.
    ~Multiplier2D();
    Multiplier2D(const Multiplier2D&) = delete;
    Multiplier2D& operator=(const Multiplier2D&) = delete;

    // The number of constants (rows it serves).
    int32_t count() const { return count_; }
    // The device constants when on_device (null before a move), else the host constants.
    const uint64_t* values(bool on_device) const;
    const std::vector<uint64_t>& host_values() const { return values_; }
    const std::shared_ptr<CudaDevice>& device() const { return device_; }

    // Copies the constants to `device` (stream-ordered) and empties the host vector. A second move
    // throws std::runtime_error "Already allocated on device"; device failures are "CUDA Error: ...".
    void to_device(std::shared_ptr<CudaDevice> device);
    // Frees the device constants on the held device's stream and drops the device.
    void free_device_table() noexcept;

private:
    int32_t count_;
    std::vector<uint64_t> values_;
    std::shared_ptr<CudaDevice> device_;
    // The cell holding the device address of the constants; null until moved.
    std::unique_ptr<uint64_t*> device_table_;
};

}  // namespace ostrel::fhe
