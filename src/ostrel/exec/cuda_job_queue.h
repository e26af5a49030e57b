// CudaJobQueue: the executor of the CKKS core in the GPU modes. Every primitive is a Job whose run_cuda
// enqueues its kernels, copies or fills on a CudaDevice stream:
//   - "async gpu": the job runs the moment it is made, on the current lane's stream, and is deleted; the
//     host never waits here (the engine's sync does);
//   - "gpu": the job is queued with the lane that was current when it was made; flush() at the end of the
//     operation runs every queued job in order, then waits once for each distinct device.
// Temporaries go through release(): queued behind the jobs that read them ("gpu"), or deleted at once
// ("async gpu"), their device memory being freed in stream order behind the work already enqueued.
//
// A failure (a launch, copy or wait that throws, or an error the core raises before the flush) ends in
// abandon(): jobs not yet run are dropped unrun, the queued temporaries are freed once (behind the device
// work already enqueued), and the queue is empty and usable for the next operation.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "ostrel/cuda/cuda_device.h"
#include "ostrel/cuda/cuda_device_guard.h"
#include "ostrel/exec/conversion_jobs.h"
#include "ostrel/exec/device_queue.h"
#include "ostrel/exec/encoding_jobs.h"
#include "ostrel/exec/job.h"
#include "ostrel/exec/key_switch_jobs.h"
#include "ostrel/exec/limb_executor.h"
#include "ostrel/exec/limb_jobs.h"
#include "ostrel/exec/release_job.h"
#include "ostrel/exec/sampling_jobs.h"
#include "ostrel/exec/step_executor.h"
#include "ostrel/exec/transform_jobs.h"

namespace ostrel::fhe {

class RandomSampler;

// The launch counts of a queue, fixed for its life.
struct CudaQueueCounts {
    int32_t thread_count = 512;         // every job but the random ones ("gpu": the transforms too)
    int32_t ntt_thread_count = 512;     // the transforms in "async gpu" mode
    int32_t random_thread_count = 512;  // the random jobs, in both modes: one thread per sampler stream
    int32_t grid_size = 1;
    int32_t log_coefficient_count = 0;  // log N
    int32_t log_fft_length = 0;         // log of twice the slot count
};

class CudaJobQueue final : public LimbExecutor, public StepExecutor {
public:
    CudaJobQueue(std::shared_ptr<CudaDevice> device, bool async, const CudaQueueCounts& counts);
    // Frees the temporaries of jobs never run (an engine destroyed mid-operation) and drops the rest. The
    // core waits for its lanes first.
    ~CudaJobQueue();
    CudaJobQueue(const CudaJobQueue&) = delete;
    CudaJobQueue& operator=(const CudaJobQueue&) = delete;

    // Temporaries go on the current lane's device, allocated and freed on its stream.
    std::shared_ptr<CudaDevice> memory_device() const override { return device; }
    std::unique_ptr<Polynomial> new_polynomial(uint8_t rows, uint32_t length, DataFlags flags,
                                               uint16_t moduli_id) const override;
    std::unique_ptr<DoublePolynomial> new_double_polynomial(uint32_t n) const override;
    std::unique_ptr<ComplexDoublePolynomial> new_complex_double_polynomial(uint32_t n) const override;
    // Data objects too: allocated on the lane's stream when jobs launch at once ("async gpu"), else
    // synchronously on its device.
    int32_t memory_device_id() const override;
    std::shared_ptr<CudaDevice> allocation_stream() const override { return async ? device : nullptr; }
    // Value arrays, copies on the lane's stream; results read back once the stream has written them, host
    // inputs copied to a temporary of the lane released behind the work that reads it.
    std::shared_ptr<double> new_value_array(std::size_t n) const override;
    void copy_from_host(const double* host, double* out, std::size_t n) const override;
    void copy_within(const double* in, double* out, std::size_t n) const override;
    void write_to_host(double* host, std::size_t n, const std::function<void(double*)>& write) override;
    void read_from_host(const double* host, std::size_t n, const std::function<void(const double*)>& read) override;

