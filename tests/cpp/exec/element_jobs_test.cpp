// link: ostrel_exec
// A new element-wise primitive declared as a developer adds one (an element formula and a table row, here
// in the test), run by every executor through the generic maker: the "cpu" executor, the scheduler on 1
// and 3 threads, and the GPU queue on the emulated device at once and queued. Each must write the words of
// a direct loop over the rows its row rules name, and leave every other row alone.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/cuda/kernels/element_kernels.cuh"
#include "ostrel/data/polynomial.h"
#include "ostrel/data/polynomial_cuda.h"
#include "ostrel/exec/cuda_job_queue.h"
#include "ostrel/exec/job_scheduler.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/serial_backend.h"
#include "ostrel/kernels/dcheck.h"
#include "ostrel/kernels/element_ops.h"
#include "ostrel/kernels/montgomery.h"
#include "ostrel/params/ntt_modulus.h"
#include "ostrel/params/ntt_primes.h"

namespace ostrel::fhe {
namespace {

// out = MR(a c) + b, kept in [0, 2q): a tiled addend.
struct MultiplyAddOp {
    static constexpr int inputs = 2;
    static constexpr bool reads_output = false;
    // The maker holds this mask against the LimbTables it is given, so it must name each field of
    // k that apply uses. A field missing here could be left out of a call without the check
    // noticing.
    static constexpr unsigned tables = reads_c | reads_two_q | reads_q | reads_q_prime;
    OSTREL_HOST_DEVICE static int64_t apply(int64_t a, int64_t b, int64_t, const LimbConstants& k) {
        // One conditional subtraction is enough while the product and b are each below 2q, since
        // their sum is then below 4q. With q = 97, 150 + 100 = 250 becomes 250 - 194 = 56.
        return element::sub_if_ge(element::mont_product(a, k.c, k.q, k.q_prime) + b, k.two_q);
    }
};

// out = out + MR(a a), kept in [0, 2q): an accumulation.
struct AccumulateSquareOp {
    static constexpr int inputs = 1;
    static constexpr bool reads_output = true;
    static constexpr unsigned tables = reads_two_q | reads_q | reads_q_prime;
    // The third argument is the word already in the output, which reads_output = true asks for.
    // The result therefore depends on what the output row held before the job.
    OSTREL_HOST_DEVICE static int64_t apply(int64_t a, int64_t, int64_t old, const LimbConstants& k) {
        return element::sub_if_ge(old + element::mont_product(a, a, k.q, k.q_prime), k.two_q);
    }
};

// X(job class, formula, input 0 row, input 1 row, output row), as in OSTREL_ELEMENT_JOBS.
#define TEST_ELEMENT_JOBS(X)                                                                \
    X(MultiplyAddJob, MultiplyAddOp, input_offset_0, source_row, output_offset)             \
    X(AccumulateSquareJob, AccumulateSquareOp, limb, limb, limb)
// Both expansions read the same list, so a job's class and its device run cannot disagree on the
// formula or the row rules.
TEST_ELEMENT_JOBS(OSTREL_ELEMENT_JOB_CLASS)
TEST_ELEMENT_JOBS(OSTREL_ELEMENT_JOB_RUN_CUDA)
#undef TEST_ELEMENT_JOBS

constexpr int kLogN = 6;
constexpr int kN = 1 << kLogN;
constexpr int kLogFft = 5;
// Each case writes three rows, so one of the four must come through unchanged: row 0 in the
// multiply-add, row 3 in the accumulated square.
constexpr int kRows = 4;

std::unique_ptr<Polynomial> make_polynomial() { return std::make_unique<Polynomial>(kRows, kN, 0, 0, true); }

// Copies the words, not the pointer, so every run starts from the same initial output and none
// sees what another wrote.
std::unique_ptr<Polynomial> copy(const Polynomial& p) {
    auto c = make_polynomial();
    for (int r = 0; r < kRows; ++r) std::copy_n(p.row(r), kN, c->row(r));
    return c;
}

// The direct loop's own conditional subtraction, kept apart from element::sub_if_ge. The bound
// itself wraps to zero: with two_q = 194, 94 + 100 gives 0 and 94 + 99 stays 193.
int64_t lazy_sum(int64_t x, int64_t y, int64_t two_q) { return x + y >= two_q ? x + y - two_q : x + y; }

// A primitive's call through a maker (operands and tables of the executor's side) and its direct loop
// over the host rows.
struct ElementCase {
    std::string name;
    // The operands may be host or device polynomials, and the tables must lie on the same side as
    // they do. The call only hands the job over; running or flushing the executor is left to the
    // test.
    std::function<void(LimbExecutor&, const Polynomial* a, const Polynomial* b, Polynomial* out, const LimbTables&)>
        make;
    // Works on host polynomials only. out must come in holding the initial words, because an
    // accumulating formula reads them and the untouched rows are compared too.
    std::function<void(const Polynomial& a, const Polynomial& b, Polynomial& out)> direct;
};

// Holds the operands, the per-prime tables and the cases shared by the host, death and device
// tests. Row r of every polynomial goes with entry r of every table.
class ElementJobsTest : public ::testing::Test {
protected:
    ElementJobsTest() {
        for (uint64_t p : ntt_primes(kLogN, 50, kRows)) {
            NTTModulus m;
            build_ntt_tables(m, p, uint64_t{1} << 62, kLogN, kN, inverse_twiddle_order(kLogN));
            q.push_back(m.modulus);
            q_prime.push_back(m.montgomery_q_prime);
            two_q.push_back(m.twice_modulus);
            // An arbitrary multiplier for each prime: the test compares words only, so c needs no
            // meaning beyond being the same for the executor and the direct loop.
            c.push_back(m.r_squared / 3);
        }
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) {
                // Words are drawn from the lazy range [0, 2q) of the row's own prime, so the
                // tables above have to be filled first.
                a->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                b->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
                initial->row(r)[j] = static_cast<int64_t>(rng() % two_q[r]);
            }
        // Limb i of a job whose limb 0 is row 1 reads the tables from entry 1.
        cases = {
            {"multiply-add, rows 1.. of a, tiled row 2 of b, into rows 1..",
             [](LimbExecutor& ex, const Polynomial* a, const Polynomial* b, Polynomial* out, const LimbTables& t) {
                 // Shifting the pointers gives limb 0 the constants of prime 1 and limb 2 those of
                 // prime 3, the last entry. Only addresses are computed here, nothing is read, so
                 // the same lambda also takes device tables.
                 const LimbTables from_1{.c = t.c + 1, .two_q = t.two_q + 1, .q = t.q + 1, .q_prime = t.q_prime + 1};
                 // With three limbs, a and out cover rows 1 to 3, while the source_row rule makes
                 // every limb read row 2 of b.
                 ex.add_element<MultiplyAddJob>({.a = a, .b = b, .out = out}, from_1, 3, {.a = 1, .b = 2, .out = 1});
             },
             [this](const Polynomial& a, const Polynomial& b, Polynomial& out) {
                 for (int i = 0; i < 3; ++i) {
                     // The tables are indexed by the row itself here, so the unshifted q[r] is the
                     // entry that limb i finds through from_1.
                     const int r = 1 + i;
                     for (int j = 0; j < kN; ++j) {
                         const int64_t product =
                             mont_product(a.row(r)[j], static_cast<int64_t>(c[r]), static_cast<int64_t>(q[r]),
                                          static_cast<int64_t>(q_prime[r]));
                         out.row(r)[j] = lazy_sum(product, b.row(2)[j], static_cast<int64_t>(two_q[r]));
                     }
                 }
             }},
            {"accumulated square of rows 0..2",
             [](LimbExecutor& ex, const Polynomial* a, const Polynomial*, Polynomial* out, const LimbTables& t) {
                 // c is left out because the formula's mask does not ask for it, and no offsets
                 // are given because the limb rule takes none.
                 ex.add_element<AccumulateSquareJob>({.a = a, .out = out}, {.two_q = t.two_q, .q = t.q, .q_prime = t.q_prime},
                                                     3);
             },
             [this](const Polynomial& a, const Polynomial&, Polynomial& out) {
                 for (int r = 0; r < 3; ++r)
                     for (int j = 0; j < kN; ++j) {
                         const int64_t square = mont_product(a.row(r)[j], a.row(r)[j], static_cast<int64_t>(q[r]),
                                                             static_cast<int64_t>(q_prime[r]));
                         out.row(r)[j] = lazy_sum(out.row(r)[j], square, static_cast<int64_t>(two_q[r]));
                     }
             }},
        };
    }

