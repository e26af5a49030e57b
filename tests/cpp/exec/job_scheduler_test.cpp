// link: ostrel_exec
// JobScheduler: placement by address, lanes and floors, releases, running through the pool (words equal
// the serial loops), and the reset after a failure.
#include "ostrel/exec/job_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "exec/exec_test_support.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/data/double_polynomial.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

using namespace std::chrono_literals;

// A log of task runs shared by the workers.
struct RunLog {
    std::mutex mutex;
    std::vector<int> ids;
    void add(int id) {
        std::lock_guard lock(mutex);
        ids.push_back(id);
    }
    int position(int id) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] == id) return static_cast<int>(i);
        return -1;
    }
};

class LogTask final : public TypedTask<int64_t> {
public:
    int id = 0;
    RunLog* log = nullptr;
    bool fail = false;
    bool run() override {
        if (fail) throw std::runtime_error("task failed");
        if (log != nullptr) log->add(id);
        return true;
    }
};

// A job over bare addresses with one logging task.
class FakeJob final : public Job {
public:
    FakeJob(int id, std::vector<const void*> in, const void* out, RunLog* log = nullptr, bool fail = false)
        : id_(id), in_(std::move(in)), out_(out), log_(log), fail_(fail) {}
    TaskList make_tasks(int) const override {
        auto task = std::make_unique<LogTask>();
        task->id = id_, task->log = log_, task->fail = fail_;
        task->output = static_cast<int64_t*>(const_cast<void*>(out_));
        TaskList tasks;
        tasks.push_back(std::move(task));
        return tasks;
    }
    std::vector<const void*> input_addresses() const override { return in_; }
    const void* output_address() const override { return out_; }

private:
    int id_;
    std::vector<const void*> in_;
    const void* out_;
    RunLog* log_;
    bool fail_;
};

// Stages a fake job; returns the index of the stage it went to.
int32_t stage(JobScheduler& s, int id, std::vector<const void*> in, const void* out, StageType type = StageType::limb,
              RunLog* log = nullptr, bool fail = false) {
    auto job = std::make_unique<FakeJob>(id, std::move(in), out, log, fail);
    s.submit(job, type);
    EXPECT_FALSE(job);
    int32_t found = -1;
    for (const JobStage& st : s.stages())
        for (const auto& e : st.jobs)
            if (e.job->output_address() == out) found = st.index;
    return found;
}

// A temporary that counts its deletion.
struct Counted {
    std::atomic<int>* deleted;
    ~Counted() { deleted->fetch_add(1); }
};

int32_t release_stage(JobScheduler& s, Counted* object) {
    s.release(object);
    for (const JobStage& st : s.stages())
        for (const auto& e : st.releases)
            if (static_cast<ReleaseJob<Counted>*>(e.job.get())->output_address() == object) return st.index;
    return -1;
}

int64_t w[16];  // addresses only

TEST(JobScheduler, RejectsFewerThanOneThread) { EXPECT_THROW(JobScheduler(0, 6, 5), std::invalid_argument); }

// The scheduler base with its pending tasks in view.
class OrdinalProbe final : public JobSchedulerBase {
public:
    using JobSchedulerBase::JobSchedulerBase;
    std::vector<int32_t> ordinals() const {
        std::vector<int32_t> out;
        for (const auto& task : pending) out.push_back(task->worker);
        return out;
    }
    void dispatch() { dispatch_pending(); }

private:
    void run_stage(JobStage&) override {}
};

// The k-th distinct placement address since the last dispatch gets ordinal k: through the lookup table's
// growth (hundreds of addresses), with repeats both next to each other and far apart, and from 0 again
// after a dispatch.
TEST(JobScheduler, OrdinalsFollowFirstAppearance) {
    OrdinalProbe probe(3);
    std::vector<int64_t> cells(300);
    const auto assign = [&](const std::vector<size_t>& order) {
        for (size_t c : order) {
            auto task = std::make_unique<LogTask>();
            task->output = &cells[c];
            std::unique_ptr<Task> owned = std::move(task);
            probe.assign_task(owned);
        }
    };
    std::vector<size_t> order;
    std::mt19937 rng(68);
    for (size_t i = 0; i < 1200; ++i) order.push_back(i < 300 ? (i * 7) % 300 : rng() % 300);
    order.insert(order.begin() + 5, order[4]);
    assign(order);
    std::map<size_t, int32_t> first;
    std::vector<int32_t> want;
    for (size_t c : order) want.push_back(first.emplace(c, static_cast<int32_t>(first.size())).first->second);
    EXPECT_EQ(probe.ordinals(), want);
    probe.dispatch();
    assign({299, 0, 299, 5});
    EXPECT_EQ(probe.ordinals(), (std::vector<int32_t>{0, 1, 0, 2}));
    probe.dispatch();
}

