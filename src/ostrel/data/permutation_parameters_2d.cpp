/*
 * Keeps an integer table on the host, on a device, or in flight between them. The synchronous
 * moves copy under a device guard and change the location at the end. The stream-ordered moves
 * queue a copy and record the stream; mark_on_host then settles a download, and cancel_async_move
 * undoes either direction. The size is held in count_ because the host entries are empty after a
 * synchronous upload.
 */
#include "ostrel/data/permutation_parameters_2d.h"

#include <stdexcept>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/cuda_error.h"
#include "ostrel/cuda/cuda_memory.h"

namespace ostrel::fhe {

namespace {

// Exceptions are swallowed because the callers are either noexcept paths or handlers about to
// rethrow an earlier error.
void free_quietly(int* table, const std::shared_ptr<CudaDevice>& device) noexcept {
    if (table == nullptr || device == nullptr) return;
    try {
        device->free(table);
    } catch (...) {}
}

// A table of `count` ints on the current device, filled by `fill` unless empty; freed again when the
// fill fails.
template <class Fill>
int* filled_device_table(int32_t count, Fill fill) {
    int* table = cuda_malloc<int>(count);
    if (count > 0) {
        try {
            fill(table);
        } catch (...) {
            // The inner handler keeps a failing free from replacing the fill's exception, which
            // the bare throw below then passes on.
            try {
                cuda_free(table);
            } catch (...) {}
            throw;
        }
    }
    return table;
}

}  // namespace

// host_indices_ is declared before count_, so it is already filled when its size is read here;
// swapping the declarations would break the count.
PermutationParameters2D::PermutationParameters2D(std::vector<int> host_indices)
    : CudaData(), host_indices_(std::move(host_indices)), count_(static_cast<int32_t>(host_indices_.size())) {}

PermutationParameters2D::PermutationParameters2D(const PermutationParameters2D& other)
    : CudaData(), host_indices_(other.host_indices_), count_(other.count_) {
    // A source whose upload is still in flight gives a plain host table, complete because the
    // stream-ordered upload keeps the host entries.
    if (other.location() != DataLocation::device) return;
    const int32_t device_id = other.device_id();
    {
        CudaDeviceGuard guard(device_id);
        // Copied from device to device, since the source's host entries may have been emptied by
        // to_cuda.
        device_indices_ = filled_device_table(count_, [&](int* table) {
            check_cuda_error(
                cudaMemcpy(table, other.device_indices_, size_t(count_) * sizeof(int), cudaMemcpyDeviceToDevice));
        });
    }
    mark_on_device(device_id);
}

PermutationParameters2D::~PermutationParameters2D() {
    // The guard and the free may throw, and an exception leaving a destructor would end the
    // process.
    try {
        switch (location()) {
            case DataLocation::device: {
                CudaDeviceGuard guard(device_id());
                if (device_indices_ != nullptr) cuda_free(device_indices_);
                break;
            }
            case DataLocation::to_host:
            case DataLocation::to_device:
                // Behind the copy still queued on that stream.
                free_quietly(device_indices_, device());
                break;
            default:
                break;
        }
    } catch (...) {}
}

int* PermutationParameters2D::indices(bool on_device) { return on_device ? device_indices_ : host_indices_.data(); }

void PermutationParameters2D::to_cuda(int32_t device_id) {
    // In flight a device copy already exists: a second upload would lose it.
    if (location() != DataLocation::host) throw std::runtime_error("Already allocated on device");
    {
        CudaDeviceGuard guard(device_id);
        device_indices_ = filled_device_table(
            count_, [&](int* table) { cuda_memcpy_to_device(host_indices_.data(), table, host_indices_.size()); });
        // Cleared only after the upload has succeeded, so a failed one leaves the host entries and
        // the location as they were.
        host_indices_.clear();
    }
    mark_on_device(device_id);
}

void PermutationParameters2D::to_cpu() {
    if (location() != DataLocation::device) throw std::runtime_error("Not allocated on device");
    {
        CudaDeviceGuard guard(device_id());
        // Sized by count_, as host_indices_ may be empty. Downloading into a separate vector means
        // a failed copy leaves the device table in use.
        std::vector<int> host(count_, 0);
        if (count_ > 0) cuda_memcpy_to_host(device_indices_, host.data(), host.size());
        if (device_indices_ != nullptr) cuda_free(device_indices_);
        device_indices_ = nullptr;  // no dangling device pointer once the copy is gone
        host_indices_ = std::move(host);
    }
    // The location is still device at this point, so the override skips its own free and the table
    // is not freed twice.
    mark_on_host();
}

void PermutationParameters2D::to_cuda_async(std::shared_ptr<CudaDevice> device) {
    if (device == nullptr) throw std::invalid_argument("A stream-ordered move needs a CUDA device.");
    const DataLocation l = location();
    // Being on that device already, or on the way there on the same stream, makes the call a
    // no-op. An upload in flight on another stream throws instead.
    if (l == DataLocation::device && device->device_id == device_id()) return;
    if (l == DataLocation::to_device && this->device() == device) return;
    if (l != DataLocation::host) throw std::runtime_error("Already allocated on device");
    int* table = device->allocate<int>(count_);
    if (count_ > 0) {
        try {
            device->copy_to_device(host_indices_.data(), table, size_t(count_));
        } catch (...) {
            // The members are not yet changed, so giving the table back leaves the object on the
            // host as before.
            free_quietly(table, device);
            throw;
        }
    }
    device_indices_ = table;
    set_location_state(DataLocation::to_device, device_id(), std::move(device));
}

void PermutationParameters2D::to_cpu_async(std::shared_ptr<CudaDevice> device) {
    if (device == nullptr) throw std::invalid_argument("A stream-ordered move needs a CUDA device.");
    const DataLocation l = location();
    if (l == DataLocation::host) return;
    if (l == DataLocation::to_host && this->device() == device) return;
    if (l != DataLocation::device) throw std::runtime_error("Not allocated on device");
    // Behind the work of every stream of the table's device, which may still write or read it.
    device->wait_for_device_work(device_id());
    std::vector<int> host(count_, 0);
    if (count_ > 0) device->copy_to_host(device_indices_, host.data(), host.size());
    // Moving the vector hands over its buffer without relocating it, so the queued copy still
    // writes to the right memory.
    host_indices_ = std::move(host);
    // The device copy stays until the move is settled, so that a cancelled move still has it.
    set_location_state(DataLocation::to_host, device_id(), std::move(device));
}

void PermutationParameters2D::mark_on_host() {
    // Done before the base call, while the location and stream of the copy in flight can still be
    // read.
    if (location() == DataLocation::to_host) {
        free_quietly(device_indices_, device());
        device_indices_ = nullptr;
    }
    CudaData::mark_on_host();
}

void PermutationParameters2D::cancel_async_move(const LocationState& before) noexcept {
    // Only an upload has a new table to drop, and its host entries were kept. A cancelled download
    // just returns to the earlier state, its device table untouched.
    if (location() == DataLocation::to_device) {
        free_quietly(device_indices_, device());
        device_indices_ = nullptr;
    }
    set_location_state(before.location, before.device_id, before.device);
}

}  // namespace ostrel::fhe
