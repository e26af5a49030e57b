// CudaJobQueue4D: the executor of the GL core in "gpu" mode. Every device primitive of the core becomes a
// Job queued with the CudaDevice of the current lane; flush() at the end of the operation launches them
// in order (all with the queue's one thread count: the GL sampler keeps as many device states) and then
// waits once for each distinct device. Temporaries go through release(), queued behind the jobs that read
// them. The makers copy the queue's shape words into the jobs; an operand in the GL key form (DataFlags
// bit 11) gets the slice form (width x depth words per limb), any other the limb form.
//
// A failure (a launch that throws in flush, or an error raised before it) ends in abandon(): jobs not
// yet launched are dropped unrun, the queued temporaries are freed once, launched jobs are never launched
// again, and the queue is empty and usable for the next operation.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/data/polynomial_base.h"
#include "ostrel/exec/device_queue.h"
#include "ostrel/exec/job.h"
#include "ostrel/exec/release_job.h"
#include "ostrel/gl/limb_executor_4d.h"

namespace ostrel::fhe {

using Poly4Interface = PolynomialBaseInterface<int64_t>;

// The device tables of one transform call, each at the operation's first limb.
struct WidthTablesCUDA {
    const uint64_t* twiddles;
    const uint64_t* double_moduli;
    const uint64_t* moduli;
    const uint64_t* mont_constants;
};
struct HeightTablesCUDA {
    const uint64_t* twiddles;
    const uint64_t* twist_a;
    const uint64_t* twist_b;
    const uint64_t* double_moduli;
    const uint64_t* moduli;
    const uint64_t* mont_constants;
};
struct DepthTablesCUDA {
    const uint64_t* twiddles;
    const uint64_t* inverse_twiddles;
    const uint64_t* scale;
    const uint64_t* kernel;       // by slice
    const uint64_t* index;        // shared: [0, g^0, g^1, ...]
    const uint64_t* permutation;  // shared: x -> x^-1 mod p, 0 -> 0
    const uint64_t* double_moduli;
    const uint64_t* moduli;
    const uint64_t* mont_constants;
};

// The three width forms of the queue.
enum class WidthForm : uint8_t {
    planes,  // (log width, log height): along the width of every plane
    slices,  // (log width, 0): key-form rows
    halves,  // (1, log plane - 1): one stage between the two halves of every plane
};

class RandomSampler;

class CudaJobQueue4D final : public LimbExecutor4D {
public:
    CudaJobQueue4D(std::shared_ptr<CudaDevice> device, int32_t thread_count, int32_t grid_size, int32_t log_width,
                   int32_t log_height, int32_t log_depth);
    // Drops what was never launched (an engine destroyed mid-operation). Never throws.
    ~CudaJobQueue4D() override;

    bool memory_device() const override { return true; }
    CudaJobQueue4D(const CudaJobQueue4D&) = delete;
    CudaJobQueue4D& operator=(const CudaJobQueue4D&) = delete;

    std::shared_ptr<CudaDevice> device;  // the current lane's device
    const int32_t thread_count;
    const int32_t grid_size;
    const int32_t log_width;
    const int32_t width;
    const int32_t log_height;
    const int32_t height;
    const int32_t height_mask;
    const int32_t log_depth;
    const int32_t depth_length;
    const int32_t limb_size;
    const int32_t slice_size;
    const int32_t log_plane;
    const int32_t log_half_plane;
    const int32_t plane;
    const int32_t half_plane;
    const int32_t plane_mask;
    const int32_t half_plane_mask;

    // Words per limb of an operand: slice_size in the key form, limb_size otherwise.
    int32_t words(const Poly4Interface* p) const;

    // Launches every queued job in order on its device, then waits once per distinct device (address
    // order). A failure drops the jobs not launched, still waits for the devices used, and rethrows the
    // first error; the queue is empty either way. An empty queue launches and waits for nothing.
    void flush();
    // Drops the queued jobs unrun and frees the queued temporaries. Never throws.
    void abandon() noexcept override;
    std::size_t queued() const { return queue_.size(); }

    // Appends any job (the makers below, and tests).
    void add_job(std::unique_ptr<Job> job);

    // A temporary whose device memory must outlive the jobs queued so far. Null does nothing; if it cannot
    // be queued it is deleted at once (nothing queued runs before the failed operation is abandoned).
    template <class T>
    void release(T* object) {
        LimbExecutor4D::release(object);
    }