    // The current lane's device: jobs made from now on go to its stream. The core assigns it at every lane
    // change; a queued job keeps the device it was queued with.
    std::shared_ptr<CudaDevice> device;
    const bool async;
    const int32_t thread_count;
    const int32_t ntt_thread_count;
    const int32_t random_thread_count;
    const int32_t grid_size;
    const int32_t coefficient_count;
    const int32_t log_coefficient_count;
    const int32_t fft_length;
    const int32_t log_fft_length;
    // The conversions' work cells on the device (CKKSContext::conversion_scratch_words()), shared by every
    // lane's conversions; the core sets it once its tables are on the device.
    unsigned __int128* conversion_scratch = nullptr;

    // Run at once ("async gpu": the caller's pointer keeps the job, and deletes it) or queued (the
    // caller's pointer is emptied). A failure leaves the job with the caller.
    template <class J>
    void submit(std::unique_ptr<J>& job) {
        enqueue(job, thread_count, thread_count);
    }
    // The transforms: ntt_thread_count when run at once, thread_count when queued.
    template <class J>
    void submit_ntt(std::unique_ptr<J>& job) {
        enqueue(job, ntt_thread_count, thread_count);
    }
    // The random jobs: random_thread_count in both modes.
    template <class J>
    void submit_random(std::unique_ptr<J>& job) {
        enqueue(job, random_thread_count, random_thread_count);
    }

    // "gpu": runs every queued job in order on its device, deletes them, then waits once for each distinct
    // device in address order. "async gpu": nothing. On a failure the rest is abandoned and the error
    // rethrown; the queue is empty either way.
    void flush();
    // Drops the queued jobs unrun and frees the queued temporaries. Never throws.
    void abandon() noexcept;

    // Test hook: "gpu" releases delete at once, ahead of the queued work that reads them, so a test can show
    // that the queue's ordering of releases is what keeps results right. Never set outside tests.
    bool release_early_for_tests = false;

    // release(object) (StepExecutor): a temporary whose device memory must outlive the work queued so far
    // that reads it.

    // Jobs waiting for the next flush.
    std::size_t queued() const { return queue_.size(); }

    void add_copy_to_polynomial(const int64_t* values, PolynomialInterface* polynomial, int32_t count) override;
    // Draws of the sampler, claimed now (so queued draws keep their order in the keystream); each job
    // uploads its own copy of the claimed states right before its kernel, so draws queued together never
    // read each other's states.
    void add_uniform(PolynomialInterface* out, RandomSampler& sampler, uint64_t bound, int64_t offset, int64_t count,
                     int32_t output_offset = 0) override;
    void add_discrete_gaussian(Polynomial* out, RandomSampler& sampler, int64_t count) override;