TEST(JobScheduler, PlacementByAddress) {
    JobScheduler s(2, 6, 5);
    const int32_t a = stage(s, 1, {&w[0]}, &w[1]);
    EXPECT_EQ(a, 0);
    // C reads and writes A's output in place: A's stage.
    EXPECT_EQ(stage(s, 3, {&w[1], &w[5]}, &w[1]), 0);
    // B reads A's output: a later stage.
    EXPECT_EQ(stage(s, 2, {&w[1]}, &w[2]), 1);
    // An in-place write after a read of the address goes after the reader.
    EXPECT_EQ(stage(s, 9, {&w[1]}, &w[1]), 2);
    // A job with no recorded writers goes into the first stage of its type at the floor.
    EXPECT_EQ(stage(s, 4, {&w[6]}, &w[7]), 0);
    // A type 0 job after a type 3 writer: the first type 0 stage after it, else a new one.
    EXPECT_EQ(stage(s, 5, {&w[2]}, &w[8], StageType::ntt), 3);
    EXPECT_EQ(stage(s, 6, {&w[8]}, &w[9]), 4);
    EXPECT_EQ(s.stages()[4].type, StageType::limb);
    // A write never overtakes a read: w[2] was read in stage 3, so a new writer goes after it.
    EXPECT_EQ(stage(s, 7, {&w[10]}, &w[2]), 4);
    // Nor an earlier write (joins the writer's stage at the earliest).
    EXPECT_EQ(stage(s, 8, {&w[11]}, &w[9]), 4);
    EXPECT_EQ(s.lane_tops().at(0), 4);
    s.abandon();
    EXPECT_TRUE(s.empty());
}

// Makers that write a second output by tasks placed by the first output's rows (the inner products with a
// key pair, acc1; the tensor product, r1 and r2): an in-place writer of the first output may join their
// stage (one worker per row, in staging order), one of a second output goes after it, as does a reader.
TEST(JobScheduler, SecondOutputsOrderTheirLaterWriters) {
    Polynomial a(2, 64, 0, 0, true), b(2, 64, 0, 0, true), c(2, 64, 0, 0, true);
    Polynomial r0(2, 64, 0, 0, true), r1(2, 64, 0, 0, true), r2(2, 64, 0, 0, true);
    const PolynomialInterface* terms[] = {&a, &a};
    const PolynomialInterface* k0s[] = {&b, &b};
    const PolynomialInterface* k1s[] = {&c, &c};
    const std::function<void(JobScheduler&)> makers[] = {
        [&](JobScheduler& s) {
            s.add_key_pair_dot({.terms = terms, .key0 = k0s, .key1 = k1s, .digits = 2, .acc0 = &r0, .acc1 = &r1},
                               {.count = 2});
        },
        [&](JobScheduler& s) {
            s.add_tensor_product({.a0 = &a, .a1 = &b, .b0 = &c, .b1 = &a, .r0 = &r0, .r1 = &r1, .r2 = &r2},
                                 {.count = 2});
        },
    };
    for (const auto& make : makers) {
        JobScheduler s(2, 6, 5);
        make(s);
        ASSERT_EQ(s.stages().size(), 1u);
        EXPECT_EQ(stage(s, 1, {r0.data()}, r0.data()), 0);
        EXPECT_EQ(stage(s, 2, {r1.data()}, r1.data()), 1);
        EXPECT_EQ(stage(s, 3, {r1.data()}, &w[12]), 2);
        s.abandon();
        EXPECT_TRUE(s.empty());
    }
}

