// The "parallel" engine's lifecycle: lanes of a multi-unit text, operations that fail after staging (a
// throwing task, an error raised by a body) and the engine destroyed right after staging. After a failure
// nothing stays staged, every staged temporary is freed once, and the next operation gives the words of
// "cpu".
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/ckks/core/ckks_engine_core.h"
#include "ostrel/ckks/engine/ckks_engine.h"
#include "ostrel/ckks/engine/engine_factories.h"
#include "ostrel/ckks/engine/operation_frame.h"
#include "ostrel/data/long_text.h"
#include "ostrel/data/relinearization_key.h"
#include "ostrel/data/unit_texts.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/random_sampler.h"
#include "ckks_engine/engine_values_support.h"
#include "exec/sampler_test_support.h"

namespace ostrel::fhe {
namespace {

// Builds small engines and drives their schedulers by hand, mixing real additions and
// multiplications with a probe job that can throw or count its runs. Pair prepares identical keys
// and ciphertexts for a named mode, so product() from two engines can be compared word for word.
// The failure tests stage work, let an exception leave the operation, check the idle state, then
// multiply again. Keys and texts have to be created after the sampler is rekeyed and in the same
// order in both engines, or their words differ for reasons unrelated to scheduling.
std::unique_ptr<CKKSEngine> engine(const char* mode, std::optional<int32_t> threads) {
    EngineTail tail;
    tail.thread_count = threads;
    return engine_from_log_sizes(13, 1, mode, 3, false, false, tail);
}

// Fixes the random stream, so engines that then make the same sequence of draws get identical keys
// and ciphertexts.
void seed_sampler(CKKSEngine& e) {
    test::rekey(e.core().sampler(), {1, 2, 3, 4, 5, 6, 7, 8}, {5, 5});
}

// Adds one to an outside counter on destruction, so a count of 0 shows a leak and 2 a double free.
struct Counted {
    std::atomic<int>* deleted;
    ~Counted() { ++*deleted; }
};

// A job whose one task throws (fail) or counts its runs.
class ProbeTask final : public TypedTask<int64_t> {
public:
    bool fail = false;
    // Atomic because a task may run on a worker thread; null means that the runs are not counted.
    std::atomic<int>* runs = nullptr;
    bool run() override {
        if (fail) throw std::runtime_error("task failed");
        if (runs != nullptr) ++*runs;
        return true;
    }
};

class ProbeJob final : public Job {
public:
    ProbeJob(const void* out, bool fail, std::atomic<int>* runs) : out_(out), fail_(fail), runs_(runs) {}
    TaskList make_tasks(int) const override {
        auto task = std::make_unique<ProbeTask>();
        // The job keeps a const address, while the task field is a mutable typed pointer, hence
        // the two casts. run() never writes through it, so the target array only supplies an
        // address.
        task->output = static_cast<int64_t*>(const_cast<void*>(out_));
        task->fail = fail_;
        task->runs = runs_;
        TaskList tasks;
        tasks.push_back(std::move(task));
        return tasks;
    }
    // With no inputs declared, the probe depends on no other staged job's output.
    std::vector<const void*> input_addresses() const override { return {}; }
    const void* output_address() const override { return out_; }

private:
    const void* out_;
    bool fail_;
    std::atomic<int>* runs_;
};

// Needs an engine that has a scheduler: in "cpu" mode scheduler() is null and this would
// dereference it.
void stage_probe(CKKSEngine& e, const void* out, bool fail, std::atomic<int>* runs = nullptr) {
    auto job = std::make_unique<ProbeJob>(out, fail, runs);
    e.core().scheduler()->submit(job, StageType::limb);
}

// Keys and two texts, made alike in a "cpu" and a "parallel" engine.
struct Pair {
    // Declared first so that it is destroyed last, after the keys and ciphertexts it created.
    std::unique_ptr<CKKSEngine> e;
    std::unique_ptr<SecretKey> sk;
    std::unique_ptr<PublicKey> pk;
    std::unique_ptr<RelinearizationKey> rk;
    std::unique_ptr<Ciphertext> a;
    std::unique_ptr<Ciphertext> b;

