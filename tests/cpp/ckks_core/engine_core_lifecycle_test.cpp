// link: ostrel_ckks_core
// Construction of the engine core per mode, its executors and sizes, and the lane bookkeeping of "cpu" mode.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/cuda/runtime_api.h"
#include "ostrel/data/host_buffer_pool.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/serial_backend.h"

namespace ostrel::fhe {
namespace {

CKKSConfig small_config() {
    CKKSConfig config;
    config.scheme_preset = SchemePreset::P6;
    config.log_coeff_count = 13;
    return config;
}

TEST(EngineCoreLifecycle, CpuCoreHasOnlyTheSerialBackendAndSizesItFromTheContext) {
    CKKSConfig config = small_config();
    config.log_slot_count = 10;  // fewer slots than N / 2: the FFT length is 2 x 2^10, not N
    config.validate();
    CKKSEngineCore core(config);

    EXPECT_FALSE(core.is_parallel());
    EXPECT_FALSE(core.is_gpu());
    EXPECT_FALSE(core.is_async());
    EXPECT_EQ(core.scheduler(), nullptr);
    EXPECT_EQ(core.gpu_queue(), nullptr);
    EXPECT_TRUE(core.lanes().empty());
    EXPECT_EQ(core.lane(), 0);

    const SerialBackend& backend = core.serial_backend();
    EXPECT_EQ(backend.coefficient_count(), 8192);
    EXPECT_EQ(backend.log_coefficient_count(), 13);
    EXPECT_EQ(backend.fft_length(), 2048);
    EXPECT_EQ(backend.log_fft_length(), 11);

    EXPECT_EQ(core.sampler().stream_count(), 1);
    EXPECT_EQ(core.sampler().default_count(), 8192);
    EXPECT_EQ(core.parameters().coeff_count(), core.context().coeff_count());
    EXPECT_EQ(CKKSEngineCore::complex_encoding_flags(), data_flag::complex);
    EXPECT_EQ(CKKSEngineCore::real_encoding_flags(), 0);
}

TEST(EngineCoreLifecycle, CpuLanesOnlyCountUnitsAndReturnToZero) {
    CKKSConfig config = small_config();
    config.validate();
    CKKSEngineCore core(config);
    // One lane per unit, without wrapping (the lane count is 1).
    for (int unit = 1; unit <= 3; ++unit) {
        core.next_lane();
        EXPECT_EQ(core.lane(), unit);
    }
    core.join_lanes();
    EXPECT_EQ(core.lane(), 0);
    core.next_lane();
    core.raise_floor();
    core.finish_operation();
    EXPECT_EQ(core.lane(), 0);
    core.sync();  // no lanes: nothing to wait for
}

TEST(EngineCoreLifecycle, GpuCoresHaveOneLaneOnTheConfiguredDeviceAndAQueue) {
    for (const int32_t mode : {ckks_mode::gpu, ckks_mode::async_gpu}) {
        CKKSConfig config = small_config();
        config.mode = mode;
        config.device_ids = {1};
        config.validate();
        CKKSEngineCore core(config);
        EXPECT_TRUE(core.is_gpu());
        EXPECT_EQ(core.is_async(), mode == ckks_mode::async_gpu);
        EXPECT_EQ(core.scheduler(), nullptr);
        ASSERT_NE(core.gpu_queue(), nullptr);
        EXPECT_EQ(core.gpu_queue()->async, mode == ckks_mode::async_gpu);
        ASSERT_EQ(core.lanes().size(), 1u);
        EXPECT_EQ(core.current_device_id(), 1);
        EXPECT_EQ(core.gpu_queue()->device, core.lanes()[0]);
        core.next_lane();  // one lane: the lane stays 0
        EXPECT_EQ(core.lane(), 0);
        core.finish_operation();
        core.sync();
    }
}

// The serial kernels run at once on the calling thread: only where that gives the executor's words. A
// primitive reaching them while "parallel" mode has work staged, or in a GPU mode, throws.
TEST(EngineCoreLifecycle, TheSerialKernelsAreOutOfReachWhileWorkIsStagedOrOnTheDevice) {
    for (const int32_t mode : {ckks_mode::cpu, ckks_mode::parallel, ckks_mode::gpu, ckks_mode::async_gpu}) {
        SCOPED_TRACE(mode);
        CKKSConfig config = small_config();
        config.mode = mode;
        config.validate();
        CKKSEngineCore core(config);
        const int32_t id = core.parameters().level_moduli_id(1);
        auto p = core.new_basis_polynomial(id);
        core.zero_fill(p.get(), core.parameters().chain_count(id, false), 0);
        if (mode == ckks_mode::cpu) {
            EXPECT_NO_THROW(core.serial_backend());
            continue;
        }
        try {
            core.serial_backend();
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "A serial kernel was reached outside the engine's executor.");
        }
        core.finish_operation();
        core.release(std::move(p));
        core.finish_operation();
        core.sync();
        // With nothing staged, "parallel" mode may run a step at once; the device never.
        if (mode == ckks_mode::parallel)
            EXPECT_NO_THROW(core.serial_backend());
        else
            EXPECT_THROW(core.serial_backend(), std::logic_error);
    }
}

// Freed buffers wait in the pools for the engines that live. An engine that ends gives the host pool's
// back to the system, and the last one on a device the device's: an engine made later may want other
// sizes, and kept ones would pile up.
TEST(EngineCoreLifecycle, AnEndingCoreLeavesNoBufferKept) {
    HostBufferPool& pool = HostBufferPool::instance();
    ASSERT_EQ(pool.claims(), 0u);  // no engine outlives its test here
    for (const int32_t mode : {ckks_mode::cpu, ckks_mode::gpu}) {
        SCOPED_TRACE(mode);
        CKKSConfig config = small_config();
        config.mode = mode;
        config.device_ids = {1};
        config.validate();
        {
            CKKSEngineCore core(config);
            const int32_t id = core.parameters().level_moduli_id(1);
            {
                CKKSEngineCore other(config);
                EXPECT_EQ(pool.claims(), 2u);
                other.release(other.new_basis_polynomial(id));
                other.finish_operation();
                other.sync();
                if (mode == ckks_mode::cpu) {
                    EXPECT_GT(pool.kept_bytes(), 0u);
                }
            }
            EXPECT_EQ(pool.claims(), 1u);
            EXPECT_EQ(pool.kept_bytes(), 0u);
            core.release(core.new_basis_polynomial(id));
            core.finish_operation();
            core.sync();
            // Kept while an engine lives.
            if (mode == ckks_mode::cpu) {
                EXPECT_GT(pool.kept_bytes(), 0u);
            } else {
#if !defined(OSTREL_REAL_CUDA)
                EXPECT_GT(emulated::pooled_bytes(1), 0u);
#endif
            }
        }
        EXPECT_EQ(pool.claims(), 0u);
        EXPECT_EQ(pool.kept_bytes(), 0u);
#if !defined(OSTREL_REAL_CUDA)
        EXPECT_EQ(emulated::live_allocations(1), 0u);
        EXPECT_EQ(emulated::pooled_bytes(1), 0u);
        EXPECT_EQ(emulated::pooled_staging_bytes(), 0u);
#endif
    }
}

}  // namespace
}  // namespace ostrel::fhe
