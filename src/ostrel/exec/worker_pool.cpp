#include "ostrel/exec/worker_pool.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ostrel/process/fork_handlers.h"

namespace ostrel::fhe {

namespace {

// The stages of an operation follow one another within microseconds, while waking a thread that went to
// sleep costs a system call and, on a virtual machine, often a hundred microseconds or more. So a wait
// first polls, giving its core up to runnable threads: while `awake` is set (an operation is running), for
// as long as it takes, else for a short while; only then does it sleep.
constexpr auto kPollTime = std::chrono::microseconds(200);

void acquire_polling(std::counting_semaphore<>& semaphore, const std::atomic<bool>* awake = nullptr) {
    if (semaphore.try_acquire()) return;
    const auto deadline = std::chrono::steady_clock::now() + kPollTime;
    do {
        std::this_thread::yield();
        if (semaphore.try_acquire()) return;
    } while ((awake != nullptr && awake->load(std::memory_order_relaxed)) ||
             std::chrono::steady_clock::now() < deadline);
    semaphore.acquire();
}

}  // namespace

void Worker::submit(TaskList& batch) {
    pending.swap(batch);
    work.release();
}

void Worker::stop() {
    pending.push_back(std::make_unique<StopTask<int64_t>>());
    work.release();
}

void Worker::join() {
    if (thread.joinable()) thread.join();
}

void Worker::run() {
    for (;;) {
        acquire_polling(work, awake_);
        TaskList batch = std::move(pending);
        pending = TaskList();
        bool keep_running = true;
        for (auto& task : batch) {
            if (!task) continue;
            try {
                if (!task->run()) {
                    keep_running = false;
                    break;
                }
            } catch (...) {
                // The first failure of the batch is kept for wait(); the tasks after it would build on a
                // piece that was never written, so the rest of the batch is skipped.
                if (!error_) error_ = std::current_exception();
                break;
            }
        }
        if (stop_requested) keep_running = false;
        done.release();
        batch.clear();
        if (!keep_running) return;
    }
}

bool WorkerPool::inherited() const noexcept {
    return !workers_.empty() && fork_generation_ != fork_generation();
}

void WorkerPool::forget_inherited_workers() noexcept {
    // In the child a std::thread of the parent names a thread that does not exist, and its handle may
    // even name a new thread here (the C library reuses the dead threads' stacks): it is never joined,
    // detached or destroyed, only kept where nothing touches it.
    static auto* orphans = new std::vector<std::thread>();  // never destroyed: a joinable thread would terminate
    for (auto& worker : workers_) {
        if (!worker->thread.joinable()) continue;
        try {
            orphans->push_back(std::move(worker->thread));
        } catch (...) {
            static_cast<void>(worker.release());  // no memory to keep the handle: the worker is kept whole
        }
    }
    workers_.clear();
}

void WorkerPool::start(int32_t count) {
    shutdown();
    if (count <= 0) return;
    fork_generation_ = fork_generation();
    workers_.reserve(static_cast<size_t>(count));
    try {
        for (int32_t i = 0; i < count; ++i) {
            auto worker = std::make_unique<Worker>(i, &awake_);
            Worker* w = worker.get();
            w->thread = std::thread([w] { w->run(); });
            workers_.push_back(std::move(worker));
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

void WorkerPool::dispatch(TaskList& tasks) {
    if (tasks.empty()) return;
    if (inherited()) start(size());
    const int32_t n = size();
    if (n == 0) throw std::logic_error("WorkerPool: tasks dispatched to a pool without workers.");
    std::vector<TaskList> buckets(static_cast<size_t>(n));
    for (auto& task : tasks) {
        if (!task) continue;
        // The ordinals the scheduler assigns are non-negative; a negative one still lands in a bucket.
        int32_t b = task->worker % n;
        if (b < 0) b += n;
        buckets[static_cast<size_t>(b)].push_back(std::move(task));
    }
    for (int32_t i = 0; i < n; ++i) {
        if (buckets[static_cast<size_t>(i)].empty()) continue;
        workers_[static_cast<size_t>(i)]->submit(buckets[static_cast<size_t>(i)]);
        workers_[static_cast<size_t>(i)]->busy = true;
    }
    // The buckets now hold the workers' previous pending lists (empty in a proper cycle) and go with them.
}

std::exception_ptr WorkerPool::collect() noexcept {
    std::exception_ptr first;
    if (inherited()) return first;  // nothing was handed to the threads of this process
    for (auto& worker : workers_) {
        if (!worker->busy) continue;
        acquire_polling(worker->done);
        worker->busy = false;
        std::exception_ptr error = worker->take_error();
        if (error && !first) first = std::move(error);
    }
    return first;
}

void WorkerPool::wait() {
    if (std::exception_ptr error = collect()) std::rethrow_exception(error);
}

void WorkerPool::shutdown() noexcept {
    if (workers_.empty()) return;
    if (inherited()) {
        forget_inherited_workers();
        return;
    }
    // A dispatch left open by an exception between dispatch and wait: let those batches finish first, so
    // the stop requests below are the only work left.
    collect();
    for (auto& worker : workers_) {
        if (!worker->thread.joinable()) continue;
        try {
            worker->stop();
        } catch (...) {
            // Without memory for a StopTask the flag alone ends the worker after its (empty) batch.
            worker->stop_requested = true;
            worker->work.release();
        }
    }
    for (auto& worker : workers_) worker->join();
    workers_.clear();
}

}  // namespace ostrel::fhe
