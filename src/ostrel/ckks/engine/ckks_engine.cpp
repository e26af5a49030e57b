#include "ostrel/ckks/engine/ckks_engine.h"

#include <stdexcept>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/data.h"

namespace ostrel::fhe {

CKKSEngine::CKKSEngine(const CKKSConfig& config)
    : EngineChecks(config),
      is_parallel_(config.mode == ckks_mode::parallel),
      is_gpu_(config.mode == ckks_mode::gpu || config.mode == ckks_mode::async_gpu),
      core_(std::make_unique<CKKSEngineCore>(config)) {}

CKKSEngine::~CKKSEngine() {
    // With the core gone nothing staged or queued can read a temporary any more.
    core_.reset();
    release_temporaries();
}

int CKKSEngine::normalize_delta(int delta, bool use_slot_count) const {
    const int64_t m = use_slot_count ? parameters().slot_count() : parameters().coeff_count() / 2;
    return static_cast<int>(((int64_t{delta} % m) + m) % m);
}

void CKKSEngine::release_temporaries() {
    data_temporaries_.release();
    text_temporaries_.release();
    matrix_temporaries_.release();
    light_matrix_temporaries_.release();
}

std::size_t CKKSEngine::temporary_count() const {
    return data_temporaries_.size() + text_temporaries_.size() + matrix_temporaries_.size() +
           light_matrix_temporaries_.size();
}

void CKKSEngine::move_operands_to_device(std::initializer_list<CudaData*> operands) {
    const bool gpu = is_gpu_;
    for (CudaData* operand : operands)
        if (operand != nullptr) gpu ? to_cuda(operand) : to_cpu(operand);
}

// ---- Accessors ----

std::optional<CKKSConfig> CKKSEngine::config() const { return parameters().config(); }

int CKKSEngine::slot_count() const { return static_cast<int>(parameters().slot_count()); }

int CKKSEngine::max_level() const { return user_max_level(); }

int CKKSEngine::device_id() const {
    // Only the GPU modes have lanes; the other modes report no device.
    return is_gpu_ ? core_->current_device_id() : -1;
}

std::string CKKSEngine::mode() const { return is_gpu_ ? "gpu" : is_parallel_ ? "parallel" : "cpu"; }

// ---- Placement ----

void CKKSEngine::to_cpu(CudaData* object) { place_on_host(object); }

void CKKSEngine::to_cuda(CudaData* object) {
    if (mode() != "gpu") throw std::runtime_error("Engine is not in GPU mode");
    place_on_device(object);
}

void CKKSEngine::to_cpu(CudaData* object, std::shared_ptr<CudaDevice> device) {
    object->to_cpu_async(std::move(device));
}

void CKKSEngine::to_cuda(CudaData* object, std::shared_ptr<CudaDevice> device) {
    object->to_cuda_async(std::move(device));
}

void CKKSEngine::sync() {
    if (parameters().mode() != ckks_mode::async_gpu) throw std::runtime_error("Engine is not in Async GPU mode");
    core_->sync();
}

void CKKSEngine::place_on_host(CudaData* object) {
    switch (object->location()) {
        case DataLocation::host:
            return;
        case DataLocation::device:
            if (core_->is_async())
                object->to_cpu_async(core_->current_device());
            else
                object->to_cpu();
            return;
        case DataLocation::to_host:
            object->device()->sync();
            object->mark_on_host();
            return;
        case DataLocation::to_device: {
            const std::shared_ptr<CudaDevice> device = object->device();
            device->sync();
            object->mark_on_device(device->device_id);
            object->to_cpu();
            return;
        }
    }
    throw std::runtime_error("Unknown data location.");
}

void CKKSEngine::come_through_host(CudaData* object) {
    // The engine's kernels read only its own device's memory: an object of another device is copied back to the
    // host first, then placed as a host object.
    object->to_cpu();
    place_on_device(object);
}

void CKKSEngine::wait_for_writers(CudaData* object) {
    // Another engine, or a Stream, may still have work queued that writes the object: the lane computes
    // behind it. The engine's own lane is ordered already. Work that a fork cut short never runs, so an
    // object it was making is refused rather than read unmade.
    refuse_if_lost_at_fork(*object);
    const std::shared_ptr<CudaDevice> lane = core_->current_device();
    for (const CudaDevice* holder : streams_holding(*object))
        if (holder != lane.get()) lane->wait_for(*holder);
}

void CKKSEngine::place_on_device(CudaData* object) {
    if (!core_->is_gpu()) throw std::runtime_error("CUDA is not configured.");
    switch (object->location()) {
        case DataLocation::host:
            if (core_->is_async())
                object->to_cuda_async(core_->current_device());
            else
                object->to_cuda(core_->current_device_id());
            return;
        case DataLocation::device:
            if (object->device_id() != core_->current_device_id())
                come_through_host(object);
            else
                wait_for_writers(object);
            return;
        case DataLocation::to_host:
            object->device()->sync();
            object->mark_on_host();
            object->to_cuda(core_->current_device_id());
            return;
        case DataLocation::to_device: {
            const std::shared_ptr<CudaDevice> device = object->device();
            device->sync();
            object->mark_on_device(device->device_id);
            if (device->device_id != core_->current_device_id()) come_through_host(object);
            return;
        }
    }
    throw std::runtime_error("Unknown data location.");
}

}  // namespace ostrel::fhe
