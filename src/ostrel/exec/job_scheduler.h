// JobScheduler: the "parallel" executor of the CKKS core. Every primitive of an engine operation is staged
// as a job; nothing runs until run(), which runs the stages in index order, each split into tasks for the
// worker pool and ended by a wait on every worker.
//
// A job goes into the first stage of its kind at or after its lane's floor that lies after what it depends
// on, found by storage address:
//   - an input goes strictly after the stage of its last writer, unless it is also the output (an in-place
//     primitive may join its writer's stage: the pool runs tasks of one output address on one worker in
//     staging order);
//   - the output goes no earlier than its last writer's stage and strictly after the last stage that read
//     it, so a later write never overtakes an earlier read or write;
//   - storage a job writes besides its output, or output rows its tasks read besides the one each writes,
//     go strictly after their last writer (the pool orders tasks only by the row each writes); the job's
//     stage then counts as a reader of storage it writes besides its output, so that a later writer of it
//     does not join the stage either.
// A release goes after every stage staged so far, of every lane: a temporary released by its own address
// (a unit ciphertext) is read by jobs under its polynomials' addresses, which no address lookup would tie
// to it. Consecutive releases share one release stage.
//
// A failure anywhere (a throwing task, an allocation while staging, an error raised by the core between
// staging and running) ends in abandon(): the staged jobs are dropped unrun and the staged temporaries freed
// once every worker has finished, so the next operation starts from an empty scheduler.
#pragma once

#include <algorithm>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/exec/conversion_jobs.h"
#include "ostrel/exec/encoding_jobs.h"
#include "ostrel/exec/job.h"
#include "ostrel/exec/key_switch_jobs.h"
#include "ostrel/exec/limb_executor.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/release_job.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/exec/step_executor.h"
#include "ostrel/exec/task.h"
#include "ostrel/exec/transform_jobs.h"
#include "ostrel/exec/worker_pool.h"

namespace ostrel::fhe {

// The kind of every job of a stage.
enum class StageType : uint8_t {
    limb = 0,        // element-wise limb primitives
    release = 1,     // releases of temporaries, run on the calling thread
    random = 2,      // sampling fills
    ntt = 3,         // forward NTT, by stage plan
    intt = 4,        // inverse NTT, by stage plan
    fft = 5,         // encoding FFT, by stage plan
    conversion = 6,  // encoding and decoding conversions
};

// A staged job and the lane that was current when it was staged.
template <class J>
struct StagedEntry {
    std::unique_ptr<J> job;
    int32_t lane = 0;
};

struct JobStage {
    int32_t index = 0;
    StageType type = StageType::limb;
    std::vector<StagedEntry<Job>> jobs;  // types 0 and 2
    std::vector<StagedEntry<ReleaseJobInterface>> releases;
    std::vector<StagedEntry<NTTJob>> ntt_jobs;
    std::vector<StagedEntry<INTTJob>> intt_jobs;
    std::vector<StagedEntry<FFTJob>> fft_jobs;
    std::vector<StagedEntry<Job>> conversion_jobs;

    // Number of entries in the list of the stage's type.
    size_t size() const;
};

// The task plumbing, placement, lanes and floors shared with the GL scheduler; each scheduler runs the
// stage types it stages.
class JobSchedulerBase {
public:
    // Starts `thread_count` workers (at least 1, else std::invalid_argument).
    explicit JobSchedulerBase(int32_t thread_count);
    JobSchedulerBase(const JobSchedulerBase&) = delete;
    JobSchedulerBase& operator=(const JobSchedulerBase&) = delete;
    virtual ~JobSchedulerBase() = default;

    // Gives the task the ordinal of its placement address (the k-th distinct address since the last
    // dispatch gets k) and appends it to the pending list; the caller's pointer is emptied.
    void assign_task(std::unique_ptr<Task>& task);

    int32_t thread_count() const { return thread_count_; }
    // The wall time this thread has spent handing stages to the workers and waiting for them since the
    // scheduler was made; the rest of an operation's time is spent outside tasks.
    double dispatch_seconds() const { return dispatch_seconds_; }
    // The dispatches (each a wait on every worker) since the scheduler was made.
    int64_t dispatch_count() const { return dispatch_count_; }

    // Staging into a random stage; takes the job (the caller's pointer is emptied once the job is in a
    // stage; a failure before that leaves it with the caller).
    template <class J>
    void submit_random(std::unique_ptr<J>& job) {
        stage_into(&JobStage::jobs, job, StageType::random);
    }

