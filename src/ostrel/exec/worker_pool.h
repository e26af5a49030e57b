// WorkerPool: the threads on which the "parallel" schedulers run their tasks. The scheduler's thread hands
// each worker a batch (tasks whose worker ordinal maps to it), the worker runs it in order, and the
// scheduler's thread waits for every worker that got one. Two counting semaphores per worker order every
// hand-over; no mutex is taken.
//
// A task that throws does not take the process down: its worker keeps the first exception, skips the rest
// of its batch, and wait() rethrows it on the scheduler's thread once every busy worker has finished. The
// pool stays usable.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/exec/task.h"

namespace ostrel::fhe {

class Worker {
public:
    // `awake`: while it is set, a worker waiting for its next batch keeps polling instead of going to sleep.
    explicit Worker(int32_t index, const std::atomic<bool>* awake = nullptr) : index(index), awake_(awake) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Hands the batch over: exchanges it with `pending` (the caller's list receives the previous pending
    // list), then wakes the worker.
    void submit(TaskList& batch);
    // Appends a StopTask and wakes the worker, which ends after the tasks before it.
    void stop();
    void join();
    // The worker thread's loop.
    void run();
    // The first exception a task of this worker's last batch threw, taken (and cleared) by the pool's wait.
    // Only read after `done` was acquired.
    std::exception_ptr take_error() { return std::exchange(error_, nullptr); }

    const int32_t index;
    bool busy = false;  // scheduler's thread only
    std::counting_semaphore<> work{0};
    std::counting_semaphore<> done{0};
    TaskList pending;
    std::thread thread;
    // Set by the pool's thread before it releases `work` when no StopTask could be allocated.
    bool stop_requested = false;

private:
    std::exception_ptr error_;  // worker writes before releasing `done`; pool reads after acquiring it
    const std::atomic<bool>* awake_;
};

class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool() { shutdown(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Empties the pool, then starts `count` workers (none for a count of 0 or less). If a thread cannot be
    // started, the workers already running are stopped and joined before the error leaves.
    void start(int32_t count);
    // Puts each task into the bucket of worker (task->worker mod N) in list order and hands every non-empty
    // bucket to its worker; the list's slots are left empty. Tasks given to a pool without workers raise
    // std::logic_error and stay in the list.
    void dispatch(TaskList& tasks);
    // Waits for every busy worker; then rethrows the first exception a task threw (lowest worker first).
    void wait();
    // Collects any open dispatch (dropping its errors), stops and joins every thread, deletes pending
    // tasks. Never throws; the pool is empty afterwards.
    void shutdown() noexcept;

    // While set, idle workers poll for their next batch however long it takes: the stages of one operation
    // follow each other closely, and a worker that went to sleep takes long to wake. Outside an operation
    // they poll only briefly, then sleep.
    void keep_awake(bool on) noexcept { awake_.store(on, std::memory_order_relaxed); }

    int32_t size() const { return static_cast<int32_t>(workers_.size()); }
    const Worker& worker(int32_t i) const { return *workers_[i]; }

    // True in a process forked after the workers started: their threads were not copied, so they
    // must be neither waited for nor joined. dispatch starts new ones, shutdown only forgets them.
    bool inherited() const noexcept;

private:
    // Acquires `done` of every busy worker; returns the first error found in index order.
    std::exception_ptr collect() noexcept;
    // Drops the workers of an inherited pool without touching their threads.
    void forget_inherited_workers() noexcept;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<bool> awake_{false};
    uint64_t fork_generation_ = 0;  // the process's fork generation when the workers started
};

}  // namespace ostrel::fhe