    // ---- makers of the GL-only jobs ----
    void add_width_ntt(const Poly4Interface* in, Poly4Interface* out, const WidthTablesCUDA& t, int32_t n,
                       WidthForm form, int32_t in_row = 0, int32_t out_row = 0);
    void add_width_intt(const Poly4Interface* in, Poly4Interface* out, const WidthTablesCUDA& t, int32_t n,
                        WidthForm form, int32_t in_row = 0, int32_t out_row = 0);
    void add_height_ntt(const Poly4Interface* in, Poly4Interface* out, const HeightTablesCUDA& t, int32_t n,
                        int32_t in_row = 0, int32_t out_row = 0);
    void add_height_intt(const Poly4Interface* in, Poly4Interface* out, const HeightTablesCUDA& t, int32_t n,
                         int32_t in_row = 0, int32_t out_row = 0);
    // work: a scratch polynomial of at least n rows of the operand's words, released by the caller right
    // after (behind this job).
    void add_depth_ntt(const Poly4Interface* in, Poly4Interface* out, const Poly4Interface* work,
                       const DepthTablesCUDA& t, int32_t n, int32_t in_row = 0, int32_t out_row = 0);
    void add_depth_intt(const Poly4Interface* in, Poly4Interface* out, const Poly4Interface* work,
                        const DepthTablesCUDA& t, int32_t n, int32_t in_row = 0, int32_t out_row = 0);
    void add_width_rotate(const Poly4Interface* in, Poly4Interface* out, const int32_t* index, const int32_t* sign,
                          int32_t n);
    void add_height_rotate(const Poly4Interface* in, Poly4Interface* out, const int32_t* index, const int32_t* sign,
                           int32_t n);
    void add_depth_rotate(const Poly4Interface* in, Poly4Interface* out, const int32_t* index, int32_t n);
    void add_transpose(const Poly4Interface* in, Poly4Interface* out, int32_t n) override;
    void add_mont_matmul(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out, const uint64_t* q,
                         const uint64_t* two_q, const uint64_t* q_prime, int32_t n);
    void add_mont_mult_tiled_by_height(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                       const uint64_t* q, const uint64_t* q_prime, int32_t n, int32_t a_row = 0,
                                       int32_t b_row = 0);

    // The executor's forms of the makers above: the device tables from the context, the permutation tables
    // uploaded on the lane's stream when they have no device copy.
    void add_mont_mult_tiled_by_height(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out,
                                       const TablesAt& t, int32_t n, int32_t a0, int32_t b0) override;
    void add_mont_matmul(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out, const TablesAt& t,
                         int32_t n) override;
    void add_width_permute(const Poly4Interface* in, Poly4Interface* out, const PermutationParameters4D& index,
                           const PermutationParameters4D& sign, int32_t n) override;
    void add_height_permute(const Poly4Interface* in, Poly4Interface* out, const PermutationParameters4D& index,
                            const PermutationParameters4D& sign, int32_t n) override;
    void add_depth_permute(const Poly4Interface* in, Poly4Interface* out, const PermutationParameters4D& index,
                           int32_t n) override;
    void add_width_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                             bool inverse) override;
    void add_split_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                             bool inverse) override;
    void add_height_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                              bool inverse) override;
    // With scratch rows of its own on the lane's device, released behind the job.
    void add_depth_transform(const Poly4Interface* in, Poly4Interface* out, const TablesAt& t, int32_t n,
                             bool inverse) override;

    // ---- the element-wise jobs ----
    // The makers are LimbExecutor4D's, with device tables; these are the earlier forms of some, where
    // `tiled` names the form (slice_size words per limb) instead of reading it from the operand.
    using LimbExecutor4D::add_mont_add;
    using LimbExecutor4D::add_mont_enter_exit;
    using LimbExecutor4D::add_mont_mult;
    void add_mont_mult(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out, const uint64_t* q,
                       const uint64_t* qp, int n, bool tiled, int a0 = 0, int b0 = 0);
    void add_reduce(const Poly4Interface* in, Poly4Interface* out, const uint64_t* q, int n);
    void add_mont_sub(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out, const uint64_t* m,
                      const uint64_t* q, int n, bool tiled);
    void add_mont_sub_enter(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out, const uint64_t* c,
                            const uint64_t* m, const uint64_t* q, const uint64_t* qp, int n, int a0 = 0, int b0 = 0,
                            int o = 0);
    void add_mont_enter_exit(const Poly4Interface* in, Poly4Interface* out, const uint64_t* c, const uint64_t* q,
                             const uint64_t* qp, int n, bool tiled, int a = 0, int b = 0);
    void add_mont_add(const Poly4Interface* a, const Poly4Interface* b, Poly4Interface* out, const uint64_t* m,
                      const uint64_t* q, int n, bool tiled, int a0 = 0, int b0 = 0, int o = 0);
    void add_make_unsigned(const Poly4Interface* in, Poly4Interface* out, const uint64_t* q, int n, bool tiled);
    void add_tile_unsigned(const Poly4Interface* src, Poly4Interface* out, const uint64_t* q, int n, bool tiled,
                           int k = 0, int o = 0);
    void add_negate(const Poly4Interface* in, Poly4Interface* out, const uint64_t* q, int n);

    // Draws of the sampler, claimed now so that queued draws keep their keystream order; each job uploads
    // its own copy of the claimed states when launched. The Gaussian draw needs the sampler's table on the
    // device (std::logic_error otherwise).
    void add_uniform(Poly4Interface* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                     int32_t row) override;
    // The draw of add_uniform with value v written 2^shift times from position v x 2^shift on.
    void add_uniform_tiled_by_height(Poly4Interface* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                                     int64_t count, int32_t shift, int32_t row) override;
    void add_discrete_gaussian(Poly4Interface* out, RandomSampler& sampler, int64_t count) override;

private:
    // The device copy of a permutation table, made on the lane's stream when it has none.
    const int32_t* device_indices(const PermutationParameters4D& table);
    void run_limb_job(std::unique_ptr<Job>& job, bool reads_output_rows) override {
        (void)reads_output_rows;  // the queue launches in order
        add_job(std::move(job));
    }
    bool defers_jobs() const override { return true; }
    void release_job(std::unique_ptr<ReleaseJobBase> job) override { add_job(std::move(job)); }

    std::vector<QueuedDeviceJob> queue_;
};

}  // namespace ostrel::fhe
