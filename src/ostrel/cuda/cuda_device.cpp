#include "ostrel/cuda/cuda_device.h"

#include "ostrel/cuda/cuda_memory.h"

namespace ostrel::fhe {

namespace {
// Runs before the stream is created, in the member initialiser list.
int make_current(int device_id) {
    set_cuda_device(device_id);
    return device_id;
}
}  // namespace

CudaDevice::CudaDevice(int id) : device_id(make_current(id)), stream(create_stream(id)) {}

CudaDevice::~CudaDevice() {
    try {
        destroy_stream(stream);
    } catch (...) {
        // A destructor cannot report it, and nothing relies on the outcome; the cell is gone anyway
        // and check_cuda_error has cleared the last error.
    }
}

void CudaDevice::sync() const { synchronize_stream(stream); }

}  // namespace ostrel::fhe
