#include "ostrel/gl/job_scheduler_4d.h"

#include <algorithm>
#include <vector>

namespace ostrel::fhe {

JobScheduler4D::JobScheduler4D(int32_t thread_count, int32_t log_width, int32_t log_height, int32_t log_depth)
    : JobSchedulerBase(thread_count),
      log_width_(log_width),
      width_(int32_t{1} << log_width),
      log_height_(log_height),
      height_(int32_t{1} << log_height),
      log_depth_(log_depth),
      depth_length_((int32_t{1} << log_depth) + 1),
      chunk_(depth_length_ * width_ * height_),
      depth_width_(depth_length_ * width_) {}

JobScheduler4D::~JobScheduler4D() { abandon(); }

// ---- placement ----

JobStage& JobScheduler4D::stage_job(const Job& job, StageType type) { return place(job, type, false); }

JobStage& JobScheduler4D::place(const Job& job, StageType type, bool reads_output_rows) {
    int32_t start = floor_;
    const void* output = job.output_address();
    for (const void* input : job.input_addresses()) {
        auto it = last_writer_.find(input);
        if (it == last_writer_.end()) continue;
        start = std::max(start, input == output && !reads_output_rows ? it->second : it->second + 1);
    }
    if (auto it = last_writer_.find(output); it != last_writer_.end())
        start = std::max(start, reads_output_rows ? it->second + 1 : it->second);
    if (auto it = last_reader_.find(output); it != last_reader_.end()) start = std::max(start, it->second + 1);

    JobStage* chosen = nullptr;
    for (size_t i = static_cast<size_t>(start); i < stages_.size(); ++i)
        if (stages_[i].type == type) {
            chosen = &stages_[i];
            break;
        }
    if (chosen == nullptr) {
        JobStage stage;
        stage.index = static_cast<int32_t>(stages_.size());
        stage.type = type;
        stages_.push_back(std::move(stage));
        chosen = &stages_.back();
    }
    auto [top, fresh] = lane_top_.emplace(lane_, chosen->index);
    if (!fresh) top->second = std::max(top->second, chosen->index);
    return *chosen;
}

JobStage& JobScheduler4D::stage_and_record(const Job& job, StageType type, bool reads_output_rows) {
    JobStage& stage = place(job, type, reads_output_rows);
    const void* output = job.output_address();
    for (const void* input : job.input_addresses()) {
        if (input == output) continue;
        auto [it, fresh] = last_reader_.emplace(input, stage.index);
        if (!fresh) it->second = std::max(it->second, stage.index);
    }
    last_writer_[output] = stage.index;
    return stage;
}

void JobScheduler4D::raise_floor_for_release() {
    int32_t n = static_cast<int32_t>(stages_.size());
    if (n > 0 && stages_.back().type == StageType::release) --n;
    floor_ = std::max(floor_, n);
}

void JobScheduler4D::switch_lane(int32_t lane) {
    lane_floor_[lane_] = floor_;
    lane_ = lane;
    auto it = lane_floor_.find(lane);
    floor_ = it != lane_floor_.end() ? it->second : 0;
}

void JobScheduler4D::join_lanes() {
    floor_ = static_cast<int32_t>(stages_.size());
    for (auto& [lane, lane_floor] : lane_floor_) lane_floor = floor_;
}

void JobScheduler4D::raise_floor() { floor_ = static_cast<int32_t>(stages_.size()); }

// ---- running ----

void JobScheduler4D::run_stage(JobStage& stage) {
    switch (stage.type) {
        case StageType::release:
            for (auto& entry : stage.releases) entry.job->release();
            return;
        case StageType::limb:
        case StageType::random:
            for (auto& entry : stage.jobs) {
                TaskList tasks = entry.job->make_tasks(chunk_);
                for (auto& task : tasks) assign_task(task);
            }
            dispatch_pending();
            return;
        default:
            return;  // never staged here
    }
}

void JobScheduler4D::run() {
    try {
        for (JobStage& stage : stages_) run_stage(stage);
    } catch (...) {
        abandon();
        throw;
    }
    clear();
}

void JobScheduler4D::abandon() noexcept {
    drop_tasks();
    for (JobStage& stage : stages_)
        for (auto& entry : stage.releases) try {
                entry.job->release();
            } catch (...) {
                // A teardown that fails leaves its object; the others are still freed.
            }
    clear();
}

void JobScheduler4D::clear() noexcept {
    last_writer_.clear();
    last_reader_.clear();
    stages_.clear();
    lane_floor_.clear();
    lane_top_.clear();
    lane_ = 0;
    floor_ = 0;
}

// ---- makers ----

namespace {

using Poly = PolynomialBaseInterface<int64_t>;

Poly* mutable_operand(const Poly* p) { return const_cast<Poly*>(p); }

template <class J>
std::unique_ptr<J> limb_job(std::initializer_list<const Poly*> in, Poly* out, int32_t n, int64_t count) {
    auto job = std::make_unique<J>();
    for (const Poly* p : in) job->inputs.push_back(mutable_operand(p));
    job->output = out;
    job->limb_count = n;
    job->coefficient_count = static_cast<int32_t>(count);
    return job;
}

}  // namespace

void JobScheduler4D::add_mont_mult(const Poly* a, const Poly* b, Poly* out, const uint64_t* q, const uint64_t* qp,
                                   int32_t n, int32_t a0, int32_t b0) {
    auto job = limb_job<MontMultJob>({a, b}, out, n, chunk_);
    job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0;
    submit(job, StageType::limb, (a == out && a0 != 0) || (b == out && b0 != 0));
}

void JobScheduler4D::add_mont_mult_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* q,
                                               const uint64_t* qp, int32_t n, int32_t a0, int32_t b0) {
    auto job = limb_job<MontMultJob>({a, b}, out, n, depth_width_);
    job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0;
    submit(job, StageType::limb, (a == out && a0 != 0) || (b == out && b0 != 0));
}

