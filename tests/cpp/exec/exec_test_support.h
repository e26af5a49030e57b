// Helpers of the exec suites: a watchdog that ends a hung test, small recording tasks, and the serial
// run of a job's tasks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/exec/task.h"

namespace ostrel::fhe::testing {

// Aborts the process when the scope is not left within the limit: a deadlock fails instead of hanging.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) {
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "watchdog: test did not finish in time\n");
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Appends its id and its thread to a log that only tasks of one worker write; counts its deletion.
class RecordTask final : public TypedTask<int64_t> {
public:
    struct Entry {
        int id;
        std::thread::id thread;
    };
    RecordTask(int id, std::vector<Entry>* log, std::atomic<int>* deleted, int32_t ordinal, int64_t* address)
        : id_(id), log_(log), deleted_(deleted) {
        worker = ordinal;
        output = address;
    }
    ~RecordTask() override {
        if (deleted_) deleted_->fetch_add(1);
    }
    bool run() override {
        log_->push_back({id_, std::this_thread::get_id()});
        return true;
    }

private:
    int id_;
    std::vector<Entry>* log_;
    std::atomic<int>* deleted_;
};

// Runs the tasks one after another on this thread, as the serial executor would; each must succeed.
inline void run_in_order(const TaskList& tasks) {
    for (const auto& task : tasks) ASSERT_TRUE(task->run());
}

}  // namespace ostrel::fhe::testing