TEST(JobScheduler, LanesAndFloors) {
    JobScheduler s(2, 6, 5);
    stage(s, 1, {}, &w[0]);
    stage(s, 2, {&w[0]}, &w[1]);  // stage 1
    s.switch_lane(1);
    EXPECT_EQ(s.floor(), 0);
    EXPECT_EQ(stage(s, 3, {}, &w[2]), 0);  // a fresh lane may use stage 0
    s.raise_floor();
    EXPECT_EQ(s.floor(), 2);
    EXPECT_EQ(stage(s, 4, {}, &w[3]), 2);
    s.switch_lane(0);
    EXPECT_EQ(s.floor(), 0);
    s.switch_lane(1);
    EXPECT_EQ(s.floor(), 2);
    s.join_lanes();
    s.switch_lane(0);
    EXPECT_EQ(s.floor(), 3);
    s.switch_lane(7);  // first used after the join
    EXPECT_EQ(s.floor(), 0);
    EXPECT_EQ(s.lane_tops().at(1), 2);
    s.run();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.lane(), 0);
    EXPECT_EQ(s.floor(), 0);
    EXPECT_TRUE(s.lane_floors().empty());
}

TEST(JobScheduler, ReleasesComeAfterEveryStagedStage) {
    std::atomic<int> deleted{0};
    {
        JobScheduler s(2, 6, 5);
        stage(s, 1, {}, &w[0]);
        auto* x = new Counted{&deleted};
        auto* y = new Counted{&deleted};
        // Consecutive releases share one release stage.
        EXPECT_EQ(release_stage(s, x), 1);
        EXPECT_EQ(release_stage(s, y), 1);
        // A release after other work opens a new release stage after every stage.
        stage(s, 2, {&w[0]}, &w[1]);  // stage 2
        auto* z = new Counted{&deleted};
        EXPECT_EQ(release_stage(s, z), 3);
        EXPECT_EQ(s.floor(), 3);
        // A lane that staged nothing still releases after another lane's work: that work may read it.
        s.switch_lane(1);
        stage(s, 3, {}, &w[2]);  // lane 1 at stage 0
        s.switch_lane(2);
        stage(s, 4, {&w[1]}, &w[3]);  // stage 4 (after w[1]'s writer at 2, first limb stage)
        s.switch_lane(5);
        auto* u = new Counted{&deleted};
        EXPECT_EQ(release_stage(s, u), 5);
        EXPECT_EQ(deleted.load(), 0);
        s.run();
        EXPECT_EQ(deleted.load(), 4);
        EXPECT_TRUE(s.empty());
        // Staged but never run: the scheduler's destruction frees it.
        s.release(new Counted{&deleted});
    }
    EXPECT_EQ(deleted.load(), 5);
}

TEST(JobScheduler, RunsStagesInOrderAndInPlaceJobsAfterTheirWriter) {
    testing::Watchdog watchdog(120s);
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        JobScheduler s(threads, 6, 5);
        RunLog log;
        s.run();  // nothing staged: only a reset
        EXPECT_TRUE(s.empty());
        stage(s, 1, {&w[0]}, &w[1], StageType::limb, &log);
        stage(s, 3, {&w[1]}, &w[1], StageType::limb, &log);
        stage(s, 2, {&w[1]}, &w[2], StageType::limb, &log);
        for (int k = 0; k < 6; ++k) stage(s, 10 + k, {}, &w[4 + k], StageType::limb, &log);
        EXPECT_EQ(s.stages().size(), 2u);
        s.run();
        ASSERT_EQ(log.ids.size(), 9u);
        EXPECT_LT(log.position(1), log.position(3));  // in place, after its writer on one worker
        EXPECT_LT(log.position(3), log.position(2));  // stage 0 ends before stage 1 starts
        EXPECT_TRUE(s.empty());
    }
}

// The pieces of a conversion go to several workers; a whole-array step in place (bit reversal) waits for
// all of them in a later stage, where an element-wise in-place job could have joined the writer's stage.
TEST(JobScheduler, ConversionPiecesSpreadAndWholeArrayStepsWaitForThem) {
    constexpr int kM = 1 << 12;
    DoublePolynomial in(kM), out(2 * kM);
    for (int i = 0; i < kM; ++i) in.data()[i] = 0.25 * i;
    JobScheduler s(4, 12, 11);
    s.add_apply_skewer(&in, &out, 0.001);
    s.add_bit_reversal_permute(&out);
    ASSERT_EQ(s.stages().size(), 2u);
    const TaskList tasks = s.stages()[0].conversion_jobs[0].job->make_tasks(kM / 4);
    ASSERT_EQ(tasks.size(), 4u);
    for (size_t i = 1; i < tasks.size(); ++i) EXPECT_NE(tasks[i]->placement_address(), tasks[0]->placement_address());
    EXPECT_EQ(tasks[0]->output_address(), tasks[3]->output_address());  // pointers stay at the array start
    s.run();

    SerialBackend serial(kM, 12, kM, 12);
    DoublePolynomial want(2 * kM);
    serial.apply_skewer(&in, &want, 0.001);
    bit_reversal_permute(reinterpret_cast<Complex*>(want.data()), kM);
    for (int i = 0; i < 2 * kM; ++i) ASSERT_EQ(out.data()[i], want.data()[i]) << i;
}

