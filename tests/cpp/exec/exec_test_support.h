// Helpers of the exec suites: a watchdog that ends a hung test, small recording tasks, the serial run of a
// job's tasks, and a table source over a test's own tables.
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

#include "ostrel/exec/table_source.h"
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

// Resolves handles of basis 0 in a test's tables: row `first` of q, 2q, q', q >> 1, and the twiddles of row i
// at + i (N - 1) (no others); the device copies where they are given. Notes the memory of every resolution, so a test
// can tell that an executor asked in its own.
struct TestTables final : TableSource {
    struct Set {
        const uint64_t* q = nullptr;
        const uint64_t* two_q = nullptr;
        const uint64_t* q_prime = nullptr;
        const uint64_t* half_q = nullptr;
        const uint64_t* forward = nullptr;
        const uint64_t* inverse = nullptr;
    };
    Set host, device;
    int64_t twiddle_stride = 0;  // N - 1
    mutable int host_asked = 0, device_asked = 0;

    const uint64_t* basis_table(BasisTable table, BasisRows at, bool on_device) const override {
        EXPECT_EQ(at.id, 0);
        ++(on_device ? device_asked : host_asked);
        const Set& s = on_device ? device : host;
        const auto row = [](const uint64_t* t, int64_t offset) { return t == nullptr ? nullptr : t + offset; };
        switch (table) {
            case BasisTable::moduli:
                return row(s.q, at.first);
            case BasisTable::twice_moduli:
                return row(s.two_q, at.first);
            case BasisTable::montgomery_constants:
                return row(s.q_prime, at.first);
            case BasisTable::half_moduli:
                return row(s.half_q, at.first);
            case BasisTable::forward_twiddles:
                return row(s.forward, at.first * twiddle_stride);
            case BasisTable::inverse_twiddles:
                return row(s.inverse, at.first * twiddle_stride);
            default:
                return nullptr;
        }
        return nullptr;
    }
};

}  // namespace ostrel::fhe::testing