    Pair(const char* mode, std::optional<int32_t> threads) : e(engine(mode, threads)) {
        seed_sampler(*e);
        sk.reset(e->create_secret_key());
        pk.reset(e->create_public_key(sk.get()));
        rk.reset(e->create_relinearization_key(sk.get()));
        a.reset(e->encrypt(std::vector<double>{0.5, -0.25, 0.125}, pk.get()));
        b.reset(e->encrypt(std::vector<double>{1.0, 2.0, -1.0}, pk.get()));
    }
    std::vector<std::byte> product() {
        std::unique_ptr<Ciphertext> p(e->multiply(a.get(), b.get(), rk.get()));
        return test::words_of(*e, p.get());
    }
};

// The idle state expected between operations: nothing staged, lane counter back at 0 and no
// temporaries held. It dereferences the scheduler, so pass only a "parallel" engine.
void expect_between_operations(CKKSEngine& e) {
    EXPECT_TRUE(e.core().scheduler()->empty());
    EXPECT_EQ(e.core().lane(), 0);
    EXPECT_EQ(e.temporary_count(), 0u);
}

TEST(ParallelEngine, ConstructionStartsTheThreadsAskedForOrFour) {
    EXPECT_EQ(engine("parallel", std::nullopt)->core().scheduler()->thread_count(), 4);
    EXPECT_EQ(engine("parallel", 3)->core().scheduler()->thread_count(), 3);
    EXPECT_EQ(engine("cpu", std::nullopt)->core().scheduler(), nullptr);
}

TEST(ParallelEngine, FourUnitsUseLanesZeroToThreeAndEndAtLaneZero) {
    auto e = engine("parallel", 3);
    CKKSEngineCore& core = e->core();
    std::unique_ptr<SecretKey> sk(e->create_secret_key());
    // One value more than three full units forces a fourth: with s slots, 3s + 1 values need 4
    // units.
    std::unique_ptr<Ciphertext> text(e->encrypt(std::vector<double>(3 * e->slot_count() + 1, 0.5), sk.get()));
    ASSERT_EQ(text->unit_count(), 4);
    // The engine's unit loop: join, then one lane per unit.
    core.join_lanes();
    // Keeps the results alive until finish_operation(), since the staged additions still have to
    // write into them.
    std::vector<std::unique_ptr<UnitCiphertext>> outs;
    for (int u = 0; u < text->unit_count(); ++u) {
        // Unit 0 stays on the lane given by join_lanes(), so four units advance the lane only
        // three times.
        if (u > 0) core.next_lane();
        outs.push_back(core.add(*text->unit(u), *text->unit(u)));
    }
    std::vector<int32_t> lanes;
    for (const auto& [lane, top] : core.scheduler()->lane_tops()) lanes.push_back(lane);
    EXPECT_EQ(lanes, (std::vector<int32_t>{0, 1, 2, 3}));
    // Independent units share a stage.
    EXPECT_EQ(core.scheduler()->stages().size(), 1u);
    core.finish_operation();
    EXPECT_EQ(core.lane(), 0);
    EXPECT_TRUE(core.scheduler()->empty());
}

TEST(ParallelEngine, AThrowingTaskFailsTheOperationAndTheNextMatchesCpu) {
    Pair cpu("cpu", std::nullopt);
    Pair parallel("parallel", 3);
    int64_t target[8] = {};
    // Staged outside any operation, so the failure surfaces in the next one, the product() call
    // below.
    stage_probe(*parallel.e, target, /*fail=*/true);
    try {
        parallel.product();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "task failed");
    }
    expect_between_operations(*parallel.e);
    // The same engine, keys and texts are used again, so equal words show that the failed attempt
    // left no trace in them.
    EXPECT_EQ(parallel.product(), cpu.product());
    expect_between_operations(*parallel.e);
}

TEST(ParallelEngine, AnErrorRaisedAfterStagingDropsTheStagedWorkAndFreesItsTemporaries) {
    Pair cpu("cpu", std::nullopt);
    Pair parallel("parallel", 8);
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    int64_t target[8] = {};
    try {
        // Declared inside the try block so that unwinding destroys the frame before the handler
        // runs; the checks below therefore see the state after its cleanup.
        OperationFrame frame(*parallel.e, "Injected");
        CKKSEngineCore& core = parallel.e->core();
        auto unit = core.scratch(core.add(*parallel.a->unit(0), *parallel.b->unit(0)));
        stage_probe(*parallel.e, target, /*fail=*/false, &runs);
        // Ownership passes to the scheduler, which has to delete the object even though the staged
        // work is dropped.
        core.scheduler()->release(new Counted{&deleted});
        throw std::runtime_error("injected");
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "injected");
    }
    EXPECT_EQ(runs.load(), 0);  // dropped unrun
    EXPECT_EQ(deleted.load(), 1);
    expect_between_operations(*parallel.e);
    EXPECT_EQ(parallel.product(), cpu.product());
}

TEST(ParallelEngine, DestroyingTheEngineRightAfterStagingJoinsTheWorkersAndFreesTheTemporaries) {
    // The counters and target are declared outside the inner scope because the engine's
    // destruction still updates or refers to them.
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    int64_t target[8] = {};
    {
        auto e = engine("parallel", 8);
        std::unique_ptr<SecretKey> sk(e->create_secret_key());
        std::unique_ptr<Ciphertext> c(e->encrypt(std::vector<double>{1.0}, sk.get()));
        auto staged = e->core().add(*c->unit(0), *c->unit(0));
        e->core().release(std::move(staged));
        stage_probe(*e, target, /*fail=*/false, &runs);
        e->core().scheduler()->release(new Counted{&deleted});
    }
    // Zero runs shows that destruction drops staged work instead of executing it.
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(deleted.load(), 1);
    // Right after an operation that ran.
    for (int i = 0; i < 3; ++i) {
        // Nothing is asserted here: an iteration passes if teardown straight after a finished
        // encryption neither hangs nor crashes. Repeating it gives different thread timings a
        // chance.
        auto e = engine("parallel", 8);
        std::unique_ptr<SecretKey> sk(e->create_secret_key());
        std::unique_ptr<Ciphertext> c(e->encrypt(std::vector<double>{1.0}, sk.get()));
    }
}

}  // namespace
}  // namespace ostrel::fhe