    // The encoding steps over the F = fft_length values of the encoding FFT (complex values held as
    // doubles, two per value), and the conversions between doubles and residue rows.
    void add_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                 const std::complex<double>* table) override;
    void add_inverse_fft(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                         const std::complex<double>* table) override {
        add_fft(in, out, table);
    }
    void add_bit_reversal_permute(std::complex<double>* values);
    void add_bit_reversal_permute(PolynomialBaseInterface<double>* values) override {
        add_bit_reversal_permute(reinterpret_cast<std::complex<double>*>(values->data()));
    }
    // The device's own encoding step (no CPU form): the largest magnitude of `count` doubles into out[0].
    // Then the value-array steps of StepExecutor: the pre-rotated diagonals of a square matrix of side
    // giants x babies; `count` copies of a value from element `first` on.
    void add_max_absolute(const PolynomialBaseInterface<double>* in, double* out, int32_t count);
    void add_extract_double_diagonals(const double* matrix, double* out, int32_t giants, int32_t babies) override;
    void add_extract_complex_double_diagonals(const Complex* matrix, Complex* out, int32_t giants,
                                              int32_t babies) override;
    void add_fill_double(double* out, double value, int32_t count, int32_t first) override;
    void add_fill_complex_double(Complex* out, Complex value, int32_t count, int32_t first) override;
    void add_normalize(const double* in, double* out);
    void add_normalize(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out) override {
        add_normalize(in->data(), out->data());
    }
    void add_apply_twister(const double* in, double* out, int32_t count, double x);
    void add_apply_twister(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                           double x) override {
        add_apply_twister(in->data(), out->data(), fft_length, x);
    }
    void add_apply_skewer(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                          double x) override;
    void add_pre_permute(const PolynomialBaseInterface<double>* in, PolynomialBaseInterface<double>* out,
                         const uint64_t* table, int32_t count, int32_t output_length);
    void add_pre_permute_complex(const PolynomialBaseInterface<Complex>* in, PolynomialBaseInterface<double>* out,
                                 const uint64_t* table, int32_t count, int32_t output_length);
    void add_permute_after_ifft_to_double(const double* in, double* out, const uint64_t* table, double factor);
    void add_permute_after_ifft_to_complex_double(const double* in, std::complex<double>* out, const uint64_t* table,
                                                  double factor);
    void add_cast_int64_to_double(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                  int32_t count) override;
    void add_apply_scale(const PolynomialInterface* in, PolynomialInterface* out, long double scale) override;
    void add_cast_double_to_int_with_scale(const PolynomialBaseInterface<double>* in, PolynomialInterface* out,
                                           long double scale) override;
    // The device conversion keeps its digits in `scratch` (count x thread_count x (count + 1) words).
    void add_double_to_rns_with_scale_cuda(const PolynomialBaseInterface<double>* in, PolynomialInterface* out,
                                           const uint64_t* q, unsigned __int128* scratch, int32_t count,
                                           long double scale);
    // The fused key-switching steps (the device twins of SerialBackend::inverse_ntt_exit, switching_products
    // and divide_by_special_primes). The division also takes, per level row, the plain N^-1 mod q and a
    // multiple of q in [2^61, 2^61 + q), as device tables.
    void add_inverse_ntt_exit(const PolynomialInterface* in, PolynomialInterface* out,
                              const SwitchingBasisConstants& basis) override;
    void add_switching_products(const SwitchingBasisConstants& basis, const SwitchingProducts& work) override;
    void add_divide_by_special_primes(PolynomialInterface* y, PolynomialInterface* z, const uint64_t* const* inverses,
                                      const PolynomialInterface* addend, const SwitchingBasisConstants& basis,
                                      const uint64_t* factors, const int64_t* shifts);
    // The centred CRT value of rows 0 .. count - 1 at the first F positions, into F doubles; scratch holds
    // thread_count x 3 (count + 1) cells.
    void add_rns_to_double_cuda(const PolynomialInterface* in, PolynomialBaseInterface<double>* out, const uint64_t* q,
                                unsigned __int128* scratch, const DeviceDecodeTables& tables, int32_t count);
    void add_rns_to_double_with_power_of_two_cuda(const PolynomialInterface* in, PolynomialBaseInterface<double>* out,
                                                  const uint64_t* q, unsigned __int128* scratch,
                                                  const DeviceDecodeTables& tables, int32_t count);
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

