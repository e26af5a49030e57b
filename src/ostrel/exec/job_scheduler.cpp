#include "ostrel/exec/job_scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>

#include "ostrel/kernels/ntt.h"

namespace ostrel::fhe {

size_t JobStage::size() const {
    switch (type) {
        case StageType::release:
            return releases.size();
        case StageType::ntt:
            return ntt_jobs.size();
        case StageType::intt:
            return intt_jobs.size();
        case StageType::fft:
            return fft_jobs.size();
        case StageType::conversion:
            return conversion_jobs.size();
        default:
            return jobs.size();
    }
}

JobSchedulerBase::JobSchedulerBase(int32_t thread_count) {
    if (thread_count < 1) throw std::invalid_argument("The given thread count is too small.");
    workers.start(thread_count);
    thread_count_ = thread_count;
}

namespace {

// Fibonacci hashing of an address; tasks' addresses are aligned, so their low bits alone would collide.
size_t address_hash(const void* address) {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(address) * 0x9E3779B97F4A7C15ull) >> 20);
}

}  // namespace

int32_t JobSchedulerBase::AddressOrdinals::find_or_add(const void* address) {
    if (last_ordinal_ >= 0 && address == last_) return last_ordinal_;
    if (slots_.empty() || 2 * static_cast<size_t>(count_ + 1) > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = address_hash(address) & mask;
    while (slots_[i].second >= 0 && slots_[i].first != address) i = (i + 1) & mask;
    if (slots_[i].second < 0) {
        slots_[i] = {address, count_++};
        used_.push_back(i);
    }
    last_ = address;
    last_ordinal_ = slots_[i].second;
    return last_ordinal_;
}

void JobSchedulerBase::AddressOrdinals::grow() {
    std::vector<std::pair<const void*, int32_t>> old;
    old.swap(slots_);
    slots_.assign(std::max<size_t>(64, 2 * old.size()), {nullptr, -1});
    used_.clear();
    const size_t mask = slots_.size() - 1;
    for (const auto& [address, ordinal] : old) {
        if (ordinal < 0) continue;
        size_t i = address_hash(address) & mask;
        while (slots_[i].second >= 0) i = (i + 1) & mask;
        slots_[i] = {address, ordinal};
        used_.push_back(i);
    }
}

void JobSchedulerBase::AddressOrdinals::clear() noexcept {
    for (size_t i : used_) slots_[i] = {nullptr, -1};
    used_.clear();
    count_ = 0;
    last_ = nullptr;
    last_ordinal_ = -1;
}

void JobSchedulerBase::assign_task(std::unique_ptr<Task>& task) {
    task->worker = output_worker.find_or_add(task->placement_address());
    pending.push_back(std::move(task));
}

namespace {

// The tasks of one dispatch as chains (those of one ordinal, in list order), handed out one chain at a
// time to whichever worker (or the engine's thread, which takes chains too) is free: a worker that the
// machine holds back or that drew longer chains no longer keeps the others waiting at the end of the stage.
// A chain still runs on one thread in order.
// The tasks lie chain after chain in one list, which the scheduler owns: the wait then deletes them where
// they were made.
struct ChainSet {
    const std::unique_ptr<Task>* tasks = nullptr;
    const size_t* starts = nullptr;  // chain k is tasks [starts[k], starts[k + 1])
    size_t chains = 0;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
};

class ChainPullTask final : public Task {
public:
    explicit ChainPullTask(ChainSet* set) : set_(set) {}
    bool run() override {
        for (;;) {
            // After a failure the operation is abandoned: the chains not begun are left unrun.
            if (set_->failed.load(std::memory_order_relaxed)) return true;
            const size_t k = set_->next.fetch_add(1, std::memory_order_relaxed);
            if (k >= set_->chains) return true;
            try {
                for (size_t i = set_->starts[k]; i < set_->starts[k + 1]; ++i) set_->tasks[i]->run();
            } catch (...) {
                set_->failed.store(true, std::memory_order_relaxed);
                throw;
            }
        }
    }
    std::vector<const void*> input_addresses() const override { return {}; }
    const void* output_address() const override { return set_; }

private:
    ChainSet* set_;  // outlives the task's run: the dispatch waits for every worker before it goes
};

}  // namespace

void JobSchedulerBase::dispatch_pending() {
    const auto start = std::chrono::steady_clock::now();
    const auto ordinals = static_cast<int32_t>(output_worker.size());
    output_worker.clear();
    // The lists keep their capacity from one dispatch to the next: growing them anew each time cost
    // allocations of a kilobyte or more, each of which can make malloc sort through every small block the
    // last stage's tasks freed. Emptied (the tasks deleted) on the way out, after the wait.
    struct Empty {
        TaskList& a;
        TaskList& b;
        ~Empty() {
            a.clear();
            b.clear();
        }
    } empty{pending, chain_tasks_};
    if (ordinals > thread_count_) {
        // More chains than workers: pulled as the workers come free instead of dealt out in advance. The
        // chains are laid out by a counting sort, which keeps each chain's list order.
        const auto chains = static_cast<size_t>(ordinals);
        auto chain_of = [ordinals](const Task& task) {
            return static_cast<size_t>(task.worker >= 0 && task.worker < ordinals ? task.worker : 0);
        };
        chain_starts_.assign(chains + 1, 0);
        for (const auto& task : pending) ++chain_starts_[chain_of(*task) + 1];
        for (size_t k = 0; k < chains; ++k) chain_starts_[k + 1] += chain_starts_[k];
        chain_fill_.assign(chain_starts_.begin(), chain_starts_.end() - 1);
        chain_tasks_.resize(pending.size());
        for (auto& task : pending) {
            const size_t k = chain_of(*task);
            chain_tasks_[chain_fill_[k]++] = std::move(task);
        }
        ChainSet set;
        set.tasks = chain_tasks_.data();
        set.starts = chain_starts_.data();
        set.chains = chains;
        TaskList pullers;
        for (int32_t w = 0; w < thread_count_; ++w) {
            pullers.push_back(std::make_unique<ChainPullTask>(&set));
            pullers.back()->worker = w;
        }
        workers.dispatch(pullers);
        // This thread pulls chains too instead of only waiting: on a loaded machine a worker may be held back
        // for a whole time slice, and the chains it would have taken no longer wait for it. A chain still
        // runs on one thread in order. Its error, if any, goes after every worker has stopped.
        std::exception_ptr own;
        try {
            ChainPullTask(&set).run();
        } catch (...) {
            own = std::current_exception();
        }
        workers.wait();
        if (own) std::rethrow_exception(own);
    } else {
        workers.dispatch(pending);
        workers.wait();
    }
    dispatch_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++dispatch_count_;
}

void JobSchedulerBase::drop_tasks() noexcept {
    try {
        workers.wait();
    } catch (...) {
        // The error of a dispatch that is being abandoned anyway.
    }
    pending.clear();
    chain_tasks_.clear();
    output_worker.clear();
}

JobStage& JobSchedulerBase::place(const Job& job, StageType type, const std::vector<const void*>& extra_outputs) {
    int32_t start = floor_;
    const void* output = job.output_address();
    for (const void* input : job.input_addresses()) {
        auto it = last_writer_.find(input);
        if (it == last_writer_.end()) continue;
        start = std::max(start, input == output ? it->second : it->second + 1);
    }
    // The output: never before its last writer (the pool orders writers of one stage), never into or
    // before a stage that reads it.
    if (auto it = last_writer_.find(output); it != last_writer_.end()) start = std::max(start, it->second);
    if (auto it = last_reader_.find(output); it != last_reader_.end()) start = std::max(start, it->second + 1);
    // A second output's tasks are placed by the first one's address, so the pool does not order them after
    // that output's earlier writers: strictly after its writers and readers.
    for (const void* extra : extra_outputs) {
        if (auto it = last_writer_.find(extra); it != last_writer_.end()) start = std::max(start, it->second + 1);
        if (auto it = last_reader_.find(extra); it != last_reader_.end()) start = std::max(start, it->second + 1);
    }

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

JobStage& JobSchedulerBase::stage_and_record(const Job& job, StageType type,
                                             const std::vector<const void*>& extra_outputs) {
    JobStage& stage = place(job, type, extra_outputs);
    const void* output = job.output_address();
    for (const void* extra : extra_outputs) {
        last_writer_[extra] = stage.index;
        if (extra == output) continue;
        // Its rows were written by tasks placed by the output's rows: the stage counts as a reader of it, so
        // a later writer of it (in place, placed by its own rows) goes after the stage instead of joining it.
        auto [it, fresh] = last_reader_.emplace(extra, stage.index);
        if (!fresh) it->second = std::max(it->second, stage.index);
    }
    for (const void* input : job.input_addresses()) {
        if (input == output) continue;
        auto [it, fresh] = last_reader_.emplace(input, stage.index);
        if (!fresh) it->second = std::max(it->second, stage.index);
    }
    last_writer_[output] = stage.index;
    return stage;
}

void JobSchedulerBase::stage_release(std::unique_ptr<ReleaseJobBase>& job) {
    try {
        raise_floor_for_release();
        append(stage_and_record(*job, StageType::release).releases, job);
    } catch (...) {
        if (job) job->release();
        throw;
    }
}

void JobSchedulerBase::raise_floor_for_release() {
    // After every stage staged so far; the last stage is shared when it is already a release stage.
    int32_t n = static_cast<int32_t>(stages_.size());
    if (n > 0 && stages_.back().type == StageType::release) --n;
    floor_ = std::max(floor_, n);
}

void JobSchedulerBase::switch_lane(int32_t lane) {
    lane_floor_[lane_] = floor_;
    lane_ = lane;
    auto it = lane_floor_.find(lane);
    floor_ = it != lane_floor_.end() ? it->second : 0;
}

void JobSchedulerBase::join_lanes() {
    floor_ = static_cast<int32_t>(stages_.size());
    for (auto& [lane, lane_floor] : lane_floor_) lane_floor = floor_;
}

void JobSchedulerBase::raise_floor() { floor_ = static_cast<int32_t>(stages_.size()); }

void JobSchedulerBase::run() {
    try {
        for (JobStage& stage : stages_) run_stage(stage);
    } catch (...) {
        abandon();
        throw;
    }
    clear();
}

void JobSchedulerBase::abandon() noexcept {
    drop_tasks();
    // Every worker has finished: no task can read a temporary any more. A release that already ran finds
    // nothing left to delete.
    for (JobStage& stage : stages_)
        for (auto& entry : stage.releases) try {
                entry.job->release();
            } catch (...) {
                // A teardown that fails leaves its object; the others are still freed.
            }
    clear();
}

void JobSchedulerBase::clear() noexcept {
    last_writer_.clear();
    last_reader_.clear();
    stages_.clear();
    lane_floor_.clear();
    lane_top_.clear();
    lane_ = 0;
    floor_ = 0;
}

JobScheduler::JobScheduler(int32_t thread_count, int32_t log_n, int32_t log_slot_count)
    : JobSchedulerBase(thread_count),
      chunk_(int32_t{1} << log_n),
      log_chunk_(log_n),
      fft_chunk_(int32_t{2} << log_slot_count),
      log_fft_chunk_(log_slot_count + 1),
      // Conversions are range jobs whose kernels give the same words under any split: a few pieces per
      // worker, which take them as they come free, but no piece so short that handing it over costs more
      // than it saves.
      conversion_chunk_(static_cast<int32_t>(std::max(
          int64_t{1024}, ((int64_t{1} << log_n) + 4 * int64_t{thread_count} - 1) / (4 * int64_t{thread_count})))) {
    // A butterfly gives the same words in a run of blocks or a split level, so the FFT is planned with a
    // chunk that gives each worker its own piece (whole when one worker, or when pieces would be short).
    int32_t pieces = 1;
    while (pieces < thread_count && fft_chunk_ / (2 * pieces) >= 2048) pieces *= 2;
    fft_split_ = fft_chunk_ / pieces;
}

JobScheduler::~JobScheduler() { abandon(); }

void JobScheduler::run_stage(JobStage& stage) {
    switch (stage.type) {
        case StageType::release:
            for (auto& entry : stage.releases) entry.job->release();
            return;
        case StageType::limb:
        case StageType::random:
        case StageType::conversion: {
            const int32_t chunk = stage.type == StageType::conversion ? conversion_chunk_ : chunk_;
            dispatch_jobs(stage.type == StageType::conversion ? stage.conversion_jobs : stage.jobs,
                          [chunk](const Job& job) { return job.make_tasks(chunk); });
            return;
        }
        case StageType::ntt:
            for (const TransformStage& step : plan_ntt_stages(chunk_, log_chunk_))
                dispatch_jobs(stage.ntt_jobs, [&](const NTTJob& job) {
                    return split_ntt_tasks(job, chunk_, step.from_level, step.to_level, step.whole);
                });
            return;
        case StageType::intt:
            for (const TransformStage& step : plan_intt_stages(chunk_, log_chunk_))
                dispatch_jobs(stage.intt_jobs, [&](const INTTJob& job) {
                    return split_intt_tasks(job, chunk_, step.from_level, step.to_level, step.whole);
                });
            return;
        case StageType::fft:
            for (const FFTStage& step : plan_fft_stages(fft_split_, log_fft_chunk_))
                dispatch_jobs(stage.fft_jobs, [&](const FFTJob& job) {
                    return split_fft_tasks(job, fft_split_, step.from_level, step.to_level);
                });
            return;
    }
}

void JobScheduler::run() {
    // The workers stay awake from one stage to the next, and go to sleep once the operation is done.
    struct Awake {
        WorkerPool& pool;
        explicit Awake(WorkerPool& p) : pool(p) { pool.keep_awake(true); }
        ~Awake() { pool.keep_awake(false); }
    } awake(workers);
    JobSchedulerBase::run();
}

void JobScheduler::clear() noexcept {
    paired_.clear();
    JobSchedulerBase::clear();
}

}  // namespace ostrel::fhe
