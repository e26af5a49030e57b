#include "ostrel/ckks/core/ckks_engine_core.h"

#include <stdexcept>

#include "ostrel/cuda/cuda_device.h"

namespace ostrel::fhe {

namespace {

// The executors of the "parallel" and GPU modes are not part of this build yet; refusing those modes
// before any table is built keeps a core from running primitives with no executor behind them.
const CKKSConfig& require_available_mode(const CKKSConfig& config) {
    switch (config.mode) {
        case ckks_mode::cpu:
            return config;
        case ckks_mode::parallel:
            throw std::invalid_argument("CKKS engine core: the \"parallel\" mode is not available yet.");
        case ckks_mode::gpu:
            throw std::invalid_argument("CKKS engine core: the \"gpu\" mode is not available yet.");
        case ckks_mode::async_gpu:
            throw std::invalid_argument("CKKS engine core: the \"async gpu\" mode is not available yet.");
        default:
            throw std::invalid_argument("CKKS engine core: unknown mode.");
    }
}

}  // namespace

CKKSEngineCore::CKKSEngineCore(const CKKSConfig& config)
    : parameters_(require_available_mode(config)),
      context_(config),
      sampler_(config.effective_random_thread_count(), context_.coeff_count()),
      serial_backend_(std::make_unique<SerialBackend>(context_.coeff_count(), context_.log_coeff_count(),
                                                      context_.fft_length(), context_.log_fft_length())),
      is_parallel_(config.mode == ckks_mode::parallel),
      is_gpu_(config.mode == ckks_mode::gpu || config.mode == ckks_mode::async_gpu),
      is_async_(config.mode == ckks_mode::async_gpu) {}

// Members go in reverse order of declaration: executors, sampler, tables, lanes, parameters.
CKKSEngineCore::~CKKSEngineCore() {
    // Work queued on the lanes may still read the tables and the sampler's states.
    try {
        sync();
    } catch (...) {
        // A destructor never throws; the failure of the device's own work has nowhere to go here.
    }
}

void CKKSEngineCore::join_lanes() { lane_ = 0; }

void CKKSEngineCore::next_lane() {
    ++lane_;
    // Device lanes are a fixed set of streams used in turn; the other modes only count units.
    if (is_gpu_) lane_ %= parameters_.lane_count();
}

void CKKSEngineCore::set_lane(int32_t index) { lane_ = index; }

void CKKSEngineCore::finish_operation() { set_lane(0); }

void CKKSEngineCore::raise_floor() {}

std::shared_ptr<CudaDevice> CKKSEngineCore::current_device() const { return lanes_.at(lane_); }

int32_t CKKSEngineCore::current_device_id() const { return lanes_.at(lane_)->device_id; }

void CKKSEngineCore::sync() {
    for (const auto& device : lanes_) device->sync();
}

}  // namespace ostrel::fhe
