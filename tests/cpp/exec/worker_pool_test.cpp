// link: ostrel_exec
// The pool hands every task to worker (ordinal mod N), runs each batch in list order, and always ends:
// a task that throws reaches the caller of wait() and leaves the pool usable; shutdown with a dispatch
// still open, or of a pool that never started, returns with every thread joined.
#include "ostrel/exec/worker_pool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "exec/exec_test_support.h"

namespace ostrel::fhe {
namespace {

using testing::RecordTask;
using testing::Watchdog;
using namespace std::chrono_literals;

class ThrowTask final : public TypedTask<int64_t> {
public:
    explicit ThrowTask(std::atomic<int>* deleted) : deleted_(deleted) {}
    ~ThrowTask() override { deleted_->fetch_add(1); }
    bool run() override { throw std::runtime_error("Divide: can not divide with 0."); }

private:
    std::atomic<int>* deleted_;
};

class SleepTask final : public TypedTask<int64_t> {
public:
    explicit SleepTask(std::atomic<int>* ran) : ran_(ran) {}
    bool run() override {
        std::this_thread::sleep_for(20ms);
        ran_->fetch_add(1);
        return true;
    }

private:
    std::atomic<int>* ran_;
};

TEST(WorkerPool, TasksOfOneAddressRunOnOneWorkerInListOrder) {
    Watchdog watchdog(60s);
    WorkerPool pool;
    pool.start(4);
    int64_t target = 0;
    std::vector<RecordTask::Entry> log;
    std::atomic<int> deleted{0};
    TaskList tasks;
    for (int i = 0; i < 6; ++i) tasks.push_back(std::make_unique<RecordTask>(i, &log, &deleted, 0, &target));
    pool.dispatch(tasks);
    for (auto& slot : tasks) EXPECT_EQ(slot, nullptr);
    EXPECT_TRUE(pool.worker(0).busy);
    for (int w = 1; w < 4; ++w) EXPECT_FALSE(pool.worker(w).busy);
    pool.wait();
    EXPECT_FALSE(pool.worker(0).busy);
    ASSERT_EQ(log.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(log[i].id, i);
        EXPECT_EQ(log[i].thread, pool.worker(0).thread.get_id());
    }
    pool.shutdown();
    EXPECT_EQ(deleted.load(), 6);
}

TEST(WorkerPool, OrdinalKGoesToWorkerKModN) {
    Watchdog watchdog(60s);
    constexpr int kWorkers = 3, kAddresses = 8;
    WorkerPool pool;
    pool.start(kWorkers);
    int64_t targets[kAddresses] = {};
    std::vector<RecordTask::Entry> logs[kWorkers];
    std::atomic<int> deleted{0};
    TaskList tasks;
    // Two passes over the addresses: the second task of each address must follow the first.
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 0; k < kAddresses; ++k)
            tasks.push_back(
                std::make_unique<RecordTask>(pass * kAddresses + k, &logs[k % kWorkers], &deleted, k, &targets[k]));
    pool.dispatch(tasks);
    pool.wait();
    for (int w = 0; w < kWorkers; ++w) {
        std::vector<int> ids;
        for (const auto& e : logs[w]) {
            EXPECT_EQ(e.thread, pool.worker(w).thread.get_id());
            ids.push_back(e.id);
        }
        std::vector<int> want;
        for (int pass = 0; pass < 2; ++pass)
            for (int k = w; k < kAddresses; k += kWorkers) want.push_back(pass * kAddresses + k);
        EXPECT_EQ(ids, want) << "worker " << w;
    }
}

TEST(WorkerPool, EmptyDispatchAndEmptyPool) {
    Watchdog watchdog(60s);
    WorkerPool pool;
    pool.start(2);
    TaskList none;
    pool.dispatch(none);
    EXPECT_FALSE(pool.worker(0).busy);
    EXPECT_FALSE(pool.worker(1).busy);
    pool.wait();

    WorkerPool empty;
    empty.start(0);
    EXPECT_EQ(empty.size(), 0);
    empty.wait();
    empty.dispatch(none);
    // Tasks with no worker to take them stay with the caller instead of a division by zero.
    int64_t target = 0;
    std::vector<RecordTask::Entry> log;
    TaskList one;
    one.push_back(std::make_unique<RecordTask>(0, &log, nullptr, 0, &target));
    EXPECT_THROW(empty.dispatch(one), std::logic_error);
    EXPECT_NE(one[0], nullptr);
    empty.shutdown();
    empty.shutdown();
}

TEST(WorkerPool, TasksAfterAStopTaskAreDeletedUnrun) {
    Watchdog watchdog(60s);
    WorkerPool pool;
    pool.start(2);
    int64_t target = 0;
    std::vector<RecordTask::Entry> log;
    std::atomic<int> deleted{0};
    TaskList tasks;
    tasks.push_back(std::make_unique<RecordTask>(0, &log, &deleted, 0, &target));
    tasks.push_back(std::make_unique<StopTask<int64_t>>());
    tasks.push_back(std::make_unique<RecordTask>(1, &log, &deleted, 0, &target));
    pool.dispatch(tasks);
    pool.wait();
    pool.shutdown();  // worker 0 has already ended; its join still returns
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].id, 0);
    EXPECT_EQ(deleted.load(), 2);
}