void JobScheduler4D::add_mont_enter(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q, const uint64_t* qp,
                                    int32_t n, int64_t count, int32_t a, int32_t b) {
    auto job = limb_job<MontEnterJob>({in}, out, n, count);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a, job->output_offset = b;
    submit(job, StageType::limb, in == out && a != b);
}

void JobScheduler4D::add_make_signed(const Poly* in, Poly* out, const uint64_t* q, const uint64_t* half_q, int32_t n,
                                     int64_t count) {
    auto job = limb_job<MakeSignedJob>({in}, out, n, count);
    job->moduli = q, job->half_moduli = half_q;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_mont_add(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q, int32_t n) {
    auto job = limb_job<MontAddJob>({a, b}, out, n, chunk_);
    job->double_moduli = two_q;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_add_tiled(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q, int32_t n) {
    auto job = limb_job<AddTiledJob>({a, b}, out, n, chunk_);
    job->double_moduli = two_q;
    submit(job, StageType::limb, a == out || b == out);
}

void JobScheduler4D::add_get_rounder(const Poly* in, Poly* out, const uint64_t* half_q, int32_t n) {
    auto job = limb_job<GetRounderJob>({in}, out, n, chunk_);
    job->half_moduli = half_q;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_reduce_2q_to_q(const Poly* in, Poly* out, const uint64_t* q, int32_t n) {
    auto job = limb_job<Reduce2QToQJob>({in}, out, n, chunk_);
    job->moduli = q;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_sub_tiled(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q, int32_t n,
                                   int32_t a0, int32_t k, int32_t o) {
    auto job = limb_job<SubTiledJob>({a, b}, out, n, chunk_);
    job->double_moduli = two_q;
    job->input_offsets[0] = a0, job->source_row = k, job->output_offset = o;
    submit(job, StageType::limb, b == out || (a == out && a0 != o));
}

void JobScheduler4D::add_mont_enter_tiled(const Poly* src, Poly* out, const uint64_t* c, const uint64_t* q,
                                          const uint64_t* qp, int32_t n, int32_t k, int32_t o) {
    auto job = limb_job<MontEnterTiledJob>({src}, out, n, chunk_);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    job->source_row = k, job->output_offset = o;
    submit(job, StageType::limb, src == out);
}

void JobScheduler4D::add_mont_enter_tiled_add(const Poly* src, Poly* acc, const uint64_t* c, const uint64_t* two_q,
                                              const uint64_t* q, const uint64_t* qp, int32_t n, int32_t k, int32_t o) {
    auto job = limb_job<MontEnterTiledAddJob>({src}, acc, n, chunk_);
    job->constants = c, job->double_moduli = two_q, job->moduli = q, job->mont_constants = qp;
    job->source_row = k, job->output_offset = o;
    submit(job, StageType::limb, src == acc);
}

void JobScheduler4D::add_mont_enter_tiled_add_reduce(const Poly* src, Poly* acc, const uint64_t* c,
                                                     const uint64_t* two_q, const uint64_t* q, const uint64_t* qp,
                                                     int32_t n, int32_t k, int32_t o) {
    auto job = limb_job<MontEnterTiledAddReduce2QToQJob>({src}, acc, n, chunk_);
    job->constants = c, job->double_moduli = two_q, job->moduli = q, job->mont_constants = qp;
    job->source_row = k, job->output_offset = o;
    submit(job, StageType::limb, src == acc);
}

void JobScheduler4D::add_mont_mult_add(const Poly* a, const Poly* b, Poly* acc, const uint64_t* two_q,
                                       const uint64_t* q, const uint64_t* qp, int32_t n, int32_t a0, int32_t b0) {
    auto job = limb_job<MontMultAddJob>({a, b}, acc, n, chunk_);
    job->double_moduli = two_q, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0;
    // The accumulator is the output: each task reads and writes its own row of it.
    submit(job, StageType::limb, (a == acc && a0 != 0) || (b == acc && b0 != 0));
}

void JobScheduler4D::add_mont_sub_enter_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* c,
                                               const uint64_t* two_q, const uint64_t* q, const uint64_t* qp, int32_t n,
                                               int32_t a0, int32_t b0, int32_t o) {
    auto job = limb_job<MontSubEnterReduce2QToQJob>({a, b}, out, n, chunk_);
    job->constants = c, job->double_moduli = two_q, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0, job->output_offset = o;
    submit(job, StageType::limb, (a == out && a0 != o) || (b == out && b0 != o));
}

void JobScheduler4D::add_mont_sub_tiled_enter(const Poly* a, const Poly* b, Poly* out, const uint64_t* c,
                                              const uint64_t* two_q, const uint64_t* q, const uint64_t* qp, int32_t n,
                                              int32_t a0, int32_t k, int32_t o) {
    auto job = limb_job<MontSubTiledEnterJob>({a, b}, out, n, chunk_);
    job->constants = c, job->double_moduli = two_q, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a0, job->source_row = k, job->output_offset = o;
    submit(job, StageType::limb, b == out || (a == out && a0 != o));
}

void JobScheduler4D::add_mont_enter_exit(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                         const uint64_t* qp, int32_t n, int32_t a, int32_t b) {
    auto job = limb_job<MontEnterExitJob>({in}, out, n, chunk_);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a, job->output_offset = b;
    submit(job, StageType::limb, in == out && a != b);
}

void JobScheduler4D::add_mont_enter_exit_depth_width(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                                     const uint64_t* qp, int32_t n, int32_t a, int32_t b) {
    auto job = limb_job<MontEnterExitJob>({in}, out, n, depth_width_);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    job->input_offsets[0] = a, job->output_offset = b;
    submit(job, StageType::limb, in == out && a != b);
}

void JobScheduler4D::add_mont_enter_exit_reduce(const Poly* in, Poly* out, const uint64_t* c, const uint64_t* q,
                                                const uint64_t* qp, int32_t n) {
    auto job = limb_job<MontEnterExitReduce2QToQJob>({in}, out, n, chunk_);
    job->constants = c, job->moduli = q, job->mont_constants = qp;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_mont_add_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                         const uint64_t* q, int32_t n, int32_t a0, int32_t b0, int32_t o) {
    auto job = limb_job<MontAddReduce2QToQJob>({a, b}, out, n, chunk_);
    job->double_moduli = two_q, job->moduli = q;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0, job->output_offset = o;
    submit(job, StageType::limb, (a == out && a0 != o) || (b == out && b0 != o));
}

void JobScheduler4D::add_mont_add_reduce_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                                     const uint64_t* q, int32_t n, int32_t a0, int32_t b0, int32_t o) {
    auto job = limb_job<MontAddReduce2QToQJob>({a, b}, out, n, depth_width_);
    job->double_moduli = two_q, job->moduli = q;
    job->input_offsets[0] = a0, job->input_offsets[1] = b0, job->output_offset = o;
    submit(job, StageType::limb, (a == out && a0 != o) || (b == out && b0 != o));
}

void JobScheduler4D::add_mont_sub_reduce(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                         const uint64_t* q, int32_t n) {
    auto job = limb_job<MontSubReduce2QToQJob>({a, b}, out, n, chunk_);
    job->double_moduli = two_q, job->moduli = q;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_mont_sub_reduce_depth_width(const Poly* a, const Poly* b, Poly* out, const uint64_t* two_q,
                                                     const uint64_t* q, int32_t n) {
    auto job = limb_job<MontSubReduce2QToQJob>({a, b}, out, n, depth_width_);
    job->double_moduli = two_q, job->moduli = q;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_tile_unsigned_reduce(const Poly* src, Poly* out, const uint64_t* q, int32_t n, int32_t k,
                                              int32_t o) {
    auto job = limb_job<TileUnsignedReduce2QToQJob>({src}, out, n, chunk_);
    job->moduli = q;
    job->source_row = k, job->output_offset = o;
    submit(job, StageType::limb, src == out);
}

void JobScheduler4D::add_tile_unsigned_reduce_depth_width(const Poly* src, Poly* out, const uint64_t* q, int32_t n,
                                                          int32_t k, int32_t o) {
    auto job = limb_job<TileUnsignedReduce2QToQJob>({src}, out, n, depth_width_);
    job->moduli = q;
    job->source_row = k, job->output_offset = o;
    submit(job, StageType::limb, src == out);
}

void JobScheduler4D::add_negate_make_unsigned(const Poly* in, Poly* out, const uint64_t* q, int32_t n) {
    auto job = limb_job<NegateMakeUnsignedJob>({in}, out, n, chunk_);
    job->moduli = q;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_copy(const Poly* in, Poly* out, int32_t n, int32_t a, int32_t b) {
    auto job = limb_job<CopyJob>({in}, out, n, chunk_);
    job->input_offsets[0] = a, job->output_offset = b;
    submit(job, StageType::limb, in == out && a != b);
}

void JobScheduler4D::add_zero_fill(Poly* p, int32_t n, int64_t count, int32_t first) {
    auto job = limb_job<ZeroFillJob>({p}, p, n, count);
    job->output_offset = first;
    submit(job, StageType::limb);
}

void JobScheduler4D::add_discrete_gaussian(Poly* out, RandomSampler& sampler) {
    auto job = make_discrete_gaussian_4d_job(sampler, out, sampler.default_count());
    submit_random(job);
}

void JobScheduler4D::add_discrete_gaussian_depth_width(Poly* out, RandomSampler& sampler) {
    auto job = make_discrete_gaussian_4d_job(sampler, out, depth_width_);
    submit_random(job);
}

void JobScheduler4D::add_uniform(Poly* out, RandomSampler& sampler, uint64_t bound, int32_t row, int64_t offset) {
    auto job = make_uniform_4d_job(sampler, out, bound, offset, chunk_, row);
    submit_random(job);
}

void JobScheduler4D::add_uniform_depth_width(Poly* out, RandomSampler& sampler, uint64_t bound, int32_t row,
                                             int64_t offset) {
    auto job = make_uniform_4d_job(sampler, out, bound, offset, depth_width_, row);
    submit_random(job);
}

}  // namespace ostrel::fhe
