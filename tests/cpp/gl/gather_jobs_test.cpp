// link: ostrel_gl
// A gather row declared as a developer adds one (a gather formula and its job class, here in the test),
// run through the generic makers of both schemes in every mode: the CKKS "cpu" executor, scheduler and GPU
// queue (at once and queued), the job's tasks cut into uneven pieces, and the GL "cpu" executor, scheduler
// and queue over the words of a W x H x D row. Each must write the words of a direct loop over the rows it
// names and leave the other rows alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cuda/device_arena.h"
#include "gl/gl_test_support.h"
#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/kernels/gather_kernels.cuh"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/gl/cuda_job_queue_4d.h"
#include "ostrel/gl/job_scheduler_4d.h"
#include "ostrel/gl/serial_backend_4d.h"

namespace ostrel::fhe {
namespace {

// Word j is word 3j mod n of the input plus the limb's c: a stride that crosses every piece of the row.
struct StrideAddOp {
    static constexpr unsigned tables = reads_c;
    static int64_t in_words(int64_t n, const LimbTables&) { return n; }
    OSTREL_HOST_DEVICE static int64_t word(const int64_t* in, int64_t j, int64_t n, const LimbConstants& k) {
        return in[(3 * j) % n] + k.c;
    }
};
OSTREL_GATHER_JOB_CLASS(StrideAddJob, StrideAddOp)
OSTREL_GATHER_JOB_RUN_CUDA(StrideAddJob, StrideAddOp)

constexpr int kLogN = 6;
constexpr int kN = 1 << kLogN;
constexpr int kLogFft = 5;
constexpr int kRows = 4;
constexpr int kCount = 3;

class GatherJobsTest : public ::testing::Test {
protected:
    std::unique_ptr<Polynomial> words(int64_t n) {
        auto p = std::make_unique<Polynomial>(kRows, n, 0, 0, true);
        for (int r = 0; r < kRows; ++r)
            for (int64_t j = 0; j < n; ++j) p->row(r)[j] = static_cast<int64_t>(rng() >> 4);
        return p;
    }

    // Rows 0 .. kCount - 1 of out gathered from in, the others as they were.
    std::unique_ptr<Polynomial> want(const Polynomial& in, const Polynomial& out, int64_t n) const {
        auto w = std::make_unique<Polynomial>(kRows, n, 0, 0, true);
        for (int r = 0; r < kRows; ++r)
            for (int64_t j = 0; j < n; ++j)
                w->row(r)[j] = r < kCount ? in.row(r)[(3 * j) % n] + static_cast<int64_t>(c[r]) : out.row(r)[j];
        return w;
    }

    void expect_words(const std::string& executor, const Polynomial& got, const Polynomial& want, int64_t n) const {
        for (int r = 0; r < kRows; ++r)
            for (int64_t j = 0; j < n; ++j)
                ASSERT_EQ(got.row(r)[j], want.row(r)[j]) << executor << ": row " << r << " word " << j;
    }

    // What `make` writes over device copies of in and out (the tables on the device), read back.
    std::unique_ptr<Polynomial> on_device(
        const Polynomial& in, const Polynomial& out, int64_t n,
        const std::function<void(const PolynomialInterface*, PolynomialInterface*, const LimbTables&)>& make) {
        const auto upload = [&](const Polynomial& p) {
            auto g = PolynomialCUDA::allocate(kRows, static_cast<uint32_t>(n), 0, 0, device);
            for (int r = 0; r < kRows; ++r) device->copy_to_device(p.row(r), g->row(r), static_cast<size_t>(n));
            return g;
        };
        auto din = upload(in), dout = upload(out);
        make(din.get(), dout.get(), {.c = arena.upload(c)});
        device->sync();
        auto got = std::make_unique<Polynomial>(kRows, n, 0, 0, true);
        for (int r = 0; r < kRows; ++r) device->copy_to_host(dout->row(r), got->row(r), static_cast<size_t>(n));
        return got;
    }

