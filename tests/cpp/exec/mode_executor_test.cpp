// link: ostrel_exec
// make_mode_executor per mode on the emulated device (what it builds, where the tables go, lanes, the
// host twin), and the placement members of the executors: where data objects and value arrays live and
// how values reach them and come back, the same words in every mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/mode_executor.h"
#include "ostrel/exec/serial_backend.h"
#include "exec/exec_test_support.h"

namespace ostrel::fhe {
namespace {

constexpr ExecutorSizes kSizes{.coeff_count = 1024, .log_coeff_count = 10, .fft_length = 1024, .log_fft_length = 10};

CKKSConfig config_of(int32_t mode, int32_t lanes = 1) {
    CKKSConfig config;
    config.mode = mode;
    config.lane_count = lanes;
    config.device_ids = {1};
    if (mode == ckks_mode::parallel) config.thread_count = 3;
    config.validate();
    return config;
}

// The executor of a mode and the devices its table placement was called with.
struct Made {
    std::unique_ptr<ModeExecutor> executor;
    std::vector<std::shared_ptr<CudaDevice>> placed;
};

// Table handles resolve in these: stand-ins whose addresses tell host from device.
const uint64_t kHostRows[4] = {}, kDeviceRows[4] = {};
const testing::TestTables& handle_tables() {
    static const testing::TestTables tables = [] {
        testing::TestTables t;
        t.host.q = kHostRows;
        t.device.q = kDeviceRows;
        return t;
    }();
    return tables;
}

Made make(int32_t mode, int32_t lanes = 1) {
    Made made;
    made.executor = make_mode_executor(config_of(mode, lanes), kSizes, handle_tables(),
                                       [&](const std::shared_ptr<CudaDevice>& device) {
                                           made.placed.push_back(device);
                                           return nullptr;
                                       });
    return made;
}

TEST(ModeExecutor, EachModeMakesItsExecutorAndPlacesTablesOnlyOnTheDevice) {
    struct Case {
        int32_t mode;
        bool scheduler;
        bool device;
        bool async;
    };
    for (const Case c : {Case{ckks_mode::cpu, false, false, false}, Case{ckks_mode::parallel, true, false, false},
                         Case{ckks_mode::gpu, false, true, false}, Case{ckks_mode::async_gpu, false, true, true}}) {
        SCOPED_TRACE(c.mode);
        Made made = make(c.mode, 2);
        ModeExecutor& e = *made.executor;
        EXPECT_EQ(e.scheduler() != nullptr, c.scheduler);
        if (c.scheduler) {
            EXPECT_EQ(e.scheduler()->thread_count(), 3);
        }
        EXPECT_EQ(e.serial_backend().coefficient_count(), 1024);
        EXPECT_EQ(e.serial_backend().fft_length(), 1024);
        ASSERT_EQ(e.queue() != nullptr, c.device);
        EXPECT_EQ(e.runs_at_once(), !c.device);
        EXPECT_EQ(&e.limbs() == static_cast<LimbExecutor*>(e.queue()), c.device);
        if (!c.device) {
            EXPECT_TRUE(e.lanes().empty());
            EXPECT_TRUE(made.placed.empty());
            EXPECT_EQ(&e.on_host(), &e);
            EXPECT_EQ(e.next_lane(1), 2);  // host lanes only count units
            continue;
        }
        // Two lanes, streams of their own on the configured device; the tables went to lane 0 once.
        ASSERT_EQ(e.lanes().size(), 2u);
        EXPECT_NE(e.lanes()[0], e.lanes()[1]);
        for (const auto& lane : e.lanes()) EXPECT_EQ(lane->device_id, 1);
        EXPECT_EQ(made.placed, std::vector{e.lanes()[0]});
        EXPECT_EQ(e.queue()->async, c.async);
        EXPECT_EQ(e.queue()->device, e.lanes()[0]);
        EXPECT_EQ(e.next_lane(0), 1);
        EXPECT_EQ(e.next_lane(1), 0);
        e.switch_lane(1);
        EXPECT_EQ(e.limbs().memory_device(), e.lanes()[1]);
        e.finish();
        EXPECT_EQ(e.queue()->device, e.lanes()[0]);
        // The host twin runs on host memory, at once.
        ModeExecutor& host = e.on_host();
        EXPECT_NE(&host, &e);
        EXPECT_TRUE(host.runs_at_once());
        EXPECT_EQ(host.limbs().memory_device(), nullptr);
    }
    CKKSConfig bad = config_of(ckks_mode::cpu);
    bad.mode = 7;  // past validation: the factory's own check
    try {
        make_mode_executor(bad, kSizes, handle_tables(), nullptr);
        FAIL() << "no error for mode 7";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "CKKS engine core: unknown mode.");
    }
}

// Every executor of a mode resolves a table handle through the engine's source in its own memory: the device
// queue in device memory, the host executors (the host twin of a device mode included) in host memory. An
// executor given no source refuses a handle.
TEST(ModeExecutor, TableHandlesResolveInTheMemoryOfEachExecutor) {
    for (const int32_t mode : {ckks_mode::cpu, ckks_mode::parallel, ckks_mode::gpu, ckks_mode::async_gpu}) {
        SCOPED_TRACE(mode);
        Made made = make(mode);
        const bool device = mode == ckks_mode::gpu || mode == ckks_mode::async_gpu;
        ModeExecutor& e = *made.executor;
        EXPECT_EQ(e.limbs().table_at(BasisTable::moduli, {0, 2}), (device ? kDeviceRows : kHostRows) + 2);
        EXPECT_EQ(e.steps().rows_at({0, 1}, 3).q, (device ? kDeviceRows : kHostRows) + 1);
        EXPECT_EQ(e.on_host().limbs().table_at(BasisTable::moduli, {0, 3}), kHostRows + 3);
        EXPECT_EQ(e.on_host().steps().rows_at({0, 3}, 1).q, kHostRows + 3);
    }
    SerialBackend backend(kSizes.coeff_count, kSizes.log_coeff_count, kSizes.fft_length, kSizes.log_fft_length);
    try {
        backend.limbs().table_at(BasisTable::moduli, {});
        FAIL() << "no error without a table source";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "An executor was handed a table handle without a table source.");
    }
}

