// link: ostrel_exec
// CudaJobQueue on the emulated device: the queue's order, counts, devices, releases and failures with a
// recording job; then every maker, queued ("gpu", flushed) and at once ("async gpu", then a wait), on
// devices 0 and 1, writing the words of its SerialBackend loop; and the device draws against the host's.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/emulated/runtime.h"
#include "ostrel/cuda/runtime_api.h"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/automorphism.h"
#include "ostrel/kernels/encoding_fft.h"
#include "ostrel/kernels/ntt.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"
#include "exec/exec_test_support.h"

namespace ostrel::fhe {
namespace {

// ---- The queue with a recording job ----

struct Launch {
    // Jobs in these tests take ids from 1 up and a deleted Temporary logs a negative one, so a
    // single vector shows how launches and deletions interleave.
    int id;
    int threads;
    int grid;
    // Compared by address only. It tells which device the queue handed to the job; a deletion logs
    // null here.
    CudaDevice* device;
};

// Logs its launch and, on its device's stream, a fill of one word: the fill runs only when the host waits
// for that stream, so a test sees which streams the flush waited for.
class RecordJob final : public Job {
public:
    // A null word makes a job that is only logged and puts no work on the stream. The log and the
    // word belong to the test.
    RecordJob(int id, std::vector<Launch>* log, int64_t* word = nullptr, bool fail = false)
        : id_(id), log_(log), word_(word), fail_(fail) {}
    void run_cuda(int thread_count, int grid_size, CudaDevice* device) override {
        // Thrown before the log entry is made, so a failed job leaves no id behind. The expected
        // lists in the failure test depend on this order.
        if (fail_) throw std::runtime_error("CUDA Error: injected");
        log_->push_back({id_, thread_count, grid_size, device});
        if (word_ != nullptr) device->fill_zero(word_, 0, 1);
    }
    std::vector<const void*> input_addresses() const override { return {}; }
    const void* output_address() const override { return nullptr; }

private:
    int id_;
    // Not owned: the job writes through this pointer when the queue launches it, which may be long
    // after the submit, so the vector has to be alive at the flush.
    std::vector<Launch>* log_;
    int64_t* word_;
    bool fail_;
};

// A temporary that logs its deletion (as id -1 - tag) and counts it.
struct Temporary {
    Temporary(int tag, std::vector<Launch>* log, int* deleted) : tag(tag), log(log), deleted(deleted) {}
    ~Temporary() {
        // Tag 0 logs -1 and tag 1 logs -2, so a deletion can never be mistaken for a job. The
        // destructor writes to the log and the counter, and both must outlive whoever deletes the
        // object.
        log->push_back({-1 - tag, 0, 0, nullptr});
        ++*deleted;
    }
    int tag;
    std::vector<Launch>* log;
    int* deleted;
};

// Gives each kind of job its own count (256 for transforms, 512 for random jobs), so that with
// 1024 threads a job launched with the count of another kind shows up in the log. The small-ring
// tests override the two logarithms, and some also the grid or the random count.
CudaQueueCounts counts(int threads) {
    CudaQueueCounts c;
    c.thread_count = threads;
    c.ntt_thread_count = 256;
    c.random_thread_count = 512;
    c.grid_size = 4;
    c.log_coefficient_count = 13;
    c.log_fft_length = 12;
    return c;
}

template <class J>
std::unique_ptr<J> hold(J* job) {
    // Deduces the job type from the pointer and gives back a named unique_ptr. submit is handed
    // that variable itself, so whether it is empty afterwards tells who owns the job.
    return std::unique_ptr<J>(job);
}

// Reduces the log to its ids in order, so one vector comparison checks order, count and absence of
// extra entries at once.
std::vector<int> ids(const std::vector<Launch>& log) {
    std::vector<int> out;
    for (const Launch& l : log) out.push_back(l.id);
    return out;
}

TEST(CudaJobQueueTest, QueuedJobsRunInOrderAtTheFlushWithTheCountsOfTheirKind) {
    auto device = std::make_shared<CudaDevice>(0);
    CudaJobQueue queue(device, false, counts(1024));
    // The sizes come from the logarithms in the counts: 1 << 13 is 8192 and 1 << 12 is 4096.
    EXPECT_EQ(queue.coefficient_count, 8192);
    EXPECT_EQ(queue.fft_length, 4096);
    queue.flush();  // empty: nothing to launch or wait for
    std::vector<Launch> log;
    auto a = hold(new RecordJob(1, &log));
    auto b = hold(new RecordJob(2, &log));
    auto c = hold(new RecordJob(3, &log));
    queue.submit(a);
    queue.submit_random(b);
    queue.submit_ntt(c);
    EXPECT_FALSE(a || b || c);  // taken by the queue
    // Three submits have passed and nothing has launched: in this mode the launches wait for the
    // flush.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(queue.queued(), 3u);
    queue.flush();
    EXPECT_EQ(queue.queued(), 0u);
    ASSERT_EQ(ids(log), (std::vector<int>{1, 2, 3}));
    // A random job takes the sampler's 512 streams even at 1024 threads; queued transforms take thread_count.
    EXPECT_EQ(log[0].threads, 1024);
    EXPECT_EQ(log[1].threads, 512);
    // The queued transform runs with 1024 threads although ntt_thread_count is 256; the async test
    // below expects 256 for the same kind of job.
    EXPECT_EQ(log[2].threads, 1024);
    for (const Launch& l : log) EXPECT_EQ(l.grid, 4);
}

TEST(CudaJobQueueTest, AsyncRunsAtOnceAndQueuesNothing) {
    auto device = std::make_shared<CudaDevice>(0);
    // The second argument selects the mode: true launches inside submit, false holds the job for
    // flush.
    CudaJobQueue queue(device, true, counts(1024));
    std::vector<Launch> log;
    auto a = hold(new RecordJob(1, &log));
    queue.submit(a);
    EXPECT_TRUE(a);  // stays with the caller, who deletes it
    auto b = hold(new RecordJob(2, &log));
    queue.submit_ntt(b);
    auto c = hold(new RecordJob(3, &log));
    queue.submit_random(c);
    EXPECT_EQ(queue.queued(), 0u);
    ASSERT_EQ(ids(log), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(log[0].threads, 1024);
    // Launched at once, a transform takes ntt_thread_count, unlike the queued one, which ran with
    // thread_count.
    EXPECT_EQ(log[1].threads, 256);
    EXPECT_EQ(log[2].threads, 512);
    queue.flush();
    // The flush has nothing to launch, so the log keeps its three entries. This must be checked
    // before the release below, which adds an entry of its own.
    EXPECT_EQ(log.size(), 3u);
    // A temporary is deleted at once; null does nothing.
    int deleted = 0;
    queue.release(new Temporary(0, &log, &deleted));
    // The cast gives release a pointer type to work with; a bare nullptr has none from which to
    // tell what is to be deleted.
    queue.release(static_cast<Temporary*>(nullptr));
    EXPECT_EQ(deleted, 1);
}

TEST(CudaJobQueueTest, AJobKeepsItsQueuedDeviceAndEveryDeviceIsWaitedFor) {
    auto lane0 = std::make_shared<CudaDevice>(0);
    auto lane1 = std::make_shared<CudaDevice>(1);
    // Shares the device number with lane0 but not the object or the stream, so a queue that told
    // its devices apart by number alone would fail the checks below.
    auto other = std::make_shared<CudaDevice>(0);  // a second stream on device 0
    int64_t* words[3];
    {
        // Each word is allocated while its own device is the current one, and the frees at the end
        // of the test are made under the same guards.
        CudaDeviceGuard guard(0);
        words[0] = lane0->allocate<int64_t>(1);
        words[2] = other->allocate<int64_t>(1);
    }
    {
        CudaDeviceGuard guard(1);
        words[1] = lane1->allocate<int64_t>(1);
    }
    // Drains the three streams first, so that the pending counts read after the flush speak only
    // of the work done by the jobs.
    lane0->sync(), lane1->sync(), other->sync();
    CudaJobQueue queue(lane0, false, counts(512));
    std::vector<Launch> log;
    // The second round returns to lane0 after the other two, so the queue holds 0, 1, other,
    // other, 0, 1, other, other: devices that come back later, and two neighbours on the same one.
    for (int round = 0; round < 2; ++round) {
        auto a = hold(new RecordJob(1, &log, words[0]));
        queue.submit(a);
        // Changing the public member affects only the jobs submitted from now on; those already
        // queued must keep the device they were submitted with.
        queue.device = lane1;  // a lane change
        auto b = hold(new RecordJob(2, &log, words[1]));
        queue.submit(b);
        queue.device = other;
        auto c = hold(new RecordJob(3, &log, words[2]));
        queue.submit(c);
        auto d = hold(new RecordJob(4, &log, words[2]));
        queue.submit(d);
        // The queue's current device is lane0 again when flush runs. Jobs that took the device of
        // the flush instead of that of their submit would all log lane0.
        queue.device = lane0;
    }
    queue.flush();
    ASSERT_EQ(log.size(), 8u);
    // One round's devices in submit order. The log has two rounds, so entry 5 is compared with
    // slot 1, lane1.
    const CudaDevice* expected[] = {lane0.get(), lane1.get(), other.get(), other.get()};
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].device, expected[i % 4]) << i;
    // The fills run only when the host waits for their stream, so a zero on each of the three
    // shows that flush waited for them all, including the two that are not the queue's current
    // device.
    for (const auto& d : {lane0, lane1, other}) EXPECT_EQ(emulated::pending_operations(*d->stream), 0u);
    {
        CudaDeviceGuard guard(0);
        lane0->free(words[0]);
        other->free(words[2]);
    }
    CudaDeviceGuard guard(1);
    lane1->free(words[1]);
    lane1->sync();
}

TEST(CudaJobQueueTest, AReleaseRunsAfterTheJobsBeforeIt) {
    auto device = std::make_shared<CudaDevice>(0);
    CudaJobQueue queue(device, false, counts(512));
    std::vector<Launch> log;
    int deleted = 0;
    auto a = hold(new RecordJob(1, &log));
    queue.submit(a);
    queue.release(new Temporary(0, &log, &deleted));
    // A null release must leave no trace: the expected log below has exactly one deletion.
    queue.release(static_cast<Temporary*>(nullptr));
    auto b = hold(new RecordJob(2, &log));
    queue.submit(b);
    // Job 1 has not run yet and might still use the temporary, so the release may not delete it
    // before the flush.
    EXPECT_EQ(deleted, 0);
    queue.flush();
    EXPECT_EQ(deleted, 1);
    // The deletion sits between the two jobs, exactly where release was called, and is not put off
    // to the end of the flush.
    EXPECT_EQ(ids(log), (std::vector<int>{1, -1, 2}));
}

TEST(CudaJobQueueTest, AFailedFlushLeavesTheQueueUsable) {
    auto device = std::make_shared<CudaDevice>(0);
    CudaJobQueue queue(device, false, counts(512));
    std::vector<Launch> log;
    int deleted = 0;
    auto a = hold(new RecordJob(1, &log));
    queue.submit(a);
    // The queue ends up as job 1, temporary 0, the failing job 2, job 3, temporary 1. That puts
    // one temporary before the failure and one after it, so both ways of freeing are exercised.
    queue.release(new Temporary(0, &log, &deleted));
    auto bad = hold(new RecordJob(2, &log, nullptr, true));
    queue.submit(bad);
    auto c = hold(new RecordJob(3, &log));
    queue.submit(c);
    queue.release(new Temporary(1, &log, &deleted));
    // The job's own exception passes through flush to the caller. By then flush must already have
    // emptied the queue, as the checks below show without any call to abandon.
    EXPECT_THROW(queue.flush(), std::runtime_error);
    // Launched once, never again; the job after the failure never runs; each temporary freed once.
    EXPECT_EQ(ids(log), (std::vector<int>{1, -1, -2}));
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(queue.queued(), 0u);
    auto d = hold(new RecordJob(4, &log));
    queue.submit(d);
    queue.flush();
    // Only job 4 is new. A job 1 or 3 left over from the failed flush would appear again here.
    EXPECT_EQ(ids(log), (std::vector<int>{1, -1, -2, 4}));
    EXPECT_EQ(deleted, 2);
}

TEST(CudaJobQueueTest, AbandonAndDestructionFreeTheQueuedTemporariesWithoutRunningJobs) {
    auto device = std::make_shared<CudaDevice>(0);
    // The log and the counter are declared outside the block on purpose: destroying the queue may
    // delete a temporary, which writes to both.
    std::vector<Launch> log;
    int deleted = 0;
    {
        CudaJobQueue queue(device, false, counts(512));
        auto a = hold(new RecordJob(1, &log));
        queue.submit(a);
        queue.release(new Temporary(0, &log, &deleted));
        queue.abandon();
        // Abandon drops job 1 without launching it but still deletes the temporary that was queued
        // after it.
        EXPECT_EQ(ids(log), (std::vector<int>{-1}));
        // Released after the abandon and never flushed. It must still be freed, once, by the time
        // the queue goes out of scope.
        queue.release(new Temporary(1, &log, &deleted));
    }
    EXPECT_EQ(ids(log), (std::vector<int>{-1, -2}));
    EXPECT_EQ(deleted, 2);
}

// ---- Every maker on the device against its serial loop ----

constexpr int kLogN = 5;
// 32 words per row. It is also twice the 16 FFT points, so the complex values of one transform
// take as many doubles as a row has words.
constexpr int kN = 1 << kLogN;
constexpr int kLogFft = 4;
// With four rows, a case that handles three can start at row 0 or row 1, and a row that should
// stay as it was is left to compare.
constexpr int kRows = 4;

std::unique_ptr<Polynomial> make_polynomial() { return std::make_unique<Polynomial>(kRows, kN, 0, 0, true); }

// The parameter is the pair (async, device number). The constructor builds four moduli and random
// operands on the host; a test uploads what it needs, runs the queue and the serial backend on
// equal data, then downloads and compares.
class QueueMakersTest : public ::testing::TestWithParam<std::tuple<bool, int>> {
protected:
    QueueMakersTest() {
        for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
            NTTModulus m;
            build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_twiddle_order(kLogN));
            q.push_back(m.modulus);
            q_prime.push_back(m.montgomery_q_prime);
            two_q.push_back(m.twice_modulus);
            half_q.push_back(m.half_modulus);
            r2.push_back(m.r_squared);
            inverse_n.push_back(m.inverse_size_r);
            // The twiddles of the rows lie one after another, kN - 1 = 31 words for each, so the
            // tables of row r begin at 31 * r. The stride and the row 1 transform case in the test
            // below rely on this.
            forward.insert(forward.end(), m.forward_twiddles.begin(), m.forward_twiddles.end());
            inverse.insert(inverse.end(), m.inverse_twiddles.begin(), m.inverse_twiddles.end());
        }
        // The signed rows below are drawn against the smallest modulus, so that their bounds hold
        // for the modulus of every row.
        const uint64_t smallest = *std::min_element(q.begin(), q.end());
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) {
                // Operands cover [0, 2q) of their own row's modulus, not just [0, q), so that
                // steps which reduce have something to subtract for about half of the words.
                a->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                b->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                initial->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                // Gives values strictly between -smallest and 2 * smallest. With 7 for the
                // modulus, rng() % 20 is 0 to 19, and taking away 7 and adding 1 gives -6 to 13.
                signed_rows->row(r)[j] =
                    static_cast<int64_t>(rng() % (3 * smallest - 1)) - static_cast<int64_t>(smallest) + 1;
                // The high part stays below 2^14 = 16384, while the low part loses one bit and so
                // is a non-negative int64.
                high->row(r)[j] = static_cast<int64_t>(rng() % (1 << 14));
                low->row(r)[j] = static_cast<int64_t>(rng() >> 1);
            }
        // Divides r2 by 3, 5, 7 and 9 for rows 0 to 3. Each row gets a constant of its own, no
        // larger than r2 / 3, so a maker that took the wrong row's constant would give different
        // words.
        for (int i = 0; i < kRows; ++i) w.push_back(r2[i] / (3 + 2 * i));
        flat.resize(kRows * kN);
        for (auto& v : flat) v = static_cast<int64_t>(rng() >> 2);
    }
    ~QueueMakersTest() override {
        // The buffers are freed with their own device current. The test's local queue is already
        // destroyed when this destructor runs, so no queued job still refers to them.
        CudaDeviceGuard guard(device->device_id);
        // The element types were dropped when the pointers were stored as void*, so they are freed
        // as char*. The sync afterwards completes what the stream still holds.
        for (void* p : tables) device->free(static_cast<char*>(p));
        device->sync();
    }

    // Copies row by row through row(r), so nothing here depends on how the rows lie in memory
    // relative to each other.
    std::unique_ptr<PolynomialCUDA> upload(const Polynomial& p) {
        auto g = PolynomialCUDA::allocate(kRows, kN, 0, 0, device);
        for (int r = 0; r < kRows; ++r) device->copy_to_device(p.row(r), g->row(r), kN);
        return g;
    }
    // The callers compare the result straight away, so this relies on copy_to_host having finished
    // when it returns. In async mode they wait for the stream first.
    std::unique_ptr<Polynomial> download(const PolynomialCUDA& g) {
        auto h = make_polynomial();
        for (int r = 0; r < kRows; ++r) device->copy_to_host(g.row(r), h->row(r), kN);
        return h;
    }
    // Uploads a host vector and keeps the device buffer until the fixture is destroyed. Some
    // callers pass a temporary vector, so the values must have been taken from it by the time
    // copy_to_device returns. The caller must not free the result, as the destructor does.
    template <class T>
    T* table(const std::vector<T>& host) {
        T* p = device->allocate<T>(host.size());
        device->copy_to_device(host.data(), p, host.size());
        tables.push_back(p);
        return p;
    }
    // Gives the serial loop an output that starts from the same words as the uploaded device
    // output, so that words neither side should touch are compared as well.
    static std::unique_ptr<Polynomial> copy(const Polynomial& p) {
        auto c = make_polynomial();
        for (int r = 0; r < kRows; ++r) std::copy_n(p.row(r), kN, c->row(r));
        return c;
    }

    const bool async = std::get<0>(GetParam());
    // Declared before device, so it is constructed first and destroyed after it: the parameter's
    // device is current while the CudaDevice is made, for the whole test and during the clean-up.
    CudaDeviceGuard current{std::get<1>(GetParam())};
    std::shared_ptr<CudaDevice> device = std::make_shared<CudaDevice>(std::get<1>(GetParam()));
    std::vector<void*> tables;
    // A fixed seed, and the constructor draws in a fixed order, so the four parameter combinations
    // see the same operands and a failure repeats.
    std::mt19937_64 rng{20261214};
    SerialBackend backend{kN, kLogN, 1 << kLogFft, kLogFft};
    std::vector<uint64_t> q, q_prime, two_q, half_q, r2, inverse_n, forward, inverse, w;
    std::vector<int64_t> flat;
    std::unique_ptr<Polynomial> a = make_polynomial(), b = make_polynomial(), initial = make_polynomial(),
                                signed_rows = make_polynomial(), high = make_polynomial(), low = make_polynomial();
};

