/*
 * Queues 4D polynomial work for a thread pool, with a serial host backend beside it.
 * Depth-by-width arithmetic and random draws become staged jobs, which run_stage later splits into
 * tasks. The other primitives have no staged form: they first run whatever is pending and then go
 * straight to the host backend, so that work still takes effect in the order it was added. Output
 * of a staged call can be relied on only after the queue has run.
 */
#include "ostrel/gl/job_scheduler_4d.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace ostrel::fhe {

// The base classes are built before the members, so their sizes are worked out from the parameters
// again and must agree with chunk_ and depth_width_. For log_width 3, log_height 4 and log_depth
// 2, the depth length is 4 + 1 = 5, giving 5 << 7 = 640 and 5 << 3 = 40. The shifts are done in
// int32_t, so the larger product must fit in it. host_ is built from the members and has to be
// declared after them.
JobScheduler4D::JobScheduler4D(int32_t thread_count, int32_t log_width, int32_t log_height, int32_t log_depth)
    : JobSchedulerBase(thread_count),
      LimbExecutor4D(((int32_t{1} << log_depth) + 1) << (log_width + log_height),
                     ((int32_t{1} << log_depth) + 1) << log_width),
      log_width_(log_width),
      width_(int32_t{1} << log_width),
      log_height_(log_height),
      height_(int32_t{1} << log_height),
      log_depth_(log_depth),
      depth_length_((int32_t{1} << log_depth) + 1),
      chunk_(depth_length_ * width_ * height_),
      depth_width_(depth_length_ * width_),
      host_(log_width, width_, log_height, height_, log_depth, depth_length_, int32_t{1} << log_depth, chunk_,
            depth_width_) {}

// Done in this destructor, while the members that run_stage uses, such as chunk_, still exist.
JobScheduler4D::~JobScheduler4D() { abandon(); }

// ---- running ----

void JobScheduler4D::run_stage(JobStage& stage) {
    switch (stage.type) {
        case StageType::release:
            // Releases are carried out on the calling thread, one after another, without making
            // tasks.
            for (auto& entry : stage.releases) entry.job->release();
            return;
        case StageType::limb:
        case StageType::random:
            // Limb and random jobs share this path. Each job divides itself into tasks, with
            // chunk_, the size of a whole depth by width by height block, as its measure.
            dispatch_jobs(stage.jobs, [this](const Job& job) { return job.make_tasks(chunk_); });
            return;
        default:
            return;  // never staged here
    }
}

// ---- the height-tiled forms ----

void JobScheduler4D::add_mont_mult_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* q,
                                               const uint64_t* qp, int32_t n, int32_t a0, int32_t b0) {
    // Passing depth_width_ limits the work per element to one depth-by-width slab, 40 values
    // instead of 640 in the constructor's example. The output offset is left at its default.
    add_element<MontMultJob>({a, b, out}, {.q = q, .q_prime = qp}, n, {.a = a0, .b = b0}, depth_width_);
}

void JobScheduler4D::add_mont_enter_exit_depth_width(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                                     const uint64_t* qp, int32_t n, int32_t a, int32_t b) {
    // There is one input, so the parameter b is the output's offset here, not that of a second
    // operand.
    add_element<MontEnterExitJob>({.a = in, .out = out}, {.c = c, .q = q, .q_prime = qp}, n, {.a = a, .out = b},
                                  depth_width_);
}

void JobScheduler4D::add_mont_add_reduce_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                                     const uint64_t* q, int32_t n, int32_t a0, int32_t b0, int32_t o) {
    // The offsets are given by position: first input, second input, output.
    add_element<MontAddReduce2QToQJob>({a, b, out}, {.two_q = two_q, .q = q}, n, {a0, b0, o}, depth_width_);
}

void JobScheduler4D::add_mont_sub_reduce_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                                     const uint64_t* q, int32_t n) {
    // Takes no offsets, unlike the addition above; all three stay at their defaults.
    add_element<MontSubReduce2QToQJob>({a, b, out}, {.two_q = two_q, .q = q}, n, {}, depth_width_);
}

void JobScheduler4D::add_tile_unsigned_reduce_depth_width(const Poly* src, Poly* out, const uint64_t* q, int32_t n,
                                                          int32_t k, int32_t o) {
    // The offset k applies to the source and o to the output, so a caller can read and write at
    // different places.
    add_element<TileUnsignedReduce2QToQJob>({.a = src, .out = out}, {.q = q}, n, {.a = k, .out = o}, depth_width_);
}