// The permutation after the inverse FFT scatters its pieces into the whole output array: they spread over
// the workers, but no other writer of that array shares their stage, before or after them. The words equal
// the serial kernel's.
TEST(JobScheduler, PermutePiecesSpreadAndKeepTheirArrayToThemselves) {
    constexpr int kM = 1 << 12;
    DoublePolynomial values(2 * kM);
    for (int i = 0; i < 2 * kM; ++i) values.data()[i] = 0.5 * i - 7;
    std::vector<uint64_t> table(kM);
    std::iota(table.begin(), table.end(), uint64_t{0});
    std::shuffle(table.begin(), table.end(), std::mt19937_64(11));
    std::vector<double> out(kM, -1), want(kM, -1);
    std::vector<Complex> out_complex(kM), want_complex(kM);
    const auto* positions = reinterpret_cast<const Complex*>(values.data());
    permute_after_ifft_to_double(positions, want.data(), table.data(), kM / 2, 0, kM, 0.25);
    permute_after_ifft_to_complex_double(positions, want_complex.data(), table.data(), kM / 2, 0, kM, 0.25);

    JobScheduler s(4, 12, 11);
    stage(s, 1, {}, out.data(), StageType::conversion);  // an earlier writer of the array
    s.add_permute_after_ifft(&values, out.data(), table.data(), 0.25);
    s.add_permute_after_ifft(&values, out_complex.data(), table.data(), 0.25);
    ASSERT_EQ(s.stages().size(), 2u);
    const TaskList tasks = s.stages()[1].conversion_jobs[0].job->make_tasks(kM / 4);
    ASSERT_EQ(tasks.size(), 4u);
    for (size_t i = 1; i < tasks.size(); ++i) EXPECT_NE(tasks[i]->placement_address(), tasks[0]->placement_address());
    EXPECT_EQ(stage(s, 2, {}, out.data(), StageType::conversion), 2);  // a later writer goes after them
    s.run();
    for (int i = 0; i < kM; ++i) {
        ASSERT_EQ(out[i], want[i]) << i;
        ASSERT_EQ(out_complex[i], want_complex[i]) << i;
    }
}

// More placement chains than workers: the chains are handed out as workers come free, each still run in
// staging order; a throwing task fails the run and leaves the scheduler empty.
TEST(JobScheduler, ChainsBeyondTheWorkerCountRunEachInOrder) {
    testing::Watchdog watchdog(120s);
    int64_t cells[12];
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        JobScheduler s(threads, 6, 5);
        RunLog log;
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 12; ++c) stage(s, 100 * c + k, {&cells[c]}, &cells[c], StageType::limb, &log);
        ASSERT_EQ(s.stages().size(), 1u);
        s.run();
        ASSERT_EQ(log.ids.size(), 36u);
        for (int c = 0; c < 12; ++c) {
            EXPECT_LT(log.position(100 * c), log.position(100 * c + 1)) << c;
            EXPECT_LT(log.position(100 * c + 1), log.position(100 * c + 2)) << c;
        }

        RunLog failed;
        for (int c = 0; c < 12; ++c) stage(s, c, {}, &cells[c], StageType::limb, &failed, /*fail=*/c == 7);
        stage(s, 50, {&cells[0]}, &w[0], StageType::limb, &failed);
        EXPECT_THROW(s.run(), std::runtime_error);
        EXPECT_EQ(failed.position(50), -1);  // the stage after the failure never ran
        EXPECT_TRUE(s.empty());
    }
}

