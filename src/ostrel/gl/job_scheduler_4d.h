// JobScheduler4D: the staged ("parallel", mode 2) executor of the GL engine core. The element-wise
// primitives (described by LimbExecutor4D) and the sampling primitives of an operation are staged as jobs, placed by
// the storage they read and write, and the releases of temporaries behind them; nothing runs until run(), which runs
// the stages in index order, each job cut into one task per 4D limb and the tasks of one limb on one worker in staging
// order.
//
// Placement is that of the CKKS scheduler: an input goes strictly after the stage of its last writer,
// unless it is the output too (an in-place primitive may join its writer's stage); the output goes no
// earlier than its last writer's stage and strictly after the last stage that read it. A job that reads
// rows of its own output besides the one each task writes (a tiled source row) goes strictly after the
// output's last writer. A release goes after every stage staged so far; consecutive releases share a stage.
//
// A failure (a throwing task, an allocation while staging, an error raised by the core between staging and
// running) ends in abandon(): the staged jobs are dropped unrun and the staged temporaries freed once every
// worker has finished, so the next operation starts from an empty scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/gl/limb_executor_4d.h"
#include "ostrel/gl/polynomial_4d.h"
#include "ostrel/gl/release_jobs_4d.h"
#include "ostrel/gl/sampling_jobs_4d.h"
#include "ostrel/gl/serial_backend_4d.h"

namespace ostrel::fhe {

class JobScheduler4D final : public JobSchedulerBase, public LimbExecutor4D {
public:
    using Poly = LimbExecutor4D::Poly;

    // Starts `thread_count` workers (at least 1, else std::invalid_argument); the block exponents give
    // width 2^log_width, height 2^log_height and the depth length 2^log_depth + 1.
    JobScheduler4D(int32_t thread_count, int32_t log_width, int32_t log_height, int32_t log_depth);
    // Frees staged temporaries (an engine destroyed mid-operation) and stops the workers.
    ~JobScheduler4D() override;

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t depth_length() const { return depth_length_; }
    // Elements of one limb, and of one height-tiled limb.
    int32_t chunk() const { return chunk_; }
    int32_t depth_width() const { return depth_width_; }

    // Takes the job, as submit_random. reads_output_rows: its tasks read rows of the output that other tasks
    // write, so it goes strictly after the output's last writer.
    template <class J>
    void submit(std::unique_ptr<J>& job, StageType type, bool reads_output_rows = false) {
        stage_into(&JobStage::jobs, job, type,
                   reads_output_rows ? std::vector<const void*>{job->output_address()} : std::vector<const void*>{});
    }

    // Stages the deletion of a temporary; the scheduler owns it from here on. If staging fails it is
    // deleted at once: nothing staged runs before the failed operation is abandoned.
    template <class T>
    void release(T* object) {
        LimbExecutor4D::release(object);
    }

    // The element-wise makers are LimbExecutor4D's; these name the height-tiled form (W x D words per row)
    // instead of reading it from the operand.
    void add_mont_mult_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* q, const uint64_t* qp,
                                   int32_t n, int32_t a0, int32_t b0);
    void add_mont_enter_exit_depth_width(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                         const uint64_t* qp, int32_t n, int32_t a, int32_t b);
    void add_mont_add_reduce_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                         const uint64_t* q, int32_t n, int32_t a0, int32_t b0, int32_t o);
    void add_mont_sub_reduce_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                         const uint64_t* q, int32_t n);
    void add_tile_unsigned_reduce_depth_width(const Poly* src, Poly* out, const uint64_t* q, int32_t n, int32_t k,
                                              int32_t o);

    // Draws of the sampler, claimed now (staged draws keep their place in the keystream) and filled when
    // their random stage runs. A height-repeated draw (shift above 0) has no staged form (std::logic_error).
    void add_uniform(Poly* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                     int32_t row) override;
    void add_uniform_tiled_by_height(Poly* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                                     int32_t shift, int32_t row) override;
    void add_discrete_gaussian(Poly* out, RandomSampler& sampler, int64_t count) override;
    // The same draws over depth_width() values (a height-tiled operand's row): row `row` below the row's
    // modulus q[row] of the table, from offset on; the Gaussian into row 0.
    void add_uniform_depth_width(Poly* out, RandomSampler& sampler, const uint64_t* q, int32_t row, int64_t offset) {
        add_uniform(out, sampler, q[row], offset, depth_width_, row);
    }
    void add_discrete_gaussian_depth_width(Poly* out, RandomSampler& sampler) {
        add_discrete_gaussian(out, sampler, depth_width_);
    }
    // The primitives without a staged form: the staged work runs first (it may write what they read), then
    // their loops at once on this thread.
    void add_mont_mult_tiled_by_height(const Poly* a, const Poly* b, Poly* out, const TablesAt& t, int32_t n,
                                       int32_t a0, int32_t b0) override;
    void add_mont_matmul(const Poly* a, const Poly* b, Poly* out, const TablesAt& t, int32_t n) override;
    void add_transpose(const Poly* in, Poly* out, int32_t n) override;
    void add_width_permute(const Poly* in, Poly* out, const PermutationParameters4D& index,
                           const PermutationParameters4D& sign, int32_t n) override;
    void add_height_permute(const Poly* in, Poly* out, const PermutationParameters4D& index,
                            const PermutationParameters4D& sign, int32_t n) override;
    void add_depth_permute(const Poly* in, Poly* out, const PermutationParameters4D& index, int32_t n) override;
    void add_width_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) override;
    void add_split_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) override;
    void add_height_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) override;
    void add_depth_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) override;
    void add_round_to_row(const double* values, Poly* out) override;
    void add_double_to_rns(const double* values, Poly* out, const uint64_t* q, int32_t n) override;
    void add_row_to_double(const Poly* in, double* values) override;
    void add_crt_to_double(const Poly* in, double* values, const DecodeParameters4D& tables, const uint64_t* q,
                           int32_t n) override;

    void abandon() noexcept override { JobSchedulerBase::abandon(); }

private:
    void run_limb_job(std::unique_ptr<Job>& job, bool reads_output_rows) override {
        submit(job, StageType::limb, reads_output_rows);
    }
    bool defers_jobs() const override { return true; }
    void release_job(std::unique_ptr<ReleaseJobBase> job) override { stage_release(job); }
    void run_stage(JobStage& stage) override;
    // The staged work so far, run; then the loops of host_.
    SerialBackend4D& at_once();

    int32_t log_width_;
    int32_t width_;
    int32_t log_height_;
    int32_t height_;
    int32_t log_depth_;
    int32_t depth_length_;
    int32_t chunk_;
    int32_t depth_width_;
    SerialBackend4D host_;
};

}  // namespace ostrel::fhe