// ---- the primitives without a staged form ----

SerialBackend4D& JobScheduler4D::at_once() {
    // Staged jobs may still have to write what the next primitive reads. If a product is staged
    // and its output is then transposed, the product has to run first, or the transpose would read
    // old data.
    if (!empty()) run();
    return host_;
}

// This and the forwarders below must reach host_ through at_once(). Using host_ directly would
// overtake the pending jobs.
void JobScheduler4D::add_mont_mult_tiled_by_height(const Poly* a, const Poly* b, Poly* out, const TablesAt& t,
                                                   int32_t n, int32_t a0, int32_t b0) {
    at_once().add_mont_mult_tiled_by_height(a, b, out, t, n, a0, b0);
}

void JobScheduler4D::add_mont_matmul(const Poly* a, const Poly* b, Poly* out, const TablesAt& t, int32_t n) {
    at_once().add_mont_matmul(a, b, out, t, n);
}

void JobScheduler4D::add_transpose(const Poly* in, Poly* out, int32_t n) { at_once().add_transpose(in, out, n); }

void JobScheduler4D::add_width_permute(const Poly* in, Poly* out, const PermutationParameters4D& index,
                                       const PermutationParameters4D& sign, int32_t n) {
    at_once().add_width_permute(in, out, index, sign, n);
}

void JobScheduler4D::add_height_permute(const Poly* in, Poly* out, const PermutationParameters4D& index,
                                        const PermutationParameters4D& sign, int32_t n) {
    at_once().add_height_permute(in, out, index, sign, n);
}

void JobScheduler4D::add_depth_permute(const Poly* in, Poly* out, const PermutationParameters4D& index, int32_t n) {
    at_once().add_depth_permute(in, out, index, n);
}

void JobScheduler4D::add_width_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) {
    at_once().add_width_transform(in, out, t, n, inverse);
}

void JobScheduler4D::add_split_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) {
    at_once().add_split_transform(in, out, t, n, inverse);
}

void JobScheduler4D::add_height_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) {
    at_once().add_height_transform(in, out, t, n, inverse);
}

void JobScheduler4D::add_depth_transform(const Poly* in, Poly* out, const TablesAt& t, int32_t n, bool inverse) {
    at_once().add_depth_transform(in, out, t, n, inverse);
}

void JobScheduler4D::add_round_to_row(const double* values, Poly* out) { at_once().add_round_to_row(values, out); }

void JobScheduler4D::add_double_to_rns(const double* values, Poly* out, const uint64_t* q, int32_t n) {
    at_once().add_double_to_rns(values, out, q, n);
}

// Pending jobs that write to the row have run by the time it is read, so the values include their
// results.
void JobScheduler4D::add_row_to_double(const Poly* in, double* values) { at_once().add_row_to_double(in, values); }

void JobScheduler4D::add_crt_to_double(const Poly* in, double* values, const DecodeParameters4D& tables,
                                       const uint64_t* q, int32_t n) {
    at_once().add_crt_to_double(in, values, tables, q, n);
}

// ---- sampling ----

void JobScheduler4D::add_uniform(Poly* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                                 int32_t row) {
    // Draws are staged through submit_random instead of add_element, and a later at_once() call
    // runs them before its own work.
    auto job = make_uniform_job(sampler, out, bound, offset, count, row);
    submit_random(job);
}

void JobScheduler4D::add_uniform_tiled_by_height(Poly* out, RandomSampler& sampler, uint64_t bound, int64_t offset,
                                                 int64_t count, int32_t shift, int32_t row) {
    // Only a shift of 0, meaning no repetition along the height, can be expressed, and it is then
    // an ordinary uniform draw. Any other value throws before a job is made, so the queue stays as
    // it was.
    if (shift != 0) throw std::logic_error("JobScheduler4D: a height-repeated draw has no staged form");
    add_uniform(out, sampler, bound, offset, count, row);
}

// Unlike the uniform draw, this one takes no offset or row, just a count.
void JobScheduler4D::add_discrete_gaussian(Poly* out, RandomSampler& sampler, int64_t count) {
    auto job = make_discrete_gaussian_job(sampler, out, count);
    submit_random(job);
}

}  // namespace ostrel::fhe