    // The placement step shared by every form of staging: the chosen stage (created if needed).
    JobStage& stage_job(const Job& job, StageType type) { return place(job, type, {}); }

    // Lanes and floors.
    void switch_lane(int32_t lane);
    void join_lanes();
    void raise_floor();

    // Runs every stage in index order, then empties the scheduler. On a failure the scheduler is abandoned
    // (see above) and the error rethrown.
    virtual void run();
    // Drops every staged job unrun and frees every staged temporary once no worker runs; empties the
    // scheduler. Never throws.
    void abandon() noexcept;

    // Observers.
    const std::vector<JobStage>& stages() const { return stages_; }
    int32_t lane() const { return lane_; }
    int32_t floor() const { return floor_; }
    const std::map<int32_t, int32_t>& lane_floors() const { return lane_floor_; }
    const std::map<int32_t, int32_t>& lane_tops() const { return lane_top_; }
    bool empty() const { return stages_.empty() && last_writer_.empty() && pending.empty(); }

protected:
    virtual void run_stage(JobStage& stage) = 0;
    // Back to the state between operations (jobs deleted, temporaries not freed).
    virtual void clear() noexcept;

    JobStage& place(const Job& job, StageType type, const std::vector<const void*>& extra_outputs);
    // Places the job and records its reads and writes; extra_outputs are storage the job writes besides its
    // output address, by tasks placed by the output's rows.
    JobStage& stage_and_record(const Job& job, StageType type, const std::vector<const void*>& extra_outputs = {});
    // Stages the job into the stage's `list`, as submit_random.
    template <class J>
    void stage_into(std::vector<StagedEntry<Job>> JobStage::*list, std::unique_ptr<J>& job, StageType type,
                    const std::vector<const void*>& extra_outputs = {}) {
        std::unique_ptr<Job> owned = std::move(job);
        try {
            append(stage_and_record(*owned, type, extra_outputs).*list, owned);
        } catch (...) {
            job.reset(static_cast<J*>(owned.release()));
            throw;
        }
    }
    // Stages the deletion of a temporary behind every stage staged so far (see release(object)).
    void stage_release(std::unique_ptr<ReleaseJobBase>& job);
    void raise_floor_for_release();
    template <class E, class J>
    void append(std::vector<E>& list, std::unique_ptr<J>& job) {
        list.push_back({nullptr, lane_});
        list.back().job = std::move(job);
    }
    // Assigns the tasks `split` makes of each job of the list, then dispatches them.
    template <class E, class Split>
    void dispatch_jobs(std::vector<E>& list, Split split) {
        for (auto& entry : list) {
            TaskList tasks = split(*entry.job);
            for (auto& task : tasks) assign_task(task);
        }
        dispatch_pending();
    }

    // Hands the pending tasks to the workers and waits for all of them (with more chains than workers, this
    // thread runs chains too); rethrows a task's exception.
    void dispatch_pending();
    // Waits for any open dispatch (dropping its errors) and deletes the tasks not handed out.
    void drop_tasks() noexcept;

    // The ordinal of each placement address since the last dispatch. Every task of a stage looks its
    // address up here on the calling thread: an open-addressed table that keeps its capacity from one
    // dispatch to the next, where a tree allocated and freed a node per address.
    class AddressOrdinals {
    public:
        // The address's ordinal, the next one if it is new.
        int32_t find_or_add(const void* address);
        int32_t size() const { return count_; }
        void clear() noexcept;

    private:
        void grow();

        std::vector<std::pair<const void*, int32_t>> slots_;  // ordinal -1: empty
        std::vector<size_t> used_;                            // the filled slots, for clear()
        int32_t count_ = 0;
        const void* last_ = nullptr;  // consecutive tasks mostly share an address
        int32_t last_ordinal_ = -1;
    };

    AddressOrdinals output_worker;
    TaskList pending;
    // A dispatch's chains, laid out chain after chain, and where each starts (kept for their capacity).
    TaskList chain_tasks_;
    std::vector<size_t> chain_starts_, chain_fill_;
    WorkerPool workers;
    int32_t thread_count_ = 0;
    double dispatch_seconds_ = 0;
    int64_t dispatch_count_ = 0;
    std::map<const void*, int32_t> last_writer_;
    std::map<const void*, int32_t> last_reader_;  // highest stage that read the address, in-place reads aside
    std::vector<JobStage> stages_;
    std::map<int32_t, int32_t> lane_floor_;
    std::map<int32_t, int32_t> lane_top_;
    int32_t lane_ = 0;
    int32_t floor_ = 0;
};

class JobScheduler final : public JobSchedulerBase, public LimbExecutor, public StepExecutor {
public:
    // N = 2^log_n coefficients per row; the encoding FFT has length 2^(log_slot_count + 1).
    JobScheduler(int32_t thread_count, int32_t log_n, int32_t log_slot_count);
    // Frees staged temporaries (an engine destroyed mid-operation) and stops the workers.
    ~JobScheduler() override;