    // The pointers are borrowed from the fixture's vectors and stay valid only while those are not
    // resized; they grow in the constructor alone.
    LimbTables host_tables() const {
        return {.c = c.data(), .two_q = two_q.data(), .q = q.data(), .q_prime = q_prime.data()};
    }

    // Every row, also those the primitive does not name, must hold the direct loop's words.
    static void expect_words(const Polynomial& got, const Polynomial& want) {
        // A failed ASSERT_EQ leaves only this function, so the first wrong word is reported and
        // the caller goes on with its next comparison.
        for (int r = 0; r < kRows; ++r)
            for (int j = 0; j < kN; ++j) ASSERT_EQ(got.row(r)[j], want.row(r)[j]) << "row " << r << " word " << j;
    }

    std::unique_ptr<Polynomial> direct(const ElementCase& e) const {
        auto want = copy(*initial);
        e.direct(*a, *b, *want);
        return want;
    }

    std::mt19937_64 rng{20261216};
    std::vector<uint64_t> q, q_prime, two_q, c;
    // These initializers run before the constructor's body, which can therefore fill the rows at
    // once.
    std::unique_ptr<Polynomial> a = make_polynomial(), b = make_polynomial(), initial = make_polynomial();
    std::vector<ElementCase> cases;
};

TEST_F(ElementJobsTest, TheCpuExecutorAndTheSchedulerWriteTheWordsOfTheDirectLoop) {
    SerialBackend backend(kN, kLogN, 1 << kLogFft, kLogFft);
    for (const ElementCase& e : cases) {
        SCOPED_TRACE(e.name);
        auto got = copy(*initial);
        e.make(backend.limbs(), a.get(), b.get(), got.get(), host_tables());
        expect_words(*got, *direct(e));
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            JobScheduler scheduler(threads, kLogN, kLogFft - 1);
            auto staged = copy(*initial);
            e.make(scheduler, a.get(), b.get(), staged.get(), host_tables());
            // The scheduler's output may be compared only after run(); the serial executor above
            // needs no such step.
            scheduler.run();
            expect_words(*staged, *direct(e));
        }
    }
}