TEST(WorkerPool, ThrowingTaskReachesWaitAndThePoolStaysUsable) {
    Watchdog watchdog(60s);
    WorkerPool pool;
    pool.start(3);
    int64_t targets[2] = {};
    std::vector<RecordTask::Entry> logs[2];
    std::atomic<int> deleted{0};
    TaskList tasks;
    tasks.push_back(std::make_unique<RecordTask>(0, &logs[0], &deleted, 0, &targets[0]));
    auto thrower = std::make_unique<ThrowTask>(&deleted);
    thrower->worker = 0;
    tasks.push_back(std::move(thrower));
    tasks.push_back(std::make_unique<RecordTask>(1, &logs[0], &deleted, 0, &targets[0]));
    tasks.push_back(std::make_unique<RecordTask>(2, &logs[1], &deleted, 1, &targets[1]));
    pool.dispatch(tasks);
    try {
        pool.wait();
        FAIL() << "wait() must rethrow the task's exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Divide: can not divide with 0.");
    }
    for (int w = 0; w < 3; ++w) EXPECT_FALSE(pool.worker(w).busy);
    ASSERT_EQ(logs[0].size(), 1u);  // the task after the failure is skipped
    ASSERT_EQ(logs[1].size(), 1u);  // other workers finish their batches

    // The next cycle runs normally and reports nothing.
    TaskList again;
    again.push_back(std::make_unique<RecordTask>(3, &logs[0], &deleted, 0, &targets[0]));
    pool.dispatch(again);
    pool.wait();
    ASSERT_EQ(logs[0].size(), 2u);
    pool.shutdown();
    EXPECT_EQ(deleted.load(), 5);
}

TEST(WorkerPool, ShutdownWithADispatchOpenJoinsEveryThread) {
    Watchdog watchdog(60s);
    std::atomic<int> ran{0};
    {
        WorkerPool pool;
        pool.start(4);
        int64_t targets[8] = {};
        TaskList tasks;
        for (int k = 0; k < 8; ++k) {
            auto task = std::make_unique<SleepTask>(&ran);
            task->worker = k;
            task->output = &targets[k];
            tasks.push_back(std::move(task));
        }
        pool.dispatch(tasks);
        // As if an exception left the engine operation between dispatch and wait.
    }
    EXPECT_EQ(ran.load(), 8);

    // A throwing batch left uncollected ends the same way; its error is dropped.
    std::atomic<int> deleted{0};
    WorkerPool pool;
    pool.start(2);
    TaskList tasks;
    tasks.push_back(std::make_unique<ThrowTask>(&deleted));
    pool.dispatch(tasks);
    pool.shutdown();
    EXPECT_EQ(pool.size(), 0);
    EXPECT_EQ(deleted.load(), 1);
}

// Workers kept awake between batches (as during an operation) still take every batch, wake as usual once
// released, and a pool shut down or destroyed while they are awake joins every thread.
TEST(WorkerPool, WorkersKeptAwakeRunEveryBatchAndShutDown) {
    Watchdog watchdog(60s);
    std::atomic<int> ran{0};
    int64_t targets[8] = {};
    auto batch = [&] {
        TaskList tasks;
        for (int k = 0; k < 8; ++k) {
            auto task = std::make_unique<SleepTask>(&ran);
            task->worker = k;
            task->output = &targets[k];
            tasks.push_back(std::move(task));
        }
        return tasks;
    };
    {
        WorkerPool pool;
        pool.start(4);
        pool.keep_awake(true);
        for (int round = 0; round < 3; ++round) {
            TaskList tasks = batch();
            pool.dispatch(tasks);
            pool.wait();
        }
        pool.keep_awake(false);
        std::this_thread::sleep_for(5ms);  // long enough for the workers to go to sleep
        TaskList tasks = batch();
        pool.dispatch(tasks);
        pool.wait();
        EXPECT_EQ(ran.load(), 32);
        pool.keep_awake(true);
        pool.shutdown();
        EXPECT_EQ(pool.size(), 0);
    }
    WorkerPool pool;
    pool.start(2);
    pool.keep_awake(true);
    TaskList tasks = batch();
    pool.dispatch(tasks);
    // Destroyed awake, with the dispatch still open.
}