TEST(JobScheduler, FailureLeavesTheSchedulerEmptyAndFreesTemporaries) {
    testing::Watchdog watchdog(120s);
    std::atomic<int> deleted{0};
    JobScheduler s(3, 6, 5);
    RunLog log;
    auto* t = new Counted{&deleted};
    stage(s, 1, {}, &w[0], StageType::limb, &log);
    stage(s, 2, {&w[0]}, &w[1], StageType::limb, &log, /*fail=*/true);
    stage(s, 3, {&w[1]}, &w[2], StageType::limb, &log);
    s.release(t);
    EXPECT_THROW(s.run(), std::runtime_error);
    EXPECT_EQ(log.ids, std::vector<int>{1});  // the later stage never ran
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.lane(), 0);
    EXPECT_EQ(s.floor(), 0);

    // A failure between staging and running: abandon drops the jobs unrun.
    s.switch_lane(2);
    stage(s, 4, {}, &w[3], StageType::limb, &log);
    s.release(new Counted{&deleted});
    s.abandon();
    EXPECT_EQ(deleted.load(), 2);
    EXPECT_TRUE(s.empty());

    // The next operation runs normally.
    stage(s, 5, {&w[4]}, &w[5], StageType::limb, &log);
    s.run();
    EXPECT_EQ(log.ids, (std::vector<int>{1, 5}));
}

constexpr int kLogN = 7;
constexpr int kN = 1 << kLogN;
constexpr int kRows = 5;

std::vector<int32_t> inverse_order(int log_n) {
    std::vector<int32_t> order;
    for (int b = log_n - 1; b >= 0; --b)
        for (int k = 1 << b; k < (2 << b); ++k) order.push_back(k);
    return order;
}

// NTT of two inputs in one stage, products, an in-place add, INTT, plus three draws of a four-stream sampler
// in one random stage: the words equal the serial loops and single-stream draws for every thread count.
TEST(JobScheduler, WordsEqualTheSerialLoops) {
    testing::Watchdog watchdog(300s);
    std::vector<uint64_t> q, q_prime, two_q, forward, inverse;
    for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
        NTTModulus m;
        build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_order(kLogN));
        q.push_back(m.modulus);
        q_prime.push_back(m.montgomery_q_prime);
        two_q.push_back(m.twice_modulus);
        forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
        inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
    }
    std::mt19937_64 rng(3);
    Polynomial a(kRows, kN, 0, 0, true), b(kRows, kN, 0, 0, true);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) {
            a.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
            b.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
        }
    SerialBackend backend(kN, kLogN, kN, kLogN);
    Polynomial na(kRows, kN, 0, 0, true), nb(kRows, kN, 0, 0, true), prod(kRows, kN, 0, 0, true),
        want(kRows, kN, 0, 0, true);
    backend.ntt(&a, &na, forward.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0);
    backend.ntt(&b, &nb, forward.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0);
    backend.mont_mult(&na, &nb, &prod, q.data(), q_prime.data(), kRows, 0, 0);
    backend.mont_mult(&prod, &nb, &prod, q.data(), q_prime.data(), kRows, 0, 0);
    backend.intt(&prod, &want, inverse.data(), two_q.data(), q.data(), q_prime.data(), kRows, 0, 0);
    const std::array<uint32_t, 8> key = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::array<uint8_t, 2> nonce = {9, 9};
    RandomSampler single(1, 0, key, nonce);
    std::vector<int64_t> want_first(kN - 3), want_second(kN);
    single.sample_uniform(want_first.data(), 1 << 20, 0, kN - 3);
    const auto want_noise = single.sample_gaussian(kN);
    single.sample_uniform(want_second.data(), 1 << 20, 0, kN);

    auto transform = [&](auto job, Polynomial* in, Polynomial* out, std::vector<uint64_t>& twiddles) {
        job->inputs = {in}, job->output = out, job->twiddles = twiddles.data();
        job->double_moduli = two_q.data(), job->moduli = q.data(), job->mont_constants = q_prime.data();
        job->limb_count = kRows, job->coefficient_count = kN, job->log_coefficient_count = kLogN;
        return job;
    };
    auto mult = [&](Polynomial* x, Polynomial* y, Polynomial* out) {
        auto job = std::make_unique<MontMultJob>();
        job->inputs = {x, y}, job->output = out, job->moduli = q.data(), job->mont_constants = q_prime.data();
        job->limb_count = kRows, job->coefficient_count = kN;
        return job;
    };
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        JobScheduler s(threads, kLogN, kLogN - 1);
        Polynomial ga(kRows, kN, 0, 0, true), gb(kRows, kN, 0, 0, true), gp(kRows, kN, 0, 0, true),
            got(kRows, kN, 0, 0, true);
        auto ntt_a = transform(std::make_unique<NTTJob>(), &a, &ga, forward);
        auto ntt_b = transform(std::make_unique<NTTJob>(), &b, &gb, forward);
        s.submit_ntt(ntt_a);
        s.submit_ntt(ntt_b);
        auto m1 = mult(&ga, &gb, &gp);
        auto m2 = mult(&gp, &gb, &gp);
        s.submit(m1, StageType::limb);
        s.submit(m2, StageType::limb);
        auto back = transform(std::make_unique<INTTJob>(), &gp, &got, inverse);
        s.submit_intt(back);
        ASSERT_EQ(s.stages().size(), 3u);  // both NTTs share a stage, the in-place product joins its writer

        RandomSampler sampler(4, 0, key, nonce);
        Polynomial first(1, kN, 0, 0, true), second(1, kN, 0, 0, true);
        Polynomial noise(1, kN, 0, 0, true);
        s.add_uniform(&first, sampler, 1 << 20, 0, kN - 3);
        s.add_discrete_gaussian(&noise, sampler, kN);
        s.add_uniform(&second, sampler, 1 << 20, 0, kN);
        ASSERT_EQ(s.stages().size(), 4u);  // no stage of their type yet: the three draws share a new one
        ASSERT_EQ(s.stages()[3].type, StageType::random);
        s.run();

        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) ASSERT_EQ(got.row(r)[j], want.row(r)[j]) << "row " << r << " " << j;
        for (int j = 0; j < kN - 3; ++j) ASSERT_EQ(first.row(0)[j], want_first[j]) << j;
        for (int j = 0; j < kN; ++j) ASSERT_EQ(second.row(0)[j], want_second[j]) << j;
        for (int j = 0; j < kN; ++j) ASSERT_EQ(noise.row(0)[j], want_noise[j]) << j;
    }
}