    // Staging, as submit_random.
    template <class J>
    void submit(std::unique_ptr<J>& job, StageType type) {
        stage_into(&JobStage::jobs, job, type);
    }
    void submit_ntt(std::unique_ptr<NTTJob>& job) { append(stage_and_record(*job, StageType::ntt).ntt_jobs, job); }
    void submit_intt(std::unique_ptr<INTTJob>& job) { append(stage_and_record(*job, StageType::intt).intt_jobs, job); }
    void submit_fft(std::unique_ptr<FFTJob>& job) { append(stage_and_record(*job, StageType::fft).fft_jobs, job); }
    template <class J>
    void submit_conversion(std::unique_ptr<J>& job) {
        stage_into(&JobStage::conversion_jobs, job, StageType::conversion);
    }

    // release(object) (StepExecutor) stages the deletion of a temporary; the scheduler owns it from there
    // on. If staging fails, it is deleted at once: nothing staged runs before the failed operation is
    // abandoned, so no job can still need it.

    // SerialBackend::tensor_product (b0, b1 null for a square), a few tasks per worker.
    void add_tensor_product(const TensorOperands& operands, const RowConstants& rows) override;
    // The fused pair: one pass over the shared factor, as "cpu" runs it.
    void add_mont_mult_add_pair(const PairProductOperands& operands, const LimbTables& tables, int32_t count) override;
    void add_copy_to_polynomial(const int64_t* values, PolynomialInterface* polynomial, int32_t count) override;
    void add_sparse_ternary(const PolynomialInterface* in, PolynomialInterface* out, int32_t h) override;
    // The encoding and decoding steps over the 2 x slot count values of the encoding FFT (F below), and
    // the conversions between them and residue rows.
    // Slots to FFT positions (with their mirrors) through the slot-to-position table, and FFT positions
    // back to the slots through the position-to-slot table, scaled by factor, into a host array.
    void add_pre_permute(const PolynomialBaseInterface<double>* slots, PolynomialBaseInterface<double>* out,
                         const uint64_t* table, int32_t slot_count) override;
    void add_pre_permute(const PolynomialBaseInterface<Complex>* slots, PolynomialBaseInterface<double>* out,
                         const uint64_t* table, int32_t slot_count) override;
    void add_permute_after_ifft(const PolynomialBaseInterface<double>* values, double* out, const uint64_t* table,
                                double factor) override;
    void add_permute_after_ifft(const PolynomialBaseInterface<double>* values, Complex* out, const uint64_t* table,
                                double factor) override;
    void add_bit_reversal_permute(PolynomialBaseInterface<double>* values) override;
    void add_normalize(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out) override;
    void add_apply_twister(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                           double x) override;
    void add_apply_skewer(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                          double x) override;
    void add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) override;
    void add_cast_double_to_int_with_scale(const PolynomialBaseInterface<double>* in, PolynomialInterface* out,
                                           long double scale) override;
    void add_double_to_rns_with_scale(const PolynomialBaseInterface<double>* in, PolynomialInterface* out,
                                      const uint64_t* q, int32_t count, long double scale) override;
    void add_cast_int64_to_double(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                  int32_t count) override;
    void add_rns_to_double_with_power_of_two(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                             const uint64_t* moduli, const WideUInt& product,
                                             const std::vector<WideUInt>& factors, uint64_t constant, int32_t count);
    // An odd first modulus: the pieces first bring their columns of the rows into [0, q) in place
    // (make_unsigned_reduce and the conversion in one pass); else the reduction is a limb stage first. The
    // CRT values borrow the factors, which must outlive the run.
    void add_rns_to_double(PolynomialInterface* rows, PolynomialBaseInterface<double>* out,
                           const DecodeConstants& constants, int32_t count) override;
    void add_power_of_two_from_3_rns_chains(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* m,
                                            const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                            const uint64_t* c, const uint64_t* e, int32_t in_row,
                                            int32_t out_row) override;
    void add_power_of_two_from_2_rns_chains(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* m,
                                            const uint64_t* q, const uint64_t* q_prime, const uint64_t* half,
                                            const uint64_t* c, const uint64_t* e, int32_t in_row,
                                            int32_t out_row) override;
    void add_power_of_two_from_1_rns_chain(const PolynomialInterface* in, PolynomialInterface* out, const uint64_t* m,
                                           const uint64_t* q, const uint64_t* half, int32_t in_row,
                                           int32_t out_row) override;
    // The fused key-switching steps: the twins of SerialBackend::inverse_ntt_exit, switching_products and
    // divide_by_special_primes (whose row scratch the tasks replace by their worker's own).
    void add_inverse_ntt_exit(const PolynomialInterface* in, PolynomialInterface* out,
                              const SwitchingBasisConstants& basis) override;
    void add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) override;
    void add_divide_by_special_primes(PolynomialInterface* y, PolynomialInterface* z, const uint64_t* const* inverses,
                                      const PolynomialInterface* addend, const SwitchingBasisConstants& basis);
    void add_divide_by_special_primes(PolynomialInterface* y, PolynomialInterface* z, const uint64_t* const* inverses,
                                      const PolynomialInterface* addend, int64_t* /*row_scratch*/,
                                      const SwitchingBasisConstants& basis) override {
        add_divide_by_special_primes(y, z, inverses, addend, basis);
    }
    // SerialBackend::encode_spread_rows of the `support` values at multiples of `gap` in `coefficients`, one
    // task per row; each row's twiddles at twiddles + row (N - 1).
    void add_encode_spread_rows(const RealPolynomial* coefficients, SpreadSupport spread, long double scale,
                                ResiduePolynomial* out, const RowConstants& rows) override;
    // The twins of SerialBackend::extend_digit_rows (`count` rows of t) and key_pair_dot, one task per row.
    void add_extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) override;
    void add_key_pair_dot(const KeyPairDot& work, const RowConstants& rows) override;

    // The encoding FFT of 2 x slot count complex values held as doubles (the inverse passes its table).
    void add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                 const std::complex<double>* table) override;
    void add_inverse_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                         const std::complex<double>* table) override {
        add_fft(in, out, table);
    }

    // Draws of the sampler, claimed now (so staged draws keep their order in the keystream) and filled
    // when their random stage runs; each job writes from its own copy of the claimed stream states.
    void add_uniform(PolynomialInterface* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                     int32_t output_offset = 0) override;
    void add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) override;

    // JobSchedulerBase::run with the workers kept awake between the stages.
    void run() override;