TEST_P(QueueMakersTest, EveryMakerWritesTheWordsOfItsSerialLoop) {
    CudaQueueCounts c = counts(64);
    // Grid, ring and FFT sizes are brought down to those of the fixture; the defaults of counts()
    // are for 8192 coefficients and would not fit these rows.
    c.grid_size = 2;
    c.log_coefficient_count = kLogN;
    c.log_fft_length = kLogFft;
    CudaJobQueue queue(device, async, c);
    // Host operands for the serial loops, device twins for the queue.
    Polynomial* A = a.get();
    Polynomial* B = b.get();
    Polynomial* S = signed_rows.get();
    Polynomial* H = high.get();
    Polynomial* L = low.get();
    // Uploaded once and shared by all the cases. A maker may write nothing but its output, or the
    // cases after it would start from operands that differ from the host's.
    auto dA = upload(*a), dB = upload(*b), dS = upload(*signed_rows), dH = upload(*high), dL = upload(*low);
    const uint64_t *Q = q.data(), *QP = q_prime.data(), *TQ = two_q.data(), *HQ = half_q.data(), *W = w.data(),
                   *R2 = r2.data(), *F = inverse_n.data();
    const uint64_t *gQ = table(q), *gQP = table(q_prime), *gTQ = table(two_q), *gHQ = table(half_q), *gW = table(w),
                   *gR2 = table(r2), *gF = table(inverse_n), *gFw = table(forward), *gIv = table(inverse);
    // Both maps are built for the same argument, 3. The rotation case takes index and sign
    // together, while the permutation case needs just the gather table.
    std::vector<int> index(kN), sign(kN), gather(kN);
    make_automorphism_map(index.data(), sign.data(), kN, 3);
    ntt_automorphism_map(gather.data(), kN, 3);
    const int *gIndex = table(index), *gSign = table(sign), *gGather = table(gather);
    // The queue resolves the handles of the basis tables (row 0 or row 1 on) in device memory.
    const BasisRows at0{0, 0}, at1{0, 1};
    // Hides the fixture's vector of the same name for the rest of this test. The table() calls
    // still push to the member, so the buffers are freed as usual.
    testing::TestTables tables;
    tables.host = {
        .q = Q, .two_q = TQ, .q_prime = QP, .half_q = HQ, .forward = forward.data(), .inverse = inverse.data()};
    tables.device = {.q = gQ, .two_q = gTQ, .q_prime = gQP, .half_q = gHQ, .forward = gFw, .inverse = gIv};
    // 31 words from one row's twiddles to the next. A handle that begins at row 1 must therefore
    // resolve to the same place as forward.data() + (kN - 1), which the serial transform is given.
    tables.twiddle_stride = kN - 1;
    queue.set_table_source(&tables);
    const int k = 40, s = 7;
    // The power-of-two cases work modulo 2^40. The constant w_m is below that, has the top bit of
    // a 40-bit word set and is odd, so products with it spread over the whole width.
    const int64_t m = int64_t{1} << k;
    const uint64_t w_m = (uint64_t{1} << 39) + 12345;
    const uint64_t* gw_m = table(std::vector<uint64_t>{w_m});
    // Pairs one queue call with its serial loop. The macro below builds both from one name:
    // zero_fill becomes queue.add_zero_fill(o, 3, 20, 1) and backend.zero_fill(o, 3, 20, 1), where
    // o is the lambda's own parameter. The text of the call is the case's name. The lambdas
    // capture by reference, so operands and tables must outlive the vector.
    struct MakerCase {
        std::string name;
        std::function<void(Polynomial*)> maker;  // on the device output
        std::function<void(Polynomial*)> serial;
    };
    // The queue's call takes the device operands (dX) and tables (gX), the serial loop the host ones.
    // clang-format off
#define OSTREL_CASE(call, host_args, device_args)                                     \
    MakerCase{#call " " #host_args,                                                   \
              [&](Polynomial* o) { queue.add_##call device_args; },                   \
              [&](Polynomial* o) { backend.call host_args; }}
    // clang-format on
    const std::vector<MakerCase> cases = {
        OSTREL_CASE(mont_mult, (A, B, o, Q, QP, 3, 1, 0), (dA.get(), dB.get(), o, at0, 3, 1, 0)),
        OSTREL_CASE(mont_mult_reduce, (A, B, o, Q, QP, 4), (dA.get(), dB.get(), o, at0, 4)),
        OSTREL_CASE(mont_mult_add, (A, B, o, TQ, Q, QP, 3, 0, 1), (dA.get(), dB.get(), o, at0, 3, 0, 1)),
        OSTREL_CASE(mont_add, (A, B, o, TQ, 4), (dA.get(), dB.get(), o, at0, 4)),
        OSTREL_CASE(mont_enter, (A, o, W, Q, QP, 3, 20, 1, 1), (dA.get(), o, gW, at0, 3, 20, 1, 1)),
        OSTREL_CASE(mont_enter_tiled, (A, o, R2, Q, QP, 3, 2, 1), (dA.get(), o, gR2, at0, 3, 2, 1)),
        OSTREL_CASE(mont_enter_tiled_add, (A, o, W, TQ, Q, QP, 3, 2, 1), (dA.get(), o, gW, at0, 3, 2, 1)),
        OSTREL_CASE(mont_enter_tiled_add_reduce, (A, o, W, TQ, Q, QP, 4, 3, 0), (dA.get(), o, gW, at0, 4, 3, 0)),
        OSTREL_CASE(mont_enter_exit, (A, o, F, Q, QP, 3, 1, 0), (dA.get(), o, gF, at0, 3, 1, 0)),
        OSTREL_CASE(mont_sub_enter_reduce, (A, B, o, W, TQ, Q, QP, 3, 0, 1, 1),
                    (dA.get(), dB.get(), o, gW, at0, 3, 0, 1, 1)),
        OSTREL_CASE(mont_sub_tiled_enter, (A, B, o, W, TQ, Q, QP, 3, 1, 2, 1),
                    (dA.get(), dB.get(), o, gW, at0, 3, 1, 2, 1)),
        OSTREL_CASE(add_tiled, (A, B, o, TQ, 4), (dA.get(), dB.get(), o, at0, 4)),
        OSTREL_CASE(sub_tiled, (A, B, o, TQ, 3, 1, 2, 1), (dA.get(), dB.get(), o, at0, 3, 1, 2, 1)),
        OSTREL_CASE(mont_add_reduce, (A, B, o, TQ, Q, 3, 1, 0, 1), (dA.get(), dB.get(), o, at0, 3, 1, 0, 1)),
        OSTREL_CASE(mont_sub_reduce, (A, B, o, TQ, Q, 4), (dA.get(), dB.get(), o, at0, 4)),
        OSTREL_CASE(reduce_2q_to_q, (A, o, Q, 3, 1, 1), (dA.get(), o, at0, 3, 1, 1)),
        OSTREL_CASE(make_unsigned_reduce, (S, o, Q, 4, 20), (dS.get(), o, at0, 4, 20)),
        OSTREL_CASE(make_signed, (A, o, Q, HQ, 4, 20), (dA.get(), o, at0, 4, 20)),
        OSTREL_CASE(negate_make_unsigned, (A, o, Q, 4), (dA.get(), o, at0, 4)),
        OSTREL_CASE(reduce_negate_make_unsigned, (A, o, Q, 4), (dA.get(), o, at0, 4)),
        OSTREL_CASE(tile_unsigned, (S, o, Q, 3, 2, 1), (dS.get(), o, at0, 3, 2, 1)),
        OSTREL_CASE(tile_unsigned_reduce, (S, o, Q, 3, 20, 2, 1), (dS.get(), o, at0, 3, 20, 2, 1)),
        OSTREL_CASE(concatenate_tile_unsigned, (H, L, o, Q, 4), (dH.get(), dL.get(), o, at0, 4)),
        OSTREL_CASE(add_scalar, (A, o, W, 4), (dA.get(), o, gW, 4)),
        OSTREL_CASE(add_scalar_tiled, (A, o, W, 4), (dA.get(), o, gW, 4)),
        OSTREL_CASE(zero_fill, (o, 3, 20, 1), (o, 3, 20, 1)),
        OSTREL_CASE(rotate_polynomial, (A, o, index.data(), sign.data(), 4), (dA.get(), o, gIndex, gSign, 4)),
        OSTREL_CASE(permute_polynomial, (A, o, gather.data(), 4), (dA.get(), o, gGather, 4)),
        OSTREL_CASE(decompress_polynomial, (A, o, 4), (dA.get(), o, 4)),
        OSTREL_CASE(compress_polynomial, (A, o, 4), (dA.get(), o, 4)),
        OSTREL_CASE(get_rounder, (A, o, static_cast<int64_t>(half_q[2]), 2),
                    (dA.get(), o, static_cast<int64_t>(half_q[2]), 2)),
        OSTREL_CASE(power_of_two_enter, (A, o, &w_m, m, 20, 1, 2), (dA.get(), o, gw_m, m, 20, 1, 2)),
        OSTREL_CASE(power_of_two_enter_add, (A, o, &w_m, m, 1, 2), (dA.get(), o, gw_m, m, 1, 2)),
        OSTREL_CASE(power_of_two_subtract, (A, B, o, m, 2 * m, 3), (dA.get(), dB.get(), o, m, 2 * m, 3)),
        OSTREL_CASE(power_of_two_subtract_enter, (A, B, o, &w_m, m, 2 * m, 1, 3, 2),
                    (dA.get(), dB.get(), o, gw_m, m, 2 * m, 1, 3, 2)),
        OSTREL_CASE(power_of_two_mask, (A, o, k, 1, 2), (dA.get(), o, k, 1, 2)),
        OSTREL_CASE(power_of_two_get_rounder, (A, o, k), (dA.get(), o, k)),
        OSTREL_CASE(power_of_two_left_shift, (A, o, k, s, 20), (dA.get(), o, k, s, 20)),
        OSTREL_CASE(power_of_two_right_shift, (S, o, s), (dS.get(), o, s)),
        OSTREL_CASE(ntt, (A, o, forward.data() + (kN - 1), TQ + 1, Q + 1, QP + 1, 3, 1, 0),
                    (dA.get(), o, at1, 3, 1, 0)),
        OSTREL_CASE(intt, (A, o, inverse.data(), TQ, Q, QP, 3, 0, 1), (dA.get(), o, at0, 3, 0, 1)),
        MakerCase{"copy", [&](Polynomial* o) { queue.add_copy(dA.get(), o, 3, 1, 0); },
                  [&](Polynomial* o) { backend.copy_rows(A, o, 3, 1, 0); }},
    };
#undef OSTREL_CASE
    // Each case starts again from fresh copies of initial, so the cases do not depend on each
    // other and an extra or missing write shows up against the serial result.
    for (const MakerCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = upload(*initial);
        auto want = copy(*initial);
        c.maker(got.get());
        queue.flush();
        // The host must wait for the stream itself here: in async mode the launches were made
        // inside the maker and flush has nothing left to wait for.
        if (async) device->sync();
        c.serial(want.get());
        auto host = download(*got);
        // Compares all four rows bit for bit, including those the case should have left alone.
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) ASSERT_EQ(host->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
    }
    // The table source counts its lookups. Some must have asked for device tables and none for
    // host ones, whose pointers would be no use to a device job.
    EXPECT_GT(tables.device_asked, 0);
    EXPECT_EQ(tables.host_asked, 0);
    // The upload takes its own copy of the values when it runs later than its maker returns.
    auto got = upload(*initial);
    {
        std::vector<int64_t> values = flat;
        queue.add_copy_to_polynomial(values.data(), got.get(), 3);
        // The source is overwritten and then destroyed before the flush. A queue that kept only
        // the pointer would upload -5 or freed memory, while the expected rows are made from the
        // untouched flat.
        std::fill(values.begin(), values.end(), -5);
    }
    queue.flush();
    if (async) device->sync();
    auto want = copy(*initial);
    backend.copy_to_polynomial(flat.data(), want.get(), 3);
    auto host = download(*got);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) ASSERT_EQ(host->row(r)[j], want->row(r)[j]) << "upload row " << r;
}