// The scheduler's makers under the names of the serial loops. A maker names its basis tables by handle: the
// serial loop's moduli pointer q0 + k is row k of basis 0, which the scheduler resolves in the test's tables.
struct Maker {
    using P = Polynomial*;
    using T = const uint64_t*;
    JobScheduler& s;
    T q0;
    BasisRows at(T q) const { return {0, static_cast<int32_t>(q - q0)}; }
    void ntt(P in, P out, T, T, T q, T, int32_t n, int32_t i, int32_t o) { s.add_ntt(in, out, at(q), n, i, o); }
    void intt(P in, P out, T, T, T q, T, int32_t n, int32_t i, int32_t o) { s.add_intt(in, out, at(q), n, i, o); }
    void mont_mult(P a, P b, P out, T q, T, int32_t n, int32_t i, int32_t j) {
        s.add_mont_mult(a, b, out, at(q), n, i, j);
    }
    void mont_mult_add(P a, P b, P acc, T, T q, T, int32_t n, int32_t i, int32_t j) {
        s.add_mont_mult_add(a, b, acc, at(q), n, i, j);
    }
    void mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables, int32_t n) {
        static_cast<LimbExecutor&>(s).add_mont_mult_add_pair(operands, at(tables.q), n);
    }
    void mont_add(P a, P b, P out, T, int32_t n) { s.add_mont_add(a, b, out, {}, n); }
    void mont_mult_reduce(P a, P b, P out, T q, T, int32_t n) { s.add_mont_mult_reduce(a, b, out, at(q), n); }
};