    std::mt19937_64 rng{71};
    std::vector<uint64_t> c{5, 1u << 20, 77, 9};
    CudaDeviceGuard current{0};
    std::shared_ptr<CudaDevice> device = std::make_shared<CudaDevice>(0);
    DeviceArena arena{*device};
};

TEST_F(GatherJobsTest, EveryCkksExecutorWritesTheGatheredWords) {
    auto in = words(kN), out = words(kN);
    const auto expected = want(*in, *out, kN);
    const LimbTables host{.c = c.data()};
    const auto fresh = [&] {
        auto p = std::make_unique<Polynomial>(kRows, kN, 0, 0, true);
        for (int r = 0; r < kRows; ++r) std::copy_n(out->row(r), kN, p->row(r));
        return p;
    };

    SerialBackend backend(kN, kLogN, 1 << kLogFft, kLogFft);
    auto serial = fresh();
    backend.limbs().add_gather<StrideAddJob>(in.get(), serial.get(), host, kCount);
    expect_words("cpu", *serial, *expected, kN);

    for (int threads : {1, 3}) {
        JobScheduler scheduler(threads, kLogN, kLogFft - 1);
        auto staged = fresh();
        scheduler.add_gather<StrideAddJob>(in.get(), staged.get(), host, kCount);
        scheduler.run();
        expect_words("parallel, " + std::to_string(threads) + " workers", *staged, *expected, kN);
    }

    // Pieces of 24 words (the last of a row shorter), run last first.
    auto pieces = fresh();
    auto job = make_gather_job<StrideAddJob>(in.get(), pieces.get(), host, kCount, kN);
    TaskList tasks = job->make_tasks(24);
    EXPECT_EQ(tasks.size(), size_t{kCount * 3});
    for (auto t = tasks.rbegin(); t != tasks.rend(); ++t) (*t)->run();
    expect_words("tasks of 24 words", *pieces, *expected, kN);

    for (bool async : {false, true}) {
        CudaQueueCounts counts;
        counts.thread_count = 16;  // fewer threads than words: the grid-stride loop takes several steps
        counts.grid_size = 2;
        counts.log_coefficient_count = kLogN;
        counts.log_fft_length = kLogFft;
        CudaJobQueue queue(device, async, counts);
        auto got = on_device(*in, *out, kN, [&](const PolynomialInterface* a, PolynomialInterface* z,
                                                const LimbTables& t) {
            queue.add_gather<StrideAddJob>(a, z, t, kCount);
            queue.flush();
        });
        expect_words(async ? "async gpu" : "gpu", *got, *expected, kN);
    }
}

TEST_F(GatherJobsTest, EveryGlExecutorWritesTheGatheredWordsOfItsRows) {
    const MorvoContext& ctx = gl_test::context_p5();
    const int lw = ctx.log_width(), w = ctx.width(), lh = ctx.log_height(), h = ctx.height();
    const int p = ctx.depth_length();
    const int64_t n = int64_t{p} * w * h;
    auto in = words(n), out = words(n);
    const auto expected = want(*in, *out, n);
    const LimbTables host{.c = c.data()};
    const auto fresh = [&] {
        auto q = std::make_unique<Polynomial>(kRows, n, 0, 0, true);
        for (int r = 0; r < kRows; ++r) std::copy_n(out->row(r), n, q->row(r));
        return q;
    };
    const auto words32 = static_cast<int32_t>(n);

    SerialBackend4D serial(lw, w, lh, h, ctx.log_depth_count(), p, ctx.depth_count(), n, int64_t{p} * w);
    auto at_once = fresh();
    serial.add_gather<StrideAddJob>(in.get(), at_once.get(), host, kCount, words32);
    expect_words("cpu", *at_once, *expected, n);

    JobScheduler4D scheduler(3, lw, lh, ctx.log_depth_count());
    auto staged = fresh();
    scheduler.add_gather<StrideAddJob>(in.get(), staged.get(), host, kCount, words32);
    scheduler.run();
    expect_words("parallel", *staged, *expected, n);

    CudaJobQueue4D queue(device, 16, 2, lw, lh, ctx.log_depth_count());
    auto got = on_device(*in, *out, n, [&](const PolynomialInterface* a, PolynomialInterface* z,
                                           const LimbTables& t) {
        queue.add_gather<StrideAddJob>(a, z, t, kCount, words32);
        queue.flush();
    });
    expect_words("gpu", *got, *expected, n);
}

}  // namespace
}  // namespace ostrel::fhe
