// ReleaseJob<T>: a job whose turn deletes a temporary, so the temporary outlives every job staged or queued
// before it that reads or writes it. Staged in a release stage ("parallel") or run in queue order (GPU).
#pragma once

#include <type_traits>
#include <vector>

#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/job.h"

namespace ostrel::fhe {

class ReleaseJobInterface {
public:
    virtual ~ReleaseJobInterface() = default;
    // Deletes the held object (nothing for null).
    virtual void release() = 0;
};

// How a release deletes and addresses its object. The polynomial types are addressed by their storage,
// as the jobs that read and write them are, so the release is ordered after their last writer; every
// other temporary by its own address. Types whose teardown is more than their destructor (device tables
// first) specialise destroy() next to their own definition.
template <class T>
struct ReleaseTraits {
    static constexpr bool by_storage =
        std::is_same_v<T, Polynomial> || std::is_same_v<T, PolynomialBaseInterface<int64_t>>;
    static const void* address(const T* object) {
        if constexpr (by_storage)
            return object != nullptr ? static_cast<const void*>(object->data()) : nullptr;
        else
            return object;
    }
    static void destroy(T* object) { delete object; }
};

// A release job of any type, as the executors take it (StepExecutor::release).
class ReleaseJobBase : public Job, public ReleaseJobInterface {};

template <class T>
class ReleaseJob final : public ReleaseJobBase {
public:
    explicit ReleaseJob(T* object) : object(object) {}
    ReleaseJob(const ReleaseJob&) = delete;
    ReleaseJob& operator=(const ReleaseJob&) = delete;
    // Leaves the object alive: only the release deletes it.
    ~ReleaseJob() override = default;

    // The release: runs once (a second call finds nothing to delete).
    void release() override {
        T* held = object;
        object = nullptr;
        if (held != nullptr) ReleaseTraits<T>::destroy(held);
    }
    void run_cuda(int, int, CudaDevice*) override { release(); }
    std::vector<const void*> input_addresses() const override { return {address_}; }
    const void* output_address() const override { return address_; }

    T* object;

private:
    // Taken at creation: the release clears `object`, but the scheduler may still ask afterwards.
    const void* address_ = ReleaseTraits<T>::address(object);
};

}  // namespace ostrel::fhe