// The makers stage the jobs of their primitives: a chain through them equals the serial loops with the same
// arguments, rows and offsets included.
TEST(JobScheduler, MakersEqualTheSerialLoops) {
    testing::Watchdog watchdog(300s);
    std::vector<uint64_t> q, q_prime, two_q, forward, inverse;
    for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
        NTTModulus m;
        build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_order(kLogN));
        q.push_back(m.modulus);
        q_prime.push_back(m.montgomery_q_prime);
        two_q.push_back(m.twice_modulus);
        forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
        inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
    }
    std::mt19937_64 rng(5);
    Polynomial a(kRows, kN, 0, 0, true), b(kRows, kN, 0, 0, true);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) {
            a.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
            b.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
        }
    const uint64_t *Q = q.data(), *QP = q_prime.data(), *TQ = two_q.data();
    const uint64_t* F1 = forward.data() + (kN - 1);  // the tables of row 1
    const uint64_t* I1 = inverse.data() + (kN - 1);
    testing::TestTables tables;
    tables.host = {.q = Q, .two_q = TQ, .q_prime = QP, .forward = forward.data(), .inverse = inverse.data()};
    tables.twiddle_stride = kN - 1;
    // Either route: the same primitive calls on the backend or on the scheduler.
    auto chain = [&](auto& x, Polynomial* na, Polynomial* nb, Polynomial* p, Polynomial* acc0, Polynomial* acc1,
                     Polynomial* sum, Polynomial* reduced, Polynomial* back) {
        x.ntt(&a, na, F1, TQ + 1, Q + 1, QP + 1, kRows - 1, 1, 0);  // rows 1.. into rows 0..
        x.ntt(&b, nb, forward.data(), TQ, Q, QP, kRows, 0, 0);
        x.mont_mult(na, nb, p, Q, QP, 3, 1, 0);
        x.mont_mult_add(na, nb, p, TQ, Q, QP, 3, 0, 1);
        const LimbTables tables{.two_q = TQ, .q = Q, .q_prime = QP};
        using Pair = PairProductOperands;
        x.mont_mult_add_pair(Pair{.t = p, .key0 = na, .key1 = nb, .acc0 = acc0, .acc1 = acc1}, tables, 4);
        x.mont_mult_add_pair(Pair{.t = p, .key0 = nb, .key1 = na, .acc0 = acc0, .acc1 = acc1}, tables, 4);
        // A single writer of the second accumulator between pairs, and a pair with the roles swapped: each
        // must wait for the tasks placed by the other accumulator's rows.
        x.mont_mult_add(na, nb, acc1, TQ, Q, QP, 4, 0, 0);
        x.mont_mult_add_pair(Pair{.t = p, .key0 = na, .key1 = na, .acc0 = acc0, .acc1 = acc1}, tables, 4);
        x.mont_mult_add_pair(Pair{.t = nb, .key0 = p, .key1 = na, .acc0 = acc1, .acc1 = acc0}, tables, 4);
        x.mont_add(acc0, acc1, sum, TQ, 4);
        x.mont_mult_reduce(sum, nb, reduced, Q, QP, 4);
        x.intt(reduced, back, I1, TQ + 1, Q + 1, QP + 1, 3, 1, 2);
    };
    struct Outputs {
        std::vector<std::unique_ptr<Polynomial>> p;
        Outputs() {
            for (int i = 0; i < 8; ++i) p.push_back(std::make_unique<Polynomial>(kRows, kN, 0, 0, true));
        }
    };
    SerialBackend backend(kN, kLogN, kN, kLogN);
    Outputs want;
    chain(backend, want.p[0].get(), want.p[1].get(), want.p[2].get(), want.p[3].get(), want.p[4].get(), want.p[5].get(),
          want.p[6].get(), want.p[7].get());
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        JobScheduler s(threads, kLogN, kLogN - 1);
        s.set_table_source(&tables);
        Maker maker{s, Q};
        Outputs got;
        chain(maker, got.p[0].get(), got.p[1].get(), got.p[2].get(), got.p[3].get(), got.p[4].get(), got.p[5].get(),
              got.p[6].get(), got.p[7].get());
        s.run();
        for (int k = 0; k < 8; ++k)
            for (int r = 0; r < kRows; ++r)
                for (int j = 0; j < kN; ++j)
                    ASSERT_EQ(got.p[k]->row(r)[j], want.p[k]->row(r)[j]) << "output " << k << " row " << r << " " << j;
    }
}