private:
    // The element-wise makers (limb_executor.h) stage their jobs as limb stages.
    void run_limb_job(std::unique_ptr<Job>& job) override { submit(job, StageType::limb); }
    void run_ntt_job(std::unique_ptr<NTTJob>& job) override { submit_ntt(job); }
    void run_intt_job(std::unique_ptr<INTTJob>& job) override { submit_intt(job); }
    int32_t limb_length() const override { return chunk_; }
    int32_t log_limb_length() const override { return log_chunk_; }
    int32_t fft_size() const override { return fft_chunk_; }

    void run_stage(JobStage& stage) override;
    void clear() noexcept override;

    // A one-task conversion over a whole array, placed strictly after the array's last writer: that
    // writer's range tasks may have run on other workers in its stage.
    template <class J>
    void stage_whole_array_in_place(std::unique_ptr<J>& job) {
        append(stage_and_record(*job, StageType::conversion, {job->output_address()}).conversion_jobs, job);
    }

    // A range job whose pieces scatter into its output array (each piece writes its own slots, spread over
    // the whole array): no other job may write the array in its stage, before or after it, since the pool
    // orders only tasks of one placement. So the job goes strictly after the array's last writer and
    // reader, and its stage counts as a reader of the array for every later writer.
    template <class J>
    void stage_scatter(std::unique_ptr<J>& job) {
        const void* array = job->output_address();
        JobStage& stage = stage_and_record(*job, StageType::conversion, {array});
        int32_t& reader = last_reader_[array];
        reader = std::max(reader, stage.index);
        append(stage.conversion_jobs, job);
    }

    void hand_over_release(std::unique_ptr<ReleaseJobBase>& job) override { stage_release(job); }

    int32_t chunk_ = 0;
    int32_t log_chunk_ = 0;
    int32_t fft_chunk_ = 0;
    int32_t log_fft_chunk_ = 0;
    int32_t fft_split_ = 0;  // the FFT's planning chunk: one run of blocks per worker
    int32_t conversion_chunk_ = 0;
    // The second accumulator of the last fused pair that wrote it: the first accumulator, whose rows place
    // the pair's tasks, and the pair's stage.
    std::map<const void*, std::pair<const void*, int32_t>> paired_;
};

}  // namespace ostrel::fhe