TEST(WorkerPool, RestartReplacesTheWorkers) {
    Watchdog watchdog(60s);
    WorkerPool pool;
    pool.start(2);
    pool.start(3);
    EXPECT_EQ(pool.size(), 3);
    for (int w = 0; w < 3; ++w) EXPECT_EQ(pool.worker(w).index, w);
}

// A forked child has none of the pool's threads: dropping the copy it inherited waits for none, using
// it starts workers of its own, and a new pool works as in the parent. The parent's pool is untouched.
TEST(WorkerPool, AForkedChildNeitherWaitsForNorUsesItsParentsThreads) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a child that starts threads after a fork of a threaded process.
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
    // This compiler's AddressSanitizer does not take its allocator's locks across fork: a parent thread
    // that held one at the fork leaves it held forever in the child, whose next allocation then hangs.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in a multi-threaded process";
#endif
    Watchdog watchdog(60s);
    WorkerPool used;
    WorkerPool dropped;
    used.start(2);
    dropped.start(2);
    EXPECT_FALSE(used.inherited());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's watchdog thread is not in the child: a hang here ends in SIGALRM, never in a child
        // that keeps the test's output open after the parent is gone.
        alarm(30);
        // Only exit codes leave the child: 0 when every step went as it should.
        if (!used.inherited() || !dropped.inherited()) _exit(1);
        dropped.shutdown();
        if (dropped.size() != 0) _exit(2);
        std::atomic<int> ran{0};
        TaskList tasks;
        for (int i = 0; i < 4; ++i) {
            tasks.push_back(std::make_unique<SleepTask>(&ran));
            tasks.back()->worker = i;
        }
        used.dispatch(tasks);
        used.wait();
        if (ran.load() != 4 || used.inherited() || used.size() != 2) _exit(3);
        WorkerPool fresh;
        fresh.start(3);
        fresh.shutdown();
        used.shutdown();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(used.inherited());
    std::atomic<int> ran{0};
    TaskList tasks;
    tasks.push_back(std::make_unique<SleepTask>(&ran));
    used.dispatch(tasks);
    used.wait();
    EXPECT_EQ(ran.load(), 1);
}

class HoldTask final : public TypedTask<int64_t> {
public:
    HoldTask(std::atomic<bool>* running, std::atomic<bool>* released) : running_(running), released_(released) {}
    bool run() override {
        running_->store(true);
        while (!released_->load()) std::this_thread::yield();
        return true;
    }

private:
    std::atomic<bool>* running_;
    std::atomic<bool>* released_;
};

// A fork while another thread waits for a pool that is running a batch: in the child that pool's batch
// will never end, so dropping it waits for none, and a new pool works; pools share nothing a busy one
// could leave held. The parent's batch ends as if no fork had happened.
TEST(WorkerPool, AForkBesideABusyPoolLeavesTheChildNewPools) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in a multi-threaded process";
#endif
    Watchdog watchdog(60s);
    WorkerPool busy;
    busy.start(2);
    std::atomic<bool> running{false};
    std::atomic<bool> released{false};
    std::thread scheduler([&] {
        TaskList tasks;
        tasks.push_back(std::make_unique<HoldTask>(&running, &released));
        busy.dispatch(tasks);
        busy.wait();
    });
    while (!running.load()) std::this_thread::yield();
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);  // a hang ends in SIGALRM
        if (!busy.inherited()) _exit(1);
        busy.shutdown();
        std::atomic<int> ran{0};
        WorkerPool fresh;
        fresh.start(2);
        TaskList tasks;
        for (int i = 0; i < 2; ++i) {
            tasks.push_back(std::make_unique<SleepTask>(&ran));
            tasks.back()->worker = i;
        }
        fresh.dispatch(tasks);
        fresh.wait();
        fresh.shutdown();
        _exit(ran.load() == 2 ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const pid_t waited = waitpid(child, &status, 0);
    released.store(true);
    scheduler.join();
    ASSERT_EQ(waited, child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(busy.inherited());
}

}  // namespace
}  // namespace ostrel::fhe