// The fused transforms equal their separate steps on the serial loops: enter, NTT and product; inverse NTT,
// exit and sum; with and without the second operand, in place and into another polynomial. A fused job cut
// by levels is refused.
TEST(JobScheduler, FusedTransformsEqualTheirSteps) {
    testing::Watchdog watchdog(300s);
    std::vector<uint64_t> q, q_prime, two_q, forward, inverse, w, f;
    std::mt19937_64 rng(7);
    for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
        NTTModulus m;
        build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_order(kLogN));
        q.push_back(m.modulus);
        q_prime.push_back(m.montgomery_q_prime);
        two_q.push_back(m.twice_modulus);
        forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
        inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
        w.push_back(rng() % p);
        f.push_back(rng() % p);
    }
    Polynomial a(kRows, kN, 0, 0, true), b(kRows, kN, 0, 0, true);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) {
            a.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
            b.row(r)[j] = static_cast<int64_t>(rng() % q[r]);
        }
    const uint64_t *Q = q.data(), *QP = q_prime.data(), *TQ = two_q.data();
    const int32_t rows = kRows - 1;
    SerialBackend backend(kN, kLogN, kN, kLogN);
    std::vector<std::unique_ptr<Polynomial>> want;
    for (int i = 0; i < 4; ++i) want.push_back(std::make_unique<Polynomial>(kRows, kN, 0, 0, true));
    // 0: enter + NTT; 1: enter + NTT + product in place (from a copy of a); 2: inverse + exit of 0 into 2;
    // 3: inverse + exit + sum with b, in place over a copy of 1.
    backend.mont_enter(&a, want[0].get(), w.data(), Q, QP, rows, kN, 0, 0);
    backend.ntt(want[0].get(), want[0].get(), forward.data(), TQ, Q, QP, rows, 0, 0);
    backend.mont_enter(&a, want[1].get(), w.data(), Q, QP, rows, kN, 0, 0);
    backend.ntt(want[1].get(), want[1].get(), forward.data(), TQ, Q, QP, rows, 0, 0);
    backend.mont_mult(want[1].get(), &b, want[1].get(), Q, QP, rows, 0, 0);
    backend.intt(want[0].get(), want[2].get(), inverse.data(), TQ, Q, QP, rows, 0, 0);
    backend.mont_enter_exit(want[2].get(), want[2].get(), f.data(), Q, QP, rows, 0, 0);
    backend.intt(want[1].get(), want[3].get(), inverse.data(), TQ, Q, QP, rows, 0, 0);
    backend.mont_enter_exit(want[3].get(), want[3].get(), f.data(), Q, QP, rows, 0, 0);
    backend.mont_add_reduce(&b, want[3].get(), want[3].get(), TQ, Q, rows, 0, 0, 0);
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        JobScheduler s(threads, kLogN, kLogN - 1);
        std::vector<std::unique_ptr<Polynomial>> got;
        for (int i = 0; i < 3; ++i) got.push_back(std::make_unique<Polynomial>(kRows, kN, 0, 0, true));
        for (int r = 0; r < kRows; ++r) std::copy(a.row(r), a.row(r) + kN, got[1]->row(r));
        const TransformTables enter{
            .twiddles = forward.data(), .two_q = TQ, .q = Q, .q_prime = QP, .form_factors = w.data()};
        const TransformTables leave{
            .twiddles = inverse.data(), .two_q = TQ, .q = Q, .q_prime = QP, .form_factors = f.data()};
        s.add_ntt_fused(&a, nullptr, got[0].get(), enter, rows);
        s.add_ntt_fused(got[1].get(), &b, got[1].get(), enter, rows);
        s.add_intt_fused(got[0].get(), nullptr, got[2].get(), leave, rows);
        s.add_intt_fused(got[1].get(), &b, got[1].get(), leave, rows);
        s.run();
        for (int k : {0, 1, 2})
            for (int r = 0; r < rows; ++r)
                for (int j = 0; j < kN; ++j)
                    ASSERT_EQ(got[k]->row(r)[j], want[k == 1 ? 3 : k]->row(r)[j]) << "output " << k << " row " << r;
    }

    NTTJob fused;
    fused.inputs = {&a, &b}, fused.output = &b, fused.twiddles = forward.data();
    fused.double_moduli = TQ, fused.moduli = Q, fused.mont_constants = QP;
    fused.limb_count = 1, fused.coefficient_count = kN, fused.log_coefficient_count = kLogN;
    EXPECT_THROW(split_ntt_tasks(fused, kN / 4, 0, 1, false), std::logic_error);
    EXPECT_EQ(split_ntt_tasks(fused, kN, 0, kLogN, true).size(), 1u);
}

}  // namespace
}  // namespace ostrel::fhe
