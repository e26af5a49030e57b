// OperationFrame: the scope of one engine operation. It carries the operation's name (the prefix
// of its error messages) and guarantees the operation's ending on every path: an operation that
// completes calls end() (the core's end-of-operation step) and release() (deletion of its
// temporaries), or finish() for both, where its description places them; an operation that
// leaves by an exception gets both from the frame, so its temporaries never outlive it and are
// never deleted while staged or queued work may still read them.
#pragma once

#include <optional>
#include <string_view>

#include "ostrel/cuda/cuda_device_guard.h"

namespace ostrel::fhe {

class CKKSEngine;

class OperationFrame {
public:
    OperationFrame(CKKSEngine& engine, std::string_view name);
    OperationFrame(const OperationFrame&) = delete;
    OperationFrame& operator=(const OperationFrame&) = delete;
    // On an exception, the outermost frame of the engine abandons the operation (the core's staged work
    // is dropped unrun; queued work is finished) and then releases the temporaries (nested frames leave
    // that to it). Should that step itself fail,
    // nothing is deleted: the temporaries stay listed until the next release or the engine's
    // destruction, both of which come after the queued work is done or dropped.
    ~OperationFrame();

    std::string_view name() const { return name_; }

    // The core's end-of-operation step: runs staged and queued work and returns to lane 0.
    void end();
    // Deletes every listed temporary of the engine (also those of an enclosing operation).
    void release();
    // end(), then release().
    void finish();

private:
    CKKSEngine& engine_;
    std::string_view name_;
    int uncaught_at_entry_;
    // In the GPU modes the engine's device is current for the operation: allocations, uploads and
    // launches outside the queue go to the stream of a device other than the caller's last one.
    std::optional<CudaDeviceGuard> device_;
};

}  // namespace ostrel::fhe