    // The steps of step_executor.h in their device forms: the conversions with the queue's scratch, the
    // division with the basis's device tables, the decoding with the reduction first and its device tables.
    void add_pre_permute(const PolynomialBaseInterface<double>* slots, PolynomialBaseInterface<double>* out,
                         const uint64_t* table, int32_t slot_count) override {
        add_pre_permute(slots, out, table, slot_count, 2 * fft_length);
    }
    void add_pre_permute(const PolynomialBaseInterface<Complex>* slots, PolynomialBaseInterface<double>* out,
                         const uint64_t* table, int32_t slot_count) override {
        add_pre_permute_complex(slots, out, table, slot_count, 2 * fft_length);
    }
    void add_permute_after_ifft(const PolynomialBaseInterface<double>* values, double* out, const uint64_t* table,
                                double factor) override {
        add_permute_after_ifft_to_double(values->data(), out, table, factor);
    }
    void add_permute_after_ifft(const PolynomialBaseInterface<double>* values, Complex* out, const uint64_t* table,
                                double factor) override {
        add_permute_after_ifft_to_complex_double(values->data(), out, table, factor);
    }
    void add_double_to_rns_with_scale(const PolynomialBaseInterface<double>* in, PolynomialInterface* out,
                                      const uint64_t* q, int32_t count, long double scale) override {
        add_double_to_rns_with_scale_cuda(in, out, q, conversion_scratch, count, scale);
    }
    void add_rns_to_double(PolynomialInterface* rows, PolynomialBaseInterface<double>* out,
                           const DecodeConstants& constants, int32_t count) override;
    void add_divide_by_special_primes(PolynomialInterface* y, PolynomialInterface* z, const uint64_t* const* inverses,
                                      const PolynomialInterface* addend, int64_t* /*row_scratch*/,
                                      const SwitchingBasisConstants& basis) override {
        add_divide_by_special_primes(y, z, inverses, addend, basis, basis.division_factors, basis.division_shifts);
    }
    // No device kernel for a fused product: the separate products and sum, on the same words.
    void add_tensor_product(const TensorOperands& operands, const RowConstants& rows) override;
    // Host-only steps, never routed to the device (std::logic_error).
    bool runs_host_steps() const override { return false; }
    void add_sparse_ternary(const PolynomialInterface* in, PolynomialInterface* out, int32_t h) override;
    void add_encode_spread_rows(const RealPolynomial* coefficients, SpreadSupport spread, long double scale,
                                ResiduePolynomial* out, const RowConstants& rows) override;
    void add_extend_digit_rows(const DigitExtension& digit, const RowConstants& rows) override;
    void add_key_pair_dot(const KeyPairDot& work, const RowConstants& rows) override;

    // The device has no fused transform kernels: it runs the separate steps, on the same words.
    void add_ntt_fused(const PolynomialInterface* in, const PolynomialInterface* factor, PolynomialInterface* out,
                       const TransformTables& tables, int32_t count) override;
    void add_intt_fused(const PolynomialInterface* in, const PolynomialInterface* addend, PolynomialInterface* out,
                        const TransformTables& tables, int32_t count) override;

private:
    // The element-wise makers (limb_executor.h) queue or launch their jobs like every other.
    void run_limb_job(std::unique_ptr<Job>& job) override { submit(job); }
    // "async gpu" frees at once, in stream order; "gpu" queues the release behind the work that reads it.
    void hand_over_release(std::unique_ptr<ReleaseJobBase>& job) override {
        if (async || release_early_for_tests) {
            job->release();
            return;
        }
        try {
            submit(job);
        } catch (...) {
            // Not queued: nothing queued runs before the failed operation is abandoned.
            if (job) job->release();
            throw;
        }
    }
    void run_ntt_job(std::unique_ptr<NTTJob>& job) override { submit_ntt(job); }
    void run_intt_job(std::unique_ptr<INTTJob>& job) override { submit_ntt(job); }
    int32_t limb_length() const override { return coefficient_count; }
    int32_t log_limb_length() const override { return log_coefficient_count; }
    int32_t fft_size() const override { return fft_length; }

    template <class J>
    void enqueue(std::unique_ptr<J>& job, int32_t immediate_threads, int32_t queued_threads) {
        if (async) {
            // Kernels go only to streams of the current device.
            CudaDeviceGuard current(device->device_id);
            job->run_cuda(immediate_threads, grid_size, device.get());
            return;
        }
        queue_.push_back(QueuedDeviceJob{nullptr, device, queued_threads});
        queue_.back().job = std::move(job);
    }

    std::vector<QueuedDeviceJob> queue_;
};

}  // namespace ostrel::fhe