// Device draws equal the host draws of the same keystream blocks, and draws queued together keep their
// own blocks.
TEST_P(QueueMakersTest, DeviceDrawsMatchTheHostDrawsOfTheSameBlocks) {
    const std::array<uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
    const std::array<uint8_t, 2> nonce{9, 10};
    constexpr int kStreams = 8;
    // Two samplers with the same key and nonce produce the same keystream, so equal claims in
    // equal order must give equal draws. One goes to the device and the other stays on the host.
    RandomSampler on_device(kStreams, kN, key, nonce);
    RandomSampler on_host(kStreams, kN, key, nonce);
    on_device.to_device(device);
    CudaQueueCounts c = counts(64);
    // The random jobs get as many threads as the sampler has streams.
    c.random_thread_count = kStreams;
    c.log_coefficient_count = kLogN;
    c.log_fft_length = kLogFft;
    CudaJobQueue queue(device, async, c);
    auto got = upload(*initial);
    auto want = copy(*initial);
    const uint64_t bound = q[0];
    // Host draw, device draws, host draw, device draw: every draw its own blocks, in claim order.
    on_host.sample_uniform(want->row(3), bound, 0, kN);
    on_device.sample_uniform(want->row(3), bound, 0, kN);
    // In queued mode this draw has not run when the next ones claim their blocks, so its blocks
    // have to be settled when it is added and not when it is launched.
    queue.add_uniform(got.get(), on_device, bound, 0, kN, 0);
    queue.add_discrete_gaussian(got.get(), on_device, kN);  // overwrites row 0 after the uniform
    // Runs from 5 to 29 and so leaves the ends of row 1 with their initial words, which the
    // comparison covers too.
    queue.add_uniform(got.get(), on_device, bound, 5, kN - 3, 1);
    // A host draw made while device draws may still be queued. It must move the sampler on, so
    // that the last device draw gets the blocks after it.
    on_device.sample_uniform(want->row(3), bound, 0, kN);
    queue.add_uniform(got.get(), on_device, bound, 0, kN, 2);
    queue.flush();
    if (async) device->sync();
    // The host twin draws the same claims with CPU jobs.
    auto host_draw = [&](std::unique_ptr<Job> job) {
        // Cuts the CPU job into tasks and runs them one after another on this thread; a task that
        // reports false fails the test.
        for (auto& task : job->make_tasks(kN)) ASSERT_TRUE(task->run());
    };
    // Takes the twin's copy of the host draw made between the device draws. It keeps the claims
    // aligned and gives the words that row 2 would hold if the last device draw had used those
    // blocks again.
    std::vector<int64_t> skipped(kN);
    host_draw(make_uniform_job(on_host, want.get(), bound, 0, kN, 0));
    host_draw(make_discrete_gaussian_job(on_host, want.get(), kN));
    host_draw(make_uniform_job(on_host, want.get(), bound, 5, kN - 3, 1));
    on_host.sample_uniform(skipped.data(), bound, 0, kN);
    host_draw(make_uniform_job(on_host, want.get(), bound, 0, kN, 2));
    // Equal positions show that both sides claimed the same number of blocks in total, so no draw
    // took too many or too few, even where its words were overwritten.
    EXPECT_EQ(on_host.next_block(), on_device.next_block());
    auto host = download(*got);
    for (int r = 0; r < 3; ++r)
        for (int j = 0; j < kN; ++j) ASSERT_EQ(host->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
    // The host draws between the device draws took blocks of their own.
    EXPECT_NE(std::vector<int64_t>(host->row(2), host->row(2) + kN), skipped);
}

// A failing launch, copy or allocation at any point of a short operation: "CUDA Error: ..." reaches the
// caller, every device allocation made for it is gone once the stream is waited for, and the same
// operation then writes the words of the serial loops.
TEST_P(QueueMakersTest, InjectedFaultsLeaveNothingBehindAndTheNextRunMatches) {
    const std::array<uint32_t, 8> key{8, 7, 6, 5, 4, 3, 2, 1};
    const std::array<uint8_t, 2> nonce{1, 2};
    constexpr int kStreams = 4;
    RandomSampler sampler(kStreams, kN, key, nonce);
    sampler.to_device(device);
    CudaQueueCounts c = counts(64);
    c.random_thread_count = kStreams;
    c.log_coefficient_count = kLogN;
    c.log_fft_length = kLogFft;
    CudaJobQueue queue(device, async, c);
    auto dA = upload(*a);
    const uint64_t *gQ = table(q), *gQP = table(q_prime), *gTQ = table(two_q), *gFw = table(forward);
    // The operation: a draw and an upload into a temporary, a product, a transform, a row copy, and the
    // temporary released.
    auto operation = [&](PolynomialCUDA* out) {
        // Allocated outside the try on purpose: if this throws, nothing has been queued and there
        // is no temporary to give back.
        auto scratch = PolynomialCUDA::allocate(kRows, kN, 0, 0, device);
        try {
            // The draw fills row 2 of scratch and the upload rows 0 and 1, so the three rows read
            // by the product are all written first.
            queue.add_uniform(scratch.get(), sampler, q[0], 0, kN, 2);
            queue.add_copy_to_polynomial(flat.data(), scratch.get(), 2);
            queue.add_element<MontMultJob>({dA.get(), scratch.get(), out}, {.q = gQ, .q_prime = gQP}, 3,
                                           {.a = 0, .b = 0});
            // Transforms in place, with the product's output as both operands, so it must run
            // after the product on the same stream.
            queue.add_ntt(out, out, gFw, gTQ, gQ, gQP, 3, 0, 0);
            // Puts row 2 of scratch in row 3 of the output, the one row that the product and the
            // transform do not write.
            queue.add_copy(scratch.get(), out, 1, 2, 3);
            // The unique_ptr is emptied before the queue receives the pointer. From here on the
            // queue owns scratch, and the handler below sees a null pointer and does not release
            // it a second time.
            queue.release(scratch.release());
            queue.flush();
        } catch (...) {
            // The queued jobs go first, since some of them point to scratch. Only then is scratch
            // released, and the first error is passed on to the caller.
            queue.abandon();
            if (scratch) queue.release(scratch.release());
            throw;
        }
    };
    auto out = upload(*initial);
    device->sync();
    // The baseline is taken after a sync, when pending work is finished. It counts the tables, dA,
    // out and what the sampler holds, but no scratch, so a higher number later is something a
    // failed run left behind.
    const size_t live = emulated::live_allocations(device->device_id);
    for (auto kind : {emulated::FaultKind::launch, emulated::FaultKind::copy, emulated::FaultKind::allocation}) {
        // Position 0 makes no call fail. This run succeeds and serves to count the calls of this
        // kind that the operation and its wait make.
        emulated::inject_fault(kind, 0);
        operation(out.get());
        device->sync();
        const size_t calls = emulated::calls_seen(kind);
        ASSERT_GT(calls, 0u);
        // Fails each counted call once, starting from 1. If the clean run saw 5 calls, the
        // operation is run 5 more times, with the failure one call later each time.
        for (size_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE("fault kind " + std::to_string(static_cast<int>(kind)) + " call " + std::to_string(k));
            emulated::inject_fault(kind, k);
            try {
                operation(out.get());
                // Reached only if the injected failure was lost. FAIL returns from the test body
                // and does not throw, so the handler below does not swallow it.
                FAIL() << "no error";
            } catch (const std::runtime_error& e) {
                // rfind with position 0 can match only at the start, so this checks the prefix of
                // the message.
                EXPECT_EQ(std::string(e.what()).rfind("CUDA Error: ", 0), 0u) << e.what();
            }
            // Disarms the fault before the wait, so that neither the sync nor the next round's
            // set-up trips over it.
            emulated::inject_fault(kind, 0);
            try {
                device->sync();  // a failed launch may also be reported by the wait
            } catch (const std::runtime_error&) {}
            // Checked after the wait, as releases may be finished only when the stream has
            // drained. The words of out are not checked here, since a run that failed halfway may
            // have written some of them.
            EXPECT_EQ(emulated::live_allocations(device->device_id), live);
        }
    }
    // The next run writes the serial words (the draw from the sampler's next blocks).
    RandomSampler twin(kStreams, kN, key, nonce);
    auto got = upload(*initial);
    // The runs above moved the sampler on by an amount the test does not work out. Its position is
    // read just before the operation, and the fresh twin then claims blocks until it stands at the
    // same place.
    const uint64_t first = sampler.next_block();
    operation(got.get());
    if (async) device->sync();
    auto want = copy(*initial);
    auto scratch = make_polynomial();
    while (twin.next_block() < first) twin.claim_states(4);             // one block per 4 values
    auto draw = make_uniform_job(twin, scratch.get(), q[0], 0, kN, 2);  // its tasks read its states
    for (auto& task : draw->make_tasks(kN)) ASSERT_TRUE(task->run());
    // The serial steps follow the order of the operation: draw, upload, product, transform in
    // place, row copy. In another order the transform or the copy would read the wrong words.
    backend.copy_to_polynomial(flat.data(), scratch.get(), 2);
    backend.mont_mult(a.get(), scratch.get(), want.get(), q.data(), q_prime.data(), 3, 0, 0);
    backend.ntt(want.get(), want.get(), forward.data(), two_q.data(), q.data(), q_prime.data(), 3, 0, 0);
    backend.copy_rows(scratch.get(), want.get(), 1, 2, 3);
    auto host = download(*got);
    for (int r = 0; r < kRows; ++r)
        for (int j = 0; j < kN; ++j) ASSERT_EQ(host->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
}

// The encoding and conversion makers against the host kernels on the same values: permutations, casts
// and residues word for word; the FFT, twist and skew within 2^-40 of the largest value (the device's
// sine, cosine and fused products may round differently in the last bits).
// The device has no fused tensor product: the queue runs the separate products and sum (with a temporary
// of its own) and must still give the serial loop's words, for a square and a product of two texts.
TEST_P(QueueMakersTest, TensorProductGivesTheWordsOfTheSerialLoop) {
    CudaQueueCounts c = counts(64);
    c.log_coefficient_count = kLogN;
    c.log_fft_length = kLogFft;
    CudaJobQueue queue(device, async, c);
    auto dA = upload(*a), dB = upload(*b), dI = upload(*initial);
    const uint64_t *gQ = table(q), *gQP = table(q_prime), *gTQ = table(two_q);
    // Null b operands mean that the text (a0, a1) is multiplied by itself. The product case passes
    // a second text that shares its b1 buffer with a1, so reading one buffer through two operands
    // is covered as well.
    for (const bool square : {true, false}) {
        SCOPED_TRACE(square ? "square" : "product");
        // The three outputs start from the initial words and three of the four rows are asked for,
        // so row 3 must come back unchanged in each.
        std::array<std::unique_ptr<PolynomialCUDA>, 3> got{upload(*initial), upload(*initial), upload(*initial)};
        std::array<std::unique_ptr<Polynomial>, 3> want{copy(*initial), copy(*initial), copy(*initial)};
        const Polynomial* b0 = square ? nullptr : initial.get();
        const Polynomial* b1 = square ? nullptr : b.get();
        queue.add_tensor_product({.a0 = dA.get(),
                                  .a1 = dB.get(),
                                  .b0 = square ? nullptr : dI.get(),
                                  .b1 = square ? nullptr : dB.get(),
                                  .r0 = got[0].get(),
                                  .r1 = got[1].get(),
                                  .r2 = got[2].get()},
                                 {.two_q = gTQ, .q = gQ, .q_prime = gQP, .count = 3});
        queue.flush();
        if (async) device->sync();
        backend.tensor_product({.a0 = a.get(),
                                .a1 = b.get(),
                                .b0 = b0,
                                .b1 = b1,
                                .r0 = want[0].get(),
                                .r1 = want[1].get(),
                                .r2 = want[2].get()},
                               {.two_q = two_q.data(), .q = q.data(), .q_prime = q_prime.data(), .count = 3});
        for (int i = 0; i < 3; ++i) {
            auto host = download(*got[i]);
            for (int r = 0; r < kRows; ++r)
                for (int j = 0; j < kN; ++j)
                    ASSERT_EQ(host->row(r)[j], want[i]->row(r)[j]) << "r" << i << " row " << r << " word " << j;
        }
    }
}

// The steps that exist only on the host are refused, not run over device rows.
TEST_P(QueueMakersTest, HostOnlyStepsAreRefused) {
    CudaQueueCounts c = counts(64);
    c.log_coefficient_count = kLogN;
    c.log_fft_length = kLogFft;
    CudaJobQueue queue(device, async, c);
    // The calls go through the base interface, as they would from code that does not know which
    // executor it was given.
    StepExecutor& steps = queue;
    EXPECT_FALSE(steps.runs_host_steps());
    auto d = upload(*a);
    // The arguments are filled in just far enough to make the calls, with a null source in one of
    // them, so the refusal has to come before any operand is used.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"sparse_ternary", [&] { steps.add_sparse_ternary(d.get(), d.get(), 3); }},
        {"encode_spread_rows",
         [&] { steps.add_encode_spread_rows(nullptr, {.gap = 1, .support = 2}, 1.0L, d.get(), {.count = 1}); }},
        {"extend_digit_rows",
         [&] { steps.add_extend_digit_rows({.v = d.get(), .row_count = 2, .t = d.get()}, {.count = 1}); }},
        {"key_pair_dot",
         [&] { steps.add_key_pair_dot({.digits = 2, .acc0 = d.get(), .acc1 = d.get()}, {.count = 1}); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // logic_error and not runtime_error: the call itself is refused, which differs from the
        // "CUDA Error: " failures of the device.
        EXPECT_THROW(call(), std::logic_error);
    }
    // A refused step must not leave a job behind for the next flush to run.
    EXPECT_EQ(queue.queued(), 0u);
}

TEST_P(QueueMakersTest, EncodingAndConversionMakersMatchTheHostKernels) {
    constexpr int kF = 1 << kLogFft;
    CudaQueueCounts c = counts(64);
    c.log_coefficient_count = kLogN;
    c.log_fft_length = kLogFft;
    CudaJobQueue queue(device, async, c);
    // Makes the results ready to read in both modes: flush runs what was queued, and the wait
    // covers launches already made.
    auto done = [&] {
        queue.flush();
        if (async) device->sync();
    };
    std::uniform_real_distribution<double> uniform(-8, 8);
    // 64 doubles, read below either as they are or as 32 complex numbers, of which one transform
    // takes 16.
    std::vector<double> values(4 * kF);
    for (double& v : values) v = uniform(rng);
    auto dvalues = std::make_unique<DoublePolynomialCUDA>(4 * kF, device);
    device->copy_to_device(values.data(), dvalues->data(), values.size());
    auto dout = std::make_unique<DoublePolynomialCUDA>(4 * kF, device);
    auto fetch = [&](const double* p, size_t n) {
        std::vector<double> host(n);
        device->copy_to_host(p, host.data(), n);
        return host;
    };
    auto expect_close = [](const std::vector<double>& got, const std::vector<double>& want, double bound) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], bound) << "value " << i;
    };
    const auto* cvalues = reinterpret_cast<const Complex*>(values.data());
    // Positions: a permutation of the F positions whose first F/2 entries name the slots.
    std::vector<uint64_t> order(kF);
    // 5 has no factor in common with 16, so the results are all different: i = 0, 1, 2, 3 gives 3,
    // 8, 13, 2.
    for (int i = 0; i < kF; ++i) order[i] = static_cast<uint64_t>((5 * i + 3) % kF);
    const uint64_t* gOrder = table(order);
    std::vector<Complex> roots(kF);
    // Root j is the point at angle 2 * pi * j / 16, so root 4 is i up to rounding. The host and
    // device transforms are given the same table, which leaves the arithmetic as the only source
    // of differences.
    for (int j = 0; j < kF; ++j) roots[j] = std::polar(1.0, 2 * 3.141592653589793 * j / kF);
    const Complex* gRoots = table(roots);
    // Works out to 2^-34, about 5.8e-11, and is used as an absolute difference for each double.
    const double bound = 64 * std::ldexp(1.0, -40);
    {
        SCOPED_TRACE("fft");
        std::vector<Complex> want(kF);
        complex_fft(cvalues, want.data(), roots.data(), kF);
        queue.add_fft(dvalues.get(), dout.get(), gRoots);
        done();
        const auto* w = reinterpret_cast<const double*>(want.data());
        expect_close(fetch(dout->data(), 2 * kF), std::vector<double>(w, w + 2 * kF), bound);
    }
    {
        SCOPED_TRACE("bit reversal, normalize");
        std::vector<Complex> want(cvalues, cvalues + kF);
        bit_reversal_permute(want.data(), kF);
        normalize(want.data(), want.data(), kF);
        // Both device steps work in place on dout, which still holds the FFT result, so the input
        // is loaded into it first.
        device->copy_to_device(values.data(), dout->data(), values.size());
        queue.add_bit_reversal_permute(reinterpret_cast<Complex*>(dout->data()));
        queue.add_normalize(dout->data(), dout->data());
        done();
        const auto* w = reinterpret_cast<const double*>(want.data());
        EXPECT_EQ(fetch(dout->data(), 2 * kF), std::vector<double>(w, w + 2 * kF));
    }
    {
        SCOPED_TRACE("twist, skew");
        std::vector<double> twisted(kF);
        apply_twister(cvalues, twisted.data(), kF, 0, 0.1);
        queue.add_apply_twister(dvalues->data(), dout->data(), kF, 0.1);
        done();
        expect_close(fetch(dout->data(), kF), twisted, bound);
        std::vector<Complex> skewed(kF);
        // The skew takes 16 doubles to 16 complex values, the reverse shape of the twist, which
        // took 16 complex values to 16 doubles. So 32 doubles are compared here and 16 above.
        apply_skewer(values.data(), skewed.data(), kF, 0, -0.1);
        queue.add_apply_skewer(dvalues.get(), dout.get(), -0.1);
        done();
        const auto* w = reinterpret_cast<const double*>(skewed.data());
        expect_close(fetch(dout->data(), 2 * kF), std::vector<double>(w, w + 2 * kF), bound);
    }
    {
        SCOPED_TRACE("permutations");
        std::vector<Complex> want(kF);
        device->copy_to_device(values.data(), dout->data(), values.size());  // untouched words agree too
        std::copy_n(values.data(), 2 * kF, reinterpret_cast<double*>(want.data()));
        pre_permute(values.data(), want.data(), order.data(), 2 * kF, 0, kF / 2);
        queue.add_pre_permute(dvalues.get(), dout.get(), gOrder, kF / 2, 2 * kF);
        done();
        const auto* w = reinterpret_cast<const double*>(want.data());
        EXPECT_EQ(fetch(dout->data(), 2 * kF), std::vector<double>(w, w + 2 * kF));
        // The host output starts with the words also loaded into dout, so positions that the 8
        // slots do not reach are compared too.
        std::vector<double> slots(values.begin(), values.begin() + kF);
        device->copy_to_device(values.data(), dout->data(), values.size());
        permute_after_ifft_to_double(cvalues, slots.data(), order.data(), kF / 2, 0, kF, 0.5);
        queue.add_permute_after_ifft_to_double(dvalues->data(), dout->data(), gOrder, 0.5);
        done();
        EXPECT_EQ(fetch(dout->data(), kF), slots);
    }
    {
        // The device-only steps of encoding against the host path's loops: the diagonals of the serial
        // backend (giants x babies = 16), zeros filled inside an array, the largest magnitude.
        SCOPED_TRACE("diagonals, fills, largest magnitude");
        constexpr int kSide = 16;
        std::vector<double> m(kSide * kSide);
        for (double& v : m) v = uniform(rng);
        // The square split and the two extreme ones, with a single giant or a single baby; the
        // product is 16 each time.
        for (auto [giants, babies] : {std::pair{4, 4}, std::pair{1, 16}, std::pair{16, 1}}) {
            std::vector<double> want(m.size());
            backend.extract_double_diagonals(m.data(), want.data(), giants, babies);
            // The device output starts at -1 and the host output at 0, so a word the maker fails
            // to write is noticed even where the right value is zero.
            double* got = table(std::vector<double>(m.size(), -1.0));
            queue.add_extract_double_diagonals(table(m), got, giants, babies);
            done();
            EXPECT_EQ(fetch(got, m.size()), want) << giants << " x " << babies;
        }
        {
            // 8 x 8 complex: 2 x 4 steps.
            const auto* cm = reinterpret_cast<const Complex*>(m.data());
            // The first 64 complex values, 128 of the 256 doubles in m, are read as an 8 x 8
            // matrix, which matches 2 x 4 steps.
            std::vector<Complex> want(64);
            backend.extract_complex_double_diagonals(cm, want.data(), 2, 4);
            Complex* got = table(std::vector<Complex>(64, {-1, -1}));
            queue.add_extract_complex_double_diagonals(table(std::vector<Complex>(cm, cm + 64)), got, 2, 4);
            done();
            std::vector<Complex> host(64);
            device->copy_to_host(got, host.data(), host.size());
            EXPECT_EQ(host, want);
        }
        double* filled = table(values);
        // Writes 13 words from index 3 on, that is 3 to 15. The words on either side must keep
        // their values.
        queue.add_fill_double(filled, 0.0, kF - 3, 3);
        auto* complex_filled = reinterpret_cast<Complex*>(table(values));
        // Count and start are in complex units: 5 entries from index 16, which are the doubles 32
        // to 41.
        queue.add_fill_complex_double(complex_filled, {0.5, -2}, 5, kF);
        queue.add_fill_double(filled + kF, 1.0, 0, 0);  // nothing
        done();
        std::vector<double> want_filled = values;
        std::fill(want_filled.begin() + 3, want_filled.begin() + kF, 0.0);
        EXPECT_EQ(fetch(filled, values.size()), want_filled);
        std::vector<double> want_complex_filled = values;
        for (int i = 0; i < 5; ++i) {
            want_complex_filled[2 * (kF + i)] = 0.5;
            want_complex_filled[2 * (kF + i) + 1] = -2;
        }
        EXPECT_EQ(fetch(reinterpret_cast<double*>(complex_filled), values.size()), want_complex_filled);
        double largest = 0;
        for (double v : values) largest = std::max(largest, std::fabs(v));
        // Starts at -1, which no magnitude can equal, so a result that was never written cannot
        // pass.
        double* out = table(std::vector<double>{-1.0});
        queue.add_max_absolute(dvalues.get(), out, 4 * kF);
        done();
        EXPECT_EQ(fetch(out, 1), std::vector<double>{largest});
    }
    {
        SCOPED_TRACE("casts and residues");
        auto rows = upload(*signed_rows);
        auto got = upload(*initial);
        std::vector<double> casted(2 * kF);
        auto host_out = make_polynomial();
        // The cast reads the first 16 words of each 32-word row and packs the rows together, so
        // word 2 of row 1 lands at index 18.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < kF; ++j) casted[i * kF + j] = static_cast<double>(signed_rows->row(i)[j]);
        queue.add_cast_int64_to_double(rows.get(), dout.get(), 2);
        done();
        EXPECT_EQ(fetch(dout->data(), 2 * kF), casted);
        // A scale of 2^10 keeps every product exact in double.
        const long double scale = 1024;
        auto want = copy(*initial);
        DoublePolynomial host_values(4 * kF);
        std::copy(values.begin(), values.end(), host_values.data());
        // Fills three rows, after which the plain cast writes row 0 over. Rows 1 and 2 thus check
        // the first step, row 0 the second, and row 3 must still be the initial one. The device
        // calls below keep the same order.
        backend.double_to_rns_with_scale(&host_values, want.get(), q.data(), 3, scale);
        backend.cast_double_to_int_with_scale(&host_values, want.get(), scale);  // row 0 again
        unsigned __int128* scratch = device->allocate<unsigned __int128>(3 * 64 * 4);
        // This buffer came straight from allocate and not from table(), so it is added to the
        // fixture's list by hand to be freed with the others.
        tables.push_back(scratch);
        queue.add_double_to_rns_with_scale_cuda(dvalues.get(), got.get(), table(q), scratch, 3, scale);
        queue.add_cast_double_to_int_with_scale(dvalues.get(), got.get(), scale);
        done();
        auto host = download(*got);
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) ASSERT_EQ(host->row(r)[j], want->row(r)[j]) << "row " << r << " word " << j;
    }
}

// Two modes times two devices give four instances of each QueueMakersTest test.
INSTANTIATE_TEST_SUITE_P(Modes, QueueMakersTest, ::testing::Combine(::testing::Bool(), ::testing::Values(0, 1)),
                         [](const auto& info) {
                             // Readable names in place of bare indices: the pair (true, 1) becomes
                             // AsyncGpuDevice1.
                             return std::string(std::get<0>(info.param) ? "AsyncGpu" : "Gpu") + "Device" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace ostrel::fhe