TEST(ModeExecutor, DataObjectsLiveWhereTheExecutorWorks) {
    DataFields fields;
    fields.row_count = 2;
    fields.coeff_count = 1024;
    for (const int32_t mode : {ckks_mode::cpu, ckks_mode::parallel, ckks_mode::gpu, ckks_mode::async_gpu}) {
        SCOPED_TRACE(mode);
        Made made = make(mode, 2);
        made.executor->switch_lane(1);
        auto text = made.executor->limbs().new_data<UnitPlaintext>(fields, 2);
        ASSERT_EQ(text->polynomial_count(), 2);
        if (mode == ckks_mode::cpu || mode == ckks_mode::parallel) {
            EXPECT_EQ(text->location(), DataLocation::host);
            continue;
        }
        EXPECT_EQ(text->location(), DataLocation::device);
        EXPECT_EQ(text->device_id(), 1);
        // "async gpu" allocates on the current lane's stream, "gpu" synchronously by device id.
        const auto* row = dynamic_cast<const PolynomialCUDA*>(text->polynomial(0));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->device(), mode == ckks_mode::async_gpu ? made.executor->lanes()[1] : nullptr);
    }
}

// Values from the host into a new array of the executor's memory, copied within it, zeros filled behind
// them by a step, a step reading host values through the memory, and the results back on the host: the
// same words in every mode, queued or launched at once.
TEST(ModeExecutor, ValuesGoInAndComeBackWithTheSameWordsInEveryMode) {
    constexpr size_t kCount = 64;
    std::vector<double> values(kCount);
    std::iota(values.begin(), values.end(), 1.5);
    std::vector<double> want = values;
    std::fill(want.begin() + 40, want.end(), 0.0);
    // The 4 x 4 diagonals of a matrix (the serial backend's loop is the reference).
    std::vector<double> matrix(16);
    std::iota(matrix.begin(), matrix.end(), -3.0);
    std::vector<double> want_diagonals(16);
    make(ckks_mode::cpu)
        .executor->serial_backend()
        .extract_double_diagonals(matrix.data(), want_diagonals.data(), 2, 2);

    for (const int32_t mode : {ckks_mode::cpu, ckks_mode::parallel, ckks_mode::gpu, ckks_mode::async_gpu}) {
        SCOPED_TRACE(mode);
        Made made = make(mode);
        ModeExecutor& e = *made.executor;
        LimbExecutor& memory = e.limbs();
        const std::shared_ptr<double> in = memory.new_value_array(kCount);
        const std::shared_ptr<double> out = memory.new_value_array(kCount);
        const std::shared_ptr<double> diagonals = memory.new_value_array(16);
        if (mode == ckks_mode::cpu || mode == ckks_mode::parallel) {
            // Host arrays start at zero.
            EXPECT_TRUE(std::all_of(in.get(), in.get() + kCount, [](double v) { return v == 0.0; }));
        }
        memory.copy_from_host(values.data(), in.get(), 40);
        memory.copy_within(in.get(), out.get(), 40);
        e.steps().add_fill_double(out.get(), 0.0, kCount - 40, 40);
        memory.read_from_host(matrix.data(), matrix.size(), [&](const double* m) {
            if (mode == ckks_mode::cpu || mode == ckks_mode::parallel) {
                EXPECT_EQ(m, matrix.data());  // no copy on the host
            }
            e.steps().add_extract_double_diagonals(m, diagonals.get(), 2, 2);
        });
        std::vector<double> got(kCount, -1.0);
        memory.write_to_host(got.data(), kCount, [&](double* result) {
            e.finish();  // the queued steps run first
            memory.copy_within(out.get(), result, kCount);
        });
        EXPECT_EQ(got, want);
        std::vector<double> got_diagonals(16, -1.0);
        memory.write_to_host(got_diagonals.data(), 16,
                             [&](double* result) { memory.copy_within(diagonals.get(), result, 16); });
        EXPECT_EQ(got_diagonals, want_diagonals);
    }
}

}  // namespace
}  // namespace ostrel::fhe