using ElementJobsDeathTest = ElementJobsTest;

// The generic maker checks what a row's rules and its formula's tables require, for every executor.
TEST_F(ElementJobsDeathTest, TheMakerChecksTheOperandsByTheRowRules) {
    if (!dchecks_on) GTEST_SKIP() << "built without OSTREL_DCHECK (Release without OSTREL_DCHECKS)";
    SerialBackend backend(kN, kLogN, 1 << kLogFft, kLogFft);
    LimbExecutor& ex = backend.limbs();
    const LimbTables t = host_tables();
    // EXPECT_DEATH runs its statement in a child process, so using the fixture's initial words as
    // output cannot change them for the parent.
    Polynomial* out = initial.get();
    struct DeathCase {
        std::string name;
        std::function<void()> make;
        std::string message;
    };
    // Each call breaks one rule and keeps the others. In the first, offset 2 with 3 limbs reaches
    // row 4 of a four-row polynomial; in the second, rows 1 and 2 exist, so the offset is refused
    // for the limb rule and not for its range.
    const std::vector<DeathCase> deaths = {
        {"offset rows past the end",
         [&] { ex.add_element<MultiplyAddJob>({.a = a.get(), .b = b.get(), .out = out}, t, 3, {.a = 2, .b = 0}); },
         "rule_rows_in\\(operands\\.a, "},
        {"a row for a rule that takes none",
         [&] { ex.add_element<AccumulateSquareJob>({.a = a.get(), .out = out}, t, 2, {.out = 1}); },
         "rule_rows_in\\(operands\\.out, "},
        {"a second input for a one-input formula",
         [&] { ex.add_element<AccumulateSquareJob>({.a = a.get(), .b = b.get(), .out = out}, t, 2); },
         "operands\\.b == nullptr"},
        {"a table the formula reads left out",
         [&] {
             ex.add_element<MultiplyAddJob>({.a = a.get(), .b = b.get(), .out = out},
                                            {.two_q = t.two_q, .q = t.q, .q_prime = t.q_prime}, 2);
         },
         "tables\\.has\\(tables_read\\)"},
    };
    for (const DeathCase& d : deaths) {
        SCOPED_TRACE(d.name);
        EXPECT_DEATH(d.make(), "limb_executor\\.cpp:[0-9]+: OSTREL_DCHECK failed: .*" + d.message);
    }
}

