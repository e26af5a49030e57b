// link: ostrel_gl
// CudaJobQueue4D on the emulated device: its makers' shape words give the "cpu" executor's words for
// every form (key-form slices and full rows, the three width forms), releases wait for the jobs queued
// before them, and a flush that throws never launches a job twice and leaves nothing queued or leaked.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/device_arena.h"
#include "exec/exec_test_support.h"
#include "gl/gl_test_support.h"
#include "ostrel/cuda/cuda_memory.h"
#include "ostrel/data/data_flags.h"
#include "ostrel/gl/cuda_job_queue_4d.h"
#include "ostrel/gl/permutation_parameters_4d.h"
#include "ostrel/gl/polynomial_4d.h"
#include "ostrel/exec/random_sampler.h"
#include "ostrel/gl/sampling_jobs_4d.h"
#include "ostrel/gl/serial_backend_4d.h"

namespace ostrel::fhe {
namespace {

using Table = MorvoContext::Table;

// Device rows of an arena seen as a polynomial operand (only what the GL jobs read).
class DeviceRows final : public PolynomialBaseInterface<int64_t> {
public:
    // Leaves rows_ empty and words_ zero, so row_count() and coeff_count() report 0 and row()
    // gives null. An operand made this way can be reached through its device slots alone, which is
    // enough for the transform scratch and the random draws below.
    DeviceRows(int64_t** table, DataFlags flags) : table_(table), flags_(flags) {}
    // Reads the row pointers of the device table back through the arena, so that row_count(),
    // row() and coeff_count() have real answers for makers that look at them on the host side.
    DeviceRows(const DeviceArena& arena, int64_t** table, DataFlags flags, uint32_t words)
        : table_(table), flags_(flags), rows_(arena.row_pointers(table)), words_(words) {}
    // Yields the device table of row pointers, not the residues themselves, which is why the tests
    // cast the result back to int64_t** before they download the rows.
    int64_t* data() const override { return reinterpret_cast<int64_t*>(table_); }
    Polynomial* base() override { return nullptr; }
    DataFlags flags() const override { return flags_; }
    uint16_t moduli_id() const override { return 0; }
    // Known when made from the arena; the element-wise makers check their rows against them.
    uint8_t row_count() const override { return static_cast<uint8_t>(rows_.size()); }
    uint32_t coeff_count() const override { return words_; }
    // The index is not checked once rows_ is filled, so i must be below row_count(). Without the
    // arena form the answer is null for any i.
    int64_t* row(size_t i) const override { return rows_.empty() ? nullptr : rows_[i]; }
    int64_t* const* row_slot(size_t) const override { return nullptr; }
    // Pure pointer arithmetic on the device table: the slot's address is formed without reading
    // device memory, and so it works for both constructors. The host counterpart above is null
    // because these rows have no host table.
    int64_t* const* device_row_slot(size_t i) const override { return table_ + i; }

private:
    // Borrowed from whoever built the table; this class has no destructor that frees it, so the
    // table has to outlive the operand and the jobs queued on it.
    int64_t** table_;
    DataFlags flags_;
    std::vector<int64_t*> rows_;  // the device rows, for the stream copies and fills
    uint32_t words_ = 0;
};

// Rows per operand in the transform test. With more than one, a step that used the first modulus
// or twiddle row for every limb would give wrong words in limb 1.
constexpr int kLimbs = 2;

// GoogleTest builds a new fixture object for each test, so the engine restarts from the same seed
// and a test's inputs do not depend on which tests ran before it.
class GlQueue : public ::testing::Test {
protected:
    void SetUp() override { set_cuda_device(0); }
    // cudaGetLastError also clears the error it returns, so one left behind by a test is not
    // reported by a CUDA call of the next.
    void TearDown() override { (void)cudaGetLastError(); }
    std::shared_ptr<CudaDevice> device = std::make_shared<CudaDevice>(0);
    std::mt19937_64 rng{138};
};

// Runs each case twice on the same random input, once through SerialBackend4D at once and once
// through the queue followed by a flush, then compares the downloaded rows with the host rows. The
// two step lists of a case must be edited together, since the comparison sees just their final
// operand.
TEST_F(GlQueue, MakersGiveTheCpuExecutorsWordsInEveryForm) {
    for (const MorvoContext* cp : {&gl_test::context_p5(), &gl_test::context_p17()}) {
        const MorvoContext& c = *cp;
        // A full row holds p * w * h words and a key-form row p * w, having no height axis. For p
        // = 5, w = 8, h = 4 that would be 160 and 40 words.
        const int lw = c.log_width(), w = c.width(), lh = c.log_height(), h = c.height(), p = c.depth_length();
        // The cast on the first factor makes the whole product 64-bit; casting the finished
        // product would come after an int overflow.
        const int64_t limb = int64_t{p} * w * h, slice = int64_t{p} * w;
        SerialBackend4D serial(lw, w, lh, h, c.log_depth_count(), p, c.depth_count(), limb, slice);
        // The queue is given logarithms alone, no sizes, so the two asserts below check that it
        // works out the same limb and slice lengths as the context. Every later comparison relies
        // on that agreement.
        CudaJobQueue4D queue(device, 64, 2, lw, lh, c.log_depth_count());
        ASSERT_EQ(queue.limb_size, limb);
        ASSERT_EQ(queue.slice_size, slice);
        DeviceArena arena(*device);
        // Points at row 0 of a table. The upload below copies kLimbs * row_length words from
        // there, which relies on the rows of a table lying one after another in memory.
        auto host = [&](Table t) { return c.table_row(t, 0, 0, false); };
        auto dev = [&](Table t) {
            return arena.upload(std::vector<uint64_t>(host(t), host(t) + kLimbs * c.row_length(t)));
        };
        // Copies a single row, for tables that hold the same entries whatever the limb's modulus;
        // uploading kLimbs rows as dev does would read further than these tables are used.
        auto shared = [&](Table t) { return arena.upload(std::vector<uint64_t>(host(t), host(t) + c.row_length(t))); };
        // These three constants go to nearly every maker, so they are uploaded once here, while
        // the twiddle tables are uploaded inside the lambdas, when a case queues its steps.
        const uint64_t *m2 = dev(Table::double_moduli), *q = dev(Table::moduli), *qp = dev(Table::montgomery_constants);
        const uint64_t *hm2 = host(Table::double_moduli), *hq = host(Table::moduli),
                       *hqp = host(Table::montgomery_constants);

        // Each case: the host executor's steps and the queued steps, over in, out and a temporary.
        using Op = std::function<void(const Polynomial4D&, const Polynomial4D&, const Polynomial4D&)>;
        using Queued = std::function<void(const DeviceRows&, DeviceRows&, DeviceRows&)>;
        // key_form decides both the flag on the operands and the row length. The host calls take
        // the form as an argument, but most queued calls have no such parameter, so there the
        // operands' flags are what carries it.
        struct Case {
            std::string name;
            bool key_form;
            bool modulo_q;  // the depth transform agrees modulo q
            Op host;
            Queued queued;
        };
        // Scratch rows for the queued depth transform, whose host counterpart takes none. They are
        // a full limb long, which also covers the shorter key-form rows, and their contents are
        // not compared.
        DeviceRows work(arena.rows(Rows(kLimbs, std::vector<int64_t>(limb, -7))), 0);
        // The device side gets the Rader kernel indexed by residue together with residue inverses,
        // whereas the host side below gets the plain kernel with generator powers and inverse
        // powers. The two may thus end on different representatives of one residue class, and
        // cases with a depth transform set modulo_q.
        const DepthTablesCUDA depth{dev(Table::depth_twiddles),
                                    dev(Table::depth_inverse_twiddles),
                                    dev(Table::depth_count_inverses),
                                    dev(Table::rader_kernel_by_residue),
                                    shared(Table::generator_powers),
                                    shared(Table::residue_inverses),
                                    m2,
                                    q,
                                    qp};
        const DepthTables host_depth{host(Table::depth_twiddles), host(Table::depth_inverse_twiddles),
                                     host(Table::rader_kernel),   host(Table::depth_count_inverses),
                                     c.generator_powers(false),   c.generator_inverse_powers(false)};
        // The pair comes as sign first, index second, but the permute calls take the index table
        // first. Swapping them would compile, since both have the same type.
        auto [wsign, windex] = c.width_conjugation_tables();
        auto [hsign, hindex] = c.height_rotation_tables(1);
        // Depth rotations have an index table and no signs: unlike the width and height
        // permutations, the depth calls below move words without negating them.
        auto dindex = c.depth_rotation_table(2);
        // Uploads anew on each call, at the time a case is queued, so the indices are in device
        // memory before the flush launches the job that reads them.
        auto ints = [&](const PermutationParameters4D& t) { return arena.upload(t.host_indices()); };
        const std::vector<Case> cases{
            {"4D transform chain", false, true,
             [&](const Polynomial4D& in, const Polynomial4D& out, const Polynomial4D&) {
                 // The first step moves the data from in to out, and the following ones work in
                 // place on out. The queued chain has to keep the same order, because each
                 // transform consumes the words left by the one before it.
                 serial.width_ntt(in, out, host(Table::width_twiddles), hm2, hq, hqp, kLimbs, false);
                 serial.height_ntt(
                     out, out,
                     {host(Table::height_twiddles), host(Table::twist_powers), host(Table::twist_cube_powers)}, hm2, hq,
                     hqp, kLimbs);
                 serial.depth_ntt(out, out, host_depth, hm2, hq, hqp, kLimbs, false);
             },
             [&](const DeviceRows& in, DeviceRows& out, DeviceRows&) {
                 queue.add_width_ntt(&in, &out, {dev(Table::width_twiddles), m2, q, qp}, kLimbs, WidthForm::planes);
                 queue.add_height_ntt(
                     &out, &out,
                     {dev(Table::height_twiddles), dev(Table::twist_powers), dev(Table::twist_cube_powers), m2, q, qp},
                     kLimbs);
                 // Input and output are the same rows, so the separate work operand is what gives
                 // the transform room for intermediate values.
                 queue.add_depth_ntt(&out, &out, &work, depth, kLimbs);
             }},
            {"key-form transform chain", true, true,
             [&](const Polynomial4D& in, const Polynomial4D& out, const Polynomial4D&) {
                 // There is no height step in this chain, because a key-form row has no height
                 // axis to transform. The closing true selects that form on the host side.
                 serial.width_intt(in, out, host(Table::width_inverse_twiddles), hm2, hq, hqp, kLimbs, true);
                 serial.depth_ntt(out, out, host_depth, hm2, hq, hqp, kLimbs, true);
             },
             [&](const DeviceRows& in, DeviceRows& out, DeviceRows&) {
                 // WidthForm::slices is the queued counterpart of the host call's closing true;
                 // planes and halves stand for the full-row transform and for split_ntt in the
                 // other cases.
                 queue.add_width_intt(&in, &out, {dev(Table::width_inverse_twiddles), m2, q, qp}, kLimbs,
                                      WidthForm::slices);
                 queue.add_depth_ntt(&out, &out, &work, depth, kLimbs);
             }},
            {"halves, then the inverse height transform", false, false,
             [&](const Polynomial4D& in, const Polynomial4D& out, const Polynomial4D&) {
                 // With no depth transform in the chain both sides must give identical words, even
                 // in the lazy range, so this case is compared exactly and not modulo q.
                 serial.split_ntt(in, out, host(Table::first_width_twiddles), hm2, hq, hqp, kLimbs);
                 serial.height_intt(out, out,
                                    {host(Table::height_inverse_twiddles), host(Table::twist_inverse_powers),
                                     host(Table::twist_cube_inverse_powers)},
                                    hm2, hq, hqp, kLimbs);
             },
             [&](const DeviceRows& in, DeviceRows& out, DeviceRows&) {
                 queue.add_width_ntt(&in, &out, {dev(Table::first_width_twiddles), m2, q, qp}, kLimbs,
                                     WidthForm::halves);
                 queue.add_height_intt(&out, &out,
                                       {dev(Table::height_inverse_twiddles), dev(Table::twist_inverse_powers),
                                        dev(Table::twist_cube_inverse_powers), m2, q, qp},
                                       kLimbs);
             }},
            {"rotations and transposition", false, false,
             [&](const Polynomial4D& in, const Polynomial4D& out, const Polynomial4D& t) {
                 // The steps alternate between out and t, as each reads the operand the previous
                 // one wrote: in to out, out to t, t to out, and the transpose from out to t.
                 serial.width_permute(in, out, windex->indices(false), wsign->indices(false), kLimbs, false);
                 serial.height_permute(out, t, hindex->indices(false), hsign->indices(false), kLimbs);
                 serial.depth_permute(t, out, dindex->indices(false), kLimbs, false);
                 serial.transpose(out, t, kLimbs);
                 // Brings the host result back to out, where the comparison looks for it. The
                 // queued list has no such copy and leaves its result in t, so the download below
                 // picks t for this case.
                 serial.copy(t, out, kLimbs);
             },
             [&](const DeviceRows& in, DeviceRows& out, DeviceRows& t) {
                 queue.add_width_rotate(&in, &out, ints(*windex), ints(*wsign), kLimbs);
                 queue.add_height_rotate(&out, &t, ints(*hindex), ints(*hsign), kLimbs);
                 queue.add_depth_rotate(&t, &out, ints(*dindex), kLimbs);
                 queue.add_transpose(&out, &t, kLimbs);
             }},
            {"key-form rotations", true, false,
             [&](const Polynomial4D& in, const Polynomial4D& out, const Polynomial4D& t) {
                 // This chain has one step fewer than the transposing case and ends in out on both
                 // sides, so it needs neither the closing copy nor the special download.
                 serial.width_permute(in, t, windex->indices(false), wsign->indices(false), kLimbs, true);
                 serial.depth_permute(t, out, dindex->indices(false), kLimbs, true);
             },
             [&](const DeviceRows& in, DeviceRows& out, DeviceRows& t) {
                 queue.add_width_rotate(&in, &t, ints(*windex), ints(*wsign), kLimbs);
                 queue.add_depth_rotate(&t, &out, ints(*dindex), kLimbs);
             }},
            {"matrix product and height-tiled product", false, false,
             [&](const Polynomial4D& in, const Polynomial4D& out, const Polynomial4D& t) {
                 // The product of in with itself goes to t, which then serves as the first factor
                 // of the tiled product. A wrong word in the matrix product therefore shows up in
                 // out, although t itself is not compared.
                 serial.mont_matmul(in, in, t, hq, hm2, hqp, kLimbs);
                 serial.mont_mult_tiled_by_height(t, in, out, hq, hqp, kLimbs);
             },
             [&](const DeviceRows& in, DeviceRows& out, DeviceRows& t) {
                 queue.add_mont_matmul(&in, &in, &t, q, m2, qp, kLimbs);
                 queue.add_mont_matmul(&in, &in, &t, q, m2, qp, 0);  // no rows: launches nothing
                 queue.add_mont_mult_tiled_by_height(&t, &in, &out, q, qp, kLimbs);
             }},
            {"height-tiled copy", false, false,
             [&](const Polynomial4D& in, const Polynomial4D& out, const Polynomial4D&) {
                 // The callback hands its output over as a const reference while add_gather wants
                 // a mutable pointer. The cast is legal because the object behind it, hout, is not
                 // declared const.
                 serial.add_gather<CopyTiledByHeightJob>(&in, const_cast<Polynomial4D*>(&out), {.shift = lh}, kLimbs,
                                                         static_cast<int32_t>(limb));
             },
             [&](const DeviceRows& in, DeviceRows& out, DeviceRows&) {
                 queue.add_gather<CopyTiledByHeightJob>(&in, &out, {.shift = lh}, kLimbs, static_cast<int32_t>(limb));
             }},
        };
        for (const Case& k : cases) {
            const DataFlags f = k.key_form ? data_flag::gl_key_form : DataFlags{0};
            const int64_t words = k.key_form ? slice : limb;
            Rows x(kLimbs, std::vector<int64_t>(words));
            for (int l = 0; l < kLimbs; ++l) {
                // The bounds are inclusive, so the inputs cover the lazy range [0, 2q): for q = 17
                // the values run from 0 to 33. Values at or above q make sure that unreduced input
                // is handled.
                std::uniform_int_distribution<int64_t> d(0, 2 * static_cast<int64_t>(hq[l]) - 1);
                for (auto& v : x[l]) v = d(rng);
            }
            Polynomial4D hin(kLimbs, f, 0, w, h, p), hout(kLimbs, f, 0, w, h, p), ht(kLimbs, f, 0, w, h, p);
            for (int l = 0; l < kLimbs; ++l) std::copy(x[l].begin(), x[l].end(), hin.row(l));
            k.host(hin, hout, ht);
            // DeviceRows reports its length as a 32-bit count, so the 64-bit row length is
            // narrowed once here for all three operands.
            const auto w32 = static_cast<uint32_t>(words);
            // The output and temporary start at -7, which lies outside [0, 2q). A word that no job
            // writes thus keeps a value that cannot pass for a residue, in the exact and in the
            // modulo comparison.
            DeviceRows in(arena, arena.rows(x), f, w32),
                out(arena, arena.rows(Rows(kLimbs, std::vector<int64_t>(words, -7))), f, w32),
                t(arena, arena.rows(Rows(kLimbs, std::vector<int64_t>(words, -7))), f, w32);
            // Only records the jobs. The device rows may be read after the flush below and not
            // before, hence the assert that something is waiting here.
            k.queued(in, out, t);
            ASSERT_GT(queue.queued(), 0u);
            queue.flush();
            // The same queue serves the next case, so a job left over would run again on this
            // case's operands.
            ASSERT_EQ(queue.queued(), 0u);
            // Chosen by the case's name: "rotations and transposition" ends in t, while "key-form
            // rotations" does not start with that word and is read from out. Renaming a case can
            // change which operand is compared.
            const Rows got = arena.download(k.name.starts_with("rotations") ? reinterpret_cast<int64_t**>(t.data())
                                                                            : reinterpret_cast<int64_t**>(out.data()));
            for (int l = 0; l < kLimbs; ++l) {
                const auto ql = static_cast<int64_t>(hq[l]);
                for (int64_t i = 0; i < words; ++i) {
                    const int64_t want = hout.row(l)[i];
                    // Modulo q, two lazy representatives count as equal: with q = 17, the words 20
                    // and 3 agree, since 20 % 17 = 3. The exact branch would reject them.
                    if (k.modulo_q)
                        ASSERT_EQ(got[l][i] % ql, want % ql) << k.name << ", limb " << l << ", word " << i;
                    else
                        ASSERT_EQ(got[l][i], want) << k.name << ", limb " << l << ", word " << i;
                }
            }
        }
    }
}

// Records its launches (and the launch counts it gets); throws like a refused launch when told to.
class Probe final : public Job {
public:
    // The log is held by reference and shared with the Tracked objects, so launches and deletions
    // fall into one sequence. It has to outlive the queue that owns the probe.
    Probe(std::vector<std::string>& log, std::string name, bool fail = false)
        : log_(log), name_(std::move(name)), fail_(fail) {}
    // Logs before it throws, so a refused launch leaves its entry too. That lets the test tell a
    // job that was tried and failed from one that was not launched.
    void run_cuda(int thread_count, int grid_size, CudaDevice*) override {
        log_.push_back(name_ + " " + std::to_string(thread_count) + "/" + std::to_string(grid_size));
        if (fail_) throw std::runtime_error("CUDA Error: probe");
    }
    // The probe names no operands, so no data dependency can explain the order in the log; it
    // shows the order in which the queue runs its entries.
    std::vector<const void*> input_addresses() const override { return {}; }
    const void* output_address() const override { return nullptr; }

private:
    std::vector<std::string>& log_;
    std::string name_;
    bool fail_;
};

// An aggregate, so new Tracked{log} binds the reference directly. Its destructor writes to the
// log, which makes the moment of deletion visible among the launches.
struct Tracked {
    std::vector<std::string>& log;
    ~Tracked() { log.push_back("deleted"); }
};

TEST_F(GlQueue, ReleasesWaitForEarlierJobsAndFailuresNeverRelaunch) {
    // Declared ahead of the queue and therefore destroyed after it, because entries deleted by the
    // queue's destructor would still write here.
    std::vector<std::string> log;
    CudaJobQueue4D queue(device, 64, 2, 3, 2, 2);
    queue.flush();  // empty: nothing launched or waited for
    // Every job gets the queue's one thread count and grid size; a release runs in queue order.
    queue.add_job(std::make_unique<Probe>(log, "a"));
    // The queue takes over the raw pointer: from here on it deletes the object, be it in a flush,
    // after a failed launch, on abandon or in its destructor.
    queue.release(new Tracked{log});
    queue.add_job(std::make_unique<Probe>(log, "b"));
    // Neither the launch nor the deletion may happen while queueing; a temporary freed at this
    // point could still be needed by job "a".
    EXPECT_TRUE(log.empty());
    queue.flush();
    EXPECT_EQ(log, (std::vector<std::string>{"a 64/2", "deleted", "b 64/2"}));
    EXPECT_EQ(queue.queued(), 0u);

    // A launch that throws mid-flush: the jobs after it never launch, the temporaries queued after it are
    // freed once, and the next flush launches nothing again.
    log.clear();
    queue.add_job(std::make_unique<Probe>(log, "a"));
    queue.add_job(std::make_unique<Probe>(log, "refused", true));
    queue.release(new Tracked{log});
    queue.add_job(std::make_unique<Probe>(log, "c"));
    EXPECT_THROW(queue.flush(), std::runtime_error);
    // "c" is missing because the flush stops at the refused job, yet the temporary queued behind
    // that job is still deleted, exactly once.
    EXPECT_EQ(log, (std::vector<std::string>{"a 64/2", "refused 64/2", "deleted"}));
    EXPECT_EQ(queue.queued(), 0u);
    queue.flush();
    // The count stays at 3: the second flush neither retries "refused" nor relaunches "a", which
    // had already run before the failure.
    EXPECT_EQ(log.size(), 3u);

    // An operation that fails before its flush: abandon drops the jobs and frees the temporaries.
    log.clear();
    queue.add_job(std::make_unique<Probe>(log, "d"));
    queue.release(new Tracked{log});
    queue.abandon();
    // The log lacks "d", so abandon dropped the job without launching it and freed the temporary
    // alone.
    EXPECT_EQ(log, (std::vector<std::string>{"deleted"}));
    EXPECT_EQ(queue.queued(), 0u);
    {
        // Destroyed without a flush or an abandon, which leaves the release to the destructor. The
        // second "deleted" expected after this scope comes from there.
        CudaJobQueue4D dropped(device, 64, 2, 3, 2, 2);
        dropped.release(new Tracked{log});
    }
    EXPECT_EQ(log, (std::vector<std::string>{"deleted", "deleted"}));
}

// The queued draws give the values of the staged CPU form of the same claim, launched with one thread
// per sampler state whatever the queue's thread count (the queue below has 64 threads, the sampler 8).
TEST_F(GlQueue, RandomDrawsEqualTheirCpuForm) {
    const std::array<uint32_t, 8> key{1, 2, 3, 4, 5, 6, 7, 38};
    constexpr int kStreams = 8;
    const int64_t count = 5 * 8 * 4;  // one key-form limb of shape (4, 4, 4)
    const std::array<uint8_t, 2> nonce{3, 8};
    // Two samplers built from the same arguments start in the same state. One object could not
    // serve both sides, since each draw moves its sampler on and the second side would get later
    // values.
    RandomSampler host(kStreams, static_cast<int>(count), key, nonce);
    RandomSampler gpu(kStreams, static_cast<int>(count), key, nonce);
    gpu.to_device(device);
    CudaJobQueue4D queue(device, 64, 2, 3, 2, 2);
    DeviceArena arena(*device);
    DeviceRows out(arena.rows(Rows(2, std::vector<int64_t>(count, -7))), 0);
    // The last argument is the output row, so the uniform values land in row 1 and leave row 0 to
    // the Gaussian draw.
    queue.add_uniform(&out, gpu, 3, -1, count, 1);
    queue.add_discrete_gaussian(&out, gpu, count);
    queue.flush();
    const Rows got = arena.download(reinterpret_cast<int64_t**>(out.data()));

    // Width 8, height 4 and depth 5 give rows of 160 words, the same as count, so one draw fills a
    // whole row.
    Polynomial4D want(2, 0, 0, 8, 4, 5);
    // Splits the job into its CPU tasks and runs them one after another on this thread, without a
    // worker pool.
    auto run = [](const Job& job) {
        for (auto& task : job.make_tasks(1 << 20)) task->run();
    };
    // The uniform job has to come first, as it did in the queue: both draws take their randomness
    // from one sampler in turn, so swapping them would change the values of both rows.
    run(*make_uniform_job(host, &want, 3, -1, count, 1));
    run(*make_discrete_gaussian_job(host, &want, count));
    EXPECT_EQ(got[1], std::vector<int64_t>(want.row(1), want.row(1) + count));
    EXPECT_EQ(got[0], std::vector<int64_t>(want.row(0), want.row(0) + count));
    // Equal values are not enough: the samplers must also have used up the same number of blocks,
    // or the next draw on each side would differ.
    EXPECT_EQ(gpu.next_block(), host.next_block());

    // Built without the fourth argument. The Gaussian maker refuses such a sampler while queueing,
    // before a job is added, so the caller has nothing to abandon afterwards.
    RandomSampler no_table(kStreams, static_cast<int>(count), key);
    EXPECT_THROW(queue.add_discrete_gaussian(&out, no_table, count), std::logic_error);
    EXPECT_EQ(queue.queued(), 0u);
}

// A draw shared by the height positions of a limb: each value written 2^shift times in a row, the values
// those of the host sampler's tiled draw of the same claim; the words past the draw stay.
TEST_F(GlQueue, TiledByHeightDrawsEqualTheHostSamplersTiledDraw) {
    const std::array<uint32_t, 8> key{9, 2, 3, 4, 5, 6, 7, 8};
    const std::array<uint8_t, 2> nonce{5, 1};
    constexpr int kStreams = 8, kShift = 2;
    // 4 x 8 = 32, and 44 = 32 + 12, so the draw ends in the middle of a round over the streams and
    // the partly used tail is tested as well.
    const int64_t count = 44;  // not a multiple of 4 x the stream count
    RandomSampler host(kStreams, static_cast<int>(count), key, nonce);
    RandomSampler gpu(kStreams, static_cast<int>(count), key, nonce);
    CudaJobQueue4D queue(device, 64, 2, 3, 2, 2);
    DeviceArena arena(*device);
    // 44 values written 4 times each fill 44 << 2 = 176 words; the row has 181, and the last 5
    // must still hold -7 after the flush.
    const std::vector<int64_t> before((count << kShift) + 5, -7);
    DeviceRows out(arena.rows(Rows(2, before)), 0);
    queue.add_uniform_tiled_by_height(&out, gpu, 5, -2, count, kShift, 1);
    queue.flush();
    const Rows got = arena.download(reinterpret_cast<int64_t**>(out.data()));
    // Starts from the same fill as the device row, so that comparing whole vectors also checks the
    // 5 words behind the draw.
    std::vector<int64_t> want = before;
    // The host sampler takes the repeat count itself, 1 << 2 = 4, where the queued maker takes the
    // shift 2.
    host.sample_uniform_tiled(want.data(), 5, -2, count, 1 << kShift, 1);
    EXPECT_EQ(got[1], want);
    // The draw was aimed at row 1, so row 0 has to come back unchanged.
    EXPECT_EQ(got[0], before);
    EXPECT_EQ(gpu.next_block(), host.next_block());
}

// Every shared element-wise maker against the SerialBackend4D loop of the same name, on three-row
// operands (so the first-row arguments matter), full rows and key-form slices.
TEST_F(GlQueue, ElementWiseMakersGiveTheCpuExecutorsWords) {
    const MorvoContext& c = gl_test::context_p5();
    const int lw = c.log_width(), w = c.width(), lh = c.log_height(), h = c.height(), p = c.depth_length();
    const int64_t limb = int64_t{p} * w * h, slice = int64_t{p} * w;
    SerialBackend4D serial(lw, w, lh, h, c.log_depth_count(), p, c.depth_count(), limb, slice);
    CudaJobQueue4D queue(device, 32, 2, lw, lh, c.log_depth_count());
    DeviceArena arena(*device);
    // Operands have three rows but the makers handle n = 2 of them. A first row of 1 covers rows 1
    // and 2, and a window starting at 0 leaves row 2 untouched.
    constexpr int kRows = 3, n = 2;
    auto host = [&](Table t) { return c.table_row(t, 0, 0, false); };
    // Copies one word per row, which suits per-modulus constants; tables with longer rows would
    // need the row length, as in the transform test.
    auto dev = [&](Table t) { return arena.upload(std::vector<uint64_t>(host(t), host(t) + kRows)); };
    const uint64_t *m = dev(Table::double_moduli), *q = dev(Table::moduli), *qp = dev(Table::montgomery_constants),
                   *hh = dev(Table::half_moduli), *k = dev(Table::r_squared);
    const uint64_t *hm = host(Table::double_moduli), *hq = host(Table::moduli),
                   *hqp = host(Table::montgomery_constants), *hhh = host(Table::half_moduli),
                   *hk = host(Table::r_squared);
    // The queue resolves the handle of the chain's tables from row 0 in device memory.
    testing::TestTables tables;
    // Both handles describe the same constants, one through host pointers and one through device
    // pointers. The counters checked at the end tell which of them the queue asked for.
    tables.host = {.q = hq, .two_q = hm, .q_prime = hqp, .half_q = hhh};
    tables.device = {.q = q, .two_q = m, .q_prime = qp, .half_q = hh};
    // Has to come before the makers that take `at`, because those receive no modulus pointers and
    // depend on this source for them. The queue gets the address of a local, so that local must
    // live until the last flush.
    queue.set_table_source(&tables);
    const BasisRows at{};
    using P = Polynomial4D;
    using D = DeviceRows;
    // All cases share one signature over two inputs and an output, so makers with fewer operands
    // leave a parameter unnamed. `tiled` selects key-form operands, with rows of one slice instead
    // of a full limb.
    struct Case {
        std::string name;
        bool tiled;
        std::function<void(const P&, const P&, const P&)> cpu;
        std::function<void(const D&, const D&, D&)> gpu;
    };
    // The makers take word counts as 32-bit integers, while the host loops take the 64-bit
    // originals.
    const int32_t lw32 = static_cast<int32_t>(limb), sw32 = static_cast<int32_t>(slice);
    const std::vector<Case> cases{
        {"mont_enter", false,
         [&](const P& a, const P&, const P& o) { serial.mont_enter(a, o, hk, hq, hqp, n, limb, 1, 1); },
         [&](const D& a, const D&, D& o) { queue.add_mont_enter(&a, &o, k, at, n, lw32, 1, 1); }},
        {"make_signed", true, [&](const P& a, const P&, const P& o) { serial.make_signed(a, o, hq, hhh, n, slice); },
         [&](const D& a, const D&, D& o) { queue.add_make_signed(&a, &o, at, n, sw32); }},
        {"mont_mult", true,
         [&](const P& a, const P& b, const P& o) { serial.mont_mult(a, b, o, hq, hqp, n, true, 1, 0); },
         [&](const D& a, const D& b, D& o) { queue.add_mont_mult(&a, &b, &o, q, qp, n, true, 1, 0); }},
        {"add_tiled", false, [&](const P& a, const P& b, const P& o) { serial.add_tiled(a, b, o, hm, n); },
         [&](const D& a, const D& b, D& o) { queue.add_add_tiled(&a, &b, &o, at, n); }},
        {"reduce", false, [&](const P& a, const P&, const P& o) { serial.reduce(a, o, hq, n); },
         [&](const D& a, const D&, D& o) { queue.add_reduce(&a, &o, q, n); }},
        {"sub_tiled", false, [&](const P& a, const P& b, const P& o) { serial.sub_tiled(a, b, o, hm, n, 1, 2, 1); },
         [&](const D& a, const D& b, D& o) { queue.add_sub_tiled(&a, &b, &o, at, n, 1, 2, 1); }},
        {"mont_enter_tiled", false,
         [&](const P& a, const P&, const P& o) { serial.mont_enter_tiled(a, o, hk, hq, hqp, n, 2, 1); },
         [&](const D& a, const D&, D& o) { queue.add_mont_enter_tiled(&a, &o, k, at, n, 2, 1); }},
        {"mont_enter_tiled_add", false,
         [&](const P& a, const P&, const P& o) { serial.mont_enter_tiled_add(a, o, hk, hm, hq, hqp, n, 2, 1); },
         [&](const D& a, const D&, D& o) { queue.add_mont_enter_tiled_add(&a, &o, k, at, n, 2, 1); }},
        {"mont_enter_tiled_add_reduce", false,
         [&](const P& a, const P&, const P& o) { serial.mont_enter_tiled_add_reduce(a, o, hk, hm, hq, hqp, n, 1, 0); },
         [&](const D& a, const D&, D& o) { queue.add_mont_enter_tiled_add_reduce(&a, &o, k, at, n, 1, 0); }},
        {"mont_sub", true, [&](const P& a, const P& b, const P& o) { serial.mont_sub(a, b, o, hm, hq, n, true); },
         [&](const D& a, const D& b, D& o) { queue.add_mont_sub(&a, &b, &o, m, q, n, true); }},
        {"mont_mult_add", false,
         [&](const P& a, const P& b, const P& o) { serial.mont_mult_add(a, b, o, hm, hq, hqp, n, 0, 1); },
         [&](const D& a, const D& b, D& o) { queue.add_mont_mult_add(&a, &b, &o, at, n, 0, 1); }},
        {"mont_sub_enter", false,
         [&](const P& a, const P& b, const P& o) { serial.mont_sub_enter(a, b, o, hk, hm, hq, hqp, n, 1, 0, 1); },
         [&](const D& a, const D& b, D& o) { queue.add_mont_sub_enter(&a, &b, &o, k, m, q, qp, n, 1, 0, 1); }},
        {"mont_sub_tiled_enter", false,
         [&](const P& a, const P& b, const P& o) { serial.mont_sub_tiled_enter(a, b, o, hk, hm, hq, hqp, n, 1, 2, 0); },
         [&](const D& a, const D& b, D& o) { queue.add_mont_sub_tiled_enter(&a, &b, &o, k, at, n, 1, 2, 0); }},
        {"mont_enter_exit", true,
         [&](const P& a, const P&, const P& o) { serial.mont_enter_exit(a, o, hk, hq, hqp, n, true, 1, 0); },
         [&](const D& a, const D&, D& o) { queue.add_mont_enter_exit(&a, &o, k, q, qp, n, true, 1, 0); }},
        {"mont_enter_exit_reduce", false,
         [&](const P& a, const P&, const P& o) { serial.mont_enter_exit_reduce(a, o, hk, hq, hqp, n); },
         [&](const D& a, const D&, D& o) { queue.add_mont_enter_exit_reduce(&a, &o, k, at, n); }},
        {"mont_add", false,
         [&](const P& a, const P& b, const P& o) { serial.mont_add(a, b, o, hm, hq, n, false, 1, 0, 1); },
         [&](const D& a, const D& b, D& o) { queue.add_mont_add(&a, &b, &o, m, q, n, false, 1, 0, 1); }},
        {"make_unsigned", true, [&](const P& a, const P&, const P& o) { serial.make_unsigned(a, o, hq, n, true); },
         [&](const D& a, const D&, D& o) { queue.add_make_unsigned(&a, &o, q, n, true); }},
        {"tile_unsigned", false,
         [&](const P& a, const P&, const P& o) { serial.tile_unsigned(a, o, hq, n, false, 2, 1); },
         [&](const D& a, const D&, D& o) { queue.add_tile_unsigned(&a, &o, q, n, false, 2, 1); }},
        {"negate", false, [&](const P& a, const P&, const P& o) { serial.negate(a, o, hq, n); },
         [&](const D& a, const D&, D& o) { queue.add_negate(&a, &o, q, n); }},
        {"zero_fill", false, [&](const P&, const P&, const P& o) { serial.zero_fill(o, n, limb, 1); },
         [&](const D&, const D&, D& o) { queue.add_zero_fill(&o, n, lw32, 1); }},
        {"copy", false, [&](const P& a, const P&, const P& o) { serial.copy(a, o, n, 1, 0); },
         [&](const D& a, const D&, D& o) { queue.add_copy(&a, &o, n, 1, 0); }},
    };
    for (const Case& t : cases) {
        const DataFlags f = t.tiled ? data_flag::gl_key_form : DataFlags{0};
        const int64_t words = t.tiled ? slice : limb;
        // Signed inputs in (-q, 2q): the sign changes see both sides; the others ignore it on equal terms.
        auto random = [&] {
            Rows r(kRows, std::vector<int64_t>(words));
            for (int l = 0; l < kRows; ++l) {
                const auto ql = static_cast<int64_t>(hq[l]);
                // Picked by name: make_signed, make_unsigned and tile_unsigned contain "signed"
                // and get negative inputs as well. For q = 17 they draw from -16 to 33, the rest
                // from 0 to 33. A new sign-changing case needs that word in its name to be tested
                // below zero.
                std::uniform_int_distribution<int64_t> d(t.name.find("signed") != std::string::npos ? -ql + 1 : 0,
                                                         2 * ql - 1);
                for (auto& v : r[l]) v = d(rng);
            }
            return r;
        };
        // The output gets random contents too, because makers such as mont_enter_tiled_add add to
        // what is already there. Host and device must start from the same o to end on the same
        // words.
        const Rows a = random(), b = random(), o = random();
        P ha(kRows, f, 0, w, h, p), hb(kRows, f, 0, w, h, p), ho(kRows, f, 0, w, h, p);
        for (int l = 0; l < kRows; ++l) {
            std::copy(a[l].begin(), a[l].end(), ha.row(l));
            std::copy(b[l].begin(), b[l].end(), hb.row(l));
            std::copy(o[l].begin(), o[l].end(), ho.row(l));
        }
        t.cpu(ha, hb, ho);
        const auto row_words = static_cast<uint32_t>(words);
        D da(arena, arena.rows(a), f, row_words), db(arena, arena.rows(b), f, row_words),
            dout(arena, arena.rows(o), f, row_words);
        t.gpu(da, db, dout);
        // Each case is flushed by itself, so its output is complete before the download and the
        // next case starts with an empty queue.
        queue.flush();
        const Rows got = arena.download(reinterpret_cast<int64_t**>(dout.data()));
        // Compares all three rows, not just the two written, so a job that strays outside its
        // window or starts at the wrong row is caught by the row that should have kept its
        // contents.
        for (int l = 0; l < kRows; ++l)
            ASSERT_EQ(got[l], std::vector<int64_t>(ho.row(l), ho.row(l) + words)) << t.name << ", row " << l;
    }
    // The makers given `at` must have fetched their constants from the device handle at least
    // once, and not from the host one, whose pointers do not belong in a device job.
    EXPECT_GT(tables.device_asked, 0);
    EXPECT_EQ(tables.host_asked, 0);
}

}  // namespace
}  // namespace ostrel::fhe
