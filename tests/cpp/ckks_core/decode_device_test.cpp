// link: ostrel_ckks_core
// The device copy of a decode table: the reconstruction through the GPU queue writes the host's doubles
// word for word; a second upload is refused; an upload interrupted at any allocation or copy leaves no
// device memory behind and no device copy.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "ostrel/ckks/core/ckks_context.h"
#include "ostrel/ckks/core/decode_parameters.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/cuda/runtime_api.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/serial_backend.h"

namespace ostrel::fhe {
namespace {

// Both tests build their context from this config, so N is 2^13 in each; fields not set here keep
// the defaults of CKKSConfig.
CKKSConfig light_config() {
    CKKSConfig c;
    c.scheme_preset = static_cast<SchemePreset>(6);
    c.log_coeff_count = 13;
    c.special_prime_count = 1;
    return c;
}

// The same residues go through the queued device job and through SerialBackend, with one table
// supplying the device pointers to the first and the host values to the second. A mismatch
// therefore points at the kernels or at the upload of the table.
TEST(DecodeParametersDevice, ReconstructionOnTheDeviceWritesTheHostWords) {
    const CKKSConfig config = light_config();
    CKKSContext context(config);
    auto device = std::make_shared<CudaDevice>(0);
    context.to_device(device);
    const int32_t id = 0;
    const int32_t rows = context.parameters().chain_count(id, false);
    const int32_t N = context.coeff_count(), F = context.fft_length();
    std::mt19937_64 rng(31);
    Polynomial host_in(static_cast<uint8_t>(rows), static_cast<uint32_t>(N), 0, 0, true);
    const uint64_t* q = context.moduli(id, false);
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < N; ++j) host_in.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
    // The table is built for the first `count` rows, while the input polynomial keeps all `rows`
    // of them. The count handed to both kernels has to match the one the table was made with.
    for (int32_t count : {1, 2, rows}) {
        SCOPED_TRACE("rows " + std::to_string(count));
        auto table = context.new_decode_parameters(count, id);
        table->to_device(device);
        // FAIL is reached when the second upload does not throw. The refusal must also leave the
        // first upload intact, since the queue reads this table's device pointers below.
        try {
            table->to_device(device);
            FAIL() << "second upload";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Already allocated on device");
        }
        auto in = PolynomialCUDA::allocate(static_cast<uint8_t>(rows), static_cast<uint32_t>(N), 0, 0, device);
        for (int r = 0; r < rows; ++r) device->copy_to_device(host_in.row(r), in->row(r), static_cast<size_t>(N));
        DoublePolynomialCUDA out(static_cast<uint32_t>(F), device);
        for (bool async : {false, true}) {
            CudaQueueCounts counts;
            counts.thread_count = config.effective_thread_count();
            counts.log_coefficient_count = context.log_coeff_count();
            counts.log_fft_length = context.log_fft_length();
            CudaJobQueue queue(device, async, counts);
            queue.add_rns_to_double_cuda(in.get(), &out, context.moduli(id, true), context.conversion_scratch(),
                                         table->device_tables(), count);
            // The flush comes before the copy back: until the queued job has been handed over,
            // `out` need not hold its result.
            queue.flush();
            std::vector<double> got(static_cast<size_t>(F));
            device->copy_to_host(out.data(), got.data(), got.size());
            SerialBackend backend(N, context.log_coeff_count(), F, context.log_fft_length());
            DoublePolynomial want(static_cast<uint32_t>(F));
            backend.rns_to_double(&host_in, &want, q, table->product(), table->half_product(), table->crt_factors(),
                                  table->montgomery_constant(), count);
            // Exact equality, with no tolerance: both sides must round in the same places.
            for (int j = 0; j < F; ++j) ASSERT_EQ(got[j], want.data()[j]) << "value " << j;
        }
    }
}

// A run without a fault counts the copies or allocations of one upload, then each of those calls
// is made to fail in turn. With 5 calls seen, the loop interrupts the upload at call 1, 2, 3, 4
// and 5.
TEST(DecodeParametersDevice, AnInterruptedUploadLeavesNoDeviceMemory) {
    CKKSContext context(light_config());
    auto device = std::make_shared<CudaDevice>(1);
    const int32_t rows = context.parameters().chain_count(0, false);
    device->sync();
    // The baseline is taken once the context exists, so later differences come from the tables
    // alone.
    const size_t live = emulated::live_allocations(1);
    for (auto kind : {emulated::FaultKind::copy, emulated::FaultKind::allocation}) {
        // Position 0 interrupts nothing and is used here to count calls, and further down to
        // disarm a fault.
        emulated::inject_fault(kind, 0);
        {
            auto table = context.new_decode_parameters(rows, 0);
            table->to_device(device);
        }
        const size_t calls = emulated::calls_seen(kind);
        ASSERT_GT(calls, 2u);
        for (size_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE("fault kind " + std::to_string(static_cast<int>(kind)) + " call " + std::to_string(k));
            auto table = context.new_decode_parameters(rows, 0);
            // The fault is armed after the table is made, so that k counts calls of the upload
            // itself.
            emulated::inject_fault(kind, k);
            EXPECT_THROW(table->to_device(device), std::runtime_error);
            emulated::inject_fault(kind, 0);
            // Null pointers here mean the table looks as if it had never been uploaded, which is
            // what lets the retry below pass the check against a second upload.
            EXPECT_EQ(table->device(), nullptr);
            EXPECT_EQ(table->device_product(), nullptr);
            device->sync();
            EXPECT_EQ(emulated::live_allocations(1), live);
            // A later upload of the same table works.
            table->to_device(device);
        }
        device->sync();
        EXPECT_EQ(emulated::live_allocations(1), live);
    }
}

}  // namespace
}  // namespace ostrel::fhe