class ElementJobsOnDeviceTest : public ElementJobsTest, public ::testing::WithParamInterface<bool> {
protected:
    // The test body's queue and polynomials are gone by now, while the device member is still
    // alive because members are destroyed after this body.
    ~ElementJobsOnDeviceTest() override {
        for (void* p : device_tables) device->free(static_cast<char*>(p));
        device->sync();
    }

    std::unique_ptr<PolynomialCUDA> upload(const Polynomial& p) {
        auto g = PolynomialCUDA::allocate(kRows, kN, 0, 0, device);
        for (int r = 0; r < kRows; ++r) device->copy_to_device(p.row(r), g->row(r), kN);
        return g;
    }
    std::unique_ptr<Polynomial> download(const PolynomialCUDA& g) {
        auto h = make_polynomial();
        for (int r = 0; r < kRows; ++r) device->copy_to_host(g.row(r), h->row(r), kN);
        return h;
    }
    // The fixture keeps ownership of the returned memory and frees it in its destructor, so
    // callers must not free it.
    const uint64_t* table(const std::vector<uint64_t>& host) {
        uint64_t* p = device->allocate<uint64_t>(host.size());
        device->copy_to_device(host.data(), p, host.size());
        device_tables.push_back(p);
        return p;
    }

    // Declared before the device, so the guard is set up first and released last.
    CudaDeviceGuard current{0};
    std::shared_ptr<CudaDevice> device = std::make_shared<CudaDevice>(0);
    std::vector<void*> device_tables;
};

TEST_P(ElementJobsOnDeviceTest, TheGpuQueueWritesTheWordsOfTheDirectLoop) {
    const bool async = GetParam();
    CudaQueueCounts counts;
    counts.thread_count = 16;  // fewer threads than words: the grid-stride loop takes several steps
    counts.grid_size = 2;
    counts.log_coefficient_count = kLogN;
    counts.log_fft_length = kLogFft;
    CudaJobQueue queue(device, async, counts);
    const LimbTables tables{.c = table(c), .two_q = table(two_q), .q = table(q), .q_prime = table(q_prime)};
    auto da = upload(*a), db = upload(*b);
    for (const ElementCase& e : cases) {
        SCOPED_TRACE(e.name);
        // Each case needs a fresh upload, since it overwrites the output and the square also reads
        // it.
        auto got = upload(*initial);
        e.make(queue, da.get(), db.get(), got.get(), tables);
        // The async queue has already passed the job on and holds none, while the other mode keeps
        // it until flush().
        EXPECT_EQ(queue.queued(), async ? 0u : 1u);
        queue.flush();
        // In async mode flush() does not stand for completion, so the device is synchronized
        // before its rows are downloaded.
        if (async) device->sync();
        expect_words(*download(*got), *direct(e));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ElementJobsOnDeviceTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "AsyncGpu" : "Gpu"); });

}  // namespace
}  // namespace ostrel::fhe
