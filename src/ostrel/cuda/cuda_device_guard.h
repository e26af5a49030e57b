#pragma once
// The frame of every operation that names a device by its id rather than through a CudaDevice:
// makes the device current for a scope and restores the previous one on every way out of it,
// an exception included. No switch is made when the device is already current.

namespace ostrel::fhe {

class CudaDeviceGuard {
public:
    // Throws std::runtime_error "CUDA Error: ..." when the device cannot be made current; the
    // previous device is then still current.
    explicit CudaDeviceGuard(int device_id);
    // Never throws; a refused restore is dropped (the previous device was valid when read).
    ~CudaDeviceGuard();
    CudaDeviceGuard(const CudaDeviceGuard&) = delete;
    CudaDeviceGuard& operator=(const CudaDeviceGuard&) = delete;

private:
    int previous_;
    bool switched_ = false;
};

}  // namespace ostrel::fhe
